// Root-relative paths in a list: the order in which a walk of a tree hands them over, and a table
// from paths to their places for the tens of thousands of lookups one comparison of a working copy
// makes where a list is in no order (the keys are views of texts kept elsewhere, and the table is one
// array of slots, open addressing, so no node is made per path).
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

namespace cv::commands {

// Whether the path `a` comes before `b` in the order of a walk of a tree: folder by folder, each
// folder's files (their names' bytes in order) before its folders (the same), all of a folder's paths
// together. Two walks of trees with the same paths hand them over in the same order, whatever order
// each file system lists its folders in.
inline bool walk_order_before(std::string_view a, std::string_view b) {
    // The bytes the two share at their start, eight at a time: a walk's paths share most of theirs.
    const std::size_t shorter = std::min(a.size(), b.size());
    std::size_t common = 0;
    for (; common + 8 <= shorter; common += 8) {
        std::uint64_t x = 0;
        std::uint64_t y = 0;
        std::memcpy(&x, a.data() + common, 8);
        std::memcpy(&y, b.data() + common, 8);
        if (x != y) break;
    }
    while (common < shorter && a[common] == b[common]) ++common;
    if (common == a.size() && common == b.size()) return false;
    // Two files of one folder, the most common pair: no '/' after what they share.
    const auto no_folder_after = [common](std::string_view p) {
        for (std::size_t i = common; i < p.size(); ++i)
            if (p[i] == '/') return false;
        return true;
    };
    if (no_folder_after(a) && no_folder_after(b)) {
        if (common == a.size()) return true;
        if (common == b.size()) return false;
        return static_cast<unsigned char>(a[common]) < static_cast<unsigned char>(b[common]);
    }
    // The names that differ begin after the last '/' the two share.
    const std::size_t from = common == 0 ? 0 : a.rfind('/', common - 1) + 1;
    const std::size_t a_end = a.find('/', from);
    const std::size_t b_end = b.find('/', from);
    const bool a_file = a_end == std::string_view::npos;
    if (a_file != (b_end == std::string_view::npos)) return a_file;
    return a.substr(from, a_end - from) < b.substr(from, b_end - from);
}

// Where `path` is in `list`, whose items `path_of` gives the paths of, in walk order: the item at
// `next` is looked at first (a walk asks for its paths in that order, so mostly it is the one after
// the last found), and `next` moves past the item found; `list.size()` when the path is not there.
template <typename List, typename PathOf>
std::size_t find_in_walk_order(const List& list, std::string_view path, std::size_t& next, PathOf path_of) {
    if (next < list.size() && path_of(list[next]) == path) return next++;
    const auto at = std::lower_bound(
        list.begin(), list.end(), path,
        [&](const auto& item, std::string_view p) { return walk_order_before(path_of(item), p); });
    if (at == list.end() || path_of(*at) != path) return list.size();
    next = static_cast<std::size_t>(at - list.begin()) + 1;
    return next - 1;
}

// A quick hash of bytes, eight at a time: it tells texts apart and finds a damaged file, but is no
// defence against texts made up to collide.
inline std::uint64_t bytes_hash(std::string_view bytes) {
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

class PathIndex {
  public:
    static constexpr std::uint32_t npos = UINT32_MAX;

    // A table sized for `count` paths (it grows past them).
    explicit PathIndex(std::size_t count = 0) { resize(count); }

    // Adds `path` (which must outlive the table, and be shorter than 4 GiB) at `place`; false, and
    // nothing added, when the path is there already.
    bool insert(std::string_view path, std::uint32_t place) {
        if ((size_ + 1) * 2 > slots_.size()) resize(size_ + 1);
        return put(path, place, hash(path));
    }

    // The place of `path`; `npos` when it is not there.
    std::uint32_t find(std::string_view path) const {
        for (std::size_t i = hash(path) & mask_;; i = (i + 1) & mask_) {
            const Slot& s = slots_[i];
            if (s.place == npos) return npos;
            if (s.holds(path)) return s.place;
        }
    }

  private:
    // Sixteen bytes, so that the table of a large working copy takes few fresh pages: a path's hash is
    // not kept, as the length tells most paths apart before their bytes are compared.
    struct Slot {
        const char* data = nullptr;
        std::uint32_t size = 0;
        std::uint32_t place = npos;
        bool holds(std::string_view path) const {
            return size == path.size() && std::memcmp(data, path.data(), size) == 0;
        }
    };

    bool put(std::string_view path, std::uint32_t place, std::uint64_t h) {
        for (std::size_t i = h & mask_;; i = (i + 1) & mask_) {
            Slot& s = slots_[i];
            if (s.place == npos) {
                s = Slot{path.data(), static_cast<std::uint32_t>(path.size()), place};
                ++size_;
                return true;
            }
            if (s.holds(path)) return false;
        }
    }

    // At least twice as many slots as `count`, the paths there kept.
    void resize(std::size_t count) {
        std::size_t slots = 16;
        while (slots < count * 2) slots *= 2;
        if (slots <= slots_.size()) return;
        std::vector<Slot> old(slots, Slot{});
        old.swap(slots_);
        mask_ = slots - 1;
        size_ = 0;
        for (const Slot& s : old) {
            if (s.place == npos) continue;
            const std::string_view path(s.data, s.size);
            put(path, s.place, hash(path));
        }
    }

    static std::uint64_t hash(std::string_view path) { return bytes_hash(path); }

    std::vector<Slot> slots_;
    std::size_t mask_ = 0;
    std::size_t size_ = 0;
};

}  // namespace cv::commands
