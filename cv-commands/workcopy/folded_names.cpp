#include "cv-commands/workcopy/folded_names.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unicode/normalizer2.h>
#include <unicode/unistr.h>
#include <unistd.h>

#include <algorithm>
#include <set>
#include <unordered_map>

#include "cv-commands/workcopy/notes.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands::transaction {

namespace {

// Whether `name` is its own folded name: no byte beyond ASCII, no upper-case letter.
bool own_folded(std::string_view name) {
    return std::none_of(name.begin(), name.end(), [](char c) {
        const auto b = static_cast<unsigned char>(c);
        return b >= 0x80 || (b >= 'A' && b <= 'Z');
    });
}

// The path as a message names it: a file or folder of the base copy by its path in the revision.
std::string named(std::string_view path) {
    const std::optional<std::string> in_revision = out_of_base(path);
    return in_revision ? *in_revision : std::string(path);
}

// Whether the folder open as `dir` takes the names "p{n}.{a}" and "p{n}.{b}" as one: the first made,
// the second refused as there already (its file system's own answer: FUSE file systems give each name
// its own inode number, whatever file it leads to), then both removed.
bool taken_as_one(int dir, std::size_t n, std::string_view a, std::string_view b, const std::string& shown) {
    const std::string first = fmt::format("p{}.{}", n, a);
    const std::string second = fmt::format("p{}.{}", n, b);
    const auto make = [&](const std::string& name) {
        return ::openat(dir, name.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600);
    };
    const int fd = make(first);
    if (fd < 0) throw io_error(shown, errno);
    ::close(fd);
    const int other = make(second);
    const int err = errno;
    if (other >= 0) {
        ::close(other);
        ::unlinkat(dir, second.c_str(), 0);
    }
    if (::unlinkat(dir, first.c_str(), 0) != 0) throw io_error(shown, errno);
    if (other < 0 && err != EEXIST) throw io_error(shown, err);
    return other < 0;
}

// One name of a folder: one the change places there (a file, or a folder on the way to one), one that
// stands there, or both.
struct Name {
    std::string_view name;
    bool placed = false;
    bool present = false;
    bool dir = false;
};

// The names of one folder (each spelling once) alike once folded, by the folded name: only those with
// a name beyond its own folded name, and the names alike to them.
std::unordered_map<std::string, std::vector<Name>> alike_names(const std::vector<Name>& names) {
    std::unordered_map<std::string, std::vector<Name>> by_key;
    for (const Name& n : names) {
        if (!own_folded(n.name)) by_key[folded_name(n.name)].push_back(n);
    }
    if (by_key.empty()) return by_key;
    for (const Name& n : names) {
        if (!own_folded(n.name)) continue;
        const auto it = by_key.find(std::string(n.name));
        if (it != by_key.end()) it->second.push_back(n);
    }
    return by_key;
}

}  // namespace

std::string folded_name(std::string_view name) {
    if (own_folded(name)) return std::string(name);
    if (std::all_of(name.begin(), name.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; }))
        return ascii_lower(name);
    // Bytes that are not UTF-8 are compared as they are.
    if (!is_valid_utf8(name)) return std::string(name);
    UErrorCode status = U_ZERO_ERROR;
    const icu::Normalizer2* nfd = icu::Normalizer2::getNFDInstance(status);
    if (U_FAILURE(status)) return ascii_lower(name);
    icu::UnicodeString text = nfd->normalize(
        icu::UnicodeString::fromUTF8(icu::StringPiece(name.data(), static_cast<int32_t>(name.size()))),
        status);
    text.foldCase(U_FOLD_CASE_DEFAULT);
    text = nfd->normalize(text, status);
    if (U_FAILURE(status)) return ascii_lower(name);
    std::string out;
    text.toUTF8String(out);
    return out;
}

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

void ChangeNames::place(std::string_view path, bool base) {
    placed_.push_back({path, base});
}

void ChangeNames::remove(std::string path) {
    removed_.insert(std::move(path));
}

void ChangeNames::check(TreeWriter& tree, const ProbeFolder& probe, const InRevision& in_revision,
                        std::string_view command) {
    std::string base_root = in_base("");
    base_root.pop_back();
    // The names placed in each folder, by the folder's path as the change spells it: a folder comes
    // before the folders in it.
    std::map<std::string, std::vector<Name>> folders;
    // The paths come mostly in path order: a file in the folder of the one before goes to that folder
    // at once, and a folder met again right after is not added again.
    std::string_view last_parent;
    bool last_base = false;
    std::vector<Name>* last_names = nullptr;
    for (const Placed& p : placed_) {
        const std::size_t last_slash = p.path.rfind('/');
        const std::string_view parent =
            last_slash == std::string_view::npos ? std::string_view() : p.path.substr(0, last_slash);
        const std::string_view file = p.path.substr(last_slash + 1);
        if (last_names != nullptr && p.base == last_base && parent == last_parent) {
            last_names->push_back({file, true, false, false});
            continue;
        }
        std::string dir = p.base ? base_root : std::string();
        std::string_view rest = p.path;
        for (;;) {
            const std::size_t slash = rest.find('/');
            std::vector<Name>& names = folders[dir];
            const std::string_view name = rest.substr(0, slash);
            if (slash == std::string_view::npos) {
                names.push_back({name, true, false, false});
                last_names = &names;
                break;
            }
            if (names.empty() || names.back().name != name) names.push_back({name, true, false, true});
            dir = join_rel(dir, name);
            rest.remove_prefix(slash + 1);
        }
        last_parent = parent;
        last_base = p.base;
    }
    // The folders there as the change spells them, and for each folder the nearest one above it (or
    // itself) that is there.
    // The base copy is there when it is a folder (a link at its name is refused where it is written).
    std::set<std::string, std::less<>> there{""};
    if (tree.kind_of(base_root) == Kind::dir) there.insert(base_root);
    std::map<std::string, std::string, std::less<>> nearest;
    std::size_t probes = 0;
    const auto refuse = [&](const std::string& dir, std::string a, std::string b, const std::string& advice) {
        if (b < a) std::swap(a, b);
        throw Error(fmt::format(
            "{} and {} are one name in {}, whose file system does not tell them apart; `corvalctl {}` "
            "changed nothing{}",
            a, b, shown_folder(tree.shown(dir)), command, advice));
    };
    const auto check_folder = [&](const std::string& dir, std::vector<Name>& names) {
        const bool is_there = there.contains(dir);
        const std::string near = is_there           ? dir
                                 : dir == base_root ? std::string()
                                                    : nearest.at(std::string(split_rel(dir).first));
        nearest.emplace(dir, near);
        const std::vector<DirEntry> entries = is_there ? tree.list(dir) : std::vector<DirEntry>{};
        for (const Name& n : names) {
            if (!n.dir || there.contains(join_rel(dir, n.name))) continue;
            const bool listed = std::any_of(entries.begin(), entries.end(), [&](const DirEntry& e) {
                return e.type == DirEntry::Type::dir && e.name == n.name;
            });
            if (listed) there.insert(join_rel(dir, n.name));
        }
        for (const DirEntry& e : entries)
            names.push_back({e.name, false, true, e.type == DirEntry::Type::dir});
        // Each spelling once, so that each is folded once.
        std::sort(names.begin(), names.end(), [](const Name& a, const Name& b) { return a.name < b.name; });
        std::vector<Name> spellings;
        spellings.reserve(names.size());
        for (const Name& n : names) {
            if (!spellings.empty() && spellings.back().name == n.name) {
                spellings.back().placed |= n.placed;
                spellings.back().present |= n.present;
                spellings.back().dir |= n.dir;
            } else {
                spellings.push_back(n);
            }
        }
        for (const auto& [key, spelled] : alike_names(spellings)) {
            for (std::size_t i = 0; i < spelled.size(); ++i) {
                for (std::size_t k = i + 1; k < spelled.size(); ++k) {
                    const Name& x = spelled[i];
                    const Name& y = spelled[k];
                    if (!x.placed && !y.placed) continue;
                    const std::string x_path = join_rel(dir, x.name);
                    const std::string y_path = join_rel(dir, y.name);
                    if (!taken_as_one(probe(near), probes++, x.name, y.name, tree.shown(dir))) continue;
                    if (x.placed && y.placed) refuse(dir, named(x_path), named(y_path), "");
                    // One placed, the other standing there alone.
                    const std::string& placed = x.placed ? x_path : y_path;
                    const std::string& present = x.placed ? y_path : x_path;
                    const bool working = working_file(present);
                    if (!(x.placed ? y.dir : x.dir)) {
                        if (removed_.contains(present)) {
                            taken_.emplace(placed, present);
                            continue;
                        }
                        const bool revision = working && in_revision(present);
                        refuse(dir, named(placed), named(present),
                               working && !revision ? fmt::format(": rename {}, then run it again", present)
                                                    : std::string());
                    }
                    // A folder goes where the change removes all it holds.
                    std::vector<std::string> files;
                    std::vector<std::string> inside;
                    walk_folder(tree, present, files, inside);
                    const auto kept = std::find_if(files.begin(), files.end(), [&](const std::string& f) {
                        return !removed_.contains(f);
                    });
                    if (!files.empty() && kept == files.end()) {
                        taken_.emplace(placed, present);
                        renamed_.push_back({placed, present, std::move(inside)});
                        continue;
                    }
                    // Where it holds files the change removes, it goes once what else it holds is moved
                    // out; else it is the user's under its own name.
                    const bool removes_some =
                        std::any_of(files.begin(), files.end(),
                                    [&](const std::string& f) { return removed_.contains(f); });
                    std::string advice;
                    if (working) {
                        advice = removes_some && kept != files.end()
                                     ? fmt::format(": move {} out of {}, then run it again", *kept, present)
                                     : fmt::format(": rename {}, then run it again", present);
                    }
                    refuse(dir, named(placed), named(present), advice);
                }
            }
        }
    };
    // The working files first: a pair of them is named in the folder the user sees.
    for (const bool base : {false, true}) {
        for (auto& [dir, names] : folders) {
            if ((dir == base_root || dir.starts_with(base_root + "/")) != base) continue;
            check_folder(dir, names);
        }
    }
}

bool ChangeNames::taken(std::string_view path) const {
    if (taken_.empty()) return false;
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        if (taken_.contains(path.substr(0, end))) return true;
        if (end == std::string_view::npos) return false;
    }
}

std::string ChangeNames::standing(std::string_view path) const {
    if (taken_.empty()) return std::string(path);
    for (std::size_t end = path.find('/');; end = path.find('/', end + 1)) {
        const std::string_view prefix = path.substr(0, end);
        if (const auto it = taken_.find(prefix); it != taken_.end())
            return it->second + std::string(path.substr(prefix.size()));
        if (end == std::string_view::npos) return std::string(path);
    }
}

}  // namespace cv::commands::transaction
