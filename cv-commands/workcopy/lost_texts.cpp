// Texts of a committed change that are lost from its run folders: made again from what the journal
// names, staged again as every text is, and counted for the run that decides whether the change can
// be completed from what is at hand.
#include "cv-commands/workcopy/lost_texts.hpp"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <utility>

#include "cv-commands/system/made_access.hpp"
#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/file_looks.hpp"
#include "cv-commands/workcopy/map_merge.hpp"
#include "cv-commands/workcopy/stager.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/staged_file.hpp"

namespace cv::commands::transaction {

namespace {

std::optional<std::string> checked(const JournalFile& f, std::optional<std::string> text) {
    return text && text_digest(*text) == f.digest ? std::move(text) : std::nullopt;
}

// A text of a path as the revision `fetched` holds it (none: not in it), where it was fetched.
using Side = std::optional<std::optional<std::string>>;
Side fetched_side(const std::map<std::string, std::string>* fetched, const std::string& path) {
    if (fetched == nullptr) return std::nullopt;
    const auto it = fetched->find(path);
    return it == fetched->end() ? std::optional<std::string>() : std::optional(it->second);
}

}  // namespace

TextMaker::TextMaker(TreeWriter& tree, const Journal& j, const RunFolders& folders)
    : tree_(tree), j_(j), folders_(folders) {
    for (const JournalFile& f : j.files) {
        by_path_.emplace(f.path, &f);
        if (f.write) by_digest_.emplace(f.digest, &f);
    }
}

std::optional<std::string> TextMaker::text_for(const JournalFile& f) {
    try {
        if (f.path == in_state(kBaseInfoFile)) return base_info_again(f);
        // A base file's text is the revision's; a working file's the revision its texts are of, or (a
        // journal of the version before names no other) the revision fetched for the base copy.
        const std::optional<std::string> in_revision = out_of_base(f.path);
        const bool working = working_file(f.path);
        for (const std::map<std::string, std::string>* fetched : {in_revision ? folders_.fetched
                                                                  : working   ? folders_.fetched_texts
                                                                              : nullptr,
                                                                  working ? folders_.fetched : nullptr}) {
            if (fetched == nullptr) continue;
            const auto it = fetched->find(in_revision ? *in_revision : f.path);
            if (it == fetched->end()) continue;
            if (auto text = checked(f, it->second)) return text;
        }
        if (auto text = same_text_elsewhere(f)) return text;
        if (working && j_.base_revision && j_.texts_revision) return merged_again(f);
    } catch (const Error&) {
        // What cannot be read is not at hand.
    }
    return std::nullopt;
}

std::optional<std::string> TextMaker::base_info_again(const JournalFile& f) {
    const std::optional<std::string> now = tree_.read_text(f.path);
    if (!now || !j_.revision) return std::nullopt;
    BaseInfo info = base_info_from_slice(*now);
    info.revision = *j_.revision;
    if (auto text = checked(f, base_info_json_text(info) + "\n")) return text;
    info.change_set.reset();
    return checked(f, base_info_json_text(info) + "\n");
}

// Where another file of the change is given the same text: at its name, or staged in a run folder
// still there.
std::optional<std::string> TextMaker::same_text_elsewhere(const JournalFile& f) {
    const auto [first, last] = by_digest_.equal_range(f.digest);
    for (auto it = first; it != last; ++it) {
        const JournalFile& g = *it->second;
        if (&g == &f) continue;
        if (auto text = checked(f, tree_.read_text(g.path))) return text;
        const auto [dir, name] = folders_.of(j_, g.staged);
        if (dir < 0) continue;
        BoundedText staged = read_file_within(dir, name, kStagedTextLimit, tree_.shown(g.staged));
        if (!staged.over) {
            if (auto text = checked(f, std::move(staged.text))) return text;
        }
    }
    return std::nullopt;
}

// The rebase's merge of the working file `f` made again: the base copy's text it was computed from
// (fetched again, or the base copy's file while it still holds it), the working file's text while it
// holds what the change was computed from, and the revision's text (fetched again, or the new base
// copy's).
std::optional<std::string> TextMaker::merged_again(const JournalFile& f) {
    std::optional<std::string> ours;
    if (f.old) {
        ours = tree_.read_text(f.path);
        if (!ours || text_digest(*ours) != f.was) return std::nullopt;
    }
    const std::string base_path = in_base(f.path);
    const auto entry = by_path_.find(base_path);
    const JournalFile* new_base = entry == by_path_.end() ? nullptr : entry->second;
    const std::optional<std::string> base_now = tree_.read_text(base_path);
    std::vector<std::optional<std::string>> befores;
    std::vector<std::optional<std::string>> theirs;
    if (Side side = fetched_side(folders_.fetched_before, f.path)) befores.push_back(std::move(*side));
    befores.push_back(base_now);
    if (Side side = fetched_side(folders_.fetched_texts, f.path)) theirs.push_back(std::move(*side));
    if (new_base == nullptr) {
        theirs.push_back(base_now);  // the base copy's file is the revision's
    } else if (!new_base->write) {
        theirs.push_back(std::nullopt);  // the revision has no such file
    } else if (std::optional<std::string> text = text_for(*new_base)) {
        theirs.push_back(std::move(text));
    }
    for (const std::optional<std::string>& before : befores) {
        for (const std::optional<std::string>& their : theirs) {
            SpecFileMap base;
            SpecFileMap working;
            SpecFileMap server;
            if (before) base.emplace(f.path, *before);
            if (ours) working.emplace(f.path, *ours);
            if (their) server.emplace(f.path, *their);
            MergeOutcome merged = merge_file_maps(base, working, server, *j_.texts_revision);
            const auto it = merged.files.find(f.path);
            if (it == merged.files.end() || !it->second) continue;
            if (auto text = checked(f, std::move(*it->second))) return text;
        }
    }
    return std::nullopt;
}

bool stage_again(TreeWriter& tree, Journal& j, RunFolders& folders, const JournalFile& f,
                 const std::string& text) {
    RunEntry e = run_entry(folders, j, f.staged);
    if (e.dir < 0) {
        if (!make_folder_again(tree, j, folders, std::string(split_rel(f.staged).first))) return false;
        e = run_entry(folders, j, f.staged);
        if (e.dir < 0) return false;
    }
    const std::string shown = tree.shown(f.path);
    const std::string written(split_rel(beside_staged(f.staged, kWritten)).second);
    // What a run cut short while it wrote it left.
    if (::unlinkat(e.dir, written.c_str(), 0) != 0 && errno != ENOENT) throw io_error(shown, errno);
    const auto [dir, name] = split_rel(f.path);
    const int name_dir = tree.folder_fd(dir);
    const std::optional<struct stat> at = tree.stat_of(f.path);
    std::optional<FileAccess> replaced;
    if (at && S_ISREG(at->st_mode))
        replaced = FileAccess{at->st_mode, at->st_gid, access_acl_of(name_dir, std::string(name))};
    core::UniqueFd fd = make_staged_file(
        f.path, shown, replaced, name_dir,
        [&] { return name_dir >= 0 ? folder_gives(name_dir) : FolderGives{}; }, e.dir, written,
        [&](int err) { throw io_error(shown, err); });
    if (const int err = core::write_all(fd.get(), text)) throw writing_file_error(shown, errno_text(err));
    if (::fdatasync(fd.get()) != 0) throw writing_file_error(shown, errno_text(errno));
    fd.reset();
    if (::renameat(e.dir, written.c_str(), e.dir, e.name.c_str()) == 0) return true;
    // A folder at the staged name is not the run's to replace.
    const int err = errno;
    ::unlinkat(e.dir, written.c_str(), 0);
    if (err == EISDIR || err == ENOTEMPTY || err == EEXIST) return false;
    throw io_error(shown, err);
}

LostTexts lost_texts(TreeWriter& tree, const Journal& j, const RunFolders& folders) {
    LostTexts out;
    TextMaker maker(tree, j, folders);
    const std::string journal_shown = tree.shown(in_state(kJournalFile));
    for (const JournalFile& f : j.files) {
        if (!f.write) {
            // A removal done, or begun: the name no longer holds the file it removes (a folder the
            // change makes may stand there).
            const bool there = working_file(f.path) ? f.old && !f.was.empty() && tree.holds(f.path, f.was)
                                                    : tree.kind_of(f.path) == Kind::file;
            out.placed = out.placed || !there;
            continue;
        }
        // Classed as the redo classes it: lost where its row makes it again.
        const bool working = working_file(f.path);
        const HeldLook held = look_held(tree, j, folders, f, run_entry(folders, j, f.staged), HeldAs::staged);
        const At at = look_at(tree, j, f, held.staged);
        // Placed: its name holds it, or the run folder shows it placed, or holds what its placing displaced
        // while the name no longer holds the old text.
        out.placed = out.placed || at == At::placed || held.held == Held::empty ||
                     (working && (held.held == Held::was || held.held == Held::other) && at != At::was);
        const Action action =
            action_for(Phase::committed, Folders::any, working ? Subject::new_text : Subject::state_text,
                       held.held, at, journal_shown, f.path);
        if ((action != Action::make_again && action != Action::copy_text) || held.text || maker.text_for(f))
            continue;
        if (working) {
            out.working.push_back(f.path);
            continue;
        }
        out.base_info = out.base_info || f.path == in_state(kBaseInfoFile);
        if (std::optional<std::string> path = out_of_base(f.path)) out.base.push_back(std::move(*path));
    }
    return out;
}

Folders folders_found(TreeWriter& tree, const Journal& j, const FoundRunFolders& found, LostTexts* lost,
                      bool fetched) {
    if (!found.unmounted.empty()) return Folders::away;
    const Folders as_found = found.copied ? Folders::copied : found.gone ? Folders::gone : Folders::found;
    if (j.phase != kCommitted) return as_found;
    // Each text the change staged: in its run folder, placed, or made again from what is at hand; else
    // the change cannot be completed from what is here.
    LostTexts texts = lost_texts(tree, j, found.folders);
    Folders out = as_found;
    if (fetched) {
        // What the revision's texts fetched again cannot make stays as it stands, named by the redo.
    } else if (!texts.base.empty() || texts.base_info) {
        out = texts.placed ? Folders::base_torn : Folders::base_lost;
    } else if (!texts.working.empty() && (j.texts_revision || j.revision)) {
        out = texts.placed ? Folders::texts_lost : Folders::base_lost;
    }
    if (lost != nullptr) *lost = std::move(texts);
    return out;
}

}  // namespace cv::commands::transaction
