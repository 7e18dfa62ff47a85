// A Ctrl-C watcher that a test fires by hand: its descriptor becomes readable and `fired` true.
#pragma once

#include <sys/eventfd.h>
#include <unistd.h>

#include <atomic>
#include <cstdint>

#include "cv-commands/base/console.hpp"

namespace cv::testing {

class ManualWatcher final : public cv::commands::Watcher {
  public:
    ManualWatcher() : fd_(::eventfd(0, EFD_CLOEXEC | EFD_NONBLOCK)) {}
    ~ManualWatcher() override { ::close(fd_); }
    ManualWatcher(const ManualWatcher&) = delete;
    ManualWatcher& operator=(const ManualWatcher&) = delete;
    int fd() const noexcept override { return fd_; }
    bool fired() const noexcept override { return fired_; }
    void fire() {
        fired_ = true;
        const std::uint64_t one = 1;
        [[maybe_unused]] auto n = ::write(fd_, &one, sizeof one);
    }

  private:
    int fd_;
    std::atomic<bool> fired_{false};
};

}  // namespace cv::testing
