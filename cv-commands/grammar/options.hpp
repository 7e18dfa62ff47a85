// Helpers that turn option values and named files into data, each with its fixed error text, and
// the closing output of write commands.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-core/selector.hpp"

namespace cv::commands {

// The label selector of a `--selector` option. A text that does not parse is the usage error
// "invalid selector: {}" with the parser's message.
core::Selector parse_selector_arg(std::string_view text);

// A --selector given must be one: a selector that does not parse is that usage error.
void check_selector(const std::optional<std::string>& selector);

// Repeated KEY=VALUE options as a map in byte order of the keys: each item is split at its first
// "=" (the value may be empty and hold further "="); a later key replaces an earlier one. An item
// without "=" or with an empty key is the usage error "expected KEY=VALUE, got {}" (item quoted).
std::map<std::string, std::string> parse_key_values(std::span<const std::string> items);

// The whole file's bytes, read once into a buffer of its size (a pipe or device the user names is
// read to its end; see `core::open_named_file`). Failures are "{path}: {I/O error}", or "{path} is a
// FIFO owned by uid {N} in a shared folder".
std::string read_binary_file(const std::filesystem::path& path);

// The whole file as UTF-8 text. Failures are "{path}: {I/O error}" (status 1); input that is not
// valid UTF-8 is such an I/O error.
std::string read_text_file(const std::filesystem::path& path);

// The file's one JSON value. Failures are "{path}: {I/O error}" or "{path}: {JSON error}", the
// latter ending with " at line {} column {}".
nlohmann::json read_json_file(const std::filesystem::path& path);

// The end of a write command: in json mode the value as pretty JSON ({"ok": true} for null),
// otherwise the message and a line feed. Write failures are thrown.
void print_outcome(const CommandContext& ctx, const nlohmann::json& value, std::string_view message);

// The end of a delete: DELETE "{collection}/{segment}", its reply unused; then `message` through
// `print_outcome` (json mode: {"ok": true}, whatever the server replied).
void delete_and_confirm(const CommandContext& ctx, std::string_view collection, std::string_view segment,
                        std::string_view message);

}  // namespace cv::commands
