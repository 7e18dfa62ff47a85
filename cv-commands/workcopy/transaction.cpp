#include "cv-commands/workcopy/transaction.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

using Kind = TreeWriter::Kind;

constexpr std::string_view kStagedPrefix = ".corvalith.";
constexpr std::string_view kStagedSuffix = ".new";
constexpr std::string_view kPrepare = "prepare";
constexpr std::string_view kApply = "apply";

std::string in_state(std::string_view name) {
    return fmt::format("{}/{}", kStateDir, name);
}

// One working file as the journal records it. `temp` and `save` are root-relative and empty when
// there is none: the staged new text, and the old file moved aside.
struct JournalFile {
    std::string path;
    bool write = false;
    bool old = false;
    std::string temp;
    std::string save;
};

struct Journal {
    std::string command;
    std::string phase{kPrepare};  // "prepare" while texts are staged, "apply" once all are
    std::int64_t pid = 0;
    std::string staging;  // the folder beside the state holding the new base copy and base.json
    bool fresh = false;   // the state folder had no base.json: undone, it goes
    bool base = false;    // a new base copy is installed
    std::optional<std::int64_t> revision;
    int root_levels = 0;
    std::vector<std::string> dirs;  // working-tree folders this change creates, outermost first
    std::vector<JournalFile> files;
};

std::string journal_text(const Journal& j) {
    nlohmann::json files = nlohmann::json::array();
    for (const JournalFile& f : j.files) {
        files.push_back(
            {{"path", f.path}, {"write", f.write}, {"old", f.old}, {"temp", f.temp}, {"save", f.save}});
    }
    return nlohmann::json{{"command", j.command},
                          {"phase", j.phase},
                          {"pid", j.pid},
                          {"staging", j.staging},
                          {"fresh", j.fresh},
                          {"base", j.base},
                          {"revision", j.revision ? nlohmann::json(*j.revision) : nlohmann::json(nullptr)},
                          {"root_levels", j.root_levels},
                          {"dirs", j.dirs},
                          {"files", std::move(files)}}
               .dump() +
           "\n";
}

// A root-relative path the journal may name: plain names only, so no step of a recovery leaves
// the working copy.
bool plain_relative(std::string_view rel) {
    if (rel.empty()) return false;
    std::size_t pos = 0;
    for (;;) {
        const std::size_t slash = rel.find('/', pos);
        const std::string_view name =
            rel.substr(pos, slash == std::string_view::npos ? rel.npos : slash - pos);
        if (name.empty() || name == "." || name == ".." || name.find('\0') != name.npos) return false;
        if (slash == std::string_view::npos) return true;
        pos = slash + 1;
    }
}

bool staged_folder_name(std::string_view name) {
    return name.size() > kStagedPrefix.size() + kStagedSuffix.size() && name.starts_with(kStagedPrefix) &&
           name.ends_with(kStagedSuffix) && name.find('/') == name.npos;
}

Journal journal_from_text(std::string_view text) {
    const nlohmann::json doc = nlohmann::json::parse(text);
    Journal j;
    j.command = doc.at("command").get<std::string>();
    j.phase = doc.at("phase").get<std::string>();
    j.pid = doc.at("pid").get<std::int64_t>();
    j.staging = doc.at("staging").get<std::string>();
    j.fresh = doc.at("fresh").get<bool>();
    j.base = doc.at("base").get<bool>();
    if (!doc.at("revision").is_null()) j.revision = doc.at("revision").get<std::int64_t>();
    j.root_levels = doc.at("root_levels").get<int>();
    j.dirs = doc.at("dirs").get<std::vector<std::string>>();
    for (const nlohmann::json& f : doc.at("files")) {
        j.files.push_back({f.at("path").get<std::string>(), f.at("write").get<bool>(),
                           f.at("old").get<bool>(), f.at("temp").get<std::string>(),
                           f.at("save").get<std::string>()});
    }
    bool valid = (j.phase == kPrepare || j.phase == kApply) && staged_folder_name(j.staging);
    for (const std::string& d : j.dirs) valid = valid && plain_relative(d);
    for (const JournalFile& f : j.files) {
        valid = valid && plain_relative(f.path) && (f.temp.empty() || plain_relative(f.temp)) &&
                (f.save.empty() || plain_relative(f.save));
    }
    if (!valid) throw Error("not a journal of this program");
    return j;
}

void write_journal(TreeWriter& tree, const Journal& j) {
    tree.replace_file(in_state(kJournalFile), journal_text(j));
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

// Removes the state folder when it holds nothing but the lock file, and then the created trailing
// components of the root when they are empty.
void remove_fresh_state(TreeWriter& tree, const fs::path& root, int root_levels) noexcept {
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
    fs::path dir = root;
    for (int i = 0; i < root_levels && !dir.empty(); ++i) {
        if (::rmdir(dir.c_str()) != 0) break;
        dir = dir.parent_path();
    }
}

// Whether the change keeps a journal: every change but one of files alone in a folder that is no
// working copy.
bool journaled(const Journal& j) {
    return !j.staging.empty();
}

// Puts everything back as it was before the change; the journal goes last.
void undo(TreeWriter& tree, const fs::path& root, const Journal& j, bool keep_state_folder) {
    std::exception_ptr failed;
    const std::string staged_base = join_rel(j.staging, "base");
    const std::string old_base = join_rel(j.staging, "old-base");
    const std::string state_base = in_state(kBaseDir);
    if (j.phase == kApply) {
        if (j.base) {
            attempt(failed, [&] {
                if (tree.kind_of(staged_base) == Kind::none && tree.kind_of(state_base) != Kind::none) {
                    tree.rename_entry(state_base, staged_base);
                }
                if (tree.kind_of(old_base) != Kind::none) tree.rename_entry(old_base, state_base);
            });
        }
        for (auto f = j.files.rbegin(); f != j.files.rend(); ++f) {
            attempt(failed, [&] {
                if (!f->save.empty() && tree.kind_of(f->save) != Kind::none) {
                    tree.rename_entry(f->save, f->path);
                } else if (f->write && !f->old && tree.kind_of(f->temp) == Kind::none &&
                           tree.kind_of(f->path) == Kind::file) {
                    tree.unlink_file(f->path);
                }
                if (!f->temp.empty()) tree.unlink_file(f->temp);
            });
        }
    } else {
        // Killed while staging: the temporaries are found by their names.
        std::map<std::string, std::set<std::string>> targets;
        for (const JournalFile& f : j.files) {
            if (!f.write) continue;
            const auto [dir, name] = split_rel(f.path);
            targets[std::string(dir)].emplace(name);
        }
        const std::string pid = std::to_string(j.pid);
        for (const auto& target : targets) {
            attempt(failed, [&] {
                for (const DirEntry& e : tree.list(target.first)) {
                    const auto parts = temporary_name_parts(e.name);
                    if (parts && parts->pid == pid && target.second.contains(parts->target)) {
                        tree.unlink_file(join_rel(target.first, e.name));
                    }
                }
            });
        }
    }
    for (auto d = j.dirs.rbegin(); d != j.dirs.rend(); ++d) tree.remove_dir_if_empty(*d);
    if (!journaled(j)) {
        if (failed) std::rethrow_exception(failed);
        return;
    }
    attempt(failed, [&] { tree.remove_tree(j.staging); });
    if (failed) std::rethrow_exception(failed);
    tree.unlink_file(in_state(kJournalFile));
    if (j.fresh && !keep_state_folder) remove_fresh_state(tree, root, j.root_levels);
}

// Clears away what a committed change no longer needs; the journal goes last.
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
    if (journaled(j)) tree.unlink_file(in_state(kJournalFile));
}

// Whether the staged base.json has been put in place: the change is then made and only cleared up.
bool committed(TreeWriter& tree, const Journal& j) {
    return j.phase == kApply && tree.kind_of(join_rel(j.staging, kBaseInfoFile)) == Kind::none;
}

void note(const fs::path& root, std::string_view what, std::string_view command) noexcept {
    const std::string line = terminal_safe_text(fmt::format("note: {} the interrupted `{}` in {}", what,
                                                            command, lossy_utf8(root.native()))) +
                             "\n";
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
    return free_name(tree, dir, fmt::format(".{}.", name), ".old");
}

}  // namespace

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

void discard_fresh_state(const fs::path& root, int created_root_levels) noexcept {
    TreeWriter tree(root);
    remove_fresh_state(tree, root, created_root_levels);
}

void settle_working_copy(const fs::path& root, bool keep_state_folder) {
    TreeWriter tree(root);
    // A state folder reached through a link is never written (every write refuses it).
    if (tree.kind_of(kStateDir) != Kind::dir) return;
    if (tree.kind_of(in_state(kJournalFile)) == Kind::file) {
        const fs::path path = root / kStateDir / kJournalFile;
        Journal j;
        try {
            j = journal_from_text(read_file_nofollow(root / kStateDir, std::string(kJournalFile)));
        } catch (const nlohmann::json::exception& e) {
            throw Error(fmt::format("reading {}", lossy_utf8(path.native())), Error(e.what()));
        } catch (const Error& e) {
            throw Error(fmt::format("reading {}", lossy_utf8(path.native())), e);
        }
        if (committed(tree, j)) {
            complete(tree, j);
            note(root, "completed", j.command);
        } else {
            undo(tree, root, j, keep_state_folder);
            note(root, "undid", j.command);
        }
    }
    remove_stale_staging(tree);
    for (const DirEntry& e : tree.list(kStateDir)) {
        if (e.type == DirEntry::Type::file && temporary_name_parts(e.name))
            tree.unlink_file(in_state(e.name));
    }
    if (!keep_state_folder && tree.kind_of(in_state(kBaseInfoFile)) == Kind::none) {
        remove_fresh_state(tree, root, 0);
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
    j.root_levels = change.created_root_levels;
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
        j.files.push_back({edit.path, writes, kind != Kind::none, {}, {}});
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
    try {
        if (journal) {
            tree.create_dirs(j.staging);
            TreeWriter staged(root / j.staging);
            if (j.base) staged.create_dirs(kBaseDir);
            if (change.base_copy) {
                for (const auto& [path, text] : *change.base_copy)
                    staged.write_file(join_rel(kBaseDir, path), text);
            }
            if (change.feed) {
                std::vector<std::string> temps = stage_feed(*change.feed, tree, staged, change.files);
                for (std::size_t i = 0; i < temps.size(); ++i) {
                    if (!temps[i].empty()) j.files[i].temp = std::move(temps[i]);
                }
            }
            staged.write_file(kBaseInfoFile, info_text);
        }
        for (std::size_t i = 0; i < change.files.size(); ++i) {
            const FileEdit& edit = change.files[i];
            JournalFile& f = j.files[i];
            if (edit.text) {
                f.temp = tree.stage_file(edit.path, *edit.text,
                                         edit.synced ? core::Durability::synced : core::Durability::renamed);
            }
            if (f.old) f.save = save_name(tree, edit.path);
        }
        j.phase = kApply;
        if (journal) write_journal(tree, j);

        for (const JournalFile& f : j.files) {
            if (f.old) tree.rename_entry(f.path, f.save);
            if (f.write) tree.rename_entry(f.temp, f.path);
        }
        if (j.base) {
            const std::string state_base = in_state(kBaseDir);
            if (tree.kind_of(state_base) != Kind::none)
                tree.rename_entry(state_base, join_rel(j.staging, "old-base"));
            tree.rename_entry(join_rel(j.staging, kBaseDir), state_base);
        }
        if (journal) tree.rename_entry(join_rel(j.staging, kBaseInfoFile), in_state(kBaseInfoFile));
    } catch (...) {
        try {
            undo(tree, root, j, false);
        } catch (...) {
            // The journal stays: the next run that finds it undoes the rest.
        }
        throw;
    }
    try {
        complete(tree, j);
    } catch (...) {
        // The change is made; the next run that finds the journal clears away the rest.
    }
}

}  // namespace cv::commands
