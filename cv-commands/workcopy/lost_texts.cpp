#include "cv-commands/workcopy/lost_texts.hpp"

#include <fcntl.h>
#include <sys/stat.h>

#include <algorithm>
#include <utility>

#include "cv-commands/workcopy/base_info.hpp"
#include "cv-commands/workcopy/map_merge.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"

namespace cv::commands::transaction {

namespace {

// Well above any text a change stages.
constexpr std::size_t kStagedTextLimit = std::size_t{1} << 30;

// Whether the run folder entry `name` in `dir` holds a text with the digest `digest`.
bool staged_holds(int dir, const std::string& name, const std::string& digest, const std::string& shown) {
    core::UniqueFd fd(::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC));
    struct stat st {};
    return fd.valid() && ::fstat(fd.get(), &st) == 0 && S_ISREG(st.st_mode) &&
           digest_from_start(fd.get(), shown) == digest;
}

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
        const std::optional<std::string> in_revision = out_of_base(f.path);
        const std::map<std::string, std::string>* fetched = in_revision            ? folders_.fetched
                                                            : working_file(f.path) ? folders_.fetched_texts
                                                                                   : nullptr;
        if (fetched != nullptr) {
            const auto it = fetched->find(in_revision ? *in_revision : f.path);
            if (it != fetched->end()) {
                if (auto text = checked(f, it->second)) return text;
            }
        }
        if (auto text = same_text_elsewhere(f)) return text;
        if (working_file(f.path) && j_.base_revision && j_.texts_revision) return merged_again(f);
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

bool shown_placed(const Journal& j, const RunFolders& folders, const JournalFile& f) {
    if (!working_file(f.path)) return false;
    const auto [dir, name] = folders.of(j, displaced_beside(f.staged));
    struct stat st {};
    if (dir < 0) return false;
    return ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ||
           std::any_of(j.kept.begin(), j.kept.end(), [&](const auto& k) { return k.first == f.path; });
}

LostTexts lost_texts(TreeWriter& tree, const Journal& j, const RunFolders& folders) {
    LostTexts out;
    TextMaker maker(tree, j, folders);
    for (const JournalFile& f : j.files) {
        if (!f.write) {
            // A removal done, or begun: the name no longer holds the file it removes (a folder the
            // change makes may stand there).
            const bool there = working_file(f.path) ? f.old && !f.was.empty() && tree.holds(f.path, f.was)
                                                    : tree.kind_of(f.path) == Kind::file;
            out.placed = out.placed || !there;
            continue;
        }
        const auto [dir, name] = folders.of(j, f.staged);
        struct stat st {};
        const bool staged_there =
            dir >= 0 && ::fstatat(dir, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISREG(st.st_mode);
        if (tree.holds(f.path, f.digest)) {
            out.placed = true;
            continue;
        }
        if (staged_there && staged_holds(dir, name, f.digest, tree.shown(f.path))) continue;
        if (!working_file(f.path)) {
            if (maker.text_for(f)) continue;
            out.base_info = out.base_info || f.path == in_state(kBaseInfoFile);
            if (std::optional<std::string> path = out_of_base(f.path)) out.base.push_back(std::move(*path));
            continue;
        }
        // Shown placed by its run folder (what placing it displaced is there, at the staged name of a
        // file it replaces or as "d{n}", or was kept beside the name): only the text the change was
        // computed from, put back at the name, is replaced. Else a free name takes the text too;
        // anything else stays as it stands. Something else staged, the name holding the text the change
        // was computed from, is not taken to show the text placed (a copy's staged text cut short).
        const bool at_was = f.old && !f.was.empty() && tree.holds(f.path, f.was);
        const bool shown = (staged_there && f.old && !at_was) || shown_placed(j, folders, f);
        out.placed = out.placed || shown;
        if (!at_was && (shown || tree.kind_of(f.path) != Kind::none)) continue;
        if (!maker.text_for(f)) out.working.push_back(f.path);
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
    if (!texts.base.empty() || texts.base_info) {
        out = texts.placed ? Folders::base_torn : Folders::base_lost;
    } else if (!texts.working.empty() && !fetched && j.texts_revision) {
        out = texts.placed ? Folders::texts_lost : Folders::base_lost;
    }
    if (lost != nullptr) *lost = std::move(texts);
    return out;
}

}  // namespace cv::commands::transaction
