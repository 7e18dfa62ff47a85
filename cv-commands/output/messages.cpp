/*
 * Formats the fixed message texts of the command layer and wraps each in a UsageError or an Error.
 * The functions return the error instead of throwing it, so the caller decides when to raise it.
 * Paths pass through one helper that replaces invalid UTF-8, some user values are quoted, and the
 * rest go into the text as given.
 */
#include "cv-commands/output/messages.hpp"

#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

// A path or file name as shown in messages.
std::string shown(std::string_view path) {
    return lossy_utf8(path);
}

}  // namespace

UsageError invalid_selector_error(std::string_view parser_message) {
    return UsageError(fmt::format("invalid selector: {}", parser_message));
}

UsageError key_value_error(std::string_view item) {
    return UsageError(fmt::format("expected KEY=VALUE, got {}", quoted(item)));
}

// The item is inserted as given, whereas key_value_error quotes it for the same mistake.
UsageError label_item_error(std::string_view item) {
    return UsageError(fmt::format("--label {}: expected KEY=VALUE", item));
}

UsageError table_item_error(std::string_view item) {
    return UsageError(fmt::format("--table {}: expected NAME=FILE", item));
}

// Shares its prefix with table_item_error, but ends in the message passed in, so this one suits an
// item that was split correctly and whose file then failed.
UsageError table_file_error(std::string_view item, std::string_view message) {
    return UsageError(fmt::format("--table {}: {}", item, message));
}

// The line number is printed as passed, so the caller does the counting: "events.json" and 3 give
// "events.json:3: " and then the JSON error.
UsageError events_line_error(std::string_view file, std::size_t line, std::string_view json_error) {
    return UsageError(fmt::format("{}:{}: {}", shown(file), line, json_error));
}

UsageError fact_item_error(std::string_view item) {
    return UsageError(fmt::format("--fact {}: expected VAR=LABEL", quoted(item)));
}

UsageError group_key_error(std::string_view key) {
    return UsageError(fmt::format("--group {}: not a label key", quoted(key)));
}

UsageError viewport_error(std::string_view value) {
    return UsageError(fmt::format("--viewport {}: expected WIDTHxHEIGHT", quoted(value)));
}

UsageError environment_not_found_error(std::string_view name) {
    return UsageError(
        fmt::format("--env {}: no Environment of that name in the working copy or the head revision", name));
}

// Only the value is quoted; the option is printed as given, so the caller passes it with its
// leading dashes.
UsageError option_value_error(std::string_view option, std::string_view value, std::string_view message) {
    return UsageError(fmt::format("{} {}: {}", option, quoted(value), message));
}

UsageError no_agents_for_version_error(std::string_view kind) {
    return UsageError(fmt::format("no {} agents to take the version from; give --version", kind));
}

UsageError plugin_name_error() {
    return UsageError("expected SECTION.PLUGIN, e.g. inputs.cpu");
}

UsageError no_connector_error(std::string_view name) {
    return UsageError(fmt::format("no connector {}", name));
}

UsageError no_agent_url_error() {
    return UsageError("no agent URL: give --agent-url or log in");
}

UsageError no_change_set_error() {
    return UsageError("no change set given and the working copy has none");
}

Error cloud_discovery_stdin_error() {
    return Error("expected Cloud discovery JSON on stdin");
}

Error file_error(std::string_view path, std::string_view message) {
    return Error(fmt::format("{}: {}", shown(path), message));
}

// Messages "a" and "b" for x.yaml give "x.yaml: a; b". An empty span still gives an error, whose
// text ends after the colon and blank.
Error file_diagnostics_error(std::string_view path, std::span<const cv::core::Diagnostic> diagnostics) {
    std::string text = shown(path) + ": ";
    // The separator is written before each message but the first, so none is left at the end of
    // the text.
    bool first = true;
    for (const cv::core::Diagnostic& d : diagnostics) {
        if (!first) text += "; ";
        first = false;
        text += d.message;
    }
    return Error(std::move(text));
}

Error http_status_error(std::uint16_t status) {
    return Error(fmt::format("HTTP {}", status));
}

Error no_context_error(std::string_view name) {
    return Error(fmt::format("no context {}", quoted(name)));
}

Error archive_path_error(std::string_view path) {
    return Error(fmt::format("archive contains an invalid path {}", quoted(path)));
}

// Names the failed action in front of the path, which tells a failed write from the plain "path:
// message" text of file_error.
Error writing_file_error(std::string_view path, std::string_view io_message) {
    return Error(fmt::format("writing {}: {}", shown(path), io_message));
}

Error enrollment_member_error(std::string_view member) {
    return Error(fmt::format("the enrollment response has no {}", member));
}

}  // namespace cv::commands
