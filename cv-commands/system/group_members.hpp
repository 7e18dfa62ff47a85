// Who a user is and who belongs to a group, as the password and group databases say: a user's name
// and primary group, and whether write access granted to a group reaches anyone beyond the users
// trusted anyway.
#pragma once

#include <sys/types.h>

#include <optional>
#include <span>
#include <string>

namespace cv::commands {

// A user the password database knows: the name and the primary group.
struct Account {
    std::string name;
    gid_t gid = 0;
};

// The password database's entry of `uid`; nothing when there is none or the database fails to answer.
std::optional<Account> account_of(uid_t uid);

// Whether write access that the group `gid` has to an entry of `owner` may reach a user who is not
// one of `trusted`. Only two groups are known to give no one else access: the owner's private group
// (named as the owner, their primary group, no other member listed, no other account's primary
// group), and Debian's "staff" on an entry of root's where its holders may already write where
// root's PATH looks first (/usr/local/bin or /usr/local/sbin root's and writable by it, as an
// upgraded Debian keeps them). Any other group counts as holding others: one without an entry, one listing a
// member outside `trusted` (or one the password database does not know), and one whose holders by
// primary group no database can show for certain (a directory service's users are not listed).
bool group_write_reaches_others(uid_t owner, gid_t gid, std::span<const uid_t> trusted);

}  // namespace cv::commands
