#include "cv-core/helper_threads.hpp"

#include <sched.h>

#include <deque>
#include <system_error>
#include <utility>

namespace cv::core {

Beside::Beside(std::function<void()> work, Options options) : work_(std::move(work)) {
    pthread_attr_t attr;
    const bool attr_made = ::pthread_attr_init(&attr) == 0;
    if (attr_made && options.stack != 0) ::pthread_attr_setstacksize(&attr, options.stack);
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
    static_cast<Beside*>(self)->run();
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
