// Saving a downloaded diagnostics bundle: the file name taken from the server's `file_name`, and the
// two ways of writing the bytes (a new private file that never replaces one, or the replacement of
// a file the user named), each through a temporary file beside the target.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

namespace cv::commands {

inline constexpr std::string_view kDefaultBundleName = "elastic-agent-diagnostics.zip";

// The text of `file_name` after its last "/" or "\"; "elastic-agent-diagnostics.zip" when the value
// is not a string, or the name is empty, "." or "..", or holds ":" or a control character.
std::string bundle_file_name(const nlohmann::json& file_name);

// Fails with "{target} exists; give --out to choose the file" when anything (a link included) is
// at `target`.
void check_bundle_target_free(const std::filesystem::path& target);

// Writes `bytes` to a new file at `target`, mode 0600: through an exclusively created temporary
// file beside it, renamed without replacing anything. A taken name fails as
// `check_bundle_target_free` does; nothing is left behind on any failure.
void write_new_private_file(const std::filesystem::path& target, std::string_view bytes);

// Replaces `target` (a link there is replaced, not followed) with `bytes`, mode 0600, through a
// temporary file beside it, so a failed write leaves the old file whole.
void replace_private_file(const std::filesystem::path& target, std::string_view bytes);

}  // namespace cv::commands
