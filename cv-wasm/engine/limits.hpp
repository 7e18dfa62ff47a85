// Implementation limits, checked when a module is compiled, and the memory and time a compile may
// take.
#pragma once

#include <atomic>
#include <cstdint>

namespace cv::wasm::limits {

// The outer bounds are those web engines publish for the modules they accept (types, functions,
// imports, exports, globals, data segments, tables, table elements, function body size, locals,
// parameters and results), or tighter ones.
inline constexpr uint64_t max_module_bytes = 256ull << 20;
inline constexpr uint32_t max_types = 1'000'000;
inline constexpr uint32_t max_functions = 1'000'000;
inline constexpr uint32_t max_imports = 100'000;
inline constexpr uint32_t max_exports = 100'000;
inline constexpr uint32_t max_globals = 1'000'000;
inline constexpr uint32_t max_tables = 100'000;
inline constexpr uint32_t max_segments = 1'000'000;
inline constexpr uint32_t max_data_segments = 100'000;
inline constexpr uint32_t max_segment_items = 10'000'000;
inline constexpr uint64_t max_table_elements = 10'000'000;
inline constexpr uint32_t max_function_bytes = 7'654'321;
inline constexpr uint32_t max_params = 1000;
inline constexpr uint32_t max_results = 1000;
inline constexpr uint32_t max_locals = 50'000;
inline constexpr uint32_t max_br_table = 1'000'000;
inline constexpr uint32_t max_block_depth = 100'000;
// Run-time bounds of one execution.
inline constexpr uint32_t max_frames = 20'000;
inline constexpr uint64_t value_stack_slots = (8u << 20) / 8;  // 8 MiB of 8-byte slots
// What a table element takes in a store.
inline constexpr uint64_t table_element_bytes = 8;

}  // namespace cv::wasm::limits

namespace cv::wasm {

// What one compile may spend: the bytes of everything the compiled module keeps (its code, the
// side tables of its functions, segments and declarations), and a deadline in epoch ticks.
struct CompileLimits {
    uint64_t memory_bytes = UINT64_MAX;
    const std::atomic<uint64_t>* epoch = nullptr;  // no deadline when null
    uint64_t deadline = UINT64_MAX;
};

// The bytes a compiled module holds, counted as it is built; a charge past the limit fails the
// compile. `check_deadline` fails it once the epoch has reached the deadline (a trap of kind
// Interrupt, as a run that reaches its deadline).
class CompileBudget {
  public:
    explicit CompileBudget(const CompileLimits& limits) : limits_(limits) {}
    void charge(uint64_t bytes);
    // Fails when `bytes` more, held for a while and then given back, would pass the limit.
    void check_room(uint64_t bytes) const;
    // Gives back bytes charged for something the module no longer holds.
    void release(uint64_t bytes) noexcept { used_ = bytes < used_ ? used_ - bytes : 0; }
    // What is left under the limit.
    uint64_t room() const noexcept {
        return used_ >= limits_.memory_bytes ? 0 : limits_.memory_bytes - used_;
    }
    uint64_t used() const noexcept { return used_; }
    void check_deadline() const;
    const CompileLimits& limits() const noexcept { return limits_; }

  private:
    CompileLimits limits_;
    uint64_t used_ = 0;
};

}  // namespace cv::wasm
