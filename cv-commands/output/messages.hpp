// Error values of the command layer: thin builders over the error family, and the fixed messages
// that several command groups raise for bad option values, missing inputs and unreadable files.
//
// Each function returns the error for the caller to throw (`throw key_value_error(item);`).
// Usage errors end the run with status 2, message errors with status 1. Values marked "quoted"
// are shown in the quoted form of `cv::quoted`; paths are shown with invalid UTF-8 replaced.
#pragma once

#include <fmt/format.h>

#include <cstdint>
#include <span>
#include <string>
#include <string_view>
#include <utility>

#include "cv-core/diagnostic.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// ---- builders ----

inline UsageError usage_error_from_string(std::string message) {
    return UsageError(std::move(message));
}
inline Error error_from_string(std::string message) {
    return Error(std::move(message));
}

// A message error: the text unchanged when there are no arguments, else the formatted text.
inline Error format_error(std::string_view text) {
    return Error(std::string(text));
}
template <class... Args>
requires(sizeof...(Args) > 0) Error format_error(fmt::format_string<Args...> format, Args&&... args) {
    return Error(fmt::format(format, std::forward<Args>(args)...));
}

// The text of I/O errors on input that is not valid UTF-8.
inline constexpr std::string_view kInvalidUtf8Text = "stream did not contain valid UTF-8";

// ---- usage errors (status 2) ----

// "invalid selector: {}" with the selector parser's message.
UsageError invalid_selector_error(std::string_view parser_message);
// "expected KEY=VALUE, got {}", the item quoted.
UsageError key_value_error(std::string_view item);
// "--label {}: expected KEY=VALUE".
UsageError label_item_error(std::string_view item);
// "--table {}: expected NAME=FILE".
UsageError table_item_error(std::string_view item);
// "--table {}: {}" with the item and the table reader's message.
UsageError table_file_error(std::string_view item, std::string_view message);
// "{}:{}: {}" with the events file, the line number (from 1) and the JSON error.
UsageError events_line_error(std::string_view file, std::size_t line, std::string_view json_error);
// "--fact {}: expected VAR=LABEL", the item quoted.
UsageError fact_item_error(std::string_view item);
// "--group {}: not a label key", the key quoted.
UsageError group_key_error(std::string_view key);
// "--viewport {}: expected WIDTHxHEIGHT", the value quoted.
UsageError viewport_error(std::string_view value);
// "--env {}: no Environment of that name in the working copy or the head revision".
UsageError environment_not_found_error(std::string_view name);
// "{} {}: {}" with the option ("--timeout"), the value quoted and the value parser's message.
UsageError option_value_error(std::string_view option, std::string_view value, std::string_view message);
// "no {} agents to take the version from; give --version".
UsageError no_agents_for_version_error(std::string_view kind);
// "expected SECTION.PLUGIN, e.g. inputs.cpu".
UsageError plugin_name_error();
// "no connector {}".
UsageError no_connector_error(std::string_view name);
// "no agent URL: give --agent-url or log in".
UsageError no_agent_url_error();
// "no change set given and the working copy has none".
UsageError no_change_set_error();

// ---- message errors (status 1) ----

// "expected Cloud discovery JSON on stdin".
Error cloud_discovery_stdin_error();
// "{}: {}" with a file named by the user and the I/O or JSON error's message.
Error file_error(std::string_view path, std::string_view message);
// "{}: {}" with a Test or Environment file and the messages of the diagnostics that rejected it,
// joined by "; ".
Error file_diagnostics_error(std::string_view path, std::span<const cv::core::Diagnostic> diagnostics);
// "HTTP {}".
Error http_status_error(std::uint16_t status);
// "no context {}", the name quoted.
Error no_context_error(std::string_view name);
// "archive contains an invalid path {}", the path quoted.
Error archive_path_error(std::string_view path);
// "writing {}: {}" with the path and the I/O error's message.
Error writing_file_error(std::string_view path, std::string_view io_message);
// "the enrollment response has no {}".
Error enrollment_member_error(std::string_view member);

}  // namespace cv::commands
