#include "cv-core/large_memory.hpp"

#include <malloc.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <iterator>

namespace cv {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

#ifdef CV_LARGE_FROM_MALLOC
constexpr bool kMapLargeBlocks = false;
#else
constexpr bool kMapLargeBlocks = true;
#endif

// Blocks of at least kLargeAllocation: a private mapping rounded up to whole huge pages.
std::size_t mapped_size(std::size_t bytes) {
    return (bytes + kHugePage - 1) & ~(kHugePage - 1);
}

}  // namespace

void advise_huge_pages(void* p, std::size_t bytes) noexcept {
#ifdef MADV_HUGEPAGE
    const auto from = (reinterpret_cast<std::uintptr_t>(p) + kHugePage - 1) & ~(kHugePage - 1);
    const auto to = (reinterpret_cast<std::uintptr_t>(p) + bytes) & ~(kHugePage - 1);
    if (to > from) (void)::madvise(reinterpret_cast<void*>(from), to - from, MADV_HUGEPAGE);
#else
    (void)p;
    (void)bytes;
#endif
}

#if defined(__GLIBC__) && defined(MADV_HUGEPAGE) && !defined(CV_LARGE_FROM_MALLOC)
#define CV_HEAP_IN_HUGE_PAGES 1
namespace {

// Only whole huge pages of the heap can be backed by one, and the heap does not begin on a boundary:
// what is carved below the first one (up to 2 MiB) is paid for 4 KiB at a time. So the heap grown
// to `heap_end` is laid out as: the blocks made so far; a part of kShortRun bytes, given back, where
// a short run's first blocks come from; a block that is never used nor freed up to the boundary; the
// free top from there, advised into huge pages. Nothing on or above the boundary is written here (the
// top's header lies just below it): a run whose blocks fit the short part never touches a huge page.
// Where the allocator does not hand the blocks out where this expects, the heap is advised from
// `from` up, as it is.
void lay_out_heap(std::uintptr_t from, std::uintptr_t heap_end) noexcept {
    const auto advise_from = [&](std::uintptr_t at) {
        advise_huge_pages(reinterpret_cast<void*>(at), heap_end - at);
    };
    // A block this large comes from the heap's free top: no freed block is as large.
    constexpr std::size_t kLeast = std::size_t{64} << 10;
    constexpr std::size_t kShortRun = std::size_t{256} << 10;
    // malloc's header before each block, and the size it adds to a request (rounded up to 16).
    constexpr std::size_t kHeader = 2 * sizeof(std::size_t);
    constexpr std::size_t kAdded = sizeof(std::size_t);
    void* probe = std::malloc(kLeast);
    if (probe == nullptr) return advise_from(from);
    const auto at = reinterpret_cast<std::uintptr_t>(probe);
    std::free(probe);
    const std::uintptr_t chunk = at - kHeader;  // where the free top begins
    const std::uintptr_t filler = chunk + kShortRun;
    const std::uintptr_t boundary = (filler + kLeast + kHugePage - 1) & ~(kHugePage - 1);
    if (boundary + kHugePage > heap_end || chunk % kHeader != 0) return advise_from(from);
    // Nothing at or above the boundary has been written: its first touch takes a huge page.
    advise_from(boundary);
    void* short_run = std::malloc(kShortRun - kAdded);
    void* fill = std::malloc(boundary - kHeader - filler - kAdded);
    const bool laid_out = short_run != nullptr && fill != nullptr &&
                          reinterpret_cast<std::uintptr_t>(short_run) == at &&
                          reinterpret_cast<std::uintptr_t>(fill) == filler + kHeader;
    if (!laid_out) {
        std::free(fill);
        std::free(short_run);
        return advise_from(from);
    }
    std::free(short_run);
    // Where huge pages are the default, the short part and the filler are kept out of them too.
    const std::uintptr_t page = chunk & ~std::uintptr_t{4095};
    (void)::madvise(reinterpret_cast<void*>(page), boundary - page, MADV_NOHUGEPAGE);
}

}  // namespace
#endif

void grow_heap_in_huge_pages(std::size_t bytes) noexcept {
#ifdef CV_HEAP_IN_HUGE_PAGES
    // Under a limit on the address space (or on the heap), the pad would be counted against it
    // whether or not the run ever uses it: the heap is left as the allocator lays it out.
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        rlimit limit{};
        if (::getrlimit(resource, &limit) != 0 || limit.rlim_cur != RLIM_INFINITY) return;
    }
    const auto top = [] { return reinterpret_cast<std::uintptr_t>(::sbrk(0)); };
    const std::uintptr_t before = top();
    if (before == static_cast<std::uintptr_t>(-1) || bytes > (std::size_t{1} << 30)) return;
    // The heap grows by a request and this pad together, and keeps what is freed at its top. Blocks
    // of up to 32 MiB come from it (where the allocator's own threshold ends up once blocks of that
    // size were freed; setting the pad stops that threshold from moving).
    if (::mallopt(M_TOP_PAD, static_cast<int>(bytes)) == 0 ||
        ::mallopt(M_TRIM_THRESHOLD, static_cast<int>(2 * bytes)) == 0 ||
        ::mallopt(M_MMAP_THRESHOLD, 32 << 20) == 0)
        return;
    // Blocks below the size that is mapped on its own come from the heap: one that does not fit what
    // the heap has left makes it grow.
    constexpr std::size_t kProbe = std::size_t{64} << 10;
    void* probes[8] = {};
    std::size_t taken = 0;
    while (taken < std::size(probes) && top() == before) {
        probes[taken] = std::malloc(kProbe);
        if (probes[taken] == nullptr) break;
        ++taken;
    }
    const std::uintptr_t after = top();
    for (std::size_t i = 0; i < taken; ++i) std::free(probes[i]);
    if (after > before) lay_out_heap(before, after);
#else
    (void)bytes;
#endif
}

void* allocate_large(std::size_t bytes) {
    if (bytes < kLargeAllocation) return ::operator new(bytes);
    if constexpr (!kMapLargeBlocks) {
        void* p = std::malloc(bytes);
        if (p == nullptr) throw std::bad_alloc();
        return p;
    }
    const std::size_t size = mapped_size(bytes);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    advise_huge_pages(p, size);
    return p;
}

ByteStore::~ByteStore() {
    for (const Block& b : blocks_) free_large(b.data, b.size);
}

std::string_view ByteStore::keep(std::string_view bytes) {
    // Blocks of a few huge pages: the last one's unused end is all that is wasted.
    constexpr std::size_t kBlock = std::size_t{8} << 20;
    if (bytes.empty()) return {};
    if (blocks_.empty() || blocks_.back().size - blocks_.back().used < bytes.size()) {
        const std::size_t size = std::max(kBlock, bytes.size());
        blocks_.reserve(blocks_.size() + 1);
        blocks_.push_back({static_cast<char*>(allocate_large(size)), size, 0});
    }
    Block& b = blocks_.back();
    char* const at = b.data + b.used;
    std::memcpy(at, bytes.data(), bytes.size());
    b.used += bytes.size();
    return {at, bytes.size()};
}

void free_large(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kLargeAllocation) {
        ::operator delete(p, bytes);
        return;
    }
    if constexpr (!kMapLargeBlocks) {
        std::free(p);
        return;
    }
    ::munmap(p, mapped_size(bytes));
}

}  // namespace cv
