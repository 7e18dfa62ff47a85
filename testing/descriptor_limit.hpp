// The process's descriptors, for tests of code that must stay within a limit of open files.
#pragma once

#include <gtest/gtest.h>
#include <sys/resource.h>

#include <algorithm>
#include <filesystem>
#include <string>

namespace cv::testing {

// The highest descriptor open now.
inline int highest_open_descriptor() {
    int out = 0;
    for (const auto& e : std::filesystem::directory_iterator("/proc/self/fd"))
        out = std::max(out, std::stoi(e.path().filename()));
    return out;
}

// The process's soft limit of open descriptors lowered for one scope.
class DescriptorLimit {
  public:
    explicit DescriptorLimit(rlim_t soft) {
        ::getrlimit(RLIMIT_NOFILE, &before_);
        rlimit lowered = before_;
        lowered.rlim_cur = soft;
        EXPECT_EQ(::setrlimit(RLIMIT_NOFILE, &lowered), 0);
    }
    ~DescriptorLimit() { ::setrlimit(RLIMIT_NOFILE, &before_); }
    DescriptorLimit(const DescriptorLimit&) = delete;
    DescriptorLimit& operator=(const DescriptorLimit&) = delete;

  private:
    rlimit before_{};
};

}  // namespace cv::testing
