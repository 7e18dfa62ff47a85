#include "cv-commands/workcopy/transaction.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

using Kind = TreeWriter::Kind;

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

// One working file as the journal records it. `temp` and `save` are root-relative and empty when
// there is none: the staged new text, and the second name of the file it replaces or removes.
struct JournalFile {
    std::string path;
    bool write = false;
    bool old = false;
    std::string temp;
    std::string save;
    std::string digest;  // of the new text
    std::uint64_t size = 0;
};

struct Journal {
    std::string command;
    std::string phase{kStaging};
    std::int64_t pid = 0;
    std::string staging;  // the folder beside the state holding the new base copy and base.json
    bool fresh = false;   // the state folder had no base.json: undone, it goes
    bool base = false;    // a new base copy is installed
    std::optional<std::int64_t> revision;
    std::vector<FolderId> root_folders;  // the root and the folders above it this change made
    std::vector<std::string> dirs;       // working-tree folders this change creates, outermost first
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
                         {"size", f.size}});
    }
    nlohmann::json folders = nlohmann::json::array();
    for (const FolderId& id : j.root_folders) folders.push_back({{"dev", id.dev}, {"ino", id.ino}});
    return nlohmann::json{{"command", j.command},
                          {"phase", j.phase},
                          {"pid", j.pid},
                          {"staging", j.staging},
                          {"fresh", j.fresh},
                          {"base", j.base},
                          {"revision", j.revision ? nlohmann::json(*j.revision) : nlohmann::json(nullptr)},
                          {"root_folders", std::move(folders)},
                          {"dirs", j.dirs},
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

bool staged_folder_name(std::string_view name) {
    return name.size() > kStagedPrefix.size() + kStagedSuffix.size() && name.starts_with(kStagedPrefix) &&
           name.ends_with(kStagedSuffix) && name.find('/') == name.npos;
}

// Whether `name` is "{pid}-{n}" of the process `pid`.
bool run_counter(std::string_view name, std::int64_t pid) {
    const std::string prefix = fmt::format("{}-", pid);
    if (!name.starts_with(prefix) || name.size() == prefix.size()) return false;
    return name.substr(prefix.size()).find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `name` is a temporary of the run `pid` for the file `path`, beside it, with `suffix`.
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

// The journal in `text`, every name in it checked to be one its own run could have written.
Journal journal_from_text(std::string_view text) {
    check(text.find('\0') == text.npos, "it holds a NUL byte");
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    check(doc.is_object(), "it is not a JSON object");
    Journal j;
    j.command = text_field(doc, "command");
    j.phase = text_field(doc, "phase");
    j.pid = number_field(doc, "pid");
    j.staging = text_field(doc, "staging");
    j.fresh = flag_field(doc, "fresh");
    j.base = flag_field(doc, "base");
    if (!doc.contains("revision") || !doc.at("revision").is_null())
        j.revision = number_field(doc, "revision");
    for (const nlohmann::json& id : list_field(doc, "root_folders")) {
        check(id.is_object(), "a root folder is not an object");
        j.root_folders.push_back({static_cast<std::uint64_t>(number_field(id, "dev")),
                                  static_cast<std::uint64_t>(number_field(id, "ino"))});
    }
    for (const nlohmann::json& d : list_field(doc, "dirs")) {
        check(d.is_string() && plain_relative(d.get<std::string>()),
              "a folder is not a plain path below the root");
        j.dirs.push_back(d.get<std::string>());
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
        check(plain_relative(file.path), fmt::format("{} is not a plain path below the root", file.path));
        check(file.temp.empty() || (file.write && own_temporary(file.temp, file.path, ".tmp", j.pid)),
              fmt::format("{} is not a temporary of its run beside {}", file.temp, file.path));
        check(file.save.empty() || (file.old && own_temporary(file.save, file.path, kSavedSuffix, j.pid)),
              fmt::format("{} is not a temporary of its run beside {}", file.save, file.path));
        j.files.push_back(std::move(file));
    }
    check(j.phase == kStaging || j.phase == kApplying || j.phase == kCommitted,
          fmt::format("its phase \"{}\" is not one of a change", j.phase));
    check(j.pid > 0 && staged_folder_name(j.staging) &&
              run_counter(j.staging.substr(kStagedPrefix.size(),
                                           j.staging.size() - kStagedPrefix.size() - kStagedSuffix.size()),
                          j.pid),
          fmt::format("{} is not a staging folder of its run", j.staging));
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

void write_journal(TreeWriter& tree, const Journal& j) {
    const std::string text = journal_text(j);
    if (text.size() > kJournalLimit) {
        throw Error(fmt::format("a change of {} files is more than one journal can hold", j.files.size()));
    }
    tree.write_file(in_state(kJournalFile), text);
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
    return !j.staging.empty();
}

// Removes what a run killed while staging left beside the working files: its temporaries and the
// second names of the originals, found by their names.
void remove_staged_files(TreeWriter& tree, const Journal& j, std::exception_ptr& failed) {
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

// Puts the base copy and base.json back as they were before the change.
void undo_state(TreeWriter& tree, const Journal& j, std::exception_ptr& failed) {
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

// Puts each working file back as it was, but for one the user changed since the run wrote it: that
// one stays, and its path is added to `kept`.
void undo_files(TreeWriter& tree, const Journal& j, std::vector<std::string>& kept,
                std::exception_ptr& failed) {
    for (auto f = j.files.rbegin(); f != j.files.rend(); ++f) {
        attempt(failed, [&] {
            const Kind now = tree.kind_of(f->path);
            const bool has_save = !f->save.empty() && tree.kind_of(f->save) == Kind::file;
            const bool ours = f->write && now == Kind::file && tree.holds(f->path, f->size, f->digest);
            if (has_save) {
                if (now != Kind::none && tree.same_text(f->path, f->save)) {
                    tree.unlink_file(f->save);  // not replaced yet
                } else if (ours || (!f->write && now == Kind::none)) {
                    tree.rename_entry(f->save, f->path);
                } else {
                    kept.push_back(f->path);
                    tree.unlink_file(f->save);
                }
            } else if (f->write && !f->old && now != Kind::none) {
                const bool renamed = f->temp.empty() || tree.kind_of(f->temp) == Kind::none;
                if (ours) {
                    tree.unlink_file(f->path);
                } else if (renamed) {
                    kept.push_back(f->path);
                }
            }
            if (!f->temp.empty()) tree.unlink_file(f->temp);
        });
    }
}

// Puts everything back as it was before the change; the staging folder and then the journal go
// only once every step before succeeded. Returns the files kept as the user left them.
std::vector<std::string> undo(TreeWriter& tree, const fs::path& root, const Journal& j,
                              bool keep_state_folder, uid_t owner) {
    std::exception_ptr failed;
    std::vector<std::string> kept;
    if (j.phase == kStaging) {
        remove_staged_files(tree, j, failed);
    } else {
        if (journaled(j)) undo_state(tree, j, failed);
        undo_files(tree, j, kept, failed);
    }
    for (auto d = j.dirs.rbegin(); d != j.dirs.rend(); ++d) tree.remove_dir_if_empty(*d);
    if (failed) std::rethrow_exception(failed);
    std::reverse(kept.begin(), kept.end());
    if (!journaled(j)) return kept;
    tree.sync_all();
    tree.remove_tree(j.staging);
    tree.unlink_file(in_state(kJournalFile));
    if (j.fresh && !keep_state_folder) remove_fresh_state(tree, root, j.root_folders, owner);
    return kept;
}

// Clears away what a committed change no longer needs; the journal goes last, once the rest is on
// the disk.
void complete(TreeWriter& tree, const Journal& j) {
    std::exception_ptr failed;
    for (const JournalFile& f : j.files) {
        attempt(failed, [&] {
            if (!f.save.empty()) tree.unlink_file(f.save);
            if (!f.temp.empty()) tree.unlink_file(f.temp);
            if (!f.write) tree.prune_dirs(f.path);
        });
    }
    if (journaled(j)) attempt(failed, [&] { tree.remove_tree(j.staging); });
    if (failed) std::rethrow_exception(failed);
    if (!journaled(j)) return;
    tree.sync_all();
    tree.unlink_file(in_state(kJournalFile));
}

void note(const fs::path& root, std::string_view what, std::string_view command,
          const std::vector<std::string>& kept) noexcept {
    std::string line =
        fmt::format("note: {} the interrupted `{}` in {}", what, command, lossy_utf8(root.native()));
    if (!kept.empty()) line += fmt::format("; kept the files edited since: {}", fmt::join(kept, ", "));
    line = terminal_safe_text(line) + "\n";
    [[maybe_unused]] const ssize_t n = ::write(STDERR_FILENO, line.data(), line.size());
}

// Removes the staged state folders of runs that were killed before they put theirs in place.
void remove_stale_staging(TreeWriter& tree) {
    for (const DirEntry& e : tree.list("")) {
        if (e.type == DirEntry::Type::dir && staged_folder_name(e.name)) tree.remove_tree(e.name);
    }
}

// The first name "{dir}/{stem}{pid}-{n}{suffix}" that nothing has yet.
std::string free_name(TreeWriter& tree, std::string_view dir, std::string_view stem,
                      std::string_view suffix) {
    for (unsigned n = 0;; ++n) {
        std::string name = join_rel(dir, fmt::format("{}{}-{}{}", stem, ::getpid(), n, suffix));
        if (tree.kind_of(name) == Kind::none) return name;
    }
}

// A free name ".corvalith.{pid}-{n}.new" for the staged state folder.
std::string free_staging_name(TreeWriter& tree) {
    return free_name(tree, "", kStagedPrefix, kStagedSuffix);
}

// A free name ".{name}.{pid}-{n}.old" beside `rel` for the file it replaces.
std::string save_name(TreeWriter& tree, std::string_view rel) {
    const auto [dir, name] = split_rel(rel);
    return free_name(tree, dir, fmt::format(".{}.", name), kSavedSuffix);
}

// The owner of the journal: the user whose folders an undo may remove.
uid_t journal_owner(const fs::path& root) noexcept {
    struct stat st {};
    return ::lstat((root / kStateDir / kJournalFile).c_str(), &st) == 0 ? st.st_uid : ::geteuid();
}

// Stages the new texts and the new state, each replaced file keeping a second name.
void stage(TreeWriter& tree, const fs::path& root, const WorkingCopyChange& change, Journal& j,
           const std::string& info_text) {
    if (journaled(j)) {
        tree.create_dirs(j.staging);
        TreeWriter staged(root / j.staging);
        if (j.base) staged.create_dirs(kBaseDir);
        if (change.base_copy) {
            for (const auto& [path, text] : *change.base_copy)
                staged.write_file(join_rel(kBaseDir, path), text);
        }
        if (change.feed) {
            std::vector<StagedText> texts = stage_feed(*change.feed, tree, staged, change.files);
            for (std::size_t i = 0; i < texts.size(); ++i) {
                if (texts[i].temp.empty()) continue;
                j.files[i].temp = std::move(texts[i].temp);
                j.files[i].digest = std::move(texts[i].digest);
                j.files[i].size = texts[i].size;
            }
        }
        staged.write_file(kBaseInfoFile, info_text);
        if (!j.fresh) tree.keep_original(in_state(kBaseInfoFile), join_rel(j.staging, kOldBaseInfo));
    }
    for (std::size_t i = 0; i < change.files.size(); ++i) {
        const FileEdit& edit = change.files[i];
        JournalFile& f = j.files[i];
        if (edit.text) {
            f.temp = tree.stage_file(edit.path, *edit.text);
            f.digest = text_digest(*edit.text);
            f.size = edit.text->size();
        }
        if (f.old) {
            f.save = save_name(tree, edit.path);
            tree.keep_original(edit.path, f.save);
        }
    }
}

// Puts the staged texts and state in place: each new text renamed straight over its file.
void apply(TreeWriter& tree, const Journal& j) {
    for (const JournalFile& f : j.files) {
        if (f.write) {
            tree.rename_entry(f.temp, f.path);
        } else if (f.old) {
            tree.unlink_file(f.path);
        }
    }
    if (j.base) {
        const std::string state_base = in_state(kBaseDir);
        if (tree.kind_of(state_base) != Kind::none)
            tree.rename_entry(state_base, join_rel(j.staging, kOldBase));
        tree.rename_entry(join_rel(j.staging, kBaseDir), state_base);
    }
    if (journaled(j)) tree.rename_entry(join_rel(j.staging, kBaseInfoFile), in_state(kBaseInfoFile));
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
    // writing: the state folder holds a handful of entries, so this look costs next to nothing.
    try {
        for (const DirEntry& e : TreeWriter(root).list(kStateDir)) {
            if (temporary_name_parts(e.name)) return true;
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

void settle_working_copy(const fs::path& root, bool keep_state_folder) {
    TreeWriter tree(root);
    // A state folder reached through a link is never written (every write refuses it).
    if (tree.kind_of(kStateDir) != Kind::dir) return;
    if (tree.kind_of(in_state(kJournalFile)) == Kind::file) {
        const Journal j = read_journal(root);
        if (j.phase == kCommitted) {
            complete(tree, j);
            note(root, "completed", j.command, {});
        } else {
            note(root, "undid", j.command, undo(tree, root, j, keep_state_folder, journal_owner(root)));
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
    remove_stale_staging(tree);
    Journal j;
    j.command = change.command;
    j.pid = ::getpid();
    j.fresh = tree.kind_of(in_state(kBaseInfoFile)) == Kind::none;
    j.base = change.base_copy != nullptr || change.feed != nullptr;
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
    } else if (journal) {
        info_text = read_file_nofollow(root / kStateDir, std::string(kBaseInfoFile));
    }
    std::set<std::string> planned_dirs;
    for (const FileEdit& edit : change.files) {
        const Kind kind = tree.kind_of(edit.path);
        const std::string shown = (root / fs::path(edit.path)).string();
        if (kind == Kind::link) throw writing_file_error(shown, "path goes through a link");
        if (kind == Kind::dir) throw writing_file_error(shown, errno_text(EISDIR));
        const bool writes = edit.text.has_value() || edit.fed;
        j.files.push_back({edit.path, writes, kind != Kind::none, {}, {}, {}, 0});
        if (!writes) continue;
        for (std::string& dir : tree.missing_dirs(edit.path)) {
            if (planned_dirs.insert(dir).second) j.dirs.push_back(std::move(dir));
        }
    }

    // The journal names the staged folder before it is made, so that a run killed at any point after
    // its first step leaves nothing that its journal does not name.
    if (journal) {
        j.staging = free_staging_name(tree);
        write_journal(tree, j);
    }
    // Until the journal says the change is made, a failure undoes it.
    const auto or_undo = [&](const auto& step) {
        try {
            step();
        } catch (...) {
            try {
                undo(tree, root, j, false, ::geteuid());
            } catch (...) {
                // The journal stays: the next run that finds it undoes the rest.
            }
            throw;
        }
    };
    or_undo([&] {
        // The journal is on the disk before anything is staged: a power cut during the staging
        // leaves one that names what to clear away, never an empty one that nothing could act on.
        if (journal) tree.sync_all();
        stage(tree, root, change, j, info_text);
        j.phase = kApplying;
        if (journal) write_journal(tree, j);
        // The staged texts, the new state and the journal naming them are on the disk before the
        // first working file changes.
        tree.sync_all();
        apply(tree, j);
        // The renames are on the disk before the journal says the change is made.
        tree.sync_all();
    });
    if (journal) {
        Journal made = j;
        made.phase = kCommitted;
        or_undo([&] { write_journal(tree, made); });
    }
    // Reported made only once it is on the disk. The journal says it is made all the same, so what it
    // no longer needs is cleared away before the failure is reported.
    std::exception_ptr unsynced;
    if (journal) attempt(unsynced, [&] { tree.sync_all(); });
    try {
        complete(tree, j);
    } catch (...) {
        // The change is made; the next run that finds the journal clears away the rest.
    }
    if (unsynced) std::rethrow_exception(unsynced);
}

}  // namespace cv::commands
