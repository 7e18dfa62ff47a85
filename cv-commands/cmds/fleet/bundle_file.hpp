// Saving a downloaded diagnostics bundle: the file name taken from the server's `file_name`, and the
// two ways of writing the bytes (a new private file that never replaces one, or the replacement of
// a file the user named), each through a temporary file beside the target.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>

#include "cv-core/staged_file.hpp"

namespace cv::commands {

inline constexpr std::string_view kDefaultBundleName = "elastic-agent-diagnostics.zip";

// The text of `file_name` after its last "/" or "\"; "elastic-agent-diagnostics.zip" when the value
// is not a string, or the name is empty, "." or "..", or holds ":" or a control character. A name
// that begins with "." gets a "_" first.
std::string bundle_file_name(const nlohmann::json& file_name);

// Fails with "{target} exists; give --out to choose the file" when anything (a link included) is
// at `target`.
void check_bundle_target_free(const std::filesystem::path& target);

// A temporary file beside `target`, mode 0600, to receive a download as its bytes arrive (the folder
// reached by the platform's walk, which refuses a planted link on the way); one of the two below
// puts it in place. Failures name `target`. Until then, and on any failure, nothing is left behind: the
// temporary goes with the object.
core::StagedFile begin_private_file(const std::filesystem::path& target);

// Syncs the file and renames it to its target without replacing anything; a taken name fails as
// `check_bundle_target_free` does.
void keep_as_new(core::StagedFile& file, const std::filesystem::path& target);

// Syncs the file and renames it over its target (a link there is replaced, not followed).
void keep_replacing(core::StagedFile& file);

}  // namespace cv::commands
