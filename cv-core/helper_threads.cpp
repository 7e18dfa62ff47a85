#include "cv-core/helper_threads.hpp"

#include <sched.h>

#include <atomic>
#include <deque>
#include <system_error>
#include <utility>

namespace cv::core {

namespace {

// Sets `attr` to start a thread on a processor the caller may run on other than the one it runs on
// now, and puts in `allowed` the processors the thread is to be let run on once it runs; false when
// there is no other (or it cannot be told). A new thread is started on its creator's processor, and
// the scheduler may leave it there for tens of milliseconds, most of a helper's work: the helper would
// take turns with its owner instead of running beside it. Helpers started one after another are
// started on the other processors in turn.
bool start_elsewhere(pthread_attr_t& attr, cpu_set_t& allowed) {
    static std::atomic<unsigned> started{0};
    CPU_ZERO(&allowed);
    if (::sched_getaffinity(0, sizeof allowed, &allowed) != 0) return false;
    const int here = ::sched_getcpu();
    if (here < 0 || here >= CPU_SETSIZE || !CPU_ISSET(here, &allowed) || CPU_COUNT(&allowed) < 2)
        return false;
    const auto others = static_cast<unsigned>(CPU_COUNT(&allowed) - 1);
    unsigned pick = started.fetch_add(1, std::memory_order_relaxed) % others;
    for (int cpu = 0; cpu < CPU_SETSIZE; ++cpu) {
        if (cpu == here || !CPU_ISSET(cpu, &allowed) || pick-- != 0) continue;
        cpu_set_t one;
        CPU_ZERO(&one);
        CPU_SET(cpu, &one);
        return ::pthread_attr_setaffinity_np(&attr, sizeof one, &one) == 0;
    }
    return false;
}

}  // namespace

Beside::Beside(std::function<void()> work, Options options) : work_(std::move(work)) {
    pthread_attr_t attr;
    const bool attr_made = ::pthread_attr_init(&attr) == 0;
    if (attr_made && options.stack != 0) ::pthread_attr_setstacksize(&attr, options.stack);
    if (attr_made) widen_ = start_elsewhere(attr, allowed_);
    const int err = ::pthread_create(&thread_, attr_made ? &attr : nullptr, &Beside::start, this);
    if (attr_made) ::pthread_attr_destroy(&attr);
    if (err != 0) {
        if (options.fallback == Fallback::fail)
            throw std::system_error(err, std::generic_category(), "starting a helper thread");
        // No thread to be had: the work is done now, on the caller's.
        run();
        return;
    }
    started_ = true;
    if (options.name != nullptr) ::pthread_setname_np(thread_, options.name);
}

void* Beside::start(void* self) noexcept {
    auto* const helper = static_cast<Beside*>(self);
    // Started on a processor of its own, it may go wherever its owner may from now on.
    if (helper->widen_) ::sched_setaffinity(0, sizeof helper->allowed_, &helper->allowed_);
    helper->run();
    return nullptr;
}

void Beside::run() noexcept {
    try {
        work_();
    } catch (...) {
        // Kept for `finish`, which throws it on the owner's thread.
        failed_ = std::current_exception();
    }
}

void Beside::join() noexcept {
    if (!started_) return;
    ::pthread_join(thread_, nullptr);
    started_ = false;
}

void Beside::finish() {
    join();
    if (failed_) std::rethrow_exception(std::exchange(failed_, nullptr));
}

void run_on_threads(std::size_t helpers, const std::function<void()>& work) {
    constexpr std::size_t kSmallStack = 128 * 1024;
    std::deque<Beside> threads;
    for (std::size_t i = 0; i < helpers; ++i) {
        try {
            threads.emplace_back(work,
                                 Beside::Options{.fallback = Beside::Fallback::fail, .stack = kSmallStack});
        } catch (const std::system_error&) {
            break;  // the threads there are do the work
        }
    }
    work();
}

unsigned usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace cv::core
