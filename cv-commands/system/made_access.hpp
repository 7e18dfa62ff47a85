// Who may do what with a file the program puts in place of another or makes anew, so that a change
// never opens a file wider than it was, nor makes one other than a file made there by hand:
//  - a file that replaces another keeps what the file it replaces had (its permissions, group and
//    access ACL), as a write in place or an editor's save keeps them (`FileAccess`, `give_access`);
//  - a new file gets what the kernel gives a file the user makes in its folder: made there with no
//    name and linked into the run's folder (`made_there`), or, where the file system cannot, made
//    elsewhere and given what it would have had (`folder_gives`, `give_as_made_in`).
// And what forbids replacing or removing a file whatever its permissions (`pinned`).
#pragma once

#include <sys/types.h>

#include <cstdint>
#include <optional>
#include <string>

#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// What a file has that says who may do what with it.
struct FileAccess {
    mode_t mode = 0;  // its permissions, with the setuid, setgid and sticky bits
    gid_t group = 0;
    std::string acl;  // its access ACL as the kernel stores it; empty when it has none
};

// The access ACL of the open file `fd`, or of the entry `name` of the folder `dir_fd` (a link is not
// followed); empty when it has none (or its file system keeps none).
std::string access_acl_of(int fd) noexcept;
std::string access_acl_of(int dir_fd, const std::string& name) noexcept;

// The permission bits a file put in place of another keeps of that one's mode: all but set-user-ID
// and set-group-ID, which the kernel drops from a file on any write but root's (root's copy of a
// member's set-user-ID file would otherwise run as root).
inline constexpr mode_t kKeptModeBits = 01777;

// Gives the file `fd`, the user's, what `was` has: its group, its access ACL (or none), its
// permissions (`kKeptModeBits` of them). Where the user may not give it that group (not one of theirs), the
// file keeps its own and that group gets no more than others have, so no one may do more with it than with
// the file it replaces. Failures are "{shown}: {os message}".
void give_access(int fd, const FileAccess& was, const std::string& shown);

// A new file made in the folder `dir_fd` with the permissions `mode` asks for, but with no name, so
// the kernel gives it exactly what it gives a file the user makes there (the umask or the folder's
// default ACL, the folder's group where it has the setgid bit), then given the name `name` in the
// folder `to_fd` on the same mount. `fd` is invalid with `error` 0 where the file system or the
// folders do not allow it (no files without a name, no links to them, another mount, a folder the
// user may not write): the caller makes the file by its name instead. `error` is any other failure.
struct MadeThere {
    core::UniqueFd fd;
    int error = 0;
};
MadeThere made_there(int dir_fd, mode_t mode, int to_fd, const std::string& name) noexcept;

// What a file made in a folder takes from that folder besides the umask: the folder's group where
// the folder has the setgid bit (else the user's), and the folder's default ACL.
struct FolderGives {
    std::optional<gid_t> group;  // the group a file made there gets
    std::string default_acl;     // its default ACL as the kernel stores it; empty when it has none
};

// What the folder open as `dir_fd` gives the files made in it.
FolderGives folder_gives(int dir_fd) noexcept;

// Gives the new file `fd`, owned by the user, made elsewhere with the permissions `mode` asked for,
// what a file made with `mode` in a folder giving `gives` would have had: the folder's group (where
// the user may not give it, the file keeps the user's and that group gets no more than others) and
// the access ACL its default ACL makes. Where the folder has a default ACL the umask plays no part, as
// for any file made there. Failures are "{shown}: {os message}".
void give_as_made_in(int fd, const FolderGives& gives, mode_t mode, const std::string& shown);

// Removes the default ACL of the folder `dir_fd` (a folder of the run's own, whose files are given
// their access by the folder they are put in).
void drop_default_acl(int dir_fd) noexcept;

// What forbids replacing or removing a file or folder whatever its permissions: its immutable
// attribute (`chattr +i`; nothing in a folder may change either), or its append-only attribute
// (`chattr +a`; a folder takes new entries only).
enum class Pinned : std::uint8_t { no, immutable, append_only };
// Of the entry `name` of the folder `dir_fd` (a link is not followed), or of that folder itself when
// `name` is empty. `no` where it cannot be told.
Pinned pinned(int dir_fd, const std::string& name) noexcept;

}  // namespace cv::commands
