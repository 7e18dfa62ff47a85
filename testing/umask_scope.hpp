// The umask of this process, which the programs it starts inherit, set for one scope.
#pragma once

#include <sys/stat.h>

namespace cv::testing {

// Sets the umask on construction and puts the one before back on destruction.
class UmaskScope {
  public:
    explicit UmaskScope(mode_t mask) : old_(::umask(mask)) {}
    ~UmaskScope() { ::umask(old_); }
    UmaskScope(const UmaskScope&) = delete;
    UmaskScope& operator=(const UmaskScope&) = delete;

  private:
    mode_t old_;
};

}  // namespace cv::testing
