// Numeric semantics of WebAssembly on 8-byte slots, and the interpreter cases built from them.
// Floats are kept as their bit patterns; i32 values are stored zero-extended.
#pragma once

#include <bit>
#include <cmath>
#include <cstdint>
#include <limits>
#include <optional>

#include "cv-wasm/engine/module.hpp"

namespace cv::wasm::num {

// Converts between raw 8-byte operand slots and typed C++ values, and supplies the float and
// conversion operations whose C++ counterparts differ from WebAssembly's rules. A typical
// interpreter case reads its operands through a typed view, computes, and packs the result back
// into a slot, so the packing step is what restores the slot format. The float-to-int templates
// instead report through an optional trap code and write the slot through `out`, a shape that the
// trapping and saturating forms share so that both plug into `CV_CONV`. The functions keep no
// state, and the macro at the end ties them to the opcodes.
inline float f32(uint64_t v) {
    // `std::bit_cast` needs source and target of equal size, so the slot is first narrowed to its
    // low 32 bits; the upper half has no influence on the float.
    return std::bit_cast<float>(static_cast<uint32_t>(v));
}
// An f64 fills the whole slot, so no narrowing is needed and each of the 64 bits, NaN payload
// included, comes through unchanged.
inline double f64(uint64_t v) {
    return std::bit_cast<double>(v);
}
// Overload resolution picks the slot format from the argument type, so an f32 result must really
// be a `float` here; a `double` would select the other overload and store a 64-bit pattern. The
// 32-bit pattern widens with zeros: 1.0f becomes 0x000000003F800000.
inline uint64_t bits(float f) {
    return std::bit_cast<uint32_t>(f);
}
// The f64 counterpart: 1.0 becomes 0x3FF0000000000000, using the full slot.
inline uint64_t bits(double d) {
    return std::bit_cast<uint64_t>(d);
}
// Reduces a value modulo 2^32 and clears the upper half, which lets i32 arithmetic run in 64 bits
// and be cut down afterwards. For 0 - 1 the 64-bit result is all ones and this returns
// 0x00000000FFFFFFFF. The return type is still 64 bits wide, so operations that depend on the
// operand width, such as counting leading zeros or rotating, cast to `uint32_t` themselves.
inline uint64_t u32(uint64_t v) {
    return static_cast<uint32_t>(v);
}
// Signed view of an i32 slot: 0xFFFFFFFF reads as -1. A negative result computed from it has to go
// back through `uint32_t` before it is stored, because widening an `int32_t` directly would fill
// the upper half with sign bits and break the zero-extended form.
inline int32_t s32(uint64_t v) {
    return static_cast<int32_t>(static_cast<uint32_t>(v));
}
// Same bits read as two's complement, so a slot of all ones is -1. Signed comparisons, division,
// remainder and right shift need this view; addition, subtraction and multiplication give the same
// bits either way and work on the raw slots.
inline int64_t s64(uint64_t v) {
    return static_cast<int64_t>(v);
}
// Comparisons yield an i32 of 0 or 1 whatever the operand type, and this produces that slot. The
// interpreter cases must write it as `num::b`, since a plain `b` there is the second operand.
inline uint64_t b(bool v) {
    return v ? 1 : 0;
}

// WebAssembly's minimum differs from `std::fmin`, which returns the other operand when just one is
// NaN: here a NaN on either side gives NaN, and -0 counts as smaller than +0.
template <class F>
F fmin(F a, F b) {
    // The addition yields a NaN if either operand is one. Without this test a NaN in `a` would be
    // lost: for `fmin(NaN, 1)` the comparison `a < b` is false and the last line would return 1.
    if (std::isnan(a) || std::isnan(b)) return a + b;
    // Zeros of both signs compare equal, so `<` cannot order them and would always hand back `b`.
    // Looking at the sign of `a` fixes that: for (-0, +0) it returns `a`, for (+0, -0) it returns
    // `b`, and with equal signs either choice is the same.
    if (a == 0 && b == 0) return std::signbit(a) ? a : b;
    // By now the operands are ordered and not both zero, so a plain comparison is exact,
    // infinities included.
    return a < b ? a : b;
}
// The mirror of `fmin`: NaN on either side wins, and +0 counts as larger than -0.
template <class F>
F fmax(F a, F b) {
    // Must come before the comparison, as in `fmin`: `NaN > 1` is false, so the last line would
    // return 1 instead of a NaN.
    if (std::isnan(a) || std::isnan(b)) return a + b;
    // The choice is the reverse of the one in `fmin`: if `a` is negative zero, `b` is at least as
    // large, otherwise `a` is already +0. For (+0, -0) the comparison below would wrongly give -0.
    if (a == 0 && b == 0) return std::signbit(a) ? b : a;
    return a > b ? a : b;
}
// Takes the magnitude from `a` and the sign from `b` by integer masks, so no float operation can
// alter a NaN's payload. With `a` = 0x3F800000 (1.0) and `b` = 0x80000000 (-0.0) the result is
// 0xBF800000 (-1.0).
inline uint64_t copysign32(uint64_t a, uint64_t b) {
    // Both masks are 32-bit unsigned constants that widen with zeros, so the result's upper half
    // is zero without a further cut.
    return (a & 0x7FFFFFFFu) | (b & 0x80000000u);
}
// The same on the full slot, with the sign in bit 63. The `ull` constants keep the masks 64 bits
// wide.
inline uint64_t copysign64(uint64_t a, uint64_t b) {
    return (a & 0x7FFFFFFFFFFFFFFFull) | (b & 0x8000000000000000ull);
}
// Rounding that turns a signalling NaN into a quiet one, as arithmetic does.
template <class F>
F nearest(F x) {
    // `std::nearbyint` follows the current rounding mode. WebAssembly wants ties to go to the even
    // integer, which is the default mode: 2.5 gives 2 and 3.5 gives 4. `std::round` would not do,
    // as it moves ties away from zero and gives 3 for 2.5. Code that changes the rounding mode on
    // this thread would change this result.
    return std::isnan(x) ? x + x : std::nearbyint(x);
}
// Rounds toward positive infinity and keeps the sign of a zero result, so -0.5 gives -0.0.
template <class F>
F ceil(F x) {
    // The `std::` prefix matters: inside this namespace an unqualified `ceil` would find this
    // template and recurse without end. The NaN test guards `x + x`, which would double an
    // ordinary number.
    return std::isnan(x) ? x + x : std::ceil(x);
}
// Rounds toward negative infinity: -0.5 gives -1.0, while -0.0 stays -0.0.
template <class F>
F floor(F x) {
    // As in `ceil`, the qualified name is what reaches the library function.
    return std::isnan(x) ? x + x : std::floor(x);
}
// Rounds toward zero and stays a float, so -0.9 gives -0.0. It is a separate thing from `trunc`
// below, which converts to an integer slot and can trap.
template <class F>
F truncate(F x) {
    return std::isnan(x) ? x + x : std::trunc(x);
}

// Trapping float-to-int conversions: a trap code, or the value in `out`.
template <class I, class F>
std::optional<TrapCode> trunc(F x, uint64_t& out) {
    // NaN has to be caught first. It compares false with both bounds, so it would pass the range
    // check below and reach the integer cast, where the behaviour is undefined. It also has a trap
    // code of its own, distinct from the one for values out of range.
    if (std::isnan(x)) return TrapCode::BadConversionToInteger;
    // The fraction is dropped before the range check, because the limits apply to the truncated
    // value. An f64 of 2147483647.9 becomes 2147483647 and is a valid i32, and -0.9 becomes -0.0
    // and is a valid 0 for an unsigned target.
    const F t = std::trunc(x);
    constexpr int bits_n = sizeof(I) * 8;
    if constexpr (std::is_signed_v<I>) {
        // The bounds are powers of two, which `float` and `double` hold exactly. The largest
        // integer often cannot be held: 2147483647 as a `float` rounds up to 2147483648. That is
        // why the upper bound is one past the maximum and is compared with `>=`, while the lower
        // bound is itself a valid value.
        const F lo = -std::ldexp(F(1), bits_n - 1), hi = std::ldexp(F(1), bits_n - 1);
        // For i32, -2147483648.0 passes and 2147483648.0 traps. Infinities fail one of the two
        // tests and so end as an overflow too.
        if (t < lo || t >= hi) return TrapCode::IntegerOverflow;
        // The cast is defined only for values that fit in `I`, which the check above has just
        // established.
        const I v = static_cast<I>(t);
        // An i32 goes through `uint32_t` so that its upper half is zero: -1 is stored as
        // 0x00000000FFFFFFFF. For i64 the same value fills the slot with ones.
        out = sizeof(I) == 4 ? static_cast<uint32_t>(v) : static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
        // Gives 2^32 or 2^64. The second does not fit in any 64-bit integer, so the bound is
        // computed as a float rather than by an integer shift.
        const F hi = std::ldexp(F(1), bits_n);
        // -0.0 is not less than 0, so inputs between -1 and 0 pass and convert to 0, while -1.0
        // and below trap.
        if (t < 0 || t >= hi) return TrapCode::IntegerOverflow;
        // `I` is unsigned here, so widening it to the slot adds zeros and needs no extra cast.
        out = static_cast<I>(t);
    }
    // An empty result means success. On the trapping paths `out` has not been written, so a caller
    // must look at the returned code before using the value.
    return std::nullopt;
}
// The saturating form clamps where `trunc` traps. It returns an empty optional on each path, and
// keeps that return type so that it can be used in the same `CV_CONV` cases as `trunc`.
template <class I, class F>
std::optional<TrapCode> trunc_sat(F x, uint64_t& out) {
    constexpr int bits_n = sizeof(I) * 8;
    // NaN has no nearest bound and is defined to give 0. Like in `trunc`, it must be handled
    // before the range tests, which it would slip through on its way to an undefined cast.
    if (std::isnan(x)) {
        out = 0;
        return std::nullopt;
    }
    const F t = std::trunc(x);
    I v;
    if constexpr (std::is_signed_v<I>) {
        // The same exact power-of-two bounds as in `trunc`, with the upper one exclusive.
        const F lo = -std::ldexp(F(1), bits_n - 1), hi = std::ldexp(F(1), bits_n - 1);
        // Only the selected arm is evaluated, so the cast never sees a value out of range. For
        // i32, 3e9 gives 2147483647, -3e9 gives -2147483648, and the infinities clamp in the same
        // way.
        v = t < lo    ? std::numeric_limits<I>::min()
            : t >= hi ? std::numeric_limits<I>::max()
                      : static_cast<I>(t);
        // Clamped values need the zero-extended form as well: the i32 minimum is stored as
        // 0x0000000080000000, not with its sign spread over the upper half.
        out = sizeof(I) == 4 ? static_cast<uint32_t>(v) : static_cast<uint64_t>(static_cast<int64_t>(v));
    } else {
        const F hi = std::ldexp(F(1), bits_n);
        // Everything below zero clamps to 0 and everything from 2^n up to the maximum: for a
        // 32-bit target, -5.0 gives 0 and 5e9 gives 4294967295. The bound `hi` must not reach the
        // cast, since it is one more than `I` can hold.
        v = t < 0 ? 0 : t >= hi ? std::numeric_limits<I>::max() : static_cast<I>(t);
        out = v;
    }
    // Unlike in `trunc`, `out` has been written on every path that returns.
    return std::nullopt;
}

}  // namespace cv::wasm::num

// The numeric cases of the interpreter loop, written with CV_UN/CV_BIN/CV_BIN_TRAP/CV_CONV, which
// the loop defines (operands `a`, `b` are raw slots).
#define CV_NUMERIC_CASES                                                                                  \
    CV_UN(I32Eqz, num::b(num::u32(a) == 0))                                                               \
    CV_BIN(I32Eq, num::b(num::u32(a) == num::u32(b)))                                                     \
    CV_BIN(I32Ne, num::b(num::u32(a) != num::u32(b)))                                                     \
    CV_BIN(I32LtS, num::b(num::s32(a) < num::s32(b)))                                                     \
    CV_BIN(I32LtU, num::b(num::u32(a) < num::u32(b)))                                                     \
    CV_BIN(I32GtS, num::b(num::s32(a) > num::s32(b)))                                                     \
    CV_BIN(I32GtU, num::b(num::u32(a) > num::u32(b)))                                                     \
    CV_BIN(I32LeS, num::b(num::s32(a) <= num::s32(b)))                                                    \
    CV_BIN(I32LeU, num::b(num::u32(a) <= num::u32(b)))                                                    \
    CV_BIN(I32GeS, num::b(num::s32(a) >= num::s32(b)))                                                    \
    CV_BIN(I32GeU, num::b(num::u32(a) >= num::u32(b)))                                                    \
    CV_UN(I64Eqz, num::b(a == 0))                                                                         \
    CV_BIN(I64Eq, num::b(a == b))                                                                         \
    CV_BIN(I64Ne, num::b(a != b))                                                                         \
    CV_BIN(I64LtS, num::b(num::s64(a) < num::s64(b)))                                                     \
    CV_BIN(I64LtU, num::b(a < b))                                                                         \
    CV_BIN(I64GtS, num::b(num::s64(a) > num::s64(b)))                                                     \
    CV_BIN(I64GtU, num::b(a > b))                                                                         \
    CV_BIN(I64LeS, num::b(num::s64(a) <= num::s64(b)))                                                    \
    CV_BIN(I64LeU, num::b(a <= b))                                                                        \
    CV_BIN(I64GeS, num::b(num::s64(a) >= num::s64(b)))                                                    \
    CV_BIN(I64GeU, num::b(a >= b))                                                                        \
    CV_BIN(F32Eq, num::b(num::f32(a) == num::f32(b)))                                                     \
    CV_BIN(F32Ne, num::b(num::f32(a) != num::f32(b)))                                                     \
    CV_BIN(F32Lt, num::b(num::f32(a) < num::f32(b)))                                                      \
    CV_BIN(F32Gt, num::b(num::f32(a) > num::f32(b)))                                                      \
    CV_BIN(F32Le, num::b(num::f32(a) <= num::f32(b)))                                                     \
    CV_BIN(F32Ge, num::b(num::f32(a) >= num::f32(b)))                                                     \
    CV_BIN(F64Eq, num::b(num::f64(a) == num::f64(b)))                                                     \
    CV_BIN(F64Ne, num::b(num::f64(a) != num::f64(b)))                                                     \
    CV_BIN(F64Lt, num::b(num::f64(a) < num::f64(b)))                                                      \
    CV_BIN(F64Gt, num::b(num::f64(a) > num::f64(b)))                                                      \
    CV_BIN(F64Le, num::b(num::f64(a) <= num::f64(b)))                                                     \
    CV_BIN(F64Ge, num::b(num::f64(a) >= num::f64(b)))                                                     \
    CV_UN(I32Clz, static_cast<uint64_t>(std::countl_zero(static_cast<uint32_t>(a))))                      \
    CV_UN(I32Ctz, static_cast<uint64_t>(std::countr_zero(static_cast<uint32_t>(a))))                      \
    CV_UN(I32Popcnt, static_cast<uint64_t>(std::popcount(static_cast<uint32_t>(a))))                      \
    CV_BIN(I32Add, num::u32(a + b))                                                                       \
    CV_BIN(I32Sub, num::u32(a - b))                                                                       \
    CV_BIN(I32Mul, num::u32(a* b))                                                                        \
    CV_BIN_TRAP(I32DivS, if (num::u32(b) == 0) CV_TRAP(TrapCode::IntegerDivisionByZero);                  \
                if (num::s32(a) == INT32_MIN && num::s32(b) == -1) CV_TRAP(TrapCode::IntegerOverflow),    \
                num::u32(static_cast<uint32_t>(num::s32(a) / num::s32(b))))                               \
    CV_BIN_TRAP(I32DivU, if (num::u32(b) == 0) CV_TRAP(TrapCode::IntegerDivisionByZero),                  \
                num::u32(a) / num::u32(b))                                                                \
    CV_BIN_TRAP(I32RemS, if (num::u32(b) == 0) CV_TRAP(TrapCode::IntegerDivisionByZero),                  \
                num::s32(b) == -1 ? 0 : num::u32(static_cast<uint32_t>(num::s32(a) % num::s32(b))))       \
    CV_BIN_TRAP(I32RemU, if (num::u32(b) == 0) CV_TRAP(TrapCode::IntegerDivisionByZero),                  \
                num::u32(a) % num::u32(b))                                                                \
    CV_BIN(I32And, num::u32(a& b))                                                                        \
    CV_BIN(I32Or, num::u32(a | b))                                                                        \
    CV_BIN(I32Xor, num::u32(a ^ b))                                                                       \
    CV_BIN(I32Shl, num::u32(static_cast<uint32_t>(a) << (b & 31)))                                        \
    CV_BIN(I32ShrS, num::u32(static_cast<uint32_t>(num::s32(a) >> (b & 31))))                             \
    CV_BIN(I32ShrU, num::u32(static_cast<uint32_t>(a) >> (b & 31)))                                       \
    CV_BIN(I32Rotl, static_cast<uint64_t>(std::rotl(static_cast<uint32_t>(a), static_cast<int>(b & 31)))) \
    CV_BIN(I32Rotr, static_cast<uint64_t>(std::rotr(static_cast<uint32_t>(a), static_cast<int>(b & 31)))) \
    CV_UN(I64Clz, static_cast<uint64_t>(std::countl_zero(a)))                                             \
    CV_UN(I64Ctz, static_cast<uint64_t>(std::countr_zero(a)))                                             \
    CV_UN(I64Popcnt, static_cast<uint64_t>(std::popcount(a)))                                             \
    CV_BIN(I64Add, a + b)                                                                                 \
    CV_BIN(I64Sub, a - b)                                                                                 \
    CV_BIN(I64Mul, a* b)                                                                                  \
    CV_BIN_TRAP(I64DivS, if (b == 0) CV_TRAP(TrapCode::IntegerDivisionByZero);                            \
                if (num::s64(a) == INT64_MIN && num::s64(b) == -1) CV_TRAP(TrapCode::IntegerOverflow),    \
                static_cast<uint64_t>(num::s64(a) / num::s64(b)))                                         \
    CV_BIN_TRAP(I64DivU, if (b == 0) CV_TRAP(TrapCode::IntegerDivisionByZero), a / b)                     \
    CV_BIN_TRAP(I64RemS, if (b == 0) CV_TRAP(TrapCode::IntegerDivisionByZero),                            \
                num::s64(b) == -1 ? 0 : static_cast<uint64_t>(num::s64(a) % num::s64(b)))                 \
    CV_BIN_TRAP(I64RemU, if (b == 0) CV_TRAP(TrapCode::IntegerDivisionByZero), a % b)                     \
    CV_BIN(I64And, a& b)                                                                                  \
    CV_BIN(I64Or, a | b)                                                                                  \
    CV_BIN(I64Xor, a ^ b)                                                                                 \
    CV_BIN(I64Shl, a << (b & 63))                                                                         \
    CV_BIN(I64ShrS, static_cast<uint64_t>(num::s64(a) >> (b & 63)))                                       \
    CV_BIN(I64ShrU, a >> (b & 63))                                                                        \
    CV_BIN(I64Rotl, std::rotl(a, static_cast<int>(b & 63)))                                               \
    CV_BIN(I64Rotr, std::rotr(a, static_cast<int>(b & 63)))                                               \
    CV_UN(F32Abs, a & 0x7FFFFFFFu)                                                                        \
    CV_UN(F32Neg, num::u32(a ^ 0x80000000u))                                                              \
    CV_UN(F32Ceil, num::bits(num::ceil(num::f32(a))))                                                     \
    CV_UN(F32Floor, num::bits(num::floor(num::f32(a))))                                                   \
    CV_UN(F32Trunc, num::bits(num::truncate(num::f32(a))))                                                \
    CV_UN(F32Nearest, num::bits(num::nearest(num::f32(a))))                                               \
    CV_UN(F32Sqrt, num::bits(std::sqrt(num::f32(a))))                                                     \
    CV_BIN(F32Add, num::bits(num::f32(a) + num::f32(b)))                                                  \
    CV_BIN(F32Sub, num::bits(num::f32(a) - num::f32(b)))                                                  \
    CV_BIN(F32Mul, num::bits(num::f32(a) * num::f32(b)))                                                  \
    CV_BIN(F32Div, num::bits(num::f32(a) / num::f32(b)))                                                  \
    CV_BIN(F32Min, num::bits(num::fmin(num::f32(a), num::f32(b))))                                        \
    CV_BIN(F32Max, num::bits(num::fmax(num::f32(a), num::f32(b))))                                        \
    CV_BIN(F32Copysign, num::copysign32(a, b))                                                            \
    CV_UN(F64Abs, a & 0x7FFFFFFFFFFFFFFFull)                                                              \
    CV_UN(F64Neg, a ^ 0x8000000000000000ull)                                                              \
    CV_UN(F64Ceil, num::bits(num::ceil(num::f64(a))))                                                     \
    CV_UN(F64Floor, num::bits(num::floor(num::f64(a))))                                                   \
    CV_UN(F64Trunc, num::bits(num::truncate(num::f64(a))))                                                \
    CV_UN(F64Nearest, num::bits(num::nearest(num::f64(a))))                                               \
    CV_UN(F64Sqrt, num::bits(std::sqrt(num::f64(a))))                                                     \
    CV_BIN(F64Add, num::bits(num::f64(a) + num::f64(b)))                                                  \
    CV_BIN(F64Sub, num::bits(num::f64(a) - num::f64(b)))                                                  \
    CV_BIN(F64Mul, num::bits(num::f64(a) * num::f64(b)))                                                  \
    CV_BIN(F64Div, num::bits(num::f64(a) / num::f64(b)))                                                  \
    CV_BIN(F64Min, num::bits(num::fmin(num::f64(a), num::f64(b))))                                        \
    CV_BIN(F64Max, num::bits(num::fmax(num::f64(a), num::f64(b))))                                        \
    CV_BIN(F64Copysign, num::copysign64(a, b))                                                            \
    CV_UN(I32WrapI64, num::u32(a))                                                                        \
    CV_CONV(I32TruncF32S, [](uint64_t v, uint64_t& r) { return num::trunc<int32_t>(num::f32(v), r); })    \
    CV_CONV(I32TruncF32U, [](uint64_t v, uint64_t& r) { return num::trunc<uint32_t>(num::f32(v), r); })   \
    CV_CONV(I32TruncF64S, [](uint64_t v, uint64_t& r) { return num::trunc<int32_t>(num::f64(v), r); })    \
    CV_CONV(I32TruncF64U, [](uint64_t v, uint64_t& r) { return num::trunc<uint32_t>(num::f64(v), r); })   \
    CV_UN(I64ExtendI32S, static_cast<uint64_t>(static_cast<int64_t>(num::s32(a))))                        \
    CV_UN(I64ExtendI32U, num::u32(a))                                                                     \
    CV_CONV(I64TruncF32S, [](uint64_t v, uint64_t& r) { return num::trunc<int64_t>(num::f32(v), r); })    \
    CV_CONV(I64TruncF32U, [](uint64_t v, uint64_t& r) { return num::trunc<uint64_t>(num::f32(v), r); })   \
    CV_CONV(I64TruncF64S, [](uint64_t v, uint64_t& r) { return num::trunc<int64_t>(num::f64(v), r); })    \
    CV_CONV(I64TruncF64U, [](uint64_t v, uint64_t& r) { return num::trunc<uint64_t>(num::f64(v), r); })   \
    CV_UN(F32ConvertI32S, num::bits(static_cast<float>(num::s32(a))))                                     \
    CV_UN(F32ConvertI32U, num::bits(static_cast<float>(static_cast<uint32_t>(a))))                        \
    CV_UN(F32ConvertI64S, num::bits(static_cast<float>(num::s64(a))))                                     \
    CV_UN(F32ConvertI64U, num::bits(static_cast<float>(a)))                                               \
    CV_UN(F32DemoteF64, num::bits(static_cast<float>(num::f64(a))))                                       \
    CV_UN(F64ConvertI32S, num::bits(static_cast<double>(num::s32(a))))                                    \
    CV_UN(F64ConvertI32U, num::bits(static_cast<double>(static_cast<uint32_t>(a))))                       \
    CV_UN(F64ConvertI64S, num::bits(static_cast<double>(num::s64(a))))                                    \
    CV_UN(F64ConvertI64U, num::bits(static_cast<double>(a)))                                              \
    CV_UN(F64PromoteF32, num::bits(static_cast<double>(num::f32(a))))                                     \
    CV_UN(I32Extend8S, num::u32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int8_t>(a)))))     \
    CV_UN(I32Extend16S, num::u32(static_cast<uint32_t>(static_cast<int32_t>(static_cast<int16_t>(a)))))   \
    CV_UN(I64Extend8S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int8_t>(a))))               \
    CV_UN(I64Extend16S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int16_t>(a))))             \
    CV_UN(I64Extend32S, static_cast<uint64_t>(static_cast<int64_t>(static_cast<int32_t>(a))))             \
    CV_CONV(I32TruncSatF32S,                                                                              \
            [](uint64_t v, uint64_t& r) { return num::trunc_sat<int32_t>(num::f32(v), r); })              \
    CV_CONV(I32TruncSatF32U,                                                                              \
            [](uint64_t v, uint64_t& r) { return num::trunc_sat<uint32_t>(num::f32(v), r); })             \
    CV_CONV(I32TruncSatF64S,                                                                              \
            [](uint64_t v, uint64_t& r) { return num::trunc_sat<int32_t>(num::f64(v), r); })              \
    CV_CONV(I32TruncSatF64U,                                                                              \
            [](uint64_t v, uint64_t& r) { return num::trunc_sat<uint32_t>(num::f64(v), r); })             \
    CV_CONV(I64TruncSatF32S,                                                                              \
            [](uint64_t v, uint64_t& r) { return num::trunc_sat<int64_t>(num::f32(v), r); })              \
    CV_CONV(I64TruncSatF32U,                                                                              \
            [](uint64_t v, uint64_t& r) { return num::trunc_sat<uint64_t>(num::f32(v), r); })             \
    CV_CONV(I64TruncSatF64S,                                                                              \
            [](uint64_t v, uint64_t& r) { return num::trunc_sat<int64_t>(num::f64(v), r); })              \
    CV_CONV(I64TruncSatF64U, [](uint64_t v, uint64_t& r) { return num::trunc_sat<uint64_t>(num::f64(v), r); })
