// What another local user does beside a run of the program, done by that user: in a child process that
// takes their user and group ids (and no other group) before it acts, so the kernel judges each call
// by their rights alone.
#pragma once

#include <fcntl.h>
#include <grp.h>
#include <stdio.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cv::e2e {

// Runs `act` (returning an error number, or 0) as the user `uid` of the group `gid`; what it returned,
// or an error number of the switch.
template <class Act>
int as_other_user(uid_t uid, gid_t gid, const Act& act) {
    const pid_t pid = ::fork();
    if (pid < 0) return errno;
    if (pid == 0) {
        const gid_t groups[] = {gid};
        if (::setgroups(1, groups) != 0 || ::setresgid(gid, gid, gid) != 0 || ::setresuid(uid, uid, uid) != 0)
            ::_exit(EPERM);
        ::_exit(act());
    }
    int status = 0;
    if (::waitpid(pid, &status, 0) != pid) return errno;
    return WIFEXITED(status) ? WEXITSTATUS(status) : EINTR;
}

// The entries `a` and `b` trade places in one step, as `uid` of the group `gid`.
inline int exchange_as(uid_t uid, gid_t gid, const std::filesystem::path& a, const std::filesystem::path& b) {
    return as_other_user(uid, gid, [&] {
        return ::renameat2(AT_FDCWD, a.c_str(), AT_FDCWD, b.c_str(), RENAME_EXCHANGE) == 0 ? 0 : errno;
    });
}

// A new file `path` made by `uid` of the group `gid` with the permissions `mode` asks for (the umask
// and the folder's default ACL apply, as to any file made there), holding `text`.
inline int file_as(uid_t uid, gid_t gid, const std::filesystem::path& path, std::string_view text,
                   mode_t mode = 0666) {
    return as_other_user(uid, gid, [&] {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, mode);
        if (fd < 0) return errno;
        const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size());
        ::close(fd);
        return written ? 0 : EIO;
    });
}

// A folder `dir` made by `uid` of the group `gid` with the mode `mode`, holding a file for each of
// `files` with `text`, each open to all to write.
inline int folder_as(uid_t uid, gid_t gid, const std::filesystem::path& dir, mode_t mode,
                     std::initializer_list<std::string_view> files, std::string_view text) {
    // Named before the fork: the child only makes calls.
    std::vector<std::string> paths;
    for (const std::string_view name : files) paths.push_back((dir / name).native());
    return as_other_user(uid, gid, [&] {
        if (::mkdir(dir.c_str(), mode) != 0 || ::chmod(dir.c_str(), mode) != 0) return errno;
        for (const std::string& p : paths) {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0666);
            if (fd < 0) return errno;
            const bool written = ::write(fd, text.data(), text.size()) == static_cast<ssize_t>(text.size()) &&
                                 ::fchmod(fd, 0666) == 0;
            ::close(fd);
            if (!written) return EIO;
        }
        return 0;
    });
}

}  // namespace cv::e2e
