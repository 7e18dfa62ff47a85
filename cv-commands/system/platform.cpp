#include "cv-commands/system/platform.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <linux/magic.h>
#include <poll.h>
#include <pwd.h>
#include <signal.h>
#include <spawn.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <sys/vfs.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdio>
#include <memory>
#include <span>
#include <system_error>
#include <vector>

#include "cv-commands/system/group_members.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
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
        // This process ignores SIGPIPE and SIGXFSZ and may block signals while it waits; the child
        // starts clean.
        sigset_t none, defaults;
        sigemptyset(&none);
        sigemptyset(&defaults);
        sigaddset(&defaults, SIGPIPE);
        sigaddset(&defaults, SIGXFSZ);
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
    constexpr std::size_t kPiece = 65536;
    const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    while (out.get() >= 0 || err.get() >= 0) {
        pollfd fds[2] = {{out.get(), POLLIN, 0}, {err.get(), POLLIN, 0}};
        if (::poll(fds, 2, -1) < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        for (int i = 0; i < 2; ++i) {
            if (fds[i].fd < 0 || fds[i].revents == 0) continue;
            core::UniqueFd& fd = i == 0 ? out : err;
            const ssize_t n = ::read(fd.get(), buf.get(), kPiece);
            if (n < 0 && errno == EINTR) continue;
            if (n <= 0) {
                fd.reset();
                continue;
            }
            (i == 0 ? out_text : err_text).append(buf.get(), static_cast<std::size_t>(n));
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

namespace {

// Whether this process may take the link or file `entry` found in the folder `dir` as its own, by
// the rule the kernel applies when it guards sticky world-writable folders (such as /tmp): there a
// link is followed, and an existing file opened to write, only when it belongs to this user or to
// the folder's owner; elsewhere always.
bool trusted_in_folder(const struct stat& dir, const struct stat& entry) {
    const bool shared = (dir.st_mode & S_ISVTX) != 0 && (dir.st_mode & S_IWOTH) != 0;
    return !shared || entry.st_uid == ::geteuid() || entry.st_uid == dir.st_uid;
}

[[noreturn]] void fail_at(const fs::path& path, int errnum) {
    throw io_error(path.native(), errnum);
}

[[noreturn]] void refuse_link(const fs::path& link) {
    throw Error(fmt::format("refusing to follow {}: a link of another user in a shared folder",
                            lossy_utf8(link.native())));
}

// The folder `name` in `at`, opened without following a link at its last name: a link there fails
// with "the folder is a link", any other failure names `shown`.
core::UniqueFd open_folder(int at, const char* name, const fs::path& shown) {
    core::UniqueFd fd(::openat(at, name, O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (fd.valid()) return fd;
    const int err = errno;
    struct stat st {};
    if (err == ELOOP ||
        (err == ENOTDIR && ::fstatat(at, name, &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode))) {
        throw Error("the folder is a link");
    }
    fail_at(shown, err);
}

constexpr int kNoCreate = -1;

// A walk along a path one name at a time, from "/" or the working folder. Each folder is opened
// without following a link; a link on the way is read and followed by hand, and only where
// `trusted_in_folder` allows it, so no link is ever left to the kernel to resolve.
class PathWalk {
  public:
    explicit PathWalk(const fs::path& path) : where_(path.is_absolute() ? fs::path("/") : fs::path(".")) {
        dir_ = open_folder(AT_FDCWD, where_.c_str(), where_);
        push(path);
    }

    bool done() const noexcept { return pending_.empty(); }
    // The next name of the path, taken off it.
    std::string next() {
        std::string name = std::move(pending_.back());
        pending_.pop_back();
        return name;
    }
    int dir() const noexcept { return dir_.get(); }
    fs::path shown(const std::string& name) const { return where_ / name; }
    core::UniqueFd take() { return std::move(dir_); }

    // What is at `name` in the current folder, a link not followed; false when nothing is there.
    bool look(const std::string& name, struct stat& st) const {
        if (::fstatat(dir(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return true;
        if (errno != ENOENT) fail_at(shown(name), errno);
        return false;
    }

    // Moves into the folder `name` (or "..") of the current one.
    void enter(const std::string& name) {
        dir_ = open_folder(dir(), name.c_str(), shown(name));
        where_ /= name;
    }

    // Follows the link `name` of the current folder, `st` its own status: refused by the rule of
    // shared folders, else the names of its text come next. True when the link belongs to this user
    // or to the folder's owner.
    bool follow(const std::string& name, const struct stat& st) {
        struct stat folder {};
        if (::fstat(dir(), &folder) != 0) fail_at(where_, errno);
        if (!trusted_in_folder(folder, st)) refuse_link(shown(name));
        if (++links_ > 40) fail_at(shown(name), ELOOP);
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(dir(), name.c_str(), text.data(), text.size());
        if (n < 0) fail_at(shown(name), errno);
        text.resize(static_cast<std::size_t>(n));
        const fs::path points_to(text);
        if (points_to.is_absolute()) {
            where_ = "/";
            dir_ = open_folder(AT_FDCWD, "/", where_);
        }
        push(points_to);
        return st.st_uid == ::geteuid() || st.st_uid == folder.st_uid;
    }

    // Makes the missing folder `name` and the names still to come as new folders, with `mode` less
    // the umask. Names that ".." takes back out of the new folders are not made: the walk goes on
    // from the folder they lead to.
    void create_rest(const std::string& name, mode_t mode) {
        fs::path rest(name);
        while (!done()) rest /= next();
        const fs::path normal = rest.lexically_normal();
        if (!normal.empty() && *normal.begin() == "..") {
            push(normal);
            return;
        }
        for (const fs::path& part : normal) {
            const std::string made = part.native();
            if (made.empty() || made == ".") continue;
            // A name taken meanwhile is entered as it is: a link there is refused by the open.
            // Its name is synced in its parent, so the file made in it outlives a system crash too.
            const int made_err = core::make_folder_synced(dir(), made.c_str(), mode);
            const bool fresh = made_err == 0;
            if (!fresh && made_err != EEXIST) fail_at(shown(made), made_err);
            enter(made);
            // A mode other than the default one is meant whatever the umask (a private folder stays
            // private, a service's folder enterable); a set-group-id bit the folder inherits stays.
            if (fresh && mode != 0777) {
                if (const int err = core::set_new_folder_mode(dir(), mode)) fail_at(where_, err);
            }
        }
    }

    // One folder name on the way: entered, or followed when it is a link; a missing one is made with
    // the mode `create` (kNoCreate: fails instead).
    void pass_folder(const std::string& name, int create) {
        if (name.empty() || name == ".") return;
        if (name == "..") return enter(name);
        struct stat st {};
        if (!look(name, st)) {
            if (create == kNoCreate) fail_at(shown(name), ENOENT);
            return create_rest(name, static_cast<mode_t>(create));
        }
        if (S_ISLNK(st.st_mode)) {
            follow(name, st);
            return;
        }
        if (!S_ISDIR(st.st_mode)) fail_at(shown(name), ENOTDIR);
        enter(name);
    }

  private:
    // The names of `path` in walking order, the first last, ready to be taken off the end.
    void push(const fs::path& path) {
        std::vector<std::string> names;
        for (const fs::path& c : path.relative_path()) names.push_back(c.native());
        pending_.insert(pending_.end(), names.rbegin(), names.rend());
    }

    std::vector<std::string> pending_;
    core::UniqueFd dir_;
    fs::path where_;
    int links_ = 0;
};

// Where a file is written: its folder held open, its name there, the path as walked, and what is
// there now (nothing for a new file). `held` marks one of the kernel's links to an open file (a name
// under /proc/<pid>/fd, where "/dev/stdout" and "/dev/fd/N" lead): `existing` is the link itself.
struct FileSpot {
    core::UniqueFd dir;
    std::string name;
    fs::path shown;
    std::optional<struct stat> existing;
    bool held = false;
};

// Whether the open folder `dir` is on the kernel's process file system.
bool on_proc(int dir) {
    struct statfs info {};
    return ::fstatfs(dir, &info) == 0 && info.f_type == PROC_SUPER_MAGIC;
}

// Walks to the file `target`. Links on the way and at the last name are followed by the rule; a
// chain of links at the last name that ends in nothing leads to the file it names, to be created
// there, when every link of it belongs to this user or to its folder's owner (as a link the shell
// would follow to create a file, short of one another user left in a folder open to everyone).
FileSpot find_file_spot(const fs::path& target) {
    PathWalk walk(target);
    std::optional<fs::path> foreign_link;  // the first link at the last name that is another user's
    for (;;) {
        if (walk.done()) fail_at(target, EISDIR);  // "/" alone
        const std::string name = walk.next();
        if (!walk.done()) {
            walk.pass_folder(name, kNoCreate);
            continue;
        }
        if (name.empty() || name == "." || name == "..") fail_at(target, EISDIR);
        struct stat st {};
        const bool exists = walk.look(name, st);
        fs::path shown = walk.shown(name);
        if (exists && S_ISLNK(st.st_mode) && on_proc(walk.dir())) {
            // What it stands for is already open in a process of this user, not a name anyone
            // placed in a folder: it is written as it is, never followed by name.
            return FileSpot{walk.take(), name, std::move(shown), st, true};
        }
        if (exists && S_ISLNK(st.st_mode)) {
            if (!walk.follow(name, st) && !foreign_link) foreign_link = shown;
            continue;
        }
        if (!exists && foreign_link) {
            throw Error(fmt::format("refusing to create the target of {}: a link of another user",
                                    lossy_utf8(foreign_link->native())));
        }
        return FileSpot{walk.take(), name, std::move(shown), exists ? std::optional(st) : std::nullopt};
    }
}

// A file that another user made in a shared sticky folder is theirs to read: whatever is written
// into it, in place or through a file given its owner and mode, would be handed to them. The
// kernel refuses the shell's ">" there where fs.protected_regular is on; it is not everywhere.
void refuse_foreign_file(const FileSpot& spot) {
    struct stat folder {};
    if (::fstat(spot.dir.get(), &folder) != 0) fail_at(spot.shown, errno);
    if (trusted_in_folder(folder, *spot.existing)) return;
    throw Error(
        fmt::format("refusing to write {}: the file is owned by {} in a shared folder; write to "
                    "another path",
                    lossy_utf8(spot.shown.native()), user_display_name(spot.existing->st_uid)));
}

// A companion beside `name` in the folder `dir`: created exclusively (never through a link), mode
// 0600 until the caller sets its own; its failures name `shown`, the file it stands for.
core::StagedFile companion_beside(int dir, const std::string& name, const fs::path& shown) {
    return core::StagedFile(dir, name, core::random_temp_names(name + "."), 0600,
                            [shown](const std::string&, int errnum) { fail_at(shown, errnum); });
}

// `fd`, the file `spot` itself, as what is written: there is nothing to rename.
core::StagedFile written_in_place(core::UniqueFd fd, const FileSpot& spot) {
    const fs::path shown = spot.shown;
    return core::StagedFile::in_place(std::move(fd), spot.name,
                                      [shown](const std::string&, int errnum) { fail_at(shown, errnum); });
}

bool same_file(const struct stat& a, const struct stat& b) noexcept {
    return a.st_dev == b.st_dev && a.st_ino == b.st_ino;
}

// The existing regular file `spot` opened for writing in place: never through a link, never
// blocking, and only when it is still the file that was looked at; truncated.
core::StagedFile open_in_place(const FileSpot& spot) {
    core::UniqueFd fd(
        ::openat(spot.dir.get(), spot.name.c_str(), O_WRONLY | O_NOFOLLOW | O_NONBLOCK | O_CLOEXEC));
    if (!fd.valid()) fail_at(spot.shown, errno);
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) fail_at(spot.shown, errno);
    if (!S_ISREG(now.st_mode) || !same_file(now, *spot.existing)) fail_at(spot.shown, EAGAIN);
    if (::ftruncate(fd.get(), 0) != 0) fail_at(spot.shown, errno);
    return written_in_place(std::move(fd), spot);
}

// What the shell's ">" writes where it is, without a file of its own: a character device
// (/dev/null, a terminal), a FIFO, a socket.
bool is_stream(mode_t mode) noexcept {
    return S_ISCHR(mode) || S_ISFIFO(mode) || S_ISSOCK(mode);
}

// The open file that the kernel's link `spot` stands for, to write: a descriptor of this process is
// duplicated, so a pipe or socket the shell passed ("/dev/stdout", ">(…)") is written as it is and a
// file at its current offset; another process's is opened through the kernel, which checks access.
core::StagedFile open_held(const FileSpot& spot) {
    const std::optional<std::uint64_t> number = parse_u64(spot.name);
    struct stat folder {};
    struct stat own {};
    const bool ours = number && *number <= INT_MAX && ::fstat(spot.dir.get(), &folder) == 0 &&
                      ::stat("/proc/self/fd", &own) == 0 && same_file(folder, own);
    core::UniqueFd fd(ours ? ::fcntl(static_cast<int>(*number), F_DUPFD_CLOEXEC, 0)
                           : ::openat(spot.dir.get(), spot.name.c_str(), O_WRONLY | O_NOCTTY | O_CLOEXEC));
    if (!fd.valid()) fail_at(spot.shown, errno);
    if (ours && (::fcntl(fd.get(), F_GETFL) & O_ACCMODE) == O_RDONLY) fail_at(spot.shown, EBADF);
    return written_in_place(std::move(fd), spot);
}

// A stream socket connected to the socket `spot`, reached through its folder's descriptor.
core::UniqueFd connect_socket(const FileSpot& spot) {
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    const std::string via = fmt::format("/proc/self/fd/{}/{}", spot.dir.get(), spot.name);
    if (via.size() >= sizeof addr.sun_path) fail_at(spot.shown, ENAMETOOLONG);
    via.copy(addr.sun_path, via.size());
    core::UniqueFd fd(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    if (!fd.valid()) fail_at(spot.shown, errno);
    while (::connect(fd.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr) != 0) {
        if (errno != EINTR) fail_at(spot.shown, errno);
    }
    return fd;
}

// The existing device, FIFO or socket `spot` opened to write where it is, as the shell's ">" opens
// it: never through a link, and only when it is still what was looked at. A FIFO without a reader
// is waited on until one comes.
core::StagedFile open_stream(const FileSpot& spot) {
    const struct stat& was = *spot.existing;
    if (S_ISSOCK(was.st_mode)) return written_in_place(connect_socket(spot), spot);
    constexpr int kFlags = O_WRONLY | O_NOFOLLOW | O_NOCTTY | O_CLOEXEC;
    core::UniqueFd fd(::openat(spot.dir.get(), spot.name.c_str(), kFlags | O_NONBLOCK));
    if (!fd.valid() && errno == ENXIO && S_ISFIFO(was.st_mode)) {
        fd.reset(::openat(spot.dir.get(), spot.name.c_str(), kFlags));
    }
    if (!fd.valid()) fail_at(spot.shown, errno);
    struct stat now {};
    if (::fstat(fd.get(), &now) != 0) fail_at(spot.shown, errno);
    if (!same_file(now, was) || !is_stream(now.st_mode)) fail_at(spot.shown, EAGAIN);
    const int flags = ::fcntl(fd.get(), F_GETFL);
    if (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0) fail_at(spot.shown, errno);
    return written_in_place(std::move(fd), spot);
}

}  // namespace

core::UniqueFd open_folder_path(const fs::path& dir, std::optional<std::uint32_t> create_mode,
                                bool refuse_last_link) {
    PathWalk walk(dir);
    const int create = create_mode ? static_cast<int>(*create_mode & 07777) : kNoCreate;
    while (!walk.done()) {
        const std::string name = walk.next();
        if (refuse_last_link && walk.done()) {
            struct stat st {};
            if (walk.look(name, st) && S_ISLNK(st.st_mode)) throw Error("the folder is a link");
        }
        walk.pass_folder(name, create);
    }
    return walk.take();
}

void check_links_on_path(const fs::path& path) {
    PathWalk walk(path);
    while (!walk.done()) {
        const std::string name = walk.next();
        if (name.empty() || name == ".") continue;
        struct stat st {};
        if (name != ".." && !walk.look(name, st)) return;  // nothing further exists to follow
        if (name != ".." && !S_ISLNK(st.st_mode) && !S_ISDIR(st.st_mode)) return;
        walk.pass_folder(name, kNoCreate);
    }
}

void write_private_file(const fs::path& target, std::string_view bytes, std::uint32_t mode,
                        std::optional<std::uint32_t> group) {
    const std::string name = target.filename().native();
    if (name.empty() || name == "." || name == "..") fail(EISDIR);
    const core::UniqueFd dir = open_folder_path(
        target.has_parent_path() ? target.parent_path() : fs::path("."), private_folder_mode(mode));

    const std::string companion = name + ".tmp";
    ::unlinkat(dir.get(), companion.c_str(),
               0);  // a stale companion of an earlier failure; its outcome does not matter

    const auto perms = static_cast<mode_t>(mode & 07777);
    const core::TempNames only_companion = [&](unsigned attempt) -> std::optional<std::string> {
        if (attempt > 0) return std::nullopt;
        return companion;
    };
    core::StagedFile file(dir.get(), name, only_companion, perms, fail_step);
    // The umask may have taken bits away or the mode may ask for fewer: set it exactly, before any byte.
    if (::fchmod(file.fd(), perms) != 0) fail(errno);
    // Another group is a courtesy to the program that reads the file: a refusal keeps the default.
    if (group && ::fchown(file.fd(), static_cast<uid_t>(-1), static_cast<gid_t>(*group)) != 0) {
        // not allowed here: the file keeps the default group
    }
    file.write(bytes);
    // A failed rename leaves the written companion, as private as the target would have been.
    file.keep(core::Durability::synced);
    if (::renameat(dir.get(), companion.c_str(), dir.get(), name.c_str()) != 0) fail(errno);
    if (const int err = core::sync_folder(dir.get())) fail(err);
}

fs::path own_link_target(const fs::path& target) {
    fs::path at = target;
    for (int links = 0; links <= 40; ++links) {
        struct stat st {};
        if (::lstat(at.c_str(), &st) != 0 || !S_ISLNK(st.st_mode)) return at;
        if (st.st_uid != ::geteuid()) {
            throw Error(
                fmt::format("refusing to follow {}: a link of another user", lossy_utf8(at.native())));
        }
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlink(at.c_str(), text.data(), text.size());
        if (n < 0) fail_at(at, errno);
        text.resize(static_cast<std::size_t>(n));
        const fs::path points_to(text);
        at = points_to.is_absolute() ? points_to : at.parent_path() / points_to;
    }
    fail_at(target, ELOOP);
}

std::optional<std::string> read_file_if_present(const fs::path& path) {
    core::UniqueFd file = core::open_regular_file(AT_FDCWD, path.c_str());
    if (file.get() < 0) {
        if (errno == ENOENT) return std::nullopt;
        fail(errno);
    }
    std::string bytes;
    if (!core::read_to_end(file.get(), bytes)) fail(errno);
    return bytes;
}

void write_file_in(int dir, const std::string& name, std::string_view bytes, std::uint32_t mode) {
    core::StagedFile file(dir, name, core::random_temp_names(name + "."), 0600, fail_step);
    if (::fchmod(file.fd(), static_cast<mode_t>(mode & 07777)) != 0) fail(errno);
    file.write(bytes);
    file.commit(core::Durability::synced);
}

core::StagedFile begin_replacing_file(const fs::path& target, std::uint32_t new_file_mode) {
    // A link stays a link: the file it names gets the new content.
    const FileSpot spot = find_file_spot(target);
    if (spot.held) return open_held(spot);
    const int dir = spot.dir.get();
    if (spot.existing && is_stream(spot.existing->st_mode)) {
        // Written where it is, as the shell's ">" would; another user's in a shared folder is
        // refused, as the kernel's guard of FIFOs there refuses it.
        refuse_foreign_file(spot);
        return open_stream(spot);
    }
    if (spot.existing && !S_ISREG(spot.existing->st_mode)) {
        fail_at(spot.shown, S_ISDIR(spot.existing->st_mode) ? EISDIR : core::kNotRegularFile);
    }
    if (spot.existing) refuse_foreign_file(spot);
    if (!spot.existing) {
        // The temporary name is unique, so two writers never share one.
        core::StagedFile file = companion_beside(dir, spot.name, spot.shown);
        const mode_t mask = ::umask(0);
        ::umask(mask);
        if (::fchmod(file.fd(), static_cast<mode_t>(new_file_mode & 0777 & ~mask)) != 0) {
            fail_at(spot.shown, errno);
        }
        return file;
    }

    // The new content goes to a temporary beside the file, which takes the file's owner, group and
    // mode and its place. Where the folder takes no new file, or the temporary cannot be given the
    // file's owner (a teammate's file in a shared team folder), the file is written in place, as
    // the shell's ">" would.
    const struct stat& old = *spot.existing;
    if (::faccessat(dir, ".", W_OK | X_OK, AT_EACCESS) != 0) return open_in_place(spot);
    core::StagedFile file = companion_beside(dir, spot.name, spot.shown);
    struct stat fresh {};
    if (::fstat(file.fd(), &fresh) != 0) fail_at(spot.shown, errno);
    if ((fresh.st_uid != old.st_uid || fresh.st_gid != old.st_gid) &&
        ::fchown(file.fd(), old.st_uid, old.st_gid) != 0) {
        if (errno != EPERM) fail_at(spot.shown, errno);
        return open_in_place(spot);  // the temporary goes with `file`
    }
    if (::fchmod(file.fd(), old.st_mode & 07777) != 0) fail_at(spot.shown, errno);
    return file;
}

void replace_file(const fs::path& target, std::string_view bytes, std::uint32_t new_file_mode) {
    core::StagedFile file = begin_replacing_file(target, new_file_mode);
    file.write(bytes);
    file.commit(core::Durability::synced);
}

namespace {

// Why another user could change a file through `entry` (the status `st` of the name `place` on the
// way to `file`), or nothing when only the `trusted` users (this one, root, and the one root acts for)
// can. Write access by a group counts only when the group holds someone else.
std::optional<std::string> untrusted_entry(const fs::path& file, const fs::path& place, const struct stat& st,
                                           bool last, std::string_view what, std::span<const uid_t> trusted) {
    const std::string file_text = lossy_utf8(file.native());
    const bool itself = last && !S_ISLNK(st.st_mode);
    const std::string where = itself                ? std::string("it")
                              : S_ISLNK(st.st_mode) ? "the link " + lossy_utf8(place.native())
                                                    : "the folder " + lossy_utf8(place.native());
    if (std::find(trusted.begin(), trusted.end(), st.st_uid) == trusted.end()) {
        // The way on: a copy of one's own, or the file made one's own.
        const std::string way_on =
            itself ? fmt::format("copy it there, or make it yours with `sudo chown {} {}`",
                                 user_command_name(::geteuid()), file_text)
                   : std::string("copy it there");
        return fmt::format(
            "refusing the {} {}: {} belongs to {}, who could change what it holds; keep it where only you "
            "(or root) can write: {}",
            what, file_text, where, user_display_name(st.st_uid), way_on);
    }
    const bool sticky = S_ISDIR(st.st_mode) && (st.st_mode & S_ISVTX) != 0;
    const bool writable_by_others =
        (st.st_mode & S_IWOTH) != 0 ||
        ((st.st_mode & S_IWGRP) != 0 && group_write_reaches_others(st.st_uid, st.st_gid, trusted));
    if (!S_ISLNK(st.st_mode) && !sticky && writable_by_others) {
        return fmt::format(
            "refusing the {} {}: {} (owned by {}) can be written by other users; take their write access "
            "away (chmod go-w) or keep it where only you (or root) can write",
            what, file_text, where, user_display_name(st.st_uid));
    }
    return std::nullopt;
}

}  // namespace

bool names_own_descriptor(const fs::path& path) {
    const std::optional<fs::path> full = lexical_full_path(path);
    if (!full) return false;
    const fs::path folder = full->parent_path();
    return *full == "/dev/stdin" || *full == "/dev/stdout" || *full == "/dev/stderr" || folder == "/dev/fd" ||
           folder == "/proc/self/fd";
}

core::UniqueFd open_trusted_file(const fs::path& path, std::string_view what,
                                 std::optional<uid_t> also_trusted) {
    const std::optional<fs::path> full = lexical_full_path(path);
    const auto fail = [&](int err) {
        return Error::context(fmt::format("{} {}", what, lossy_utf8(path.native())), Error(errno_text(err)));
    };
    if (!full) throw fail(ENOENT);
    std::vector<uid_t> trusted{::geteuid(), 0};
    if (also_trusted) trusted.push_back(*also_trusted);
    const auto judge = [&](const fs::path& place, const struct stat& st, bool last) {
        if (auto why = untrusted_entry(*full, place, st, last, what, trusted)) throw Error(*why);
    };
    struct stat st {};
    if (names_own_descriptor(*full)) {
        // Already open in this process: no name anyone placed in a folder leads to it (a pipe's link
        // names no file at all), so what the kernel opens through it is what is judged and read.
        core::UniqueFd fd(::open(full->c_str(), O_RDONLY | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) throw fail(errno);
        judge(*full, st, true);
        // A pipe is read to its end as `cat` reads it: each read waits for its writer.
        const int flags = ::fcntl(fd.get(), F_GETFL);
        if (S_ISFIFO(st.st_mode) && (flags < 0 || ::fcntl(fd.get(), F_SETFL, flags & ~O_NONBLOCK) != 0))
            throw fail(errno);
        return fd;
    }
    // The names still to walk, the next last. Each entry is judged by the status of what is then
    // opened, and each folder is entered through the descriptor judged, so what is read is what passed;
    // links are read and followed by hand, so each link and each folder it leads through is judged.
    std::vector<std::string> pending;
    const auto push = [&](const fs::path& p) {
        std::vector<std::string> names;
        for (const fs::path& c : p.relative_path()) {
            if (!c.empty() && c != ".") names.push_back(c.native());
        }
        pending.insert(pending.end(), names.rbegin(), names.rend());
    };
    const auto open_checked = [&](int at, const char* name, int flags, const fs::path& place, bool last) {
        core::UniqueFd fd(::openat(at, name, flags | O_NOFOLLOW | O_CLOEXEC));
        if (!fd.valid() || ::fstat(fd.get(), &st) != 0) throw fail(errno);
        judge(place, st, last);
        return fd;
    };
    constexpr int kFolder = O_PATH | O_DIRECTORY;
    constexpr int kFile = O_RDONLY | O_NONBLOCK | O_NOCTTY;
    fs::path at = "/";
    push(*full);
    core::UniqueFd dir = open_checked(AT_FDCWD, "/", pending.empty() ? kFile : kFolder, at, pending.empty());
    for (int links = 0; !pending.empty();) {
        const std::string name = std::move(pending.back());
        pending.pop_back();
        const bool last = pending.empty();
        if (name == "..") {
            at = at.parent_path();
            dir = open_checked(dir.get(), "..", last ? kFile : kFolder, at, last);
            continue;
        }
        const fs::path place = at / name;
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) throw fail(errno);
        if (!S_ISLNK(st.st_mode)) {
            dir = open_checked(dir.get(), name.c_str(), last ? kFile : kFolder, place, last);
            at = place;
            continue;
        }
        judge(place, st, last);
        std::string text(PATH_MAX, '\0');
        const ssize_t n = ::readlinkat(dir.get(), name.c_str(), text.data(), text.size());
        if (n < 0) throw fail(errno);
        if (++links > 40) throw fail(ELOOP);
        text.resize(static_cast<std::size_t>(n));
        const fs::path points_to(text);
        push(points_to);
        if (points_to.is_absolute()) {
            at = "/";
            dir = open_checked(AT_FDCWD, "/", pending.empty() ? kFile : kFolder, at, pending.empty());
        }
    }
    return dir;
}

}  // namespace cv::commands
