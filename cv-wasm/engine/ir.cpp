/*
 * Gives the immediate words after a control opcode, excluding BrTable's entries; for later opcodes
 * it returns 0.
 */
#include "cv-wasm/engine/ir.hpp"

#include <iterator>

namespace cv::wasm::ir {

uint32_t immediate_count(Op op) noexcept {
    static constexpr uint8_t counts[] = {
#define CV_WASM_COUNT(name, n) n,
        CV_WASM_CONTROL_OPS(CV_WASM_COUNT)
#undef CV_WASM_COUNT
    };
    return op < std::size(counts) ? counts[op] : 0;
}

}  // namespace cv::wasm::ir
