#include "cv-core/helper_threads.hpp"

#include <gtest/gtest.h>
#include <sched.h>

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

// A helper starts on another processor than its owner's, where the owner may run on more than one,
// and may then run wherever its owner may: a new thread left on its creator's processor would take
// turns with it instead of running beside it.
TEST(HelperThreads, AHelperStartsBesideItsOwnerNotOnItsProcessor) {
    cpu_set_t allowed;
    CPU_ZERO(&allowed);
    ASSERT_EQ(::sched_getaffinity(0, sizeof allowed, &allowed), 0);
    if (CPU_COUNT(&allowed) < 2) GTEST_SKIP() << "this process may run on one processor only";
    int seen = 0;  // helpers started while the owner stayed on one processor
    for (int i = 0; i < 20 && seen < 5; ++i) {
        int started_on = -1;
        cpu_set_t after;
        CPU_ZERO(&after);
        const int before = ::sched_getcpu();
        {
            const Beside helper([&] {
                started_on = ::sched_getcpu();
                ::sched_getaffinity(0, sizeof after, &after);
            });
            if (::sched_getcpu() != before) continue;
        }
        ++seen;
        EXPECT_NE(started_on, before);
        EXPECT_TRUE(CPU_EQUAL(&after, &allowed));
    }
    EXPECT_GT(seen, 0) << "the owner moved at every start";
}

}  // namespace
}  // namespace cv::core
