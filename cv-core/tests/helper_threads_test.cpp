#include "cv-core/helper_threads.hpp"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <mutex>
#include <set>
#include <stdexcept>
#include <thread>

namespace cv::core {
namespace {

// The owner waits for its helper: what the work did is there once the owner is gone, and `finish`
// hands the owner the helper's failure, once.
TEST(HelperThreads, TheOwnerWaitsForItsHelperAndReceivesItsFailure) {
    std::atomic<bool> done{false};
    std::thread::id ran_on;
    {
        const Beside helper([&] {
            std::this_thread::sleep_for(std::chrono::milliseconds(20));
            ran_on = std::this_thread::get_id();
            done = true;
        });
    }
    EXPECT_TRUE(done);
    EXPECT_NE(ran_on, std::this_thread::get_id());

    Beside failing([] { throw std::runtime_error("no room"); });
    EXPECT_THROW(
        {
            try {
                failing.finish();
            } catch (const std::runtime_error& e) {
                EXPECT_STREQ(e.what(), "no room");
                throw;
            }
        },
        std::runtime_error);
    EXPECT_NO_THROW(failing.finish());
}

// The work runs on the calling thread and on each helper given, and all are done on return.
TEST(HelperThreads, RunOnThreadsRunsTheWorkOnTheCallerAndEachHelper) {
    std::mutex m;
    std::set<std::thread::id> threads;
    std::atomic<int> runs{0};
    run_on_threads(3, [&] {
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
        const std::lock_guard hold(m);
        threads.insert(std::this_thread::get_id());
        ++runs;
    });
    EXPECT_EQ(runs, 4);
    EXPECT_EQ(threads.size(), 4u);
    EXPECT_TRUE(threads.contains(std::this_thread::get_id()));
}

}  // namespace
}  // namespace cv::core
