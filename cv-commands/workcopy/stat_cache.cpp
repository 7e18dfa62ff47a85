#include "cv-commands/workcopy/stat_cache.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <bit>
#include <cerrno>
#include <cstring>
#include <ctime>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kCacheMagic = "corvalith stat cache\n";
// 2 added the base copy's entries; a cache of format 1 is ignored and written anew.
constexpr std::uint64_t kCacheFormat = 2;
constexpr std::size_t kCacheMaxPath = 4096;

std::int64_t stamp_ns(const timespec& t) {
    return static_cast<std::int64_t>(t.tv_sec) * 1'000'000'000 + t.tv_nsec;
}

void put_cache_u64(std::string& out, std::uint64_t v) {
    for (int i = 0; i < 8; ++i) out.push_back(static_cast<char>((v >> (8 * i)) & 0xff));
}

void put_cache_stamp(std::string& out, const FileStamp& s) {
    put_cache_u64(out, s.size);
    put_cache_u64(out, static_cast<std::uint64_t>(s.mtime_ns));
    put_cache_u64(out, static_cast<std::uint64_t>(s.ctime_ns));
    put_cache_u64(out, s.ino);
    put_cache_u64(out, s.dev);
}

// A checksum that finds a damaged file (not a defence against a made-up one: the file is the user's).
std::uint64_t cache_checksum(std::string_view bytes) {
    std::uint64_t h = 0x9e3779b97f4a7c15ULL ^ bytes.size();
    std::size_t at = 0;
    for (; at + 8 <= bytes.size(); at += 8) {
        std::uint64_t w = 0;
        std::memcpy(&w, bytes.data() + at, 8);
        h = (h ^ w) * 0xff51afd7ed558ccdULL;
        h ^= h >> 32;
    }
    for (; at < bytes.size(); ++at) {
        h = (h ^ static_cast<unsigned char>(bytes[at])) * 0xc4ceb9fe1a85ec53ULL;
        h ^= h >> 29;
    }
    return h;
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

fs::path stat_cache_path(const fs::path& root) {
    return root / kStateDir / kStatCacheFile;
}

std::string stat_cache_rel() {
    return std::string(kStateDir) + "/" + std::string(kStatCacheFile);
}

}  // namespace

FileStamp file_stamp(const struct stat& st) {
    return {static_cast<std::uint64_t>(st.st_size), stamp_ns(st.st_mtim), stamp_ns(st.st_ctim),
            static_cast<std::uint64_t>(st.st_ino), static_cast<std::uint64_t>(st.st_dev)};
}

std::string stat_cache_bytes(const StatCacheData& data) {
    std::string out(kCacheMagic);
    out.reserve(out.size() + 136 + data.entries.size() * 96 + data.base.size() * 128);
    put_cache_u64(out, kCacheFormat);
    put_cache_stamp(out, data.root);
    put_cache_stamp(out, data.base_info);
    put_cache_u64(out, data.entries.size());
    for (const StatCacheEntry& e : data.entries) {
        put_cache_u64(out, e.path.size());
        out += e.path;
        put_cache_stamp(out, e.stamp);
    }
    put_cache_u64(out, data.base.size());
    for (const BaseCopyEntry& e : data.base) {
        put_cache_u64(out, e.path.size());
        out += e.path;
        put_cache_stamp(out, e.stamp);
        out.append(reinterpret_cast<const char*>(e.digest.data()), e.digest.size());
    }
    put_cache_u64(out, cache_checksum(out));
    return out;
}

namespace {

// A cache file but for its base copy's entries, whose bytes are left in `base_section`.
std::optional<StatCacheData> parse_cache_head(std::string_view bytes, std::string_view& base_section) {
    if (!bytes.starts_with(kCacheMagic) || bytes.size() < kCacheMagic.size() + 8) return std::nullopt;
    const std::string_view body = bytes.substr(0, bytes.size() - 8);
    CacheReader sum{bytes.substr(body.size())};
    if (sum.u64() != cache_checksum(body)) return std::nullopt;
    CacheReader in{body.substr(kCacheMagic.size())};
    if (in.u64() != kCacheFormat) return std::nullopt;
    StatCacheData data;
    data.root = in.stamp();
    data.base_info = in.stamp();
    const std::uint64_t count = in.u64();
    // Each entry takes at least 48 bytes: a count past what the file holds is damage.
    if (!in.ok || count > in.rest.size() / 48) return std::nullopt;
    data.entries.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t length = in.u64();
        if (!in.ok || length == 0 || length > kCacheMaxPath) return std::nullopt;
        std::string path(in.bytes(length));
        const FileStamp stamp = in.stamp();
        if (!in.ok) return std::nullopt;
        data.entries.push_back({std::move(path), stamp});
    }
    base_section = in.rest;
    return data;
}

// The base copy's entries in `section`; false when it is not whole.
bool parse_base_entries(std::string_view section, std::vector<BaseCopyEntry>& out) {
    CacheReader in{section};
    const std::uint64_t count = in.u64();
    // Each base entry takes at least 81 bytes.
    if (!in.ok || count > in.rest.size() / 81) return false;
    out.reserve(count);
    for (std::uint64_t i = 0; i < count; ++i) {
        const std::uint64_t length = in.u64();
        if (!in.ok || length == 0 || length > kCacheMaxPath) return false;
        BaseCopyEntry e{std::string(in.bytes(length)), in.stamp(), {}};
        const std::string_view digest = in.bytes(e.digest.size());
        if (!in.ok) return false;
        std::memcpy(e.digest.data(), digest.data(), e.digest.size());
        out.push_back(std::move(e));
    }
    return in.rest.empty();
}

}  // namespace

std::optional<StatCacheData> parse_stat_cache(std::string_view bytes) {
    std::string_view base_section;
    std::optional<StatCacheData> data = parse_cache_head(bytes, base_section);
    if (!data || !parse_base_entries(base_section, data->base)) return std::nullopt;
    return data;
}

std::optional<StatCacheData> stat_cache_frame(const fs::path& root) {
    struct stat top {};
    struct stat info {};
    if (::stat(root.empty() ? "." : root.c_str(), &top) != 0) return std::nullopt;
    if (::lstat((root / kStateDir / kBaseInfoFile).c_str(), &info) != 0 || !S_ISREG(info.st_mode))
        return std::nullopt;
    StatCacheData frame;
    frame.root.ino = static_cast<std::uint64_t>(top.st_ino);
    frame.root.dev = static_cast<std::uint64_t>(top.st_dev);
    frame.base_info = file_stamp(info);
    return frame;
}

StatCache StatCache::load(const fs::path& root) {
    StatCache out;
    struct stat st {};
    const core::UniqueFd fd =
        core::open_regular_file(AT_FDCWD, stat_cache_path(root).c_str(), O_NOFOLLOW, &st);
    if (!fd.valid()) return out;
    // Another user's file could vouch for what that user chose: only one's own cache is used.
    if (st.st_uid != ::geteuid() || static_cast<std::uint64_t>(st.st_size) > kStatCacheLimit) return out;
    std::string bytes;
    if (!core::read_to_end(fd.get(), bytes, kStatCacheLimit, &st) || bytes.size() > kStatCacheLimit)
        return out;
    // The base copy's entries are read only when a writer asks for them: a reader has no use for them.
    std::string_view base_section;
    std::optional<StatCacheData> data = parse_cache_head(bytes, base_section);
    const std::optional<StatCacheData> frame = stat_cache_frame(root);
    if (!data || !frame || data->root != frame->root || data->base_info != frame->base_info) return out;
    out.index_.reserve(data->entries.size());
    for (std::size_t i = 0; i < data->entries.size(); ++i) {
        // A path twice is no cache this program wrote.
        if (!out.index_.emplace(data->entries[i].path, i).second) return StatCache();
    }
    out.base_bytes_ = std::string(base_section);
    out.data_ = std::move(*data);
    out.written_ns_ = stamp_ns(st.st_mtim);
    out.usable_ = true;
    return out;
}

std::size_t StatCache::entry_of(std::string_view path) const {
    const auto it = index_.find(path);
    return it == index_.end() ? npos : it->second;
}

bool StatCache::trusted(const FileStamp& stamp) const {
    return stamp.mtime_ns < written_ns_ && stamp.ctime_ns < written_ns_;
}

bool StatCache::vouches(std::size_t entry, const FileStamp& stamp) const {
    if (entry >= data_.entries.size() || data_.entries[entry].stamp != stamp) return false;
    return trusted(stamp);
}

const std::vector<BaseCopyEntry>& StatCache::base_entries() const {
    if (base_read_) return data_.base;
    base_read_ = true;
    // Damaged or naming a path twice, they vouch for nothing; the working files' entries still hold.
    if (!parse_base_entries(base_bytes_, data_.base)) data_.base.clear();
    base_index_.reserve(data_.base.size());
    for (std::size_t i = 0; i < data_.base.size(); ++i) {
        if (!base_index_.emplace(data_.base[i].path, i).second) {
            data_.base.clear();
            base_index_.clear();
            break;
        }
    }
    base_bytes_.clear();
    return data_.base;
}

bool StatCache::vouches_base(std::string_view path, const FileStamp& stamp, const TextSha256& digest) const {
    base_entries();
    const auto it = base_index_.find(path);
    if (it == base_index_.end()) return false;
    const BaseCopyEntry& e = data_.base[it->second];
    return e.stamp == stamp && e.digest == digest && trusted(stamp);
}

namespace {

// Writes the cache of `root` with `entries` and `base` for its present "base.json".
void write_stat_cache(const fs::path& root, std::vector<StatCacheEntry> entries,
                      std::vector<BaseCopyEntry> base) noexcept {
    try {
        std::optional<StatCacheData> data = stat_cache_frame(root);
        if (!data) return;
        data->entries = std::move(entries);
        data->base = std::move(base);
        TreeWriter(root).write_file(stat_cache_rel(), stat_cache_bytes(*data));
    } catch (...) {
        // The next reader reads the files themselves.
    }
}

}  // namespace

void save_stat_cache(const fs::path& root, std::vector<StatCacheEntry> entries) noexcept {
    try {
        // The base copy's entries stay: the working files' look changes nothing in the base copy.
        const StatCache present = StatCache::load(root);
        write_stat_cache(root, std::move(entries), present.base_entries());
    } catch (...) {
    }
}

std::int64_t file_clock_now_ns() noexcept {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME_COARSE, &now);
    return stamp_ns(now);
}

StatCacheCarry::StatCacheCarry(const fs::path& root, bool remove_now)
    : root_(root), cache_(StatCache::load(root)) {
    if (remove_now) remove();
}

void StatCacheCarry::remove() {
    // Gone before the change begins: the journal that follows puts its folder, and so its removal, on
    // the disk before the first file changes.
    // A cache that stays would outlive the base texts it was made against: the change does not begin.
    if (::unlink(stat_cache_path(root_).c_str()) != 0 && errno != ENOENT && errno != ENOTDIR)
        throw io_error(stat_cache_path(root_).string(), errno);
}

void StatCacheCarry::finish(const std::vector<std::string>& changed,
                            std::vector<BaseCopyEntry> found) noexcept {
    try {
        const auto is_changed = [&](const std::string& path) {
            return std::binary_search(changed.begin(), changed.end(), path);
        };
        // A working file's entry says it holds its base file's text: true still where that text stayed.
        std::vector<StatCacheEntry> kept;
        kept.reserve(cache_.entries().size());
        for (const StatCacheEntry& e : cache_.entries()) {
            if (!is_changed(e.path)) kept.push_back(e);
        }
        // What was found now replaces what the cache held of the same file.
        std::sort(found.begin(), found.end(),
                  [](const BaseCopyEntry& a, const BaseCopyEntry& b) { return a.path < b.path; });
        const std::size_t found_now = found.size();
        found.reserve(found_now + cache_.base_entries().size());
        for (const BaseCopyEntry& e : cache_.base_entries()) {
            if (is_changed(e.path)) continue;
            const auto end = found.begin() + static_cast<std::ptrdiff_t>(found_now);
            const auto at =
                std::lower_bound(found.begin(), end, e.path,
                                 [](const BaseCopyEntry& f, const std::string& p) { return f.path < p; });
            if (at == end || at->path != e.path) found.push_back(e);
        }
        if (kept.empty() && found.empty()) return;
        write_stat_cache(root_, std::move(kept), std::move(found));
    } catch (...) {
        // The next reader reads the files themselves.
    }
}

}  // namespace cv::commands
