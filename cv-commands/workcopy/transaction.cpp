#include "cv-commands/workcopy/transaction.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <exception>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/stat_cache.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/helper_threads.hpp"
#include "cv-core/sha256.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

using Kind = TreeWriter::Kind;

// The journal's format: 2 keeps a run's texts in its run folder; a journal without the field is of
// the first format, which staged them beside their targets.
constexpr std::int64_t kFormat = 2;
// The run folder in the state folder: "run.{pid}-{n}"; the staged state folder of the first format,
// and of a change without a state folder, beside it: ".corvalith.{pid}-{n}.new".
constexpr std::string_view kRunPrefix = "run.";
constexpr std::string_view kStagedPrefix = ".corvalith.";
constexpr std::string_view kStagedSuffix = ".new";
constexpr std::string_view kSavedSuffix = ".old";
constexpr std::string_view kOldBase = "old-base";
constexpr std::string_view kOldBaseInfo = "old-base.json";
// The phases of a change: its texts are being staged, the working files are being replaced, the
// change is made and only cleared away.
constexpr std::string_view kStaging = "staging";
constexpr std::string_view kApplying = "applying";
constexpr std::string_view kCommitted = "committed";
// Well above what a change of a hundred thousand files writes.
constexpr std::size_t kJournalLimit = 32u << 20;

std::string in_state(std::string_view name) {
    return fmt::format("{}/{}", kStateDir, name);
}

// Whether the root-relative `path` is a working file, not one of the state folder's.
bool working_file(std::string_view path) {
    return !path.starts_with(kStateDir) || (path.size() > kStateDir.size() && path[kStateDir.size()] != '/');
}

// The root-relative path of `path` in the base copy.
std::string in_base(std::string_view path) {
    return fmt::format("{}/{}/{}", kStateDir, kBaseDir, path);
}

// One file of the change as the journal records it: a working file, a file of the base copy
// (".corvalith/base/{path}") or "base.json". `temp` and `save` are root-relative and empty when
// there is none: the staged new text, and the second name of the file it replaces or removes.
struct JournalFile {
    std::string path;
    bool write = false;
    bool old = false;
    std::string temp;
    std::string save;
    std::string digest;  // of the new text
    std::uint64_t size = 0;
    // Of the text a working file held where the change replaces or removes it, as the look found it;
    // empty for the state's own files (and in a journal of an earlier build).
    std::string was;
};

// Where a working file goes in the run folder when the change replaces or removes it: "d{n}" beside
// its saved original "o{n}". Empty for the state's files and in a journal of the first format.
std::string moved_name(const JournalFile& f) {
    if (f.save.empty() || !working_file(f.path)) return {};
    const auto [dir, name] = split_rel(f.save);
    if (!dir.starts_with(kStateDir) || !name.starts_with('o')) return {};
    return join_rel(dir, fmt::format("d{}", name.substr(1)));
}

struct Journal {
    std::int64_t format = kFormat;
    std::string command;
    std::string phase{kStaging};
    std::int64_t pid = 0;
    std::string staging;  // the run folder
    bool fresh = false;   // the state folder had no base.json: undone, it goes
    bool base = false;    // first format: a new base copy is installed
    std::optional<std::int64_t> revision;
    std::vector<FolderId> root_folders;  // the root and the folders above it this change made
    std::vector<std::string> dirs;       // folders this change creates, outermost first
    std::vector<std::string>
        gone_dirs;  // folders this change removes (a file takes their name), innermost first
    std::vector<JournalFile> files;
};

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
    return nlohmann::json{{"format", j.format},
                          {"command", j.command},
                          {"phase", j.phase},
                          {"pid", j.pid},
                          {"staging", j.staging},
                          {"fresh", j.fresh},
                          {"revision", j.revision ? nlohmann::json(*j.revision) : nlohmann::json(nullptr)},
                          {"root_folders", std::move(folders)},
                          {"dirs", j.dirs},
                          {"gone_dirs", j.gone_dirs},
                          {"files", std::move(files)}}
               .dump() +
           "\n";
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

// Whether `name` is "{staging}/{letter}{n}", a file of the run folder.
bool run_file(std::string_view name, std::string_view staging, char letter) {
    if (!name.starts_with(staging) || name.size() < staging.size() + 3 || name[staging.size()] != '/' ||
        name[staging.size() + 1] != letter)
        return false;
    return name.substr(staging.size() + 2).find_first_not_of("0123456789") == std::string_view::npos;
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

// The journal in `text`, every name in it checked to be one its own run could have written.
Journal journal_from_text(std::string_view text) {
    check(text.find('\0') == text.npos, "it holds a NUL byte");
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    check(doc.is_object(), "it is not a JSON object");
    Journal j;
    j.format = doc.contains("format") ? number_field(doc, "format") : 1;
    check(j.format == 1 || j.format == kFormat,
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
        const bool temp_ok =
            first ? own_temporary(file.temp, file.path, ".tmp", j.pid) : run_file(file.temp, j.staging, 't');
        const bool save_ok = first ? own_temporary(file.save, file.path, kSavedSuffix, j.pid)
                                   : run_file(file.save, j.staging, 'o');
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

// The journal of the working copy at `root`, read within its bound and checked.
Journal read_journal(const fs::path& root) {
    const fs::path path = root / kStateDir / kJournalFile;
    BoundedText text = read_file_within(AT_FDCWD, path.string(), kJournalLimit, path.string());
    if (text.over) {
        throw journal_error(
            root, fmt::format("it is larger than the {} MiB a journal can hold", kJournalLimit >> 20));
    }
    try {
        return journal_from_text(text.text);
    } catch (const Bad& bad) {
        throw journal_error(root, bad.why);
    }
}

// Syncs the folders `dirs` (root-relative; a missing one is passed over) and waits for them.
void sync_folders(TreeWriter& tree, SyncBatch& syncs, const std::set<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        core::UniqueFd fd = tree.open_folder(dir);
        if (fd.valid()) syncs.folder(std::move(fd), tree.shown(dir));
    }
    syncs.wait();
}

// Puts the journal's text on the disk before its name points at it: written to a temporary, synced,
// renamed over the journal, and the state folder synced. A phase that follows a synced one therefore
// never replaces it by a text that a power cut could take back.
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
        return;
    }
    remove_made_folders(root, made, owner);
}

// Whether the change keeps a journal: every change but one of files alone in a folder that is no
// working copy.
bool journaled(const Journal& j) {
    return j.staging.starts_with(fmt::format("{}/", kStateDir)) || j.format == 1;
}

// The folders whose entries the change (or its undo) alters: those of its files and of the folders
// it makes or removes, and the folders it makes.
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

// Puts a working file back as it was, but for one the user changed since the run wrote it: that one
// stays, and its path is added to `kept`.
void undo_file(TreeWriter& tree, const JournalFile& f, std::vector<std::string>& kept) {
    const Kind now = tree.kind_of(f.path);
    // Taken out of the way and not replaced: what was there goes back, the original or a file the
    // user put there meanwhile.
    const std::string moved = moved_name(f);
    if (now == Kind::none && !moved.empty() && tree.kind_of(moved) == Kind::file) {
        tree.rename_entry(moved, f.path);
        if (!f.save.empty()) tree.unlink_file(f.save);
        if (!f.temp.empty()) tree.unlink_file(f.temp);
        return;
    }
    const bool has_save = !f.save.empty() && tree.kind_of(f.save) == Kind::file;
    const bool ours = f.write && now == Kind::file && tree.holds(f.path, f.size, f.digest);
    if (has_save) {
        if (now != Kind::none && tree.same_text(f.path, f.save)) {
            tree.unlink_file(f.save);  // not replaced yet
        } else if (ours || (!f.write && now == Kind::none)) {
            tree.rename_entry(f.save, f.path);
        } else {
            kept.push_back(f.path);
            tree.unlink_file(f.save);
        }
    } else if (f.write && !f.old && now != Kind::none) {
        // Placed by a rename, or by a link: its temporary is gone, or another name of the file.
        const bool renamed =
            f.temp.empty() || tree.kind_of(f.temp) == Kind::none || tree.same_text(f.path, f.temp);
        if (ours) {
            tree.unlink_file(f.path);
        } else if (renamed) {
            kept.push_back(f.path);
        }
    }
    if (!f.temp.empty()) tree.unlink_file(f.temp);
}

// Puts the files and folders back in the reverse order of `apply`: new texts go, the folders made
// for them go, the folders that files took the place of come back, and then the removed files.
void undo_files(TreeWriter& tree, const Journal& j, std::vector<std::string>& kept,
                std::exception_ptr& failed) {
    for (auto f = j.files.rbegin(); f != j.files.rend(); ++f) {
        if (f->write) attempt(failed, [&] { undo_file(tree, *f, kept); });
    }
    for (auto d = j.dirs.rbegin(); d != j.dirs.rend(); ++d) tree.remove_dir_if_empty(*d);
    for (auto d = j.gone_dirs.rbegin(); d != j.gone_dirs.rend(); ++d)
        attempt(failed, [&] { tree.create_dirs(*d); });
    for (auto f = j.files.rbegin(); f != j.files.rend(); ++f) {
        if (!f->write) attempt(failed, [&] { undo_file(tree, *f, kept); });
    }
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

// Puts everything back as it was before the change; the run folder and then the journal go only
// once every step before succeeded and is on the disk. Returns the files kept as the user left them.
std::vector<std::string> undo(TreeWriter& tree, SyncBatch& syncs, const fs::path& root, const Journal& j,
                              bool keep_state_folder, uid_t owner) {
    std::exception_ptr failed;
    std::vector<std::string> kept;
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
    std::reverse(kept.begin(), kept.end());
    if (j.phase != kStaging) sync_folders(tree, syncs, folders);
    tree.remove_tree(j.staging);
    if (!journaled(j)) return kept;
    tree.unlink_file(in_state(kJournalFile));
    if (j.fresh && !keep_state_folder) remove_fresh_state(tree, root, j.root_folders, owner);
    return kept;
}

// Where the saved original of `f` is kept aside when it holds an edit: "{name}.orig" beside its file
// (".{k}.orig" when that is taken, a short name when the file's own is near the longest a name may
// be), in the nearest folder above it that is still one.
std::string aside_name(TreeWriter& tree, std::string_view path) {
    auto [dir, name] = split_rel(path);
    while (!dir.empty() && tree.kind_of(dir) != Kind::dir) dir = split_rel(dir).first;
    const std::string stem = name.size() > 230 ? std::string("edited") : std::string(name);
    for (unsigned k = 0;; ++k) {
        std::string aside =
            join_rel(dir, k == 0 ? fmt::format("{}.orig", stem) : fmt::format("{}.{}.orig", stem, k));
        if (tree.kind_of(aside) == Kind::none) return aside;
    }
}

// Keeps aside each saved original of a working file whose text is not the one the journal recorded:
// an edit made in place after the file was last looked at reached it through its second name. The
// folders given them are synced before the originals' run folder may go. Returns them.
std::vector<std::string> keep_edited_originals(TreeWriter& tree, const Journal& j) {
    std::vector<std::string> kept;
    std::set<std::string> folders;
    for (const JournalFile& f : j.files) {
        if (f.was.empty() || f.save.empty()) continue;
        // The file taken out of the way, or else (a removal found so, or an earlier build's run) the
        // original's second name.
        const std::string moved = moved_name(f);
        const std::string& original = !moved.empty() && tree.kind_of(moved) == Kind::file ? moved : f.save;
        if (tree.kind_of(original) != Kind::file || tree.holds(original, f.was)) continue;
        std::string aside = aside_name(tree, f.path);
        tree.keep_original(original, aside);
        folders.emplace(split_rel(aside).first);
        kept.push_back(std::move(aside));
    }
    if (!kept.empty()) {
        SyncBatch syncs;
        sync_folders(tree, syncs, folders);
    }
    return kept;
}

// Clears away what a committed change no longer needs: the run folder with the saved originals (but
// for those kept aside, which it returns), and the folders its removals emptied. The journal goes last.
std::vector<std::string> complete(TreeWriter& tree, const Journal& j) {
    std::vector<std::string> kept = keep_edited_originals(tree, j);
    std::exception_ptr failed;
    for (const JournalFile& f : j.files) {
        attempt(failed, [&] {
            if (j.format == 1) {
                if (!f.save.empty()) tree.unlink_file(f.save);
                if (!f.temp.empty()) tree.unlink_file(f.temp);
            }
            if (!f.write) tree.prune_dirs(f.path);
        });
    }
    attempt(failed, [&] { tree.remove_tree(j.staging); });
    if (failed) std::rethrow_exception(failed);
    if (journaled(j)) tree.unlink_file(in_state(kJournalFile));
    return kept;
}

void note(const fs::path& root, std::string_view what, std::string_view command,
          const std::vector<std::string>& kept) noexcept {
    // A run of its own names only the files it kept.
    std::string line = what.empty() ? std::string("note")
                                    : fmt::format("note: {} the interrupted `{}` in {}", what, command,
                                                  lossy_utf8(root.native()));
    if (!kept.empty())
        line += fmt::format("{} kept the files edited since: {}", what.empty() ? ":" : ";",
                            fmt::join(kept, ", "));
    line = terminal_safe_text(line) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Removes the run folders of runs that were killed before their journal named them, or after it
// went: exactly the names a run gives them, never a look-alike of the user's.
void remove_stale_staging(TreeWriter& tree) {
    for (const DirEntry& e : tree.list("")) {
        if (e.type == DirEntry::Type::dir && staged_folder_name(e.name)) tree.remove_tree(e.name);
    }
    if (tree.kind_of(kStateDir) != Kind::dir) return;
    for (const DirEntry& e : tree.list(kStateDir)) {
        if (e.type == DirEntry::Type::dir && run_folder_name(e.name)) tree.remove_tree(in_state(e.name));
    }
}

// A free name "{dir}/{prefix}{pid}-{n}{suffix}" for the run folder.
std::string free_run_folder(TreeWriter& tree, std::string_view dir, std::string_view prefix,
                            std::string_view suffix) {
    for (unsigned n = 0;; ++n) {
        std::string name = join_rel(dir, fmt::format("{}{}-{}{}", prefix, ::getpid(), n, suffix));
        if (tree.kind_of(name) == Kind::none) return name;
    }
}

// The owner of the journal: the user whose folders an undo may remove.
uid_t journal_owner(const fs::path& root) noexcept {
    struct stat st {};
    return ::lstat((root / kStateDir / kJournalFile).c_str(), &st) == 0 ? st.st_uid : ::geteuid();
}

// Stages the texts of a change in its run folder: each new text whose file does not hold it already
// as "t{n}", and each file it replaces or removes keeps a second name "o{n}" there. A file that
// already holds its new text is left out of the change; a base file whose stamp and text digest the
// stat cache knows is not read to find so. Every staged file is synced before the journal names it.
class Stager final : public TextSink {
  public:
    Stager(TreeWriter& tree, SyncBatch& syncs, Journal& j, const WorkingCopyChange& change,
           const StatCache& cache)
        : tree_(tree),
          syncs_(syncs),
          j_(j),
          as_base_(change.working_as_base),
          feed_working_(change.feed_working),
          listed_(change.feed != nullptr ? &change.feed->paths() : nullptr),
          seen_(change.seen),
          cache_(cache) {
        run_ = tree.open_folder(j.staging);
        if (!run_.valid()) throw io_error(tree.shown(j.staging), ENOENT);
        if (listed_ != nullptr) {
            found_.reserve(listed_->size());
            seen_listed_.assign(listed_->size(), false);
        }
    }

    // The file at `path` gets `text`, unless it holds it already; whether it is staged.
    bool put(const std::string& path, std::string_view text) {
        const TreeWriter::Look look = tree_.look(path, text);
        return put_looked(path, text, look);
    }

    // `put` of the base file of the spec path `path`: a file whose stamp the cache knows with the
    // digest of `text` holds it and is not read; one found holding it is noted for the cache.
    bool put_base(const std::string& path, std::string_view text) {
        const std::string rel = in_base(path);
        sha_.add(text);
        const TextSha256 digest = sha_.finish();
        if (cache_.usable()) {
            const std::optional<struct stat> st = tree_.stat_of(rel);
            if (st && S_ISREG(st->st_mode) && cache_.vouches_base(path, file_stamp(*st), digest)) {
                found_.push_back({path, file_stamp(*st), digest});
                return false;
            }
        }
        const TreeWriter::Look look = tree_.look(rel, text);
        const bool staged = put_looked(rel, text, look);
        // Its stamp was taken before it was read: a change after the look gives it another. One
        // changed in this tick of the clock may change again unseen, and gets no entry.
        const FileStamp stamp = file_stamp(look.st);
        if (!staged && changed_before(stamp, started_)) found_.push_back({path, stamp, digest});
        return staged;
    }

    // The base files found holding their texts, for the stat cache.
    std::vector<BaseCopyEntry> take_found() { return std::move(found_); }

  private:
    bool put_looked(const std::string& path, std::string_view text, const TreeWriter::Look& look) {
        refuse_kind(path, look.kind);
        if (look.same) return false;
        JournalFile f{path, true, look.kind == Kind::file, {}, {}, text_digest(text), text.size()};
        f.was = original(path, look.kind == Kind::file);
        const std::size_t n = j_.files.size();
        const std::string name = fmt::format("t{}", n);
        f.temp = join_rel(j_.staging, name);
        const mode_t mode = made_mode(path, look.kind == Kind::file ? look.mode : 0666);
        core::UniqueFd fd(
            ::openat(run_.get(), name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode));
        const auto fail = [&](int err) { throw writing_file_error(tree_.shown(path), errno_text(err)); };
        if (!fd.valid()) fail(errno);
        // The new file keeps the permissions of the one it replaces, whatever the umask.
        if (look.kind == Kind::file && ::fchmod(fd.get(), mode) != 0) fail(errno);
        if (const int err = core::write_all(fd.get(), text)) fail(err);
        syncs_.file(std::move(fd), run_.get(), name, tree_.shown(f.temp));
        save(f, n);
        j_.files.push_back(std::move(f));
        return true;
    }

  public:
    // The file at `path` goes, when it is there.
    void remove(const std::string& path) {
        const Kind kind = tree_.kind_of(path);
        refuse_kind(path, kind);
        if (kind == Kind::none || kind == Kind::dir) {
            if (kind == Kind::dir) throw writing_file_error(tree_.shown(path), errno_text(EISDIR));
            return;
        }
        JournalFile f{path, false, true, {}, {}, {}, 0};
        f.was = original(path, true);
        save(f, j_.files.size());
        j_.files.push_back(std::move(f));
    }

    // Texts of a feed: each goes into the base copy and, when its working file is fed, beside it.
    void begin(const std::string& path) override {
        // Where the path is among those the feed listed: most are; one that is not is noted by name.
        listed_at_ = kNotListed;
        if (listed_ != nullptr) {
            const auto at = std::lower_bound(listed_->begin(), listed_->end(), path);
            if (at != listed_->end() && *at == path)
                listed_at_ = static_cast<std::size_t>(at - listed_->begin());
        }
        if (listed_at_ != kNotListed ? seen_listed_[listed_at_] : seen_other_.contains(path))
            throw Error(fmt::format("{} is given twice", path));
        path_ = path;
        text_.clear();
    }
    void append(std::string_view bytes) override { text_.append(bytes); }
    void end() override {
        if (listed_at_ != kNotListed) {
            seen_listed_[listed_at_] = true;
        } else {
            seen_other_.insert(path_);
        }
        // The working files fed are those the feed lists.
        const bool fed = feed_working_ && listed_at_ != kNotListed;
        if (fed && as_base_) {
            // The working file holds the base copy's text: when that stays, so does the file.
            if (put_base(path_, text_)) put(path_, text_);
            return;
        }
        if (fed) put(path_, text_);
        put_base(path_, text_);
    }

    // The fed working files the feed gave no text for.
    void check_fed() const {
        if (listed_ == nullptr || !feed_working_) return;
        for (std::size_t i = 0; i < listed_->size(); ++i) {
            if (!seen_listed_[i]) throw Error(fmt::format("no text was given for {}", (*listed_)[i]));
        }
    }

  private:
    // The digest of the working file at `path` (none for a file of the state), which must be what the
    // caller's look found there: present or absent as `present` says, and holding the text the look
    // saw (`seen`), or the base copy's (`working_as_base`). Without either, what is there now counts.
    std::string original(const std::string& path, bool present) {
        if (!working_file(path)) return {};
        const auto edited = [&] { return WorkingFileEdited(path, tree_.shown(path), j_.command); };
        const std::optional<std::string> now = present ? tree_.read_text(path) : std::nullopt;
        if (seen_ != nullptr) {
            const auto it = seen_->find(path);
            if (now.has_value() != (it != seen_->end()) || (now && *now != it->second)) throw edited();
        } else if (as_base_ && now) {
            // A file the look found unchanged holds its base text, or a text whose canonical form it is.
            const std::optional<std::string> base = tree_.read_text(in_base(path));
            if (!base || (*now != *base && !same_spec_content(path, *now, *base))) throw edited();
        }
        if (present && !now) throw edited();  // no longer a file
        return now ? text_digest(*now) : std::string();
    }

    void refuse_kind(const std::string& path, Kind kind) {
        if (kind == Kind::link) throw writing_file_error(tree_.shown(path), "path goes through a link");
        if (kind == Kind::other) throw writing_file_error(tree_.shown(path), errno_text(EEXIST));
    }

    // The second name of the file `f` replaces or removes, by a hard link (or a copy).
    void save(JournalFile& f, std::size_t n) {
        if (!f.old) return;
        f.save = join_rel(j_.staging, fmt::format("o{}", n));
        tree_.keep_original(f.path, f.save);
    }

    TreeWriter& tree_;
    SyncBatch& syncs_;
    Journal& j_;
    static constexpr std::size_t kNotListed = static_cast<std::size_t>(-1);
    const bool as_base_;
    const bool feed_working_;  // the feed's texts go to the working files too
    core::UniqueFd run_;
    const std::vector<std::string>* listed_;  // the paths the feed lists, in path order (none: no feed)
    const SpecFileMap* seen_;                 // the working files as the caller's look found them
    const StatCache& cache_;
    // A file whose times are not older than this may have changed within this tick of the clock.
    const std::int64_t started_ = file_clock_now_ns();
    core::Sha256 sha_;
    std::vector<BaseCopyEntry> found_;
    std::vector<bool> seen_listed_;     // which of `listed_` had their texts
    std::set<std::string> seen_other_;  // the paths given that the feed did not list
    std::size_t listed_at_ = kNotListed;
    std::string path_;
    std::string text_;
};

// All files below the folder `rel`, and its folders innermost first.
void walk_folder(TreeWriter& tree, const std::string& rel, std::vector<std::string>& files,
                 std::vector<std::string>& folders) {
    for (const DirEntry& e : tree.list(rel)) {
        const std::string child = join_rel(rel, e.name);
        if (e.type == DirEntry::Type::dir) {
            walk_folder(tree, child, files, folders);
        } else {
            files.push_back(child);
        }
    }
    folders.push_back(rel);
}

// Plans the folders of the change as a whole: the folders its new files need that are missing, or
// whose name a removed file frees, are made; a folder whose name a new file takes goes, once the
// removals have emptied it. A file or folder in the way that the change does not remove is refused
// before anything is changed.
void plan_folders(TreeWriter& tree, Journal& j) {
    std::set<std::string_view> removed;
    for (const JournalFile& f : j.files) {
        if (!f.write) removed.insert(f.path);
    }
    std::set<std::string> made;
    for (const JournalFile& f : j.files) {
        if (!f.write) continue;
        // The folders on the way, outermost first: once one is missing or a removed file, so is every
        // one below it.
        bool missing = false;
        for (std::size_t slash = f.path.find('/'); slash != std::string::npos;
             slash = f.path.find('/', slash + 1)) {
            const std::string dir = f.path.substr(0, slash);
            if (made.contains(dir)) {
                missing = true;
                continue;
            }
            if (!missing) {
                const Kind kind = tree.kind_of(dir);
                if (kind == Kind::dir) continue;
                if (kind == Kind::link)
                    throw writing_file_error(tree.shown(f.path), "path goes through a link");
                if (kind != Kind::none && !removed.contains(dir)) throw io_error(tree.shown(dir), ENOTDIR);
                missing = true;
            }
            made.insert(dir);
            j.dirs.push_back(dir);
        }
        if (tree.kind_of(f.path) != Kind::dir) continue;
        std::vector<std::string> inside;
        std::vector<std::string> folders;
        walk_folder(tree, f.path, inside, folders);
        // Only a folder the change empties gives its name up; one the user keeps, even empty, stays.
        const bool emptied =
            !inside.empty() && std::all_of(inside.begin(), inside.end(),
                                           [&](const std::string& file) { return removed.contains(file); });
        if (!emptied) throw writing_file_error(tree.shown(f.path), errno_text(EISDIR));
        j.gone_dirs.insert(j.gone_dirs.end(), folders.begin(), folders.end());
    }
}

// Takes the working file that `f` replaces or removes out of the way, into the run folder, and stops
// the change when what it took is not the original the staging found: a file the user edited or put
// there meanwhile is never replaced or removed unseen (the undo puts it back).
void take_original(TreeWriter& tree, const Journal& j, const JournalFile& f) {
    const std::string moved = moved_name(f);
    if (tree.kind_of(f.path) != Kind::file) throw WorkingFileEdited(f.path, tree.shown(f.path), j.command);
    tree.rename_entry(f.path, moved);
    if (!tree.holds(moved, f.was)) throw WorkingFileEdited(f.path, tree.shown(f.path), j.command);
}

// Puts the staged texts in place: removals first, so that a folder whose name a file takes is empty
// and goes, then the folders the new files need, then each new text over its file. A working file is
// taken out of the way and looked at first, then the new text is given its name without replacing
// anything, so an edit made at any moment is seen; the state's own files are renamed over.
void apply(TreeWriter& tree, const Journal& j) {
    const auto guarded = [](const JournalFile& f) {
        return f.old && !moved_name(f).empty() && !f.was.empty();
    };
    for (const JournalFile& f : j.files) {
        if (f.write) continue;
        if (guarded(f)) {
            take_original(tree, j, f);
        } else {
            tree.unlink_file(f.path);
        }
    }
    for (const std::string& d : j.gone_dirs) {
        tree.remove_dir_if_empty(d);
        if (tree.kind_of(d) != Kind::none) throw writing_file_error(tree.shown(d), errno_text(ENOTEMPTY));
    }
    for (const std::string& d : j.dirs) tree.create_dirs(d);
    for (const JournalFile& f : j.files) {
        if (!f.write) continue;
        if (!working_file(f.path)) {
            tree.rename_entry(f.temp, f.path);
            continue;
        }
        if (guarded(f)) take_original(tree, j, f);
        if (!tree.place_new(f.temp, f.path)) throw WorkingFileEdited(f.path, tree.shown(f.path), j.command);
    }
}

}  // namespace

std::optional<std::string> journal_fault(std::string_view text) {
    try {
        journal_from_text(text);
    } catch (const Bad& bad) {
        return bad.why;
    }
    return std::nullopt;
}

bool has_journal(const fs::path& root) noexcept {
    struct stat st {};
    return ::lstat((root / kStateDir / kJournalFile).c_str(), &st) == 0;
}

bool working_copy_unsettled(const fs::path& root) noexcept {
    const fs::path state = root / kStateDir;
    struct stat st {};
    if (::lstat(state.c_str(), &st) != 0 || !S_ISDIR(st.st_mode)) return false;
    if (::geteuid() != 0 && st.st_uid != ::geteuid()) return false;
    if (has_journal(root) || ::lstat((state / kBaseInfoFile).c_str(), &st) != 0) return true;
    // A temporary of a file of the state folder (the journal, base.json) that a killed run was
    // writing, or a run folder it left: the state folder holds a handful of entries, so this look
    // costs next to nothing.
    try {
        for (const DirEntry& e : TreeWriter(root).list(kStateDir)) {
            if (temporary_name_parts(e.name) || run_folder_name(e.name)) return true;
        }
    } catch (...) {
        return false;
    }
    return false;
}

void discard_fresh_state(const fs::path& root, const std::vector<FolderId>& created_root) noexcept {
    TreeWriter tree(root);
    remove_fresh_state(tree, root, created_root, ::geteuid());
}

WorkingFileEdited::WorkingFileEdited(std::string path, std::string shown, std::string_view command)
    : Error(fmt::format("{} was changed while `corvalctl {}` wrote the working copy; nothing was changed",
                        shown, command)),
      path_(std::move(path)),
      shown_(std::move(shown)) {}

void settle_working_copy(const fs::path& root, bool keep_state_folder) {
    TreeWriter tree(root);
    // A state folder reached through a link is never written (every write refuses it).
    if (tree.kind_of(kStateDir) != Kind::dir) return;
    if (tree.kind_of(in_state(kJournalFile)) == Kind::file) {
        const Journal j = read_journal(root);
        SyncBatch syncs;
        if (j.phase == kCommitted) {
            note(root, "completed", j.command, complete(tree, j));
        } else {
            note(root, "undid", j.command,
                 undo(tree, syncs, root, j, keep_state_folder, journal_owner(root)));
        }
    }
    remove_stale_staging(tree);
    for (const DirEntry& e : tree.list(kStateDir)) {
        if (e.type == DirEntry::Type::file && temporary_name_parts(e.name))
            tree.unlink_file(in_state(e.name));
    }
    if (!keep_state_folder && tree.kind_of(in_state(kBaseInfoFile)) == Kind::none) {
        remove_fresh_state(tree, root, {}, ::geteuid());
    }
}

void change_working_copy(const fs::path& root, const WorkingCopyChange& change) {
    TreeWriter tree(root);
    SyncBatch syncs;
    remove_stale_staging(tree);
    // The cache stays while the change is staged (a check beside the staging reads by it), and goes
    // before the journal says the change is being applied.
    StatCacheCarry stat_cache(root, false);
    Journal j;
    j.command = change.command;
    j.pid = ::getpid();
    j.fresh = tree.kind_of(in_state(kBaseInfoFile)) == Kind::none;
    if (change.state) j.revision = change.state->revision;
    j.root_folders = change.created_root;
    std::string info_text;
    // Files alone written into a folder that is no working copy (an import into a plain folder):
    // without a state folder there is no journal, so a failure is undone by this run only.
    const bool journal = change.state.has_value() || !j.fresh;
    if (change.state) {
        info_text = base_info_json_text(*change.state) + "\n";
    } else if (change.base_copy) {
        throw Error("no working copy state to keep");
    }
    // The base copy's files the new one no longer has.
    std::vector<std::string> base_gone;
    if (change.base_copy || change.feed) {
        const std::vector<std::string>* now = change.feed ? &change.feed->paths() : nullptr;
        // Listed only: the files the new base copy keeps are read where their texts are compared.
        std::vector<std::string> listed;
        if (!change.base_paths) listed = scan_spec_paths(root / kStateDir / kBaseDir, false);
        for (const std::string& path : change.base_paths ? *change.base_paths : listed) {
            const bool kept =
                now ? std::binary_search(now->begin(), now->end(), path) : change.base_copy->contains(path);
            if (!kept) base_gone.push_back(path);
        }
    }

    // The journal names the run folder before it is made, so that a run killed at any point after its
    // first step leaves nothing that its journal does not name. It is on the disk before anything is
    // staged: a power cut during the staging leaves one that names what to clear away.
    j.staging = journal ? free_run_folder(tree, kStateDir, kRunPrefix, "")
                        : free_run_folder(tree, "", kStagedPrefix, kStagedSuffix);
    // Until the journal says the change is made, a failure undoes it.
    const auto or_undo = [&](const auto& step) {
        try {
            step();
        } catch (...) {
            try {
                undo(tree, syncs, root, j, false, ::geteuid());
            } catch (...) {
                // The journal stays: the next run that finds it undoes the rest.
            }
            throw;
        }
    };
    std::vector<BaseCopyEntry> found;  // the base files found holding their texts
    or_undo([&] {
        std::optional<core::Beside> check;
        if (change.check_beside) check.emplace(*change.check_beside);
        try {
            if (journal) write_journal(tree, j);
            tree.create_dirs(j.staging);
            Stager stager(tree, syncs, j, change, stat_cache.before());
            for (const FileEdit& edit : change.files) {
                if (edit.text) {
                    stager.put(edit.path, *edit.text);
                } else {
                    stager.remove(edit.path);
                }
            }
            if (change.feed) {
                change.feed->feed(stager);
                stager.check_fed();
            }
            if (change.base_copy) {
                for (const auto& [path, text] : *change.base_copy) stager.put_base(path, text);
            }
            for (const std::string& path : base_gone) stager.remove(in_base(path));
            found = stager.take_found();
            if (change.state) stager.put(in_state(kBaseInfoFile), info_text);
            plan_folders(tree, j);
        } catch (...) {
            // The check's failure is the first reason the change does not happen.
            if (check) check->finish();
            throw;
        }
        if (check) check->finish();
        // The staged texts and the second names of the originals are on the disk before the journal
        // names them, and so before the first working file changes.
        syncs.wait();
        sync_folders(tree, syncs, {j.staging});
        stat_cache.remove();
        j.phase = kApplying;
        if (journal) write_journal(tree, j);
        apply(tree, j);
        // The renames are on the disk before the journal says the change is made.
        sync_folders(tree, syncs, changed_folders(j));
    });
    if (journal) {
        Journal made = j;
        made.phase = kCommitted;
        or_undo([&] { write_journal(tree, made); });
    }
    // The base files the change wrote or removed: the cache's entries of them no longer hold.
    const std::string base_prefix = in_base("");
    std::vector<std::string> changed;
    for (const JournalFile& f : j.files) {
        if (f.path.starts_with(base_prefix)) changed.push_back(f.path.substr(base_prefix.size()));
    }
    std::sort(changed.begin(), changed.end());
    // The clearing away and the cache touch different files: they go side by side. A cache written
    // before the journal goes holds all the same, as the change is made. A failure of the clearing
    // is no failure of the change: the next run that finds the journal clears away the rest.
    std::vector<std::string> kept;
    {
        const core::Beside clearing([&] { kept = complete(tree, j); });
        // A feed gives the base copy its every path: the cache keeps the listing of it for the next
        // reader.
        stat_cache.finish(changed, std::move(found),
                          change.feed != nullptr ? &change.feed->paths() : nullptr);
    }
    if (!kept.empty()) note(root, "", change.command, kept);
}

}  // namespace cv::commands
