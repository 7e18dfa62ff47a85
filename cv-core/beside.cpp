#include "cv-core/beside.hpp"

#include <sched.h>

#include <system_error>

namespace cv::core {

Beside::Beside(std::function<void()> work) : work_(std::move(work)) {
    try {
        thread_ = std::thread([this] { run(); });
    } catch (const std::system_error&) {
        // No thread to be had: the work is done now, on the caller's.
        run();
    }
}

Beside::~Beside() {
    if (thread_.joinable()) thread_.join();
}

void Beside::finish() {
    if (thread_.joinable()) thread_.join();
    if (failed_) std::rethrow_exception(failed_);
}

void Beside::run() noexcept {
    try {
        work_();
    } catch (...) {
        // Kept for `finish`, which throws it on the owner's thread.
        failed_ = std::current_exception();
    }
}

unsigned usable_processors() noexcept {
    cpu_set_t set;
    CPU_ZERO(&set);
    if (::sched_getaffinity(0, sizeof set, &set) != 0) return 1;
    const int n = CPU_COUNT(&set);
    return n > 0 ? static_cast<unsigned>(n) : 1;
}

}  // namespace cv::core
