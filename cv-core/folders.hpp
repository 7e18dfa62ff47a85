// Folders made with the permissions the program means, whatever the umask: a private folder stays
// private and a service's folder readable, under umask 000 as under 077.
#pragma once

#include <cstdint>
#include <filesystem>

namespace cv::core {

// Creates `dir` and every missing folder above it, each with exactly `mode` (a set-group-id bit it
// inherits stays). Folders that exist are left as they are, and links on the way are followed, as
// the caller names the path. 0, or the error number of the failure (ENOTDIR when `dir` exists as
// something else than a folder).
int make_folders(const std::filesystem::path& dir, std::uint32_t mode);

// Gives the folder just made, open as `fd`, exactly `mode`: the umask may have taken bits away (a
// set-group-id bit it inherits stays). 0, or the error number of the failure.
int set_new_folder_mode(int fd, std::uint32_t mode);

// A folder only this user may enter, for what the program later runs or trusts (cached plug-in
// modules): created as `make_folders` does with 0700; an existing one of this user loses every
// permission of its group and others; another user's is refused with EPERM, unless this process runs
// as root. 0, or the error number of the failure.
int make_private_folder(const std::filesystem::path& dir);

}  // namespace cv::core
