/*
 * Turns reply items into table cells, for JSON library values and reply records alike. A FieldRef
 * holds a column's field in parsed form, either a plain member name or a JSON Pointer split into
 * tokens, and looks it up in an item. The row builders parse the columns once, then walk the items
 * and write one text per column, with "-" where nothing is found. The work is done in templates
 * over the helpers of `cell_rules`, and the public overloads only pick the value type.
 */
#include "cv-commands/output/cells.hpp"

#include <nlohmann/json.hpp>
#include <optional>

#include "cv-commands/output/cell_rules.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// One reference token of a JSON Pointer with "~1" and "~0" decoded; nullopt when malformed.
std::optional<std::string> pointer_token(std::string_view raw) {
    // Decoding is a single pass from left to right, so a decoded character is never read again:
    // "a~1b" gives "a/b", and "~01" gives "~1" rather than "/".
    std::string token;
    token.reserve(raw.size());
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (raw[i] != '~') {
            token.push_back(raw[i]);
            continue;
        }
        // A "~" at the very end has no digit to complete it.
        if (i + 1 >= raw.size()) return std::nullopt;
        if (raw[i + 1] == '0') {
            token.push_back('~');
        } else if (raw[i + 1] == '1') {
            token.push_back('/');
        } else {
            return std::nullopt;
        }
        // Skips the digit of the escape; the loop's own step skips the "~".
        ++i;
    }
    return token;
}

// An array index token: "0" or digits without a leading zero.
std::optional<std::size_t> pointer_index(std::string_view token) {
    // "0" passes, while "01" and the empty token are refused.
    if (token.empty() || (token.size() > 1 && token[0] == '0')) return std::nullopt;
    auto n = parse_u64(token);
    if (!n) return std::nullopt;
    return static_cast<std::size_t>(*n);
}

}  // namespace

// A leading "/" makes the field a pointer, and anything else, the empty field included, is one
// member name. "/a/b" gives the tokens "a" and "b", "/a//b" has an empty token in the middle, and
// "/" alone gives a single empty token.
FieldRef::FieldRef(std::string_view field)
    : field_(field), pointer_(!field.empty() && field.front() == '/'), timestamp_(field.ends_with("_at")) {
    if (!pointer_) return;
    std::size_t pos = 1;
    while (true) {
        const std::size_t slash = field.find('/', pos);
        // For the last token `slash` is npos, which as a length takes the rest of the field.
        auto token = pointer_token(field.substr(pos, slash == std::string_view::npos ? slash : slash - pos));
        if (!token) {
            // One bad token spoils the whole pointer: the flag makes every lookup come back empty
            // instead of stopping at a parent value.
            malformed_ = true;
            tokens_.clear();
            return;
        }
        tokens_.push_back(std::move(*token));
        if (slash == std::string_view::npos) return;
        pos = slash + 1;
    }
}

// The return type follows the matching `find` overload, a pointer for JSON and an optional for
// records, so `return {}` means "not found" for both.
template <class V>
auto FieldRef::find_in(const V& item) const noexcept -> decltype(find(item)) {
    if (!pointer_) return cell_rules::member_of(item, field_);
    if (malformed_) return {};
    auto at = cell_rules::handle_of(item);
    for (const std::string& token : tokens_) {
        // The value reached so far decides how a token is read: "0" is a member name in an object
        // but an index in an array. "/ports/0/name" therefore goes from object to array to object.
        switch (cell_rules::kind_of(*at)) {
            case Record::Kind::object:
                at = cell_rules::member_of(*at, token);
                break;
            case Record::Kind::array: {
                const auto index = pointer_index(token);
                if (!index) return {};
                at = cell_rules::element_of(*at, *index);
                break;
            }
            // A scalar or null has nothing below it, so a token still left over finds nothing.
            default:
                return {};
        }
        // The next round dereferences `at`, so an empty handle must leave here.
        if (!at) return {};
    }
    return at;
}

const json* FieldRef::find(const json& item) const noexcept {
    return find_in(item);
}

std::optional<Record> FieldRef::find(const Record& item) const noexcept {
    return find_in(item);
}

namespace {

template <class V>
std::string field_text_of(const V& item, const FieldRef& field) {
    // Unlike `append_cell_of`, this does not pass timestamp fields through `short_timestamp_text`.
    const auto found = field.find(item);
    return found ? json_value_text(*found) : std::string("-");
}

template <class V>
void append_cell_of(const V& item, const FieldRef& field, std::string& text) {
    // Despite the name, earlier content is replaced, which lets callers reuse one buffer for all
    // their cells.
    text.clear();
    if (const auto found = field.find(item)) {
        append_value_text(*found, text);
    } else {
        text.push_back('-');
    }
    // The flag comes from the field's "_at" ending, not from the value, so the "-" of a missing
    // field goes through the shortening too.
    if (field.timestamp()) text = short_timestamp_text(std::move(text));
}

std::vector<FieldRef> fields_of(std::span<const Column> columns) {
    std::vector<FieldRef> fields;
    fields.reserve(columns.size());
    for (const Column& c : columns) fields.emplace_back(c.field);
    return fields;
}

template <class V>
std::vector<TableRow> rows_of(const V& items, std::span<const Column> columns) {
    std::vector<TableRow> rows;
    // Anything but an array, null included, gives no rows rather than an error.
    if (cell_rules::kind_of(items) != Record::Kind::array) return rows;
    const std::vector<FieldRef> fields = fields_of(columns);
    std::string cell;
    cell_rules::for_each_element(items, [&](const auto& item) {
        TableRow row;
        row.reserve(fields.size());
        for (const FieldRef& f : fields) {
            append_cell_of(item, f, cell);
            // Must copy, since `cell` is overwritten for the next field.
            row.push_back(cell);
        }
        rows.push_back(std::move(row));
    });
    return rows;
}

template <class V>
void add_cells_of(const V& items, std::span<const Column> columns, CellTable& rows) {
    // The table is left as it was when `items` is no array.
    if (cell_rules::kind_of(items) != Record::Kind::array) return;
    const std::vector<FieldRef> fields = fields_of(columns);
    std::string cell;
    cell_rules::for_each_element(items, [&](const auto& item) {
        for (const FieldRef& f : fields) {
            append_cell_of(item, f, cell);
            rows.add_cell(cell);
        }
        // Closes the row once per item, after its cells were added in column order.
        rows.end_row();
    });
}

template <class V>
TableRow cells_of(std::span<const Column> columns, const V& item) {
    TableRow row;
    row.reserve(columns.size());
    std::string cell;
    for (const Column& c : columns) {
        // With a single item each field is used once, so it is parsed on the spot.
        append_cell_of(item, FieldRef(c.field), cell);
        row.push_back(cell);
    }
    return row;
}

template <class V>
std::vector<std::string> key_cells_of(std::span<const std::string> keys, const V& item) {
    std::vector<std::string> cells;
    cells.reserve(keys.size());
    auto key = cell_rules::member_of(item, "key");
    // A "key" that is no object is treated as missing, so all cells become "-".
    if (key && cell_rules::kind_of(*key) != Record::Kind::object) key = {};
    for (const std::string& k : keys) {
        // Names are looked up as plain members, without pointer syntax. For the keys "zone" and
        // "tier" and an item whose "key" holds only "zone", the second cell is "-". The `decltype`
        // gives an empty handle of the same type as the other branch, for either kind of value.
        const auto found = key ? cell_rules::member_of(*key, k) : decltype(cell_rules::member_of(item, {})){};
        cells.push_back(found ? json_value_text(*found) : std::string("-"));
    }
    return cells;
}

}  // namespace

std::string field_text(const json& item, const FieldRef& field) {
    return field_text_of(item, field);
}
std::string field_text(const Record& item, const FieldRef& field) {
    return field_text_of(item, field);
}

std::vector<TableRow> rows_from_items(const json& items, std::span<const Column> columns) {
    return rows_of(items, columns);
}
std::vector<TableRow> rows_from_items(const Record& items, std::span<const Column> columns) {
    return rows_of(items, columns);
}

void add_item_cells(const json& items, std::span<const Column> columns, CellTable& rows) {
    add_cells_of(items, columns, rows);
}
void add_item_cells(const Record& items, std::span<const Column> columns, CellTable& rows) {
    add_cells_of(items, columns, rows);
}

TableRow cells_from_item(std::span<const Column> columns, const json& item) {
    return cells_of(columns, item);
}
TableRow cells_from_item(std::span<const Column> columns, const Record& item) {
    return cells_of(columns, item);
}

std::vector<std::string> group_key_cells(std::span<const std::string> keys, const json& item) {
    return key_cells_of(keys, item);
}
std::vector<std::string> group_key_cells(std::span<const std::string> keys, const Record& item) {
    return key_cells_of(keys, item);
}

}  // namespace cv::commands
