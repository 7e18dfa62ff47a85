// One sandboxed run of a plug-in module, the plug-in protocol's constants and the RFC 3339 time
// functions the plug-in requests use.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

#include "cv-wasm/sandbox.hpp"

namespace cv::wasm {

inline constexpr uint32_t HOST_ABI = 1;
inline constexpr uint64_t kStderrCapacity = 65536;

// The bytes every random source of a run cycles through, from the start in every run.
inline constexpr std::array<uint8_t, 32> RANDOM_SEED = {0,  1,  2,  3,  4,  5,  6,  7,  8,  9,  10,
                                                        11, 12, 13, 14, 15, 16, 17, 18, 19, 20, 21,
                                                        22, 23, 24, 25, 26, 27, 28, 29, 30, 31};

// Seconds and nanoseconds since the Unix epoch; before 1970 both are negative or zero.
struct Instant {
    int64_t secs = 0;
    int32_t nanos = 0;
    bool operator==(const Instant&) const = default;
};

// A strict RFC 3339 instant ("2024-01-01T00:00:00.5+02:00"). Throws WasmError InvalidRequest
// "default_time {text}: {reason}".
Instant parse_default_time(std::string_view text);
// UTC, "Z", the fraction only when not zero and without trailing zeros.
std::string format_rfc3339(int64_t secs, int32_t nanos);
// The frozen wall clock of a run in nanoseconds since the epoch: 0 before 1970, saturated at the
// largest WASI timestamp.
uint64_t timestamp_from_parts(int64_t secs, int32_t nanos);

// The deadline of a run in epoch ticks of 10 ms: max(1, whole milliseconds / 10).
uint64_t deadline_ticks(Duration timeout);

// Runs the module once with `request` on its standard input and the wall clock frozen at
// (secs, nanos), and classifies the outcome. Returns what the module wrote to its standard output
// when it ended well; throws WasmError otherwise.
std::string run_wasm_module(const WasmRuntime& runtime, const ModuleSource& source,
                            std::span<const uint8_t> request, int64_t secs, int32_t nanos);

}  // namespace cv::wasm
