/*
 * Gives a byte source its default line and hidden reads, both built on the virtual read_to_string,
 * and provides a sleep that a watcher can cut short. The sleep fixes one deadline on the steady
 * clock and loops until it has passed, so early wake-ups neither shorten nor lengthen the wait.
 */
#include "cv-commands/base/console.hpp"

#include <poll.h>
#include <time.h>

#include <algorithm>
#include <cerrno>

namespace cv::commands {

std::string Reader::read_line() {
    // Input is consumed to its end and the text after the first line feed is dropped: "a\nb" gives
    // "a\n".
    std::string text = read_to_string();
    if (const auto lf = text.find('\n'); lf != std::string::npos) text.resize(lf + 1);
    return text;
}

std::string Reader::read_hidden(Writer& err, std::string_view prompt, Interrupt*, HiddenRead until) {
    err.write_all(prompt);
    std::string text = until == HiddenRead::line ? read_line() : read_to_string();
    err.write_all("\n");
    return text;
}

void sleep_for(std::chrono::nanoseconds duration, const Watcher* cancel) {
    using clock = std::chrono::steady_clock;
    // Tested before the duration, so even a zero wait reports a Ctrl-C that has already come.
    if (cancel != nullptr && cancel->fired()) throw Interrupted();
    if (duration <= std::chrono::nanoseconds::zero()) return;
    const auto deadline = clock::now() + duration;
    for (;;) {
        const auto left = deadline - clock::now();
        if (left <= clock::duration::zero()) return;
        if (cancel == nullptr) {
            const auto secs = std::chrono::duration_cast<std::chrono::seconds>(left);
            timespec ts{};
            ts.tv_sec = static_cast<time_t>(secs.count());
            ts.tv_nsec =
                static_cast<long>(std::chrono::duration_cast<std::chrono::nanoseconds>(left - secs).count());
            nanosleep(&ts, nullptr);  // an interrupted sleep goes round again with the time left
            continue;
        }
        // poll counts whole milliseconds: round up so the wait is never cut short.
        const auto ms = std::chrono::ceil<std::chrono::milliseconds>(left).count();
        pollfd p{cancel->fd(), POLLIN, 0};
        // The one-hour cap keeps the count within int; a 90-minute wait polls twice.
        const int n = ::poll(&p, 1, static_cast<int>(std::min<long long>(ms, 1000 * 60 * 60)));
        if ((n > 0 && (p.revents & POLLIN) != 0) || cancel->fired()) throw Interrupted();
        // A positive count here means error flags without POLLIN, which would make every further
        // poll return at once.
        if ((n < 0 && errno != EINTR) || n > 0) {
            // The watcher's descriptor is unusable: fall back to an uninterruptible wait.
            sleep_for(deadline - clock::now(), nullptr);
            return;
        }
    }
}

}  // namespace cv::commands
