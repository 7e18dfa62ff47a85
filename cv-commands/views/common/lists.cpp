/*
 * Turns replies and input lines into small lists: diagnostics come out as values of their own,
 * while table cells and conflict entries refer into the argument they were made from, which must
 * outlive them.
 */
#include "cv-commands/views/common/lists.hpp"

#include <nlohmann/json.hpp>

#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

std::vector<core::Diagnostic> collect_diagnostics(std::span<const json> items) {
    std::vector<core::Diagnostic> out;
    for (const json& item : items) {
        if (auto d = core::diagnostic_from_json(item)) out.push_back(std::move(*d));
    }
    return out;
}

std::vector<core::Diagnostic> collect_diagnostics(const Record& items) {
    std::vector<core::Diagnostic> out;
    for (const Record item : items.elements()) {
        // A diagnostic is a few short members: it is read by the one reading rule of diagnostics.
        if (auto d = core::diagnostic_from_json(item.to_json())) out.push_back(std::move(*d));
    }
    return out;
}

std::vector<std::string_view> split_table_cells(std::string_view line) {
    std::vector<std::string_view> cells;
    for (std::size_t start = 0;;) {
        const std::size_t comma = line.find(',', start);
        // With no comma left the length passed is npos, which substr takes as the rest of the
        // line. So "a,,b" gives "a", "" and "b", and an empty line gives one empty cell.
        cells.push_back(
            trim_unicode(line.substr(start, comma == std::string_view::npos ? comma : comma - start)));
        if (comma == std::string_view::npos) return cells;
        start = comma + 1;
    }
}

std::vector<std::pair<const std::string*, const std::set<std::string>*>> type_conflict_entries(
    const FieldKinds& kinds) {
    std::vector<std::pair<const std::string*, const std::set<std::string>*>> out;
    for (const auto& [field, set] : kinds) {
        // The pointers go to the map's own nodes, so erasing a field from `kinds` ends its entry
        // here.
        if (set.size() >= 2) out.emplace_back(&field, &set);
    }
    return out;
}

}  // namespace cv::commands
