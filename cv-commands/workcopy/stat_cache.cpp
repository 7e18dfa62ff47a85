#include "cv-commands/workcopy/stat_cache.hpp"

#include <fcntl.h>
#include <linux/magic.h>
#include <sys/statfs.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <functional>
#include <iterator>
#include <memory>
#include <mutex>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

// Finds a damaged file (not a defence against a made-up one: the file is the user's):
// `bytes_hash`'s mix on four lanes of eight bytes each, which the processor works on at once. Taken
// piece by piece as the file is written; the size of the whole goes in first.
class CacheChecksum {
  public:
    explicit CacheChecksum(std::uint64_t size) : lanes_{0x9e3779b97f4a7c15ULL ^ size, 1, 2, 3} {}

    void add(std::string_view bytes) {
        if (pending_ > 0) {
            const std::size_t n = std::min(bytes.size(), kBlock - pending_);
            std::memcpy(block_ + pending_, bytes.data(), n);
            pending_ += n;
            bytes.remove_prefix(n);
            if (pending_ < kBlock) return;
            mix(block_);
            pending_ = 0;
        }
        for (; bytes.size() >= kBlock; bytes.remove_prefix(kBlock)) mix(bytes.data());
        std::memcpy(block_, bytes.data(), bytes.size());
        pending_ = bytes.size();
    }

    std::uint64_t sum() const {
        std::uint64_t h = bytes_hash(std::string_view(block_, pending_));
        for (const std::uint64_t lane : lanes_) h = (h ^ lane) * 0xc4ceb9fe1a85ec53ULL ^ (h >> 29);
        return h;
    }

  private:
    static constexpr std::size_t kBlock = 32;
    void mix(const char* block) {
        for (std::size_t k = 0; k < 4; ++k) {
            std::uint64_t w = 0;
            std::memcpy(&w, block + k * 8, 8);
            if constexpr (std::endian::native == std::endian::big) w = std::byteswap(w);
            lanes_[k] = (lanes_[k] ^ w) * 0xff51afd7ed558ccdULL;
            lanes_[k] ^= lanes_[k] >> 32;
        }
    }
    std::uint64_t lanes_[4];
    char block_[kBlock] = {};
    std::size_t pending_ = 0;
};

}  // namespace

std::uint64_t stat_cache_checksum(std::string_view bytes) {
    CacheChecksum sum(bytes.size());
    sum.add(bytes);
    return sum.sum();
}

namespace {

constexpr std::string_view kCacheMagic = "corvalith stat cache\n";
// 2 added the listing of the base copy and the base copy's entries; 3 the moment of the writer's look
// and each entry's base file's stamp; 4 the walk order of the entries and of the paths without one,
// and a checksum on four lanes; 5 the kept listings of the working copy's folders. A cache of an earlier
// format is ignored and written anew.
constexpr std::uint64_t kCacheFormat = 5;
constexpr std::size_t kCacheMaxPath = 4096;

std::int64_t stamp_ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

// Where a cache's bytes go as they are made: counted only (to learn the size the checksum begins
// with), or handed on in pieces of 64 KiB with their checksum. A cache of a large working copy takes
// megabytes, which are never held at once: fresh memory costs more than writing them.
class CacheOut {
  public:
    CacheOut() = default;
    CacheOut(std::uint64_t size, const std::function<void(std::string_view)>& emit)
        : emit_(&emit), sum_(size), buffer_(std::make_unique<char[]>(kPiece)) {}

    void put(const char* bytes, std::size_t n) {
        size_ += n;
        if (emit_ == nullptr) return;
        while (n > 0) {
            const std::size_t take = std::min(n, kPiece - used_);
            std::memcpy(buffer_.get() + used_, bytes, take);
            used_ += take;
            bytes += take;
            n -= take;
            if (used_ == kPiece) flush();
        }
    }
    // Hands on what is left, then the checksum of everything handed on.
    void end() {
        flush();
        std::uint64_t v = sum_.sum();
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        (*emit_)(std::string_view(reinterpret_cast<const char*>(&v), sizeof v));
    }
    std::uint64_t size() const { return size_; }

  private:
    static constexpr std::size_t kPiece = std::size_t{64} << 10;
    void flush() {
        if (used_ == 0) return;
        const std::string_view piece(buffer_.get(), used_);
        sum_.add(piece);
        (*emit_)(piece);
        used_ = 0;
    }
    const std::function<void(std::string_view)>* emit_ = nullptr;
    CacheChecksum sum_{0};
    std::unique_ptr<char[]> buffer_;
    std::size_t used_ = 0;
    std::uint64_t size_ = 0;
};

void put_cache_bytes(CacheOut& out, const char* bytes, std::size_t n) {
    out.put(bytes, n);
}

void put_cache_u64(CacheOut& out, std::uint64_t v) {
    if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
    put_cache_bytes(out, reinterpret_cast<const char*>(&v), sizeof v);
}

void put_cache_path(CacheOut& out, std::string_view path) {
    put_cache_u64(out, path.size());
    put_cache_bytes(out, path.data(), path.size());
}

// The bytes a stamp takes in a cache file.
constexpr std::size_t kStampBytes = 40;

// A stamp as a cache file holds it: its size, both times, inode and device, each as eight bytes,
// little-endian.
std::array<char, kStampBytes> stamp_bytes(const FileStamp& s) {
    std::array<char, kStampBytes> out{};
    const std::uint64_t fields[] = {s.size, static_cast<std::uint64_t>(s.mtime_ns),
                                    static_cast<std::uint64_t>(s.ctime_ns), s.ino, s.dev};
    static_assert(sizeof fields == kStampBytes);
    for (std::size_t i = 0; i < std::size(fields); ++i) {
        std::uint64_t v = fields[i];
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        std::memcpy(out.data() + i * 8, &v, 8);
    }
    return out;
}

void put_cache_stamp(CacheOut& out, const FileStamp& s) {
    const std::array<char, kStampBytes> bytes = stamp_bytes(s);
    put_cache_bytes(out, bytes.data(), bytes.size());
}

// Reads the little-endian numbers and byte runs of a cache file, failing softly at its end.
struct CacheReader {
    std::string_view rest;
    bool ok = true;

    std::uint64_t u64() {
        if (rest.size() < 8) {
            ok = false;
            return 0;
        }
        std::uint64_t v = 0;
        std::memcpy(&v, rest.data(), 8);
        if constexpr (std::endian::native == std::endian::big) v = std::byteswap(v);
        rest.remove_prefix(8);
        return v;
    }
    std::string_view bytes(std::uint64_t n) {
        if (rest.size() < n) {
            ok = false;
            return {};
        }
        const std::string_view out = rest.substr(0, n);
        rest.remove_prefix(n);
        return out;
    }
    FileStamp stamp() {
        FileStamp s;
        s.size = u64();
        s.mtime_ns = static_cast<std::int64_t>(u64());
        s.ctime_ns = static_cast<std::int64_t>(u64());
        s.ino = u64();
        s.dev = u64();
        return s;
    }
};

// The byte a kept listing holds for an entry's type, and the type a byte stands for (none: no type an
// entry of a kept listing may have).
char type_byte(DirEntry::Type type) {
    switch (type) {
        case DirEntry::Type::file:
            return 'f';
        case DirEntry::Type::dir:
            return 'd';
        default:
            return 'o';
    }
}
std::optional<DirEntry::Type> byte_type(char byte) {
    switch (byte) {
        case 'f':
            return DirEntry::Type::file;
        case 'd':
            return DirEntry::Type::dir;
        case 'o':
            return DirEntry::Type::other;
        default:
            return std::nullopt;
    }
}

// The stamp a cache file holds at `at` (its `kStampBytes` bytes were read whole once).
FileStamp stamp_at(const char* at) {
    return CacheReader{std::string_view(at, kStampBytes)}.stamp();
}

// Whether the stamp a cache file holds at `at` is `stamp`: its bytes are compared, not read into one.
bool stamp_at_is(const char* at, const FileStamp& stamp) {
    return std::memcmp(at, stamp_bytes(stamp).data(), kStampBytes) == 0;
}

std::string stat_cache_rel() {
    return std::string(kStateDir) + "/" + std::string(kStatCacheFile);
}

}  // namespace

FileStamp file_stamp(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), stamp_ns(st.st_mtim), stamp_ns(st.st_ctim),
            static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

namespace {

// The items of `list` in the walk order of their paths, `path_of(item)`: a reader takes a cache's
// entries and its paths without one only in that order.
template <typename T, typename PathOf>
std::vector<const T*> in_walk_order(const std::vector<T>& list, PathOf path_of) {
    std::vector<const T*> out;
    out.reserve(list.size());
    for (const T& item : list) out.push_back(&item);
    const auto before = [&](const T* a, const T* b) { return walk_order_before(path_of(*a), path_of(*b)); };
    if (!std::is_sorted(out.begin(), out.end(), before)) std::sort(out.begin(), out.end(), before);
    return out;
}

}  // namespace

namespace {

// The bytes of the cache file for `data` and `carried` but its checksum, with its entries and its paths
// without one in the walk order `entries` and `unmatched` give (the entries carried come in walk order,
// and are merged into it).
void put_cache(CacheOut& out, const StatCacheData& data, const std::vector<const StatCacheEntry*>& entries,
               const std::vector<const std::string*>& unmatched, const StatCacheCarried& carried) {
    put_cache_bytes(out, kCacheMagic.data(), kCacheMagic.size());
    put_cache_u64(out, kCacheFormat);
    put_cache_stamp(out, data.root);
    put_cache_stamp(out, data.base_info);
    put_cache_u64(out, static_cast<std::uint64_t>(data.looked_ns));
    put_cache_u64(out, entries.size() + carried.entries.size());
    const auto put_carried_entry = [&](std::size_t at) {
        put_cache_path(out, carried.from->path(at));
        const std::string_view stamps = carried.from->entry_stamp_bytes(at);
        put_cache_bytes(out, stamps.data(), stamps.size());
    };
    std::size_t next = 0;
    for (const StatCacheEntry* e : entries) {
        for (; next < carried.entries.size() &&
               walk_order_before(carried.from->path(carried.entries[next]), e->path);
             ++next)
            put_carried_entry(carried.entries[next]);
        put_cache_path(out, e->path);
        put_cache_stamp(out, e->stamp);
        put_cache_stamp(out, e->base);
    }
    for (; next < carried.entries.size(); ++next) put_carried_entry(carried.entries[next]);
    put_cache_u64(out, data.listing.folders.size());
    for (const StampedPath& e : data.listing.folders) {
        put_cache_path(out, e.path);
        put_cache_stamp(out, e.stamp);
    }
    put_cache_u64(out, unmatched.size());
    for (const std::string* path : unmatched) put_cache_path(out, *path);
    put_cache_u64(out, data.folders.size() + carried.folders.size());
    for (const std::size_t at : carried.folders) {
        const StatCache::ListingBytes folder = carried.from->kept_listing_bytes(at);
        put_cache_path(out, folder.path);
        put_cache_bytes(out, folder.stamp.data(), folder.stamp.size());
        put_cache_u64(out, folder.count);
        put_cache_bytes(out, folder.names.data(), folder.names.size());
    }
    for (const KeptFolderListing& folder : data.folders) {
        put_cache_path(out, folder.path);
        put_cache_stamp(out, folder.stamp);
        put_cache_u64(out, folder.entries.size());
        for (const DirEntry& e : folder.entries) {
            put_cache_path(out, e.name);
            const char type = type_byte(e.type);
            put_cache_bytes(out, &type, 1);
        }
    }
    put_cache_u64(out, data.base.size());
    for (const BaseCopyEntry& e : data.base) {
        put_cache_path(out, e.path);
        put_cache_stamp(out, e.stamp);
        put_cache_bytes(out, reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
    }
}

}  // namespace

void write_stat_cache(const StatCacheData& data, const std::function<void(std::string_view)>& emit,
                      const StatCacheCarried& carried) {
    const auto entries =
        in_walk_order(data.entries, [](const StatCacheEntry& e) -> std::string_view { return e.path; });
    const auto unmatched =
        in_walk_order(data.listing.unmatched, [](const std::string& p) -> std::string_view { return p; });
    // Counted first: the checksum begins with the size of what it sums.
    CacheOut counted;
    put_cache(counted, data, entries, unmatched, carried);
    CacheOut out(counted.size(), emit);
    put_cache(out, data, entries, unmatched, carried);
    out.end();
}

namespace {

// A cache file's frame, and a reader at its first entry.
struct CacheBody {
    FileStamp root;
    FileStamp base_info;
    std::int64_t looked_ns = 0;
    CacheReader rest;
};

// The frame of the cache file `bytes`; none when they are not a cache of this format with its
// checksum right.
std::optional<CacheBody> open_cache_body(std::string_view bytes) {
    if (!bytes.starts_with(kCacheMagic) || bytes.size() < kCacheMagic.size() + 8) return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    CacheReader sum{bytes.substr(body.size())};
    if (sum.u64() != stat_cache_checksum(body)) return std::nullopt;
    CacheBody out{.rest = {body.substr(kCacheMagic.size())}};
    CacheReader& in = out.rest;
    if (in.u64() != kCacheFormat) return std::nullopt;
    out.root = in.stamp();
    out.base_info = in.stamp();
    out.looked_ns = static_cast<std::int64_t>(in.u64());
    if (!in.ok) return std::nullopt;
    return out;
}

// The count of the part of a cache body that begins here, each of whose items takes at least
// `least` bytes; none when the body cannot hold that many.
std::optional<std::uint64_t> cache_part_count(CacheReader& in, std::size_t least) {
    const std::uint64_t count = in.u64();
    if (!in.ok || count > in.rest.size() / least) return std::nullopt;
    return count;
}

// The next path of a cache body (a view of its bytes); false when the body holds none there. Only a
// folder's path may be empty.
bool next_cache_path(CacheReader& in, std::string_view& path, bool folder = false) {
    const std::uint64_t length = in.u64();
    if (!in.ok || (length == 0 && !folder) || length > kCacheMaxPath) return false;
    path = in.bytes(length);
    return in.ok;
}

// Reads the parts of a cache body up to the base copy's entries, where it leaves `in`: `entry(path,
// where its stamp and its base file's stamp are)` for each entry, `folder(path, stamp)` for each listed
// folder and `unmatched(path)` for each path without an entry, each part after `count(part, n)`; false when
// the body holds no whole parts there (the callbacks may have been called for a part of it). The entries, and
// the paths without one, are each in walk order (`walk_order_before`), as a walk found them: a path out of
// order, or twice, is no cache this program wrote.
template <typename Count, typename Entry, typename Folder, typename Unmatched>
bool read_cache_parts(CacheReader& in, Count count, Entry entry, Folder folder, Unmatched unmatched) {
    std::string_view path;
    FileStamp stamp;
    // An entry takes at least 89 bytes, a folder 48, a path without an entry 9.
    std::optional<std::uint64_t> n = cache_part_count(in, 89);
    if (!n) return false;
    count(0, *n);
    std::string_view last;
    for (std::uint64_t i = 0; i < *n; ++i) {
        if (!next_cache_path(in, path) || (i > 0 && !walk_order_before(last, path))) return false;
        last = path;
        const std::string_view stamps = in.bytes(2 * kStampBytes);
        if (!in.ok) return false;
        entry(path, stamps.data());
    }
    if (!(n = cache_part_count(in, 48))) return false;
    count(1, *n);
    for (std::uint64_t i = 0; i < *n; ++i) {
        if (!next_cache_path(in, path, true) || (stamp = in.stamp(), !in.ok)) return false;
        folder(path, stamp);
    }
    if (!(n = cache_part_count(in, 9))) return false;
    count(2, *n);
    for (std::uint64_t i = 0; i < *n; ++i) {
        if (!next_cache_path(in, path) || (i > 0 && !walk_order_before(last, path))) return false;
        last = path;
        unmatched(path);
    }
    return true;
}

// Whether `name` holds a '/' or a NUL, looked for eight bytes at a time (a cache of 10,000 files holds
// as many names, each looked at on every load).
bool holds_slash_or_nul(std::string_view name) {
    constexpr std::uint64_t kOnes = 0x0101010101010101ULL;
    constexpr std::uint64_t kHighs = 0x8080808080808080ULL;
    const auto has_zero_byte = [](std::uint64_t w) { return ((w - kOnes) & ~w & kHighs) != 0; };
    std::size_t at = 0;
    for (; at + 8 <= name.size(); at += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, name.data() + at, 8);
        if (has_zero_byte(w) || has_zero_byte(w ^ (kOnes * '/'))) return true;
    }
    for (; at < name.size(); ++at)
        if (name[at] == '/' || name[at] == '\0') return true;
    return false;
}

// Reads the working copy's kept listings, where `read_cache_parts` left `in`: `folder(path, where its
// stamp is, its names' count, the bytes of its names)` for each, its names checked; false when the body holds
// no whole part there, or a listing no walk made (a name empty, longer than a name may be, with a '/' or
// a NUL, hidden, of no type a walk takes, or out of the order of the names' bytes). Leaves `in` at the
// base copy's entries.
template <typename Folder>
bool read_kept_folders(CacheReader& in, Folder folder) {
    // A folder takes at least 56 bytes, a name 10.
    const std::optional<std::uint64_t> n = cache_part_count(in, 56);
    if (!n) return false;
    std::string_view path;
    for (std::uint64_t i = 0; i < *n; ++i) {
        if (!next_cache_path(in, path, true)) return false;
        const std::string_view stamp = in.bytes(kStampBytes);
        const std::optional<std::uint64_t> count = cache_part_count(in, 10);
        if (!in.ok || !count) return false;
        const char* const names = in.rest.data();
        std::string_view last;
        for (std::uint64_t k = 0; k < *count; ++k) {
            const std::uint64_t length = in.u64();
            if (!in.ok || length == 0 || length > 255) return false;
            const std::string_view name = in.bytes(length);
            const std::string_view type = in.bytes(1);
            if (!in.ok || holds_slash_or_nul(name)) return false;
            const std::optional<DirEntry::Type> t = byte_type(type[0]);
            if (!t || !walk_takes(name, *t) || (k > 0 && !(last < name))) return false;
            last = name;
        }
        folder(path, stamp.data(), *count,
               std::string_view(names, static_cast<std::size_t>(in.rest.data() - names)));
    }
    return true;
}

// The entries of a kept listing of `count` names, the bytes `names` (checked by `read_kept_folders`),
// each handed to `take(name, type)`.
template <typename Take>
void each_kept_name(std::string_view names, std::uint64_t count, Take take) {
    CacheReader in{names};
    for (std::uint64_t k = 0; k < count; ++k) {
        const std::string_view name = in.bytes(in.u64());
        take(name, *byte_type(in.bytes(1)[0]));
    }
}

// The base copy's entries in `part`, the rest of a cache body; false when it is not whole.
// Calls `count(n)` with the number of base entries of the cache's part `part`, then `each(path, stamp,
// digest)` for each (its stamp's `kStampBytes` and its digest's 32 bytes where they are in the part);
// false when the part is not whole.
template <typename Count, typename Each>
bool parse_base_entries(std::string_view part, Count count, Each each) {
    CacheReader in{part};
    // Each base entry takes at least 81 bytes.
    const std::optional<std::uint64_t> n = cache_part_count(in, 81);
    if (!n) return false;
    count(*n);
    std::string_view path;
    for (std::uint64_t i = 0; i < *n; ++i) {
        if (!next_cache_path(in, path)) return false;
        const std::string_view stamp = in.bytes(kStampBytes);
        const std::string_view digest = in.bytes(std::tuple_size_v<TextSha256>);
        if (!in.ok) return false;
        each(path, stamp.data(), digest.data());
    }
    return in.rest.empty();
}

BaseCopyEntry base_copy_entry(std::string_view path, const char* stamp, const char* digest) {
    BaseCopyEntry e{std::string(path), stamp_at(stamp), {}};
    std::memcpy(e.digest.data(), digest, e.digest.size());
    return e;
}

}  // namespace

std::optional<StatCacheData> parse_stat_cache(std::string_view bytes) {
    std::optional<CacheBody> body = open_cache_body(bytes);
    if (!body) return std::nullopt;
    StatCacheData data{.root = body->root, .base_info = body->base_info, .looked_ns = body->looked_ns};
    const bool whole = read_cache_parts(
        body->rest,
        [&](int part, std::uint64_t n) {
            if (part == 0) data.entries.reserve(n);
            if (part == 1) data.listing.folders.reserve(n);
            if (part == 2) data.listing.unmatched.reserve(n);
        },
        [&](std::string_view path, const char* stamps) {
            data.entries.push_back({std::string(path), stamp_at(stamps), stamp_at(stamps + kStampBytes)});
        },
        [&](std::string_view path, const FileStamp& stamp) {
            data.listing.folders.push_back({std::string(path), stamp});
        },
        [&](std::string_view path) { data.listing.unmatched.emplace_back(path); });
    if (!whole || !read_kept_folders(body->rest, [&](std::string_view path, const char* stamp,
                                                     std::uint64_t count, std::string_view names) {
            KeptFolderListing folder{std::string(path), stamp_at(stamp), {}};
            folder.entries.reserve(count);
            each_kept_name(names, count, [&](std::string_view name, DirEntry::Type type) {
                folder.entries.push_back({std::string(name), type});
            });
            data.folders.push_back(std::move(folder));
        }))
        return std::nullopt;
    {
        PathIndex seen(data.folders.size());
        for (const KeptFolderListing& folder : data.folders)
            if (!seen.insert(folder.path, 0)) return std::nullopt;
    }
    if (!parse_base_entries(
            body->rest.rest, [&](std::uint64_t n) { data.base.reserve(n); },
            [&](std::string_view path, const char* stamp, const char* digest) {
                data.base.push_back(base_copy_entry(path, stamp, digest));
            }))
        return std::nullopt;
    return data;
}

std::optional<StatCacheData> stat_cache_frame(const WorkingRoot& at) {
    const fs::path& root = at.root;
    struct stat top {};
    struct stat info {};
    if (::stat(root.empty() ? "." : root.c_str(), &top) != 0) return std::nullopt;
    const StateFile base_info = state_file(at, kBaseInfoFile);
    if (::fstatat(base_info.dir, base_info.name.c_str(), &info, AT_SYMLINK_NOFOLLOW) != 0 ||
        !S_ISREG(info.st_mode))
        return std::nullopt;
    StatCacheData frame;
    frame.root.ino = static_cast<std::uint64_t>(top.st_ino);
    frame.root.dev = static_cast<std::uint64_t>(top.st_dev);
    frame.base_info = file_stamp(info);
    return frame;
}

StatCache::StatCache() {
    static const std::shared_ptr<const Data> empty = std::make_shared<const Data>();
    data_ = empty;
}

StatCache StatCache::load(const WorkingRoot& root) {
    const StateFile file = state_file(root, kStatCacheFile);
    struct stat st {};
    core::UniqueFd fd = core::open_regular_file(file.dir, file.name.c_str(), O_NOFOLLOW, &st);
    if (!fd.valid()) return {};
    // Another user's file could vouch for what that user chose, and so could a file another user may
    // write: only one's own cache, which no one else can change, is used.
    if (st.st_uid != ::geteuid() || (st.st_mode & (S_IWGRP | S_IWOTH)) != 0 ||
        static_cast<std::uint64_t>(st.st_size) > kStatCacheLimit)
        return {};
    const std::optional<StatCacheData> frame = stat_cache_frame(root);
    if (!frame) return {};
    auto out = std::make_shared<Data>();
    // Read, not mapped: a sync tool or a copy of a backup may cut the file short or write over it in
    // place at any moment, which would fault a reader of a mapping or change what it checked under
    // it. What was read stays as it was checked; bytes changed during the read fail the check.
    // A cache of most of a huge page is read into one all the same: one fault instead of one for each
    // 4 KiB page (the cache of a 10,000-file working copy takes some 1.5 MB). A small one is not.
    if (const auto size = static_cast<std::size_t>(st.st_size); size >= kLargeAllocation / 4)
        out->bytes.reserve(std::max(size, kLargeAllocation));
    out->bytes.resize(static_cast<std::size_t>(st.st_size));
    std::size_t got = 0;
    while (got < out->bytes.size()) {
        const ssize_t n = ::read(fd.get(), out->bytes.data() + got, out->bytes.size() - got);
        if (n < 0 && errno == EINTR) continue;
        if (n < 0) return {};
        if (n == 0) break;  // cut short meanwhile: what was read fails its check
        got += static_cast<std::size_t>(n);
    }
    std::optional<CacheBody> body = open_cache_body(std::string_view(out->bytes.data(), got));
    if (!body || body->root != frame->root || body->base_info != frame->base_info) return {};
    // The paths view the bytes as read: none is copied.
    const bool whole = read_cache_parts(
        body->rest,
        [&](int part, std::uint64_t n) {
            if (part == 0) out->entries.reserve(n);
            if (part == 1) out->folders.reserve(n);
            if (part == 2) out->unmatched.reserve(n);
        },
        [&](std::string_view entry_path, const char* stamps) {
            out->entries.push_back({entry_path, stamps});
        },
        [&](std::string_view folder, const FileStamp& stamp) {
            out->folders.push_back({folder, stamp, {}});
        },
        [&](std::string_view unmatched) { out->unmatched.push_back(unmatched); });
    if (!whole) return {};
    // The kept listings: each folder once.
    if (!read_kept_folders(body->rest, [&](std::string_view path, const char* stamp, std::uint64_t count,
                                           std::string_view names) {
            out->working_folders.push_back({path, stamp, count, names});
        }))
        return {};
    out->folder_index = PathIndex(out->working_folders.size());
    for (std::size_t i = 0; i < out->working_folders.size(); ++i)
        if (!out->folder_index.insert(out->working_folders[i].path, static_cast<std::uint32_t>(i))) return {};
    // A path without an entry has none.
    {
        std::size_t next = 0;
        const StatCache probe(out);
        for (const std::string_view path : out->unmatched)
            if (probe.entry_after(path, next) != npos) return {};
    }
    // The base copy's entries are read only when a writer asks for them: a reader has no use for them.
    out->base_part = body->rest.rest;
    // A cache can hold nothing its writer saw after writing it.
    out->looked_ns = std::min(body->looked_ns, stamp_ns(st.st_mtim));
    out->usable = true;
    return StatCache(std::move(out));
}

std::size_t StatCache::entry_after(std::string_view path, std::size_t& next) const {
    const std::vector<Data::EntryAt>& entries = data_->entries;
    const std::size_t at =
        find_in_walk_order(entries, path, next, [](const Data::EntryAt& e) { return e.path; });
    return at == entries.size() ? npos : at;
}

bool StatCache::trusted(const FileStamp& stamp) const {
    return changed_before(stamp, data_->looked_ns);
}

FileStamp StatCache::stamp(std::size_t entry) const {
    return stamp_at(data_->entries[entry].stamps);
}

FileStamp StatCache::base_stamp(std::size_t entry) const {
    return stamp_at(data_->entries[entry].stamps + kStampBytes);
}

bool StatCache::vouches(std::size_t entry, const FileStamp& stamp) const {
    return entry < data_->entries.size() && stamp_at_is(data_->entries[entry].stamps, stamp) &&
           trusted(stamp);
}

bool StatCache::base_holds(std::size_t entry, const FileStamp& stamp) const {
    return entry < data_->entries.size() && stamp_at_is(data_->entries[entry].stamps + kStampBytes, stamp) &&
           trusted(stamp);
}

std::size_t StatCache::base_count() const {
    const Data& d = *data_;
    std::call_once(d.base_read, [&d] {
        // Not whole or naming a path twice, they vouch for nothing; the working files' entries still
        // hold. Their paths view the bytes as read: none is copied.
        const auto count = [&d](std::uint64_t n) { d.base.reserve(n); };
        const auto add = [&d](std::string_view path, const char* stamp, const char* digest) {
            d.base.push_back({path, stamp, digest});
        };
        if (!d.usable || !parse_base_entries(d.base_part, count, add)) {
            d.base.clear();
            return;
        }
        d.base_index = PathIndex(d.base.size());
        for (std::size_t i = 0; i < d.base.size(); ++i) {
            if (!d.base_index.insert(d.base[i].path, static_cast<std::uint32_t>(i))) {
                d.base.clear();
                d.base_index = PathIndex();
                return;
            }
        }
    });
    return d.base.size();
}

FileStamp StatCache::base_file_stamp(std::size_t i) const {
    return stamp_at(data_->base[i].stamp);
}

BaseCopyEntry StatCache::base_entry(std::size_t i) const {
    const Data::BaseAt& e = data_->base[i];
    return base_copy_entry(e.path, e.stamp, e.digest);
}

bool StatCache::vouches_base(std::string_view path, const FileStamp& stamp, const TextSha256& digest) const {
    if (base_count() == 0) return false;
    const std::uint32_t at = data_->base_index.find(path);
    if (at == PathIndex::npos) return false;
    const Data::BaseAt& e = data_->base[at];
    return stamp_at_is(e.stamp, stamp) && std::memcmp(e.digest, digest.data(), digest.size()) == 0 &&
           trusted(stamp);
}

bool StatCache::listing_holds(int base_top) const {
    if (data_->folders.empty()) return false;
    std::string name;
    for (const Entry& folder : data_->folders) {
        name.assign(folder.path.empty() ? std::string_view(".") : folder.path);
        struct stat st {};
        if (::fstatat(base_top, name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISDIR(st.st_mode))
            return false;
        const FileStamp now = file_stamp(st);
        if (now != folder.stamp || !trusted(now)) return false;
    }
    return true;
}

std::size_t StatCache::kept_listing(std::string_view rel, const FileStamp& stamp, FolderListing& out) const {
    const std::uint32_t at = data_->folder_index.find(rel);
    if (at == PathIndex::npos) return npos;
    const Data::FolderAt& folder = data_->working_folders[at];
    if (!stamp_at_is(folder.stamp, stamp) || !trusted(stamp)) return npos;
    out.clear();
    each_kept_name(folder.names, folder.count,
                   [&](std::string_view name, DirEntry::Type type) { out.add(name, type); });
    return at;
}

FileStamp StatCache::kept_listing_stamp(std::size_t at) const {
    return stamp_at(data_->working_folders[at].stamp);
}

std::string_view StatCache::entry_stamp_bytes(std::size_t entry) const {
    return {data_->entries[entry].stamps, 2 * kStampBytes};
}

StatCache::ListingBytes StatCache::kept_listing_bytes(std::size_t at) const {
    const Data::FolderAt& folder = data_->working_folders[at];
    return {folder.path, std::string_view(folder.stamp, kStampBytes), folder.count, folder.names};
}

KeptFolderListing StatCache::kept_listing_at(std::size_t at) const {
    const Data::FolderAt& folder = data_->working_folders[at];
    KeptFolderListing out{std::string(folder.path), stamp_at(folder.stamp), {}};
    out.entries.reserve(folder.count);
    each_kept_name(folder.names, folder.count, [&](std::string_view name, DirEntry::Type type) {
        out.entries.push_back({std::string(name), type});
    });
    return out;
}

namespace {

timespec to_timespec(std::int64_t ns) {
    return {static_cast<time_t>(ns / 1'000'000'000), static_cast<long>(ns % 1'000'000'000)};
}

// Whether the file system of the open file `fd`, made at `made_ns` on its clock, keeps a change time
// of its own: the file's times set a day into the past, its change time stays in the present. FAT and
// exFAT keep none on the disk (their drivers in the kernel make one up in memory, which the trial
// would believe until the file is next read from the disk).
bool keeps_change_times(int fd, std::int64_t made_ns) {
    struct statfs fs_info {};
    if (::fstatfs(fd, &fs_info) != 0) return false;
    if (fs_info.f_type == MSDOS_SUPER_MAGIC || fs_info.f_type == EXFAT_SUPER_MAGIC) return false;
    const timespec past =
        to_timespec(std::max<std::int64_t>(0, made_ns - std::int64_t{86'400} * 1'000'000'000));
    const timespec times[2] = {past, past};
    struct stat st {};
    if (::futimens(fd, times) != 0 || ::fstat(fd, &st) != 0) return false;
    return stamp_ns(st.st_ctim) >= made_ns;
}

}  // namespace

struct StatCacheDraft::File {
    core::StagedFile staged;
};

StatCacheDraft::StatCacheDraft(const WorkingRoot& root) noexcept : root_(root) {
    try {
        TreeWriter tree(root);
        // A change that makes the state folder (a first pull) leaves nothing of its own when it fails:
        // it begins no cache there. Its files are newer than any draft begun before them, so such a
        // cache would vouch for nothing anyway.
        if (tree.kind_of(kStateDir) != TreeWriter::Kind::dir) return;
        // Anything but a file at the cache's name is no cache, and is left as it is.
        if (const std::optional<struct stat> there = tree.stat_of(stat_cache_rel());
            there && !S_ISREG(there->st_mode))
            return;
        core::StagedFile staged = tree.begin_file(stat_cache_rel());
        // Its owner's alone, whatever the umask and the mode of the cache it is to replace.
        struct stat made {};
        if (::fchmod(staged.fd(), 0600) != 0 || ::fstat(staged.fd(), &made) != 0) return;
        const std::int64_t looked = std::min(stamp_ns(made.st_mtim), stamp_ns(made.st_ctim));
        if (!keeps_change_times(staged.fd(), looked)) return;
        looked_ns_ = looked;
        dev_ = static_cast<std::uint64_t>(made.st_dev);
        file_ = std::make_unique<File>(File{std::move(staged)});
    } catch (...) {
        // No cache is written.
    }
}

StatCacheDraft::~StatCacheDraft() = default;

void StatCacheDraft::commit(StatCacheData data, const StatCacheCarried& carried) noexcept {
    if (!file_) return;
    try {
        const std::optional<StatCacheData> frame = stat_cache_frame(root_);
        if (frame) {
            data.root = frame->root;
            data.base_info = frame->base_info;
            data.looked_ns = looked_ns_;
            write_stat_cache(
                data, [&](std::string_view piece) { file_->staged.write(piece); }, carried);
            file_->staged.commit(core::Durability::renamed);
        }
    } catch (...) {
        // The next reader reads the files themselves.
    }
    file_.reset();
}

void save_stat_cache(StatCacheDraft& draft, std::vector<StatCacheEntry> entries, StatCacheListing listing,
                     std::vector<KeptFolderListing> folders, const StatCache& present) noexcept {
    try {
        StatCacheData data;
        data.entries = std::move(entries);
        data.listing = std::move(listing);
        data.folders = std::move(folders);
        // The base copy's entries stay: a reader's look changes nothing in the base copy.
        for (std::size_t i = 0; i < present.base_count(); ++i) {
            if (present.trusted(present.base_file_stamp(i))) data.base.push_back(present.base_entry(i));
        }
        draft.commit(std::move(data));
    } catch (...) {
        // The next reader reads the files themselves.
    }
}

std::int64_t file_clock_now_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return stamp_ns(now);
}

StatCacheCarry::StatCacheCarry(const WorkingRoot& root, bool remove_now, const StatCache* loaded)
    : root_(root), cache_(loaded != nullptr ? *loaded : StatCache::load(root)), draft_(root) {
    if (remove_now) remove();
}

void StatCacheCarry::remove() {
    // Gone before the change begins: the journal that follows puts its folder, and so its removal, on
    // the disk before the first file changes.
    // A cache that stays would outlive the base texts it was made against: the change does not begin.
    const StateFile cache = state_file(root_, kStatCacheFile);
    struct stat st {};
    if (::fstatat(cache.dir, cache.name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0) {
        if (errno == ENOENT || errno == ENOTDIR) return;
        throw io_error(cache.shown, errno);
    }
    // Anything but a file there is no cache: it stays, and vouches for nothing.
    if (!S_ISREG(st.st_mode)) return;
    if (::unlinkat(cache.dir, cache.name.c_str(), 0) != 0 && errno != ENOENT)
        throw io_error(cache.shown, errno);
}

void StatCacheCarry::finish(const std::vector<std::string>& changed, std::vector<BaseCopyEntry> found,
                            const std::vector<std::string>* base_paths) noexcept {
    try {
        if (!draft_.vouching()) return;
        const auto is_changed = [&](std::string_view path) {
            return std::binary_search(changed.begin(), changed.end(), path, std::less<>());
        };
        // A working file's entry says it holds its base file's text: true still where that text stayed,
        // when the cache it comes from vouched for it. What is kept of that cache is written from its
        // bytes.
        StatCacheCarried kept{.from = &cache_};
        kept.entries.reserve(cache_.size());
        for (std::size_t i = 0; i < cache_.size(); ++i) {
            if (!is_changed(cache_.path(i)) && cache_.trusted(cache_.stamp(i)) &&
                cache_.trusted(cache_.base_stamp(i)))
                kept.entries.push_back(i);
        }
        // Found since the look began: a file changed in its tick may change again unseen.
        std::erase_if(found, [&](const BaseCopyEntry& e) { return !draft_.vouches_for(e.stamp); });
        // What was found now replaces what the cache held of the same file.
        const auto by_path = [](const BaseCopyEntry& a, const BaseCopyEntry& b) { return a.path < b.path; };
        // Mostly found in path order already.
        if (!std::is_sorted(found.begin(), found.end(), by_path))
            std::sort(found.begin(), found.end(), by_path);
        // Those the cache held of files not found now are added after them: no room is made for the
        // cache's every entry, most of which were found again.
        std::vector<std::size_t> held;
        for (std::size_t i = 0; i < cache_.base_count(); ++i) {
            const std::string_view path = cache_.base_path(i);
            if (is_changed(path) || !cache_.trusted(cache_.base_file_stamp(i))) continue;
            const auto at =
                std::lower_bound(found.begin(), found.end(), path,
                                 [](const BaseCopyEntry& f, std::string_view p) { return f.path < p; });
            if (at == found.end() || at->path != path) held.push_back(i);
        }
        found.reserve(found.size() + held.size());
        for (const std::size_t i : held) found.push_back(cache_.base_entry(i));
        // The working copy's kept listings stay: a folder the change wrote into has other times now, and
        // is listed again by the next reader.
        for (std::size_t i = 0; i < cache_.kept_listings(); ++i) {
            if (cache_.trusted(cache_.kept_listing_stamp(i))) kept.folders.push_back(i);
        }
        if (kept.entries.empty() && found.empty() && kept.folders.empty()) return;
        // The listing kept: the folders, and the base paths without an entry. Without one the next
        // reader lists the base copy and keeps one.
        StatCacheListing listing;
        std::optional<std::vector<StampedPath>> folders;
        if (base_paths != nullptr) {
            try {
                folders = base_folders_listing(root_, *base_paths, draft_.looked_ns());
            } catch (...) {
                // The next reader lists the base copy.
            }
        }
        if (folders) {
            std::vector<std::string_view> with_entry;
            with_entry.reserve(kept.entries.size());
            for (const std::size_t i : kept.entries) with_entry.push_back(cache_.path(i));
            std::sort(with_entry.begin(), with_entry.end());
            // Every entry kept is of a base path: a listing that named one twice or another path would
            // be no listing.
            if (std::includes(base_paths->begin(), base_paths->end(), with_entry.begin(), with_entry.end()) &&
                std::adjacent_find(with_entry.begin(), with_entry.end()) == with_entry.end()) {
                listing.folders = std::move(*folders);
                std::set_difference(base_paths->begin(), base_paths->end(), with_entry.begin(),
                                    with_entry.end(), std::back_inserter(listing.unmatched));
            }
        }
        StatCacheData data;
        data.listing = std::move(listing);
        data.base = std::move(found);
        draft_.commit(std::move(data), kept);
    } catch (...) {
        // The next reader reads the files themselves.
    }
}

}  // namespace cv::commands
