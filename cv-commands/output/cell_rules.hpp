// The rules that turn a value into a cell text, written once for both kinds of value the program
// reads: reply records (`Record`) and JSON library values (`nlohmann::json`, still used for request
// bodies and local documents). Included only by the files that define the public functions.
#pragma once

#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"

namespace cv::commands::cell_rules {

// --- the few questions the rules ask of a value --------------------------------------------------

inline Record::Kind kind_of(const nlohmann::json& v) noexcept {
    switch (v.type()) {
        case nlohmann::json::value_t::boolean:
            return Record::Kind::boolean;
        case nlohmann::json::value_t::number_integer:
        case nlohmann::json::value_t::number_unsigned:
            return Record::Kind::integer;
        case nlohmann::json::value_t::number_float:
            return Record::Kind::floating;
        case nlohmann::json::value_t::string:
            return Record::Kind::string;
        case nlohmann::json::value_t::array:
            return Record::Kind::array;
        case nlohmann::json::value_t::object:
            return Record::Kind::object;
        default:
            return Record::Kind::null;
    }
}
inline Record::Kind kind_of(const Record& v) noexcept {
    return v.kind();
}

inline bool truth_of(const nlohmann::json& v) noexcept {
    return v.get<bool>();
}
inline bool truth_of(const Record& v) noexcept {
    return v.is_true();
}

inline std::string_view text_of(const nlohmann::json& v) noexcept {
    return v.get_ref<const std::string&>();
}
inline std::string_view text_of(const Record& v) noexcept {
    return v.string_or({});
}

inline std::string compact_of(const nlohmann::json& v) {
    return v.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
}
inline std::string compact_of(const Record& v) {
    return v.compact_text();
}

// The member `key` of an object: a pointer-like handle, empty when missing (or not an object).
inline const nlohmann::json* member_of(const nlohmann::json& v, std::string_view key) noexcept {
    if (!v.is_object()) return nullptr;
    const auto it = v.find(key);
    return it == v.end() ? nullptr : &*it;
}
inline std::optional<Record> member_of(const Record& v, std::string_view key) noexcept {
    return v.find(key);
}

// The handle `member_of` gives, of the value itself.
inline const nlohmann::json* handle_of(const nlohmann::json& v) noexcept {
    return &v;
}
inline std::optional<Record> handle_of(const Record& v) noexcept {
    return v;
}

// Element `index` of an array, empty when out of range.
inline const nlohmann::json* element_of(const nlohmann::json& v, std::size_t index) noexcept {
    return index < v.size() ? &v[index] : nullptr;
}
inline std::optional<Record> element_of(const Record& v, std::size_t index) noexcept {
    for (const Record item : v.elements()) {
        if (index-- == 0) return item;
    }
    return std::nullopt;
}

// Calls f(key, value) for each member in key order.
template <class F>
void for_each_member(const nlohmann::json& v, F&& f) {
    for (auto it = v.begin(); it != v.end(); ++it) f(std::string_view(it.key()), it.value());
}
template <class F>
void for_each_member(const Record& v, F&& f) {
    for (const auto& [key, value] : v.members()) f(key, value);
}

template <class F>
void for_each_element(const nlohmann::json& v, F&& f) {
    for (const nlohmann::json& item : v) f(item);
}
template <class F>
void for_each_element(const Record& v, F&& f) {
    for (const Record item : v.elements()) f(item);
}

// --- the rules -----------------------------------------------------------------------------------

// null "-", booleans "yes"/"no", numbers as JSON, "" and empty containers "-", arrays joined with
// ",", objects as their string `display_name` or "k=v" pairs in key order joined with ",".
template <class V>
void append_value_text(const V& value, std::string& out) {
    switch (kind_of(value)) {
        case Record::Kind::null:
            out.push_back('-');
            return;
        case Record::Kind::boolean:
            out.append(truth_of(value) ? "yes" : "no");
            return;
        case Record::Kind::string: {
            const std::string_view s = text_of(value);
            out.append(s.empty() ? std::string_view("-") : s);
            return;
        }
        case Record::Kind::array: {
            bool first = true;
            for_each_element(value, [&](const auto& item) {
                if (!first) out.push_back(',');
                first = false;
                append_value_text(item, out);
            });
            if (first) out.push_back('-');
            return;
        }
        case Record::Kind::object: {
            if (const auto name = member_of(value, "display_name");
                name && kind_of(*name) == Record::Kind::string) {
                out.append(text_of(*name));
                return;
            }
            bool first = true;
            for_each_member(value, [&](std::string_view key, const auto& member) {
                if (!first) out.push_back(',');
                first = false;
                out.append(key);
                out.push_back('=');
                append_value_text(member, out);
            });
            if (first) out.push_back('-');
            return;
        }
        default:
            out.append(compact_of(value));
            return;
    }
}

}  // namespace cv::commands::cell_rules
