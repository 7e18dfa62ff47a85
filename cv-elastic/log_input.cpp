// Filebeat's log input as a filestream stream.
#include <nlohmann/json.hpp>

#include "cv-elastic/import.hpp"

namespace cv::elastic {

namespace {

using nlohmann::json;

// These keep their names in the ndjson parser. `keys_under_root` is not listed because it is
// turned into the parser's `target` instead.
constexpr std::string_view ndjson_options[] = {"overwrite_keys", "add_error_key", "message_key",
                                               "expand_keys",    "document_id",   "ignore_decoding_error"};
// `type` is not listed because it is taken separately, with a default.
constexpr std::string_view multiline_options[] = {"pattern", "negate",        "match",       "max_lines",
                                                  "timeout", "flush_pattern", "count_lines", "skip_newline"};
// These are stored directly as one key of the stream, so a name added here must not contain a dot;
// a nested option belongs in the renames, which go through set_key_path.
constexpr std::string_view log_options_kept[] = {"id",
                                                 "paths",
                                                 "encoding",
                                                 "include_lines",
                                                 "exclude_lines",
                                                 "ignore_older",
                                                 "clean_inactive",
                                                 "clean_removed",
                                                 "harvester_limit",
                                                 "fields",
                                                 "fields_under_root",
                                                 "tags",
                                                 "processors",
                                                 "pipeline",
                                                 "keep_null",
                                                 "publisher_pipeline"};
// Old key path to new key path, either of which may be dotted. "close_inactive: 5m" becomes close:
// {on_state_change: {inactive: 5m}}, and `backoff` and `max_backoff` end up side by side in one
// `backoff` table.
constexpr std::pair<std::string_view, std::string_view> log_option_renames[] = {
    {"exclude_files", "prospector.scanner.exclude_files"},
    {"recursive_glob.enabled", "prospector.scanner.recursive_glob"},
    {"symlinks", "prospector.scanner.symlinks"},
    {"scan_frequency", "prospector.scanner.check_interval"},
    {"close_inactive", "close.on_state_change.inactive"},
    {"close_renamed", "close.on_state_change.renamed"},
    {"close_removed", "close.on_state_change.removed"},
    {"close_eof", "close.reader.on_eof"},
    {"close_timeout", "close.reader.after_interval"},
    {"harvester_buffer_size", "buffer_size"},
    {"max_bytes", "message_max_bytes"},
    {"backoff", "backoff.init"},
    {"max_backoff", "backoff.max"},
};

// Moves the listed options of `from` into `to`, then reports what is left of `from`.
void move_parser_options(json& from, json& to, const auto& names, std::string_view label,
                         std::string_view what, std::string_view parser, std::vector<std::string>& warnings) {
    for (std::string_view name : names) {
        if (auto v = take_key_path(from, name)) to[std::string(name)] = std::move(*v);
    }
    // The listed options have been removed by now, so whatever remains has no counterpart. An
    // option the caller handles itself must be taken before the call, or it would be reported here
    // as not imported.
    for (const auto& [key, value] : from.items())
        warnings.push_back(std::string(label) + ": " + std::string(what) + "." + key + " has no " +
                           std::string(parser) + " parser equivalent; not imported");
}

}  // namespace

// The function empties its own copy of the input step by step, and what is left at the end counts
// as unknown. That is why the caller has to take `type`, `enabled` and `index` first: they would
// otherwise be copied into the stream with a warning.
json log_input_to_filestream(json input, std::string_view label, std::vector<std::string>& warnings) {
    const std::string head(label);
    warnings.push_back(head +
                       ": log converted to filestream; files are read again from the start unless their "
                       "state is migrated");
    json stream = json::object();
    json parsers = json::array();
    if (auto j = take_key_path(input, "json"); j && j->is_object()) {
        const std::optional<json> under_root = take_key_path(*j, "keys_under_root");
        // `keys_under_root` has no option of its own in the parser and decides the target instead:
        // missing or false gives "json".
        json p = {{"target",
                   beat_switch(under_root, false, label, "json.keys_under_root", warnings) ? "" : "json"}};
        move_parser_options(*j, p, ndjson_options, label, "json", "ndjson", warnings);
        // The ndjson parser is added ahead of multiline, and filestream runs its parsers in list
        // order, so lines are decoded before they are joined.
        parsers.push_back(json{{"ndjson", std::move(p)}});
    }
    if (auto m = take_key_path(input, "multiline"); m && m->is_object()) {
        // A missing type is written out as "pattern", so the parser entry names its mode even
        // where the log input left it out.
        json p = {{"type", take_key_path(*m, "type").value_or(json("pattern"))}};
        move_parser_options(*m, p, multiline_options, label, "multiline", "multiline", warnings);
        parsers.push_back(json{{"multiline", std::move(p)}});
    }
    if (!parsers.empty()) stream["parsers"] = std::move(parsers);
    for (const auto& [from, to] : log_option_renames)
        if (auto v = take_key_path(input, from)) set_key_path(stream, to, std::move(*v));
    if (take_key_path(input, "backoff_factor"))
        warnings.push_back(head + ": backoff_factor has no filestream equivalent; not imported");
    // The option is taken whatever its value, which keeps "tail_files: false" out of the loop over
    // unknown options below. False is also the fallback, so nothing is lost and no warning is due.
    if (beat_switch(take_key_path(input, "tail_files"), false, label, "tail_files", warnings))
        warnings.push_back(head +
                           ": tail_files has no filestream equivalent (ignore_inactive comes closest); not "
                           "imported");
    for (std::string_view name : log_options_kept)
        if (auto v = take_key_path(input, name)) stream[std::string(name)] = std::move(*v);
    // This has to stay the last step. Any option not yet taken is treated as unknown, so a rename
    // or a kept name handled after it would be reported wrongly.
    for (auto& [key, value] : input.items()) {
        warnings.push_back(head + ": " + key + " is not a known log option; kept as is, check it");
        stream[key] = std::move(value);
    }
    return stream;
}

}  // namespace cv::elastic
