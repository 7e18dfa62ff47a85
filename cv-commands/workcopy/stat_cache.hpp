// The stat cache of a working copy: for each working file found to hold its base text when it was
// last read, what `lstat` said of it then (size, modification and change times to the nanosecond,
// inode, device). A reader that finds a file exactly so again reads neither it nor its base text,
// as git's index spares `git status` its reads. Beside them, for each file of the base copy a writer
// found to hold a text, the file's stamp then and the text's SHA-256: a later pull or rebase that
// finds the base file so again knows what it holds without reading it.
//
// It lives in ".corvalith/stat-cache" and is this program's own, never a source of content: a cache
// that is missing, damaged, of another format, too large, not this user's, or written for another
// working copy or another "base.json" is ignored (and written anew by the next reader). An entry
// whose modification or change time is not older than the cache file's own modification time is not
// trusted: the file may have changed again within the same tick of the clock.
//
// A reader may keep there too what listing the base copy found: each folder it listed with its stamp,
// and the spec paths that have no entry. While every one of those folders keeps its stamp (any name
// added, removed or replaced in a folder changes its times), and each is older than the cache, the
// next reader takes the base copy's paths from the cache instead of listing its folders.
//
// The file: the magic "corvalith stat cache\n", a format number, the stamp of the root folder and of
// "base.json" it was written for, the entries in the order the base copy was listed (each its path's
// length and bytes and its stamp), the listed folders (each its path's length and bytes, "" for the
// base copy itself, and its stamp; none when no listing is kept), the paths without an entry (each its
// length and bytes), the base copy's entries (each its path's length and bytes, its stamp and the 32
// bytes of its text's digest), and a checksum of everything before it; each part begins with its
// count, and numbers are 64-bit little-endian.
#pragma once

#include <sys/stat.h>

#include <array>
#include <cstdint>
#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/path_index.hpp"

namespace cv::commands {

inline constexpr std::string_view kStatCacheFile = "stat-cache";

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

struct StatCacheEntry {
    std::string path;  // root-relative, '/'-separated
    FileStamp stamp;
    bool operator==(const StatCacheEntry&) const = default;
};

// What listing the base copy found: its folders, each with the stamp it had before it was listed
// (none: no listing is kept), and its spec paths that have no entry.
struct StatCacheListing {
    std::vector<StatCacheEntry> folders;  // relative to the base copy, "" the base copy itself
    std::vector<std::string> unmatched;
    bool operator==(const StatCacheListing&) const = default;
};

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
    FileStamp root;                       // the working copy's root folder (inode and device only)
    FileStamp base_info;                  // its "base.json"
    std::vector<StatCacheEntry> entries;  // each path once
    StatCacheListing listing;
    std::vector<BaseCopyEntry> base;  // each path once
    bool operator==(const StatCacheData&) const = default;
};

// The bytes of the cache file for `data`.
std::string stat_cache_bytes(const StatCacheData& data);
// The cache the bytes hold; none when they are not a whole cache of this format.
std::optional<StatCacheData> parse_stat_cache(std::string_view bytes);

// The stamps of the working copy at `root` a cache is written for; none when it has no "base.json".
std::optional<StatCacheData> stat_cache_frame(const std::filesystem::path& root);

// The folders of the base copy below `dir`, each with the stamp it had before it was listed, for
// the stat cache to keep as the listing of `paths` (in path order), when the spec files there are
// exactly those and every folder is older than the moment this began; none otherwise.
std::optional<std::vector<StatCacheEntry>> base_folders_listing(const std::filesystem::path& dir,
                                                                const std::vector<std::string>& paths);

// The cache of the working copy at `root` as a reader uses it.
class StatCache {
  public:
    // The cache there when it is one this user wrote for the working copy as it is now; else an
    // empty one. A run that loads the same file again (a writer under its lock after a look before
    // it, a check beside its staging) shares what the first load read while the file and the
    // working copy's "base.json" are as they were.
    static StatCache load(const std::filesystem::path& root);

    StatCache();

    static constexpr std::size_t npos = static_cast<std::size_t>(-1);

    // Where the entry of `path` is among the entries (a path that passed the spec-path check); `npos`
    // when there is none.
    std::size_t entry_of(std::string_view path) const;

    // Whether the entry at `entry` (from `entry_of`; `npos` vouches for nothing) vouches for a file
    // with `stamp`: the same stamp, and made before the cache was written.
    bool vouches(std::size_t entry, const FileStamp& stamp) const;

    // The number of entries, and the path and stamp of each, in the order of the file.
    std::size_t size() const { return data_->entries.size(); }
    std::string_view path(std::size_t entry) const { return data_->entries[entry].path; }
    const FileStamp& stamp(std::size_t entry) const { return data_->entries[entry].stamp; }

    // The entries as records of their own, made on each call (none when no cache was usable).
    std::vector<StatCacheEntry> entries() const;

    // Whether the base copy's entry of `path` vouches that its file, found now with `stamp`, holds a
    // text of SHA-256 `digest`: the same stamp, made before the cache was written, and that digest.
    bool vouches_base(std::string_view path, const FileStamp& stamp, const TextSha256& digest) const;
    // The base copy's entries, read from the cache's bytes on the first ask (none when no cache was
    // usable, or its base part is not whole).
    const std::vector<BaseCopyEntry>& base_entries() const;
    bool usable() const { return data_->usable; }

    // A path and its stamp as the cache holds them.
    struct Entry {
        std::string_view path;  // in the bytes read
        FileStamp stamp;
    };
    // The kept listing of the base copy (no folders: none kept).
    std::span<const Entry> listed_folders() const { return data_->folders; }
    std::span<const std::string_view> unmatched() const { return data_->unmatched; }

    // Whether the kept listing still holds for the base copy open at `base_top`: one was kept, and
    // each of its folders is there as a folder (its last name not a link) with its stamp, made before
    // the cache was written.
    bool listing_holds(int base_top) const;

  private:
    bool trusted(const FileStamp& stamp) const;

    // What one load read, shared by the caches that load it again.
    struct Data {
        std::string bytes;  // the file as read: the paths view it
        std::vector<Entry> entries;
        std::vector<Entry> folders;
        std::vector<std::string_view> unmatched;
        PathIndex index;  // where each path's entry is
        // The base copy's entries: their part of `bytes`, read into `base` when first asked for
        // (by whichever thread asks first).
        std::string_view base_part;
        mutable std::once_flag base_read;
        mutable std::vector<BaseCopyEntry> base;
        mutable PathIndex base_index;
        std::int64_t written_ns = 0;  // the cache file's modification time
        bool usable = false;
    };
    explicit StatCache(std::shared_ptr<const Data> data) : data_(std::move(data)) {}
    std::shared_ptr<const Data> data_;
};

// Writes the cache of the working copy at `root` with `entries` (and the listing of the base copy,
// when one is given) for its present "base.json", through a temporary and a rename; the base copy's
// entries of `present` (the cache as the caller loaded it, under the same lock) are kept. A cache
// that cannot be written is no failure: it costs the next reader its speed only.
void save_stat_cache(const std::filesystem::path& root, std::vector<StatCacheEntry> entries,
                     StatCacheListing listing, const StatCache& present) noexcept;

// The present time as the file system stamps files: an entry is made only for a file whose times are
// older, so that a change in the same tick as its reading can never hide behind its entry.
std::int64_t file_clock_now_ns() noexcept;

// Held by a writer of the working copy at `root` (under its exclusive lock) around its change: made
// before the change, it takes the cache's entries and removes the cache, so that neither a failed
// nor a killed change leaves an entry that vouches against a base text it replaced; `finish`, once the
// change is made, writes the entries again but those of the base files the change wrote or removed,
// with the base copy's entries the writer found meanwhile.
class StatCacheCarry {
  public:
    // Throws "{cache}: {os message}" when the cache is there and cannot be removed. With `remove_now`
    // false the cache stays for readers beside the writer until `remove`, which must come before the
    // first file of the change does.
    explicit StatCacheCarry(const std::filesystem::path& root, bool remove_now = true);
    void remove();

    // The cache as it was before the change (empty when none was usable).
    const StatCache& before() const { return cache_; }

    // `changed`: the spec paths whose base file the change wrote or removed, in path order; `found`:
    // the base copy's files (by their spec paths) the writer found holding a known text, by their
    // stamp or read whole, each path once. With `base_paths` (every spec path of the base copy as the
    // change left it, in path order), the cache keeps the listing of the base copy when
    // `base_folders_listing` finds it so, and the next reader need not list the base copy.
    void finish(const std::vector<std::string>& changed = {}, std::vector<BaseCopyEntry> found = {},
                const std::vector<std::string>* base_paths = nullptr) noexcept;

  private:
    std::filesystem::path root_;
    StatCache cache_;
};

}  // namespace cv::commands
