// Implementation limits, checked when a module is compiled.
#pragma once

#include <cstdint>

namespace cv::wasm::limits {

inline constexpr uint64_t max_module_bytes = 256ull << 20;
inline constexpr uint32_t max_types = 1'000'000;
inline constexpr uint32_t max_functions = 1'000'000;
inline constexpr uint32_t max_imports = 100'000;
inline constexpr uint32_t max_exports = 1'000'000;
inline constexpr uint32_t max_globals = 1'000'000;
inline constexpr uint32_t max_tables = 100'000;
inline constexpr uint32_t max_segments = 1'000'000;
inline constexpr uint32_t max_segment_items = 10'000'000;
inline constexpr uint32_t max_params = 1000;
inline constexpr uint32_t max_results = 1000;
inline constexpr uint32_t max_locals = 50'000;
inline constexpr uint32_t max_br_table = 1'000'000;
inline constexpr uint32_t max_block_depth = 100'000;
// Run-time bounds of one execution.
inline constexpr uint32_t max_frames = 20'000;
inline constexpr uint64_t value_stack_slots = (8u << 20) / 8;  // 8 MiB of 8-byte slots

}  // namespace cv::wasm::limits
