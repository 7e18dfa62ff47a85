#include "cv-commands/system/group_members.hpp"

#include <grp.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <optional>
#include <string>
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

// The group database's entry of `gid`: its name and whether it lists a member outside `trusted` (a
// listed name the password database does not know counts as one). Nothing when there is no entry or
// the database fails to answer: such a group vouches for no one.
struct GroupEntry {
    std::string name;
    bool other_member = false;
};

std::optional<GroupEntry> group_entry(gid_t gid, std::span<const uid_t> trusted) {
    std::optional<GroupEntry> out;
    with_growing_buffer(::sysconf(_SC_GETGR_R_SIZE_MAX), [&](std::vector<char>& buf) {
        group entry{};
        group* found = nullptr;
        const int rc = ::getgrgid_r(gid, &entry, buf.data(), buf.size(), &found);
        if (rc != 0 || found == nullptr || found->gr_name == nullptr) return rc;
        out = GroupEntry{found->gr_name};
        for (char** member = found->gr_mem; member != nullptr && *member != nullptr; ++member) {
            const std::optional<uid_t> uid = uid_of(*member);
            if (!uid || !is_trusted(trusted, *uid)) {
                out->other_member = true;
                break;
            }
        }
        return rc;
    });
    return out;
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

// Whether the group `gid` may already write where root's PATH looks first: /usr/local/bin or
// /usr/local/sbin is root's and writable by the group, as older Debian releases made them
// root:staff 2775 (an upgraded system keeps them so). A fresh Debian 12 has them root:root 0755.
bool writes_roots_programs(gid_t gid) {
    for (const char* folder : {"/usr/local/bin", "/usr/local/sbin"}) {
        struct stat st {};
        if (::stat(folder, &st) == 0 && S_ISDIR(st.st_mode) && st.st_uid == 0 && st.st_gid == gid &&
            (st.st_mode & S_IWGRP) != 0) {
            return true;
        }
    }
    return false;
}

}  // namespace

std::optional<Account> account_of(uid_t uid) {
    std::optional<Account> out;
    with_growing_buffer(::sysconf(_SC_GETPW_R_SIZE_MAX), [&](std::vector<char>& buf) {
        passwd entry{};
        passwd* found = nullptr;
        const int rc = ::getpwuid_r(uid, &entry, buf.data(), buf.size(), &found);
        if (rc == 0 && found != nullptr && found->pw_name != nullptr)
            out = Account{found->pw_name, found->pw_gid};
        return rc;
    });
    return out;
}

bool group_write_reaches_others(uid_t owner, gid_t gid, std::span<const uid_t> trusted) {
    const std::optional<GroupEntry> group = group_entry(gid, trusted);
    if (!group || group->other_member) return true;
    // Debian's group for what the administrator adds to the system: where its holders may already
    // write where root's PATH looks first, a file of root's they may write gives them nothing more.
    // Elsewhere it is a group like any other.
    if (owner == 0 && group->name == "staff" && writes_roots_programs(gid)) return false;
    // The owner's private group (umask 002): named as the owner and the owner's primary group. No
    // database can list every user whose primary group another group is, so no other group is known
    // to hold no one.
    const std::optional<Account> user = account_of(owner);
    if (!user || user->gid != gid || user->name != group->name) return true;
    return primary_other_member(gid, trusted);
}

}  // namespace cv::commands
