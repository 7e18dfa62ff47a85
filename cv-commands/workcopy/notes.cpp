// What the runs of a change say of it on standard error: what a later run did to it, what it kept,
// left or could not place, and why a change cannot be completed, each with the way on.
#include "cv-commands/workcopy/notes.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <string>
#include <vector>

#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {

namespace {

// ---- Notes ---------------------------------------------------------------------------------------

// More names than this make a note longer than a screen: it gives their count and the first
// `kFirstFew`, and lists them all in the state folder's "kept-files".
constexpr std::size_t kScreenful = 20;
constexpr std::size_t kFirstFew = 10;
constexpr std::string_view kKeptList = "kept-files";
constexpr std::string_view kUnplacedList = "unplaced-files";

// A name as a note shows it, on its one line.
std::string note_name(std::string_view name) {
    std::string out;
    for (const char c : name) {
        if (c == '\n') {
            out += "\\x0a";
        } else {
            out += c;
        }
    }
    return out;
}

// A kept file as a note and the list show it: its name, and the "{name}.orig" beside it.
std::string kept_entry(const KeptFile& k) {
    if (k.orig.empty()) return note_name(k.path);
    return fmt::format("{} ({} beside it{})", note_name(k.path), note_name(k.orig),
                       k.unread ? ", unread: an I/O error" : "");
}

// Writes `entries` to the state folder's list `list`, one on a line; its display form, or nothing
// when there is no state folder to write it in (or the write fails: the note still gives the first
// few).
std::string write_kept_list(const WorkingRoot& root, const std::vector<std::string>& entries,
                            std::string_view list) noexcept {
    try {
        TreeWriter tree(root);
        if (tree.kind_of(kStateDir) != Kind::dir) return {};
        std::string text;
        for (const std::string& e : entries) text += e + "\n";
        const std::string rel = in_state(list);
        tree.replace_file(rel, text);
        return tree.shown(rel);
    } catch (...) {
        // No list to point to (a state folder that cannot be written, no memory): the note still
        // names the first few, and says nothing of a list.
        return {};
    }
}

// Where `entries` are more than a screenful: all of them written to the state folder's list `list`,
// `entries` cut to the first few, and the words that say so ("all listed in {file}; the first 10
// here"); none where they fit on a screen.
std::optional<std::string> cut_to_screen(const WorkingRoot& root, std::vector<std::string>& entries,
                                         std::string_view list) {
    if (entries.size() <= kScreenful) return std::nullopt;
    const std::string listed = write_kept_list(root, entries, list);
    entries.resize(kFirstFew);
    return fmt::format("{}the first {} here",
                       listed.empty() ? std::string() : fmt::format("all listed in {}; ", lossy_utf8(listed)),
                       kFirstFew);
}

// A working file left as it stood, on its line: what is there, whose, and what the change did not do.
std::string left_line(const LeftFile& l) {
    if (l.what.empty())
        return fmt::format(
            "note: {}: corvalctl may not make it in its folder; the new text is not written there "
            "(`status` shows the file as removed)",
            note_name(l.path));
    // The user's own file may be one no one may change (`chattr +i`), never another's.
    const std::string whose =
        l.owner == ::geteuid() ? std::string("yours") : fmt::format("{}'s", user_display_name(l.owner));
    return fmt::format("note: {}: {} of {} stands there, which corvalctl may not {}; {}", note_name(l.path),
                       l.what, whose, l.write ? "replace" : "remove",
                       l.write ? "the new text is not written there (`status` shows the file as changed)"
                               : "it stays, though the change removes it");
}

// What the note on files whose new texts are lost says of them after "each stays as it stands": what
// they hold, and how the user carries an edit onto the revision rather than submit a file that would
// undo it.
std::string unplaced_advice(std::optional<std::int64_t> revision) {
    if (!revision) return " (`corvalctl diff` shows how it differs from the base)";
    return fmt::format(
        ", as it was before r{0} with any edit of yours (submitted so, it would undo r{0}'s changes to it: "
        "copy it aside, take r{0}'s text with `corvalctl restore --revision {0} FILE`, then carry your "
        "edits onto it)",
        *revision);
}

// The run folders the texts of `unplaced` were staged in, each once: "A" or "A and B".
std::string unplaced_folders(const std::vector<UnplacedFile>& unplaced) {
    std::vector<std::string> folders;
    for (const UnplacedFile& u : unplaced) {
        std::string shown = shown_folder(u.folder);
        if (std::find(folders.begin(), folders.end(), shown) == folders.end())
            folders.push_back(std::move(shown));
    }
    std::string out;
    for (std::size_t i = 0; i < folders.size(); ++i) {
        out += (i == 0 ? "" : i + 1 == folders.size() ? " and " : ", ") + folders[i];
    }
    return out;
}

// " (and N other file(s))" after the first of `count` files named.
std::string and_others(std::size_t count) {
    return count > 1 ? fmt::format(" (and {} other file(s))", count - 1) : std::string();
}

}  // namespace

void say(const std::string& line) noexcept {
    const std::string text = terminal_safe_text(line) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, text.data(), text.size());
}

std::string unmounted_text(TreeWriter& tree, const fs::path& root, const Journal& j, const OwnFolder& o) {
    std::vector<const JournalFile*> there;
    for (const JournalFile& f : j.files) {
        const std::string& in = f.write ? f.staged : f.parking;
        if (!in.empty() && split_rel(in).first == o.path()) there.push_back(&f);
    }
    const auto shown = [](const fs::path& p) { return shown_folder(p); };
    const std::string dir = shown(tree.shown(o.dir));
    const std::string own = shown(tree.shown(o.path()));
    const std::string first = there.empty() ? std::string() : shown(tree.shown(there.front()->path));
    return fmt::format(
        "the interrupted `{}` in {} cannot be completed: it staged {}{} in {}, on the file system then at "
        "{}, which is not there now; nothing was changed: mount that file system at {} again and run "
        "corvalctl again (if it is gone for good, {})",
        j.command, shown(root), there.empty() ? std::string("files") : first, and_others(there.size()), own,
        dir, dir, fresh_copy_advice(j.revision));
}

std::string fresh_copy_advice(std::optional<std::int64_t> revision) {
    if (!revision)
        return "pull into an empty folder (`corvalctl spec pull DIR`) and copy the files you changed there";
    return fmt::format(
        "pull r{} into an empty folder (`corvalctl spec pull --revision {} DIR`) and copy the files you "
        "changed there",
        *revision, *revision);
}

std::string gone_text(TreeWriter& tree, const fs::path& root, const Journal& j, const std::string& folder,
                      GoneBase base) {
    const std::string start =
        fmt::format("the interrupted `{}` in {} cannot be completed: the texts it staged in {} are not there",
                    j.command, shown_folder(root), shown_folder(tree.shown(folder)));
    if (base == GoneBase::untouched)
        return fmt::format(
            "{}; the working copy stays on its base as it stands (`status` shows what differs from it); run "
            "`corvalctl {}` again",
            start, j.command);
    // A restore moves no base: the revision its texts are of.
    const std::optional<std::int64_t> revision = j.revision ? j.revision : j.texts_revision;
    const std::string_view held =
        base == GoneBase::texts_lost ? "" : ", and its base copy holds some of them already";
    if (!revision) return fmt::format("{}{}; {}", start, held, fresh_copy_advice({}));
    // Either fetches the revision's texts again where a change needs them; run again, it goes on as the
    // change would have.
    const bool fetches = j.command == "spec pull" || j.command == "rebase";
    return fmt::format("{}{}; `corvalctl {}` fetches r{}'s texts again and completes it", start, held,
                       fetches ? j.command : std::string("spec pull"), *revision);
}

std::string shown_folder(const fs::path& p) {
    fs::path n = p.lexically_normal();
    if (!n.has_filename() && n != n.root_path()) n = n.parent_path();
    return escaped_utf8(n.native());
}

void note(const WorkingRoot& root, std::string_view what, std::string_view command, const KeptFiles& kept,
          const std::vector<std::string>& conflicts, bool failed) noexcept {
    try {
        // A change cleared before its commit had changed nothing of the user's; one completed after it
        // was cut short by a kill, or by a failure its run said.
        const std::string shown_root = escaped_utf8(root.root.native());
        std::string line =
            what.empty() ? std::string("note")
            : what == "cleared"
                ? fmt::format("note: cleared the interrupted `{}` in {}; nothing of yours had changed",
                              command, shown_root)
            : failed ? fmt::format("note: {} the `{}` that failed in {}", what, command, shown_root)
                     : fmt::format("note: {} the interrupted `{}` in {}", what, command, shown_root);
        std::vector<std::string> entries;
        bool with_orig = false;
        bool unread = false;
        for (const KeptFile& k : kept.files) {
            entries.push_back(kept_entry(k));
            with_orig = with_orig || !k.orig.empty();
            unread = unread || k.unread;
        }
        // A file whose text could not be read is not known to be edited.
        const std::string_view kept_what = unread ? "edited since or unread" : "edited since";
        if (!entries.empty()) line += what.empty() ? ":" : ";";
        // On the note's line, but for a file with its "{name}.orig" among several, or a screenful.
        const bool one_line = entries.size() <= kScreenful && (!with_orig || entries.size() == 1);
        const std::size_t count = entries.size();
        if (const std::optional<std::string> cut = cut_to_screen(root, entries, kKeptList)) {
            line += fmt::format(" kept {} files {} ({}):", count, kept_what, *cut);
        } else if (!entries.empty()) {
            line += fmt::format(" kept the files {}:", kept_what);
        }
        for (std::size_t i = 0; i < entries.size(); ++i)
            line += (one_line ? (i == 0 ? " " : ", ") : "\n  ") + entries[i];
        if (!what.empty() || !entries.empty()) say(line);
        for (const LeftFile& l : kept.left) say(left_line(l));
        // The base copy's files whose texts could not be made again, by their paths in the revision.
        std::vector<UnplacedFile> working;
        std::string base_lines;
        for (const UnplacedFile& u : kept.unplaced) {
            if (const std::optional<std::string> in_revision = out_of_base(u.path)) {
                base_lines += "\n  " + note_name(*in_revision);
            } else if (working_file(u.path)) {
                working.push_back(u);
            }
        }
        if (!base_lines.empty())
            say("note: the base copy's texts of these files could not be made again; each stays as it was:" +
                base_lines);
        if (!working.empty()) {
            std::vector<std::string> unplaced;
            for (const UnplacedFile& u : working) unplaced.push_back(note_name(u.path));
            const std::size_t count = unplaced.size();
            const std::optional<std::string> cut = cut_to_screen(root, unplaced, kUnplacedList);
            const std::string folders = unplaced_folders(working);
            const std::string advice = unplaced_advice(working.front().revision);
            std::string lines =
                cut ? fmt::format(
                          "note: the texts the change staged in {} for {} files are lost and could not be "
                          "made again; each stays as it stands{} ({}):",
                          folders, count, advice, *cut)
                    : fmt::format(
                          "note: the texts the change staged in {} for these files are lost and could not be "
                          "made again; each stays as it stands{}:",
                          folders, advice);
            for (const std::string& e : unplaced) lines += "\n  " + e;
            say(lines);
        }
        if (!conflicts.empty()) {
            std::string lines =
                fmt::format("note: it left {} file(s) with conflict markers:", conflicts.size());
            for (const std::string& path : conflicts) lines += "\n  " + note_name(path);
            say(lines);
        }
    } catch (...) {
        // A note that cannot be made (no memory) is not the run's failure.
    }
}

}  // namespace transaction
}  // namespace cv::commands
