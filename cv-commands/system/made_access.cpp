#include "cv-commands/system/made_access.hpp"

#include <fcntl.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <string>

#include "cv-core/error.hpp"

namespace cv::commands {

namespace {

constexpr const char* kDefaultAcl = "system.posix_acl_default";
constexpr const char* kAccessAcl = "system.posix_acl_access";

// The kernel's form of an ACL: a 4-byte version (2), then entries of a 2-byte tag, 2-byte
// permissions and a 4-byte id, all little-endian as the machine stores them.
constexpr std::uint32_t kAclVersion = 2;
constexpr std::uint16_t kAclUserObj = 0x01;
constexpr std::uint16_t kAclGroupObj = 0x04;
constexpr std::uint16_t kAclMask = 0x10;
constexpr std::uint16_t kAclOther = 0x20;
constexpr std::size_t kAclHeader = 4;
constexpr std::size_t kAclEntry = 8;

std::uint16_t load16(const std::string& b, std::size_t at) {
    std::uint16_t v = 0;
    std::memcpy(&v, b.data() + at, sizeof v);
    return v;
}

void store16(std::string& b, std::size_t at, std::uint16_t v) {
    std::memcpy(b.data() + at, &v, sizeof v);
}

// Whether `acl` has the form the kernel stores.
bool acl_form(const std::string& acl) {
    std::uint32_t version = 0;
    if (acl.size() < kAclHeader || (acl.size() - kAclHeader) % kAclEntry != 0) return false;
    std::memcpy(&version, acl.data(), sizeof version);
    return version == kAclVersion;
}

// Where the permissions of the first entry tagged `tag` stand in `acl`; 0 where it has none.
std::size_t perm_of(const std::string& acl, std::uint16_t tag) {
    for (std::size_t at = kAclHeader; at < acl.size(); at += kAclEntry) {
        if (load16(acl, at) == tag) return at + 2;
    }
    return 0;
}

// The access ACL of a file made with `mode` in a folder whose default ACL is `acl`, as the kernel
// makes it: the owner's and others' entries, and the mask (or, without one, the group's entry), keep
// only what `mode` asks for. Empty for a default ACL of a form the kernel never stores.
std::string access_acl_for(std::string acl, mode_t mode) {
    if (!acl_form(acl)) return {};
    const auto cut = [&](std::size_t perm_at, mode_t allowed) {
        if (perm_at != 0)
            store16(acl, perm_at, static_cast<std::uint16_t>(load16(acl, perm_at) & 7 & allowed));
    };
    cut(perm_of(acl, kAclUserObj), (mode >> 6) & 7);
    cut(perm_of(acl, kAclOther), mode & 7);
    const std::size_t mask = perm_of(acl, kAclMask);
    const std::size_t group_class = mask != 0 ? mask : perm_of(acl, kAclGroupObj);
    if (group_class == 0) return {};
    cut(group_class, (mode >> 3) & 7);
    return acl;
}

// `acl` with the file's group given no more than others have.
std::string group_as_others(std::string acl) {
    if (!acl_form(acl)) return {};
    const std::size_t group = perm_of(acl, kAclGroupObj);
    const std::size_t other = perm_of(acl, kAclOther);
    if (group != 0 && other != 0)
        store16(acl, group, static_cast<std::uint16_t>(load16(acl, group) & load16(acl, other) & 7));
    return acl;
}

// `mode` with its group's permissions no more than others'.
mode_t group_as_others(mode_t mode) {
    return (mode & ~static_cast<mode_t>(070)) | (mode & 070 & ((mode & 07) << 3));
}

// Gives the file `fd` the group `group`; false where the user may not (not one of theirs).
bool give_group(int fd, gid_t group, const std::string& shown) {
    struct stat st {};
    if (::fstat(fd, &st) != 0) throw io_error(shown, errno);
    if (st.st_gid == group || ::fchown(fd, static_cast<uid_t>(-1), group) == 0) return true;
    if (errno != EPERM) throw io_error(shown, errno);
    return false;
}

// The permission bits of the entries of `acl` that name no one in particular: the owner's, the
// file's group's (no more than the mask gives) and others'.
mode_t plain_mode_of(const std::string& acl) {
    const auto perm = [&](std::uint16_t tag, mode_t absent) {
        const std::size_t at = perm_of(acl, tag);
        return at != 0 ? static_cast<mode_t>(load16(acl, at) & 7) : absent;
    };
    return perm(kAclUserObj, 0) << 6 | (perm(kAclGroupObj, 0) & perm(kAclMask, 7)) << 3 | perm(kAclOther, 0);
}

// Sets the access ACL `acl` of the file `fd` (which sets its permission bits from it), or removes
// the one it has when `acl` is empty. An ACL naming an id this process's user namespace does not map
// (in a container, an ACL read there shows such an id as none) is not taken: the file is
// left with none, and false is returned.
bool set_access_acl(int fd, const std::string& acl, const std::string& shown) {
    if (!acl.empty()) {
        if (::fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) == 0 || errno == EOPNOTSUPP) return true;
        if (errno != EINVAL) throw io_error(shown, errno);
    }
    if (::fremovexattr(fd, kAccessAcl) != 0 && errno != ENODATA && errno != EOPNOTSUPP)
        throw io_error(shown, errno);
    return acl.empty();
}

// The value `get` reads (an extended attribute: its size when asked with no room); empty when there
// is none, or it cannot be read.
template <class Get>
std::string xattr_of(const Get& get) noexcept {
    std::string out;
    const ssize_t size = get(nullptr, 0);
    if (size <= 0) return out;
    out.resize(static_cast<std::size_t>(size));
    const ssize_t got = get(out.data(), out.size());
    out.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    return out;
}

// Whether `err` says that a file with no name, or a link to one, cannot be made here, rather than
// that making it failed.
bool cannot_here(int err) {
    return err == EOPNOTSUPP || err == EISDIR || err == EINVAL || err == ENOSYS || err == EACCES ||
           err == EPERM || err == EROFS || err == EXDEV || err == ENOENT || err == EMLINK;
}

}  // namespace

std::string access_acl_of(int fd) noexcept {
    return xattr_of([fd](void* to, std::size_t size) { return ::fgetxattr(fd, kAccessAcl, to, size); });
}

std::string access_acl_of(int dir_fd, const std::string& name) noexcept {
    // By the path the process sees the folder at: no descriptor of the file is needed, so one the
    // user may not read is asked too.
    const std::string at = "/proc/self/fd/" + std::to_string(dir_fd) + "/" + name;
    return xattr_of(
        [&](void* to, std::size_t size) { return ::lgetxattr(at.c_str(), kAccessAcl, to, size); });
}

void give_access(int fd, const FileAccess& was, const std::string& shown) {
    const bool grouped = give_group(fd, was.group, shown);
    const std::string acl = grouped ? was.acl : group_as_others(was.acl);
    mode_t mode = was.mode & kKeptModeBits;
    if (!set_access_acl(fd, acl, shown)) {
        // Without the ACL, those it names get what others get, and everyone else what they had.
        mode = (mode & S_ISVTX) | plain_mode_of(acl);
    } else if (!grouped && acl.empty()) {
        mode = group_as_others(mode);
    }
    // With an ACL the group's bits are its mask, which names no one in particular.
    if (::fchmod(fd, mode) != 0) throw io_error(shown, errno);
}

MadeThere made_there(int dir_fd, mode_t mode, int to_fd, const std::string& name) noexcept {
    MadeThere out;
    core::UniqueFd fd(::openat(dir_fd, ".", O_TMPFILE | O_WRONLY | O_CLOEXEC, mode));
    if (!fd.valid()) {
        if (!cannot_here(errno)) out.error = errno;
        return out;
    }
    // Linked by the path the process sees it at, which needs no privilege; without /proc, by the
    // descriptor itself, which needs one on older kernels.
    char at[32];
    std::snprintf(at, sizeof at, "/proc/self/fd/%d", fd.get());
    int linked = ::linkat(AT_FDCWD, at, to_fd, name.c_str(), AT_SYMLINK_FOLLOW);
    if (linked != 0 && errno == ENOENT) linked = ::linkat(fd.get(), "", to_fd, name.c_str(), AT_EMPTY_PATH);
    if (linked != 0) {
        if (!cannot_here(errno)) out.error = errno;
        return out;
    }
    out.fd = std::move(fd);
    return out;
}

FolderGives folder_gives(int dir_fd) noexcept {
    FolderGives out;
    struct stat st {};
    if (::fstat(dir_fd, &st) == 0) out.group = (st.st_mode & S_ISGID) != 0 ? st.st_gid : ::getegid();
    out.default_acl =
        xattr_of([dir_fd](void* to, std::size_t size) { return ::fgetxattr(dir_fd, kDefaultAcl, to, size); });
    return out;
}

void give_as_made_in(int fd, const FolderGives& gives, mode_t mode, const std::string& shown) {
    const bool grouped = !gives.group || give_group(fd, *gives.group, shown);
    if (!gives.default_acl.empty()) {
        std::string acl = access_acl_for(gives.default_acl, mode & 0777);
        if (!acl.empty()) {
            if (!grouped) acl = group_as_others(acl);
            if (!set_access_acl(fd, acl, shown) && ::fchmod(fd, plain_mode_of(acl)) != 0)
                throw io_error(shown, errno);
            return;
        }
    }
    if (grouped) return;
    struct stat st {};
    if (::fstat(fd, &st) != 0 || ::fchmod(fd, group_as_others(st.st_mode & 07777)) != 0)
        throw io_error(shown, errno);
}

void drop_default_acl(int dir_fd) noexcept {
    [[maybe_unused]] const int removed = ::fremovexattr(dir_fd, kDefaultAcl);
}

Pinned pinned(int dir_fd, const std::string& name) noexcept {
    constexpr std::uint64_t kBoth = STATX_ATTR_IMMUTABLE | STATX_ATTR_APPEND;
    struct statx sx {};
    const int flags = AT_SYMLINK_NOFOLLOW | (name.empty() ? AT_EMPTY_PATH : 0);
    if (::statx(dir_fd, name.c_str(), flags, STATX_TYPE, &sx) != 0) return Pinned::no;
    std::uint64_t attrs = sx.stx_attributes;
    if ((sx.stx_attributes_mask & kBoth) != kBoth) {
        // A file system that does not say them there: asked of the file or folder itself.
        if (!S_ISREG(sx.stx_mode) && !S_ISDIR(sx.stx_mode)) return Pinned::no;
        core::UniqueFd own;
        if (!name.empty())
            own.reset(
                ::openat(dir_fd, name.c_str(), O_RDONLY | O_NOFOLLOW | O_NONBLOCK | O_NOCTTY | O_CLOEXEC));
        int got = 0;
        if ((!name.empty() && !own.valid()) ||
            ::ioctl(name.empty() ? dir_fd : own.get(), FS_IOC_GETFLAGS, &got) != 0)
            return Pinned::no;
        attrs = ((got & FS_IMMUTABLE_FL) != 0 ? STATX_ATTR_IMMUTABLE : 0) |
                ((got & FS_APPEND_FL) != 0 ? STATX_ATTR_APPEND : 0);
    }
    if ((attrs & STATX_ATTR_IMMUTABLE) != 0) return Pinned::immutable;
    if ((attrs & STATX_ATTR_APPEND) != 0) return Pinned::append_only;
    return Pinned::no;
}

}  // namespace cv::commands
