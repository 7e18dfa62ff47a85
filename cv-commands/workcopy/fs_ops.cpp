#include "cv-commands/workcopy/fs_ops.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/resource.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <memory>
#include <optional>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/system/made_access.hpp"
#include "cv-commands/system/platform.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/sync_batch.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/sha256.hpp"
#include "cv-core/text.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

constexpr int kDirFlags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;

bool is_link_at(int dirfd, const std::string& name) {
    struct stat st {};
    return ::fstatat(dirfd, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0 && S_ISLNK(st.st_mode);
}

Error link_error(const std::string& shown) {
    return Error(fmt::format("writing {}: path goes through a link", lossy_utf8(shown)));
}

// Reads `fd` to its end, handing each piece to `take`, which returns false to stop. The pieces are
// read into the heap: a thread's stack may be as small as `ulimit -s` makes it.
template <typename Take>
void read_pieces(int fd, const std::string& shown, Take take) {
    constexpr std::size_t kPiece = 65536;
    const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
    for (;;) {
        const ssize_t n = ::read(fd, buf.get(), kPiece);
        if (n < 0) {
            if (errno == EINTR) continue;
            throw io_error(shown, errno);
        }
        if (n == 0 || !take(std::string_view(buf.get(), static_cast<std::size_t>(n)))) return;
    }
}

// Whether a failed open of an entry for reading says that what is there is no regular file (a link,
// a folder, a FIFO, a device, a socket).
bool no_regular_file(int err) {
    return err == ELOOP || err == EISDIR || err == ENXIO || err == core::kNotRegularFile;
}

// The content of `fd`, whose status is `st`, to its end.
std::string read_fd(int fd, const struct stat& st, const std::string& shown) {
    std::string out;
    if (!core::read_to_end(fd, out, SIZE_MAX, &st)) throw io_error(shown, errno);
    return out;
}

// A folder holding at least this many files has them removed on a few threads: removing a file's
// last name frees its blocks, which costs the file system most of the time of the removal, and
// removals of files of one folder share only the short update of its entries.
constexpr std::size_t kParallelRemoval = 64;
constexpr std::size_t kRemovalThreads = 4;

// How many folders below the one emptied `empty_folder` keeps open at once, whatever the depth of
// what it removes: past it, the outer ones are closed and opened again from the top when their turn
// comes.
constexpr std::size_t kRemovalOpenFolders = 8;

// Removes the files (and links, and anything else but folders) of the folder `dir_fd`, listed as
// `entries`; `shown` names the folder.
void remove_files_listed(int dir_fd, const std::vector<DirEntry>& entries, const std::string& shown) {
    std::vector<const DirEntry*> files;
    for (const DirEntry& e : entries) {
        if (e.type != DirEntry::Type::dir) files.push_back(&e);
    }
    for_each_on_threads(files.size(), files.size() >= kParallelRemoval ? kRemovalThreads - 1 : 0,
                        [&](std::size_t i) {
                            if (::unlinkat(dir_fd, files[i]->name.c_str(), 0) != 0 && errno != ENOENT)
                                throw io_error(shown + "/" + files[i]->name, errno);
                        });
}

}  // namespace

bool nothing_there(int err) noexcept {
    return err == ENOENT || err == ENOTDIR;
}

void empty_folder(int fd, const std::string& shown) {
    // A folder on the way from `fd` down to the one being emptied, with the folders it has left.
    struct Level {
        std::string rel;     // below `fd` ("" is `fd` itself)
        core::UniqueFd own;  // its descriptor (none for `fd`, or while closed)
        std::vector<std::string> subs;
        std::size_t next = 0;
    };
    const auto shown_of = [&](const std::string& rel) { return rel.empty() ? shown : shown + "/" + rel; };
    std::vector<Level> levels;
    // The descriptor of `level`, opened again from the top when it was closed.
    const auto open_level = [&](Level& level) {
        if (level.rel.empty()) return fd;
        if (!level.own.valid()) {
            level.own = open_tree_folder_below(fd, level.rel, shown);
            if (!level.own.valid()) throw io_error(shown_of(level.rel), ENOENT);
        }
        return level.own.get();
    };
    // Removes what the folder of `level` holds but its folders, and notes those.
    const auto empty_files = [&](Level& level) {
        const int dir_fd = open_level(level);
        const std::string at = shown_of(level.rel);
        core::UniqueFd listed(::openat(dir_fd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        std::vector<DirEntry> entries;
        if (!listed.valid() || !list_fd(listed.release(), entries)) throw io_error(at, errno);
        for (const DirEntry& e : entries) {
            if (e.type == DirEntry::Type::dir) level.subs.push_back(e.name);
        }
        remove_files_listed(dir_fd, entries, at);
    };
    levels.push_back({});
    empty_files(levels.back());
    for (;;) {
        Level& level = levels.back();
        if (level.next == level.subs.size()) {
            // Emptied: it goes from its parent.
            if (levels.size() == 1) return;
            const std::string rel = std::move(level.rel);
            levels.pop_back();
            const std::string name(split_rel(rel).second);
            if (::unlinkat(open_level(levels.back()), name.c_str(), AT_REMOVEDIR) != 0 && errno != ENOENT)
                throw io_error(shown_of(rel), errno);
            continue;
        }
        const std::string& name = level.subs[level.next++];
        const int dir_fd = open_level(level);
        std::string rel = join_rel(level.rel, name);
        core::UniqueFd sub(::openat(dir_fd, name.c_str(), kDirFlags));
        if (!sub.valid()) {
            // Gone since the listing, or something else than a folder there now: that goes itself.
            if (errno == ENOENT) continue;
            if (errno != ELOOP && errno != ENOTDIR) throw io_error(shown_of(rel), errno);
            if (::unlinkat(dir_fd, name.c_str(), 0) != 0 && errno != ENOENT)
                throw io_error(shown_of(rel), errno);
            continue;
        }
        levels.push_back({std::move(rel), std::move(sub), {}, 0});
        if (levels.size() > kRemovalOpenFolders + 1)
            levels[levels.size() - 1 - kRemovalOpenFolders].own.reset();
        empty_files(levels.back());
    }
}

std::pair<std::string_view, std::string_view> split_rel(std::string_view rel) {
    const auto slash = rel.rfind('/');
    if (slash == std::string_view::npos) return {std::string_view(), rel};
    return {rel.substr(0, slash), rel.substr(slash + 1)};
}

std::string join_rel(std::string_view dir, std::string_view name) {
    return dir.empty() ? std::string(name) : fmt::format("{}/{}", dir, name);
}

mode_t made_mode(std::string_view rel, mode_t mode) {
    return in_state_folder(rel) ? mode & ~static_cast<mode_t>(S_IWGRP | S_IWOTH) : mode;
}

std::optional<TemporaryName> temporary_name_parts(std::string_view name, std::string_view suffix) {
    if (!name.starts_with('.') || !name.ends_with(suffix)) return std::nullopt;
    name.remove_suffix(suffix.size());
    const auto dot = name.rfind('.');
    if (dot == name.npos || dot == 0) return std::nullopt;
    const std::string_view counter = name.substr(dot + 1);
    const auto dash = counter.find('-');
    if (dash == counter.npos || dash == 0 || dash + 1 == counter.size()) return std::nullopt;
    for (std::size_t i = 0; i < counter.size(); ++i) {
        if (i != dash && (counter[i] < '0' || counter[i] > '9')) return std::nullopt;
    }
    return TemporaryName{std::string(name.substr(1, dot - 1)), std::string(counter.substr(0, dash))};
}

std::size_t open_files_share(std::size_t share, std::size_t least, std::size_t most) noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0 || limit.rlim_cur == RLIM_INFINITY) return most;
    return std::clamp<std::size_t>(static_cast<std::size_t>(limit.rlim_cur) / share, least, most);
}

TreeWriter::TreeWriter(fs::path anchor)
    : anchor_(std::move(anchor)), kept_dirs_(open_files_share(8, 8, kKeptDirs)) {}

TreeWriter::TreeWriter(const WorkingRoot& at)
    : anchor_(at.root), state_(at.state), kept_dirs_(open_files_share(8, 8, kKeptDirs)) {}

TreeWriter::~TreeWriter() {
    close_cached();
    if (anchor_fd_ >= 0) ::close(anchor_fd_);
}

void TreeWriter::close_cached() noexcept {
    for (const auto& entry : cached_) ::close(entry.second);
    cached_.clear();
}

void TreeWriter::forget_dirs(std::string_view rel) noexcept {
    for (auto it = cached_.lower_bound(rel); it != cached_.end();) {
        const std::string_view dir = it->first;
        if (dir != rel && !(dir.starts_with(rel) && dir.size() > rel.size() && dir[rel.size()] == '/')) break;
        ::close(it->second);
        it = cached_.erase(it);
    }
}

std::string TreeWriter::display(std::string_view rel) const {
    if (rel.empty()) return anchor_.string();
    return (anchor_ / fs::path(std::string(rel))).string();
}

int TreeWriter::state_dir(std::string_view for_path, bool create) {
    if (state_->linked()) throw link_error(display(for_path));
    if (!state_->fd.valid()) {
        // Something else than a folder at the name: nothing is there to read, and nothing to write in.
        if (create) throw io_error(display(kStateDir), ENOTDIR);
        return -1;
    }
    if (state_folder_gone(*state_)) {
        // Removed by this run (a first pull cleared away): as a folder no longer there.
        if (create) throw io_error(display(kStateDir), ENOENT);
        return -1;
    }
    if (!state_fd_.valid()) {
        // Opened for reading from the descriptor itself: the folder judged, with the ids the run has
        // now (the owner's, for root).
        state_fd_.reset(::openat(state_->fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        if (!state_fd_.valid()) throw io_error(display(kStateDir), errno);
    }
    return state_fd_.get();
}

bool TreeWriter::state_at_its_name() const {
    struct stat now {};
    return anchor_fd_ >= 0 && state_->fd.valid() &&
           ::fstatat(anchor_fd_, std::string(kStateDir).c_str(), &now, AT_SYMLINK_NOFOLLOW) == 0 &&
           now.st_dev == state_->folder.st_dev && now.st_ino == state_->folder.st_ino;
}

int TreeWriter::open_dir(std::string_view dir, bool create, std::string_view for_path) {
    if (const auto kept = cached_.find(dir); kept != cached_.end()) return kept->second;
    int start = -1;
    std::size_t pos = 0;
    if (state_ && in_state_folder(dir)) {
        start = state_dir(for_path, create);
        if (start < 0 || dir.size() == kStateDir.size()) return start;
        pos = kStateDir.size() + 1;
    }
    if (start < 0 && anchor_fd_ < 0) {
        // The anchor is walked by the platform's rule of links in shared folders; missing, it is made
        // only when asked.
        if (!create && ::access(anchor_.c_str(), F_OK) != 0 && errno == ENOENT) return -1;
        anchor_fd_ =
            open_folder_path(anchor_, create ? std::optional<std::uint32_t>(0777) : std::nullopt).release();
    }
    if (start < 0) start = anchor_fd_;
    if (dir.empty()) return anchor_fd_;
    if (cached_.size() >= kept_dirs_) close_cached();
    // From the nearest folder on the way that is kept open already; each folder opened on the way is
    // kept too, so that its other folders cost one open each.
    for (std::size_t slash = dir.rfind('/'); slash != std::string_view::npos && slash > pos;
         slash = dir.rfind('/', slash - 1)) {
        if (const auto kept = cached_.find(dir.substr(0, slash)); kept != cached_.end()) {
            start = kept->second;
            pos = slash + 1;
            break;
        }
    }
    int fd = start;
    bool fd_kept = true;  // `fd` is `start` or kept in `cached_`
    while (pos < dir.size()) {
        auto slash = dir.find('/', pos);
        if (slash == std::string_view::npos) slash = dir.size();
        const std::string name(dir.substr(pos, slash - pos));
        int next = ::openat(fd, name.c_str(), kDirFlags);
        if (next < 0 && errno == ENOENT && create) {
            if (::mkdirat(fd, name.c_str(), made_mode(dir.substr(0, slash), 0777)) != 0 && errno != EEXIST) {
                const int err = errno;
                if (!fd_kept) ::close(fd);
                throw io_error(display(dir.substr(0, slash)), err);
            }
            next = ::openat(fd, name.c_str(), kDirFlags);
        }
        if (next < 0) {
            const int err = errno;
            const bool link = err == ELOOP || (err == ENOTDIR && is_link_at(fd, name));
            if (!fd_kept) ::close(fd);
            if (link) throw link_error(display(for_path));
            // A file on the way: nothing is there, as for a missing folder.
            if (err == ENOENT || (err == ENOTDIR && !create)) return -1;
            throw io_error(display(dir.substr(0, slash)), err);
        }
        // A folder on the way that is not kept is done with once the next is open.
        if (!fd_kept) ::close(fd);
        fd = next;
        fd_kept = false;
        if (slash < dir.size() && cached_.size() + 1 < kept_dirs_) {
            cached_.emplace(std::string(dir.substr(0, slash)), fd);
            fd_kept = true;
        }
        pos = slash + 1;
    }
    cached_.emplace(std::string(dir), fd);
    return fd;
}

core::StagedFile TreeWriter::begin_file(std::string_view rel) {
    const auto [dir, name] = split_rel(rel);
    const int dfd = open_dir(dir, true, rel);
    const std::string shown = display(rel);
    const std::string target(name);
    struct stat st {};
    const bool exists = ::fstatat(dfd, target.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0;
    if (exists && S_ISLNK(st.st_mode)) throw link_error(shown);
    if (exists && S_ISDIR(st.st_mode)) throw writing_file_error(shown, errno_text(EISDIR));
    const core::TempNames names = [prefix = "." + target + "." + std::to_string(::getpid()) +
                                            "-"](unsigned attempt) -> std::optional<std::string> {
        if (attempt > 1000) return std::nullopt;
        return prefix + std::to_string(attempt) + ".tmp";
    };
    core::StagedFile file(dfd, target, names, made_mode(rel, 0666), [shown](const std::string&, int errnum) {
        throw writing_file_error(shown, errno_text(errnum));
    });
    // The new file keeps the permissions of the one it replaces; a working file its group and access
    // ACL too, as a write in place would.
    if (exists && S_ISREG(st.st_mode)) {
        if (!in_state_folder(rel)) {
            give_access(file.fd(), FileAccess{st.st_mode, st.st_gid, access_acl_of(dfd, target)}, shown);
        } else if (::fchmod(file.fd(), made_mode(rel, st.st_mode & kKeptModeBits)) != 0) {
            file.fail(file.temp_name(), errno);
        }
    }
    return file;
}

void TreeWriter::put_file(std::string_view rel, std::string_view text, core::Durability durability) {
    core::StagedFile file = begin_file(rel);
    file.write(text);
    file.commit(durability);
}

void TreeWriter::write_file(std::string_view rel, std::string_view text) {
    put_file(rel, text, core::Durability::renamed);
}

void TreeWriter::replace_file(std::string_view rel, std::string_view text) {
    put_file(rel, text, core::Durability::synced);
}

void TreeWriter::remove_file(std::string_view rel) {
    const auto [dir, name] = split_rel(rel);
    const int dfd = open_dir(dir, false, rel);
    if (dfd >= 0 && ::unlinkat(dfd, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
        throw io_error(display(rel), errno);
    }
    prune_dirs(rel);
}

void TreeWriter::prune_dirs(std::string_view rel) {
    // Prune the emptied directories, deepest first, never the anchor.
    std::string_view at = split_rel(rel).first;
    // The state folder the run opened is not a folder a removal empties.
    while (!at.empty() && !(state_ && at == kStateDir)) {
        const auto [parent, last] = split_rel(at);
        const int pfd = open_dir(parent, false, rel);
        if (pfd < 0) break;
        const std::string last_name(last);
        const int fd = ::openat(pfd, last_name.c_str(), kDirFlags);
        if (fd < 0) break;
        std::vector<DirEntry> entries;
        if (!list_fd(fd, entries) || !entries.empty()) break;
        ::unlinkat(pfd, last_name.c_str(), AT_REMOVEDIR);  // a failure only ends nothing
        forget_dirs(at);
        at = parent;
    }
}

std::optional<struct stat> TreeWriter::stat_of(std::string_view rel) {
    if (state_ && rel == kStateDir) {
        struct stat st = state_->entry;
        if (!state_->linked() && state_->fd.valid() &&
            (::fstat(state_->fd.get(), &st) != 0 || st.st_nlink == 0))
            return std::nullopt;
        return st;
    }
    const auto [dir, name] = split_rel(rel);
    const int dfd = open_dir(dir, false, rel);
    if (dfd < 0) return std::nullopt;
    struct stat st {};
    if (::fstatat(dfd, std::string(name).c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (nothing_there(errno)) return std::nullopt;
        throw io_error(display(rel), errno);
    }
    return st;
}

TreeWriter::Kind TreeWriter::kind_of(std::string_view rel) {
    const std::optional<struct stat> found = stat_of(rel);
    if (!found) return Kind::none;
    const struct stat& st = *found;
    if (S_ISREG(st.st_mode)) return Kind::file;
    if (S_ISDIR(st.st_mode)) return Kind::dir;
    if (S_ISLNK(st.st_mode)) return Kind::link;
    return Kind::other;
}

TreeWriter::Ends TreeWriter::open_ends(std::string_view from, std::string_view to) {
    const auto [from_dir, from_name] = split_rel(from);
    const auto [to_dir, to_name] = split_rel(to);
    const int from_fd = open_dir(from_dir, false, from);
    if (from_fd < 0) throw writing_file_error(display(to), errno_text(ENOENT));
    // Its own descriptor: opening the second folder may close a kept one.
    core::UniqueFd kept(::dup(from_fd));
    if (!kept.valid()) throw writing_file_error(display(to), errno_text(errno));
    const int to_fd = open_dir(to_dir, false, to);
    if (to_fd < 0) throw writing_file_error(display(to), errno_text(ENOENT));
    return {std::move(kept), to_fd, std::string(from_name), std::string(to_name)};
}

namespace {

// A failed `link` that says the file system makes no hard links here, rather than that this one failed.
bool hard_links_refused(int err) {
    return err == EPERM || err == EMLINK || err == EOPNOTSUPP || err == ENOSYS;
}

}  // namespace

void TreeWriter::rename_entry(std::string_view from, std::string_view to, std::string_view shown,
                              int* refused) {
    const Ends ends = open_ends(from, to);
    const int failed =
        ::renameat(ends.from_dir.get(), ends.from.c_str(), ends.to_dir, ends.to.c_str()) != 0 ? errno : 0;
    // A folder kept open may have moved, or been replaced.
    forget_dirs(from);
    forget_dirs(to);
    if (refused != nullptr && (failed == EPERM || failed == EACCES)) {
        *refused = failed;
        return;
    }
    if (failed != 0) throw writing_file_error(display(shown.empty() ? to : shown), errno_text(failed));
}

int TreeWriter::folder_fd(std::string_view dir) {
    return open_dir(dir, false, dir);
}

void TreeWriter::rename_from(int from_dir, const std::string& name, std::string_view to,
                             core::UniqueFd* replaced) {
    const auto [to_dir, to_name_view] = split_rel(to);
    const int to_fd = open_dir(to_dir, false, to);
    if (to_fd < 0) throw writing_file_error(display(to), errno_text(ENOENT));
    const std::string to_name(to_name_view);
    if (replaced != nullptr)
        replaced->reset(::openat(to_fd, to_name.c_str(), O_PATH | O_NOFOLLOW | O_CLOEXEC));
    if (::renameat(from_dir, name.c_str(), to_fd, to_name.c_str()) != 0)
        throw writing_file_error(display(to), errno_text(errno));
    forget_dirs(to);
}

TreeWriter::NameTaken TreeWriter::take_name_by_flags(int from_dir, const std::string& name,
                                                     std::string_view to) {
    const auto [to_dir, to_name] = split_rel(to);
    const int to_fd = open_dir(to_dir, false, to);
    if (to_fd < 0) throw writing_file_error(display(to), errno_text(ENOENT));
    if (::renameat2(from_dir, name.c_str(), to_fd, std::string(to_name).c_str(), RENAME_NOREPLACE) == 0)
        return {NameTaken::placed};
    if (errno == EEXIST) return {NameTaken::taken};
    if (errno == EACCES || errno == EPERM) return {NameTaken::refused, errno};
    if (errno == EINVAL || errno == ENOSYS || errno == EOPNOTSUPP) return {NameTaken::unsupported, errno};
    throw writing_file_error(display(to), errno_text(errno));
}

TreeWriter::NameTaken TreeWriter::take_name_by_link(int from_dir, const std::string& name,
                                                    std::string_view to) {
    const auto [to_dir, to_name] = split_rel(to);
    const int to_fd = open_dir(to_dir, false, to);
    if (to_fd < 0) throw writing_file_error(display(to), errno_text(ENOENT));
    if (::linkat(from_dir, name.c_str(), to_fd, std::string(to_name).c_str(), 0) == 0) {
        if (::unlinkat(from_dir, name.c_str(), 0) != 0 && errno != ENOENT)
            throw writing_file_error(display(to), errno_text(errno));
        return {NameTaken::placed};
    }
    if (errno == EEXIST) return {NameTaken::taken};
    if (hard_links_refused(errno)) return {NameTaken::unsupported, errno};
    throw writing_file_error(display(to), errno_text(errno));
}

TreeWriter::NameTaken TreeWriter::take_name_after_look(int from_dir, const std::string& name,
                                                       std::string_view to) {
    const auto [to_dir, to_name_view] = split_rel(to);
    const int to_fd = open_dir(to_dir, false, to);
    if (to_fd < 0) throw writing_file_error(display(to), errno_text(ENOENT));
    const std::string to_name(to_name_view);
    struct stat st {};
    if (::fstatat(to_fd, to_name.c_str(), &st, AT_SYMLINK_NOFOLLOW) == 0) return {NameTaken::taken};
    if (::renameat(from_dir, name.c_str(), to_fd, to_name.c_str()) != 0)
        throw writing_file_error(display(to), errno_text(errno));
    return {NameTaken::placed};
}

void TreeWriter::unlink_file(std::string_view rel) {
    const auto [dir, name] = split_rel(rel);
    const int dfd = open_dir(dir, false, rel);
    if (dfd >= 0 && ::unlinkat(dfd, std::string(name).c_str(), 0) != 0 && errno != ENOENT) {
        throw io_error(display(rel), errno);
    }
}

void TreeWriter::remove_dir_if_empty(std::string_view rel) noexcept {
    try {
        const auto [dir, name] = split_rel(rel);
        forget_dirs(rel);  // the folder itself may be one kept open
        const int dfd = open_dir(dir, false, rel);
        // The state folder goes by its name only while the name still leads to the one the run opened.
        if (state_ && rel == kStateDir && !state_at_its_name()) return;
        if (dfd >= 0) ::unlinkat(dfd, std::string(name).c_str(), AT_REMOVEDIR);
    } catch (...) {
        // left in place
    }
}

std::vector<DirEntry> TreeWriter::list(std::string_view rel) {
    const int dfd = open_dir(rel, false, rel);
    if (dfd < 0) return {};
    // Read through a descriptor of its own: the kept one stays at its start for the next listing.
    const int fd = ::openat(dfd, ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    std::vector<DirEntry> out;
    if (fd < 0 || !list_fd(fd, out)) throw io_error(display(rel), errno);
    return out;
}

std::optional<std::uint64_t> TreeWriter::mount_of(std::string_view rel) {
    const int fd = open_dir(rel, false, rel);
    if (fd < 0) return std::nullopt;
    struct statx sx {};
    if (::statx(fd, "", AT_EMPTY_PATH, STATX_MNT_ID, &sx) != 0) throw io_error(display(rel), errno);
    if ((sx.stx_mask & STATX_MNT_ID) != 0) return sx.stx_mnt_id;
    // A kernel that names no mount (before Linux 5.8): the device tells file systems apart, though
    // not two mounts of one.
    return (static_cast<std::uint64_t>(sx.stx_dev_major) << 32) | sx.stx_dev_minor;
}

core::UniqueFd TreeWriter::open_regular(std::string_view rel, struct stat& st, bool unreadable_is_none) {
    const auto [dir, name] = split_rel(rel);
    const int dfd = open_dir(dir, false, rel);
    if (dfd < 0) return {};
    core::UniqueFd fd = core::open_regular_file(dfd, std::string(name).c_str(), O_NOFOLLOW, &st);
    if (fd.valid() || nothing_there(errno) || no_regular_file(errno)) return fd;
    if (unreadable_is_none && (errno == EACCES || errno == EPERM)) return fd;
    throw io_error(display(rel), errno);
}

std::optional<std::string> TreeWriter::read_text(std::string_view rel) {
    struct stat st {};
    core::UniqueFd fd = open_regular(rel, st);
    if (!fd.valid()) return std::nullopt;
    return read_fd(fd.get(), st, display(rel));
}

bool TreeWriter::holds(std::string_view rel, std::string_view digest) {
    struct stat st {};
    // A file the user may not read holds no text the user's change knows of.
    const core::UniqueFd fd = open_regular(rel, st, true);
    return fd.valid() && digest_from_start(fd.get(), display(rel)) == digest;
}

core::UniqueFd TreeWriter::open_folder(std::string_view rel) {
    const int fd = open_dir(rel, false, rel);
    if (fd < 0) return core::UniqueFd();
    core::UniqueFd out(::fcntl(fd, F_DUPFD_CLOEXEC, 0));
    if (!out.valid()) throw io_error(display(rel), errno);
    return out;
}

TreeWriter::Look TreeWriter::look(std::string_view rel, std::string_view text) {
    Look out;
    const auto [dir, name] = split_rel(rel);
    const int dfd = open_dir(dir, false, rel);
    if (dfd < 0) return out;
    const std::string file(name);
    // The file is opened straight away (a file of the change is one nearly always): the look at
    // what was opened gives its kind, permissions and size at once. Only what cannot be opened is
    // looked at by its name.
    struct stat& st = out.st;
    core::UniqueFd fd = core::open_regular_file(dfd, file.c_str(), O_NOFOLLOW, &st);
    if (!fd.valid()) {
        if (nothing_there(errno)) return out;
        if (errno == ELOOP) {
            out.kind = Kind::link;
            return out;
        }
        // What is there but cannot be opened (a file the user may not read is still replaced) is
        // looked at by its name; any other failure is the run's.
        if (!no_regular_file(errno) && errno != EACCES && errno != EPERM) throw io_error(display(rel), errno);
        if (::fstatat(dfd, file.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
            if (nothing_there(errno)) return out;
            throw io_error(display(rel), errno);
        }
    }
    out.mode = st.st_mode & 07777;
    out.kind = S_ISREG(st.st_mode)   ? Kind::file
               : S_ISDIR(st.st_mode) ? Kind::dir
               : S_ISLNK(st.st_mode) ? Kind::link
                                     : Kind::other;
    if (!fd.valid()) return out;
    if (static_cast<std::uint64_t>(st.st_size) != text.size()) {
        out.acl = access_acl_of(fd.get());
        return out;
    }
    std::size_t at = 0;
    bool same = true;
    read_pieces(fd.get(), display(rel), [&](std::string_view piece) {
        same = at + piece.size() <= text.size() && text.substr(at, piece.size()) == piece;
        at += piece.size();
        return same;
    });
    out.same = same && at == text.size();
    if (!out.same) out.acl = access_acl_of(fd.get());
    return out;
}

TreeWriter::FolderRemoval TreeWriter::remove_own_folder(std::string_view rel,
                                                        bool (*removable)(std::string_view name)) {
    const auto [dir, name_view] = split_rel(rel);
    const int dfd = open_dir(dir, false, rel);
    forget_dirs(rel);
    if (dfd < 0) return FolderRemoval::none;
    const std::string name(name_view);
    core::UniqueFd fd(::openat(dfd, name.c_str(), kDirFlags));
    struct stat opened {};
    if (!fd.valid() || ::fstat(fd.get(), &opened) != 0 || opened.st_uid != ::geteuid())
        return FolderRemoval::none;
    // Judged whole before anything in it goes: one entry of another kind, name or owner keeps it all.
    std::vector<DirEntry> entries;
    const int listed = ::openat(fd.get(), ".", O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (listed < 0 || !list_fd(listed, entries)) return FolderRemoval::kept;
    for (const DirEntry& e : entries) {
        struct stat st {};
        if (!removable(e.name) || ::fstatat(fd.get(), e.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 ||
            !S_ISREG(st.st_mode) || st.st_uid != opened.st_uid)
            return FolderRemoval::kept;
    }
    for (const DirEntry& e : entries) {
        if (::unlinkat(fd.get(), e.name.c_str(), 0) != 0 && errno != ENOENT)
            throw io_error(display(rel) + "/" + e.name, errno);
    }
    struct stat at {};
    if (::fstatat(dfd, name.c_str(), &at, AT_SYMLINK_NOFOLLOW) != 0 || at.st_dev != opened.st_dev ||
        at.st_ino != opened.st_ino)
        return FolderRemoval::none;
    if (::unlinkat(dfd, name.c_str(), AT_REMOVEDIR) == 0 || errno == ENOENT) return FolderRemoval::removed;
    // Something came in since it was listed: that is left, with the folder.
    if (errno == ENOTEMPTY || errno == EEXIST) return FolderRemoval::kept;
    throw io_error(display(rel), errno);
}

void TreeWriter::create_dirs(std::string_view rel) {
    open_dir(rel, true, rel);
}

void create_directories_at(const fs::path& dir) {
    open_folder_path(dir, 0777);
}

std::string read_whole_file(const fs::path& path) {
    struct stat st {};
    core::UniqueFd fd = core::open_regular_file(AT_FDCWD, path.c_str(), 0, &st);
    if (fd.get() < 0) throw io_error(path.string(), errno);
    return read_fd(fd.get(), st, path.string());
}

std::string digest_from_start(int fd, const std::string& shown) {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw io_error(shown, errno);
    core::Sha256 sum;
    read_pieces(fd, shown, [&](std::string_view piece) {
        sum.add(piece);
        return true;
    });
    return sum.finish_hex();
}

std::string text_digest(std::string_view text) {
    core::Sha256 sum;
    sum.add(text);
    return sum.finish_hex();
}

bool is_regular_file_at(const fs::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

bool is_directory_at(const fs::path& path) noexcept {
    struct stat st {};
    return ::stat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

}  // namespace cv::commands
