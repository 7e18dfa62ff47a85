#include "cv-commands/system/owner_ids.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <grp.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <optional>
#include <utility>

#include "cv-commands/system/group_members.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

// The groups a user is a member of, `gid` first.
std::vector<gid_t> groups_of(const std::string& name, gid_t gid) {
    std::vector<gid_t> groups(32);
    for (;;) {
        int count = static_cast<int>(groups.size());
        if (::getgrouplist(name.c_str(), gid, groups.data(), &count) >= 0) {
            groups.resize(static_cast<std::size_t>(count));
            return groups;
        }
        if (count <= static_cast<int>(groups.size()) || count > 65536) return {gid};
        groups.resize(static_cast<std::size_t>(count));
    }
}

std::vector<gid_t> current_groups() {
    const int count = ::getgroups(0, nullptr);
    std::vector<gid_t> groups(count > 0 ? static_cast<std::size_t>(count) : 0);
    if (count > 0) groups.resize(static_cast<std::size_t>(::getgroups(count, groups.data())));
    return groups;
}

// Whether `uid` is the kernel's overflow id standing in for an owner this user namespace does not
// map: in a rootless container (`unshare -r`, `podman unshare`) the host's root and every user the
// container was not given show as that id. No process here can take it, so it is no one to act as;
// the id of a real user of that number (nobody, mapped as every id is outside a container) counts as
// that user.
bool unmapped_owner(uid_t uid) {
    const auto first_line = [](const char* file) {
        std::string line;
        std::ifstream in(file);
        std::getline(in, line);
        return line;
    };
    const std::optional<std::uint64_t> overflow = parse_u64(first_line("/proc/sys/kernel/overflowuid"));
    if (!overflow || *overflow != uid) return false;
    std::ifstream map("/proc/self/uid_map");
    if (!map) return false;
    std::uint64_t inside = 0;
    std::uint64_t outside = 0;
    std::uint64_t count = 0;
    while (map >> inside >> outside >> count) {
        if (uid >= inside && uid - inside < count) return false;
    }
    return true;
}

// The entry that decides whose a path is for root: the path is walked one name at a time from "/",
// no link left to the kernel and no folder opened through one, and the last entry on the way that
// another user owns decides: they may change what lies below it. A link of root's is followed as
// long as no such entry has come; any other link ends the walk, since what it leads to is for its
// owner (or the owner of its folder) to reach. A name that does not exist ends it too: what is made
// there is made by whoever then acts. Nothing when every entry on the way is root's. An entry of an
// owner the user namespace does not map counts as root's: it is the host's, no one to act as.
std::optional<struct stat> deciding_entry(const fs::path& path) {
    std::error_code ec;
    fs::path at = path.empty() ? fs::path(".") : path;
    if (at.is_relative()) at = fs::current_path(ec) / at;
    if (ec) return std::nullopt;
    core::UniqueFd dir(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
    std::vector<std::string> names;  // still to walk, the next one last
    const auto push = [&names](const fs::path& p) {
        const std::size_t end = names.size();
        for (const fs::path& c : p.relative_path()) names.push_back(c.native());
        std::reverse(names.begin() + static_cast<std::ptrdiff_t>(end), names.end());
    };
    push(at);
    std::optional<struct stat> found;
    int links = 0;
    while (dir.valid() && !names.empty()) {
        const std::string name = std::move(names.back());
        names.pop_back();
        if (name.empty() || name == ".") continue;
        struct stat st {};
        if (::fstatat(dir.get(), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) break;
        if (st.st_uid != 0 && !unmapped_owner(st.st_uid)) found = st;
        if (S_ISLNK(st.st_mode)) {
            if (found || ++links > 40) break;
            std::string text(PATH_MAX, '\0');
            const ssize_t n = ::readlinkat(dir.get(), name.c_str(), text.data(), text.size());
            if (n <= 0) break;
            text.resize(static_cast<std::size_t>(n));
            if (text.front() == '/') dir.reset(::open("/", O_PATH | O_DIRECTORY | O_CLOEXEC));
            push(text);
            continue;
        }
        if (!S_ISDIR(st.st_mode)) break;
        dir.reset(::openat(dir.get(), name.c_str(), O_PATH | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    }
    return found;
}

// The deciding entry of `folder` (see `deciding_entry`) when the process runs as root.
std::optional<struct stat> other_users_folder_for_root(const fs::path& folder) {
    if (::geteuid() != 0) return std::nullopt;
    return deciding_entry(folder);
}

}  // namespace

std::string user_display_name(uid_t uid) {
    if (const auto account = account_of(uid)) return fmt::format("{} (uid {})", account->name, uid);
    return fmt::format("uid {}", uid);
}

std::string user_command_name(uid_t uid) {
    if (const auto account = account_of(uid)) return account->name;
    return std::to_string(uid);
}

OwnerIds::OwnerIds(OwnerIds&& other) noexcept
    : active_(std::exchange(other.active_, false)),
      saved_gid_(other.saved_gid_),
      saved_groups_(std::move(other.saved_groups_)) {}

OwnerIds& OwnerIds::operator=(OwnerIds&& other) noexcept {
    if (this != &other) {
        restore();
        active_ = std::exchange(other.active_, false);
        saved_gid_ = other.saved_gid_;
        saved_groups_ = std::move(other.saved_groups_);
    }
    return *this;
}

OwnerIds::~OwnerIds() {
    restore();
}

void OwnerIds::restore() noexcept {
    if (!active_) return;
    active_ = false;
    // The saved user id is still root's, so these cannot fail; were they to, the process would go on
    // with the owner's rights, never with more.
    if (::seteuid(0) != 0) return;
    (void)::setegid(saved_gid_);
    (void)::setgroups(saved_groups_.size(), saved_groups_.data());
}

std::optional<uid_t> other_owner_for_root(const fs::path& folder) {
    const std::optional<struct stat> st = other_users_folder_for_root(folder);
    if (!st) return std::nullopt;
    return st->st_uid;
}

OwnerIds act_as_owner_of(const fs::path& folder) {
    const std::optional<struct stat> st = other_users_folder_for_root(folder);
    if (!st) return OwnerIds();
    return act_as_user(st->st_uid, st->st_gid, folder);
}

OwnerIds act_as_user(uid_t uid, gid_t group, const fs::path& folder) {
    OwnerIds ids;
    const std::optional<Account> account = account_of(uid);
    const gid_t gid = account ? account->gid : group;
    const std::vector<gid_t> groups = account ? groups_of(account->name, gid) : std::vector<gid_t>{gid};
    const auto fail = [&](int err) {
        return Error(fmt::format("acting as {} in {}", user_display_name(uid), lossy_utf8(folder.native())),
                     Error(errno_text(err)));
    };

    ids.saved_gid_ = ::getegid();
    ids.saved_groups_ = current_groups();
    if (::setgroups(groups.size(), groups.data()) != 0) throw fail(errno);
    ids.active_ = true;  // from here on the destructor puts back what was changed
    if (::setegid(gid) != 0 || ::seteuid(uid) != 0) throw fail(errno);
    return ids;
}

std::optional<uid_t> uid_from_text(std::string_view text) {
    const std::optional<std::uint64_t> uid = parse_u64(text);
    if (!uid || *uid >= static_cast<uid_t>(-1)) return std::nullopt;
    return static_cast<uid_t>(*uid);
}

std::optional<uid_t> user_sudo_names() {
    if (::geteuid() != 0) return std::nullopt;
    const char* text = std::getenv("SUDO_UID");
    return text == nullptr ? std::nullopt : uid_from_text(text);
}

}  // namespace cv::commands
