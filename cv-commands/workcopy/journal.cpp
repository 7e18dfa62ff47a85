#include "cv-commands/workcopy/journal.hpp"

#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <optional>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/workcopy/notes.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace transaction {

namespace {

// Well above what a change of a hundred thousand files writes.
constexpr std::size_t kJournalLimit = 32u << 20;

// Written straight out: a document of a change of many thousand files, built first, would take ten
// times the memory of its text. The members in the byte order of their names, as a document keeps them.
std::string journal_text(const Journal& j) {
    core::JsonTextWriter t;
    const auto folder_id = [&](const FolderId& f) {
        t.open('{').key("dev").number(f.dev).key("ino").number(f.ino).close('}');
    };
    t.open('{').key("command").text(j.command);
    if (!j.conflicts.empty()) t.key("conflicts").texts(j.conflicts);
    t.key("dirs").texts(j.dirs);
    if (j.failed) t.key("failed").flag(true);
    t.key("files").open('[');
    for (const JournalFile& f : j.files) {
        t.open('{').key("digest").text(f.digest).key("old").flag(f.old).key("path").text(f.path);
        t.key("temp").text(f.write ? f.staged : f.parking).key("was").text(f.was).key("write").flag(f.write);
        t.close('}');
    }
    t.close(']').key("format").number(kFormat).key("fresh").flag(j.fresh);
    if (j.base_revision) t.key("from_base").number(*j.base_revision);
    t.key("gone_dirs").texts(j.gone_dirs);
    if (!j.kept.empty()) {
        t.key("kept").open('[');
        for (const auto& [path, orig] : j.kept) t.open('[').text(path).text(orig).close(']');
        t.close(']');
    }
    t.key("own").open('[');
    for (const OwnFolder& o : j.own) {
        t.open('{').key("dev").number(o.id.dev).key("dir").text(o.dir).key("in");
        folder_id(o.in);
        t.key("ino").number(o.id.ino).key("name").text(o.name).close('}');
    }
    t.close(']').key("phase").text(j.phase).key("pid").number(j.pid).key("revision");
    if (j.revision) {
        t.number(*j.revision);
    } else {
        t.null();
    }
    t.key("root_folders").open('[');
    for (const FolderId& f : j.root_folders) folder_id(f);
    t.close(']').key("run");
    folder_id(j.run);
    t.key("staging").text(j.run_folder);
    if (j.texts_revision) t.key("texts").number(*j.texts_revision);
    t.close('}');
    return std::move(t).take() + "\n";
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

// A path a journal may name: a working file or folder, the base copy, one of its files or folders,
// or base.json.
bool change_path(std::string_view rel) {
    const std::string base = in_state(kBaseDir);
    if (rel == base || rel == in_state(kBaseInfoFile)) return true;
    if (rel.starts_with(base + "/")) return plain_relative(rel.substr(base.size() + 1));
    return plain_relative(rel);
}

bool all_digits(std::string_view t) {
    return !t.empty() && t.find_first_not_of("0123456789") == std::string_view::npos;
}

// Whether `name` is "{pid}-{n}" of the process `pid` (any process when `pid` is 0).
bool run_counter(std::string_view name, std::int64_t pid) {
    const auto dash = name.find('-');
    if (dash == name.npos || !all_digits(name.substr(0, dash)) || !all_digits(name.substr(dash + 1)))
        return false;
    return pid == 0 || name.substr(0, dash) == std::to_string(pid);
}

bool staged_folder_of(std::string_view name, std::int64_t pid) {
    return name.size() > kStagedPrefix.size() + kStagedSuffix.size() && name.starts_with(kStagedPrefix) &&
           name.ends_with(kStagedSuffix) &&
           run_counter(
               name.substr(kStagedPrefix.size(), name.size() - kStagedPrefix.size() - kStagedSuffix.size()),
               pid);
}

bool run_folder_of(std::string_view name, std::int64_t pid) {
    return name.starts_with(kRunPrefix) && run_counter(name.substr(kRunPrefix.size()), pid);
}

// Whether `name` is "{letter}{n}".
bool letter_and_number(std::string_view name, char letter) {
    return name.size() >= 2 && name[0] == letter && all_digits(name.substr(1));
}

// The "{pid}-{k}" of the run whose folder is `run_folder`.
std::string_view run_id(std::string_view run_folder) {
    std::string_view name = split_rel(run_folder).second;
    if (name.starts_with(kRunPrefix)) return name.substr(kRunPrefix.size());
    if (name.starts_with(kStagedPrefix) && name.ends_with(kStagedSuffix) &&
        name.size() > kStagedPrefix.size() + kStagedSuffix.size())
        return name.substr(kStagedPrefix.size(), name.size() - kStagedPrefix.size() - kStagedSuffix.size());
    return {};
}

// The start of the names the run of `run_folder` gives its own folders on other file systems.
std::string own_prefix(std::string_view run_folder) {
    return fmt::format("{}{}{}.", kStagedPrefix, kRunPrefix, run_id(run_folder));
}

// The random part of the name of a run's own folder: twelve hexadecimal digits.
constexpr std::size_t kOwnFolderRandom = 12;

bool own_folder_name(std::string_view name, std::string_view run_folder) {
    const std::string prefix = own_prefix(run_folder);
    return name.size() == prefix.size() + kOwnFolderRandom && name.starts_with(prefix) &&
           name.substr(prefix.size()).find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

// Whether `name` is "{run_folder}/{letter}{n}", a file of the run folder.
bool run_file(std::string_view name, std::string_view run_folder, char letter) {
    return name.starts_with(run_folder) && name.size() > run_folder.size() &&
           name[run_folder.size()] == '/' && letter_and_number(name.substr(run_folder.size() + 1), letter);
}

// The own folder of `j` that holds the staged file `name`; none for one of the run folder.
const OwnFolder* staged_in(const Journal& j, std::string_view name) {
    const std::string_view dir = split_rel(name).first;
    for (const OwnFolder& o : j.own) {
        if (dir == o.path()) return &o;
    }
    return nullptr;
}

// Whether `name` is a file the run of `j` staged for the file `path` with `letter`: in its run
// folder, or in one of its own folders on the way to `path`.
bool staged_for(std::string_view name, std::string_view path, const Journal& j, char letter) {
    if (run_file(name, j.run_folder, letter)) return true;
    const OwnFolder* o = working_file(path) ? staged_in(j, name) : nullptr;
    if (o == nullptr) return false;
    const std::string_view dir = o->dir;
    const bool on_its_path =
        dir.empty() || (path.starts_with(dir) && path.size() > dir.size() && path[dir.size()] == '/');
    return on_its_path && letter_and_number(split_rel(name).second, letter);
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
FolderId id_field(const nlohmann::json& doc) {
    return {static_cast<std::uint64_t>(number_field(doc, "dev")),
            static_cast<std::uint64_t>(number_field(doc, "ino"))};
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

// The run's own folders on other file systems, with their own ids.
std::vector<OwnFolder> own_list(const nlohmann::json& doc, const Journal& j) {
    std::vector<OwnFolder> out;
    for (const nlohmann::json& b : list_field(doc, "own")) {
        OwnFolder folder;
        check(b.is_object(), "a folder of its own is not an object");
        folder.dir = text_field(b, "dir");
        folder.name = text_field(b, "name");
        folder.id = id_field(b);
        // The folder it is made in by its ids; by its device alone in a journal of the version before.
        if (b.contains("in") && b.at("in").is_object()) {
            folder.in = id_field(b.at("in"));
        } else if (b.contains("in")) {
            folder.in.dev = static_cast<std::uint64_t>(number_field(b, "in"));
        }
        check(own_folder_name(folder.name, j.run_folder),
              fmt::format("{} is not a folder of its run", folder.name));
        check(working_folder(folder.dir), "a folder is not a plain path below the root");
        check(std::find(out.begin(), out.end(), folder) == out.end(), "a folder is named twice");
        out.push_back(std::move(folder));
    }
    return out;
}

bool digest_text(std::string_view d) {
    return d.size() == 64 && d.find_first_not_of("0123456789abcdef") == std::string_view::npos;
}

JournalFile file_from(const nlohmann::json& f, const Journal& j) {
    check(f.is_object(), "a file is not an object");
    JournalFile file;
    file.path = text_field(f, "path");
    file.write = flag_field(f, "write");
    file.old = flag_field(f, "old");
    const std::string temp = text_field(f, "temp");
    check(change_path(file.path), fmt::format("{} is not a plain path below the root", file.path));
    // A new text "t{n}"; a working file removed is moved to "r{n}" to be looked at.
    const char letter = file.write ? 't' : 'r';
    const bool staged = file.write || working_file(file.path);
    check(staged ? staged_for(temp, file.path, j, letter) : temp.empty(),
          fmt::format("{} is not a temporary of its run for {}", temp, file.path));
    if (!file.write) {
        file.parking = temp;
    } else {
        file.staged = temp;
        if (working_file(file.path)) file.parking = parking_beside(temp);
    }
    file.digest = text_field(f, "digest");
    check(file.digest.empty() ? !file.write : file.write && digest_text(file.digest),
          fmt::format("the new text of {} has no digest of its kind", file.path));
    if (f.contains("was")) file.was = text_field(f, "was");
    check(file.was.empty() || (file.old && digest_text(file.was)),
          fmt::format("the original of {} has no digest of its kind", file.path));
    return file;
}

// The journal in `text`, every name in it checked to be one its own run could have written.
Journal journal_from_text(std::string_view text) {
    check(text.find('\0') == text.npos, "it holds a NUL byte");
    const nlohmann::json doc = nlohmann::json::parse(text, nullptr, false);
    check(doc.is_object(), "it is not a JSON object");
    Journal j;
    const std::int64_t format = number_field(doc, "format");
    check(format == kFormat, fmt::format("its format {} is not one this program writes", format));
    j.command = text_field(doc, "command");
    j.phase = text_field(doc, "phase");
    j.pid = number_field(doc, "pid");
    j.run_folder = text_field(doc, "staging");
    j.fresh = flag_field(doc, "fresh");
    j.run = id_field(field(doc, "run", nlohmann::json::value_t::object));
    if (!doc.contains("revision") || !doc.at("revision").is_null())
        j.revision = number_field(doc, "revision");
    if (doc.contains("texts")) j.texts_revision = number_field(doc, "texts");
    if (doc.contains("from_base")) j.base_revision = number_field(doc, "from_base");
    for (const nlohmann::json& id : list_field(doc, "root_folders")) {
        check(id.is_object(), "a root folder is not an object");
        j.root_folders.push_back(id_field(id));
    }
    j.dirs = folder_list(doc, "dirs", change_path);
    j.gone_dirs = folder_list(doc, "gone_dirs", change_path);
    check(j.pid > 0, "its process is not one");
    const auto [dir, name] = split_rel(j.run_folder);
    check(dir == kStateDir && run_folder_of(name, j.pid),
          fmt::format("{} is not a run folder of its run", j.run_folder));
    j.own = own_list(doc, j);
    for (const nlohmann::json& f : list_field(doc, "files")) j.files.push_back(file_from(f, j));
    if (doc.contains("kept")) {
        for (const nlohmann::json& k : list_field(doc, "kept")) {
            check(k.is_array() && k.size() == 2 && k[0].is_string() && k[1].is_string() &&
                      plain_relative(k[0].get<std::string>()) &&
                      (k[1].get<std::string>().empty() || plain_relative(k[1].get<std::string>())),
                  "a kept file is not a plain path below the root");
            j.kept.emplace_back(k[0].get<std::string>(), k[1].get<std::string>());
        }
    }
    if (doc.contains("conflicts")) {
        for (const nlohmann::json& c : list_field(doc, "conflicts")) {
            check(c.is_string() && plain_relative(c.get<std::string>()),
                  "a file with conflicts is not a plain path below the root");
            j.conflicts.push_back(c.get<std::string>());
        }
    }
    if (doc.contains("failed")) j.failed = flag_field(doc, "failed");
    check(j.phase == kStaging || j.phase == kCommitted || j.phase == kPlaced,
          fmt::format("its phase \"{}\" is not one of a change", j.phase));
    return j;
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

std::optional<std::string> out_of_base(std::string_view path) {
    const std::string prefix = in_base("");
    if (!path.starts_with(prefix)) return std::nullopt;
    return std::string(path.substr(prefix.size()));
}

std::string OwnFolder::path() const {
    return join_rel(dir, name);
}

FolderId OwnFolder::made_in() const {
    if (in.ino != 0 || !made()) return in;
    return {id.dev, 0};
}

std::string staged_name(const Journal& j, const OwnFolder* own, char letter, std::size_t n) {
    return join_rel(own != nullptr ? own->path() : j.run_folder, fmt::format("{}{}", letter, n));
}

std::string beside_staged(std::string_view staged, char letter) {
    const auto [dir, name] = split_rel(staged);
    return join_rel(dir, fmt::format("{}{}", letter, name.substr(1)));
}

std::string displaced_beside(std::string_view staged) {
    return beside_staged(staged, kDisplaced);
}

std::string parking_beside(std::string_view staged) {
    return beside_staged(staged, kParked);
}

std::string own_folder_prefix(const Journal& j) {
    return own_prefix(j.run_folder);
}

bool run_folder_name(std::string_view name) {
    return run_folder_of(name, 0);
}

bool staged_folder_name(std::string_view name) {
    return staged_folder_of(name, 0);
}

bool run_file_name(std::string_view name) {
    for (const char letter : {'t', kParked, kDisplaced, kMarked, kWritten}) {
        if (letter_and_number(name, letter)) return true;
    }
    // A probe of whether the file system takes two names as one: "p{n}.{name}".
    const std::size_t dot = name.find('.');
    return dot != std::string_view::npos && letter_and_number(name.substr(0, dot), 'p');
}

bool run_own_folder(std::string_view dir, std::string_view name) {
    const std::string start = fmt::format("{}{}", kStagedPrefix, kRunPrefix);
    const std::size_t dot = name.rfind('.');
    if (!working_folder(dir) || !name.starts_with(start) || dot == std::string_view::npos ||
        dot < start.size())
        return false;
    const std::string_view run = name.substr(start.size(), dot - start.size());
    return run_counter(run, 0) && own_folder_name(name, fmt::format("{}{}", kRunPrefix, run));
}

Journal read_journal(const WorkingRoot& root) {
    const StateFile path = state_file(root, kJournalFile);
    BoundedText text = read_file_within(path.dir, path.name, kJournalLimit, path.shown);
    std::string why;
    if (text.over) {
        why = fmt::format("it is larger than the {} MiB a journal can hold", kJournalLimit >> 20);
    } else {
        try {
            return journal_from_text(text.text);
        } catch (const Bad& bad) {
            why = bad.why;
        }
    }
    throw Error(fmt::format("the journal {} is not one this program wrote ({}); nothing was changed: {}",
                            lossy_utf8((root.root / kStateDir / kJournalFile).native()), why,
                            fresh_copy_advice(std::nullopt)));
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

void sync_folders(TreeWriter& tree, SyncBatch& syncs, const std::set<std::string>& dirs) {
    for (const std::string& dir : dirs) {
        core::UniqueFd fd = tree.open_folder(dir);
        if (fd.valid()) syncs.folder(std::move(fd), tree.shown(dir));
    }
    syncs.wait();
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

std::string free_run_folder(TreeWriter& tree, std::string_view dir, std::string_view prefix,
                            std::string_view suffix) {
    for (unsigned n = 0;; ++n) {
        std::string name = join_rel(dir, fmt::format("{}{}-{}{}", prefix, ::getpid(), n, suffix));
        if (tree.kind_of(name) == Kind::none) return name;
    }
}

}  // namespace transaction
}  // namespace cv::commands
