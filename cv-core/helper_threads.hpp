#pragma once
// Helper threads. Every thread the program starts beside its main one is started here, and has an
// owner: the object that starts it waits for it before it goes (no helper outlives its owner) and
// receives the helper's failure.
//
// The process's user and group ids are the whole process's: the C library changes them on every
// thread at once. A helper started before a switch of ids (`act_as_owner_of`) goes on under the new
// ones; each owner of a helper that may run across a switch says beside it why that is harmless.
#include <pthread.h>
#include <sched.h>

#include <cstddef>
#include <exception>
#include <functional>

namespace cv::core {

// Work run on a helper thread beside the caller's, started on another processor than the caller's
// where the process may run on more than one. When no thread can be had the work runs at once,
// in the constructor (`Fallback::run_here`), or the constructor throws std::system_error
// (`Fallback::fail`: for work that runs until its owner tells it to stop).
class Beside {
  public:
    enum class Fallback { run_here, fail };
    // The stack a helper gets unless it asks for another: the system's default (8 MiB on most) would
    // be reserved as address space for each, and a run under a limit on it (`ulimit -v`) would spend
    // its limit on stacks. Every helper here needs far less: the deepest measured, the check beside a
    // pull's staging reading a file nested as deep as a spec file may be, took under 64 KiB.
    static constexpr std::size_t kStack = std::size_t{256} << 10;
    struct Options {
        Fallback fallback = Fallback::run_here;
        std::size_t stack = kStack;  // bytes of stack (0: the system's default)
        const char* name = nullptr;  // the thread's name in `ps` and debuggers, 15 bytes at most
    };

    explicit Beside(std::function<void()> work) : Beside(std::move(work), Options{}) {}
    Beside(std::function<void()> work, Options options);
    ~Beside() { join(); }
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // Waits for the work and throws what it threw.
    void finish();

  private:
    static void* start(void* self) noexcept;
    void run() noexcept;
    void join() noexcept;

    std::function<void()> work_;
    std::exception_ptr failed_;
    // The processors the helper may run on once started (it is started on one other than its
    // owner's), when `widen_`.
    cpu_set_t allowed_{};
    bool widen_ = false;
    pthread_t thread_{};
    bool started_ = false;
};

// Runs `work` on the calling thread and on up to `helpers` more, each with a small stack (`work`
// must make no deep calls and throw nothing); when the system gives fewer threads, those it gives do
// the work. Returns once every one is done.
void run_on_threads(std::size_t helpers, const std::function<void()>& work);

// How many processors this process may run on (1 when that cannot be told).
unsigned usable_processors() noexcept;

}  // namespace cv::core
