// Buffers of megabytes. Fresh anonymous memory is paid for page by page on first touch, and on
// virtual machines a 4 KiB page can cost tens of microseconds, more than the work done on it:
// large buffers are therefore asked for in transparent huge pages, and files that are only read
// are mapped rather than copied (mapped_file.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <new>
#include <string_view>
#include <vector>

// A sanitizer sees only the blocks that come through its allocator: under one, large blocks are
// taken from malloc so that reads past their end and uses after their release are caught too, and the
// heap is left as the sanitizer lays it out.
#if defined(__SANITIZE_ADDRESS__) || defined(__SANITIZE_THREAD__)
#define CV_LARGE_FROM_MALLOC 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer) || __has_feature(memory_sanitizer) || __has_feature(thread_sanitizer)
#define CV_LARGE_FROM_MALLOC 1
#endif
#endif

namespace cv {

// From this size on, allocations are mapped on their own and advised into huge pages.
inline constexpr std::size_t kLargeAllocation = std::size_t{2} << 20;

// `bytes` of memory aligned for any object; throws std::bad_alloc. Release with free_large and the
// same size.
void* allocate_large(std::size_t bytes);
void free_large(void* p, std::size_t bytes) noexcept;

// Asks for transparent huge pages in [p, p + bytes) (a hint; the parts not on 2 MiB boundaries are
// left as they are).
void advise_huge_pages(void* p, std::size_t bytes) noexcept;

// Lets the heap that small allocations come from take its next `bytes` in transparent huge pages:
// they are added to the heap now (as address space only) and advised, and memory freed is kept
// rather than given back. A run that makes a hundred thousand small allocations then pays for fresh
// memory 2 MiB at a time. Call once, before the work that makes them (a command over a working copy);
// a hint that does nothing where the system or the allocator offers no such thing, or where the
// process's address space or heap is limited.
void grow_heap_in_huge_pages(std::size_t bytes) noexcept;

// A std::allocator whose large blocks come from allocate_large.
template <class T>
struct LargeAllocator {
    using value_type = T;
    LargeAllocator() noexcept = default;
    template <class U>
    LargeAllocator(const LargeAllocator<U>&) noexcept {}
    T* allocate(std::size_t n) {
        if (n > static_cast<std::size_t>(-1) / sizeof(T)) throw std::bad_array_new_length();
        return static_cast<T*>(allocate_large(n * sizeof(T)));
    }
    void deallocate(T* p, std::size_t n) noexcept { free_large(p, n * sizeof(T)); }
    template <class U>
    bool operator==(const LargeAllocator<U>&) const noexcept {
        return true;
    }
};

template <class T>
using LargeVector = std::vector<T, LargeAllocator<T>>;

// Bytes kept one run after another in large blocks, each run where it was put until the store goes:
// ten thousand texts of a few KiB, each in a block of its own, would each cost fresh pages paid for
// one by one.
class ByteStore {
  public:
    ByteStore() = default;
    ByteStore(ByteStore&& other) noexcept : blocks_(std::move(other.blocks_)) { other.blocks_.clear(); }
    ByteStore& operator=(ByteStore&& other) noexcept {
        std::swap(blocks_, other.blocks_);
        return *this;
    }
    ByteStore(const ByteStore&) = delete;
    ByteStore& operator=(const ByteStore&) = delete;
    ~ByteStore();

    // A copy of `bytes`, kept here.
    std::string_view keep(std::string_view bytes);

  private:
    struct Block {
        char* data;
        std::size_t size;
        std::size_t used;
    };
    std::vector<Block> blocks_;
};

}  // namespace cv
