// The redo of a committed change: each name of it put in place by the rows of `kStates` that what
// its run folder holds and what stands at the name select (see change_states.hpp), what it finds
// kept or left for the notes, and the end of a change once every name is in place.
#include "cv-commands/workcopy/redo.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <mutex>
#include <optional>
#include <set>
#include <utility>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/change_states.hpp"
#include "cv-commands/workcopy/file_looks.hpp"
#include "cv-commands/workcopy/lost_texts.hpp"
#include "cv-commands/workcopy/notes.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/helper_threads.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {

namespace {
// ---- The redo ------------------------------------------------------------------------------------

// The steps one name may take before the redo stops at it, as at a state no row names: a step that
// changes what the run folder holds or what stands at the name selects the next (an exchange, then
// what was displaced is dropped or kept), and a name taken again between the look and the step is
// looked at again. Eight looks at a name taken again each time, each with the steps it leads to (up to
// three where renames take no flags: the park, the parking name, the text).
constexpr int kMostSteps = 32;

// The way each file system, by its device, was found to take names in this run.
std::mutex ways_mutex;
std::map<dev_t, Way> ways;

// The `k`-th name what stood at the working file `path` is kept under beside it: "{name}.orig", then
// "{name}.{k}.orig" (a short name when the file's own is near the longest a name may be).
std::string orig_candidate(std::string_view path, unsigned k) {
    const auto [dir, name] = split_rel(path);
    const std::string stem = name.size() > 230 ? std::string("edited") : std::string(name);
    return join_rel(dir, k == 0 ? fmt::format("{}.orig", stem) : fmt::format("{}.{}.orig", stem, k));
}

// The first free "{name}.orig" beside `path`, for what stands at (or was displaced from) that name,
// named in the journal before it is kept there.
std::string orig_for(TreeWriter& tree, KeptFiles& kept, const std::string& path) {
    for (unsigned k = 0;; ++k) {
        std::string orig = orig_candidate(path, k);
        if (tree.kind_of(orig) != Kind::none) continue;
        kept.before_keeping(path, orig);
        return orig;
    }
}

// What stands at `path` moves beside it as its first free "{name}.orig", named; false, with it left as
// it stands, where the user may not move it (another user's file in a shared folder with the sticky
// bit, a folder the user may not write).
bool keep_beside(TreeWriter& tree, KeptFiles& kept, const std::string& path) {
    std::string orig = orig_for(tree, kept, path);
    int refused = 0;
    tree.rename_entry(path, orig, path, &refused);
    if (refused != 0) return false;
    kept.files.push_back({path, std::move(orig)});
    return true;
}

// What stands at `path` stays as it is, named in the note with whose it is (nothing is named where
// nothing stands); `write`: the change gave it a text, which is not placed.
void name_left(TreeWriter& tree, KeptFiles& kept, const std::string& path, bool write) {
    const std::optional<struct stat> st = tree.stat_of(path);
    if (!st) return;
    kept.left.push_back({path, std::string(core::entry_kind(st->st_mode)), st->st_uid, write});
}

// Whether `path` lies below one of the folders `dirs`.
bool below_any(const std::string& path, const std::vector<std::string>& dirs) {
    return std::any_of(dirs.begin(), dirs.end(), [&](const std::string& d) {
        return path.size() > d.size() && path.starts_with(d) && path[d.size()] == '/';
    });
}

// What stands at a name that is not a working file's: nothing, or something (`At::other`).
At anything_at(TreeWriter& tree, std::string_view path) {
    return tree.kind_of(path) == Kind::none ? At::nothing : At::other;
}

// The device of the folder open as `dir`, each asked once in a redo.
class Devices {
  public:
    dev_t of(int dir) {
        const auto it = known_.find(dir);
        if (it != known_.end()) return it->second;
        struct stat st {};
        if (::fstat(dir, &st) != 0) throw io_error("a run folder", errno);
        return known_.emplace(dir, st.st_dev).first->second;
    }

  private:
    std::map<int, dev_t> known_;
};

// What the redo of one change shares among its files.
struct ChangeRedo {
    TreeWriter& tree;
    // The journal as the redo writes it again: the files it keeps, a run folder it makes again.
    Journal& j;
    RunFolders& folders;
    KeptFiles& kept;
    SyncBatch& syncs;  // closes what the change replaced or dropped
    std::string journal_shown;
    TextMaker maker;  // makes a lost text again
    Devices devices{};
    // The change places its files (else it places nothing more: `keep_as_it_stands`).
    bool place = true;
};

// What comes of a step: the file is done, what was found is looked at again (the step changed it, or
// it changed meanwhile), or the same state selects its row again (the way of the file system was
// learnt).
enum class Next : std::uint8_t { done, look_again, select_again };

// One file's redo: the rows of `kStates` for its subject, taken one after another until one ends it.
// Each row is selected by what is found of the file (`look_held`, `look_at`); a step acts on that and
// on the change, and keeps nothing of its own.
class FileRedo {
  public:
    FileRedo(ChangeRedo& c, const JournalFile& f, bool below_left) : c_(c), f_(f), below_left_(below_left) {}

    // Takes the rows of the file's subject until one ends it, in the redo `how` of the change's rows: a
    // later run looks first at what a redo cut short may have parked; which staged names are taken
    // unread (`Held::own`) is `how`'s.
    void run(Action how) {
        const Subject text_subject = subject();
        Subject s = text_subject;
        const bool recovery = how != Action::redo_staged;
        const bool own = how == Action::redo_staged || (how == Action::redo && !working_file(f_.path));
        if ((s == Subject::new_text || s == Subject::unplaced_text) && recovery) s = Subject::aside;
        for (int step = 0; step < kMostSteps; ++step) {
            // The staged name holds the text; after this run's exchange, what stood at the name.
            const bool at_staged = s == Subject::new_text || s == Subject::state_text ||
                                   s == Subject::unplaced_text || s == Subject::displaced;
            const bool as_text = at_staged && s != Subject::displaced;
            const RunEntry slot = at_staged ? staged() : parking();
            HeldLook held;
            if (s != Subject::below_left)
                held = look_held(c_.tree, c_.j, c_.folders, f_, slot,
                                 !as_text ? HeldAs::displaced
                                 : own    ? HeldAs::staged_unread
                                          : HeldAs::staged);
            const At at = looks_at_name(s, held.held) ? look_at(c_.tree, c_.j, f_, held.staged) : At::any;
            Next next = Next::select_again;
            // The way of the file system only moves on (flags, link, plain): a few selections at most.
            for (int select = 0; next == Next::select_again; ++select) {
                if (select == 3) throw no_step_error(c_.journal_shown, f_.path);
                next = take(action(s, held.held, at, way_of(slot)), s, text_subject, slot, held);
            }
            if (next == Next::done) return;
        }
        throw no_step_error(c_.journal_shown, f_.path);
    }

  private:
    ChangeRedo& c_;
    const JournalFile& f_;
    // A folder above it was left unmade: nothing is placed there.
    const bool below_left_;

    // The subject of the file's text, or of its removal.
    Subject subject() const {
        if (!working_file(f_.path)) return f_.write ? Subject::state_text : Subject::state_removal;
        if (!c_.place) return f_.write ? Subject::unplaced_text : Subject::unplaced_removal;
        if (below_left_ && f_.write) return Subject::below_left;
        return f_.write ? Subject::new_text : Subject::removal;
    }

    // Where the new text is staged, and where a working file at the name is moved to be looked at: as
    // the run folders stand now (one may be made again while the file is redone).
    RunEntry staged() const { return run_entry(c_.folders, c_.j, f_.staged); }
    RunEntry parking() const { return run_entry(c_.folders, c_.j, f_.parking); }

    // The way names are placed on the file system of the run folder's entry `e`.
    Way way_of(const RunEntry& e) { return e.dir < 0 ? Way::any : placing_way(c_.devices.of(e.dir)); }

    Action action(Subject s, Held held, At at, Way way = Way::any) const {
        return action_for(Phase::committed, Folders::any, s, held, at, c_.journal_shown, f_.path, way);
    }

    int name_dir() const {
        const int dir = c_.tree.folder_fd(split_rel(f_.path).first);
        if (dir < 0) throw writing_file_error(c_.tree.shown(f_.path), errno_text(ENOENT));
        return dir;
    }
    std::string file_name() const { return std::string(split_rel(f_.path).second); }

    // Whether a step failed because the user may not change the name (another user's file in a
    // folder with the sticky bit, a folder the user may not write).
    static bool refused(int err) { return err == EPERM || err == EACCES; }

    // What stands at the name stays as it is, named in the note; the staged text is not placed.
    void leave_named() { name_left(c_.tree, c_.kept, f_.path, f_.write); }

    // The file stays as it stands, named: its new text is lost and cannot be made again.
    void name_unplaced() {
        c_.kept.unplaced.push_back({f_.path, c_.tree.shown(split_rel(f_.staged).first), c_.j.revision});
    }

    // The file system of `e` takes no rename flags (`link`), or no hard links either (`plain`): so
    // recorded for the rest of the run.
    void learn(const RunEntry& e, Way way) { record_placing_way(c_.devices.of(e.dir), way); }

    // The entry `e` of the run folder takes the free name `to` by the `free_name` row of the way its file
    // system takes, the next way where that one is refused. With `may_refuse`, a name the user may not
    // make is `refused`; else that failure is the error.
    TreeWriter::NameTaken take_name(const RunEntry& e, std::string_view to, bool may_refuse) {
        for (;;) {
            TreeWriter::NameTaken taken{};
            Way next = Way::any;
            switch (action(Subject::free_name, Held::any, At::any, way_of(e))) {
                case Action::rename_noreplace:
                    taken = c_.tree.take_name_by_flags(e.dir, e.name, to);
                    next = Way::link;
                    break;
                case Action::link_then_unlink:
                    taken = c_.tree.take_name_by_link(e.dir, e.name, to);
                    next = Way::plain;
                    break;
                case Action::look_then_rename:
                    taken = c_.tree.take_name_after_look(e.dir, e.name, to);
                    break;
                default:
                    throw no_step_error(c_.journal_shown, f_.path);
            }
            if (taken.result == TreeWriter::NameTaken::unsupported && next != Way::any) {
                learn(e, next);
                continue;
            }
            if (taken.result == TreeWriter::NameTaken::refused && !may_refuse)
                throw writing_file_error(c_.tree.shown(to), errno_text(taken.error));
            if (taken.result == TreeWriter::NameTaken::unsupported)
                throw no_step_error(c_.journal_shown, f_.path);
            return taken;
        }
    }

    // Before the staged text of a working file is placed (into a free name, or by an exchange), its
    // mark goes beside it, until the change ends: a later run that finds the staged name gone knows the
    // text placed, whatever stands at the name since; one that finds something else at the staged name
    // knows it for what the placing displaced.
    void mark_placing() {
        if (!working_file(f_.path)) return;
        const RunEntry e = run_entry(c_.folders, c_.j, beside_staged(f_.staged, kMarked));
        if (e.dir < 0) return;
        const core::UniqueFd fd(
            ::openat(e.dir, e.name.c_str(), O_WRONLY | O_CREAT | O_NOFOLLOW | O_CLOEXEC, 0600));
        if (!fd.valid()) throw io_error(c_.tree.shown(f_.path), errno);
    }

    // What the run folder holds at `e` goes; the error of the call (0: none). For a working file given a
    // text it stays as "d{n}" until the change ends, which shows the text placed: it is renamed there,
    // never unlinked.
    int drop_held(const RunEntry& e, HeldLook& held) {
        const RunEntry at = staged();
        if (f_.write && working_file(f_.path) && e.dir == at.dir) {
            const std::string displaced(split_rel(displaced_beside(f_.staged)).second);
            if (::renameat(e.dir, e.name.c_str(), at.dir, displaced.c_str()) != 0) return errno;
            held.fd.reset();
            return 0;
        }
        if (::unlinkat(e.dir, e.name.c_str(), 0) != 0) return errno;
        if (held.fd.valid()) c_.syncs.release(std::move(held.fd));
        return 0;
    }

    // What the run folder holds at `e` is kept beside the name as "{name}.orig", named once it is there.
    TreeWriter::NameTaken keep_held(const RunEntry& e, const HeldLook& held) {
        std::string orig = orig_for(c_.tree, c_.kept, f_.path);
        const TreeWriter::NameTaken taken = take_name(e, orig, false);
        if (taken.result == TreeWriter::NameTaken::placed)
            c_.kept.files.push_back({f_.path, std::move(orig), held.unread});
        return taken;
    }

    // The text of a lost staged name made again (or as read from a copy's entry that is not the
    // user's alone) and staged there as every text is: then its rows place it. False where it cannot be
    // made again, or its run folder cannot be.
    bool stage_made_again(const HeldLook& held) {
        const std::optional<std::string> text = held.text ? held.text : c_.maker.text_for(f_);
        return text && stage_again(c_.tree, c_.j, c_.folders, f_, *text);
    }

    // What a call that failed with `err` (0: none) found; `flags`: a rename with flags, which a file
    // system may not take.
    static Found found_by(int err, bool flags) {
        if (err == 0) return Found::made;
        if (err == ENOENT) return Found::vanished;
        if (refused(err)) return Found::refused;
        if (flags && (err == EINVAL || err == ENOSYS || err == EOPNOTSUPP)) return Found::unsupported;
        return Found::failed;
    }
    static Found found_of(const TreeWriter::NameTaken& taken) {
        switch (taken.result) {
            case TreeWriter::NameTaken::placed:
                return Found::made;
            case TreeWriter::NameTaken::taken:
                return Found::taken;
            case TreeWriter::NameTaken::refused:
                return Found::refused;
            default:
                return Found::unsupported;
        }
    }

    // What follows the call of the step `a`, which found `found` (`err` its error, where it failed), by
    // the outcome's row.
    Next follow(Action a, Found found, int err, Subject& s, Subject text_subject, const RunEntry& slot,
                HeldLook& held) {
        const Outcome* outcome = outcome_of(a, found);
        if (outcome == nullptr) throw no_step_error(c_.journal_shown, f_.path);
        switch (outcome->then) {
            case Then::done:
                return Next::done;
            case Then::look_again:
                return Next::look_again;
            case Then::as_displaced:
                s = Subject::displaced;
                return Next::look_again;
            case Then::text_then_aside:
                // Whatever took the freed name meanwhile is looked at with what was parked.
                take_name(staged(), f_.path, false);
                s = Subject::aside;
                return Next::look_again;
            case Then::as_placed:
                return take(action(Subject::text_placed, Held::any, At::any, way_of(slot)), s, text_subject,
                            slot, held);
            case Then::name_left:
                leave_named();
                return Next::done;
            case Then::name_free:
                c_.kept.left.push_back({f_.path, "", ::geteuid(), true});
                return Next::done;
            case Then::name_kept:
                c_.kept.files.push_back({f_.path, {}});
                return Next::done;
            case Then::next_way:
                learn(slot, Way::link);
                return Next::select_again;
            case Then::unplaced:
                name_unplaced();
                return Next::done;
            case Then::text_again:
                return s == Subject::new_text ? Next::look_again : Next::done;
            case Then::error:
                // A file removed is named as it is; one given a text as written.
                if (a == Action::move) throw io_error(c_.tree.shown(f_.path), err);
                throw writing_file_error(c_.tree.shown(f_.path), errno_text(err));
        }
        throw no_step_error(c_.journal_shown, f_.path);
    }

    // Takes the step `a` for the file, its subject `s`, its slot in the run folder `slot`, what the slot
    // was found to hold `held`.
    Next take(Action a, Subject& s, Subject text_subject, const RunEntry& slot, HeldLook& held) {
        switch (a) {
            case Action::leave:
                return Next::done;
            case Action::place: {
                mark_placing();
                const TreeWriter::NameTaken taken = take_name(staged(), f_.path, true);
                return follow(a, found_of(taken), taken.error, s, text_subject, slot, held);
            }
            case Action::exchange:
                mark_placing();
                return take(action(Subject::name_traded, Held::any, At::any, way_of(slot)), s, text_subject,
                            slot, held);
            case Action::rename_exchange: {
                const RunEntry at = staged();
                const std::string to = file_name();
                const int err =
                    ::renameat2(at.dir, at.name.c_str(), name_dir(), to.c_str(), RENAME_EXCHANGE) == 0
                        ? 0
                        : errno;
                return follow(a, found_by(err, true), err, s, text_subject, slot, held);
            }
            case Action::park:
            case Action::move: {
                const RunEntry to = parking();
                const int err =
                    ::renameat(name_dir(), file_name().c_str(), to.dir, to.name.c_str()) == 0 ? 0 : errno;
                return follow(a, found_by(err, false), err, s, text_subject, slot, held);
            }
            case Action::drop_staged: {
                const int err = drop_held(staged(), held);
                return follow(a, found_by(err, false), err, s, text_subject, slot, held);
            }
            case Action::keep_then_place:
                return follow(a, keep_beside(c_.tree, c_.kept, f_.path) ? Found::made : Found::refused, 0, s,
                              text_subject, slot, held);
            case Action::unlink:
                c_.tree.unlink_file(f_.path);
                return Next::done;
            // Then what the run folder holds and the name are looked at again: the name may hold the old
            // text still. What was parked is followed by the rows of the text.
            case Action::drop_held:
            case Action::drop_aside: {
                const int err = drop_held(slot, held);
                if (a == Action::drop_aside) s = text_subject;
                return follow(a, found_by(err, false), err, s, text_subject, slot, held);
            }
            case Action::keep_held:
            case Action::keep_aside: {
                const TreeWriter::NameTaken taken = keep_held(slot, held);
                if (a == Action::keep_aside && taken.result == TreeWriter::NameTaken::placed)
                    s = text_subject;
                return follow(a, found_of(taken), taken.error, s, text_subject, slot, held);
            }
            case Action::to_text:
                s = text_subject;
                return Next::look_again;
            case Action::to_aside:
                s = Subject::aside;
                return Next::look_again;
            case Action::put_back: {
                const TreeWriter::NameTaken taken = take_name(parking(), f_.path, false);
                return follow(a, found_of(taken), taken.error, s, text_subject, slot, held);
            }
            case Action::name_kept:
                c_.kept.files.push_back({f_.path, {}});
                return Next::done;
            case Action::name_unplaced:
                name_unplaced();
                return Next::done;
            // Staged again, then placed by the rows of a staged text: what stands at the name then is
            // displaced into the run folder, or kept beside it, as at any placing.
            case Action::make_again:
            case Action::copy_text:
                return follow(a, stage_made_again(held) ? Found::made : Found::failed, 0, s, text_subject,
                              slot, held);
            case Action::replace: {
                const RunEntry at = staged();
                core::UniqueFd replaced;
                c_.tree.rename_from(at.dir, at.name, f_.path, &replaced);
                if (replaced.valid()) c_.syncs.release(std::move(replaced));
                return Next::done;
            }
            default:
                throw no_step_error(c_.journal_shown, f_.path);
        }
    }
};

// What an earlier redo of the change kept before it was cut short, named again while it is there.
void name_kept_earlier(TreeWriter& tree, const Journal& j, KeptFiles& kept,
                       const std::string& journal_shown) {
    for (const auto& [path, orig] : j.kept) {
        const At at = anything_at(tree, orig.empty() ? path : orig);
        switch (action_for(Phase::committed, Folders::any, Subject::kept_earlier, Held::any, at,
                           journal_shown, path)) {
            case Action::name_kept:
                kept.files.push_back({path, orig});
                break;
            case Action::leave:
                break;
            default:
                throw no_step_error(journal_shown, path);
        }
    }
}

// The folders a change makes, each by the row of what stands at its name: made where nothing is,
// left where it is a folder; what else stands there (a file put there since) moves beside it as
// "{name}.orig" first. What the user may not move (another user's file in a shared folder with the
// sticky bit) is left and named: the folders it leaves unmade are returned, and nothing below them
// is made.
std::vector<std::string> make_dirs(TreeWriter& tree, const Journal& j, KeptFiles& kept,
                                   const std::string& journal_shown) {
    std::vector<std::string> unmade;
    for (const std::string& d : j.dirs) {
        At at = At::below_left;
        if (!below_any(d, unmade)) {
            const Kind kind = tree.kind_of(d);
            at = kind == Kind::none ? At::nothing : kind == Kind::dir ? At::folder : At::other;
        }
        switch (action_for(Phase::committed, Folders::any, Subject::folder_made, Held::any, at, journal_shown,
                           d)) {
            case Action::make_folder:
                tree.create_dirs(d);
                break;
            case Action::keep_then_make:
                if (!keep_beside(tree, kept, d)) {
                    name_left(tree, kept, d, true);
                    unmade.push_back(d);
                    break;
                }
                tree.create_dirs(d);
                break;
            case Action::leave:
                break;
            default:
                throw no_step_error(journal_shown, d);
        }
    }
    return unmade;
}

// The folders of `paths` by the rows of `subject`: each folder a file takes, and each a change that
// places nothing more made, goes when it is empty (`remove_if_empty`); above each file removed, the
// folders that are empty now go (`prune`).
void remove_empty_folders(TreeWriter& tree, Subject subject, const std::vector<std::string>& paths,
                          const std::string& journal_shown) {
    for (const std::string& d : paths) {
        switch (action_for(Phase::committed, Folders::any, subject, Held::any, At::any, journal_shown, d)) {
            case Action::remove_if_empty:
                tree.remove_dir_if_empty(d);
                break;
            case Action::prune:
                tree.prune_dirs(d);
                break;
            default:
                throw no_step_error(journal_shown, d);
        }
    }
}

}  // namespace

Way placing_way(dev_t device) {
    const std::lock_guard lock(ways_mutex);
    const auto it = ways.find(device);
    return it == ways.end() ? Way::flags : it->second;
}

void record_placing_way(dev_t device, Way way) {
    const std::lock_guard lock(ways_mutex);
    ways[device] = way;
}

void KeptFiles::before_keeping(const std::string& path, const std::string& orig) {
    if (journal == nullptr) return;
    journal->kept.emplace_back(path, orig);
    if (journal->journaled && tree != nullptr) write_journal(*tree, *journal);
}

KeptFiles redo(TreeWriter& tree, SyncBatch& syncs, Journal& j, RunFolders& folders, Action how,
               const std::function<void()>& beside_syncs) {
    const std::string journal_shown = shown_folder(tree.shown(in_state(kJournalFile)));
    if (how != Action::redo_staged && how != Action::redo && how != Action::redo_reading)
        throw no_step_error(journal_shown, {});
    KeptFiles kept;
    kept.journal = &j;
    kept.tree = &tree;
    name_kept_earlier(tree, j, kept, journal_shown);
    ChangeRedo c{tree, j, folders, kept, syncs, journal_shown, TextMaker(tree, j, folders)};
    std::vector<std::string> unmade;
    // Removals first, so that a folder whose name a file takes is empty and goes; then the folders the
    // new files need, then each new text, then the folders the removals emptied.
    std::vector<std::string> removed;
    for (const JournalFile& f : j.files) {
        if (f.write) continue;
        FileRedo(c, f, false).run(how);
        removed.push_back(f.path);
    }
    remove_empty_folders(tree, Subject::folder_taken, j.gone_dirs, journal_shown);
    unmade = make_dirs(tree, j, kept, journal_shown);
    for (const JournalFile& f : j.files) {
        if (f.write) FileRedo(c, f, below_any(f.path, unmade)).run(how);
    }
    remove_empty_folders(tree, Subject::folder_emptied, removed, journal_shown);
    // Each named once.
    std::set<std::pair<std::string, std::string>> named;
    std::erase_if(kept.files, [&](const KeptFile& k) { return !named.emplace(k.path, k.orig).second; });
    std::set<std::string> changed = changed_folders(j);
    for (const KeptFile& k : kept.files) changed.emplace(split_rel(k.orig).first);
    if (beside_syncs) {
        // The syncs mostly wait on the disk: the work beside them takes the time they leave. That work
        // is done here, where the run's memory is: a thread of its own would take fresh memory.
        core::Beside syncing([&] { sync_folders(tree, syncs, changed); });
        beside_syncs();
        syncing.finish();
    } else {
        sync_folders(tree, syncs, changed);
    }
    kept.journal = nullptr;
    kept.tree = nullptr;
    return kept;
}

KeptFiles keep_as_it_stands(TreeWriter& tree, SyncBatch& syncs, Journal& j, RunFolders& folders) {
    KeptFiles kept;
    kept.journal = &j;
    kept.tree = &tree;
    const std::string journal_shown = shown_folder(tree.shown(in_state(kJournalFile)));
    name_kept_earlier(tree, j, kept, journal_shown);
    ChangeRedo c{tree, j, folders, kept, syncs, journal_shown, TextMaker(tree, j, folders)};
    c.place = false;
    for (const JournalFile& f : j.files) {
        if (working_file(f.path)) FileRedo(c, f, false).run(Action::redo_reading);
    }
    // The folders it made, still empty, go, the innermost first.
    remove_empty_folders(tree, Subject::unplaced_folder, {j.dirs.rbegin(), j.dirs.rend()}, journal_shown);
    std::set<std::string> changed;
    for (const KeptFile& k : kept.files) changed.emplace(split_rel(k.orig.empty() ? k.path : k.orig).first);
    sync_folders(tree, syncs, changed);
    kept.journal = nullptr;
    kept.tree = nullptr;
    return kept;
}

void finish(TreeWriter& tree, const Journal& j, RunFolders& folders) {
    // Everything is in place, and the journal says so before anything of the run goes: a run folder
    // gone while it says only "committed" was gone before its texts were placed.
    // A mark that cannot be written (a disk full, no memory) does not keep the folders: a later run
    // that finds them gone looks at each name, and finds its text placed.
    if (j.journaled && j.phase != kPlaced) {
        Journal placed = j;
        placed.phase = kPlaced;
        try {
            write_journal(tree, placed);
        } catch (...) {
        }
    }
    // The run's own folders on other file systems, which no later run would look for without the
    // journal, go before it; the run folder in the state folder after it.
    RunFolders own_only;
    own_only.own = std::move(folders.own);
    remove_run_folders(tree, j, own_only, false);
    if (j.journaled) tree.unlink_file(in_state(kJournalFile));
    remove_run_folders(tree, j, folders, true);
}

}  // namespace transaction
}  // namespace cv::commands
