// A working copy's root and its state folder as one run found them, and the folders a first pull made
// above its root. Every look, read and write in the state folder goes through the descriptor the run
// judged; how files below the root are written is in fs_ops.hpp.
#pragma once

#include <fcntl.h>
#include <sys/stat.h>
#include <sys/types.h>

#include <cstdint>
#include <filesystem>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// Where a folder is: its device and inode, which name it while it exists.
struct FolderId {
    std::uint64_t dev = 0;
    std::uint64_t ino = 0;
    bool operator==(const FolderId&) const = default;
};

// The ids of `dir` and of its parents, innermost first, `levels` of them (fewer when one cannot be
// looked at).
std::vector<FolderId> folder_ids(const std::filesystem::path& dir, std::size_t levels);

// Removes `dir` and then its parents, innermost first, one for each of `ids`, while each is still the
// folder of its id, empty, and owned by `owner`; the first that is not stops the removal.
void remove_made_folders(const std::filesystem::path& dir, const std::vector<FolderId>& ids,
                         uid_t owner) noexcept;

// The state folder of a working copy as one run opened it: what was at its name then (the folder, a
// link, or something else), and a descriptor (`O_PATH`) of the folder it is or leads to. Owners are
// judged on what was opened, and every later look, read and write in the state folder goes through
// that descriptor: a folder someone puts at the name afterwards is never used. A link is followed
// from the link that was opened, never looked up again by its name.
struct StateFolder {
    struct stat entry {};   // what is at the name, links not followed
    struct stat folder {};  // what the name leads to, when `followed`
    bool followed = false;  // what the name leads to was looked at
    core::UniqueFd fd;      // the folder; none when the name leads to no folder

    bool linked() const noexcept { return S_ISLNK(entry.st_mode); }
};

// The state folder at `root`/".corvalith" as it is now; nothing when nothing is there. A look that
// fails otherwise (permission denied, an I/O error, no memory or descriptors left) is the error
// "the state folder {root}/.corvalith cannot be read: {cause}": a working copy may be there, so the
// search never goes on upward past it.
std::shared_ptr<const StateFolder> open_state_folder(const std::filesystem::path& root);

// Whether the folder `state` opened has been removed since (a first pull cleared away by this run).
bool state_folder_gone(const StateFolder& state) noexcept;

// A working copy's root, as messages show it and as its working files are reached, and its state folder
// as the run opened it (none: reached by its name, in a folder that holds none yet).
struct WorkingRoot {
    std::filesystem::path root;
    std::shared_ptr<const StateFolder> state;
};

// The state folder's file `name` as the *at calls reach it: through the descriptor when there is one,
// by its path where no state folder was opened, and through no folder (-1: the calls fail) where the
// name leads to none; and its path as messages show it.
struct StateFile {
    int dir = AT_FDCWD;
    std::string name;
    std::string shown;
};
StateFile state_file(const WorkingRoot& at, std::string_view name);

// The state folder's entry `rel` (a folder such as the base copy) opened for reading, links in it
// followed as a walk by its path would; an invalid descriptor when it is missing. Other failures
// are "{path}: {os message}".
core::UniqueFd open_in_state(const WorkingRoot& at, std::string_view rel);

}  // namespace cv::commands
