#include "cv-commands/workcopy/file_map.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <iterator>
#include <memory>
#include <span>
#include <type_traits>
#include <utility>
#include <variant>
#include <vector>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/system/folder_watch.hpp"
#include "cv-commands/workcopy/folder_listing.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/path_index.hpp"
#include "cv-commands/workcopy/stat_cache.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/helper_threads.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

struct BaseCopySeen::Data {
    bool noted = false;
    FileStamp base_info;  // "base.json" when it was noted
    StatCache cache;
    bool listing_held = false;
    std::vector<std::uint8_t> held;  // for each of the cache's entries
    // The folders the noting count walked, each watched from before anything in it was looked at,
    // and how many changes that count found.
    std::optional<FolderWatch> watch;
    std::optional<std::size_t> found;

    // Whether what was noted holds for the working copy at `root` as it is now.
    bool taken(const WorkingRoot& root) const {
        if (!noted) return false;
        const std::optional<StatCacheData> frame = stat_cache_frame(root);
        return frame && frame->base_info == base_info;
    }
    // Begins to note what a count of the working copy at `root` that reads `read` finds.
    void begin(const WorkingRoot& root, const StatCache& read) {
        const std::optional<StatCacheData> frame = stat_cache_frame(root);
        noted = frame.has_value();
        if (frame) base_info = frame->base_info;
        cache = read;
        listing_held = false;
        held.assign(read.size(), 0);
        watch.emplace();
        found.reset();
    }
};

BaseCopySeen::BaseCopySeen() : data_(std::make_unique<Data>()) {}
BaseCopySeen::~BaseCopySeen() = default;

namespace {

std::string shown(const fs::path& p) {
    return lossy_utf8(p.native());
}

// Whether a change the watch saw to the entry `name` could change what a walk finds: one the walk
// takes (a link made there is taken for a file: it counts as well).
bool walk_would_take(std::string_view name, bool folder) {
    return walk_takes(name, folder ? DirEntry::Type::dir : DirEntry::Type::file);
}

// The text of the spec file `name` in the folder `dir_fd`, at most the size a spec text may have.
// `shown` is its path for messages: "reading {shown}: ..." for one that cannot be read, is larger
// or is not UTF-8.
// With `over_size`, a larger file is no failure: its size goes there and the text is empty. With
// `stamp`, what `fstat` said of the file before it was read goes there.
std::string read_spec_file(int dir_fd, const std::string& name, const fs::path& shown,
                           std::uint64_t* over_size = nullptr, FileStamp* stamp = nullptr) {
    // A failed read names the file already ("{path}: not a regular file").
    BoundedText read = read_file_within(dir_fd, name, spec::max_spec_text_bytes, shown.string());
    if (stamp != nullptr) *stamp = file_stamp(read.st);
    const auto refuse = [&](std::string why) {
        return Error(fmt::format("reading {}", cv::commands::shown(shown)), Error(std::move(why)));
    };
    if (read.over && over_size != nullptr) {
        *over_size = read.size;
        return {};
    }
    if (read.over) {
        throw refuse(oversized_spec_file_text({{}, read.size}));
    }
    if (!is_valid_utf8(read.text)) throw refuse(std::string(kInvalidUtf8Text));
    return std::move(read.text);
}

// A name as text: most names are ASCII without a backslash, which needs no repair (and no copy);
// `repaired` holds the text of any other, its bytes that are not UTF-8 and its backslashes escaped, so
// that two names never read as one.
std::string_view name_text(std::string_view raw, std::string& repaired) {
    std::uint64_t high = 0;
    std::size_t at = 0;
    for (; at + 8 <= raw.size(); at += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, raw.data() + at, 8);
        high |= w;
    }
    for (; at < raw.size(); ++at) high |= static_cast<unsigned char>(raw[at]);
    if ((high & 0x8080808080808080ULL) == 0 && raw.find('\\') == std::string_view::npos) return raw;
    repaired = escaped_name(raw);
    return repaired;
}

// `path` as the spec-path check takes it where it holds an escape `name_text` wrote: an escaped
// backslash is the backslash (which the check refuses), any other escaped byte a character that is
// not one; none where it holds no escape.
std::optional<std::string> as_checked(std::string_view path) {
    if (path.find('\\') == std::string_view::npos) return std::nullopt;
    std::string checked;
    for (std::size_t i = 0; i < path.size(); ++i) {
        if (path[i] == '\\' && path.substr(i, 4) == "\\x5c") {
            checked += '\\';
            i += 3;
        } else if (path[i] == '\\') {
            checked += "\xEF\xBF\xBD";
            i += 3;
        } else {
            checked += path[i];
        }
    }
    return checked;
}

// Where a path was found in a list of paths that passed the spec-path check (the check is costly;
// its answer never changes): `npos` when it was not.
struct Found {
    std::size_t at = StatCache::npos;
    explicit operator bool() const { return at != StatCache::npos; }
};

// Looks nothing up: every path is checked.
struct LookUpNone {
    Found operator()(const std::string&) const { return {}; }
};

// Notes no folder.
struct NoFolderNote {
    void operator()(const std::string&, int) const {}
};

// Keeps no listing: every folder is listed.
struct NoKeptListings {
    bool kept(const std::string&, int, FolderListing&) { return false; }
    void listed(const std::string&, const FolderListing&) {}
};

// How many folders of a tree a walk keeps open at once, whatever its depth or width: a folder's
// sub-folders are opened one at a time, as the walk comes to each, and past this depth the outer
// folders are closed, a sub-folder of one of them opened again from the top of the tree.
constexpr std::size_t kWalkOpenFolders = 8;

// Hands each spec file below `dir` (see `scan_working_copy`) to `visit` as its open folder, its
// name there, its path, the path of its folder for messages and what `look_up(path)` found, without
// opening it; the name and the path are only lent for the call. A path that `look_up` finds passed
// the spec-path check already. The tree is walked by folder descriptors, at most
// `kWalkOpenFolders` and the top's open at once: a folder that became a link or anything else since
// its parent was listed is skipped as a link is. Each folder is handed to `on_folder(path,
// descriptor)` before it is listed (one that returns false there ends the walk), and is listed only
// when `listings.kept(path, descriptor, listing)` did not put a kept listing of it in `listing` (a
// folder listed is handed to `listings.listed(path, listing)`, its names sorted). Paths come in
// `walk_order_before`'s order (two names that are not UTF-8 may come otherwise: a name is shown
// repaired, and sorted as it is).
template <typename Visit, typename LookUp = LookUpNone, typename OnFolder = NoFolderNote,
          typename Listings = NoKeptListings>
void walk_spec_files(const fs::path& dir, core::UniqueFd top, Visit visit, LookUp look_up = {},
                     OnFolder on_folder = {}, Listings&& listings = NoKeptListings{}) {
    if (!top.valid()) return;
    // A folder on the way from the top to the one at hand, with the sub-folders it has left to walk.
    struct Frame {
        std::string rel;      // relative to `dir` ("" is `dir` itself), names repaired
        std::string raw_rel;  // the same of the names as they are
        core::UniqueFd fd;    // closed once it lies deeper than `kWalkOpenFolders` above the one at hand
        std::vector<std::string> subs;  // raw names, in listing order
        std::size_t next = 0;
    };
    std::vector<Frame> frames;
    const int top_fd = top.get();
    FolderListing listing;
    std::string repaired;
    std::string name;  // the raw name of the file at hand
    std::string path;  // its path
    // Lists the folder at hand, hands over its files and notes its sub-folders; false: the walk ends.
    const auto enter = [&](Frame& folder) {
        const fs::path at = folder.rel.empty() ? dir : dir / folder.rel;
        if constexpr (std::is_same_v<decltype(on_folder(folder.rel, folder.fd.get())), bool>) {
            if (!on_folder(folder.rel, folder.fd.get())) return false;
        } else {
            on_folder(folder.rel, folder.fd.get());
        }
        if (!listings.kept(folder.rel, folder.fd.get(), listing)) {
            try {
                list_open_folder(folder.fd.get(), at.string(), listing);
            } catch (const Error& e) {
                throw Error(fmt::format("reading {}", shown(at)), e);
            }
            listing.sort_by_name();
            listings.listed(folder.rel, listing);
        }
        // Each path is the folder's and a name.
        path = folder.rel;
        if (!folder.rel.empty()) path += '/';
        const std::size_t folder_part = path.size();
        for (const FolderListing::Entry& e : listing.entries()) {
            const std::string_view raw = listing.name(e);
            const std::string_view text = name_text(raw, repaired);
            if (!walk_takes(text, e.type)) continue;
            if (e.type == DirEntry::Type::dir) {
                folder.subs.emplace_back(raw);
                continue;
            }
            path.resize(folder_part);
            path += text;
            const Found found = look_up(std::as_const(path));
            if (!found) {
                const std::optional<std::string> checked = as_checked(path);
                if (!spec::check_spec_path(checked ? *checked : path)) continue;
            }
            name.assign(raw);
            visit(folder.fd.get(), std::as_const(name), std::as_const(path), at, found);
        }
        return true;
    };
    frames.push_back({std::string(), std::string(), std::move(top), {}, 0});
    if (!enter(frames.back())) return;
    while (!frames.empty()) {
        Frame& parent = frames.back();
        if (parent.next == parent.subs.size()) {
            frames.pop_back();
            continue;
        }
        const std::string& sub_name = parent.subs[parent.next++];
        Frame sub;
        sub.rel = parent.rel.empty() ? std::string() : parent.rel + '/';
        sub.rel += name_text(sub_name, repaired);
        sub.raw_rel = parent.raw_rel.empty() ? sub_name : parent.raw_rel + '/' + sub_name;
        // The walk comes to each sub-folder as its parent listed it: one made a link or a file since
        // is not there to open.
        sub.fd = parent.fd.valid() ? open_tree_folder(parent.fd.get(), sub_name, (dir / sub.raw_rel).string())
                                   : open_tree_folder_below(top_fd, sub.raw_rel, dir);
        if (!sub.fd.valid()) continue;
        frames.push_back(std::move(sub));
        if (frames.size() > kWalkOpenFolders + 1) frames[frames.size() - 1 - kWalkOpenFolders].fd.reset();
        if (!enter(frames.back())) return;
    }
}

// Reads each spec file below `dir` and hands it to `visit` with its path, one file at a time;
// without `read`, the text handed over is empty and the file is not opened. With `oversized`, a
// file larger than a spec text may be is listed there instead of failing the walk.
template <typename Visit>
void for_each_spec_file(const fs::path& dir, core::UniqueFd top, Visit visit, bool read = true,
                        std::vector<OversizedSpecFile>* oversized = nullptr) {
    walk_spec_files(
        dir, std::move(top),
        [&](int dir_fd, const std::string& name, const std::string& path, const fs::path& at, Found) {
            std::uint64_t over_size = 0;
            std::string text =
                read ? read_spec_file(dir_fd, name, at / name, oversized != nullptr ? &over_size : nullptr)
                     : std::string();
            if (over_size != 0) {
                oversized->push_back({path, over_size});
                return;
            }
            visit(std::string(path), std::move(text));
        });
}

// What checking a working text found: whether it was checked, its syntax errors (none: valid), and
// the canonical form of a valid one.
struct TextCheck {
    bool done = false;
    std::optional<std::size_t> syntax_errors;
    std::string canonical;
};

// `same_spec_content`; when the working text had to be checked, what that found goes to `check`.
bool same_content_checked(std::string_view path, std::string_view working, std::string_view base,
                          TextCheck* check) {
    if (working == base) return true;
    spec::CanonicalSpecText canonical = spec::canonicalize_spec_file(path, working);
    std::string* text = std::get_if<std::string>(&canonical);
    const bool same = text != nullptr && *text == base;
    if (check != nullptr) {
        check->done = true;
        if (text == nullptr)
            check->syntax_errors = std::get<std::vector<core::Diagnostic>>(canonical).size();
        else if (!same)
            check->canonical = std::move(*text);
    }
    return same;
}

// What `lstat` says of the regular file `name` in the folder `dir_fd`; none when no regular file is
// there.
std::optional<FileStamp> regular_file_stamp(int dir_fd, const char* name) {
    // Left as it is: the call fills it where it succeeds (clearing it cost a tenth of a walk's own
    // time, twice for each file).
    struct stat st;
    if (::fstatat(dir_fd, name, &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
    return file_stamp(st);
}

// The texts of the base copy's files, read one at a time. The files of one folder come one after
// another: its folder in the base copy is opened once.
class BaseTexts {
  public:
    // `top` is the base copy `dir` opened (not valid: there is none), which stays open while this reads.
    BaseTexts(fs::path dir, int top) : dir_(std::move(dir)), top_(top) {}

    // The text of the base file of `path`; with `stamp`, what `fstat` said of it before it was read.
    std::string text(std::string_view path, FileStamp* stamp = nullptr) {
        const fs::path file = dir_ / path;
        if (!open_folder_of(path))
            throw Error(fmt::format("reading {}", shown(file)), io_error(file.string(), ENOENT));
        return read_spec_file(folder_.get(), name_, file, nullptr, stamp);
    }

    // What `lstat` says of the base file of `path` now; none when no regular file is there.
    std::optional<FileStamp> stamp(std::string_view path) {
        if (!open_folder_of(path)) return std::nullopt;
        return regular_file_stamp(folder_.get(), name_.c_str());
    }
    // The same, of the base file `name` in the folder `dir` (a walk has its path split already).
    std::optional<FileStamp> stamp_in(std::string_view dir, const char* name) {
        if (!open_folder(dir)) return std::nullopt;
        return regular_file_stamp(folder_.get(), name);
    }

  private:
    // Opens the folder of `path` in the base copy, unless it is open already, and takes its name in it.
    bool open_folder_of(std::string_view path) {
        const auto [dir, name] = split_rel(path);
        name_.assign(name);
        return open_folder(dir);
    }
    // Opens the folder `dir` of the base copy, unless it is open already.
    bool open_folder(std::string_view dir) {
        if (!folder_.valid() || dir != open_dir_) {
            folder_ = open_tree_folder_below(top_, dir, dir_);
            open_dir_ = dir;
        }
        return folder_.valid();
    }

    fs::path dir_;
    int top_;
    std::string open_dir_;
    std::string name_;  // the name of the file at hand in its folder
    core::UniqueFd folder_;
};

// The new stat cache a comparison may write, begun when first needed: before the first look that may
// find what the present cache does not hold.
class LazyDraft {
  public:
    // Without `wanted`, no cache is written, and nothing is begun.
    LazyDraft(const WorkingRoot& root, bool wanted) : root_(root), wanted_(wanted) {}

    // Begins the draft unless it is begun or not wanted; whether it began now.
    bool begin() {
        if (!wanted_ || draft_) return false;
        draft_.emplace(root_);
        return true;
    }
    // The moment of the look, the draft begun now when it is not yet; none when it records nothing.
    std::optional<std::int64_t> looked() {
        begin();
        if (!draft_ || !draft_->vouching()) return std::nullopt;
        return draft_->looked_ns();
    }
    bool vouches_for(const FileStamp& stamp) const { return draft_ && draft_->vouches_for(stamp); }
    // The draft, begun now when it is not yet; none when not wanted.
    StatCacheDraft* get() {
        begin();
        return draft_ ? &*draft_ : nullptr;
    }

  private:
    const WorkingRoot& root_;
    const bool wanted_;
    std::optional<StatCacheDraft> draft_;
};

// Notes each folder a walk lists with the stamp it had before it was listed (a change after the
// look gives it another stamp); `keepable` turns false unless every one is older than `looked` (the
// moment the look began, on the file system's clock), as one changed since may change again in the
// same tick unseen.
struct FolderStamps {
    std::int64_t looked;
    std::vector<StampedPath>& folders;
    bool& keepable;
    void operator()(const std::string& rel, int fd) const {
        struct stat st {};
        if (::fstat(fd, &st) != 0) {
            keepable = false;
            return;
        }
        const FileStamp stamp = file_stamp(st);
        keepable = keepable && changed_before(stamp, looked);
        folders.push_back({rel, stamp});
    }
};

// A working file found holding its base text: its stamp and its base file's, each taken before
// the file was read or found as the cache holds it.
struct Matched {
    FileStamp stamp;
    FileStamp base;
};

// The base paths (by their place in a listing of `size` paths) whose working files hold their base
// texts, each with its `Matched` stamps: for one the stat cache vouched for, those of its entry, which
// are not copied; for one read and found so, those taken then.
class MatchedPaths {
  public:
    explicit MatchedPaths(std::size_t size) : at_(size, kNone) {}

    void vouched(std::size_t i) { at_[i] = kVouched; }
    void found(std::size_t i, const Matched& m) {
        at_[i] = static_cast<std::uint32_t>(found_.size());
        found_.push_back(m);
    }
    void drop(std::size_t i) { at_[i] = kNone; }

    bool has(std::size_t i) const { return at_[i] != kNone; }
    // Whether the stamps of the path at `i` are those of its cache entry.
    bool vouched_for(std::size_t i) const { return at_[i] == kVouched; }
    // The stamps of the path at `i` (which `has`), its cache entry being `entry`.
    Matched get(std::size_t i, const StatCache& cache, std::size_t entry) const {
        if (at_[i] == kVouched) return {cache.stamp(entry), cache.base_stamp(entry)};
        return found_[at_[i]];
    }

  private:
    static constexpr std::uint32_t kNone = UINT32_MAX;
    static constexpr std::uint32_t kVouched = UINT32_MAX - 1;
    std::vector<std::uint32_t> at_;  // kNone, kVouched, or the place in `found_`
    std::vector<Matched> found_;
};

// The base copy's spec paths, each with its stat cache entry, and where each path is among them:
// the listing the cache keeps when it still holds (its entries' paths, then those without one), else
// the base copy listed. A walk of the working copy asks for its paths in walk order, which is the
// order of the cache's entries and of a listing: each is looked for first where the last was found.
class BaseListing {
  public:
    // `base_top` is the base copy `base_dir` opened (not valid: there is none). A listing made afresh
    // is kept only when `draft` records it.
    // With `held`, the cache's listing was found to hold earlier in this run, with the base copy
    // unchanged since, and is taken without a look.
    BaseListing(const fs::path& base_dir, int base_top, const StatCache& cache, LazyDraft& draft,
                bool held = false)
        : cache_(cache) {
        if (held || cache.listing_holds(base_top)) {
            kept_ = true;
            return;
        }
        // A folder changed from the look on may change again in the same tick unseen: its listing is
        // not kept.
        const std::optional<std::int64_t> looked = draft.looked();
        keepable_ = looked.has_value();
        listed_.reserve(cache.size());
        std::string paths;
        paths.reserve(cache.size() * 48);
        std::vector<std::size_t> starts;
        starts.reserve(cache.size());
        std::size_t next_entry = 0;
        // A path with a cache entry passed the spec-path check when the entry was made.
        walk_spec_files(
            base_dir, core::UniqueFd(::fcntl(base_top, F_DUPFD_CLOEXEC, 0)),
            [&](int, const std::string&, const std::string& path, const fs::path&, Found entry) {
                starts.push_back(paths.size());
                listed_.push_back({std::string_view(nullptr, path.size()), entry.at});
                paths += path;
            },
            [&](const std::string& path) { return Found{cache.entry_after(path, next_entry)}; },
            FolderStamps{looked.value_or(0), folders_, keepable_});
        // The paths stay where they are from now on: the list and the index view them.
        paths_ = std::move(paths);
        for (std::size_t i = 0; i < listed_.size(); ++i) {
            listed_[i].path = std::string_view(paths_.data() + starts[i], listed_[i].path.size());
            in_order_ = in_order_ && (i == 0 || walk_order_before(listed_[i - 1].path, listed_[i].path));
        }
        if (in_order_) return;
        // Names that are not UTF-8 may come out of order.
        index_ = PathIndex(listed_.size());
        for (std::size_t i = 0; i < listed_.size(); ++i)
            index_.insert(listed_[i].path, static_cast<std::uint32_t>(i));
    }

    std::size_t size() const { return kept_ ? cache_.size() + cache_.unmatched().size() : listed_.size(); }
    std::string_view path(std::size_t i) const {
        if (!kept_) return listed_[i].path;
        return i < cache_.size() ? cache_.path(i) : cache_.unmatched()[i - cache_.size()];
    }
    // The cache entry of the path at `i` (`StatCache::npos`: none).
    std::size_t cache_entry(std::size_t i) const {
        if (!kept_) return listed_[i].cache_entry;
        return i < cache_.size() ? i : StatCache::npos;
    }
    // Where `path` is in the list.
    Found find(std::string_view path) {
        if (kept_) {
            if (const std::size_t entry = cache_.entry_after(path, next_); entry != StatCache::npos)
                return Found{entry};
            const std::span<const std::string_view> unmatched = cache_.unmatched();
            const std::size_t at =
                find_in_walk_order(unmatched, path, next_unmatched_, [](std::string_view p) { return p; });
            return at == unmatched.size() ? Found{} : Found{cache_.size() + at};
        }
        if (!in_order_) {
            const std::uint32_t at = index_.find(path);
            return at == PathIndex::npos ? Found{} : Found{at};
        }
        const std::size_t at =
            find_in_walk_order(listed_, path, next_, [](const Listed& l) { return l.path; });
        return at == listed_.size() ? Found{} : Found{at};
    }

    // Whether the paths were listed afresh, and no folder changed since the comparison began.
    bool fresh_and_keepable() const { return !kept_ && keepable_; }
    // Whether the paths are the cache's kept listing.
    bool kept() const { return kept_; }

    // The listing for the cache to keep beside the entries `matched` (the stamps of the base paths'
    // working files that hold their texts): none when a folder changed since the comparison began.
    StatCacheListing to_keep(const MatchedPaths& matched) const {
        StatCacheListing out;
        if (kept_) {
            for (const StatCache::Entry& f : cache_.listed_folders())
                out.folders.push_back({std::string(f.path), f.stamp});
        } else if (keepable_) {
            out.folders = folders_;
        } else {
            return out;
        }
        for (std::size_t i = 0; i < size(); ++i)
            if (!matched.has(i)) out.unmatched.emplace_back(path(i));
        return out;
    }

  private:
    struct Listed {
        std::string_view path;  // in `paths_`
        std::size_t cache_entry;
    };
    const StatCache& cache_;
    bool kept_ = false;  // the listing is the cache's
    std::string paths_;
    std::vector<Listed> listed_;
    bool in_order_ = true;  // `listed_` is in walk order; else `index_` finds its paths
    PathIndex index_;
    // Where the walk's next path is looked for first: among the entries or the listed paths, and
    // among the cache's paths without an entry.
    std::size_t next_ = 0;
    std::size_t next_unmatched_ = 0;
    // The folders listed, each with the stamp it had before, and whether each was older than the listing.
    std::vector<StampedPath> folders_;
    bool keepable_ = true;
};

// Whether the stat cache's entries still vouch, looked at on helper threads beside the walk where
// this process may run on more than one processor, as git looks at its files on several threads.
// The listed paths are cut into one part per thread: the walk comes to the first part's paths first,
// and each helper takes its own part's from the last back, so that where a helper is slower the walk
// takes the rest of its part as it comes. Each path is taken by whichever comes to it first. For each
// path with an entry it takes, a helper finds whether its working file and its base file are both as
// the entry holds; what it found vouched for the walk need not look at again, and whatever else the
// walk comes to it looks at itself. A helper's pace, or its stopping on a failure, changes nothing
// the walk finds: the walk meets that failure on its own look.
class EntriesAhead {
  public:
    // `own` is the walk's reader of the base copy `base_dir` (opened as `base_top`); `root` the
    // working copy's root.
    // `held`, when given, holds a flag for each cache entry: with `noting`, each base file found as
    // its entry holds it is flagged there; else a flagged one was found so earlier in this run and is
    // not looked at again.
    // With `watch`, every folder on the way to a listed path is watched before a helper looks into it.
    EntriesAhead(const BaseListing& base, const StatCache& cache, const fs::path& root,
                 const fs::path& base_dir, int base_top, BaseTexts& own, std::uint8_t* held = nullptr,
                 bool noting = false, FolderWatch* watch = nullptr)
        : base_(base), cache_(cache), own_(own), held_(held), noting_(held != nullptr && noting) {
        // A thread for each two thousand files or so, some ten milliseconds of looks: a walk of a few
        // milliseconds starts none. Past eight threads the walk's own listing of the folders is most
        // of what is left.
        constexpr std::size_t kWorthAThread = 2048;
        constexpr std::size_t kMostThreads = 8;
        if (base_top < 0) return;
        const std::size_t threads = std::min<std::size_t>(
            {core::usable_processors(), 1 + cache.size() / kWorthAThread, kMostThreads});
        if (threads < 2) return;
        if (watch != nullptr) watch_folders(root, *watch);
        found_ = std::vector<std::atomic<std::uint8_t>>(base.size());
        helpers_.reserve(threads - 1);
        for (std::size_t part = 1; part < threads; ++part) {
            const std::size_t from = base.size() * part / threads;
            const std::size_t to = base.size() * (part + 1) / threads;
            helpers_.push_back(std::make_unique<core::Beside>(
                [this, root, base_dir, base_top, from, to] { look(root, base_dir, base_top, from, to); }));
        }
    }
    ~EntriesAhead() { stop_.store(true, std::memory_order_relaxed); }
    EntriesAhead(const EntriesAhead&) = delete;
    EntriesAhead& operator=(const EntriesAhead&) = delete;

    // Takes the listed path at `at` for the walk: whether the helper found its working file and its
    // base file as its entry holds.
    bool vouched(std::size_t at) {
        if (helpers_.empty()) return false;
        return found_[at].exchange(kTaken, std::memory_order_acq_rel) == kVouched;
    }

    // Whether the base file `name` in the folder `dir` (cache entry `entry`) is a regular file whose
    // stamp `entry` holds, looked at now.
    bool base_holds(std::size_t entry, std::string_view dir, const char* name) {
        if (held_ != nullptr && !noting_ && held_[entry] != 0) return true;
        return note_held(entry, own_.stamp_in(dir, name));
    }

  private:
    // What became of each listed path: not taken yet, taken (by the helper or the walk), or found
    // vouched for by the helper.
    static constexpr std::uint8_t kFree = 0;
    static constexpr std::uint8_t kTaken = 1;
    static constexpr std::uint8_t kVouched = 2;

    bool base_as_entry(std::size_t entry, BaseTexts& base_texts, std::string_view path) const {
        if (held_ != nullptr && !noting_ && held_[entry] != 0) return true;
        return note_held(entry, base_texts.stamp(path));
    }
    // Whether the base file of entry `entry`, found with `stamp`, is as the entry holds it.
    bool note_held(std::size_t entry, const std::optional<FileStamp>& stamp) const {
        const bool holds = stamp && cache_.base_holds(entry, *stamp);
        // Each entry is the walk's or one helper's: no two threads note the same flag.
        if (holds && noting_) held_[entry] = 1;
        return holds;
    }

    // Watches the root and each folder on the way to a listed path, outermost first.
    void watch_folders(const fs::path& root, FolderWatch& watch) const {
        std::set<std::string_view> folders{std::string_view()};
        for (std::size_t i = 0; i < base_.size(); ++i) {
            std::string_view dir = base_.path(i);
            for (std::size_t slash; (slash = dir.rfind('/')) != std::string_view::npos;) {
                dir = dir.substr(0, slash);
                if (!folders.insert(dir).second) break;
            }
        }
        for (const std::string_view dir : folders) watch.add(dir.empty() ? root : root / dir);
    }

    // Looks at the listed paths from `to` back to `from`.
    void look(const fs::path& root, const fs::path& base_dir, int base_top, std::size_t from,
              std::size_t to) noexcept {
        try {
            const core::UniqueFd root_fd = open_tree_top(root);
            if (!root_fd.valid()) return;
            BaseTexts working(root, root_fd.get());
            BaseTexts texts(base_dir, base_top);
            for (std::size_t i = to; i-- > from && !stop_.load(std::memory_order_relaxed);) {
                const std::size_t entry = base_.cache_entry(i);
                std::uint8_t free = kFree;
                if (entry == StatCache::npos ||
                    !found_[i].compare_exchange_strong(free, kTaken, std::memory_order_acq_rel))
                    continue;
                // Anything but vouched for stays taken: the walk looks at it itself.
                const std::string_view path = base_.path(i);
                const std::optional<FileStamp> stamp = working.stamp(path);
                if (stamp && cache_.vouches(entry, *stamp) && base_as_entry(entry, texts, path))
                    found_[i].store(kVouched, std::memory_order_release);
            }
        } catch (...) {
            // The helper stops here; the walk looks at the rest itself and meets this failure on its
            // own look.
        }
    }

    const BaseListing& base_;
    const StatCache& cache_;
    BaseTexts& own_;
    std::uint8_t* const held_;
    const bool noting_;
    std::vector<std::atomic<std::uint8_t>> found_;  // for each listed path
    std::atomic<bool> stop_{false};
    std::vector<std::unique_ptr<core::Beside>> helpers_;  // last: joined before the rest goes
};

// The listings of the working copy's folders a comparison takes from the stat cache, and those it
// lists afresh for the next cache: a folder found with the stamp its kept listing holds, older than
// the cache writer's look, is not listed again (any name added, removed or replaced in a folder changes
// its times); one listed afresh is kept when its stamp, taken before it was listed, is one the draft vouches
// for.
class WorkingListings {
  public:
    WorkingListings(const StatCache& cache, LazyDraft& draft) : cache_(cache), draft_(draft) {}

    bool kept(const std::string& rel, int fd, FolderListing& out) {
        struct stat st {};
        looked_ = ::fstat(fd, &st) == 0;
        if (!looked_) return false;
        stamp_ = file_stamp(st);
        if (const std::size_t at = cache_.kept_listing(rel, stamp_, out); at != StatCache::npos) {
            noted_.push_back({at, {}});
            return true;
        }
        // Begun before the listing: a change after it gives the folder other times than its stamp.
        draft_.looked();
        return false;
    }
    void listed(const std::string& rel, const FolderListing& listing) {
        if (!looked_ || !draft_.vouches_for(stamp_)) return;
        KeptFolderListing folder{rel, stamp_, {}};
        for (const FolderListing::Entry& e : listing.entries()) {
            if (walk_takes(listing.name(e), e.type))
                folder.entries.push_back({std::string(listing.name(e)), e.type});
        }
        noted_.push_back({StatCache::npos, std::move(folder)});
        fresh_ = true;
    }

    // Whether a folder was listed afresh that the next cache may keep.
    bool fresh() const { return fresh_; }

    // The listings for a cache written through `writing` to keep.
    std::vector<KeptFolderListing> to_keep(const StatCacheDraft& writing) {
        std::vector<KeptFolderListing> out;
        out.reserve(noted_.size());
        for (Noted& n : noted_) {
            KeptFolderListing folder =
                n.at != StatCache::npos ? cache_.kept_listing_at(n.at) : std::move(n.fresh);
            if (writing.vouches_for(folder.stamp)) out.push_back(std::move(folder));
        }
        return out;
    }

  private:
    struct Noted {
        std::size_t at;           // its place among the cache's kept listings; `npos`: listed afresh
        KeptFolderListing fresh;  // when listed afresh
    };
    const StatCache& cache_;
    LazyDraft& draft_;
    bool looked_ = false;  // the folder at hand's stamp was taken
    FileStamp stamp_;
    std::vector<Noted> noted_;
    bool fresh_ = false;
};

// How a comparison of the working copy with its base copy goes.
struct CompareOptions {
    bool list_oversized = false;  // a working file too large for a spec text is listed, not a failure
    bool refresh = false;         // the stat cache is written again when it has changed
};

// Whether the stamps `matched` of the base paths' working files and their base files are what
// `cache` holds already, in the same order.
bool cache_holds(const StatCache& cache, const BaseListing& base, const MatchedPaths& matched) {
    if (!cache.usable()) return false;
    std::size_t entry = 0;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (!matched.has(i)) continue;
        if (entry == cache.size()) return false;
        // A path vouched for by its own entry, the next in the cache, holds its stamps.
        if (matched.vouched_for(i) && base.cache_entry(i) == entry) {
            ++entry;
            continue;
        }
        if (cache.path(entry) != base.path(i)) return false;
        const Matched m = matched.get(i, cache, base.cache_entry(i));
        if (cache.stamp(entry) != m.stamp || cache.base_stamp(entry) != m.base) return false;
        ++entry;
    }
    return entry == cache.size();
}

// Compares each working file with its base text, reading neither when the stat cache vouches for
// the working file and its base file, and hands each difference to `on_change(path, working text or
// none, base text or none)`, one at a time; a working file too large for a spec text goes to
// `on_oversized(file, base text or none)` when listed. Base files without a working file come last,
// in path order.
template <typename OnChange, typename OnOversized, typename OnChecked>
void compare_with_base(const WorkingCopy& wc, const CompareOptions& options, OnChange on_change,
                       OnOversized on_oversized, OnChecked on_checked,
                       BaseCopySeen::Data* base_seen = nullptr) {
    const fs::path base_dir = base_copy_dir(wc);
    const bool reuse = base_seen != nullptr && base_seen->taken(wc);
    const StatCache cache = reuse ? base_seen->cache : StatCache::load(wc);
    if (base_seen != nullptr && !reuse) base_seen->begin(wc, cache);
    // A count that notes what it finds watches each folder it walks from before it looks into it.
    FolderWatch* const watch = base_seen != nullptr && !reuse ? &*base_seen->watch : nullptr;
    const core::UniqueFd base_top = open_in_state(wc, kBaseDir);
    // The cache to write, begun before the first look whose finding it may hold: what is found from
    // then on may be recorded when older than that moment.
    LazyDraft draft(wc, options.refresh);
    BaseListing base(base_dir, base_top.get(), cache, draft, reuse && base_seen->listing_held);
    if (base_seen != nullptr && !reuse) base_seen->listing_held = base.kept();
    std::vector<bool> seen(base.size(), false);
    // What the cache is to hold: the stamps of each base path's working file that holds its text,
    // and of its base file.
    MatchedPaths matched(base.size());
    BaseTexts base_texts(base_dir, base_top.get());
    EntriesAhead ahead(base, cache, wc.root, base_dir, base_top.get(), base_texts,
                       base_seen != nullptr ? base_seen->held.data() : nullptr, !reuse, watch);
    WorkingListings listings(cache, draft);
    // The folder the walk is in: the folder of each path it hands over.
    std::string_view walk_folder;
    walk_spec_files(
        wc.root, open_tree_top(wc.root),
        [&](int dir_fd, const std::string& name, const std::string& path, const fs::path& at, Found in_base) {
            // Looked at before it is read: a change after the look gives it another stamp.
            std::optional<FileStamp> stamp;
            if (in_base) {
                seen[in_base.at] = true;
                const std::size_t entry = base.cache_entry(in_base.at);
                if (ahead.vouched(in_base.at)) {
                    matched.vouched(in_base.at);
                    return;
                }
                stamp = regular_file_stamp(dir_fd, name.c_str());
                // It holds the base text the entry was made against only while that stays. Its base
                // file has the name that ends its path.
                if (stamp && cache.vouches(entry, *stamp) &&
                    ahead.base_holds(entry, walk_folder,
                                     path.c_str() + (walk_folder.empty() ? 0 : walk_folder.size() + 1))) {
                    matched.vouched(in_base.at);
                    return;
                }
                // Looked at again when the cache to write begins only now.
                if (draft.begin()) stamp = regular_file_stamp(dir_fd, name.c_str());
            }
            std::uint64_t over_size = 0;
            std::string text =
                read_spec_file(dir_fd, name, at / name, options.list_oversized ? &over_size : nullptr);
            if (over_size != 0) {
                on_oversized(OversizedSpecFile{path, over_size},
                             in_base ? std::optional(base_texts.text(path)) : std::nullopt);
                return;
            }
            if (!in_base) {
                on_change(path, std::optional(std::move(text)), std::optional<std::string>());
                return;
            }
            FileStamp base_stamp;
            std::string base_text = base_texts.text(path, &base_stamp);
            TextCheck check;
            if (same_content_checked(path, text, base_text, &check)) {
                if (stamp && draft.vouches_for(*stamp) && draft.vouches_for(base_stamp))
                    matched.found(in_base.at, Matched{*stamp, base_stamp});
                return;
            }
            if (check.done) on_checked(path, check);
            on_change(path, std::optional(std::move(text)), std::optional(std::move(base_text)));
        },
        // A working file at a base copy's path passed the check there.
        [&](const std::string& path) { return base.find(path); },
        [&](const std::string& rel, int fd) {
            walk_folder = rel;
            if (watch != nullptr) watch->add(fd);
        },
        listings);
    // The base copy's files without a working file are read all the same: a damaged base copy fails
    // here as it fails wherever it is read.
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (!seen[i])
            on_change(std::string(base.path(i)), std::optional<std::string>(),
                      std::optional(base_texts.text(base.path(i))));
    }
    // A listing made afresh is kept for the next run; one taken from the cache is there already.
    if (!options.refresh ||
        (cache_holds(cache, base, matched) && !base.fresh_and_keepable() && !listings.fresh()))
        return;
    // Begun now when nothing was read: every stamp kept is then the cache's, older than its look.
    StatCacheDraft* const writing = draft.get();
    if (writing == nullptr || !writing->vouching()) return;
    std::vector<StatCacheEntry> entries;
    for (std::size_t i = 0; i < base.size(); ++i) {
        if (!matched.has(i)) continue;
        const Matched m = matched.get(i, cache, base.cache_entry(i));
        if (!(writing->vouches_for(m.stamp) && writing->vouches_for(m.base))) {
            matched.drop(i);
            continue;
        }
        entries.push_back({std::string(base.path(i)), m.stamp, m.base});
    }
    save_stat_cache(*writing, std::move(entries), base.to_keep(matched), listings.to_keep(*writing), cache);
}

}  // namespace

namespace {

SpecFileMap scan_spec_files(const fs::path& dir, core::UniqueFd top) {
    SpecFileMap out;
    for_each_spec_file(dir, std::move(top), [&](std::string path, std::string text) {
        out.insert_or_assign(std::move(path), std::move(text));
    });
    return out;
}

std::vector<std::string> spec_paths_in(const fs::path& dir, core::UniqueFd top, bool read) {
    std::vector<std::string> out;
    for_each_spec_file(
        dir, std::move(top), [&](std::string path, std::string) { out.push_back(std::move(path)); }, read);
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

SpecFileMap scan_working_copy(const fs::path& dir) {
    return scan_spec_files(dir, open_tree_top(dir));
}

std::vector<std::string> scan_base_paths(const WorkingRoot& at, bool read) {
    return spec_paths_in(at.root / kStateDir / kBaseDir, open_in_state(at, kBaseDir), read);
}

std::optional<std::vector<StampedPath>> base_folders_listing(const WorkingRoot& at,
                                                             const std::vector<std::string>& paths,
                                                             std::int64_t looked_ns) {
    std::vector<StampedPath> folders;
    bool keepable = true;
    std::size_t found = 0;
    walk_spec_files(
        at.root / kStateDir / kBaseDir, open_in_state(at, kBaseDir),
        [&](int, const std::string&, const std::string&, const fs::path&, Found known) {
            if (known) {
                ++found;
            } else {
                keepable = false;
            }
        },
        // A path of `paths` passed the spec-path check; another is one more file, listed or not.
        [&](const std::string& path) {
            const auto at = std::lower_bound(paths.begin(), paths.end(), path);
            return at != paths.end() && *at == path ? Found{static_cast<std::size_t>(at - paths.begin())}
                                                    : Found{};
        },
        // A folder changed since the look keeps no listing: the rest is not listed.
        [&](const std::string& rel, int fd) {
            FolderStamps{looked_ns, folders, keepable}(rel, fd);
            return keepable;
        });
    if (!keepable || found != paths.size() || folders.empty()) return std::nullopt;
    return folders;
}

SpecFileMap scan_base_files(const WorkingCopy& wc) {
    return scan_spec_files(base_copy_dir(wc), open_in_state(wc, kBaseDir));
}

SpecFileMap scan_root_files(const WorkingCopy& wc) {
    return scan_working_copy(wc.root);
}

bool same_spec_content(std::string_view path, std::string_view working, std::string_view base) {
    return same_content_checked(path, working, base, nullptr);
}

WorkingCopyComparison compare_working_copy(const WorkingCopy& wc, bool list_oversized, bool refresh) {
    WorkingCopyComparison out;
    compare_with_base(
        wc, {.list_oversized = list_oversized, .refresh = refresh},
        [&](std::string path, std::optional<std::string> text, std::optional<std::string> base) {
            if (base) out.base.insert_or_assign(path, std::move(*base));
            out.changes.insert_or_assign(std::move(path), std::move(text));
        },
        [&](OversizedSpecFile file, std::optional<std::string> base) {
            if (base) out.base.insert_or_assign(file.path, std::move(*base));
            out.oversized.push_back(std::move(file));
        },
        [&](const std::string& path, TextCheck& check) {
            out.syntax_errors.insert_or_assign(path, check.syntax_errors);
            if (!check.syntax_errors) out.canonical.insert_or_assign(path, std::move(check.canonical));
        });
    std::sort(out.oversized.begin(), out.oversized.end(),
              [](const OversizedSpecFile& a, const OversizedSpecFile& b) { return a.path < b.path; });
    return out;
}

Overlay working_copy_changes(const WorkingCopy& wc) {
    return compare_working_copy(wc, false, false).changes;
}

void refuse_names_not_utf8(const Overlay& changes) {
    // Every backslash of a path is an escape of a name's byte: no spec path holds one as it is.
    for (const auto& [path, entry] : changes) {
        if (path.find('\\') == std::string::npos) continue;
        throw Error(
            fmt::format("{}: the name is not UTF-8, which the server does not take; rename the file", path));
    }
}

std::string oversized_spec_file_text(const OversizedSpecFile& file) {
    return fmt::format("file is {} bytes, the limit is {}", file.size, spec::max_spec_text_bytes);
}

std::optional<std::vector<std::string>> base_paths_seen(BaseCopySeen& seen, const WorkingRoot& root) {
    const BaseCopySeen::Data& d = seen.data();
    if (!d.listing_held || !d.taken(root)) return std::nullopt;
    // A name added or removed behind the program since changed its folder's stamp.
    const core::UniqueFd base_top = open_in_state(root, kBaseDir);
    if (!d.cache.listing_holds(base_top.get())) return std::nullopt;
    std::vector<std::string> out;
    out.reserve(d.cache.size() + d.cache.unmatched().size());
    for (std::size_t i = 0; i < d.cache.size(); ++i) out.emplace_back(d.cache.path(i));
    for (const std::string_view path : d.cache.unmatched()) out.emplace_back(path);
    // Mostly in order already: the cache keeps its entries in walk order.
    if (!std::is_sorted(out.begin(), out.end())) std::sort(out.begin(), out.end());
    return out;
}

struct BaseStampsSeen::Data {
    StatCache cache;
    std::vector<std::uint8_t> held;  // for each of the cache's entries
};

BaseStampsSeen::BaseStampsSeen(BaseCopySeen& seen, const WorkingRoot& root) {
    const BaseCopySeen::Data& d = seen.data();
    if (d.taken(root)) data_ = std::make_unique<Data>(Data{d.cache, d.held});
}

BaseStampsSeen::~BaseStampsSeen() = default;

std::optional<FileStamp> BaseStampsSeen::stamp(std::string_view path, std::size_t& next) const {
    if (!data_) return std::nullopt;
    const std::size_t entry = data_->cache.entry_after(path, next);
    if (entry == StatCache::npos || entry >= data_->held.size() || data_->held[entry] == 0)
        return std::nullopt;
    return data_->cache.base_stamp(entry);
}

const StatCache* BaseStampsSeen::cache() const {
    return data_ ? &data_->cache : nullptr;
}

std::size_t count_working_copy_changes(const WorkingCopy& wc, BaseCopySeen* seen) {
    // Counted again in the same run: when nothing the walk looks at has changed in a folder it walked
    // since it was watched, the working copy holds what the count before found.
    if (seen != nullptr) {
        BaseCopySeen::Data& d = seen->data();
        if (d.found && d.taken(wc) && d.watch->quiet(walk_would_take)) return *d.found;
    }
    std::set<std::string> changed;
    compare_with_base(
        wc, {},
        [&](std::string path, const std::optional<std::string>&, const std::optional<std::string>&) {
            changed.insert(std::move(path));
        },
        [](const OversizedSpecFile&, const std::optional<std::string>&) {},
        [](const std::string&, const TextCheck&) {}, seen != nullptr ? &seen->data() : nullptr);
    // The count that noted and watched: what it found stands while the watch stays quiet.
    if (seen != nullptr && seen->data().watch && seen->data().watch->sure())
        seen->data().found = changed.size();
    return changed.size();
}

bool path_selected(std::string_view path, const std::set<std::string>& filters) {
    if (filters.empty()) return true;
    for (const std::string& f : filters) {
        if (f.empty() || path == f) return true;
        std::string_view stem = f;
        while (!stem.empty() && stem.back() == '/') stem.remove_suffix(1);
        if (path.size() > stem.size() && path.starts_with(stem) && path[stem.size()] == '/') return true;
    }
    return false;
}

}  // namespace cv::commands
