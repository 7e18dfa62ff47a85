// What a run finds of one file of a change: in its run folder, and at its name.
#include "cv-commands/workcopy/file_looks.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>

#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"

namespace cv::commands::transaction {

namespace {

// Whether the entry `name` is in the folder `dir` (-1: not the run's).
bool entry_there(int dir, const std::string& name) {
    struct stat st {};
    return dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

// Whether the entry beside the staged text of `f` with the letter `letter` is there.
bool beside_there(const Journal& j, const RunFolders& folders, const JournalFile& f, char letter) {
    const auto [dir, name] = folders.of(j, beside_staged(f.staged, letter));
    return entry_there(dir, name);
}

// Whether the staged text of the working file `f` may have been exchanged with what stood at its name:
// its mark is there (in a copy too; the old text may have been put back at the name since), or its
// name holds the new text.
bool exchanged(TreeWriter& tree, const Journal& j, const RunFolders& folders, const JournalFile& f) {
    return beside_there(j, folders, f, kMarked) || tree.holds(f.path, f.digest);
}

}  // namespace

RunEntry run_entry(const RunFolders& folders, const Journal& j, const std::string& rel) {
    if (rel.empty()) return {};
    auto [dir, name] = folders.of(j, rel);
    return {dir, std::move(name)};
}

bool shown_placed(const Journal& j, const RunFolders& folders, const JournalFile& f) {
    if (!working_file(f.path)) return false;
    const auto [dir, name] = folders.of(j, displaced_beside(f.staged));
    if (dir < 0) return false;
    return entry_there(dir, name) || (!folders.copied && beside_there(j, folders, f, kMarked)) ||
           std::any_of(j.kept.begin(), j.kept.end(), [&](const auto& k) { return k.first == f.path; });
}

HeldLook look_held(TreeWriter& tree, const Journal& j, const RunFolders& folders, const JournalFile& f,
                   const RunEntry& e, HeldAs as) {
    HeldLook out;
    const auto held = [&](Held h) {
        out.held = h;
        return std::move(out);
    };
    if (e.dir < 0) return held(Held::no_folder);
    const bool staged = as != HeldAs::displaced;
    struct stat st {};
    if (::fstatat(e.dir, e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return held(!staged || shown_placed(j, folders, f) ? Held::empty : Held::lost);
    // Never placed, nor named as the user's: what no run stages.
    if (staged && !S_ISREG(st.st_mode)) return held(Held::lost);
    if (as == HeldAs::staged_unread) {
        out.staged = st;
        return held(Held::own);
    }
    if (!S_ISREG(st.st_mode)) return held(Held::other);
    out.fd = core::UniqueFd(::openat(e.dir, e.name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    std::string digest;
    try {
        if (!out.fd.valid()) throw io_error(tree.shown(f.path), errno);
        digest = digest_from_start(out.fd.get(), tree.shown(f.path));
    } catch (const Error&) {
        // Not read, so not known: kept all the same, and named as unread.
        out.unread = true;
        return held(Held::other);
    }
    // A copy's staged entry that another user owns, or that another name links to, is never placed
    // as it is: whoever else holds it could change what the working file says.
    if (staged && folders.copied && (st.st_uid != ::geteuid() || st.st_nlink != 1)) {
        if (digest == f.digest) {
            BoundedText text = read_file_within(e.dir, e.name, kStagedTextLimit, tree.shown(f.path));
            if (!text.over && text_digest(text.text) == f.digest) out.text = std::move(text.text);
        }
        return held(Held::lost);
    }
    if (staged && digest == f.digest) {
        out.staged = st;
        return held(Held::text);
    }
    // The new text displaced (the user saved it at the name before the exchange) is a copy of what is
    // placed: no edit.
    if (f.write && digest == f.digest) return held(Held::was);
    if (!f.was.empty() && digest == f.was) return held(Held::was);
    // Something else at the staged name of a working file is what an exchange displaced only where it
    // replaces a file and was exchanged; else it is the staged text caught while it was written (a
    // copy's), or lost some other way (a new file's placing displaces nothing).
    if (staged && working_file(f.path) && (!f.old || !exchanged(tree, j, folders, f)))
        return held(Held::lost);
    return held(Held::other);
}

At look_at(TreeWriter& tree, const Journal& j, const JournalFile& f,
           const std::optional<struct stat>& staged) {
    const std::optional<struct stat> st = tree.stat_of(f.path);
    if (!st) return At::nothing;
    if (staged && st->st_dev == staged->st_dev && st->st_ino == staged->st_ino) return At::staged;
    const bool working = working_file(f.path);
    if (S_ISDIR(st->st_mode) && working && std::find(j.dirs.begin(), j.dirs.end(), f.path) != j.dirs.end())
        return At::folder;
    if (!S_ISREG(st->st_mode)) return At::other;
    if (!working && !f.write) return At::was;
    if (f.old && !f.was.empty() && tree.holds(f.path, f.was)) return At::was;
    return f.write && tree.holds(f.path, f.digest) ? At::placed : At::other;
}

}  // namespace cv::commands::transaction
