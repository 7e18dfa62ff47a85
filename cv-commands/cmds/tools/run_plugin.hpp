// The readers and summaries of `vector-vrl` and `telegraf-parse`, apart from their runs.
#pragma once

#include <map>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/base/context.hpp"

namespace cv::wasm {
struct SampleResult;
struct VrlResponse;
struct TelegrafReply;
}  // namespace cv::wasm

namespace cv::commands {

// The events of one events file: one JSON value (an array gives its elements), else JSON lines
// (blank lines skipped). A line that does not parse is the usage error "{path}:{line}: {message}".
// Values nest at most 256 levels.
std::vector<nlohmann::json> read_event_text(std::string_view text, std::string_view shown_path);

// The rows of one enrichment table: a JSON array of objects, else comma-separated lines under a
// header line (cells trimmed, kept as strings, no quoting). Throws cv::Error with "a JSON table is
// an array of objects", "an empty table" or "row {}: {} cells for {} columns".
std::vector<nlohmann::json> parse_table_input(std::string_view text);

// The tables of `--table NAME=FILE` values, FILE read from the working directory; a later NAME
// replaces an earlier one.
std::map<std::string, std::vector<nlohmann::json>> read_tables(const CommandContext& ctx,
                                                               const std::vector<std::string>& items);

// What `vector-vrl` prints in text form, and its exit status (3: not compiled, or an event failed).
std::string vrl_text_output(const wasm::VrlResponse& response);
int vrl_exit_status(const wasm::VrlResponse& response);

// The summary object of the parsed samples: errors, metrics, tag_keys, field_keys, type_conflicts.
nlohmann::json summarize_telegraf_results(const std::vector<wasm::SampleResult>& results);
std::string telegraf_text_output(const wasm::TelegrafReply& reply, const nlohmann::json& summary);

// The rows of a JSON table: every element must be an object, else the whole conversion fails with
// "a JSON table is an array of objects".
std::vector<nlohmann::json> json_table_rows(std::vector<nlohmann::json> elements);

}  // namespace cv::commands
