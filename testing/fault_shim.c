// A fault injector loaded into the program under test with LD_PRELOAD. It counts the file system
// calls that change something inside one folder (by path, or through a descriptor of a file or
// folder inside it) and fails, or kills the process at, the N-th of them. Calls outside the folder (the
// loader, libraries, the configuration, sockets) are not counted, so a position names the same call in every
// run of the same command.
//
// Environment:
//   CV_FAULT_ROOT    the folder whose calls count (absolute); nothing counts without it
//   CV_FAULT_AT      the position to fail (1 is the first counted call); 0 or unset fails none
//   CV_FAULT_ERRNO   the error the failed call returns: ENOSPC (default), EIO, EINTR, EDQUOT, ENOMEM,
//                    EMFILE
//   CV_FAULT_KILL    "1": the process kills itself with SIGKILL at the position instead
//   CV_FAULT_ON      "1": every counted call from the position on fails, as on a file system that
//                    went read-only
//   CV_FAULT_REPORT  a file to which the number of counted calls is written at exit
//   CV_FAULT_CALLS   a list of call names ("renameat,unlinkat"): only those calls count; reads
//                    ("read") count only when named here
//   CV_FAULT_NAME    only calls that name a path containing this text count (for calls on a
//                    descriptor: the path the descriptor was opened at)
//   CV_FAULT_PAUSE   a file that the run creates at the position CV_FAULT_PAUSE_AT, right before
//                    that call; the run goes on once the file is removed (or after 60 s). The calls
//                    are counted apart, over those that CV_FAULT_PAUSE_CALLS and CV_FAULT_PAUSE_NAME
//                    select as CV_FAULT_CALLS and CV_FAULT_NAME do
//   CV_FAULT_PAUSE_READS  "1": opens for reading inside the folder count toward the pause position
//                    too (as "openat", by the name they open), so a run can be paused right before
//                    it reads a file; they never count toward CV_FAULT_AT or CV_FAULT_REPORT
//   CV_FAULT_LOOKS   "1": every look inside the folder at a path that contains CV_FAULT_NAME (an open
//                    for reading, O_PATH too, or a stat) fails with CV_FAULT_ERRNO, each time, as on
//                    a disk that cannot be read there; looks are never counted
//   CV_FAULT_NO_RENAME_FLAGS  "1": inside the folder, renameat2 with flags fails EINVAL, and with
//                    "links" added ("1,links") linkat fails EPERM, as on a file system that takes
//                    neither (NFS, SMB, many FUSE file systems; exFAT has no links either)
#define _GNU_SOURCE
#include <dirent.h>
#include <dlfcn.h>
#include <errno.h>
#include <fcntl.h>
#include <limits.h>
#include <signal.h>
#include <stdarg.h>
#include <stdatomic.h>
#include <stdio.h>
#include <stdlib.h>
#include <string.h>
#include <sys/stat.h>
#include <sys/types.h>
#include <sys/uio.h>
#include <time.h>
#include <unistd.h>

enum { kMaxFd = 4096 };

static char roots[2][PATH_MAX];  // the folder as given and as resolved
static size_t root_lengths[2];
static int active;
static int cwd_inside;
static long fault_at;
static int fault_errno = ENOSPC;
static int fault_kill;
static const char* report;
static const char* only_calls;
static const char* only_name;
static long pause_at;
static const char* pause_file;
static const char* pause_calls;
static const char* pause_name;
static int pause_reads;
static atomic_long paused_count;
static atomic_long counted;
static atomic_uchar tracked[kMaxFd];  // descriptors opened inside the folder
static int fault_on;                  // every counted call from `fault_at` on fails
static int no_rename_flags;           // renameat2 with flags fails EINVAL inside the folder
static int no_links;                  // linkat fails EPERM inside the folder
static int looks_fail;                // looks at paths holding `only_name` fail

#define REAL(name) ((__typeof__(&name))real_symbol(#name))

static void* real_symbol(const char* name) {
    void* f = dlsym(RTLD_NEXT, name);
    if (!f) abort();
    return f;
}

static int under(const char* path, int which) {
    const size_t n = root_lengths[which];
    return n > 0 && strncmp(path, roots[which], n) == 0 && (path[n] == '\0' || path[n] == '/');
}

__attribute__((constructor)) static void start(void) {
    const char* root = getenv("CV_FAULT_ROOT");
    if (!root || root[0] != '/' || strlen(root) >= PATH_MAX) return;
    strcpy(roots[0], root);
    root_lengths[0] = strlen(root);
    if (realpath(root, roots[1])) root_lengths[1] = strlen(roots[1]);
    const char* at = getenv("CV_FAULT_AT");
    fault_at = at ? atol(at) : 0;
    const char* e = getenv("CV_FAULT_ERRNO");
    if (e && strcmp(e, "EIO") == 0) fault_errno = EIO;
    if (e && strcmp(e, "EINTR") == 0) fault_errno = EINTR;
    if (e && strcmp(e, "EDQUOT") == 0) fault_errno = EDQUOT;
    if (e && strcmp(e, "ENOMEM") == 0) fault_errno = ENOMEM;
    if (e && strcmp(e, "EMFILE") == 0) fault_errno = EMFILE;
    const char* kill = getenv("CV_FAULT_KILL");
    fault_kill = kill && strcmp(kill, "1") == 0;
    const char* on = getenv("CV_FAULT_ON");
    fault_on = on && strcmp(on, "1") == 0;
    report = getenv("CV_FAULT_REPORT");
    only_calls = getenv("CV_FAULT_CALLS");
    only_name = getenv("CV_FAULT_NAME");
    if (only_calls && !only_calls[0]) only_calls = NULL;
    if (only_name && !only_name[0]) only_name = NULL;
    const char* pause = getenv("CV_FAULT_PAUSE_AT");
    pause_at = pause ? atol(pause) : 0;
    pause_file = getenv("CV_FAULT_PAUSE");
    if (!pause_file || pause_file[0] != '/') pause_at = 0;
    pause_calls = getenv("CV_FAULT_PAUSE_CALLS");
    pause_name = getenv("CV_FAULT_PAUSE_NAME");
    if (pause_calls && !pause_calls[0]) pause_calls = NULL;
    if (pause_name && !pause_name[0]) pause_name = NULL;
    const char* reads = getenv("CV_FAULT_PAUSE_READS");
    pause_reads = reads && strcmp(reads, "1") == 0;
    const char* looks = getenv("CV_FAULT_LOOKS");
    looks_fail = looks && strcmp(looks, "1") == 0 && only_name != NULL;
    const char* no_flags = getenv("CV_FAULT_NO_RENAME_FLAGS");
    no_rename_flags = no_flags && strncmp(no_flags, "1", 1) == 0;
    no_links = no_flags && strcmp(no_flags, "1,links") == 0;
    char cwd[PATH_MAX];
    cwd_inside = getcwd(cwd, sizeof cwd) && (under(cwd, 0) || under(cwd, 1));
    active = 1;
}

__attribute__((destructor)) static void finish(void) {
    if (!active || !report) return;
    const int fd = REAL(open)(report, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    char line[32];
    const int n = snprintf(line, sizeof line, "%ld\n", atomic_load(&counted));
    if (n > 0) (void)!REAL(write)(fd, line, (size_t)n);
    REAL(close)(fd);
}

static int fd_tracked(int fd) {
    return fd >= 0 && fd < kMaxFd && atomic_load(&tracked[fd]);
}

static void set_tracked(int fd, int on) {
    if (fd >= 0 && fd < kMaxFd) atomic_store(&tracked[fd], (unsigned char)on);
}

// Whether `path`, relative to `dirfd`, lies inside the folder.
static int inside(int dirfd, const char* path) {
    if (!active || !path) return 0;
    if (path[0] == '/') return under(path, 0) || under(path, 1);
    return dirfd == AT_FDCWD ? cwd_inside : fd_tracked(dirfd);
}

// Whether `call` is one of the comma-separated names in `list`.
static int listed(const char* list, const char* call) {
    const size_t n = strlen(call);
    for (const char* at = list; (at = strstr(at, call)) != NULL; at += n) {
        if ((at == list || at[-1] == ',') && (at[n] == '\0' || at[n] == ',')) return 1;
    }
    return 0;
}

// The path the descriptor `fd` was opened at, into `out`; empty when unknown.
static void fd_path(int fd, char* out, size_t size) {
    char link[64];
    snprintf(link, sizeof link, "/proc/self/fd/%d", fd);
    const ssize_t n = readlink(link, out, size - 1);
    out[n > 0 ? n : 0] = '\0';
}

// Whether the call `call` on the paths `a` and `b` (either may be NULL) passes the filters `calls`
// and `name` (each NULL: any).
static int selected_by(const char* calls, const char* name, const char* call, const char* a, const char* b) {
    if (calls && !listed(calls, call)) return 0;
    if (!name) return 1;
    return (a && strstr(a, name)) || (b && strstr(b, name));
}

static int selected(const char* call, const char* a, const char* b) {
    return selected_by(only_calls, only_name, call, a, b);
}

// Makes the pause file and waits until it is gone: whatever the test does meanwhile happens right
// before the call.
static void pause_here(void) {
    const int fd = REAL(open)(pause_file, O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
    if (fd < 0) return;
    REAL(close)(fd);
    const struct timespec tick = {0, 1000000};
    for (int i = 0; i < 60000 && access(pause_file, F_OK) == 0; ++i) nanosleep(&tick, NULL);
}

// Counts one call toward the pause position, and pauses there.
static void count_pause(const char* call, const char* a, const char* b) {
    if (pause_at > 0 && selected_by(pause_calls, pause_name, call, a, b) &&
        atomic_fetch_add(&paused_count, 1) + 1 == pause_at)
        pause_here();
}

// Counts one call; true when it is the one to fail (errno set). At a kill position it never returns.
static int count_call(const char* call, const char* a, const char* b) {
    count_pause(call, a, b);
    if (!selected(call, a, b)) return 0;
    const long n = atomic_fetch_add(&counted, 1) + 1;
    if (fault_at <= 0 || (fault_on ? n < fault_at : n != fault_at)) return 0;
    if (fault_kill) {
        kill(getpid(), SIGKILL);
        for (;;) pause();
    }
    errno = fault_errno;
    return 1;
}

static int counted_fd(const char* call, int fd) {
    if (!fd_tracked(fd)) return 0;
    char path[PATH_MAX];
    path[0] = '\0';
    if (only_name || pause_name) fd_path(fd, path, sizeof path);
    return count_call(call, path, NULL);
}

static int counted_path(const char* call, int dirfd, const char* path) {
    return inside(dirfd, path) && count_call(call, path, NULL);
}

// Whether the open descriptor `fd` names something inside the folder: the program reaches its
// folders one name at a time from "/", so a folder is known by where it is, not by how it was named.
static int resolves_inside(int fd) {
    char target[PATH_MAX];
    fd_path(fd, target, sizeof target);
    return target[0] != '\0' && (under(target, 0) || under(target, 1));
}

static int opened(int fd, int in) {
    if (fd >= 0) set_tracked(fd, in || (active && resolves_inside(fd)));
    return fd;
}

// Whether an open may change something: it creates, truncates or opens for writing. Opens for
// reading (the folders walked on the way to each file, the files read) are not counted: a run that
// cannot read fails before it changes anything, or at the step the folder is opened for. They count
// toward the pause only when CV_FAULT_PAUSE_READS asks.
static int changes(int flags) {
    return (flags & (O_CREAT | O_TRUNC)) || (flags & __O_TMPFILE) == __O_TMPFILE ||
           (flags & O_ACCMODE) != O_RDONLY;
}

static mode_t mode_arg(int flags, va_list ap) {
    return (flags & O_CREAT) || (flags & __O_TMPFILE) == __O_TMPFILE ? va_arg(ap, mode_t) : 0;
}

// With CV_FAULT_PAUSE_READS, an open for reading of `path` relative to `dirfd` that lies inside the
// folder counts toward the pause. A descriptor the shim did not see opened (a raw openat2, say) is
// judged by where it leads.
static void read_open(int dirfd, const char* path, int in) {
    if (pause_reads && (in || (path && path[0] != '/' && dirfd >= 0 && resolves_inside(dirfd))))
        count_pause("openat", path, NULL);
}

// Whether a look at `path` relative to `dirfd` is one CV_FAULT_LOOKS fails (errno set).
static int look_fails(int dirfd, const char* path) {
    if (!looks_fail || !path || !strstr(path, only_name) || !inside(dirfd, path)) return 0;
    errno = fault_errno;
    return 1;
}

// An open of `path` relative to `dirfd`, through openat whatever the name it was called by.
static int counted_open(int dirfd, const char* path, int flags, mode_t mode) {
    const int in = inside(dirfd, path);
    if (!changes(flags)) {
        if (look_fails(dirfd, path)) return -1;
        read_open(dirfd, path, in);
    } else if (in && count_call("openat", path, NULL)) {
        return -1;
    }
    return opened(REAL(openat)(dirfd, path, flags, mode), in);
}

// Whether an fopen of `path` the way `how` says is the call to fail.
static int counted_fopen(const char* path, const char* how) {
    if (how[0] != 'r' || strchr(how, '+')) return counted_path("openat", AT_FDCWD, path);
    read_open(AT_FDCWD, path, inside(AT_FDCWD, path));
    return 0;
}

// The mode argument of an open that creates; the others have none.
#define MODE_ARG(flags, mode)                \
    va_list ap;                              \
    va_start(ap, flags);                     \
    const mode_t mode = mode_arg(flags, ap); \
    va_end(ap)

int open(const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return counted_open(AT_FDCWD, path, flags, mode);
}

int open64(const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return counted_open(AT_FDCWD, path, flags, mode);
}

int openat(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return counted_open(dirfd, path, flags, mode);
}

int openat64(int dirfd, const char* path, int flags, ...) {
    MODE_ARG(flags, mode);
    return counted_open(dirfd, path, flags, mode);
}

int creat(const char* path, mode_t mode) {
    return counted_open(AT_FDCWD, path, O_CREAT | O_WRONLY | O_TRUNC, mode);
}

FILE* fopen(const char* path, const char* how) {
    if (counted_fopen(path, how)) return NULL;
    return REAL(fopen)(path, how);
}

FILE* fopen64(const char* path, const char* how) {
    if (counted_fopen(path, how)) return NULL;
    return REAL(fopen64)(path, how);
}

// A stat of a path, by each of the names it is called by.
#define LOOK_AT_PATH(name, record)                  \
    int name(const char* path, struct record* st) { \
        if (look_fails(AT_FDCWD, path)) return -1;  \
        return REAL(name)(path, st);                \
    }
LOOK_AT_PATH(stat, stat)
LOOK_AT_PATH(stat64, stat64)
LOOK_AT_PATH(lstat, stat)
LOOK_AT_PATH(lstat64, stat64)

// A stat of a path relative to a folder's descriptor.
#define LOOK_AT(name, record)                                             \
    int name(int dirfd, const char* path, struct record* st, int flags) { \
        if (look_fails(dirfd, path)) return -1;                           \
        return REAL(name)(dirfd, path, st, flags);                        \
    }
LOOK_AT(fstatat, stat)
LOOK_AT(fstatat64, stat64)

int close(int fd) {
    set_tracked(fd, 0);
    return REAL(close)(fd);
}

int closedir(DIR* dir) {
    set_tracked(dirfd(dir), 0);
    return REAL(closedir)(dir);
}

int dup(int fd) {
    return opened(REAL(dup)(fd), fd_tracked(fd));
}

int fcntl(int fd, int cmd, ...) {
    va_list ap;
    va_start(ap, cmd);
    // Every third argument (a number or a pointer) is passed on in a register of this width.
    const unsigned long arg = va_arg(ap, unsigned long);
    va_end(ap);
    const int result = REAL(fcntl)(fd, cmd, arg);
    return cmd == F_DUPFD || cmd == F_DUPFD_CLOEXEC ? opened(result, fd_tracked(fd)) : result;
}

// Reads change nothing: they count only where CV_FAULT_CALLS names them ("read"), so that every other
// position stays where it is.
ssize_t read(int fd, void* buf, size_t n) {
    if (only_calls && strstr(only_calls, "read") && counted_fd("read", fd)) return -1;
    return REAL(read)(fd, buf, n);
}

ssize_t write(int fd, const void* buf, size_t n) {
    if (counted_fd("write", fd)) return -1;
    return REAL(write)(fd, buf, n);
}

ssize_t pwrite(int fd, const void* buf, size_t n, off_t at) {
    if (counted_fd("pwrite", fd)) return -1;
    return REAL(pwrite)(fd, buf, n, at);
}

ssize_t pwrite64(int fd, const void* buf, size_t n, off_t at) {
    if (counted_fd("pwrite64", fd)) return -1;
    return REAL(pwrite64)(fd, buf, n, at);
}

ssize_t writev(int fd, const struct iovec* iov, int count) {
    if (counted_fd("writev", fd)) return -1;
    return REAL(writev)(fd, iov, count);
}

int fsync(int fd) {
    if (counted_fd("fsync", fd)) return -1;
    return REAL(fsync)(fd);
}

int fdatasync(int fd) {
    if (counted_fd("fdatasync", fd)) return -1;
    return REAL(fdatasync)(fd);
}

int ftruncate(int fd, off_t length) {
    if (counted_fd("ftruncate", fd)) return -1;
    return REAL(ftruncate)(fd, length);
}

int fchmod(int fd, mode_t mode) {
    if (counted_fd("fchmod", fd)) return -1;
    return REAL(fchmod)(fd, mode);
}

int fchown(int fd, uid_t uid, gid_t gid) {
    if (counted_fd("fchown", fd)) return -1;
    return REAL(fchown)(fd, uid, gid);
}

int rename(const char* from, const char* to) {
    if ((inside(AT_FDCWD, from) || inside(AT_FDCWD, to)) && count_call("renameat", from, to)) return -1;
    return REAL(rename)(from, to);
}

int renameat(int fromfd, const char* from, int tofd, const char* to) {
    if ((inside(fromfd, from) || inside(tofd, to)) && count_call("renameat", from, to)) return -1;
    return REAL(renameat)(fromfd, from, tofd, to);
}

int renameat2(int fromfd, const char* from, int tofd, const char* to, unsigned flags) {
    const int in = inside(fromfd, from) || inside(tofd, to);
    if (in && no_rename_flags && flags != 0) {
        errno = EINVAL;
        return -1;
    }
    if (in && count_call("renameat", from, to)) return -1;
    return REAL(renameat2)(fromfd, from, tofd, to, flags);
}

int mkdir(const char* path, mode_t mode) {
    if (counted_path("mkdirat", AT_FDCWD, path)) return -1;
    return REAL(mkdir)(path, mode);
}

int mkdirat(int dirfd, const char* path, mode_t mode) {
    if (counted_path("mkdirat", dirfd, path)) return -1;
    return REAL(mkdirat)(dirfd, path, mode);
}

int unlink(const char* path) {
    if (counted_path("unlinkat", AT_FDCWD, path)) return -1;
    return REAL(unlink)(path);
}

int unlinkat(int dirfd, const char* path, int flags) {
    if (counted_path("unlinkat", dirfd, path)) return -1;
    return REAL(unlinkat)(dirfd, path, flags);
}

int rmdir(const char* path) {
    if (counted_path("unlinkat", AT_FDCWD, path)) return -1;
    return REAL(rmdir)(path);
}

int remove(const char* path) {
    if (counted_path("unlinkat", AT_FDCWD, path)) return -1;
    return REAL(remove)(path);
}

int link(const char* from, const char* to) {
    if (counted_path("linkat", AT_FDCWD, to)) return -1;
    return REAL(link)(from, to);
}

int linkat(int fromfd, const char* from, int tofd, const char* to, int flags) {
    if (no_links && inside(tofd, to)) {
        errno = EPERM;
        return -1;
    }
    if (counted_path("linkat", tofd, to)) return -1;
    return REAL(linkat)(fromfd, from, tofd, to, flags);
}

int symlink(const char* target, const char* path) {
    if (counted_path("symlinkat", AT_FDCWD, path)) return -1;
    return REAL(symlink)(target, path);
}

int symlinkat(const char* target, int dirfd, const char* path) {
    if (counted_path("symlinkat", dirfd, path)) return -1;
    return REAL(symlinkat)(target, dirfd, path);
}

int syncfs(int fd) {
    if (counted_fd("syncfs", fd)) return -1;
    return REAL(syncfs)(fd);
}
