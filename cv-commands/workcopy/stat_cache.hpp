// The stat cache of a working copy: for each working file found to hold its base text when it was
// last read, what `lstat` said of it then (size, modification and change times to the nanosecond,
// inode, device) and what it said of its base file. A reader that finds both files exactly so again
// reads neither, as git's index spares `git status` its reads. Beside them, for each file of the
// base copy a writer found to hold a text, the file's stamp then and the text's SHA-256: a later pull
// or rebase that finds the base file so again knows what it holds without reading it.
//
// It lives in ".corvalith/stat-cache" and is this program's own, never a source of content: a cache
// that is missing, damaged, of another format, too large, not this user's, writable by its group or
// others, or written for another working copy or another "base.json" is ignored (and written anew by
// the next reader); anything but a file at its name is left alone, and no cache is written there.
//
// Times are judged on the file system's own clock, never the process's: a writer begins its cache (a
// new file beside it) before it looks at anything, and that file's time is the moment of the look. A
// stamp is recorded only when both its times are older than that moment, so a change made after the
// look, even within the same tick of a clock of whole seconds, gives the file other times than
// recorded. A file system whose files have no change time of their own (setting a file's times sets
// its change time too: FAT, exFAT) lets a stamp be put back exactly: there no stamp vouches, and no
// cache is written.
//
// A reader may keep there too what listing the base copy found: each folder it listed with its stamp,
// and the spec paths that have no entry. While every one of those folders keeps its stamp (any name
// added, removed or replaced in a folder changes its times), the next reader takes the base copy's
// paths from the cache instead of listing its folders. So it keeps, for each folder of the working
// copy it listed, the folder's stamp and the names a walk takes there (folders and "*.toml" files,
// neither hidden nor links): a folder found with that stamp again, older than the writer's look, is
// not listed again, as git's untracked cache spares `git status` its listings.
//
// The file: the magic "corvalith stat cache\n", a format number, the stamp of the root folder and of
// "base.json" it was written for, the moment of its writer's look, the entries in the order the base
// copy was listed (each its path's length and bytes, its stamp and its base file's stamp), the listed
// folders (each its path's length and bytes, "" for the base copy itself, and its stamp; none when no
// listing is kept), the paths without an entry (each its length and bytes), the base copy's entries
// (each its path's length and bytes, its stamp and the 32 bytes of its text's digest), and a checksum
// of everything before it; each part begins with its count, and numbers are 64-bit little-endian.
// The working copy's kept listings come before the base copy's entries: each folder's path's length
// and bytes ("" for the root), its stamp and the count of its names, then each name's length, bytes
// and type ('f' a file, 'd' a folder, 'o' anything else), the names in the order of their bytes.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/folder_listing.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/path_index.hpp"
#include "cv-commands/workcopy/state_names.hpp"
#include "cv-core/large_memory.hpp"

namespace cv::commands {

// The most a stat cache is read to: far more than the entries of any working copy take.
inline constexpr std::size_t kStatCacheLimit = std::size_t{64} << 20;

// What `lstat` says of a file that tells one version of it from another.
struct FileStamp {
    std::uint64_t size = 0;
    std::int64_t mtime_ns = 0;
    std::int64_t ctime_ns = 0;
    std::uint64_t ino = 0;
    std::uint64_t dev = 0;
    bool operator==(const FileStamp&) const = default;
};
FileStamp file_stamp(const struct stat& st);

// Whether both of the file's times (its text's and its inode's) are older than `ns`: a file changed
// in the same tick of the clock as a look may change again unseen, and no entry may vouch for it.
inline bool changed_before(const FileStamp& stamp, std::int64_t ns) {
    return stamp.mtime_ns < ns && stamp.ctime_ns < ns;
}

// A path and the stamp its file or folder had.
struct StampedPath {
    std::string path;  // '/'-separated
    FileStamp stamp;
    bool operator==(const StampedPath&) const = default;
};

// A working file found holding its base file's text: both stamps as they were then.
struct StatCacheEntry {
    std::string path;  // root-relative, '/'-separated
    FileStamp stamp;
    FileStamp base;  // its base file's
    bool operator==(const StatCacheEntry&) const = default;
};

// What listing the base copy found: its folders, each with the stamp it had before it was listed
// (none: no listing is kept), and its spec paths that have no entry.
struct StatCacheListing {
    std::vector<StampedPath> folders;  // relative to the base copy, "" the base copy itself
    std::vector<std::string> unmatched;
    bool operator==(const StatCacheListing&) const = default;
};

// A folder of the working copy as a walk listed it: its stamp before it was listed, and the entries
// the walk takes there (folders and "*.toml" files, neither hidden nor links) in the order of their
// names' bytes.
struct KeptFolderListing {
    std::string path;  // relative to the root, '/'-separated; "" the root itself
    FileStamp stamp;
    std::vector<DirEntry> entries;
    bool operator==(const KeptFolderListing&) const = default;
};

// Whether a walk of the working copy takes the entry `name` of type `type` (its name's raw bytes): a
// folder or a "*.toml" file, neither hidden nor a link.
inline bool walk_takes(std::string_view name, DirEntry::Type type) {
    if (name.empty() || name.front() == '.' || type == DirEntry::Type::link) return false;
    return type == DirEntry::Type::dir || name.ends_with(".toml");
}

using TextSha256 = std::array<std::uint8_t, 32>;

// A file of the base copy as a writer last found it: its stamp, and the SHA-256 of the text it held.
struct BaseCopyEntry {
    std::string path;  // the spec path, as in the base copy
    FileStamp stamp;
    TextSha256 digest{};
    bool operator==(const BaseCopyEntry&) const = default;
};

// What a cache file holds.
struct StatCacheData {
    FileStamp root;       // the working copy's root folder (inode and device only)
    FileStamp base_info;  // its "base.json"
    // The moment, on the file system's clock, before which every stamp here was last found so: each
    // is older than it.
    std::int64_t looked_ns = 0;
    std::vector<StatCacheEntry> entries;  // each path once
    StatCacheListing listing;
    std::vector<KeptFolderListing> folders;  // of the working copy, each path once
    std::vector<BaseCopyEntry> base;         // each path once
    bool operator==(const StatCacheData&) const = default;
};

class StatCache;

// What a new cache keeps of the one it replaces as that one holds it: its entries and its kept
// listings at these places (each in the order of `from`), written from its bytes without a copy.
struct StatCacheCarried {
    const StatCache* from = nullptr;
    std::vector<std::size_t> entries;
    std::vector<std::size_t> folders;
};

// Hands the bytes of the cache file for `data` and `carried` to `emit`, in pieces of up to 64 KiB (a
// large working copy's cache takes megabytes, never held at once).
void write_stat_cache(const StatCacheData& data, const std::function<void(std::string_view)>& emit,
                      const StatCacheCarried& carried = {});
// The checksum that ends a cache file, of the bytes before it.
std::uint64_t stat_cache_checksum(std::string_view bytes);
// The cache the bytes hold; none when they are not a whole cache of this format.
std::optional<StatCacheData> parse_stat_cache(std::string_view bytes);

// The stamps of the working copy at `root` a cache is written for; none when it has no "base.json".
std::optional<StatCacheData> stat_cache_frame(const WorkingRoot& root);

// The folders of the base copy of the working copy at `at`, each with the stamp it had before it was listed,
// for the stat cache to keep as the listing of `paths` (in path order), when the spec files there are exactly
// those and every folder is older than `looked_ns` (a moment on the file system's clock before this began);
// none otherwise.
std::optional<std::vector<StampedPath>> base_folders_listing(const WorkingRoot& at,
                                                             const std::vector<std::string>& paths,
                                                             std::int64_t looked_ns);

// The cache of the working copy at `root` as a reader uses it.
class StatCache {
  public:
    // The cache there when it is one this user wrote, no one else can write, for the working copy as
    // it is now; else an empty one. The file is read whole into memory with one read of its size and
    // checked there: a file cut short or written over while it is read is read as it was, or fails
    // its check and is ignored, and nothing read later can differ from what was checked. No table of
    // its paths is built: a run that loads it again (a writer under its lock after a look before it,
    // a check beside its staging) simply loads it again.
    static StatCache load(const WorkingRoot& root);

    StatCache();

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Where the entry of `path` is among the entries (a path that passed the spec-path check); `npos`
    // when there is none. A walk asks for paths in the entries' order (`walk_order_before`): the entry
    // at `next` is looked at first, and `next` moves past the entry found.
    std::size_t entry_after(std::string_view path, std::size_t& next) const;

    // Whether the entry at `entry` (from `entry_after`; `npos` vouches for nothing) vouches for a
    // working file with `stamp`: the same stamp, older than its writer's look. It vouches that the
    // file holds its base text only while `base_holds` says its base file is as it was too.
    bool vouches(std::size_t entry, const FileStamp& stamp) const;
    // Whether the base file of the entry at `entry`, found now with `stamp`, is as the entry found it.
    bool base_holds(std::size_t entry, const FileStamp& stamp) const;

    // Whether `stamp` is older than the look of the cache's writer: a file found so then and so now
    // has not changed in between.
    bool trusted(const FileStamp& stamp) const;

    // The number of entries, and the path and stamps of each, in the order of the file.
    std::size_t size() const { return data_->entries.size(); }
    std::string_view path(std::size_t entry) const { return data_->entries[entry].path; }
    FileStamp stamp(std::size_t entry) const;
    FileStamp base_stamp(std::size_t entry) const;

    // Whether the base copy's entry of `path` vouches that its file, found now with `stamp`, holds a
    // text of SHA-256 `digest`: the same stamp, older than the writer's look, and that digest.
    bool vouches_base(std::string_view path, const FileStamp& stamp, const TextSha256& digest) const;
    // The number of the base copy's entries, read from the cache's bytes on the first ask (none when
    // no cache was usable, or its base part is not whole), and each one's path, stamp and the entry
    // itself (a copy, for a new cache to keep).
    std::size_t base_count() const;
    std::string_view base_path(std::size_t i) const { return data_->base[i].path; }
    FileStamp base_file_stamp(std::size_t i) const;
    BaseCopyEntry base_entry(std::size_t i) const;
    bool usable() const { return data_->usable; }

    // A path and its stamps as the cache holds them.
    struct Entry {
        std::string_view path;  // in the bytes read
        FileStamp stamp;
        FileStamp base;  // an entry's base file's (a folder has none)
    };
    // The kept listing of the base copy (no folders: none kept); the paths without an entry are in
    // walk order, and none has an entry.
    std::span<const Entry> listed_folders() const { return data_->folders; }
    std::span<const std::string_view> unmatched() const { return data_->unmatched; }

    // Whether the kept listing still holds for the base copy open at `base_top`: one was kept, and
    // each of its folders is there as a folder (its last name not a link) with its stamp, older than
    // the writer's look.
    bool listing_holds(int base_top) const;

    // The kept listing of the working copy's folder `rel` when it holds for the folder found now with
    // `stamp` (the same stamp, older than the writer's look): its place among the kept listings, its
    // entries put in `out`; `npos` when none holds.
    std::size_t kept_listing(std::string_view rel, const FileStamp& stamp, FolderListing& out) const;
    // The kept listing at `at` (from `kept_listing`, or below `kept_listings`), for a cache to keep again.
    KeptFolderListing kept_listing_at(std::size_t at) const;
    FileStamp kept_listing_stamp(std::size_t at) const;

    // The bytes of an entry's two stamps, and of a kept listing (its path, stamp, count of names and
    // names), as the file holds them: a new cache that keeps them writes them as they are.
    std::string_view entry_stamp_bytes(std::size_t entry) const;
    struct ListingBytes {
        std::string_view path;
        std::string_view stamp;
        std::uint64_t count = 0;
        std::string_view names;
    };
    ListingBytes kept_listing_bytes(std::size_t at) const;
    std::size_t kept_listings() const { return data_->working_folders.size(); }

  private:
    // What one load read, shared by the caches that load it again.
    struct Data {
        // The file's bytes as read and checked (in memory asked for in huge pages: a large working
        // copy's cache takes megabytes, whose fresh pages would cost more one by one than the
        // read): the paths view them.
        LargeVector<char> bytes;
        // An entry as the file holds it: its path, and where its two stamps are in the file.
        struct EntryAt {
            std::string_view path;
            const char* stamps;
        };
        std::vector<EntryAt> entries;  // in walk order, each path once
        std::vector<Entry> folders;
        std::vector<std::string_view> unmatched;
        // The working copy's kept listings: each folder's path, where its stamp is, its names' count
        // and where the first is; found by path through `folder_index`.
        struct FolderAt {
            std::string_view path;
            const char* stamp;
            std::uint64_t count;
            std::string_view names;  // their bytes
        };
        std::vector<FolderAt> working_folders;
        PathIndex folder_index;
        // The base copy's entries: their part of `bytes`, read into `base` when first asked for
        // (by whichever thread asks first).
        std::string_view base_part;
        mutable std::once_flag base_read;
        // A base entry as the file holds it: its path, and where its stamp and digest are in the file.
        struct BaseAt {
            std::string_view path;
            const char* stamp;
            const char* digest;
        };
        mutable std::vector<BaseAt> base;
        mutable PathIndex base_index;
        // The writer's look, or the file's own modification time when that is earlier.
        std::int64_t looked_ns = 0;
        bool usable = false;
    };
    explicit StatCache(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    std::shared_ptr<const Data> data_;
};

// A new cache file for the working copy at `root`, begun before the look whose findings it is to
// hold: its temporary, made at once beside the cache (readable and writable by its owner alone), gives
// the moment of the look on the file system's own clock, and tells whether that file system keeps a
// change time of its own (its times set into the past, the temporary's change time must stay). Never
// fails: where no temporary can be made (a state folder this user cannot write, anything but a file
// at the cache's name) or the file system keeps no change time, it vouches for nothing and writes
// nothing. Dropped unwritten, it leaves nothing.
class StatCacheDraft {
  public:
    explicit StatCacheDraft(const WorkingRoot& root) noexcept;
    ~StatCacheDraft();
    StatCacheDraft(const StatCacheDraft&) = delete;
    StatCacheDraft& operator=(const StatCacheDraft&) = delete;

    // Whether a stamp may be recorded at all.
    bool vouching() const { return file_ != nullptr; }
    // The moment of the look.
    std::int64_t looked_ns() const { return looked_ns_; }
    // Whether a file found with `stamp` after the look began may be recorded so: it is on the file
    // system whose clock was read (another, a folder mounted inside the working copy, may keep
    // another time), and both its times are older than the look, so any change since gives it others.
    bool vouches_for(const FileStamp& stamp) const {
        return vouching() && stamp.dev == dev_ && changed_before(stamp, looked_ns_);
    }

    // Writes `data` and `carried` (for the working copy's present "base.json", at this look) in the
    // cache's place. A cache that cannot be written is no failure: it costs the next reader its speed
    // only.
    void commit(StatCacheData data, const StatCacheCarried& carried = {}) noexcept;

  private:
    struct File;
    WorkingRoot root_;
    std::unique_ptr<File> file_;
    std::int64_t looked_ns_ = 0;
    std::uint64_t dev_ = 0;  // the file system whose clock was read
};

// The cache a reader writes for the working copy at `root` through `draft`: `entries`, the listing of
// the base copy (when one is given), the working copy's kept listings `folders`, and the base copy's entries
// of `present` (the cache as the caller loaded it, under the same lock) that it trusts.
void save_stat_cache(StatCacheDraft& draft, std::vector<StatCacheEntry> entries, StatCacheListing listing,
                     std::vector<KeptFolderListing> folders, const StatCache& present) noexcept;

// The present time as the process's clock gives it.
std::int64_t file_clock_now_ns() noexcept;

// Held by a writer of the working copy at `root` (under its exclusive lock) around its change: made
// before the change, it takes the cache's entries, begins the new cache (the moment of its look) and
// removes the cache, so that neither a failed nor a killed change leaves an entry that vouches against
// a base text it replaced; `finish`, once the change is made, writes the entries the cache trusted
// again but those of the base files the change wrote or removed, with the base copy's entries the
// writer found meanwhile and the kept listings of the working copy's folders (a folder the change wrote
// into has other times since, so its listing no longer holds).
class StatCacheCarry {
  public:
    // Throws "{cache}: {os message}" when the cache is there and cannot be removed (anything but a
    // file there is no cache, and stays). With `remove_now` false the cache stays for readers beside
    // the writer until `remove`, which must come before the first file of the change does.
    // With `loaded`, the cache a look at the working copy earlier in this run read (while "base.json"
    // has the stamp it had then) is taken instead of reading the file again.
    explicit StatCacheCarry(const WorkingRoot& root, bool remove_now = true,
                            const StatCache* loaded = nullptr);
    void remove();

    // The cache as it was before the change (empty when none was usable).
    const StatCache& before() const { return cache_; }

    // `changed`: the spec paths whose base file the change wrote or removed, in path order; `found`:
    // the base copy's files (by their spec paths) the writer found holding a known text, by their
    // stamp or read whole, each path once (only those older than the look are kept). With
    // `base_paths` (every spec path of the base copy as the change left it, in path order), the cache
    // keeps the listing of the base copy when `base_folders_listing` finds it so, and the next reader
    // need not list the base copy.
    void finish(const std::vector<std::string>& changed = {}, std::vector<BaseCopyEntry> found = {},
                const std::vector<std::string>* base_paths = nullptr) noexcept;

  private:
    WorkingRoot root_;
    StatCache cache_;
    StatCacheDraft draft_;
};

}  // namespace cv::commands
