// What a folder holds, as tests compare it: every entry below it with its bytes, who owns them, and
// the whole tree given to another user.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

namespace cv::testing {

// Which entries `list_tree` shows.
struct TreeView {
    bool folders = true;             // a folder as "<dir>"; false leaves folders out
    bool texts = true;               // a file's bytes; false lists a file as "<file>", unread
    std::set<std::string> left_out;  // paths relative to the top that are not listed
};

// Every entry below `dir` by its path relative to it: a file's bytes, a link as "-> {target}"
// (never followed), a folder as "<dir>", anything else (a pipe, a socket) as "<special>". A `dir` that does
// not exist lists as nothing; any other failure to read it throws.
std::map<std::string, std::string> list_tree(const std::filesystem::path& dir, const TreeView& view = {});

// The paths of every entry below `dir`, relative to it, in order.
std::vector<std::string> paths_below(const std::filesystem::path& dir);

// The entries below `dir` (not `dir` itself) whose owner is not `uid`, or whose group is not `gid`
// when one is given, each as "{path} ({uid}:{gid})"; empty when every one is theirs.
std::vector<std::string> not_owned_by(const std::filesystem::path& dir, uid_t uid,
                                      std::optional<gid_t> gid = std::nullopt);

// Gives `path` and everything below it to `uid` and its group `uid`, links themselves and not what
// they point to; throws naming the path it could not change.
void chown_tree(const std::filesystem::path& path, uid_t uid);

}  // namespace cv::testing
