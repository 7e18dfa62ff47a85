#pragma once
// Work run on a helper thread beside the caller's. The object that starts it owns it: the work is
// waited for at the latest when the object goes, and `finish` waits for it and throws its failure, so
// no helper outlives its owner and no failure is lost. When no thread can be made the work runs at
// once, in the constructor. The work must not change the process's ids (they are the process's, not
// the thread's) nor anything the caller uses meanwhile.
#include <exception>
#include <functional>
#include <thread>

namespace cv::core {

class Beside {
  public:
    explicit Beside(std::function<void()> work);
    ~Beside();
    Beside(const Beside&) = delete;
    Beside& operator=(const Beside&) = delete;

    // Waits for the work and throws what it threw.
    void finish();

  private:
    void run() noexcept;

    std::function<void()> work_;
    std::exception_ptr failed_;
    std::thread thread_;
};

// How many processors this process may run on (1 when that cannot be told).
unsigned usable_processors() noexcept;

}  // namespace cv::core
