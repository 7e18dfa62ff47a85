/*
 * Turns JSON values into the text cells of tables. A column's field name is parsed into a
 * FieldRef, either a plain member name or a JSON Pointer, which can then look its value up in item
 * after item. field_text turns the found value into text, and cell_of adds the short form of
 * timestamps for both row builders. A value that cannot be reached becomes "-" instead of an
 * error, so a row keeps one cell per column. The functions share no state.
 */
#include "cv-commands/views/cells.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// One reference token of a JSON Pointer with "~1" and "~0" decoded; nullopt when malformed.
std::optional<std::string> pointer_token(std::string_view raw) {
    std::string token;
    token.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '~') {
            token.push_back(raw[i]);
            continue;
        }
        // A "~" at the end has no digit after it, so the token is malformed. The check also keeps
        // raw[i + 1] below in range.
        if (i + 1 >= raw.size()) return std::nullopt;
        if (raw[i + 1] == '0') {
            token.push_back('~');
        } else if (raw[i + 1] == '1') {
            token.push_back('/');
        } else {
            return std::nullopt;
        }
        // Skips the digit just decoded. Decoding in one pass matters: "~01" becomes "~1" and is
        // not decoded a second time into "/".
        ++i;
    }
    return token;
}

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> pointer_index(std::string_view token) {
    // The size test lets "0" through while "01" is refused.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    auto n = parse_u64(token);
    if (!n) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

}  // namespace

// Only a leading "/" makes a field a pointer, so "a/b" is one plain member name. The timestamp
// mark looks at the end of the whole field: "created_at" and "/run/started_at" both get it.
FieldRef::FieldRef(std::string_view field)
    : field_(field), pointer_(!field.empty() && field.front() == '/'), timestamp_(field.ends_with("_at")) {
    if (!pointer_) return;
    // Starts behind the leading slash. "/a/b" gives "a" from position 1 and "b" from position 3;
    // "/a/" gives "a" and an empty token, which names the member with the empty key.
    std::size_t pos = 1;
    while (true) {
        const std::size_t slash = field.find('/', pos);
        auto token = pointer_token(field.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
        if (!token) {
            // The flag is needed besides the cleared list: with no tokens and no flag, find would
            // walk nothing and return the whole item.
            malformed_ = true;
            tokens_.clear();
            return;
        }
        tokens_.push_back(std::move(*token));
        if (slash == std::string_view::npos) return;
        pos = slash + 1;
    }
}

// The result points into `item`, so it must not be used after the item is changed or destroyed. A
// member that holds null is still found; nullptr means that the path leads nowhere.
const json* FieldRef::find(const json& item) const noexcept {
    if (!pointer_) {
        if (!item.is_object()) return nullptr;
        auto it = item.find(field_);
        return it == item.end() ? nullptr : &*it;
    }
    if (malformed_) return nullptr;
    const json* at = &item;
    // Each token is read by the type of the value reached so far: "0" is a key in an object and an
    // index in an array. A scalar with tokens still left ends the search.
    for (const std::string& token : tokens_) {
        if (at->is_object()) {
            auto it = at->find(token);
            if (it == at->end()) return nullptr;
            at = &*it;
        } else if (at->is_array()) {
            auto index = pointer_index(token);
            if (!index || *index >= at->size()) return nullptr;
            at = &(*at)[*index];
        } else {
            return nullptr;
        }
    }
    return at;
}

std::string field_text(const json& item, const FieldRef& field) {
    const json* found = field.find(item);
    return found != nullptr ? json_value_text(*found) : std::string("-");
}

namespace {

// The timestamp choice depends on the field's name alone, so the "-" of a missing timestamp passes
// through the shortening too.
std::string cell_of(const json& item, const FieldRef& field) {
    std::string text = field_text(item, field);
    return field.timestamp() ? short_timestamp_text(std::move(text)) : text;
}

}  // namespace

std::vector<TableRow> rows_from_items(const json& items, std::span<const Column> columns) {
    std::vector<TableRow> rows;
    if (!items.is_array()) return rows;
    // Fields are parsed once, ahead of the items, so a long list does not parse the same pointer
    // for each cell.
    std::vector<FieldRef> fields;
    fields.reserve(columns.size());
    for (const Column& c : columns) fields.emplace_back(c.field);
    rows.reserve(items.size());
    for (const json& item : items) {
        TableRow row;
        row.reserve(fields.size());
        for (const FieldRef& f : fields) row.push_back(cell_of(item, f));
        rows.push_back(std::move(row));
    }
    return rows;
}

// Parses the fields on each call, which suits a single item; for a list, rows_from_items parses
// them once.
TableRow cells_from_item(std::span<const Column> columns, const json& item) {
    TableRow row;
    row.reserve(columns.size());
    for (const Column& c : columns) row.push_back(cell_of(item, FieldRef(c.field)));
    return row;
}

// Widths count code points and not bytes, so a header letter that takes two bytes in UTF-8 still
// counts as one.
std::vector<std::size_t> header_widths(std::span<const std::string_view> headers) {
    std::vector<std::size_t> widths;
    widths.reserve(headers.size());
    for (std::string_view h : headers) widths.push_back(code_point_count(h));
    return widths;
}

std::vector<std::string> object_pairs_text(const json& object) {
    std::vector<std::string> pairs;
    if (!object.is_object()) return pairs;
    pairs.reserve(object.size());
    // nlohmann::json keeps object keys sorted, so the pairs come in key order and not in the order
    // they were sent.
    for (auto it = object.begin(); it != object.end(); ++it) {
        std::string pair = it.key();
        pair.push_back('=');
        append_value_text(it.value(), pair);
        pairs.push_back(std::move(pair));
    }
    return pairs;
}

std::vector<std::string> group_key_cells(std::span<const std::string> keys, const json& item) {
    std::vector<std::string> cells;
    cells.reserve(keys.size());
    // `key` ends up null when the item is no object, or has no "key" member that is an object. The
    // row then gets "-" for each key and keeps its width.
    const json* key = item.is_object() ? &item : nullptr;
    if (key != nullptr) {
        auto it = item.find("key");
        key = it != item.end() && it->is_object() ? &*it : nullptr;
    }
    for (const std::string& k : keys) {
        if (key == nullptr) {
            cells.emplace_back("-");
            continue;
        }
        auto it = key->find(k);
        cells.push_back(it != key->end() ? json_value_text(*it) : std::string("-"));
    }
    return cells;
}

}  // namespace cv::commands
