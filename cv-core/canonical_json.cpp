/*
 * Rebuilds a JSON value recursively with object members in key order. `canonical_json` copies
 * arrays element by element and takes each object's members from `sorted_entries`, which lists
 * them by reference, so values are copied only when placed in the result.
 */
#include "cv-core/canonical_json.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

namespace cv::core {

using nlohmann::json;

json canonical_json(const json& value) {
    switch (value.type()) {
        case json::value_t::array: {
            json out = json::array();
            auto& items = out.get_ref<json::array_t&>();
            items.reserve(value.size());
            for (const auto& item : value) items.push_back(canonical_json(item));
            return out;
        }
        case json::value_t::object: {
            json out = json::object();
            auto& members = out.get_ref<json::object_t&>();
            for (const auto& [key, item] : sorted_entries(value)) {
                // The entries arrive sorted, so the end is the right hint and each insertion
                // avoids a search.
                members.emplace_hint(members.end(), std::string(key), canonical_json(*item));
            }
            return out;
        }
        // Scalars have no members to order; copying them whole keeps a number's kind.
        default:
            return value;
    }
}

std::vector<std::pair<std::string_view, const json*>> sorted_entries(const json& object) {
    std::vector<std::pair<std::string_view, const json*>> out;
    // Must come before `get_ref`, which throws when the value is of another type.
    if (!object.is_object()) return out;
    const auto& members = object.get_ref<const json::object_t&>();
    out.reserve(members.size());
    for (const auto& [key, item] : members) out.emplace_back(key, &item);
    // The object map already keeps its keys in byte order; sorting a sorted list costs one pass,
    // and keeps the result right should the map's order ever differ.
    if (!std::is_sorted(out.begin(), out.end(),
                        [](const auto& a, const auto& b) { return a.first < b.first; })) {
        std::sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
    }
    return out;
}

}  // namespace cv::core
