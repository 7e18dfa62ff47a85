// One sandboxed run: pipes, WASI context, store with limits and deadline, the call of "_start",
// and the classification of how it ended. Also the RFC 3339 functions of the requests.
#include "cv-wasm/run.hpp"

#include "cv-core/text.hpp"
#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/wasi.hpp"

namespace cv::wasm {

namespace {

using i128 = __int128;
// Runs a module once over in-memory streams and turns the way it ended into its output or a
// WasmError; it also reads and writes the RFC 3339 times that set the run's clock. A run checks
// the request's size, resolves the module, fills a WASI context, then instantiates and calls the
// start function in a store with limits. The context is declared outside the store's block, so its
// output can be read once the store is gone. Times are worked out in 128-bit nanoseconds, scaled
// by this constant.
constexpr int64_t kNanos = 1'000'000'000;

// Days since 1970-01-01. The year is taken to begin in March, which puts the leap day last, and is
// split into 400-year eras of 146,097 days. For 1970-01-01 the year becomes 1969, era 4, year 369
// of it, day 306 of that year; 584,388 + 135,080 - 719,468 gives 0.
int64_t days_from_civil(int64_t y, unsigned m, unsigned d) {
    y -= m <= 2;
    // Rounds down for negative years too: year -1 belongs to era -1, where plain division would
    // give 0.
    const int64_t era = (y >= 0 ? y : y - 399) / 400;
    const auto yoe = static_cast<unsigned>(y - era * 400);
    const unsigned doy = (153 * (m > 2 ? m - 3 : m + 9) + 2) / 5 + d - 1;
    const unsigned doe = yoe * 365 + yoe / 4 - yoe / 100 + doy;
    return era * 146097 + static_cast<int64_t>(doe) - 719468;
}

// The inverse of days_from_civil. Day 0 gives era 4, day 135,080 of it, year 369 and day 306, so
// March-based month 10, which is January; the last line then moves 1969 on to 1970.
void civil_from_days(int64_t z, int64_t& y, unsigned& m, unsigned& d) {
    z += 719468;
    const int64_t era = (z >= 0 ? z : z - 146096) / 146097;
    const auto doe = static_cast<unsigned>(z - era * 146097);
    const unsigned yoe = (doe - doe / 1460 + doe / 36524 - doe / 146096) / 365;
    y = static_cast<int64_t>(yoe) + era * 400;
    const unsigned doy = doe - (365 * yoe + yoe / 4 - yoe / 100);
    const unsigned mp = (5 * doy + 2) / 153;
    d = doy - (153 * mp + 2) / 5 + 1;
    m = mp < 10 ? mp + 3 : mp - 9;
    y += m <= 2;
}

bool leap(int64_t y) {
    return (y % 4 == 0 && y % 100 != 0) || y % 400 == 0;
}

// Reads the text once from left to right, with pos_ at the next unread character, so an object
// serves for one parse. Any fault is thrown as std::invalid_argument, which parse_default_time
// turns into an invalid request.
class TimeParser {
  public:
    explicit TimeParser(std::string_view s) : s_(s) {}
    Instant parse() {
        const int64_t year = digits(4);
        expect('-');
        const int64_t month = digits(2);
        expect('-');
        const int64_t day = digits(2);
        if (pos_ >= s_.size()) fail("premature end of input");
        if (s_[pos_] != 'T' && s_[pos_] != 't') fail("expected 'T' between date and time");
        ++pos_;
        const int64_t hour = digits(2);
        expect(':');
        const int64_t minute = digits(2);
        expect(':');
        const int64_t second = digits(2);
        int64_t frac = 0;
        if (pos_ < s_.size() && s_[pos_] == '.') {
            ++pos_;
            int n = 0;
            while (pos_ < s_.size() && s_[pos_] >= '0' && s_[pos_] <= '9') {
                // Digits past the ninth are read but dropped, without rounding. For ".25" frac is
                // 25 after two digits, and the seven multiplications below make it 250,000,000.
                if (n < 9) frac = frac * 10 + (s_[pos_] - '0');
                ++n;
                ++pos_;
            }
            if (n == 0) fail("expected digits after '.'");
            for (; n < 9; ++n) frac *= 10;
        }
        int64_t offset = 0;
        if (pos_ >= s_.size()) fail("premature end of input: missing offset");
        const char c = s_[pos_++];
        if (c == 'Z' || c == 'z') {
            offset = 0;
        } else if (c == '+' || c == '-') {
            const int64_t oh = digits(2);
            expect(':');
            const int64_t om = digits(2);
            if (oh > 23 || om > 59) fail("offset out of range");
            // Seconds east of UTC, subtracted further down: 01:00 at +02:00 is 7,200 seconds less,
            // 23:00 UTC of the day before.
            offset = (oh * 60 + om) * 60 * (c == '-' ? -1 : 1);
        } else {
            fail("expected 'Z' or a numeric offset");
        }
        if (pos_ != s_.size()) fail("trailing input");
        static constexpr int kDays[] = {31, 28, 31, 30, 31, 30, 31, 31, 30, 31, 30, 31};
        // Must come before the table is indexed with the month.
        if (month < 1 || month > 12) fail("month out of range");
        const int64_t mdays = kDays[month - 1] + (month == 2 && leap(year) ? 1 : 0);
        if (day < 1 || day > mdays) fail("day out of range");
        // A leap second written as 60 is refused.
        if (hour > 23 || minute > 59 || second > 59) fail("time out of range");
        const i128 secs = static_cast<i128>(days_from_civil(year, static_cast<unsigned>(month),
                                                            static_cast<unsigned>(day))) *
                              86400 +
                          hour * 3600 + minute * 60 + second - offset;
        // Needs the 128 bits: year 9999 lies about 2.5e20 ns after 1970, and 64 signed bits end
        // near 9.2e18.
        const i128 total = secs * kNanos + frac;
        // Division rounds toward zero, so before 1970 both parts are zero or negative:
        // 1969-12-31T23:59:58.5Z gives -1 second and -500,000,000 nanoseconds.
        return Instant{static_cast<int64_t>(total / kNanos), static_cast<int32_t>(total % kNanos)};
    }

  private:
    [[noreturn]] void fail(const std::string& why) { throw std::invalid_argument(why); }
    int64_t digits(int n) {
        int64_t v = 0;
        for (int i = 0; i < n; ++i) {
            if (pos_ >= s_.size()) fail("premature end of input");
            const char c = s_[pos_++];
            // pos_ has already moved past the character, so the position reported counts from 1,
            // as in expect.
            if (c < '0' || c > '9') fail("expected a digit at position " + std::to_string(pos_));
            v = v * 10 + (c - '0');
        }
        return v;
    }
    void expect(char c) {
        if (pos_ >= s_.size()) fail("premature end of input");
        if (s_[pos_] != c) fail(std::string("expected '") + c + "' at position " + std::to_string(pos_ + 1));
        ++pos_;
    }
    std::string_view s_;
    size_t pos_ = 0;
};

// The first error of the chain of kind EngineError that has `field` set.
template <class F>
const EngineError* find_in_chain(const cv::Error& e, F has) {
    for (const cv::Error* p = &e; p; p = p->cause())
        if (auto* ee = dynamic_cast<const EngineError*>(p); ee && has(*ee)) return ee;
    return nullptr;
}

}  // namespace

Instant parse_default_time(std::string_view text) {
    try {
        return TimeParser(text).parse();
    } catch (const std::invalid_argument& e) {
        throw WasmError::invalid_request("default_time " + std::string(text) + ": " + e.what());
    }
}

std::string format_rfc3339(int64_t secs, int32_t nanos) {
    const i128 total = static_cast<i128>(secs) * kNanos + nanos;
    i128 s = total / kNanos;
    i128 ns = total % kNanos;
    // Brings the fraction into 0 to 999,999,999 by borrowing a second: -1 and -500,000,000 become
    // -2 and 500,000,000. The time of day below borrows a day in the same way, so -2 seconds is
    // 23:59:58 on the day before.
    if (ns < 0) {
        ns += kNanos;
        s -= 1;
    }
    i128 days = s / 86400;
    i128 rem = s % 86400;
    if (rem < 0) {
        rem += 86400;
        days -= 1;
    }
    int64_t y;
    unsigned m, d;
    civil_from_days(static_cast<int64_t>(days), y, m, d);
    const auto r = static_cast<int>(rem);
    char buf[64];
    std::snprintf(buf, sizeof buf, "%04lld-%02u-%02uT%02d:%02d:%02d", static_cast<long long>(y), m, d,
                  r / 3600, r / 60 % 60, r % 60);
    std::string out = buf;
    // Nine digits with the trailing zeros cut, so 250,000,000 ns prints as .25. The digits are not
    // all zero here, which ends the cutting.
    if (ns != 0) {
        std::snprintf(buf, sizeof buf, "%09d", static_cast<int>(ns));
        std::string f = buf;
        while (f.back() == '0') f.pop_back();
        out += "." + f;
    }
    return out + "Z";
}

uint64_t timestamp_from_parts(int64_t secs, int32_t nanos) {
    // The WASI clock is unsigned, so an instant before 1970 stands at 0, and one too late for 64
    // bits at the largest value.
    if (secs < 0 || nanos < 0) return 0;
    const unsigned __int128 total =
        static_cast<unsigned __int128>(secs) * kNanos + static_cast<uint32_t>(nanos);
    return total > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(total);
}

uint64_t deadline_ticks(Duration timeout) {
    const unsigned __int128 ms =
        static_cast<unsigned __int128>(timeout.secs) * 1000 + timeout.nanos / 1'000'000;
    // Ticks of 10 ms, rounded down: 2.509 s is 2,509 ms and 250 ticks. A timeout under 10 ms still
    // gets one tick.
    const unsigned __int128 ticks = ms / 10;
    if (ticks == 0) return 1;
    return ticks > UINT64_MAX ? UINT64_MAX : static_cast<uint64_t>(ticks);
}

std::string run_wasm_module(const WasmRuntime& runtime, const ModuleSource& source,
                            std::span<const uint8_t> request, int64_t secs, int32_t nanos) {
    const SandboxOptions& opt = runtime.options();
    // Checked before the module is resolved, so a request that is too large causes no compile.
    if (request.size() > opt.request_limit)
        throw WasmError::invalid_request("request larger than " + std::to_string(opt.request_limit) +
                                         " bytes");
    const std::shared_ptr<const LinkedModule> linked = runtime.resolve_wasm_module(source);

    WasiConfig config;
    config.args = {"module"};
    config.stdin_bytes.assign(request.begin(), request.end());
    config.stdout_limit = opt.stdout_limit;
    config.stderr_limit = kStderrCapacity;
    config.realtime_ns = timestamp_from_parts(secs, nanos);
    WasiContext wasi(std::move(config));

    std::shared_ptr<const cv::Error> failure;
    {
        Store store(runtime.engine(), StoreLimits{opt.memory_limit, 1, 4, 1});
        // Set before instantiation, so the time limit covers that as well as the call.
        store.set_epoch_deadline(deadline_ticks(opt.timeout));
        if (opt.fuel) {
            try {
                store.set_fuel(*opt.fuel);
            } catch (const EngineError& e) {
                throw WasmError::instantiate(e.message());
            }
        }
        try {
            Instance& instance = instantiate_wasi(store, *linked, wasi);
            FuncInst* start = get_typed_func_void(instance, "_start");
            store.call(start, {});
        } catch (const cv::Error&) {
            // Kept past the catch and the end of the store, since the outcome is judged only after
            // both.
            failure = cv::current_error();
        }
    }  // the store and the module's memory are gone before the outcome is read

    if (failure) {
        auto stderr_text = [&] { return cv::lossy_utf8(wasi.stderr_bytes()); };
        // An exit code is looked for first and settles the matter: exit 0 arrives as an error too,
        // but counts as success and goes on to return the output.
        if (auto* e = find_in_chain(*failure, [](const EngineError& x) { return x.exit_code.has_value(); })) {
            if (*e->exit_code != 0) throw WasmError::exit(*e->exit_code, stderr_text());
        } else if (auto* t = find_in_chain(*failure, [](const EngineError& x) { return x.trap.has_value(); });
                   t && *t->trap == TrapCode::Interrupt) {
            throw WasmError::timeout(opt.timeout);
        } else if (t && *t->trap == TrapCode::OutOfFuel) {
            throw WasmError::out_of_fuel();
        } else {
            // Any other trap, and errors that carry neither trap nor exit code, with what the
            // module wrote to standard error.
            throw WasmError::trap(failure->full_text(), stderr_text());
        }
    }
    return wasi.stdout_bytes();
}

}  // namespace cv::wasm
