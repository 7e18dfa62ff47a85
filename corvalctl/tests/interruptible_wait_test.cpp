// The long poll of `suite run` raced against Ctrl-C, over a real loopback connection to the fake
// server and with a real SIGINT delivered to the process.
#include "cv-commands/api/interruptible_wait.hpp"

#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>

#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>

#include "corvalctl/console.hpp"
#include "corvalctl/transport.hpp"
#include "cv-commands/api/error.hpp"
#include "testing/fake_server.hpp"
#include "testing/manual_watcher.hpp"

namespace cv::shell {
namespace {

using commands::LongPollRace;
using commands::RaceOutcomeKind;
using commands::select_with_interrupt;
using testing::FakeServer;
using testing::Reply;

// Holds a reply back until released (or 10 s pass), like a server holding a long poll open.
struct HeldReply {
    std::mutex m;
    std::condition_variable cv;
    bool released = false;
    void wait() {
        std::unique_lock lock(m);
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return released; });
    }
    void release() {
        {
            std::lock_guard lock(m);
            released = true;
        }
        cv.notify_all();
    }
};

TEST(InterruptibleWait, CtrlCEndsAPendingLongPollAtOnce) {
    // Made before the server, so it outlives the server's thread, which may still be leaving the
    // handler when the test ends.
    HeldReply held;
    FakeServer server;
    server.route("GET", "/api/v1/suite-runs/r1", [&](const testing::RecordedRequest&) {
        ::kill(::getpid(), SIGINT);  // Ctrl-C while the server holds the poll open
        held.wait();
        return Reply::json(200, R"({"state":"running"})");
    });
    HttpTransport api(server.base_url(), "crv_t", std::nullopt);
    auto interrupt = make_signal_interrupt();
    auto watcher = interrupt->watch();
    std::mt19937 random(1);
    LongPollRace race;
    const auto start = std::chrono::steady_clock::now();
    const auto outcome = select_with_interrupt(race, api, "/api/v1/suite-runs/r1", *watcher, random);
    const auto took = std::chrono::steady_clock::now() - start;
    held.release();
    EXPECT_EQ(outcome.kind, RaceOutcomeKind::interrupted);
    EXPECT_TRUE(race.interrupt_done);
    EXPECT_FALSE(race.call_done);
    EXPECT_LT(took, std::chrono::seconds(5));
    // A race whose two branches have completed has nothing left to wait for.
    race.call_done = true;
    EXPECT_EQ(select_with_interrupt(race, api, "/api/v1/suite-runs/r1", *watcher, random).kind,
              RaceOutcomeKind::all_done);
}

TEST(InterruptibleWait, ReplyWithoutCtrlCIsTheCallsOutcomeWhateverTheDraw) {
    FakeServer server;
    server.route("GET", "/api/v1/suite-runs/r1", Reply::json(200, R"({"state":"finished"})"));
    server.route("GET", "/api/v1/suite-runs/gone",
                 Reply::json(404, R"({"title":"Not Found","code":"not_found"})"));
    HttpTransport api(server.base_url(), "crv_t", std::nullopt);
    auto interrupt = make_signal_interrupt();
    auto watcher = interrupt->watch();
    for (unsigned seed = 0; seed < 8; ++seed) {
        std::mt19937 random(seed);
        LongPollRace race;
        const auto outcome = select_with_interrupt(race, api, "/api/v1/suite-runs/r1", *watcher, random);
        ASSERT_EQ(outcome.kind, RaceOutcomeKind::call_done);
        EXPECT_EQ(outcome.value(), nlohmann::json::parse(R"({"state":"finished"})"));
        EXPECT_TRUE(race.call_done);
        EXPECT_FALSE(race.interrupt_done);
    }
    std::mt19937 random(0);
    LongPollRace race;
    const auto failed = select_with_interrupt(race, api, "/api/v1/suite-runs/gone", *watcher, random);
    ASSERT_EQ(failed.kind, RaceOutcomeKind::call_done);
    EXPECT_THROW(failed.value(), commands::ApiError);
}

using testing::ManualWatcher;

// A transport whose reply arrives together with Ctrl-C: both branches are ready at the next look.
class ReplyWithCtrlC final : public commands::ApiTransport {
  public:
    explicit ReplyWithCtrlC(ManualWatcher& watcher) : watcher_(watcher) {}
    std::optional<std::string> server_url() const override { return std::nullopt; }
    commands::ApiResponse send(const commands::ApiRequest&, const commands::Watcher*) override {
        watcher_.fire();
        return {200, {}, R"({"state":"finished"})"};
    }

  private:
    ManualWatcher& watcher_;
};

TEST(InterruptibleWait, ReplyAndCtrlCTogetherAreDecidedByTheDraw) {
    int interrupted = 0, done = 0;
    for (unsigned seed = 0; seed < 64; ++seed) {
        ManualWatcher watcher;
        ReplyWithCtrlC api(watcher);
        std::mt19937 random(seed);
        LongPollRace race;
        const auto outcome = select_with_interrupt(race, api, "/api/v1/suite-runs/r1", watcher, random);
        if (outcome.kind == RaceOutcomeKind::interrupted) {
            ++interrupted;
            EXPECT_FALSE(race.call_done);
        } else {
            ++done;
            EXPECT_EQ(outcome.value()["state"], "finished");
            EXPECT_FALSE(race.interrupt_done);
        }
    }
    EXPECT_GT(interrupted, 8);
    EXPECT_GT(done, 8);
}

}  // namespace
}  // namespace cv::shell
