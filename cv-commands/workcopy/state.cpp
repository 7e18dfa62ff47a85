#include "cv-commands/workcopy/state.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <vector>

#include "cv-commands/system/file_lock.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/recovery.hpp"
#include "cv-commands/workcopy/stat_cache.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

// The components of a path without "." and empty ones (a trailing separator).
std::vector<fs::path> plain_components(const fs::path& p) {
    std::vector<fs::path> out;
    for (const fs::path& c : p) {
        if (c.empty() || c == ".") continue;
        out.push_back(c);
    }
    return out;
}

bool is_root_component(const fs::path& c) {
    return c.has_root_directory() || c.has_root_name();
}

// The path with its last name removed; nullopt when it has no name left to remove.
std::optional<fs::path> lexical_parent(const fs::path& p) {
    std::vector<fs::path> comps = plain_components(p);
    if (comps.empty() || is_root_component(comps.back())) return std::nullopt;
    comps.pop_back();
    fs::path out;
    for (const fs::path& c : comps) out /= c;
    return out;
}

std::string component_text(const fs::path& c) {
    return lossy_utf8(c.native());
}

std::string state_rel(std::string_view name) {
    return fmt::format("{}/{}", kStateDir, name);
}

// How long a run waits for another one that holds the working copy before it gives up.
constexpr std::chrono::milliseconds kPatience{3000};

// The lock file of the state folder of `root` (made when missing), locked the way `kind` says within
// `kPatience`; nothing when another run still holds it.
std::optional<core::UniqueFd> lock_state_folder(const WorkingRoot& root, LockKind kind) {
    const StateFile lock = state_file(root, kLockFile);
    return lock_file_in(lock.dir, lock.name.c_str(), kind, kPatience, true);
}

Error not_in_working_copy_error() {
    return Error("not in a working copy (run `corvalctl spec pull` first)");
}

Error in_use_error(const WorkingRoot& root) {
    std::string holder;
    const StateFile lock = state_file(root, kLockFile);
    if (const auto named = lock_holder_of(lock.dir, lock.name.c_str()))
        holder = fmt::format(" (process {}, `corvalctl {}`)", named->pid, named->command);
    return Error(fmt::format(
        "the working copy {} is in use by another corvalctl run{}; run the command again once that run ends",
        lossy_utf8(root.root.native()), holder));
}

// "base.json" of the working copy at `root`, read to its end within `kBaseInfoLimit`.
BaseInfo read_base_info_file(const WorkingRoot& root) {
    const StateFile file = state_file(root, kBaseInfoFile);
    try {
        const BoundedText read = read_file_within(file.dir, file.name, kBaseInfoLimit, file.shown, true);
        if (read.over) {
            throw Error(fmt::format(
                "the file is larger than {} bytes, far more than corvalctl writes there; pull the revision "
                "into an empty folder and copy your changed files there",
                kBaseInfoLimit));
        }
        return base_info_from_slice(read.text);
    } catch (const Error& e) {
        throw Error(fmt::format("reading {}", lossy_utf8(file.shown)), e);
    }
}

// Completes or clears away the unfinished change found at `root` before the working copy is read. When
// another run holds the working copy for longer than `kPatience` while a journal is there, the
// working copy cannot be read whole: the error `in_use_error`.
// True when a recorded change is left for later (see `settle_working_copy`).
bool settle_before_reading(const WorkingRoot& root, bool to_write, std::set<std::string>* said_once) {
    std::optional<core::UniqueFd> lock;
    try {
        lock = lock_state_folder(root, LockKind::exclusive);
    } catch (const Error&) {
        return false;  // a state folder this run cannot lock is one it cannot settle either
    }
    if (!lock) {
        if (has_journal(root)) throw in_use_error(root);
        return false;  // another run is making this working copy
    }
    return settle_working_copy(root, false, to_write, said_once);
}

// A path as the messages show it: without "." components or doubled separators, its bytes that are
// not UTF-8 escaped ("w\xff").
std::string shown_path(const fs::path& p) {
    fs::path out;
    for (const fs::path& c : plain_components(p)) out /= c;
    return escaped_utf8(out.native());
}

// The path `p` as one word of a command pasted into a shell, never taken for an option.
std::string path_word(const fs::path& p) {
    // Its own bytes, not the text messages show (which makes bytes that are not UTF-8 one sign).
    fs::path out;
    for (const fs::path& c : plain_components(p)) out /= c;
    const std::string& raw = out.native();
    return shell_quoted_bytes(raw.empty() || raw.starts_with('-') ? "./" + raw : raw);
}

// Whether the state folder is `user`'s: the entry at its name, and the folder a link there leads to.
bool state_folder_of(const StateFolder& state, uid_t user) {
    return state.entry.st_uid == user && (!state.followed || state.folder.st_uid == user);
}

// A state folder is acted on only as its owner: the one at `root` (or where its link leads) that
// belongs to another user than `expected` (or `also`), whose ids the run takes there, is refused
// before anything in it is read or settled. A journal another user left (in /tmp, say) would
// otherwise have the run delete, make and move files with rights its author does not have.
void refuse_state_folder_not_of(const WorkingRoot& at, uid_t expected,
                                std::optional<uid_t> also = std::nullopt) {
    if (!at.state) return;
    if (state_folder_of(*at.state, expected) || (also && state_folder_of(*at.state, *also))) return;
    uid_t owner = at.state->entry.st_uid;
    if ((owner == expected || owner == also) && at.state->followed) owner = at.state->folder.st_uid;
    const std::string or_also =
        also && *also != expected
            ? fmt::format(", or by {}, for whom sudo runs corvalctl", user_display_name(*also))
            : std::string();
    throw Error(fmt::format(
        "refusing the working copy at {}: its state folder {} is owned by {}, not by {}, who owns the "
        "folder{}; run corvalctl as that user: `sudo -u {} corvalctl \u2026`",
        shown_path(at.root), shown_path(at.root / kStateDir), user_display_name(owner),
        user_display_name(expected), or_also, user_command_name(owner)));
}

// Run as root, the state folder at `root` must be the user's whom root acts as there (see
// `act_as_owner_of`): the owner of the working copy's folder, or the user sudo names, whose own
// working copy it then is (in a team folder of root's, say). Root refuses another user's state
// folder as it refuses their working copy.
void refuse_foreign_state_folder_for_root(const WorkingRoot& at) {
    if (::geteuid() == 0)
        refuse_state_folder_not_of(at, other_owner_for_root(at.root).value_or(0), user_sudo_names());
}

// What root runs, pasted, to hand a working copy back: `perl -MFcntl -e PROGRAM -- ROOT DEV:INO FROM
// TO`. It opens ROOT and goes on only when that is the folder DEV:INO (a link or a folder on the way
// swapped meanwhile leads elsewhere), then walks below it by descriptor alone: it changes into each
// folder through the folder it opened, opens each entry by its one name there without following a
// link, and judges and changes what it opened, so a name swapped at any step leads nowhere else. What
// FROM owns becomes TO's: folders, and files with one link; a file with more links (another name of
// it may be anywhere) and anything but a file or a folder (a link is changed only by its name, which
// can be swapped in between) are named and left as they are, their names' bytes outside printable
// ASCII escaped.
constexpr std::string_view kTakeBackProgram =
    R"perl(($r, $k, $f, $t) = @ARGV; )perl"
    R"perl(sysopen(R, $r, O_DIRECTORY) && join(":", (stat R)[0, 1]) eq $k )perl"
    R"perl(or die "not the folder corvalctl named\n"; )perl"
    R"perl(sub walk { my ($d, $p) = @_; chdir $d or die "$p: $!\n"; )perl"
    R"perl(opendir(my $h, ".") or die "$p: $!\n"; )perl"
    R"perl(for (grep !/^\.\.?\z/, readdir $h) { my @l = lstat or next; )perl"
    R"perl(my $q = "$p/$_" =~ s/[^ -~]|\\/sprintf "\\x%02x", ord $&/ger; )perl"
    R"perl(if ((-d _ || -f _) && sysopen(my $e, $_, O_NOFOLLOW | O_NONBLOCK)) { my @s = stat $e; )perl"
    R"perl(if (-d _) { chown $t, -1, $e or warn "$q: $!\n" if $s[4] == $f; )perl"
    R"perl(walk($e, $q); chdir $d or die "$p: $!\n" } )perl"
    R"perl(elsif (-f _ && $s[3] == 1) { chown $t, -1, $e or warn "$q: $!\n" if $s[4] == $f } )perl"
    R"perl(elsif ($s[4] == $f) { print "not changed, $s[3] links: $q\n" } } )perl"
    R"perl(elsif ($l[4] == $f) { print "not changed, not a file or folder: $q\n" } } } )perl"
    R"perl(walk(*R, "."))perl";
// The program is pasted between single quotes, in a message that shows commands between backquotes.
static_assert(kTakeBackProgram.find_first_of("'`") == std::string_view::npos);

// The command that hands every entry below the working copy at `root` that `owner` has to `me`.
std::string take_back_command(const fs::path& root, uid_t owner, uid_t me) {
    struct stat folder {};
    if (::stat(root.empty() ? "." : root.c_str(), &folder) != 0) folder = {};
    return fmt::format("sudo perl -MFcntl -e '{}' -- {} {}:{} {} {}", kTakeBackProgram, path_word(root),
                       folder.st_dev, folder.st_ino, owner, me);
}

// As git refuses a repository that another user owns: a working copy is used only when its root
// folder is the user's or root's (see `refuse_foreign_root_folder`) and its state folder, or the
// link to it, is the user's. Root acts in any as its owner (see
// `refuse_foreign_state_folder_for_root`).
void refuse_foreign_working_copy(const WorkingRoot& at) {
    const uid_t me = ::geteuid();
    if (me == 0) return;
    refuse_foreign_root_folder(at.root);
    if (!at.state || !at.state->followed) return;
    const uid_t link = at.state->entry.st_uid;
    const uid_t target = at.state->folder.st_uid;
    if (link == me && target == me) return;
    const fs::path state = at.root / kStateDir;
    const uid_t owner = link != me ? link : target;
    // Everything of the other user's in the working copy is handed back, not the state folder alone
    // (a first pull run as root left every file root's), and the folder holding it keeps its owner (a
    // team's folder of root's). The advice is pasted as root: the path is one word whatever it holds,
    // and the walk (see `kTakeBackProgram`) goes nowhere a name swapped in meanwhile points.
    throw Error(fmt::format(
        "refusing the working copy at {}: its state folder {} is owned by {}; run corvalctl as that "
        "user, or, if the working copy is yours, take it back with `{}`",
        shown_path(at.root), shown_path(state), user_display_name(owner),
        take_back_command(at.root, owner, me)));
}

}  // namespace

OwnerIds act_as_owner_of(const WorkingRoot& at) {
    if (::geteuid() == 0 && at.state && !other_owner_for_root(at.root)) {
        // A folder of root's: the working copy is the user's whom sudo names when its state folder is.
        const std::optional<uid_t> sudo_user = user_sudo_names();
        if (sudo_user && *sudo_user != 0 && state_folder_of(*at.state, *sudo_user))
            return act_as_user(*sudo_user, at.state->entry.st_gid, at.root);
    }
    return act_as_owner_of(at.root);
}

Error unreadable_state_folder(const fs::path& root, int err) {
    return Error(fmt::format("the state folder {} cannot be read", shown_path(root / kStateDir)),
                 Error(errno_text(err)));
}

namespace {

// Whether the state folder `at` opened holds "base.json" as a regular file (a link to one counts).
// Only nothing there is no "base.json": a look that fails otherwise may have missed a working copy,
// and ends the search.
bool base_info_there(const WorkingRoot& at) {
    if (!at.state || !at.state->fd.valid()) return false;
    const StateFile file = state_file(at, kBaseInfoFile);
    struct stat st {};
    if (::fstatat(file.dir, file.name.c_str(), &st, 0) == 0) return S_ISREG(st.st_mode);
    const int err = errno;
    if (nothing_there(err)) return false;
    // Another user's state folder (root's, left by a sudo) is refused with the advice for such
    // folders; the user's own names what stopped the look.
    refuse_foreign_working_copy(at);
    throw unreadable_state_folder(at.root, err);
}

}  // namespace

std::optional<WorkingCopy> read_working_copy(const WorkingRoot& at) {
    if (!base_info_there(at)) return std::nullopt;
    refuse_foreign_working_copy(at);
    const OwnerIds owner = act_as_owner_of(at);
    return WorkingCopy{at, read_base_info_file(at)};
}

void refuse_foreign_root_folder(const fs::path& root) {
    const uid_t me = ::geteuid();
    if (me == 0) return;
    struct stat folder {};
    if (::stat(root.empty() ? "." : root.c_str(), &folder) == 0 && folder.st_uid != me &&
        folder.st_uid != 0) {
        throw Error(fmt::format(
            "refusing the working copy at {}: the folder is owned by {}, who could change what you "
            "submit; run corvalctl as that user, or keep your working copy in a folder of your own",
            shown_path(root), user_display_name(folder.st_uid)));
    }
}

std::optional<WorkingCopy> find_working_copy(const fs::path& start, Settle settle,
                                             std::set<std::string>* said_once) {
    std::optional<fs::path> d = start;
    while (d) {
        // Opened once: the owner is judged on the folder opened, and all that follows goes through it.
        const WorkingRoot at{*d, open_state_folder(*d)};
        if (at.state) {
            refuse_foreign_state_folder_for_root(at);
            // Looked into before the settle: one that cannot be is never settled, nor passed.
            base_info_there(at);
            bool pending = false;
            if (settle != Settle::no) {
                // Run as root, the look, the lock file and the settle are the state folder owner's.
                const OwnerIds owner = act_as_owner_of(at);
                if (working_copy_unsettled(at))
                    pending = settle_before_reading(at, settle == Settle::to_write, said_once);
            }
            if (std::optional<WorkingCopy> wc = read_working_copy(at)) {
                wc->change_pending = pending;
                return wc;
            }
        }
        d = lexical_parent(*d);
    }
    return std::nullopt;
}

WorkingCopy require_working_copy(const fs::path& cwd, Settle settle, std::set<std::string>* said_once) {
    if (auto wc = find_working_copy(cwd, settle, said_once)) return std::move(*wc);
    throw not_in_working_copy_error();
}

LockedWorkingCopy require_working_copy_locked(const fs::path& cwd, std::string_view command) {
    WorkingRoot at = require_working_copy(cwd, Settle::to_write);
    // The lock file is made as the working copy's owner, so a run as root leaves it theirs.
    OwnerIds owner = act_as_owner_of(at);
    WorkingCopyLock lock = lock_working_copy(at, command);
    // Read again through the state folder just locked.
    if (auto wc = read_working_copy(at)) return {std::move(owner), std::move(*wc), std::move(lock)};
    throw not_in_working_copy_error();
}

fs::path base_copy_dir(const WorkingCopy& wc) {
    return wc.root / kStateDir / kBaseDir;
}

void write_base_info(const WorkingCopy& wc) {
    // The stat cache is written for one "base.json": its entries are carried to the new one.
    StatCacheCarry stat_cache(wc);
    TreeWriter writer(wc);
    writer.replace_file(state_rel(kBaseInfoFile), base_info_json_text(wc.base) + "\n");
    stat_cache.finish();
}

WorkingCopyLock lock_working_copy(WorkingRoot& at, std::string_view command) {
    std::optional<core::UniqueFd> lock;
    const auto lock_failed = [&](const Error& e) {
        return Error(lossy_utf8((at.root / kStateDir / kLockFile).native()), e);
    };
    // A folder removed since it was looked at (a first pull cleared away) is looked for again.
    if (!at.state || state_folder_gone(*at.state)) at.state = open_state_folder(at.root);
    // The caller acts as the folder's owner: a state folder of anyone else is not theirs to settle.
    refuse_state_folder_not_of(at, ::geteuid());
    if (!at.state) {
        try {
            TreeWriter(at.root).create_dirs(kStateDir);
        } catch (const Error& e) {
            throw lock_failed(e);
        }
        at.state = open_state_folder(at.root);
        if (!at.state) throw lock_failed(io_error(lossy_utf8((at.root / kStateDir).native()), ENOENT));
        refuse_state_folder_not_of(at, ::geteuid());
    }
    try {
        TreeWriter(at).create_dirs(kStateDir);  // a link, or a file, at the name is refused here
        // Waits as a reader does: a `status` that happens to be reading must not make a pull fail.
        lock = lock_state_folder(at, LockKind::exclusive);
    } catch (const Error& e) {
        throw lock_failed(e);
    }
    if (!lock) throw in_use_error(at);
    WorkingCopyLock held(std::move(*lock), command);
    settle_working_copy(at, true, true);
    return held;
}

std::optional<LockedWorkingCopy> find_working_copy_shared(const fs::path& start,
                                                          std::set<std::string>* said_once) {
    for (int attempt = 0;; ++attempt) {
        std::optional<WorkingCopy> found = find_working_copy(start, Settle::yes, said_once);
        if (!found) return std::nullopt;
        // Run as root, the lock file and every read of the working copy are its owner's.
        OwnerIds owner = act_as_owner_of(*found);
        std::optional<core::UniqueFd> lock;
        try {
            lock = lock_state_folder(*found, LockKind::shared);
        } catch (const Error&) {
            // A state folder this run may not lock (a read-only one): read it as it is.
            return LockedWorkingCopy{std::move(owner), std::move(*found), WorkingCopyLock()};
        }
        if (!lock) throw in_use_error(*found);
        // A run killed since the search left its change unfinished: settle it, then look again (a
        // change the search left for later, saying why, stays as it is).
        if (!found->change_pending && has_journal(*found) && attempt < 3) continue;
        // Read again through the state folder just locked.
        std::optional<WorkingCopy> now = read_working_copy(*found);
        if (!now) return std::nullopt;
        return LockedWorkingCopy{std::move(owner), std::move(*now), WorkingCopyLock(std::move(*lock))};
    }
}

LockedWorkingCopy require_working_copy_shared(const fs::path& cwd, std::set<std::string>* said_once) {
    if (auto locked = find_working_copy_shared(cwd, said_once)) return std::move(*locked);
    throw not_in_working_copy_error();
}

void write_working_file(const fs::path& dir, std::string_view rel, std::string_view text) {
    TreeWriter(dir).write_file(rel, text);
}

fs::path normalize_path(const fs::path& path) {
    fs::path prefix;
    std::vector<fs::path> names;
    for (const fs::path& c : path) {
        if (is_root_component(c)) {
            prefix /= c;
        } else if (c.empty() || c == ".") {
            continue;
        } else if (c == "..") {
            if (!names.empty()) names.pop_back();
        } else {
            names.push_back(c);
        }
    }
    fs::path out = prefix;
    for (const fs::path& n : names) out /= n;
    return out;
}

bool same_path(const fs::path& a, const fs::path& b) {
    return plain_components(a) == plain_components(b);
}

std::string relative_slash_path(const fs::path& base, const fs::path& path) {
    const std::vector<fs::path> b = plain_components(base);
    const std::vector<fs::path> p = plain_components(path);
    std::size_t from = 0;
    if (p.size() >= b.size() && std::equal(b.begin(), b.end(), p.begin())) from = b.size();
    std::string out;
    for (std::size_t i = from; i < p.size(); ++i) {
        if (!out.empty()) out += '/';
        out += component_text(p[i]);
    }
    return out;
}

std::string working_copy_relative_path(const WorkingCopy& wc, const fs::path& base_dir,
                                       std::string_view typed) {
    const fs::path joined = normalize_path(base_dir / fs::path(std::string(typed)));
    const fs::path root = normalize_path(wc.root);
    const std::vector<fs::path> r = plain_components(root);
    const std::vector<fs::path> j = plain_components(joined);
    if (j.size() < r.size() || !std::equal(r.begin(), r.end(), j.begin())) {
        throw Error(fmt::format("{} is outside the working copy {}", typed, lossy_utf8(wc.root.native())));
    }
    return relative_slash_path(root, joined);
}

Error working_copy_in_use_error(const WorkingRoot& root) {
    return in_use_error(root);
}

}  // namespace cv::commands
