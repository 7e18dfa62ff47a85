// Row builders and record serializers shared by the views and handlers of several command groups:
// reply records to table rows and text lines, local records to the JSON of request bodies and of
// the json output, and a few selection rules over lists of records. None of them does I/O.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <unordered_set>
#include <utility>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/overlay.hpp"

namespace cv::commands {

// One literal text a Chrome recording typed into a page, as `test import-chrome` reports it.
struct TypedValue {
    std::uint32_t line = 0;    // the line the warning about it names
    std::string selector;      // the element it was typed into
    std::uint64_t length = 0;  // its length in characters
};

// A group of suite cases waiting for the same reason.
struct WaitingGroup {
    std::string key;
    std::string message;
    std::vector<std::string> cases;
};

// The rows of the `log` table, one per item of a revision log: "r{revision}", CREATED, AUTHOR,
// "CS-{change_set}" (or "-"), CHANGE only when a path was given, MESSAGE. A value that is not an
// array gives no rows.
std::vector<TableRow> history_rows(const Record& items, bool with_path);

// TEST, ENTRY, OWNER, PATH of the tests table of `suite show`.
TableRow suite_test_row(const Record& test, std::string entry);

// Appends "  {}\n" per text, the text printed as a cell is in `form`.
void indented_lines(std::span<const std::string> texts, CellForm form, std::string& out);

// The texts of values as `key_values_text` shows them: a string as itself, a boolean as
// "true"/"false", a number as its decimal text, anything else as its compact JSON text.
std::vector<std::string> collect_value_texts(std::span<const nlohmann::json> values);

// One "{key}=[{v},{v}]" text per key, in key order.
std::vector<std::string> key_values_text(const std::map<std::string, std::vector<nlohmann::json>>& matrix);

// One line per group: "{case}: {message}" for a single case, "{n} cases {message}" otherwise. Each
// group's key is added to `seen`.
std::vector<std::string> waiting_group_lines(std::span<const WaitingGroup> groups,
                                             std::unordered_set<std::string>& seen);

// [{"path": ..., "content": ...}] of (path, content) pairs.
nlohmann::json module_file_values(std::span<const std::pair<std::string, std::string>> files);

// [{"path": ..., "content": text or null}] of the overlay, in path order (null for a deletion).
nlohmann::json file_change_values(const Overlay& overlay);

// [{"path": ..., "change": "added"|"deleted"|"modified"}] of the overlay, in path order.
nlohmann::json status_entry_values(const Overlay& overlay, const SpecFileMap& base);

// As `status_entry_values`, each object with a third key "unified": the unified diff from the base
// text (empty when the base has no such file) to the entry's text (empty for a deletion).
nlohmann::json diff_entry_values(const Overlay& overlay, const SpecFileMap& base);

// [{"line": ..., "selector": ..., "length": ...}] in order.
nlohmann::json serialize_typed_literals(std::span<const TypedValue> values);

// The rows of a JSON table: every element must be an object, else the whole conversion fails with
// "a JSON table is an array of objects".
std::vector<nlohmann::json> json_table_rows(std::vector<nlohmann::json> elements);

// Removes from an array the records whose "result" is exactly the string "passed".
void drop_passed_items(nlohmann::json& items);

// Keeps in an array the records whose "kind" is a string equal to `kind`; no kind keeps all.
void retain_agents_of_kind(nlohmann::json& agents, std::optional<std::string_view> kind);

// The count of agents running one version, from one group of an agents summary.
struct VersionCount {
    std::int64_t count = 0;
    std::string version;
    bool operator==(const VersionCount&) const = default;
};

// The group's non-empty key.version with its count (0 when "count" is not a signed 64-bit
// integer); nullopt when the group has no such version.
std::optional<VersionCount> version_group_count(const nlohmann::json& group);

// The better of `best` and the group: the higher count, and on equal counts the greater version
// text (bytes). Fold it over the groups starting from nullopt.
std::optional<VersionCount> max_version_group(std::optional<VersionCount> best, const nlohmann::json& group);

// The record's "version" when its "agent_kind" equals `kind` and both are strings.
std::optional<std::string> agent_kind_version(std::string_view kind, const Record& bundle);

// Whether the record's "action_id" is a string equal to `id`.
bool match_action_id(std::string_view id, const nlohmann::json& record);

// Whether `a`'s file name sorts before `b`'s, as byte strings (a proper prefix first).
bool by_file_name(const std::filesystem::directory_entry& a, const std::filesystem::directory_entry& b);

}  // namespace cv::commands
