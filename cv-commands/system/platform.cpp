#include "cv-commands/system/platform.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdio>
#include <system_error>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-core/folders.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"
#include "cv-core/unique_fd.hpp"

extern char** environ;

namespace cv::commands {
namespace fs = std::filesystem;

std::string_view build_os() noexcept {
#if defined(_WIN32)
    return "windows";
#elif defined(__APPLE__)
    return "macos";
#else
    return "linux";
#endif
}

std::string_view build_arch() noexcept {
#if defined(__x86_64__) || defined(_M_X64)
    return "x86_64";
#elif defined(__aarch64__) || defined(_M_ARM64)
    return "aarch64";
#elif defined(__i386__) || defined(_M_IX86)
    return "x86";
#elif defined(__arm__) || defined(_M_ARM)
    return "arm";
#else
#error "unknown processor architecture"
#endif
}

namespace {

[[noreturn]] void fail(int errnum) {
    throw Error(errno_text(errnum));
}

// The platform's text alone, whichever step failed.
void fail_step(const std::string&, int errnum) {
    fail(errnum);
}

}  // namespace

std::string host_name() {
    char buf[HOST_NAME_MAX + 1] = {};
    if (::gethostname(buf, sizeof buf) != 0) fail(errno);
    buf[HOST_NAME_MAX] = '\0';
    return std::string(buf);
}

std::optional<fs::path> account_home() {
    long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
    std::vector<char> buf(size > 0 ? static_cast<std::size_t>(size) : 16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(::getuid(), &entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr || found->pw_dir == nullptr || found->pw_dir[0] != '/') {
            return std::nullopt;
        }
        return fs::path(found->pw_dir);
    }
}

std::optional<fs::path> lexical_full_path(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    const fs::path absolute = path.is_absolute() ? path : fs::current_path(ec) / path;
    if (ec) return std::nullopt;
    fs::path normal = absolute.lexically_normal();
    // "/a/b/" keeps no trailing separator, as a full path name of a file does not.
    if (!normal.has_filename() && normal.has_relative_path()) normal = normal.parent_path();
    return normal;
}

std::optional<fs::path> canonical_full_path(const fs::path& path) {
    if (path.empty()) return std::nullopt;
    std::error_code ec;
    fs::path canonical = fs::canonical(path, ec);
    if (ec) return std::nullopt;
    return canonical;
}

namespace {

// The spawn attributes and file actions of one start, released on every road out.
struct Spawn {
    posix_spawn_file_actions_t actions;
    posix_spawnattr_t attr;
    Spawn() {
        posix_spawn_file_actions_init(&actions);
        posix_spawnattr_init(&attr);
        // This process ignores SIGPIPE and may block signals while it waits; the child starts clean.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGINT);
        posix_spawnattr_setsigmask(&attr, &none);
        posix_spawnattr_setsigdefault(&attr, &defaults);
        posix_spawnattr_setflags(&attr, POSIX_SPAWN_SETSIGMASK | POSIX_SPAWN_SETSIGDEF);
    }
    ~Spawn() {
        posix_spawn_file_actions_destroy(&actions);
        posix_spawnattr_destroy(&attr);
    }
    Spawn(const Spawn&) = delete;
    Spawn& operator=(const Spawn&) = delete;
};

void make_pipe(core::UniqueFd& read_end, core::UniqueFd& write_end) {
    int fds[2];
    if (::pipe2(fds, O_CLOEXEC) != 0) fail(errno);
    read_end.reset(fds[0]);
    write_end.reset(fds[1]);
}

// Reads both pipes to their ends, whichever the program fills first.
void drain(core::UniqueFd& out, core::UniqueFd& err, std::string& out_text, std::string& err_text) {
    char buf[65536];
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            core::UniqueFd& fd = i == 0 ? out : err;
            const ssize_t n = ::read(fd.get(), buf, sizeof buf);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fd.reset();
                continue;
            }
            (i == 0 ? out_text : err_text).append(buf, static_cast<std::size_t>(n));
        }
    }
}

int wait_for(pid_t pid) {
    int wstatus = 0;
    while (::waitpid(pid, &wstatus, 0) < 0) {
        if (errno != EINTR) fail(errno);
    }
    if (WIFEXITED(wstatus)) return WEXITSTATUS(wstatus);
    if (WIFSIGNALED(wstatus)) return 128 + WTERMSIG(wstatus);
    return 1;
}

}  // namespace

ProgramResult run_program(std::span<const std::string> args, ProgramOutput output) {
    if (args.empty() || args.front().empty()) throw Error("no program to start");
    std::vector<char*> argv;
    argv.reserve(args.size() + 1);
    for (const std::string& a : args) argv.push_back(const_cast<char*>(a.c_str()));
    argv.push_back(nullptr);

    Spawn spawn;
    core::UniqueFd out_read, out_write, err_read, err_write;
    if (output == ProgramOutput::capture) {
        make_pipe(out_read, out_write);
        make_pipe(err_read, err_write);
        posix_spawn_file_actions_adddup2(&spawn.actions, out_write.get(), 1);
        posix_spawn_file_actions_adddup2(&spawn.actions, err_write.get(), 2);
    }

    pid_t pid = -1;
    const int rc = ::posix_spawnp(&pid, argv.front(), &spawn.actions, &spawn.attr, argv.data(), environ);
    if (rc != 0) fail(rc);
    out_write.reset();
    err_write.reset();

    ProgramResult result;
    if (output == ProgramOutput::capture) {
        try {
            drain(out_read, err_read, result.out, result.err);
        } catch (...) {
            out_read.reset();
            err_read.reset();
            wait_for(pid);
            throw;
        }
    }
    result.status = wait_for(pid);
    return result;
}

std::uint32_t private_folder_mode(std::uint32_t file_mode) noexcept {
    return (file_mode & 077) == 0 ? 0700 : 0755;
}

void write_private_file(const fs::path& target, std::string_view bytes, std::uint32_t mode,
                        std::optional<std::uint32_t> group) {
    const fs::path parent = target.parent_path();
    if (!parent.empty()) {
        if (const int err = core::make_folders(parent, private_folder_mode(mode))) fail(err);
    }

    std::string companion = target.native();
    companion += ".tmp";
    ::unlink(companion.c_str());  // a stale companion of an earlier failure; its outcome does not matter

    const auto perms = static_cast<mode_t>(mode & 07777);
    const core::TempNames only_companion = [&](unsigned attempt) -> std::optional<std::string> {
        if (attempt > 0) return std::nullopt;
        return companion;
    };
    core::StagedFile file(AT_FDCWD, target.native(), only_companion, perms, fail_step);
    // The umask may have taken bits away or the mode may ask for fewer: set it exactly, before any byte.
    if (::fchmod(file.fd(), perms) != 0) fail(errno);
    // Another group is a courtesy to the program that reads the file: a refusal keeps the default.
    if (group && ::fchown(file.fd(), static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0) {
        // not allowed here: the file keeps the default group
    }
    file.write(bytes);
    // A failed rename leaves the written companion, as private as the target would have been.
    file.keep(core::Durability::synced);
    if (std::rename(companion.c_str(), target.c_str()) != 0) fail(errno);
}

std::optional<std::string> read_file_if_present(const fs::path& path) {
    core::UniqueFd file(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno);
    }
    std::string bytes;
    char buf[65536];
    while (true) {
        const ssize_t n = ::read(file.get(), buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        if (n == 0) break;
        bytes.append(buf, static_cast<std::size_t>(n));
    }
    return bytes;
}

namespace {

// Whether this process may follow the link `link` found in the folder `dir`, by the rule the kernel
// applies when it guards sticky world-writable folders (such as /tmp): there a link is followed
// only when it belongs to this user or to the folder's owner; elsewhere always.
bool may_follow_link(const struct stat& dir, const struct stat& link) {
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || link.st_uid == ::geteuid() || link.st_uid == dir.st_uid;
}

// The folder a file is replaced in, held open, and the file's name in it.
struct ReplaceSpot {
    core::UniqueFd dir;
    std::string name;
};

// The components of `path` in the order they are walked, last first, ready to be popped.
void push_components(std::vector<std::string>& pending, const fs::path& path) {
    std::vector<std::string> names;
    for (const fs::path& c : path.relative_path()) names.push_back(c.native());
    pending.insert(pending.end(), names.rbegin(), names.rend());
}

// The folder `name` in `at`, opened without following a link at its last name: a link there fails
// with "the folder is a link", any other failure with the platform's text.
core::UniqueFd open_folder(int at, const char* name) {
    core::UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int err = errno;
    struct stat st {};
    if (err == ELOOP ||
        (err == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        throw Error("the folder is a link");
    }
    fail(err);
}

// Finds where `target` is replaced: each folder of the way is opened without following a link, and
// each link on the way, the last name's included, is read and followed by hand once the rule above
// allows it. A chain of links at the last name that ends in nothing leaves the first link itself to
// be replaced.
ReplaceSpot find_replace_spot(const fs::path& target) {
    std::vector<std::string> pending;
    push_components(pending, target);
    core::UniqueFd dir = open_folder(AT_FDCWD, target.is_absolute() ? "/" : ".");
    fs::path where = target.is_absolute() ? fs::path("/") : fs::path();
    std::optional<ReplaceSpot> first_link;
    int links = 0;
    while (!pending.empty()) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (name.empty() || name == "." || name == "..") {
            if (last) fail(EISDIR);
            if (name == "..") {
                dir = open_folder(dir.get(), "..");
                where /= "..";
            }
            continue;
        }
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (errno == ENOENT && first_link) return std::move(*first_link);
            if (errno != ENOENT || !last) fail(errno);
            return ReplaceSpot{std::move(dir), name};
        }
        if (S_ISLNK(st.st_mode)) {
            struct stat folder {};
            if (::fstat(dir.get(), &folder) != 0) fail(errno);
            if (!may_follow_link(folder, st)) {
                throw Error(fmt::format("refusing to follow {}: a link of another user in a shared folder",
                                        lossy_utf8((where / name).native())));
            }
            if (++links > 40) fail(ELOOP);
            std::string text(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), text.data(), text.size());
            if (n < 0) fail(errno);
            text.resize(static_cast<std::size_t>(n));
            if (last && !first_link) {
                const int copy = ::dup(dir.get());
                if (copy < 0) fail(errno);
                first_link = ReplaceSpot{core::UniqueFd(copy), name};
            }
            const fs::path points_to(text);
            if (points_to.is_absolute()) {
                dir = open_folder(AT_FDCWD, "/");
                where = "/";
            }
            push_components(pending, points_to);
            continue;
        }
        if (last) return ReplaceSpot{std::move(dir), name};
        if (!S_ISDIR(st.st_mode)) fail(ENOTDIR);
        dir = open_folder(dir.get(), name.c_str());
        where /= name;
    }
    fail(EISDIR);  // a path of nothing but "." and separators names a folder
}

// A companion beside `name` in the folder `dir`: created exclusively (never through a link), mode
// 0600 until the caller sets its own.
core::StagedFile companion_beside(int dir, const std::string& name) {
    return core::StagedFile(dir, name, core::random_temp_names(name + "."), 0600, fail_step);
}

}  // namespace

core::UniqueFd open_folder_nofollow(const fs::path& dir) {
    return open_folder(AT_FDCWD, dir.c_str());
}

void write_file_in(int dir, const std::string& name, std::string_view bytes, std::uint32_t mode) {
    core::StagedFile file = companion_beside(dir, name);
    if (::fchmod(file.fd(), static_cast<mode_t>(mode & 07777)) != 0) fail(errno);
    file.write(bytes);
    file.commit(core::Durability::synced);
}

core::StagedFile begin_replacing_file(const fs::path& target, std::uint32_t new_file_mode) {
    // A link stays a link: the file it names gets the new content.
    const ReplaceSpot spot = find_replace_spot(target);
    const int dir = spot.dir.get();

    struct stat old {};
    const bool exists = ::fstatat(dir, spot.name.c_str(), &old, AT_SYMLINK_NOFOLLOW) == 0;
    if (!exists && errno != ENOENT) fail(errno);
    if (exists && !S_ISREG(old.st_mode) && !S_ISLNK(old.st_mode)) {
        throw Error(errno_text(S_ISDIR(old.st_mode) ? EISDIR : EINVAL));
    }
    const bool keep_old = exists && S_ISREG(old.st_mode);

    // The temporary name is unique, so two writers never share one.
    core::StagedFile file = companion_beside(dir, spot.name);
    if (keep_old) {
        struct stat fresh {};
        if (::fstat(file.fd(), &fresh) != 0) fail(errno);
        if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
            ::fchown(file.fd(), old.st_uid, old.st_gid) != 0) {
            fail(errno);
        }
        if (::fchmod(file.fd(), old.st_mode & 07777) != 0) fail(errno);
    } else {
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(file.fd(), static_cast<mode_t>(new_file_mode & 0777 & ~mask)) != 0) fail(errno);
    }
    return file;
}

void replace_file(const fs::path& target, std::string_view bytes, std::uint32_t new_file_mode) {
    core::StagedFile file = begin_replacing_file(target, new_file_mode);
    file.write(bytes);
    file.commit(core::Durability::synced);
}

}  // namespace cv::commands
