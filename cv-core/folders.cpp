/*
 * Builds a folder path from its root downwards, one `mkdir` for each level, and corrects the mode
 * of the levels it made itself through an open descriptor. The private variant runs that first,
 * then checks only the last folder's owner and mode. System call failures come back as errno
 * values.
 */
#include "cv-core/folders.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>

#include "cv-core/unique_fd.hpp"

namespace cv::core {

namespace fs = std::filesystem;

int set_new_folder_mode(int fd, std::uint32_t mode) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) return errno;
    // `fchmod` with a mode lacking the set-group-id bit would clear it, so 0755 on a folder that
    // inherited it becomes 02755.
    const mode_t wanted = static_cast<mode_t>(mode & 07777) | (st.st_mode & S_ISGID);
    if ((st.st_mode & 07777) != wanted && ::fchmod(fd, wanted) != 0) return errno;
    return 0;
}

int make_folders(const fs::path& dir, std::uint32_t mode) {
    const auto perms = static_cast<mode_t>(mode & 07777);
    fs::path prefix = dir.root_path();
    for (const fs::path& part : dir.relative_path()) {
        prefix /= part;
        if (part.empty() || part == "." || part == "..") continue;
        if (::mkdir(prefix.c_str(), perms) == 0) {
            // Opened without following a link, so a folder swapped for a link meanwhile is never changed.
            const UniqueFd fd(::open(prefix.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            if (!fd.valid()) return errno;
            if (const int err = set_new_folder_mode(fd.get(), perms)) return err;
        } else if (errno != EEXIST) {
            // EEXIST may also mean a file of that name; the next `mkdir` or the final `stat`
            // reports it.
            return errno;
        }
    }
    struct stat st {};
    if (::stat(dir.empty() ? "." : dir.c_str(), &st) != 0) return errno;
    return S_ISDIR(st.st_mode) ? 0 : ENOTDIR;
}

int make_private_folder(const fs::path& dir) {
    if (const int err = make_folders(dir, 0700)) return err;
    struct stat st {};
    if (::stat(dir.c_str(), &st) != 0) return errno;
    if (st.st_uid != ::geteuid()) return ::geteuid() == 0 ? 0 : EPERM;
    // The owner's and special bits stay: 02755 becomes 02700.
    if ((st.st_mode & 077) != 0 && ::chmod(dir.c_str(), st.st_mode & 07700) != 0) return errno;
    return 0;
}

}  // namespace cv::core
