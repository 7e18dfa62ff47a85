// Fixed-width SIMD: the type of every 0xFD-prefixed operation, and the interpreter's
// implementation of them. A v128 value takes two stack slots, the low 64 bits first.
#pragma once

#include <array>
#include <cstdint>

#include "cv-wasm/engine/module.hpp"

namespace cv::wasm::simd {

// Operands, result and immediates of one SIMD operation by sub-opcode.
struct Info {
    bool valid = false;
    uint8_t nin = 0;
    ValType in[3] = {ValType::Bottom, ValType::Bottom, ValType::Bottom};
    ValType out = ValType::Bottom;  // Bottom: no result
    uint8_t lanes = 0;              // a lane index immediate below this, when not 0
    uint8_t mem = 0;                // bytes accessed in memory, when not 0 (a memarg immediate)
};

inline constexpr uint32_t kConst = 12;
inline constexpr uint32_t kShuffle = 13;

// Info of `sub` (invalid for unknown operations and for v128.const and i8x16.shuffle, which
// have their own IR operations).
const Info& info(uint32_t sub) noexcept;

inline uint32_t slots(ValType t) noexcept {
    return t == ValType::Bottom ? 0 : slot_count(t);
}
inline uint32_t in_slots(const Info& i) noexcept {
    uint32_t n = 0;
    for (uint8_t k = 0; k < i.nin; ++k) n += slots(i.in[k]);
    return n;
}

// Runs a SIMD operation without memory access whose operands end just below `sp`; returns the
// new top of the stack.
uint64_t* exec(uint32_t sub, uint32_t lane, uint64_t* sp) noexcept;

// Runs a memory operation on `at` (already bounds-checked for info(sub).mem bytes); `args` points
// at its operands (the address first). Returns the new top of the stack.
uint64_t* exec_mem(uint32_t sub, uint32_t lane, uint8_t* at, uint64_t* args) noexcept;

// i8x16.shuffle with the 16 lane indices packed in four words.
uint64_t* shuffle(const uint32_t* lanes, uint64_t* sp) noexcept;

}  // namespace cv::wasm::simd
