// The working-copy state: where a working copy is, what "base.json" says, the base copy, and the
// writes and removals of single files below the root. Paths typed by the user become root-relative
// '/'-separated paths here.
//
// On disk, for a root R: "R/.corvalith/base.json" (revision and change set), "R/.corvalith/base/"
// (the base copy: the pulled revision's spec files) and the working files below R.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>

#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/overlay.hpp"

namespace cv::commands {

inline constexpr std::string_view kStateDir = ".corvalith";
inline constexpr std::string_view kBaseInfoFile = "base.json";
inline constexpr std::string_view kBaseDir = "base";

struct WorkingCopy {
    // The directory holding ".corvalith", in the form the upward search reached it (not made
    // absolute, links not resolved).
    std::filesystem::path root;
    BaseInfo base;
};

// Looks for "{d}/.corvalith/base.json" (a regular file; a link to one counts) in `start` and each
// of its lexical ancestors, nearest first. A found file that does not read fails with
// "reading {path}: {reason}" and ends the search; so does a state directory (or a link to it) that
// another user owns, unless this process runs as root: "refusing the working copy at {d}: its
// state folder {d}/.corvalith is owned by another user". None found gives nullopt.
std::optional<WorkingCopy> find_working_copy(const std::filesystem::path& start);

// `find_working_copy`; none is the error "not in a working copy (run `corvalctl spec pull` first)".
WorkingCopy require_working_copy(const std::filesystem::path& cwd);

// The path of the state directory and of the base copy.
std::filesystem::path state_dir(const WorkingCopy& wc);
std::filesystem::path base_copy_dir(const WorkingCopy& wc);

// Writes "base.json" (the state directory created when missing) through a temporary file and a
// rename, so a failure never leaves a truncated file.
void write_base_info(const WorkingCopy& wc);

// Replaces the base copy by exactly the files of `files`.
void write_base_files(const WorkingCopy& wc, const SpecFileMap& files);

// Creates or truncates dir/rel with `text`, creating missing directories; dir/rel is reached
// without following links below `dir`.
void write_working_file(const std::filesystem::path& dir, std::string_view rel, std::string_view text);

// Removes dir/rel when something is there (a directory is an error) and prunes the emptied parent
// directories up to, never including, `dir`.
void remove_working_file(const std::filesystem::path& dir, std::string_view rel);

// Writes the text below the root, or removes the file when there is none.
void apply_file_change(const WorkingCopy& wc, std::string_view rel, const std::optional<std::string>& text);

// Lexical normalisation: "." dropped, ".." removes the last name (nothing when there is none).
std::filesystem::path normalize_path(const std::filesystem::path& path);

// Whether two paths have the same components, "." and empty trailing components aside.
bool same_path(const std::filesystem::path& a, const std::filesystem::path& b);

// The part of `path` below `base` (component by component; the whole path when it is not below),
// its components joined with "/" (invalid UTF-8 replaced).
std::string relative_slash_path(const std::filesystem::path& base, const std::filesystem::path& path);

// `typed` joined to `base_dir` (an absolute one replaces it), normalised and made relative to the
// normalised root: "" for the root itself. Outside the root: the error
// "{typed} is outside the working copy {root}".
std::string working_copy_relative_path(const WorkingCopy& wc, const std::filesystem::path& base_dir,
                                       std::string_view typed);

}  // namespace cv::commands
