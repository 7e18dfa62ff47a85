#include "cv-commands/workcopy/journal.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <functional>
#include <map>
#include <mutex>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {

namespace {

// The letters of the run's staged files: a new text, an original's second name, a file taken out of
// the way.
constexpr char kStagedLetters[] = {'t', 'o', 'd'};

// Well above what a change of a hundred thousand files writes.
constexpr std::size_t kJournalLimit = 32u << 20;

std::string journal_text(const Journal& j) {
    nlohmann::json files = nlohmann::json::array();
    for (const JournalFile& f : j.files) {
        files.push_back({{"path", f.path},
                         {"write", f.write},
                         {"old", f.old},
                         {"temp", f.temp},
                         {"save", f.save},
                         {"digest", f.digest},
                         {"size", f.size},
                         {"was", f.was}});
    }
    nlohmann::json folders = nlohmann::json::array();
    for (const FolderId& id : j.root_folders) folders.push_back({{"dev", id.dev}, {"ino", id.ino}});
    nlohmann::json doc{{"format", j.format},
                       {"command", j.command},
                       {"phase", j.phase},
                       {"pid", j.pid},
                       {"staging", j.staging},
                       {"fresh", j.fresh},
                       {"revision", j.revision ? nlohmann::json(*j.revision) : nlohmann::json(nullptr)},
                       {"root_folders", std::move(folders)},
                       {"dirs", j.dirs},
                       {"gone_dirs", j.gone_dirs},
                       {"files", std::move(files)}};
    if (j.format == kFormatBeside) {
        nlohmann::json beside = nlohmann::json::array();
        for (const BesideFolder& b : j.beside) beside.push_back(b.dir);
        doc["beside"] = std::move(beside);
    } else if (j.format == kFormatOwnFolders) {
        nlohmann::json beside = nlohmann::json::array();
        for (const BesideFolder& b : j.beside)
            beside.push_back({{"dir", b.dir}, {"name", b.name}, {"dev", b.at.dev}, {"ino", b.at.ino}});
        doc["beside"] = std::move(beside);
    }
    return doc.dump() + "\n";
}

// A root-relative path the journal may name for a working file or folder: plain names only, none
// beginning with "." (no spec path does, and the state and the temporaries all do), so no step of a
// recovery leaves the working tree.
bool plain_relative(std::string_view rel) {
    if (rel.empty()) return false;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', pos);
        const std::string_view name =
            rel.substr(pos, slash == std::string_view::npos ? rel.npos : slash - pos);
        if (name.empty() || name.starts_with('.') || name.find('\0') != name.npos) return false;
        if (slash == std::string_view::npos) return true;
        pos = slash + 1;
    }
}

// A folder of the working tree: the root ("") or a plain path below it.
bool working_folder(std::string_view rel) {
    return rel.empty() || plain_relative(rel);
}

// A path a journal of the present format may name: a working file or folder, the base copy, one of
// its files or folders, or base.json.
bool change_path(std::string_view rel) {
    const std::string base = in_state(kBaseDir);
    if (rel == base || rel == in_state(kBaseInfoFile)) return true;
    if (rel.starts_with(base + "/")) return plain_relative(rel.substr(base.size() + 1));
    return plain_relative(rel);
}

// Whether `name` is "{pid}-{n}" of the process `pid` (any process when `pid` is 0).
bool run_counter(std::string_view name, std::int64_t pid) {
    const auto digits = [](std::string_view t) {
        return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
    };
    const auto dash = name.find('-');
    if (dash == name.npos || !digits(name.substr(0, dash)) || !digits(name.substr(dash + 1))) return false;
    return pid == 0 || name.substr(0, dash) == std::to_string(pid);
}

// Whether `name` is a staged state folder ".corvalith.{pid}-{n}.new" of the run `pid` (any: 0).
bool staged_folder_name(std::string_view name, std::int64_t pid = 0) {
    return name.size() > kStagedPrefix.size() + kStagedSuffix.size() && name.starts_with(kStagedPrefix) &&
           name.ends_with(kStagedSuffix) &&
           run_counter(
               name.substr(kStagedPrefix.size(), name.size() - kStagedPrefix.size() - kStagedSuffix.size()),
               pid);
}

// Whether `name` is a run folder "run.{pid}-{n}" of the run `pid` (any: 0).
bool run_folder_name(std::string_view name, std::int64_t pid = 0) {
    return name.starts_with(kRunPrefix) && run_counter(name.substr(kRunPrefix.size()), pid);
}

// Whether `name` is "{letter}{n}".
bool letter_and_number(std::string_view name, char letter) {
    return name.size() >= 2 && name[0] == letter &&
           name.substr(1).find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `name` is "{staging}/{letter}{n}", a file of the run folder.
bool run_file(std::string_view name, std::string_view staging, char letter) {
    return name.starts_with(staging) && name.size() > staging.size() && name[staging.size()] == '/' &&
           letter_and_number(name.substr(staging.size() + 1), letter);
}

// The "{pid}-{k}" of the run whose folder is `staging`: "{state}/run.{pid}-{k}", or, for a change
// without a journal, ".corvalith.{pid}-{k}.new".
std::string_view run_id(std::string_view staging) {
    std::string_view name = split_rel(staging).second;
    if (name.starts_with(kRunPrefix)) return name.substr(kRunPrefix.size());
    if (name.starts_with(kStagedPrefix) && name.ends_with(kStagedSuffix) &&
        name.size() > kStagedPrefix.size() + kStagedSuffix.size())
        return name.substr(kStagedPrefix.size(), name.size() - kStagedPrefix.size() - kStagedSuffix.size());
    return {};
}

// The start of the names the run of `staging` gives its files beside files on other file systems
// (format 3), and its own folders there (format 4).
std::string beside_prefix(std::string_view staging) {
    return fmt::format("{}{}{}.", kStagedPrefix, kRunPrefix, run_id(staging));
}

// The random part of the name of a run's own folder: twelve hexadecimal digits.
constexpr std::size_t kOwnFolderRandom = 12;

// Whether `name` is the name of an own folder of the run of `staging` on another file system.
bool own_folder_name(std::string_view name, std::string_view staging) {
    const std::string prefix = beside_prefix(staging);
    return name.size() == prefix.size() + kOwnFolderRandom && name.starts_with(prefix) &&
           name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether `name` (a name alone) is "{prefix}{letter}{n}" of the run folder `staging`.
bool own_beside_name(std::string_view name, std::string_view staging, char letter) {
    const std::string prefix = beside_prefix(staging);
    return name.starts_with(prefix) && letter_and_number(name.substr(prefix.size()), letter);
}

// The folder of `j.beside` that holds the staged file `name`; none for one of the run folder.
const BesideFolder* staged_in(const Journal& j, std::string_view name) {
    const std::string_view dir = split_rel(name).first;
    for (const BesideFolder& b : j.beside) {
        if (b.name.empty() ? dir == b.dir : dir == b.staging()) return &b;
    }
    return nullptr;
}

// Whether `name` is a file the run of `j` staged for the working file `path` with `letter`: in its run
// folder, or in one of the folders `j.beside` on the way to `path`.
bool staged_for(std::string_view name, std::string_view path, const Journal& j, char letter) {
    if (run_file(name, j.staging, letter)) return true;
    const BesideFolder* b = working_file(path) ? staged_in(j, name) : nullptr;
    if (b == nullptr) return false;
    const std::string_view dir = b->dir;
    const bool on_its_path =
        dir.empty() || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
    const std::string_view file = split_rel(name).second;
    return on_its_path &&
           (b->name.empty() ? own_beside_name(file, j.staging, letter) : letter_and_number(file, letter));
}

// First format: whether `name` is a temporary of the run `pid` for the file `path`, beside it.
bool own_temporary(std::string_view name, std::string_view path, std::string_view suffix, std::int64_t pid) {
    const auto [dir, target] = split_rel(path);
    const auto [name_dir, file] = split_rel(name);
    const std::string stem = fmt::format(".{}.", target);
    return name_dir == dir && file.starts_with(stem) && file.ends_with(suffix) &&
           file.size() > stem.size() + suffix.size() &&
           run_counter(file.substr(stem.size(), file.size() - stem.size() - suffix.size()), pid);
}

// The journal's fields, checked as they are read: a field missing or of another type is `Bad`.
struct Bad {
    std::string why;
};

const nlohmann::json& field(const nlohmann::json& doc, const char* name, nlohmann::json::value_t type) {
    const auto it = doc.find(name);
    const bool number = type == nlohmann::json::value_t::number_integer;
    if (it == doc.end() || (number ? !it->is_number_integer() : it->type() != type))
        throw Bad{fmt::format("its field \"{}\" is missing or not {}", name,
                              number            ? "a whole number"
                              : it == doc.end() ? "there"
                                                : "of its kind")};
    return *it;
}

std::string text_field(const nlohmann::json& doc, const char* name) {
    return field(doc, name, nlohmann::json::value_t::string).get<std::string>();
}
bool flag_field(const nlohmann::json& doc, const char* name) {
    return field(doc, name, nlohmann::json::value_t::boolean).get<bool>();
}
std::int64_t number_field(const nlohmann::json& doc, const char* name) {
    return field(doc, name, nlohmann::json::value_t::number_integer).get<std::int64_t>();
}
const nlohmann::json& list_field(const nlohmann::json& doc, const char* name) {
    return field(doc, name, nlohmann::json::value_t::array);
}

void check(bool ok, std::string_view why) {
    if (!ok) throw Bad{std::string(why)};
}

std::vector<std::string> folder_list(const nlohmann::json& doc, const char* name,
                                     bool (*allowed)(std::string_view)) {
    std::vector<std::string> out;
    for (const nlohmann::json& d : list_field(doc, name)) {
        check(d.is_string() && allowed(d.get<std::string>()), "a folder is not a plain path below the root");
        out.push_back(d.get<std::string>());
    }
    return out;
}

// The folders `j.beside` as a journal lists them: folder names alone in format 3; in format 4 the
// run's own folder in each, with the ids of the folder it was made in.
std::vector<BesideFolder> beside_list(const nlohmann::json& doc, const Journal& j) {
    std::vector<BesideFolder> out;
    for (const nlohmann::json& b : list_field(doc, "beside")) {
        BesideFolder folder;
        if (j.format == kFormatBeside) {
            check(b.is_string(), "a folder is not a plain path below the root");
            folder.dir = b.get<std::string>();
        } else {
            check(b.is_object(), "a folder of its own is not an object");
            folder.dir = text_field(b, "dir");
            folder.name = text_field(b, "name");
            folder.at = {static_cast<std::uint64_t>(number_field(b, "dev")),
                         static_cast<std::uint64_t>(number_field(b, "ino"))};
            check(own_folder_name(folder.name, j.staging),
                  fmt::format("{} is not a folder of its run", folder.name));
        }
        check(working_folder(folder.dir), "a folder is not a plain path below the root");
        check(std::find(out.begin(), out.end(), folder) == out.end(), "a folder is named twice");
        out.push_back(std::move(folder));
    }
    return out;
}

// The journal in `text`, every name in it checked to be one its own run could have written.
Journal journal_from_text(std::string_view text) {
    check(text.find('\0') == text.npos, "it holds a NUL byte");
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    check(doc.is_object(), "it is not a JSON object");
    Journal j;
    j.format = doc.contains("format") ? number_field(doc, "format") : 1;
    check(j.format == 1 || j.format == kFormat || j.format == kFormatBeside || j.format == kFormatOwnFolders,
          fmt::format("its format {} is not one this program writes", j.format));
    const bool first = j.format == 1;
    j.command = text_field(doc, "command");
    j.phase = text_field(doc, "phase");
    j.pid = number_field(doc, "pid");
    j.staging = text_field(doc, "staging");
    j.fresh = flag_field(doc, "fresh");
    if (first) j.base = flag_field(doc, "base");
    if (!doc.contains("revision") || !doc.at("revision").is_null())
        j.revision = number_field(doc, "revision");
    for (const nlohmann::json& id : list_field(doc, "root_folders")) {
        check(id.is_object(), "a root folder is not an object");
        j.root_folders.push_back({static_cast<std::uint64_t>(number_field(id, "dev")),
                                  static_cast<std::uint64_t>(number_field(id, "ino"))});
    }
    j.dirs = folder_list(doc, "dirs", first ? plain_relative : change_path);
    if (!first) j.gone_dirs = folder_list(doc, "gone_dirs", change_path);
    check(j.pid > 0, "its process is not one");
    if (first) {
        check(staged_folder_name(j.staging, j.pid),
              fmt::format("{} is not a staging folder of its run", j.staging));
    } else {
        const auto [dir, name] = split_rel(j.staging);
        check(dir == kStateDir && run_folder_name(name, j.pid),
              fmt::format("{} is not a run folder of its run", j.staging));
    }
    if (j.format == kFormatBeside || j.format == kFormatOwnFolders) j.beside = beside_list(doc, j);
    for (const nlohmann::json& f : list_field(doc, "files")) {
        check(f.is_object(), "a file is not an object");
        JournalFile file{text_field(f, "path"),
                         flag_field(f, "write"),
                         flag_field(f, "old"),
                         text_field(f, "temp"),
                         text_field(f, "save"),
                         text_field(f, "digest"),
                         static_cast<std::uint64_t>(number_field(f, "size"))};
        check(first ? plain_relative(file.path) : change_path(file.path),
              fmt::format("{} is not a plain path below the root", file.path));
        const bool temp_ok = first ? own_temporary(file.temp, file.path, ".tmp", j.pid)
                                   : staged_for(file.temp, file.path, j, 't');
        const bool save_ok = first ? own_temporary(file.save, file.path, kSavedSuffix, j.pid)
                                   : staged_for(file.save, file.path, j, 'o');
        check(file.temp.empty() || (file.write && temp_ok),
              fmt::format("{} is not a temporary of its run for {}", file.temp, file.path));
        check(file.save.empty() || (file.old && save_ok),
              fmt::format("{} is not a temporary of its run for {}", file.save, file.path));
        if (f.contains("was")) file.was = text_field(f, "was");
        check(file.was.empty() || (file.old && file.was.size() == 64 &&
                                   file.was.find_first_not_of("0123456789abcdef") == std::string::npos),
              fmt::format("the original of {} has no digest of its kind", file.path));
        j.files.push_back(std::move(file));
    }
    check(j.phase == kStaging || j.phase == kApplying || j.phase == kCommitted,
          fmt::format("its phase \"{}\" is not one of a change", j.phase));
    return j;
}

// The error of a journal that is not acted on: the file, why, and what to do.
Error journal_error(const fs::path& root, std::string_view why) {
    return Error(fmt::format(
        "the journal {} is not one this program wrote ({}); nothing was changed: check the working "
        "copy's files, then remove it by hand",
        lossy_utf8((root / kStateDir / kJournalFile).native()), why));
}

// Runs `step`, keeping the first failure for later: a recovery goes on with the steps after it.
template <typename Step>
void attempt(std::exception_ptr& first, Step step) noexcept {
    try {
        step();
    } catch (...) {
        if (!first) first = std::current_exception();
    }
}

// Removes the state folder when it holds nothing but the lock file, and then the folders the change
// made for the root.
void remove_fresh_state(TreeWriter& tree, const fs::path& root, const std::vector<FolderId>& made,
                        uid_t owner) noexcept {
    try {
        bool only_lock = true;
        for (const DirEntry& e : tree.list(kStateDir)) only_lock = only_lock && e.name == kLockFile;
        if (only_lock) {
            tree.unlink_file(in_state(kLockFile));
            tree.remove_dir_if_empty(kStateDir);
        }
    } catch (...) {
        // A state folder that cannot be listed, or whose lock file cannot go, stays, and so do the
        // folders above it: what is left is empty or holds only the lock, nothing of the user's, and
        // this runs after the change's own outcome is decided, which a clean-up must not replace.
        return;
    }
    remove_made_folders(root, made, owner);
}

// What a recovery finds of a folder in which the run staged files on another file system.
enum class Place {
    ours,     // the run's own folder (in format 3, the folder itself): what is in it is the run's
    gone,     // the folder it was made in is there, the run's own folder not (cleared, or not made)
    foreign,  // something else stands at its name: nothing in it is the run's, nor touched
    moved,    // the folder it was made in is not there now (a volume unmounted, a folder replaced)
};

// The place of each of `j.beside`, as this run finds it.
std::vector<Place> places_of(TreeWriter& tree, const Journal& j) {
    std::vector<Place> out;
    for (const BesideFolder& b : j.beside) {
        if (b.name.empty()) {
            out.push_back(Place::ours);
            continue;
        }
        struct stat st {};
        const core::UniqueFd dir = tree.open_folder(b.dir);
        const bool there = dir.valid() && ::fstat(dir.get(), &st) == 0;
        const bool same = there && FolderId{static_cast<std::uint64_t>(st.st_dev),
                                            static_cast<std::uint64_t>(st.st_ino)} == b.at;
        const std::optional<struct stat> own = there ? tree.stat_of(b.staging()) : std::nullopt;
        // Made by the run as the user it acts as (or showing the owner the file system shows for all,
        // as the folder it is in does). Under a name no one foresees, it is the run's own even where a
        // file system mounted again shows other ids.
        const bool mine =
            own && S_ISDIR(own->st_mode) && (own->st_uid == ::geteuid() || own->st_uid == st.st_uid);
        out.push_back(mine ? Place::ours : !same ? Place::moved : own ? Place::foreign : Place::gone);
    }
    return out;
}

// The place of the staged file `name` (the run folder is always the run's).
Place place_of(const Journal& j, const std::vector<Place>& places, std::string_view name) {
    const BesideFolder* b = name.empty() ? nullptr : staged_in(j, name);
    return b == nullptr ? Place::ours : places[static_cast<std::size_t>(b - j.beside.data())];
}

// Whether the staged file `name` is there as one of the run's files.
bool staged_there(TreeWriter& tree, const Journal& j, const std::vector<Place>& places,
                  std::string_view name) {
    return !name.empty() && place_of(j, places, name) == Place::ours && tree.kind_of(name) == Kind::file;
}

// The `k`-th name an original of the working file `path` is kept beside it under: "{name}.orig",
// then "{name}.{k}.orig" (a short name when the file's own is near the longest a name may be), in the
// nearest folder above it that is still one.
std::string aside_candidate(TreeWriter& tree, std::string_view path, unsigned k) {
    auto [dir, name] = split_rel(path);
    while (!dir.empty() && tree.kind_of(dir) != Kind::dir) dir = split_rel(dir).first;
    const std::string stem = name.size() > 230 ? std::string("edited") : std::string(name);
    return join_rel(dir, k == 0 ? fmt::format("{}.orig", stem) : fmt::format("{}.{}.orig", stem, k));
}

// Whether an original holding `f.was` is kept beside the working file of `f` (by an undo that was cut
// short before its journal went).
bool kept_beside(TreeWriter& tree, const JournalFile& f) {
    for (unsigned k = 0;; ++k) {
        const std::string aside = aside_candidate(tree, f.path, k);
        if (tree.kind_of(aside) == Kind::none) return false;
        if (tree.holds(aside, f.was)) return true;
    }
}

// Whether the text a file of `j` held before the run is found: at the name the run moved it to, at
// its second name, or, where a file stands at its name, there (the text the journal recorded; for a
// file of the state, any text but the run's new one), in the base copy or beside the file, where an
// undo cut short let go of it.
bool original_found(TreeWriter& tree, const Journal& j, const std::vector<Place>& places,
                    const JournalFile& f) {
    if (!f.old || staged_there(tree, j, places, moved_name(f)) || staged_there(tree, j, places, f.save))
        return true;
    if (tree.kind_of(f.path) != Kind::file) return false;
    if (!working_file(f.path)) return !f.write || !tree.holds(f.path, f.size, f.digest);
    return f.was.empty() || tree.holds(f.path, f.was) || tree.holds(in_base(f.path), f.was) ||
           kept_beside(tree, f);
}

// " (and N other file(s))" after the first of `count` files named.
std::string and_others(std::size_t count) {
    return count > 1 ? fmt::format(" (and {} other file(s))", count - 1) : std::string();
}

// A recovery acts only on what it finds. Refuses, keeping the journal, to settle a change of which
// staged files lie in a folder that is not the one the run made them in (its file system not
// mounted there now), or, for an undo, of which an original is found nowhere: dropping the journal
// would leave the working copy as neither run left it, and a working file's text perhaps where no
// later run looks.
void refuse_unfound(TreeWriter& tree, const fs::path& root, const Journal& j, bool completing) {
    if (j.format == 1) return;
    const std::vector<Place> places = places_of(tree, j);
    const std::string journal = lossy_utf8((root / kStateDir / kJournalFile).native());
    const std::string_view done = completing ? "completed" : "undone";
    // A run still staging names no file yet, but may have staged some in its own folder there.
    const auto gone_volume = std::find(places.begin(), places.end(), Place::moved);
    if (gone_volume != places.end()) {
        const BesideFolder& volume = j.beside[static_cast<std::size_t>(gone_volume - places.begin())];
        std::vector<const JournalFile*> there;
        for (const JournalFile& f : j.files) {
            if (staged_in(j, f.temp) == &volume || staged_in(j, f.save) == &volume) there.push_back(&f);
        }
        throw Error(fmt::format(
            "the interrupted `{}` in {} cannot be {}: it staged {}{} in {}, on the file system then at {}, "
            "which is not there now; nothing was changed: mount that file system at {} again and run "
            "corvalctl again (if it is gone for good, check the files, then remove {} by hand)",
            j.command, lossy_utf8(root.native()), done,
            there.empty() ? std::string("files") : lossy_utf8(tree.shown(there.front()->path)),
            and_others(there.size()), lossy_utf8(tree.shown(volume.staging())),
            lossy_utf8(tree.shown(volume.dir)), lossy_utf8(tree.shown(volume.dir)), journal));
    }
    if (completing || j.phase == kStaging) return;
    std::vector<const JournalFile*> missing;
    for (const JournalFile& f : j.files) {
        if (!original_found(tree, j, places, f)) missing.push_back(&f);
    }
    if (missing.empty()) return;
    const JournalFile& first = *missing.front();
    const std::string moved = moved_name(first);
    throw Error(fmt::format(
        "the interrupted `{}` in {} cannot be undone: {}{} is neither at its name nor where the run moved "
        "it ({}); nothing was changed: put the file back at its name, then remove {} by hand",
        j.command, lossy_utf8(root.native()), lossy_utf8(tree.shown(first.path)), and_others(missing.size()),
        lossy_utf8(tree.shown(split_rel(moved.empty() ? first.save : moved).first)), journal));
}

// Where the saved original of `f` is kept aside when it holds an edit: "{name}.orig" beside its file
// (".{k}.orig" when that is taken, a short name when the file's own is near the longest a name may
// be), in the nearest folder above it that is still one.
std::string aside_name(TreeWriter& tree, std::string_view path) {
    for (unsigned k = 0;; ++k) {
        std::string aside = aside_candidate(tree, path, k);
        if (tree.kind_of(aside) == Kind::none) return aside;
    }
}

// What an undo or a completion kept as the user left it, or beside it, and the folders given the
// originals kept beside their files.
struct Kept : KeptFiles {
    std::set<std::string> folders;
};

// What became of an original an undo let go of.
enum class LetGo {
    same_text_at,  // removed: the same text stands at the name given
    accounted,     // removed: not there, a file of the state's own, or its text in the base copy
    kept_aside,    // kept beside its file as "{name}.orig"
};

// Lets go of `rel`, an original of `f` the run kept (its moved file d{n} or its second name o{n}),
// in an undo: removed where it is accounted for (a file of the state's own, the same text at `at`, a
// name the user sees, or in the base copy, put back before the working files); otherwise kept beside
// the file as "{name}.orig" (a second name, or a synced copy where the file system has none). The
// digest the journal recorded proves the original unchanged, not present elsewhere: an undo keeps
// what it cannot put back.
LetGo let_go(TreeWriter& tree, const JournalFile& f, const std::string& rel, std::string_view at,
             Kept& kept) {
    if (tree.kind_of(rel) != Kind::file) return LetGo::accounted;
    const bool same_at = tree.same_text(at, rel);
    if (same_at || !working_file(f.path) || tree.same_text(in_base(f.path), rel)) {
        tree.unlink_file(rel);
        return same_at ? LetGo::same_text_at : LetGo::accounted;
    }
    std::string aside = aside_name(tree, f.path);
    tree.keep_original(rel, aside);
    kept.folders.emplace(split_rel(aside).first);
    kept.asides.push_back(std::move(aside));
    tree.unlink_file(rel);
    return LetGo::kept_aside;
}

// Puts a working file back as it was, but for one the user changed since the run wrote it: that one
// stays, and its path is added to `kept`. The original the run took out of the way goes back in
// preference to its second name, which is a copy where the file system makes no hard links; where
// its name has been taken meanwhile by another text it is kept beside it. One whose text stands at
// its name already goes without a word: the file is as it was before the run.
void undo_file(TreeWriter& tree, const JournalFile& f, Kept& kept) {
    const Kind now = tree.kind_of(f.path);
    const std::string moved = moved_name(f);
    const bool has_moved = !moved.empty() && tree.kind_of(moved) == Kind::file;
    const bool has_save = !f.save.empty() && tree.kind_of(f.save) == Kind::file;
    const bool ours = f.write && now == Kind::file && tree.holds(f.path, f.size, f.digest);
    if (has_moved) {
        // Taken out of the way: it goes back where nothing or the new text is. A file made at its
        // name meanwhile, or put there since, is the user's: both are kept.
        std::string original_at = f.path;
        if (now == Kind::none || ours) {
            tree.rename_entry(moved, f.path);
        } else {
            const LetGo went = let_go(tree, f, moved, f.path, kept);
            if (went == LetGo::kept_aside) original_at = kept.asides.back();
            if (went != LetGo::same_text_at) kept.edited.push_back(f.path);
        }
        // The second name is one of the file that went back or aside, or a copy taken before the
        // run moved anything.
        if (has_save) let_go(tree, f, f.save, original_at, kept);
    } else if (has_save) {
        if (now != Kind::none && tree.same_text(f.path, f.save)) {
            tree.unlink_file(f.save);  // not replaced yet
        } else if (ours || (!f.write && now == Kind::none)) {
            tree.rename_entry(f.save, f.path);
        } else {
            // Replaced or removed by the user while it stood at its name.
            let_go(tree, f, f.save, f.path, kept);
            kept.edited.push_back(f.path);
        }
    } else if (f.write && !f.old && now != Kind::none) {
        // Placed by a rename, or by a link: its temporary is gone, or another name of the file.
        const bool renamed =
            f.temp.empty() || tree.kind_of(f.temp) == Kind::none || tree.same_text(f.path, f.temp);
        if (ours) {
            tree.unlink_file(f.path);
        } else if (renamed) {
            kept.edited.push_back(f.path);
        }
    }
    if (!f.temp.empty()) tree.unlink_file(f.temp);
}

// Puts the files and folders back in the reverse order of `apply`: new texts go, the folders made
// for them go, the folders that files took the place of come back, and then the removed files.
// The files of the state the run wrote go back before the working files it wrote, so that the base
// copy holds the texts an original of those may be found among (the base files it removed come back
// with the removed files, after them: an original of such a file is kept aside rather than matched).
void undo_files(TreeWriter& tree, const Journal& j, Kept& kept, std::exception_ptr& failed) {
    const auto undo_each = [&](bool written) {
        for (const bool working : {false, true}) {
            for (auto f = j.files.rbegin(); f != j.files.rend(); ++f) {
                if (f->write == written && working_file(f->path) == working)
                    attempt(failed, [&] { undo_file(tree, *f, kept); });
            }
        }
    };
    undo_each(true);
    for (auto d = j.dirs.rbegin(); d != j.dirs.rend(); ++d) tree.remove_dir_if_empty(*d);
    for (auto d = j.gone_dirs.rbegin(); d != j.gone_dirs.rend(); ++d)
        attempt(failed, [&] { tree.create_dirs(*d); });
    undo_each(false);
}

// First format: removes what a run killed while staging left beside the working files, its
// temporaries and the second names of the originals, found by their names.
void remove_staged_beside(TreeWriter& tree, const Journal& j, std::exception_ptr& failed) {
    std::map<std::string, std::set<std::string>> targets;
    for (const JournalFile& f : j.files) {
        const auto [dir, name] = split_rel(f.path);
        targets[std::string(dir)].emplace(name);
    }
    const std::string pid = std::to_string(j.pid);
    for (const auto& [dir_key, names_set] : targets) {
        attempt(failed, [&, &dir = dir_key, &names = names_set] {
            for (const DirEntry& e : tree.list(dir)) {
                for (const std::string_view suffix : {std::string_view(".tmp"), kSavedSuffix}) {
                    const auto parts = temporary_name_parts(e.name, suffix);
                    if (parts && parts->pid == pid && names.contains(parts->target))
                        tree.unlink_file(join_rel(dir, e.name));
                }
            }
        });
    }
}

// First format: puts the base copy and base.json back as they were before the change.
void undo_first_format_state(TreeWriter& tree, const Journal& j, std::exception_ptr& failed) {
    const std::string staged_base = join_rel(j.staging, kBaseDir);
    const std::string old_base = join_rel(j.staging, kOldBase);
    const std::string state_base = in_state(kBaseDir);
    attempt(failed, [&] {
        const std::string old_info = join_rel(j.staging, kOldBaseInfo);
        if (!j.fresh && tree.kind_of(old_info) == Kind::file) {
            tree.rename_entry(old_info, in_state(kBaseInfoFile));
        } else if (j.fresh) {
            tree.unlink_file(in_state(kBaseInfoFile));
        }
    });
    if (!j.base) return;
    attempt(failed, [&] {
        // The new base copy is in place when it is no longer staged.
        const bool placed = tree.kind_of(staged_base) == Kind::none && tree.kind_of(state_base) != Kind::none;
        if (tree.kind_of(old_base) != Kind::none) {
            if (placed) tree.rename_entry(state_base, staged_base);
            tree.rename_entry(old_base, state_base);
        } else if (j.fresh && placed) {
            tree.remove_tree(state_base);
        }
    });
}

// Clears away the originals of a committed change's file named `names` in the folder `dir_fd` (the
// file it took out of the way and its second name, or one alone): each that holds `was`, the text the
// journal recorded, goes. The names of one that does not when first looked at are returned, for the
// caller to keep beside its file by a second name before the run's names go. The look is made again
// once no name leads to the file, through a descriptor held open, so that a write made meanwhile
// through a descriptor an editor held open is found too: its text goes to `late` at once, which puts
// it on the disk before this clearing removes any further name. A write made after that look reaches
// a file no one can name: it is the editor's to keep. Uses no more than `dir_fd` and `late`, so
// clearings run side by side.
std::vector<std::vector<std::string>> clear_original_names(
    int dir_fd, const std::string& shown_dir, std::vector<std::string> names, std::string_view was,
    const std::function<void(const std::string& text, std::uint32_t mode)>& late) {
    std::vector<std::vector<std::string>> edited;
    while (!names.empty()) {
        const std::string name = names.front();
        names.erase(names.begin());
        const std::string shown = shown_dir + "/" + name;
        struct stat st {};
        const core::UniqueFd fd = core::open_regular_file(dir_fd, name.c_str(), O_NOFOLLOW, &st);
        if (!fd.valid()) {
            // One not there is passed over.
            if (errno == ENOENT || errno == ELOOP || errno == core::kNotRegularFile) continue;
            throw io_error(shown, errno);
        }
        // The run's other name of the same file goes with it.
        std::vector<std::string> group{name};
        std::erase_if(names, [&](const std::string& other) {
            struct stat o {};
            const bool same = ::fstatat(dir_fd, other.c_str(), &o, AT_SYMLINK_NOFOLLOW) == 0 &&
                              o.st_dev == st.st_dev && o.st_ino == st.st_ino;
            if (same) group.push_back(other);
            return same;
        });
        const auto recorded = [&] { return !was.empty() && digest_from_start(fd.get(), shown) == was; };
        if (!recorded()) {
            edited.push_back(std::move(group));
            continue;
        }
        for (const std::string& g : group) {
            if (::unlinkat(dir_fd, g.c_str(), 0) != 0 && errno != ENOENT)
                throw io_error(shown_dir + "/" + g, errno);
        }
        if (!recorded()) late(text_from_start(fd.get(), shown), st.st_mode & 07777);
    }
    return edited;
}

// A change of at least this many files has its originals cleared away on a few threads: removing a
// file's last name frees its blocks, which costs the file system most of the time of the removal.
constexpr std::size_t kParallelClearing = 64;
constexpr std::size_t kClearingThreads = 4;

// Clears away the originals of the committed change `j` (see `clear_original_names`): the
// second names of the state's own files go, and each original of a working file that does not hold
// the text the journal recorded is kept beside its file as "{name}.orig" and named in `kept`.
void clear_originals(TreeWriter& tree, const Journal& j, const std::vector<Place>& places, Kept& kept) {
    struct Originals {
        std::string dir;
        std::vector<std::string> names;
        std::string_view was;
    };
    std::vector<Originals> originals;
    std::vector<std::size_t> of;  // the file of each
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        const JournalFile& f = j.files[i];
        if (f.save.empty() || place_of(j, places, f.save) != Place::ours) continue;
        const auto [dir, save] = split_rel(f.save);
        Originals o{std::string(dir), {}, f.was};
        // A file of the state's own goes whatever it holds: it has no names to look at.
        if (working_file(f.path)) {
            if (const std::string moved = moved_name(f); !moved.empty())
                o.names.emplace_back(split_rel(moved).second);
            o.names.emplace_back(save);
        }
        originals.push_back(std::move(o));
        of.push_back(i);
    }
    // The folders they are in (the run folder; beside their files in the first format), opened first.
    std::map<std::string, std::pair<core::UniqueFd, std::string>> folders;
    for (const Originals& o : originals) {
        if (!folders.contains(o.dir))
            folders.emplace(o.dir, std::pair{tree.open_folder(o.dir), tree.shown(o.dir)});
    }
    // A text found changed once no name led to it is written out beside its file at once, synced,
    // while the clearings on other threads wait to use the tree.
    std::mutex tree_use;
    std::vector<std::vector<std::vector<std::string>>> edited(originals.size());
    for_each_on_threads(originals.size(), originals.size() >= kParallelClearing ? kClearingThreads - 1 : 0,
                        [&](std::size_t k) {
                            const Originals& o = originals[k];
                            const auto& [dir_fd, shown_dir] = folders.at(o.dir);
                            if (!dir_fd.valid()) return;
                            if (o.names.empty()) {
                                const std::string save(split_rel(j.files[of[k]].save).second);
                                if (::unlinkat(dir_fd.get(), save.c_str(), 0) != 0 && errno != ENOENT)
                                    throw io_error(shown_dir + "/" + save, errno);
                                return;
                            }
                            const auto late = [&](const std::string& text, std::uint32_t mode) {
                                const std::lock_guard hold(tree_use);
                                std::string aside = aside_name(tree, j.files[of[k]].path);
                                tree.keep_text(aside, text, mode);
                                SyncBatch syncs;
                                sync_folders(tree, syncs, {std::string(split_rel(aside).first)});
                                kept.asides.push_back(std::move(aside));
                            };
                            edited[k] = clear_original_names(dir_fd.get(), shown_dir, o.names, o.was, late);
                        });
    for (std::size_t k = 0; k < edited.size(); ++k) {
        const JournalFile& f = j.files[of[k]];
        for (const std::vector<std::string>& names : edited[k]) {
            std::string aside = aside_name(tree, f.path);
            tree.keep_original(join_rel(originals[k].dir, names.front()), aside);
            SyncBatch syncs;
            sync_folders(tree, syncs, {std::string(split_rel(aside).first)});
            kept.asides.push_back(std::move(aside));
            for (const std::string& name : names) tree.unlink_file(join_rel(originals[k].dir, name));
        }
    }
}

// A file a run staged: its name, its letter ('t' a new text, 'o' an original's second name, 'd' a
// working file taken out of the way) and its number.
struct StagedEntry {
    std::string name;
    char letter = 0;
    std::string_view number;
};

// Of the files `staged` a run left in `dir`, the originals that must stay: a working file the run
// took out of the way (d{n}, and its second name o{n}) that no name outside them leads to may be all
// that is left of its text. Every other o{n} is a second name or a copy of a file that stayed at its
// name or went back to it: one with a name elsewhere goes, and so does every one when `staging` (the
// journal says the run never got past its staging).
std::set<std::string, std::less<>> originals_to_keep(TreeWriter& tree, const std::string& dir,
                                                     const std::vector<StagedEntry>& staged, bool staging) {
    std::map<std::pair<dev_t, ino_t>, nlink_t> here;  // names of each original among them
    std::vector<std::pair<const StagedEntry*, struct stat>> originals;
    std::set<std::string_view> moved;
    for (const StagedEntry& e : staged) {
        if (e.letter != 'd' && e.letter != 'o') continue;
        const std::optional<struct stat> st = tree.stat_of(join_rel(dir, e.name));
        if (!st || !S_ISREG(st->st_mode)) continue;
        ++here[{st->st_dev, st->st_ino}];
        originals.emplace_back(&e, *st);
        if (e.letter == 'd') moved.insert(e.number);
    }
    std::set<std::string, std::less<>> keep;
    for (const auto& [e, st] : originals) {
        const bool elsewhere = st.st_nlink > here[{st.st_dev, st.st_ino}];
        const bool copy = e->letter == 'o' && staging && !moved.contains(e->number);
        if (!elsewhere && !copy) keep.insert(e->name);
    }
    return keep;
}

// Removes the run folder `dir` with what is in it, but for the originals that must stay
// (`originals_to_keep`), which stay with their folder. True when the folder is left.
bool clear_run_folder(TreeWriter& tree, const std::string& dir, bool staging) {
    const std::vector<DirEntry> entries = tree.list(dir);
    std::vector<StagedEntry> staged;
    for (const DirEntry& e : entries) {
        if (e.type == DirEntry::Type::file && e.name.size() > 1 && letter_and_number(e.name, e.name[0]))
            staged.push_back({e.name, e.name[0], std::string_view(e.name).substr(1)});
    }
    const auto keep = originals_to_keep(tree, dir, staged, staging);
    if (keep.empty()) {
        tree.remove_tree(dir);
        return false;
    }
    for (const DirEntry& e : entries) {
        if (!keep.contains(e.name)) tree.remove_tree(join_rel(dir, e.name));
    }
    return true;
}

// Says on standard error where a run folder (`file` false), or a run's file beside a working file on
// its own file system (`file` true), that may hold a working file's only text was left.
void note_left(TreeWriter& tree, const std::string& rel, bool file = false) noexcept {
    const std::string_view what =
        file ? "moved a working file's text there that may be its only copy; check it"
             : "moved files there that may be the only copy of a working file's text; check them";
    const std::string line =
        terminal_safe_text(fmt::format("note: left {}: an interrupted run {}, then remove it by hand",
                                       lossy_utf8(tree.shown(rel)), what)) +
        "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// The owner of the journal: the user whose folders an undo may remove.
uid_t journal_owner(const WorkingRoot& root) noexcept {
    const StateFile journal = state_file(root, kJournalFile);
    struct stat st {};
    return ::fstatat(journal.dir, journal.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 ? st.st_uid
                                                                                       : ::geteuid();
}

}  // namespace

std::string in_state(std::string_view name) {
    return fmt::format("{}/{}", kStateDir, name);
}

bool working_file(std::string_view path) {
    return !in_state_folder(path);
}

std::string in_base(std::string_view path) {
    return fmt::format("{}/{}/{}", kStateDir, kBaseDir, path);
}

std::string moved_name(const JournalFile& f) {
    if (f.save.empty() || !working_file(f.path)) return {};
    const auto [dir, name] = split_rel(f.save);
    // "o{n}" in the run folder or in a folder of the run's own, or "{prefix}o{n}" beside the file
    // (format 3): the letter is then the last name's first after its last ".".
    std::size_t at = 0;
    if (!letter_and_number(name, 'o')) {
        const std::size_t dot = name.rfind('.');
        if (dot == std::string_view::npos || dir.starts_with(kStateDir)) return {};
        at = dot + 1;
        if (!letter_and_number(name.substr(at), 'o')) return {};
    }
    std::string moved(name);
    moved[at] = 'd';
    return join_rel(dir, moved);
}

std::string BesideFolder::staging() const {
    return name.empty() ? dir : join_rel(dir, name);
}

std::string staged_name(const Journal& j, const BesideFolder* beside, char letter, std::size_t n) {
    return join_rel(beside != nullptr ? beside->staging() : j.staging, fmt::format("{}{}", letter, n));
}

std::string own_folder_prefix(const Journal& j) {
    return beside_prefix(j.staging);
}

bool journaled(const Journal& j) {
    return j.staging.starts_with(fmt::format("{}/", kStateDir)) || j.format == 1;
}

void clear_run_files(TreeWriter& tree, const Journal& j, bool staging) {
    if (clear_run_folder(tree, j.staging, staging)) note_left(tree, j.staging);
    const std::vector<Place> places = places_of(tree, j);
    for (std::size_t i = 0; i < j.beside.size(); ++i) {
        const BesideFolder& b = j.beside[i];
        // Only the run's own folder is cleared: a folder it cannot vouch for is not touched.
        if (places[i] != Place::ours) continue;
        if (!b.name.empty()) {
            if (clear_run_folder(tree, b.staging(), staging)) note_left(tree, b.staging());
            continue;
        }
        const std::string& dir = b.dir;
        std::vector<StagedEntry> staged;
        for (const DirEntry& e : tree.list(dir)) {
            if (e.type == DirEntry::Type::dir) continue;
            for (const char letter : kStagedLetters) {
                if (!own_beside_name(e.name, j.staging, letter)) continue;
                const std::size_t at = beside_prefix(j.staging).size();
                staged.push_back({e.name, letter, std::string_view(e.name).substr(at + 1)});
            }
        }
        const auto keep = originals_to_keep(tree, dir, staged, staging);
        for (const StagedEntry& e : staged) {
            if (keep.contains(e.name)) {
                note_left(tree, join_rel(dir, e.name), true);
            } else {
                tree.unlink_file(join_rel(dir, e.name));
            }
        }
    }
}

Journal read_journal(const WorkingRoot& root) {
    const StateFile path = state_file(root, kJournalFile);
    BoundedText text = read_file_within(path.dir, path.name, kJournalLimit, path.shown);
    if (text.over) {
        throw journal_error(
            root.root, fmt::format("it is larger than the {} MiB a journal can hold", kJournalLimit >> 20));
    }
    try {
        return journal_from_text(text.text);
    } catch (const Bad& bad) {
        throw journal_error(root.root, bad.why);
    }
}

void sync_folders(TreeWriter& tree, SyncBatch& syncs, const std::set<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        core::UniqueFd fd = tree.open_folder(dir);
        if (fd.valid()) syncs.folder(std::move(fd), tree.shown(dir));
    }
    syncs.wait();
}

void write_journal(TreeWriter& tree, const Journal& j) {
    const std::string text = journal_text(j);
    if (text.size() > kJournalLimit) {
        throw Error(fmt::format("a change of {} files is more than one journal can hold", j.files.size()));
    }
    core::StagedFile file = tree.begin_file(in_state(kJournalFile));
    file.write(text);
    // Synced, then renamed in, then its folder synced: the phase is on the disk before its name.
    file.commit(core::Durability::synced);
}

std::set<std::string> changed_folders(const Journal& j) {
    std::set<std::string> out;
    for (const JournalFile& f : j.files) out.emplace(split_rel(f.path).first);
    for (const auto* list : {&j.dirs, &j.gone_dirs}) {
        for (const std::string& d : *list) {
            out.emplace(split_rel(d).first);
            out.insert(d);
        }
    }
    return out;
}

KeptFiles undo(TreeWriter& tree, SyncBatch& syncs, const fs::path& root, const Journal& j,
               bool keep_state_folder, uid_t owner) {
    refuse_unfound(tree, root, j, false);
    std::exception_ptr failed;
    Kept kept;
    std::set<std::string> folders = changed_folders(j);
    if (j.format == 1) {
        if (j.phase == kStaging) {
            remove_staged_beside(tree, j, failed);
        } else {
            undo_first_format_state(tree, j, failed);
            for (auto f = j.files.rbegin(); f != j.files.rend(); ++f)
                attempt(failed, [&] { undo_file(tree, *f, kept); });
        }
        for (auto d = j.dirs.rbegin(); d != j.dirs.rend(); ++d) tree.remove_dir_if_empty(*d);
        folders.emplace(kStateDir);
        folders.emplace("");
    } else if (j.phase != kStaging) {
        undo_files(tree, j, kept, failed);
    }
    if (failed) std::rethrow_exception(failed);
    std::reverse(kept.asides.begin(), kept.asides.end());
    std::reverse(kept.edited.begin(), kept.edited.end());
    folders.insert(kept.folders.begin(), kept.folders.end());
    if (j.phase != kStaging) sync_folders(tree, syncs, folders);
    clear_run_files(tree, j, j.phase == kStaging);
    if (!journaled(j)) return kept;
    tree.unlink_file(in_state(kJournalFile));
    if (j.fresh && !keep_state_folder) remove_fresh_state(tree, root, j.root_folders, owner);
    return kept;
}

KeptFiles complete(TreeWriter& tree, const fs::path& root, const Journal& j) {
    refuse_unfound(tree, root, j, true);
    Kept kept;
    std::exception_ptr failed;
    attempt(failed, [&] { clear_originals(tree, j, places_of(tree, j), kept); });
    for (const JournalFile& f : j.files) {
        if (j.format == 1 && !f.temp.empty()) attempt(failed, [&] { tree.unlink_file(f.temp); });
    }
    // What could not be cleared away stays with the journal for the next run.
    if (failed) std::rethrow_exception(failed);
    clear_run_files(tree, j, false);
    if (journaled(j)) tree.unlink_file(in_state(kJournalFile));
    // The folders the removals emptied go last, once the run's own folders in them have gone: a kill
    // before leaves an empty folder, never a journal naming a folder of the run's that is gone. The
    // change is settled by now, so a folder that cannot go stays as a kill would leave it.
    for (const JournalFile& f : j.files) {
        if (!f.write) attempt(failed, [&] { tree.prune_dirs(f.path); });
    }
    return kept;
}

namespace {

// More names than this make a note longer than a screen: it gives their count and the first
// `kFirstFew`, and lists them all in the state folder's "kept-files".
constexpr std::size_t kScreenful = 20;
constexpr std::size_t kFirstFew = 10;
constexpr std::string_view kKeptList = "kept-files";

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

// Writes `names` to the state folder's "kept-files", one on a line; its display form, or nothing when
// there is no state folder to write it in (or the write fails: the note still gives the first few).
std::string write_kept_list(const WorkingRoot& root, const std::vector<std::string>& names) noexcept {
    try {
        TreeWriter tree(root);
        if (tree.kind_of(kStateDir) != Kind::dir) return {};
        std::string text;
        for (const std::string& name : names) text += note_name(name) + "\n";
        const std::string rel = in_state(kKeptList);
        tree.replace_file(rel, text);
        return tree.shown(rel);
    } catch (...) {
        // Named in the note without the list: the note must not fail the run it follows.
        return {};
    }
}

}  // namespace

void note(const WorkingRoot& root, std::string_view what, std::string_view command,
          const KeptFiles& kept) noexcept {
    try {
        // A run of its own names only the files it kept.
        std::string line = what.empty() ? std::string("note")
                                        : fmt::format("note: {} the interrupted `{}` in {}", what, command,
                                                      lossy_utf8(root.root.native()));
        // The originals kept beside their files hold a text found nowhere else: they come first.
        std::vector<std::string> names = kept.asides;
        names.insert(names.end(), kept.edited.begin(), kept.edited.end());
        if (!names.empty()) line += what.empty() ? ":" : ";";
        // On the note's line, but for an original kept aside among several names, or a screenful.
        const bool one_line = names.size() <= kScreenful && (kept.asides.empty() || names.size() == 1);
        if (names.size() > kScreenful) {
            const std::string listed = write_kept_list(root, names);
            line += fmt::format(
                " kept {} files edited since ({}the first {} here):", names.size(),
                listed.empty() ? std::string() : fmt::format("all listed in {}; ", lossy_utf8(listed)),
                kFirstFew);
            names.resize(kFirstFew);
        } else if (!names.empty()) {
            line += " kept the files edited since:";
        }
        for (std::size_t i = 0; i < names.size(); ++i)
            line += (one_line ? (i == 0 ? " " : ", ") : "\n  ") + note_name(names[i]);
        line = terminal_safe_text(line) + "\n";
        [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
    } catch (...) {
        // A note that cannot be made (no memory) is not the run's failure.
    }
}

std::vector<std::string> remove_stale_staging(TreeWriter& tree) {
    std::vector<std::string> left;
    const auto clear = [&](const std::string& dir) {
        if (clear_run_folder(tree, dir, false)) left.push_back(dir);
    };
    for (const DirEntry& e : tree.list("")) {
        if (e.type == DirEntry::Type::dir && staged_folder_name(e.name)) clear(e.name);
    }
    if (tree.kind_of(kStateDir) != Kind::dir) return left;
    for (const DirEntry& e : tree.list(kStateDir)) {
        if (e.type == DirEntry::Type::dir && run_folder_name(e.name)) clear(in_state(e.name));
    }
    return left;
}

void note_left(TreeWriter& tree, const std::vector<std::string>& left) noexcept {
    for (const std::string& dir : left) note_left(tree, dir);
}

Error left_folders_error(TreeWriter& tree, const std::vector<std::string>& left) {
    return Error(fmt::format(
        "{}{}: an interrupted run moved files there that may be the only copy of a working file's text; "
        "check them, then remove it by hand: until then the working copy is not changed",
        lossy_utf8(tree.shown(left.front())),
        left.size() > 1 ? fmt::format(" (and {} other folder(s) beside it)", left.size() - 1)
                        : std::string()));
}

std::string free_run_folder(TreeWriter& tree, std::string_view dir, std::string_view prefix,
                            std::string_view suffix) {
    for (unsigned n = 0;; ++n) {
        std::string name = join_rel(dir, fmt::format("{}{}-{}{}", prefix, ::getpid(), n, suffix));
        if (tree.kind_of(name) == Kind::none) return name;
    }
}

}  // namespace transaction

bool has_journal(const WorkingRoot& root) noexcept {
    const StateFile journal = state_file(root, kJournalFile);
    struct stat st {};
    return ::fstatat(journal.dir, journal.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
}

bool working_copy_unsettled(const WorkingRoot& root) noexcept {
    using namespace transaction;
    // A state folder, not a link to one (which is never written), and the user's: settled only by its
    // owner (root acts as the owner of the folder before it looks).
    if (!root.state || !root.state->fd.valid() || root.state->linked()) return false;
    struct stat st {};
    if (::fstat(root.state->fd.get(), &st) != 0 || st.st_uid != ::geteuid()) return false;
    const StateFile base_info = state_file(root, kBaseInfoFile);
    if (has_journal(root) || ::fstatat(base_info.dir, base_info.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0)
        return true;
    // A temporary of a file of the state folder (the journal, base.json) that a killed run was
    // writing, or a run folder it left: the state folder holds a handful of entries, so this look
    // costs next to nothing.
    try {
        for (const DirEntry& e : TreeWriter(root).list(kStateDir)) {
            if (temporary_name_parts(e.name) || run_folder_name(e.name)) return true;
        }
    } catch (...) {
        // A state folder this run cannot list is one it cannot settle either: the run goes on and
        // the reading of the working copy reports what is wrong with it.
        return false;
    }
    return false;
}

void discard_fresh_state(const WorkingRoot& root, const std::vector<FolderId>& created_root) noexcept {
    using namespace transaction;
    TreeWriter tree(root);
    remove_fresh_state(tree, root.root, created_root, ::geteuid());
}

void settle_working_copy(const WorkingRoot& root, bool keep_state_folder, bool refuse_left) {
    using namespace transaction;
    TreeWriter tree(root);
    // A state folder reached through a link is never written (every write refuses it).
    if (tree.kind_of(kStateDir) != Kind::dir) return;
    if (tree.kind_of(in_state(kJournalFile)) == Kind::file) {
        const Journal j = read_journal(root);
        SyncBatch syncs;
        if (j.phase == kCommitted) {
            note(root, "completed", j.command, complete(tree, root.root, j));
        } else {
            note(root, "undid", j.command,
                 undo(tree, syncs, root.root, j, keep_state_folder, journal_owner(root)));
        }
    }
    const std::vector<std::string> left = remove_stale_staging(tree);
    if (refuse_left && !left.empty()) throw left_folders_error(tree, left);
    note_left(tree, left);
    for (const DirEntry& e : tree.list(kStateDir)) {
        if (e.type == DirEntry::Type::file && temporary_name_parts(e.name))
            tree.unlink_file(in_state(e.name));
    }
    if (!keep_state_folder && tree.kind_of(in_state(kBaseInfoFile)) == Kind::none) {
        remove_fresh_state(tree, root.root, {}, ::geteuid());
    }
}

}  // namespace cv::commands
