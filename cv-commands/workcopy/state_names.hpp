// The names of a working copy's state folder and of what it holds, for every file that reaches one of
// them: "R/.corvalith/" for a root R, and in it "base.json" (revision and change set), "base/" (the base
// copy), "journal" (a change being made), "lock" (held by a run while it reads or writes) and
// "stat-cache" (stat_cache.hpp).
#pragma once

#include <string_view>

namespace cv::commands {

inline constexpr std::string_view kStateDir = ".corvalith";

// Whether the root-relative `rel` is the state folder or inside it.
inline bool in_state_folder(std::string_view rel) {
    return rel.starts_with(kStateDir) && (rel.size() == kStateDir.size() || rel[kStateDir.size()] == '/');
}

inline constexpr std::string_view kBaseInfoFile = "base.json";
inline constexpr std::string_view kBaseDir = "base";
inline constexpr std::string_view kJournalFile = "journal";
inline constexpr std::string_view kLockFile = "lock";
inline constexpr std::string_view kStatCacheFile = "stat-cache";

}  // namespace cv::commands
