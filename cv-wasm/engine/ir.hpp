// The lowered instruction set the interpreter runs. Code is a stream of 32-bit words: an opcode
// followed by its immediates. Instructions name their operands as slots of the frame (an index
// from the frame base: the parameters and locals first, then the temporaries that hold the
// operand stack of the function body), so a `local.get` or a constant costs nothing and a
// result can go straight into a local. Every branch carries its resolved target, the height of
// the operand stack it leaves (`h`, a slot index) and where its kept values go. A branch back to
// a loop has kBackward set in its target word and checks the epoch deadline when taken.
#pragma once

#include <array>
#include <cstdint>

namespace cv::wasm::ir {

// X(name, immediates) for the control, variable, memory and table operations. The operations
// from MemorySize on work on the operand stack the old way: their first immediate is the slot
// index of its top (`h`), and they pop and push there. AddLoad is an i32.add of an immediate and
// an i32.load after it in one instruction.
#define CV_WASM_CONTROL_OPS(X)                                       \
    X(Unreachable, 0)                                                \
    X(Br, 2)           /* target h */                                \
    X(BrN, 4)          /* target h dst keep */                       \
    X(BrIf, 3)         /* target h cond */                           \
    X(BrIfN, 5)        /* target h cond dst keep */                  \
    X(BrUnless, 3)     /* target h cond */                           \
    X(BrTable, 3)      /* n h index, then n+1 x (target dst keep) */ \
    X(Return, 2)       /* keep src */                                \
    X(Call, 2)         /* function index, h (after the arguments) */ \
    X(CallIndirect, 4) /* type index, table index, h, index slot */  \
    X(LoopHead, 1)     /* h; the loop starts after it */             \
    X(Copy, 2)         /* dst src */                                 \
    X(Select, 4)       /* dst a b cond */                            \
    X(GlobalGet, 2)    /* dst global */                              \
    X(GlobalSet, 2)    /* global src */                              \
    X(Const32, 2)      /* dst value */                               \
    X(Const64, 3)      /* dst low high */                            \
    X(I32Load, 3)      /* dst address offset */                      \
    X(I64Load, 3)                                                    \
    X(I32Load8S, 3)                                                  \
    X(I32Load8U, 3)                                                  \
    X(I32Load16S, 3)                                                 \
    X(I32Load16U, 3)                                                 \
    X(I64Load8S, 3)                                                  \
    X(I64Load8U, 3)                                                  \
    X(I64Load16S, 3)                                                 \
    X(I64Load16U, 3)                                                 \
    X(I64Load32S, 3)                                                 \
    X(I64Load32U, 3)                                                 \
    X(I32Store, 3) /* address value offset */                        \
    X(I64Store, 3)                                                   \
    X(I32Store8, 3)                                                  \
    X(I32Store16, 3)                                                 \
    X(I64Store32, 3)                                                 \
    X(AddLoad, 6) /* sum a imm dst address offset */                 \
    X(MemorySize, 1)                                                 \
    X(MemoryGrow, 1)                                                 \
    X(MemoryInit, 2)                                                 \
    X(DataDrop, 2)                                                   \
    X(MemoryCopy, 1)                                                 \
    X(MemoryFill, 1)                                                 \
    X(TableGet, 2)                                                   \
    X(TableSet, 2)                                                   \
    X(TableSize, 2)                                                  \
    X(TableGrow, 2)                                                  \
    X(TableFill, 2)                                                  \
    X(TableCopy, 3)                                                  \
    X(TableInit, 3)                                                  \
    X(ElemDrop, 2)                                                   \
    X(RefIsNull, 1)                                                  \
    X(RefFunc, 2)                                                    \
    X(RefNull, 2)   /* h, reference type byte */                     \
    X(V128Const, 5) /* h, low word first */                          \
    X(Simd, 2)      /* h, sub-opcode | lane << 16 */                 \
    X(SimdMem, 3)   /* h, sub-opcode | lane << 16, offset */         \
    X(Shuffle, 5)   /* h, 16 lane bytes */                           \
    X(GlobalGet128, 2)                                               \
    X(GlobalSet128, 2)                                               \
    X(Select128, 1)

// clang-format off
// X(name, wasm opcode) for the numeric operations without immediates; 0xFC-prefixed ones use
// 0x100 + sub-opcode. Each takes `dst a` (unary) or `dst a b` (binary); the `Imm` form of a
// binary one takes `dst a` and the value of `b`: one word for i32 and f32 operands, else two
// words, the low one first.
#define CV_WASM_NUMERIC_OPS(X) \
    X(I32Eqz, 0x45) \
    X(I32Eq, 0x46) \
    X(I32Ne, 0x47) \
    X(I32LtS, 0x48) \
    X(I32LtU, 0x49) \
    X(I32GtS, 0x4A) \
    X(I32GtU, 0x4B) \
    X(I32LeS, 0x4C) \
    X(I32LeU, 0x4D) \
    X(I32GeS, 0x4E) \
    X(I32GeU, 0x4F) \
    X(I64Eqz, 0x50) \
    X(I64Eq, 0x51) \
    X(I64Ne, 0x52) \
    X(I64LtS, 0x53) \
    X(I64LtU, 0x54) \
    X(I64GtS, 0x55) \
    X(I64GtU, 0x56) \
    X(I64LeS, 0x57) \
    X(I64LeU, 0x58) \
    X(I64GeS, 0x59) \
    X(I64GeU, 0x5A) \
    X(F32Eq, 0x5B) \
    X(F32Ne, 0x5C) \
    X(F32Lt, 0x5D) \
    X(F32Gt, 0x5E) \
    X(F32Le, 0x5F) \
    X(F32Ge, 0x60) \
    X(F64Eq, 0x61) \
    X(F64Ne, 0x62) \
    X(F64Lt, 0x63) \
    X(F64Gt, 0x64) \
    X(F64Le, 0x65) \
    X(F64Ge, 0x66) \
    X(I32Clz, 0x67) \
    X(I32Ctz, 0x68) \
    X(I32Popcnt, 0x69) \
    X(I32Add, 0x6A) \
    X(I32Sub, 0x6B) \
    X(I32Mul, 0x6C) \
    X(I32DivS, 0x6D) \
    X(I32DivU, 0x6E) \
    X(I32RemS, 0x6F) \
    X(I32RemU, 0x70) \
    X(I32And, 0x71) \
    X(I32Or, 0x72) \
    X(I32Xor, 0x73) \
    X(I32Shl, 0x74) \
    X(I32ShrS, 0x75) \
    X(I32ShrU, 0x76) \
    X(I32Rotl, 0x77) \
    X(I32Rotr, 0x78) \
    X(I64Clz, 0x79) \
    X(I64Ctz, 0x7A) \
    X(I64Popcnt, 0x7B) \
    X(I64Add, 0x7C) \
    X(I64Sub, 0x7D) \
    X(I64Mul, 0x7E) \
    X(I64DivS, 0x7F) \
    X(I64DivU, 0x80) \
    X(I64RemS, 0x81) \
    X(I64RemU, 0x82) \
    X(I64And, 0x83) \
    X(I64Or, 0x84) \
    X(I64Xor, 0x85) \
    X(I64Shl, 0x86) \
    X(I64ShrS, 0x87) \
    X(I64ShrU, 0x88) \
    X(I64Rotl, 0x89) \
    X(I64Rotr, 0x8A) \
    X(F32Abs, 0x8B) \
    X(F32Neg, 0x8C) \
    X(F32Ceil, 0x8D) \
    X(F32Floor, 0x8E) \
    X(F32Trunc, 0x8F) \
    X(F32Nearest, 0x90) \
    X(F32Sqrt, 0x91) \
    X(F32Add, 0x92) \
    X(F32Sub, 0x93) \
    X(F32Mul, 0x94) \
    X(F32Div, 0x95) \
    X(F32Min, 0x96) \
    X(F32Max, 0x97) \
    X(F32Copysign, 0x98) \
    X(F64Abs, 0x99) \
    X(F64Neg, 0x9A) \
    X(F64Ceil, 0x9B) \
    X(F64Floor, 0x9C) \
    X(F64Trunc, 0x9D) \
    X(F64Nearest, 0x9E) \
    X(F64Sqrt, 0x9F) \
    X(F64Add, 0xA0) \
    X(F64Sub, 0xA1) \
    X(F64Mul, 0xA2) \
    X(F64Div, 0xA3) \
    X(F64Min, 0xA4) \
    X(F64Max, 0xA5) \
    X(F64Copysign, 0xA6) \
    X(I32WrapI64, 0xA7) \
    X(I32TruncF32S, 0xA8) \
    X(I32TruncF32U, 0xA9) \
    X(I32TruncF64S, 0xAA) \
    X(I32TruncF64U, 0xAB) \
    X(I64ExtendI32S, 0xAC) \
    X(I64ExtendI32U, 0xAD) \
    X(I64TruncF32S, 0xAE) \
    X(I64TruncF32U, 0xAF) \
    X(I64TruncF64S, 0xB0) \
    X(I64TruncF64U, 0xB1) \
    X(F32ConvertI32S, 0xB2) \
    X(F32ConvertI32U, 0xB3) \
    X(F32ConvertI64S, 0xB4) \
    X(F32ConvertI64U, 0xB5) \
    X(F32DemoteF64, 0xB6) \
    X(F64ConvertI32S, 0xB7) \
    X(F64ConvertI32U, 0xB8) \
    X(F64ConvertI64S, 0xB9) \
    X(F64ConvertI64U, 0xBA) \
    X(F64PromoteF32, 0xBB) \
    X(I32Extend8S, 0xC0) \
    X(I32Extend16S, 0xC1) \
    X(I64Extend8S, 0xC2) \
    X(I64Extend16S, 0xC3) \
    X(I64Extend32S, 0xC4) \
    X(I32TruncSatF32S, 0x100) \
    X(I32TruncSatF32U, 0x101) \
    X(I32TruncSatF64S, 0x102) \
    X(I32TruncSatF64U, 0x103) \
    X(I64TruncSatF32S, 0x104) \
    X(I64TruncSatF32U, 0x105) \
    X(I64TruncSatF64S, 0x106) \
    X(I64TruncSatF64U, 0x107) \

// X(name, condition on `a` and `b`) for the comparisons fused with a following branch:
// BrIf_<name> / BrUnless_<name> take `target h a b`, their `Imm` forms `target h a` and the
// value of `b` as above.
#define CV_WASM_COMPARE_OPS(X) \
    X(I32Eq, num::u32(a) == num::u32(b)) \
    X(I32Ne, num::u32(a) != num::u32(b)) \
    X(I32LtS, num::s32(a) < num::s32(b)) \
    X(I32LtU, num::u32(a) < num::u32(b)) \
    X(I32GtS, num::s32(a) > num::s32(b)) \
    X(I32GtU, num::u32(a) > num::u32(b)) \
    X(I32LeS, num::s32(a) <= num::s32(b)) \
    X(I32LeU, num::u32(a) <= num::u32(b)) \
    X(I32GeS, num::s32(a) >= num::s32(b)) \
    X(I32GeU, num::u32(a) >= num::u32(b)) \
    X(I64Eq, a == b) \
    X(I64Ne, a != b) \
    X(I64LtS, num::s64(a) < num::s64(b)) \
    X(I64LtU, a < b) \
    X(I64GtS, num::s64(a) > num::s64(b)) \
    X(I64GtU, a > b) \
    X(I64LeS, num::s64(a) <= num::s64(b)) \
    X(I64LeU, a <= b) \
    X(I64GeS, num::s64(a) >= num::s64(b)) \
    X(I64GeU, a >= b) \
// clang-format on

enum Op : uint32_t {
#define CV_WASM_ENUM(name, n) name,
#define CV_WASM_ENUM_IMM(name, n) name##Imm,
#define CV_WASM_ENUM_BR(name, e) BrIf_##name, BrIf_##name##Imm, BrUnless_##name, BrUnless_##name##Imm,
    CV_WASM_CONTROL_OPS(CV_WASM_ENUM) CV_WASM_NUMERIC_OPS(CV_WASM_ENUM) CV_WASM_NUMERIC_OPS(CV_WASM_ENUM_IMM)
        CV_WASM_COMPARE_OPS(CV_WASM_ENUM_BR)
#undef CV_WASM_ENUM
#undef CV_WASM_ENUM_IMM
#undef CV_WASM_ENUM_BR
            OpCount
};

inline constexpr uint32_t kNumericCount = 0
#define CV_WASM_ONE(name, n) +1
    CV_WASM_NUMERIC_OPS(CV_WASM_ONE)
#undef CV_WASM_ONE
    ;
inline constexpr uint32_t kFirstNumeric = I32Eqz;
inline constexpr uint32_t kFirstImm = I32EqzImm;
inline constexpr uint32_t kFirstBranch = BrIf_I32Eq;
inline constexpr uint32_t kBackward = 0x80000000u;

// Words of the immediate operand of each numeric operation's `Imm` form, by `op - kFirstNumeric`.
inline constexpr auto kImmWords = [] {
    std::array<uint8_t, kNumericCount> t{};
    uint32_t i = 0;
    const auto narrow = [](uint32_t code) {
        return (code >= 0x46 && code <= 0x4F) || (code >= 0x5B && code <= 0x60) || (code >= 0x6A && code <= 0x78) ||
               (code >= 0x92 && code <= 0x98);
    };
#define CV_WASM_WORDS(name, code) t[i++] = narrow(code) ? 1 : 2;
    CV_WASM_NUMERIC_OPS(CV_WASM_WORDS)
#undef CV_WASM_WORDS
    return t;
}();
inline constexpr uint32_t imm_words(uint32_t op) {
    return kImmWords[op - kFirstNumeric];
}

}  // namespace cv::wasm::ir
