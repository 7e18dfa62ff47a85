#include "cv-core/large_memory.hpp"

#include <sys/mman.h>

namespace cv {

namespace {

constexpr std::size_t kHugePage = std::size_t{2} << 20;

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

void* allocate_large(std::size_t bytes) {
    if (bytes < kLargeAllocation) return ::operator new(bytes);
    const std::size_t size = mapped_size(bytes);
    void* p = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS, -1, 0);
    if (p == MAP_FAILED) throw std::bad_alloc();
    advise_huge_pages(p, size);
    return p;
}

void free_large(void* p, std::size_t bytes) noexcept {
    if (p == nullptr) return;
    if (bytes < kLargeAllocation) {
        ::operator delete(p, bytes);
        return;
    }
    ::munmap(p, mapped_size(bytes));
}

}  // namespace cv
