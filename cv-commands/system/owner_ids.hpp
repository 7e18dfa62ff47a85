// Who owns a folder, and acting as that owner. A run as root (`sudo`) in another user's working
// copy must leave every file and folder it writes there that user's, and must never write through
// that user's links with root's rights: for the span of such a write it takes the owner's ids.
#pragma once

#include <sys/types.h>

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::commands {

// "name (uid N)" for a user the password database knows, else "uid N".
std::string user_display_name(uid_t uid);

// The user's name for a command line ("chown NAME ..."): the name the password database gives, else
// the number.
std::string user_command_name(uid_t uid);

class OwnerIds;
OwnerIds act_as_owner_of(const std::filesystem::path& folder);
OwnerIds act_as_user(uid_t uid, gid_t group, const std::filesystem::path& folder);

// While it lives, the process's effective user, group and supplementary groups are those of a
// folder's owner (see `act_as_owner_of`); when it goes, root's are back. Files opened before stay
// usable; anything opened while it lives is opened with the owner's rights. The ids are the whole
// process's: the C library changes them on every thread at once, so a helper thread running
// meanwhile acts as the owner too.
class OwnerIds {
  public:
    OwnerIds() noexcept = default;
    OwnerIds(OwnerIds&& other) noexcept;
    OwnerIds& operator=(OwnerIds&& other) noexcept;
    OwnerIds(const OwnerIds&) = delete;
    OwnerIds& operator=(const OwnerIds&) = delete;
    ~OwnerIds();

    // Whether the ids were changed (and are put back at the end).
    bool active() const noexcept { return active_; }

  private:
    friend OwnerIds act_as_user(uid_t uid, gid_t group, const std::filesystem::path& folder);

    void restore() noexcept;

    bool active_ = false;
    gid_t saved_gid_ = 0;
    std::vector<gid_t> saved_groups_;
};

// Whose `folder` is, for root, is judged on the way to it and never by where a link leads: the path
// is walked one name at a time from "/", each entry's own status taken (no folder is opened through
// a link), and the last entry on the way that another user owns decides, as that user may change
// what lies below it: a folder of theirs, or a link of theirs (or a link in a folder of theirs). A
// link of root's before any such entry is followed. A folder not made yet is judged by the walk up
// to its nearest existing parent.

// Takes the ids of `folder`'s owner (see above) when the process runs as root and the owner is
// another user; otherwise changes nothing. The path is then resolved with the owner's rights, so a
// link of theirs reaches only what they could reach, and a place they may not write fails as it
// would for them. The owner's group is the primary group the password database gives, else the
// deciding entry's group. Throws "acting as {user} in {folder}: {os message}" when the ids cannot be
// taken, so that nothing is written as root instead.
OwnerIds act_as_owner_of(const std::filesystem::path& folder);

// Takes the ids of the user `uid` (the process runs as root): their primary group and groups as the
// password database gives them, else `group` alone. Throws as `act_as_owner_of` does, naming `folder`.
OwnerIds act_as_user(uid_t uid, gid_t group, const std::filesystem::path& folder);

// A user id written in decimal (SUDO_UID's form); nothing for any other text or the id -1.
std::optional<uid_t> uid_from_text(std::string_view text);

// The user sudo ran the program for, when it runs as root: SUDO_UID of the process's environment,
// which sudo sets and the program never changes. Nothing when it is unset or no user id.
std::optional<uid_t> user_sudo_names();

// The owner of `folder` (see above) when the process runs as root and that owner is another user:
// the user whose home root was started in (`sudo -E`, `su` without "-"). Nothing otherwise.
std::optional<uid_t> other_owner_for_root(const std::filesystem::path& folder);

// Runs `f` with the ids of the owner of `place`, a folder or a working copy (see `act_as_owner_of`),
// and returns what it returns.
template <class Place, class F>
decltype(auto) as_owner_of(const Place& place, F&& f) {
    const OwnerIds ids = act_as_owner_of(place);
    return std::forward<F>(f)();
}

}  // namespace cv::commands
