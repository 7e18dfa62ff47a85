// Who belongs to a group, as the group and password databases say: whether write access granted to
// a group reaches anyone beyond the users trusted anyway.
#pragma once

#include <sys/types.h>

#include <span>

namespace cv::commands {

// Whether the group `gid` holds a user who is not one of `trusted`: a member the group database
// lists, or a user whose primary group it is in the password database. A listed member the password
// database does not know counts as such a user. A group with no member (Debian's "staff", a user's
// private group) holds no one.
bool group_has_other_member(gid_t gid, std::span<const uid_t> trusted);

}  // namespace cv::commands
