#include "cv-commands/system/group_members.hpp"

#include <grp.h>
#include <pwd.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <vector>

namespace cv::commands {

namespace {

// A buffer for the reentrant database calls, grown while they answer ERANGE (up to 1 MiB).
template <class Call>
int with_growing_buffer(long hint, Call call) {
    std::vector<char> buf(hint > 0 ? static_cast<std::size_t>(hint) : 16384);
    for (;;) {
        const int rc = call(buf);
        if (rc != ERANGE || buf.size() >= (std::size_t{1} << 20)) return rc;
        buf.resize(buf.size() * 2);
    }
}

bool is_trusted(std::span<const uid_t> trusted, uid_t uid) {
    return std::find(trusted.begin(), trusted.end(), uid) != trusted.end();
}

// The uid of the user called `name`; nothing when the password database does not know it.
std::optional<uid_t> uid_of(const char* name) {
    std::optional<uid_t> uid;
    with_growing_buffer(::sysconf(_SC_GETPW_R_SIZE_MAX), [&](std::vector<char>& buf) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwnam_r(name, &entry, buf.data(), buf.size(), &found);
        if (rc == 0 && found != nullptr) uid = found->pw_uid;
        return rc;
    });
    return uid;
}

// Whether the group database lists a member of `gid` outside `trusted`. A database that fails to
// answer vouches for no one.
bool listed_other_member(gid_t gid, std::span<const uid_t> trusted) {
    bool other = false;
    const int rc = with_growing_buffer(::sysconf(_SC_GETGR_R_SIZE_MAX), [&](std::vector<char>& buf) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found);
        if (rc != 0 || found == nullptr || found->gr_mem == nullptr) return rc;
        for (char** member = found->gr_mem; *member != nullptr && !other; ++member) {
            const std::optional<uid_t> uid = uid_of(*member);
            other = !uid || !is_trusted(trusted, *uid);
        }
        return rc;
    });
    return other || (rc != 0 && rc != ENOENT && rc != ESRCH);
}

// Whether a user outside `trusted` has `gid` as their primary group.
bool primary_other_member(gid_t gid, std::span<const uid_t> trusted) {
    bool other = false;
    ::setpwent();
    std::vector<char> buf(16384);
    for (;;) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwent_r(&entry, buf.data(), buf.size(), &found);
        if (rc == ERANGE && buf.size() < (std::size_t{1} << 20)) {
            buf.resize(buf.size() * 2);
            continue;
        }
        if (rc != 0 || found == nullptr) {
            other = rc != 0 && rc != ENOENT;  // the end of the database, or a failure that vouches for no one
            break;
        }
        if (found->pw_gid == gid && !is_trusted(trusted, found->pw_uid)) {
            other = true;
            break;
        }
    }
    ::endpwent();
    return other;
}

}  // namespace

bool group_has_other_member(gid_t gid, std::span<const uid_t> trusted) {
    return listed_other_member(gid, trusted) || primary_other_member(gid, trusted);
}

}  // namespace cv::commands
