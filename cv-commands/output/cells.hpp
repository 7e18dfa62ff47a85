// The step between a reply's items and a text table: a column's field resolved once, the row of
// cell texts of each item, the name=value texts of an object cell and the key cells of grouped
// counts. Nothing here writes or fails: whatever is missing becomes "-".
#pragma once

#include <cstddef>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/output/print.hpp"

namespace cv::commands {

// A column field read once: a member name, or a JSON Pointer (RFC 6901) when it begins with "/".
// A malformed pointer finds nothing. The field text must outlive the reference.
class FieldRef {
  public:
    explicit FieldRef(std::string_view field);
    // The value the field designates in `item`, or null when there is none.
    const nlohmann::json* find(const nlohmann::json& item) const noexcept;
    std::optional<Record> find(const Record& item) const noexcept;
    // Whether the field's last three bytes are "_at": its cells are shortened timestamps.
    bool timestamp() const noexcept { return timestamp_; }

  private:
    template <class V>
    auto find_in(const V& item) const noexcept -> decltype(find(item));

    std::string_view field_;
    bool pointer_ = false;
    bool malformed_ = false;
    bool timestamp_ = false;
    std::vector<std::string> tokens_;
};

// The cell text of `field` in `item` (`json_field_text` of a prepared field).
std::string field_text(const nlohmann::json& item, const FieldRef& field);
std::string field_text(const Record& item, const FieldRef& field);

// One row per element of the array `items` (none for any other value), one cell per column: the
// short timestamp when the field ends in "_at", else the field text. Each field is read once.
std::vector<TableRow> rows_from_items(const nlohmann::json& items, std::span<const Column> columns);
std::vector<TableRow> rows_from_items(const Record& items, std::span<const Column> columns);
// The same rows added to `rows`, without a string per cell.
void add_item_cells(const nlohmann::json& items, std::span<const Column> columns, CellTable& rows);
void add_item_cells(const Record& items, std::span<const Column> columns, CellTable& rows);
// The row of one item.
TableRow cells_from_item(std::span<const Column> columns, const nlohmann::json& item);
TableRow cells_from_item(std::span<const Column> columns, const Record& item);

// The cell text of each group key's member in the item's "key" object ("-" when missing).
std::vector<std::string> group_key_cells(std::span<const std::string> keys, const nlohmann::json& item);
std::vector<std::string> group_key_cells(std::span<const std::string> keys, const Record& item);

}  // namespace cv::commands
