// What a file made in a folder takes from that folder besides the umask: the folder's group where
// the folder has the setgid bit, and the folder's default ACL. A file written elsewhere first and
// then renamed into the folder keeps what it was made with; this gives it what it would have had.
#pragma once

#include <sys/types.h>

#include <optional>
#include <string>

namespace cv::commands {

struct FolderGives {
    std::optional<gid_t> group;  // the folder's group, where it has the setgid bit
    std::string default_acl;     // its default ACL as the kernel stores it; empty when it has none
};

// What the folder open as `dir_fd` gives the files made in it.
FolderGives folder_gives(int dir_fd) noexcept;

// Gives the new file `fd`, owned by the user and made with the permissions `mode` asked for, what a
// file made with `mode` in a folder giving `gives` would have had: the folder's group (where the user
// may give it) and the access ACL its default ACL makes. Where the folder has a default ACL the umask
// plays no part, as for any file made there. Failures are "{shown}: {os message}".
void give_as_made_in(int fd, const FolderGives& gives, mode_t mode, const std::string& shown);

// Removes the default ACL of the folder `dir_fd` (a folder of the run's own, whose files are given
// their access by the folder they are put in).
void drop_default_acl(int dir_fd) noexcept;

}  // namespace cv::commands
