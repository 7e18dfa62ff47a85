#include "cv-commands/api/interruptible_wait.hpp"

#include <chrono>
#include <optional>

namespace cv::commands {

using nlohmann::json;

const json& RaceOutcome::value() const {
    if (error) std::rethrow_exception(error);
    return reply;
}

RaceOutcome select_with_interrupt(LongPollRace& race, ApiTransport& api, std::string_view path,
                                  const Watcher& interrupt, std::mt19937& random, CallOptions options) {
    // The request's outcome once it has arrived (a reply or a failure), not yet reported.
    std::optional<RaceOutcome> arrived;
    std::bernoulli_distribution interrupt_first(0.5);
    for (;;) {
        if (race.call_done && race.interrupt_done) return {};
        // One look at both branches, in a random order; the first that is ready wins.
        const bool order = interrupt_first(random);
        for (int i = 0; i < 2; ++i) {
            const bool look_at_interrupt = (i == 0) == order;
            if (look_at_interrupt) {
                if (!race.interrupt_done && interrupt.fired()) {
                    race.interrupt_done = true;
                    return {RaceOutcomeKind::interrupted, nullptr, nullptr};
                }
            } else if (!race.call_done && arrived) {
                race.call_done = true;
                return std::move(*arrived);
            }
        }
        // Neither is ready: wait for one of them.
        if (!race.call_done && !arrived) {
            // A completed interrupt branch is not looked at again, so it no longer cancels.
            options.cancel = race.interrupt_done ? nullptr : &interrupt;
            try {
                arrived = RaceOutcome{RaceOutcomeKind::call_done, api_get_required_json(api, path, options),
                                      nullptr};
            } catch (const Interrupted&) {
                // Ctrl-C ended the transfer or a retry wait: the request is abandoned.
                if (!interrupt.fired()) throw;
            } catch (...) {
                arrived = RaceOutcome{RaceOutcomeKind::call_done, nullptr, std::current_exception()};
            }
        } else if (!race.interrupt_done) {
            try {
                sleep_for(std::chrono::hours(24 * 365), &interrupt);
            } catch (const Interrupted&) {
            }
        }
    }
}

}  // namespace cv::commands
