// The process entry of corvalctl.
#include <malloc.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstddef>
#include <cstdlib>
#include <new>
#include <string>
#include <string_view>
#include <vector>

#include "corvalctl/app.hpp"

extern char** environ;

namespace {

// Whether the program reads the variable of `entry` ("NAME=value"): HOME, the locale (LANG, LC_*),
// the XDG folders, its own CORVALCTL_* settings and the user sudo ran for (SUDO_UID). Only these are copied
// at start; the rest of a large environment would cost every start its copy.
bool read_by_the_program(std::string_view entry) {
    for (const std::string_view prefix : {"CORVALCTL_", "XDG_", "LC_", "HOME=", "LANG=", "SUDO_UID="}) {
        if (entry.starts_with(prefix)) return true;
    }
    return false;
}

// Raises the soft limit of open files toward the hard one: a change of a working copy of thousands of
// folders keeps many open at once, and the usual soft limit (1024) is far below what most hard limits
// allow.
void raise_open_files_limit() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 16);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

// ---- Running out of memory ----
//
// A run short of memory ends with one `error:` line, on whichever thread an allocation fails: the
// allocation throws std::bad_alloc, which ends the command as any failure does (nothing changed
// before a change's commit; what follows it completed by the next run). Ending so takes memory of its
// own (the exception, the report, and destructors that allocate: a JSON document's takes room for its
// elements), so address space is kept in reserve from the start and given back at the first failure
// that may mean the memory is all but spent. Where nothing can catch the failure (before `main`
// begins, as the libraries set themselves up, or after it returns), or a failure comes once the
// reserve is spent, the run ends at once with the line: throwing there would abort it.

// The least and most address space kept in reserve: a sixty-fourth of the limit on it, where there is
// one.
constexpr std::size_t kLeastReserve = std::size_t{256} << 10;
constexpr std::size_t kMostReserve = std::size_t{4} << 20;

std::atomic<void*> memory_reserve{nullptr};
std::size_t memory_reserve_size = 0;
// Whether a failure may be thrown: `main` is running.
std::atomic<bool> failures_caught{false};

// The lower of the limits on the address space and on the data of the process; none when unlimited.
rlim_t memory_limit() noexcept {
    rlim_t least = RLIM_INFINITY;
    for (const int resource : {RLIMIT_AS, RLIMIT_DATA}) {
        struct rlimit limit {};
        if (::getrlimit(resource, &limit) == 0 && limit.rlim_cur != RLIM_INFINITY)
            least = std::min(least, limit.rlim_cur);
    }
    return least;
}

// Set up before anything else of the program (the libraries' own set-up included, which allocates).
__attribute__((constructor(101))) void keep_memory_reserve() noexcept {
    const rlim_t limit = memory_limit();
    if (limit != RLIM_INFINITY) {
        // Under a limit, every thread that allocates would otherwise take an arena of its own, each
        // reserving 64 MiB of address space: the helpers share the one the program starts with.
        ::mallopt(M_ARENA_MAX, 1);
    }
    const std::size_t wanted = limit == RLIM_INFINITY ? kMostReserve
                                                      : std::clamp(static_cast<std::size_t>(limit / 64),
                                                                   kLeastReserve, kMostReserve);
    const std::size_t size = (wanted + 4095) & ~std::size_t{4095};
    void* const kept =
        ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_PRIVATE | MAP_ANONYMOUS | MAP_NORESERVE, -1, 0);
    if (kept == MAP_FAILED) return;
    memory_reserve_size = size;
    memory_reserve.store(kept);
}

[[noreturn]] void end_out_of_memory() noexcept {
    static constexpr std::string_view kLine = "error: out of memory\n";
    (void)!::write(2, kLine.data(), kLine.size());
    ::_exit(1);
}

// What a failed allocation of `size` bytes does: throws std::bad_alloc while the run can end by it,
// else ends the run.
[[noreturn]] void out_of_memory(std::size_t size) {
    if (!failures_caught.load()) end_out_of_memory();
    // A large block that does not fit says little of the room left for small ones: the reserve stays.
    if (size >= std::max(memory_reserve_size, kLeastReserve)) throw std::bad_alloc();
    void* const kept = memory_reserve.exchange(nullptr);
    if (kept == nullptr) end_out_of_memory();
    ::munmap(kept, memory_reserve_size);
    throw std::bad_alloc();
}

// A block of `size` bytes aligned to `align` (aligned_alloc takes a multiple of the alignment); none
// when there is no room.
void* aligned_block(std::size_t size, std::align_val_t align) noexcept {
    const auto a = static_cast<std::size_t>(align);
    const std::size_t rounded = (std::max<std::size_t>(size, 1) + a - 1) & ~(a - 1);
    return rounded >= size ? std::aligned_alloc(a, rounded) : nullptr;
}

// While `main` runs, a failed allocation may be thrown.
struct FailuresCaught {
    FailuresCaught() noexcept { failures_caught.store(true); }
    ~FailuresCaught() { failures_caught.store(false); }
    FailuresCaught(const FailuresCaught&) = delete;
    FailuresCaught& operator=(const FailuresCaught&) = delete;
};

}  // namespace

// The allocation functions of the whole program (the modules it loads bind to these too), which fail
// as above. The sanitizers bring their own.
#if !defined(__SANITIZE_ADDRESS__) && !defined(__SANITIZE_THREAD__)
void* operator new(std::size_t size) {
    if (void* p = std::malloc(size != 0 ? size : 1)) return p;
    out_of_memory(size);
}
void* operator new[](std::size_t size) {
    return ::operator new(size);
}
void* operator new(std::size_t size, std::align_val_t align) {
    if (void* p = aligned_block(size, align)) return p;
    out_of_memory(size);
}
void* operator new[](std::size_t size, std::align_val_t align) {
    return ::operator new(size, align);
}
void* operator new(std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void* operator new[](std::size_t size, const std::nothrow_t&) noexcept {
    return std::malloc(size != 0 ? size : 1);
}
void* operator new(std::size_t size, std::align_val_t align, const std::nothrow_t&) noexcept {
    return aligned_block(size, align);
}
void* operator new[](std::size_t size, std::align_val_t align, const std::nothrow_t& nothrow) noexcept {
    return ::operator new(size, align, nothrow);
}
#endif

int main(int argc, char** argv) {
    const FailuresCaught caught;
    // A write past the limit on file size (`ulimit -f`) fails with EFBIG, reported as any failed
    // write is, rather than ending the run by a signal.
    ::signal(SIGXFSZ, SIG_IGN);
    raise_open_files_limit();
    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<const char*> read;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (read_by_the_program(*entry)) read.push_back(*entry);
    }
    read.push_back(nullptr);
    return cv::shell::run(args, cv::shell::environment_from(read.data()));
}
