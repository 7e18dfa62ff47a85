#include "cv-commands/system/made_access.hpp"

#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstring>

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

// The access ACL of a file made with `mode` in a folder whose default ACL is `acl`, as the kernel
// makes it: the owner's and others' entries, and the mask (or, without one, the group's entry), keep
// only what `mode` asks for. Empty for a default ACL of a form the kernel never stores.
std::string access_acl_for(std::string acl, mode_t mode) {
    std::uint32_t version = 0;
    if (acl.size() < kAclHeader || (acl.size() - kAclHeader) % kAclEntry != 0) return {};
    std::memcpy(&version, acl.data(), sizeof version);
    if (version != kAclVersion) return {};
    std::size_t group_obj = 0;
    std::size_t mask = 0;
    for (std::size_t at = kAclHeader; at < acl.size(); at += kAclEntry) {
        const std::uint16_t tag = load16(acl, at);
        const std::size_t perm_at = at + 2;
        const auto perm = static_cast<std::uint16_t>(load16(acl, perm_at) & 7);
        if (tag == kAclUserObj) {
            store16(acl, perm_at, static_cast<std::uint16_t>(perm & ((mode >> 6) & 7)));
        } else if (tag == kAclOther) {
            store16(acl, perm_at, static_cast<std::uint16_t>(perm & (mode & 7)));
        } else if (tag == kAclGroupObj) {
            group_obj = perm_at;
        } else if (tag == kAclMask) {
            mask = perm_at;
        }
    }
    const std::size_t group_class = mask != 0 ? mask : group_obj;
    if (group_class == 0) return {};
    store16(acl, group_class, static_cast<std::uint16_t>(load16(acl, group_class) & ((mode >> 3) & 7)));
    return acl;
}

}  // namespace

FolderGives folder_gives(int dir_fd) noexcept {
    FolderGives out;
    struct stat st {};
    if (::fstat(dir_fd, &st) == 0 && (st.st_mode & S_ISGID) != 0) out.group = st.st_gid;
    const ssize_t size = ::fgetxattr(dir_fd, kDefaultAcl, nullptr, 0);
    if (size > 0) {
        out.default_acl.resize(static_cast<std::size_t>(size));
        const ssize_t got = ::fgetxattr(dir_fd, kDefaultAcl, out.default_acl.data(), out.default_acl.size());
        out.default_acl.resize(got > 0 ? static_cast<std::size_t>(got) : 0);
    }
    return out;
}

void give_as_made_in(int fd, const FolderGives& gives, mode_t mode, const std::string& shown) {
    if (gives.group) {
        struct stat st {};
        if (::fstat(fd, &st) != 0) throw io_error(shown, errno);
        // A user who is not of the folder's group cannot give it (the kernel could); the file keeps
        // the user's.
        if (st.st_gid != *gives.group && ::fchown(fd, static_cast<uid_t>(-1), *gives.group) != 0 &&
            errno != EPERM)
            throw io_error(shown, errno);
    }
    if (gives.default_acl.empty()) return;
    const std::string acl = access_acl_for(gives.default_acl, mode & 0777);
    // Setting the access ACL sets the permission bits from it.
    if (!acl.empty() && ::fsetxattr(fd, kAccessAcl, acl.data(), acl.size(), 0) != 0 && errno != EOPNOTSUPP)
        throw io_error(shown, errno);
}

void drop_default_acl(int dir_fd) noexcept {
    [[maybe_unused]] const int removed = ::fremovexattr(dir_fd, kDefaultAcl);
}

}  // namespace cv::commands
