#include "cv-commands/workcopy/lock_look.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "cv-commands/system/made_access.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/workcopy/folded_names.hpp"
#include "cv-commands/workcopy/notes.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands::transaction {

void refuse_unwritable(TreeWriter& tree, const Journal& j, const ChangeNames* names) {
    const auto refuse = [&](std::string why) {
        throw Error(fmt::format("{}; `corvalctl {}` changed nothing", why, j.command));
    };
    const uid_t me = ::geteuid();
    // The attribute that forbids the change whoever asks, root too, as `lsattr` shows it.
    const auto attribute = [](Pinned p) {
        return p == Pinned::immutable ? "immutable (`chattr +i`)" : "append-only (`chattr +a`)";
    };
    std::map<std::string, struct stat, std::less<>> folders;
    std::set<std::string, std::less<>> append_only;
    for (const std::string& dir : changed_folders(j)) {
        // A folder made under a name that stands for one the change removes is not looked at.
        if (names != nullptr && names->taken(dir)) continue;
        const int fd = tree.folder_fd(dir);
        struct stat st {};
        if (fd < 0 || ::fstat(fd, &st) != 0) continue;  // made by the change, in a folder looked at here
        folders.emplace(dir, st);
        const Pinned p = pinned(fd, {});
        if (p == Pinned::immutable)
            refuse(fmt::format("{} is {}, so corvalctl may not make or remove files in it",
                               shown_folder(tree.shown(dir)), attribute(p)));
        if (p == Pinned::append_only) append_only.insert(dir);
        if (::faccessat(fd, ".", W_OK | X_OK, AT_EACCESS) != 0 &&
            (errno == EACCES || errno == EPERM || errno == EROFS))
            refuse(fmt::format("you may not make or remove files in {} ({})", shown_folder(tree.shown(dir)),
                               errno_text(errno)));
    }
    // A file the change replaces or removes, in a folder that keeps what it holds.
    for (const JournalFile& f : j.files) {
        if (!f.old || !working_file(f.path)) continue;
        const auto [dir, name] = split_rel(f.path);
        if (append_only.contains(dir))
            refuse(fmt::format("{} is {}, so corvalctl may not replace or remove files in it",
                               shown_folder(tree.shown(dir)), attribute(Pinned::append_only)));
        const int fd = tree.folder_fd(dir);
        if (fd < 0) continue;
        const char* what = f.write ? "replace" : "remove";
        if (const Pinned p = pinned(fd, std::string(name)); p != Pinned::no)
            refuse(fmt::format("{} is {}, so corvalctl may not {} it", shown_folder(tree.shown(f.path)),
                               attribute(p), what));
    }
    if (me == 0) return;
    // In a shared folder with the sticky bit, only a file's owner (or the folder's) may rename or
    // remove it.
    for (const JournalFile& f : j.files) {
        if (!f.old || !working_file(f.path)) continue;
        const auto folder = folders.find(split_rel(f.path).first);
        if (folder == folders.end() || (folder->second.st_mode & S_ISVTX) == 0 || folder->second.st_uid == me)
            continue;
        const std::optional<struct stat> st = tree.stat_of(f.path);
        if (st && st->st_uid != me)
            refuse(
                fmt::format("{} is {}'s, in {}, a shared folder where only its owner may replace or remove "
                            "it, until {} removes it or hands it over to you",
                            shown_folder(tree.shown(f.path)), user_display_name(st->st_uid),
                            shown_folder(tree.shown(folder->first)), user_display_name(st->st_uid)));
    }
}

void look_again(TreeWriter& tree, const Journal& j, const Staged& staged) {
    const auto same_stamp = [](const struct stat& a, const struct stat& b) {
        return a.st_dev == b.st_dev && a.st_ino == b.st_ino && a.st_size == b.st_size &&
               a.st_mtim.tv_sec == b.st_mtim.tv_sec && a.st_mtim.tv_nsec == b.st_mtim.tv_nsec &&
               a.st_ctim.tv_sec == b.st_ctim.tv_sec && a.st_ctim.tv_nsec == b.st_ctim.tv_nsec &&
               S_ISREG(a.st_mode);
    };
    std::vector<const struct stat*> seen(j.files.size(), nullptr);
    for (const auto& [i, st] : staged.stamps) {
        if (i < seen.size()) seen[i] = &st;
    }
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const JournalFile& f = j.files[i];
        if (!working_file(f.path)) continue;
        // A name that stands for one the change removes (a file or folder renamed by case), not looked at.
        if (!f.old && staged.names.taken(f.path)) continue;
        const std::optional<struct stat> now = tree.stat_of(f.path);
        // A new file may take the name of a folder the change empties.
        const bool folder_going =
            now && S_ISDIR(now->st_mode) &&
            std::find(j.gone_dirs.begin(), j.gone_dirs.end(), f.path) != j.gone_dirs.end();
        const bool as_seen =
            f.old ? now && S_ISREG(now->st_mode) &&
                        ((seen[i] != nullptr && same_stamp(*now, *seen[i])) || tree.holds(f.path, f.was))
                  : !now || folder_going;
        if (!as_seen) throw WorkingFileEdited(f.path, tree.shown(f.path), j.command);
    }
    refuse_unwritable(tree, j, &staged.names);
}

}  // namespace cv::commands::transaction
