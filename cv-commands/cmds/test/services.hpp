// What the test and suite commands share: the evidence files of a test run, downloaded under names
// that always stay inside their directory, and the lookup of an Environment file of the working
// copy by its name.
#pragma once

#include <filesystem>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"

namespace cv::commands {

// A spec file of the working copy: its spec path ("environments/staging.toml") and its text as read.
struct FoundSpecFile {
    std::string path;
    std::string text;
};

// A text of the server's made fit to be one file name: every "/", "\", ":" and control character
// becomes "_" (invalid UTF-8 is replaced). "." and ".." stay as they are: callers that take the
// whole text as a name refuse those.
std::string safe_name_component(std::string_view text);

// A name of the server's choosing made fit to be one file or folder in a folder of the user's:
// `safe_name_component`, with a "_" before a name that begins with "." (".bashrc", ".ssh" would hide
// or be taken for a tool's own file); nothing for "", "." and "..".
std::optional<std::string> server_chosen_name(std::string_view text);

// dir joined with the relative '/'-separated `name`, after checking lexically that the result lies
// below `dir`: an absolute name, an empty one, or one whose "." and ".." lead out of `dir` fails
// with "evidence file {name} would be written outside {dir}".
std::filesystem::path contained_path(const std::filesystem::path& dir, std::string_view name);

// The relative file name of one evidence item of a test run record: the extension from the exact
// `media_type` (json, jpg, txt, png, html, else bin); "trace", "console" and "network" kinds as
// "{kind}.{ext}", frames as "frames/{idx:04}.{ext}", any other kind as "{idx}-{kind}.{ext}" (the
// kind through `safe_name_component`), no kind as "{idx}-evidence.{ext}".
std::string evidence_file_name(const Record& item);

// Downloads every item of the run record's `evidence` array, in order, from
// "/api/v1/test-runs/{run_id}/evidence/{idx}" (the run id encoded) into `dir` (created with its
// parents) under `evidence_file_name`, replacing existing files. Returns the written paths. The
// first failure ends it; files written before stay.
std::vector<std::filesystem::path> download_evidence(const CommandContext& ctx, std::string_view run_id,
                                                     const Record& run, const std::filesystem::path& dir);

// The compact JSON text of the object `object` without the members named in `dropped` and with the
// members of `set` (key, compact JSON text) in place of its own of those keys; nothing when
// `object` is not an object. Parsed again, it is the reply a command prints with what it added.
std::optional<std::string> object_text_with(const Record& object,
                                            std::span<const std::pair<std::string_view, std::string>> set,
                                            std::span<const std::string_view> dropped = {});
// The compact JSON array of `texts` (strings).
std::string string_array_text(std::span<const std::string> texts);

// A path as printed: its text, bytes that are not UTF-8 replaced.
std::string path_string(const std::filesystem::path& path);
// The compact JSON array of the paths' texts.
std::string path_texts(const std::vector<std::filesystem::path>& paths);
// "wrote {path}\n" per path, appended to `text`.
void append_wrote_lines(const std::vector<std::filesystem::path>& paths, std::string& text);

// The Environment named `name` (byte for byte) among the spec files below "environments/" of the
// working copy holding `ctx.cwd`, in byte order of their paths; files that fail their check and
// other kinds are passed over. Nothing outside a working copy or when no file matches. Fails only
// when the working copy or a file below "environments/" cannot be read.
std::optional<FoundSpecFile> load_working_copy_environments(const CommandContext& ctx, std::string_view name);

}  // namespace cv::commands
