// One long-poll request raced against Ctrl-C: `suite run` follows a started run with GETs that the
// server holds open, and the user must be able to stop following (not cancel) the run at any time.
//
// The race is blocking: the request runs with the interrupt's watcher as its cancel, so the
// transfer and the client's retry waits end at once when Ctrl-C arrives; the request is then
// abandoned and the run on the server goes on. When the reply and Ctrl-C are both there, a random
// draw picks which one is reported, each with probability one half.
#pragma once

#include <exception>
#include <nlohmann/json.hpp>
#include <random>
#include <string>
#include <string_view>

#include "cv-commands/api/client.hpp"
#include "cv-commands/base/console.hpp"
#include "cv-commands/base/transport.hpp"

namespace cv::commands {

// The state of one race: which branch has completed. A completed branch is never polled again. A
// fresh race is made for every long-poll request.
struct LongPollRace {
    bool call_done = false;
    bool interrupt_done = false;
};

enum class RaceOutcomeKind {
    call_done,    // the request finished: `reply`, or `error` when it failed
    interrupted,  // Ctrl-C arrived first; the request was abandoned
    all_done,     // both branches had already completed: nothing left to wait for
};

struct RaceOutcome {
    RaceOutcomeKind kind = RaceOutcomeKind::all_done;
    nlohmann::json reply;
    std::exception_ptr error;  // the request's failure (an ApiError, a transport error)

    // The reply, or the request's failure thrown.
    const nlohmann::json& value() const;
};

// Waits for the first of: the GET of `path` (sent with `options`, its cancel replaced by
// `interrupt`) and Ctrl-C on `interrupt`. `random` draws which branch is looked at first.
RaceOutcome select_with_interrupt(LongPollRace& race, ApiTransport& api, std::string_view path,
                                  const Watcher& interrupt, std::mt19937& random, CallOptions options = {});

}  // namespace cv::commands
