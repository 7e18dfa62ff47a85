#include "cv-commands/workcopy/folded_names.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>

#include "cv-commands/workcopy/notes.hpp"
#include "cv-core/error.hpp"

namespace cv::commands::transaction {

namespace {

// `path` with its ASCII letters in lower case: names that may be one on a file system that folds case.
std::string folded(std::string_view path) {
    std::string out(path);
    for (char& c : out) {
        if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    return out;
}

// The path as a message names it: a file of the base copy by its path in the revision.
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

}  // namespace

void RemovedNames::add(std::string_view path) {
    by_key_[folded(path)].emplace_back(path);
}

std::optional<std::string> RemovedNames::taken_as(TreeWriter& tree, std::string_view path) const {
    const auto it = by_key_.find(folded(path));
    if (it == by_key_.end()) return std::nullopt;
    const auto [dir, name] = split_rel(path);
    for (const std::string& removed : it->second) {
        if (removed == path || split_rel(removed).first != dir) continue;
        // Told by the folder's listing alone: a look at a name that leads to another's file may leave the
        // system taking it for that file after the other goes (a FUSE file system's cached entry).
        auto listed = listed_.find(std::string(dir));
        if (listed == listed_.end()) {
            std::vector<std::string> names;
            for (DirEntry& e : tree.list(dir)) names.push_back(std::move(e.name));
            listed = listed_.emplace(std::string(dir), std::move(names)).first;
        }
        const auto has = [&](std::string_view n) {
            return std::find(listed->second.begin(), listed->second.end(), n) != listed->second.end();
        };
        if (has(name)) return std::nullopt;
        if (has(split_rel(removed).second)) return removed;
    }
    return std::nullopt;
}

RemovedNames removed_names(const Journal& j) {
    RemovedNames out;
    for (const JournalFile& f : j.files) {
        if (!f.write) out.add(f.path);
    }
    return out;
}

void refuse_names_taken_as_one(TreeWriter& tree, const Journal& j, const RunFolders& folders) {
    std::unordered_map<std::string, std::size_t> first_of;
    // The working files first: a pair of them is named in the folder the user sees.
    std::vector<std::size_t> order;
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        if (working_file(j.files[i].path)) order.push_back(i);
    }
    for (std::size_t i = 0; i < j.files.size(); ++i) {
        if (!working_file(j.files[i].path)) order.push_back(i);
    }
    for (const std::size_t i : order) {
        const JournalFile& f = j.files[i];
        if (!f.write || f.old) continue;
        const auto [at, added] = first_of.emplace(folded(f.path), i);
        if (added) continue;
        const JournalFile& g = j.files[at->second];
        const auto [dir, name] = folders.of(j, f.staged);
        if (dir < 0 || split_rel(g.path).first != split_rel(f.path).first) continue;
        if (!taken_as_one(dir, i, split_rel(g.path).second, split_rel(f.path).second, tree.shown(f.staged)))
            continue;
        throw Error(fmt::format(
            "{} and {} are one name in {}, whose file system does not tell them apart; "
            "`corvalctl {}` changed nothing",
            named(g.path), named(f.path), shown_folder(tree.shown(split_rel(f.path).first)), j.command));
    }
}

}  // namespace cv::commands::transaction
