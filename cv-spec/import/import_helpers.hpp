// What every importer uses to name, place, build and render the spec files it creates from a
// foreign agent configuration, and the wording of an unreadable TOML input.
#pragma once

#include <cstddef>
#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::spec {

// The options every layer importer takes from the `import` command line.
struct ImportOptions {
    std::string owner;                       // owner of the new objects
    std::string prefix;                      // working-copy directory of the new files
    std::optional<nlohmann::json> selector;  // the layers' selector in its JSON form; absent: all hosts
    std::int64_t precedence = 0;
};

// The options of the Hiera import: the owner of the new objects, the directory under which each
// hierarchy level gets its own subdirectory, and the hierarchy variables to label keys (--fact).
struct HieraOptions {
    std::string owner;
    std::string prefix;
    std::map<std::string, std::string> facts;
};

// The beat whose configuration the Elastic import reads.
enum class BeatKind { filebeat, winlogbeat };

// "filebeat" or "winlogbeat".
constexpr std::string_view beat_kind_name(BeatKind kind) {
    return kind == BeatKind::filebeat ? "filebeat" : "winlogbeat";
}

// One layer an importer wants written.
struct NewLayer {
    std::string name;    // object name (usually imported_name)
    std::string path;    // working-copy path (usually imported_file_path)
    std::string source;  // what was imported, as the importer shows it
    std::vector<std::string> warnings;
    std::string agent_kind;                           // "telegraf", "vector", ...
    std::map<std::string, nlohmann::json> spec;       // further spec keys
    std::map<std::string, nlohmann::json> instances;  // instance key to its table
};

// The result of an importer, one per layer file.
struct ImportedLayer {
    std::string source;
    std::string path;
    std::string text;
    std::vector<std::string> instances;
    std::vector<std::pair<std::string, std::string>> files;  // further (path, text) to write
    std::vector<std::string> secrets;
    std::vector<std::string> warnings;
};

// A rendered spec file: its working-copy path and its text.
struct RenderedObject {
    std::string path;
    std::string text;
};

struct TomlErrorText {
    std::string message;
    std::optional<std::uint32_t> line;
};

// Lower-cases by the Unicode rules, keeps a-z, 0-9 and the `extra` characters, turns every run of
// other characters into one "-", and trims "-" from both ends. May be empty.
std::string slugify(std::string_view text, std::u32string_view extra = {});

// The last "/"-separated component of a path as a path library reads it: trailing separators
// and "." pieces are skipped; nothing when no name is left ("", "..", ".", "/").
std::optional<std::string_view> path_last_component(std::string_view path);

// "imported-{slug}" of the path's file stem (or of `fallback` when the path has no last
// component), slugified with "." kept.
std::string imported_name(std::string_view source_path, std::string_view fallback);

// "{prefix}/{name}.toml" with the prefix's trailing "/" and the name's leading "imported-"
// repetitions removed; an empty (or all-"/") prefix gives "{name}.toml" at the working-copy root.
std::string imported_file_path(const ImportOptions& options, std::string_view name);

// Builds the Layer document of `layer` and renders it (render_imported_object). Throws cv::Error
// when the document cannot be written as TOML or its path cannot name a spec file.
ImportedLayer build_imported_layer(const NewLayer& layer, const ImportOptions& options);

// Strips the nulls of `document`, writes it as TOML and checks it as the spec file at `path`. A
// passing file comes back in canonical text; otherwise in the writer's text, with one warning
// "{key path}: {message}" per finding appended to `warnings`. Throws cv::Error when the document is
// no table, the writer rejects it, `path` cannot name a spec file (nothing would ever read it), or
// the written text would not read back to the document's values (a file the working copy cannot
// read: nested too deep, a string or the file too long, too many keys).
RenderedObject render_imported_object(std::string_view path, const nlohmann::json& document,
                                      std::vector<std::string>& warnings);

// The value without nulls: null members and elements go; an array element { k = null } becomes
// { k = {} }.
nlohmann::json strip_nulls(const nlohmann::json& value);

// An integer that the agent reads as octal because it begins with 0 (0514 is 332; a "-" may stand
// before it): its value, with the warning "{where}: {text} is octal to {agent}: {value}, not
// {decimal}" added when that differs from the decimal reading the author may have meant. Nothing for
// any other text, or for a value beyond 64 bits (beyond the signed range when negative).
std::optional<nlohmann::json> read_octal_integer(std::string_view text, std::string_view agent,
                                                 std::string_view where, std::vector<std::string>& warnings);

// Fails with "invalid spec path {path}: the working copy would never read this file" (path quoted)
// unless `path` may name a spec file (check_spec_path): relative, no empty or "."-leading piece.
void require_import_path(std::string_view path);

// Renames clashing paths in place: a later layer whose path an earlier one holds gets "-2.toml"
// in place of its ".toml" (again and again until unique).
void dedupe_import_paths(std::vector<ImportedLayer>& layers);

// "{name}: not valid TOML at line {l}, column {c}: {message}" for an error at byte `offset` of
// `text` (columns count characters), or without the position part when there is no offset.
TomlErrorText toml_error_message(std::string_view name, std::string_view text,
                                 std::string_view reader_message, std::optional<std::size_t> offset);

// The same for a reader that reports a 1-based line and character column (as toml++ does).
TomlErrorText toml_error_message_at(std::string_view name, std::string_view reader_message,
                                    std::uint32_t line, std::uint32_t column);

// The TOML text of a table (keys in byte order, toml++'s layout). Throws cv::Error for a value TOML
// cannot hold (a null, an integer above 9223372036854775807).
std::string write_toml_text(const nlohmann::json& table);

}  // namespace cv::spec
