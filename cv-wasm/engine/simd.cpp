// The SIMD operations, lane by lane over a 16-byte value.
#include "cv-wasm/engine/simd.hpp"

#include <algorithm>
#include <bit>
#include <cmath>
#include <cstring>
#include <limits>
#include <type_traits>

#include "cv-wasm/engine/numeric.hpp"

namespace cv::wasm::simd {

namespace {

// Builds the signature table at compile time, indexed by sub-opcode. Entries that are never passed
// to set keep the value-initialised Info, so the gaps between the ranges below (154 or 162, for
// example) are not marked valid. An operation added to exec or exec_mem needs an entry here too,
// with operand kinds that match the slots the code there reads.
constexpr std::array<Info, 256> build() {
    using enum ValType;
    std::array<Info, 256> t{};
    // Operands are listed from the bottom of the stack to the top, so {V128, I32} means that the
    // scalar was pushed last. `lanes` is the number of lanes a lane index can choose from, and
    // `mem` the number of bytes the operation touches in memory; 0 means that the operation has
    // none.
    auto set = [&](uint32_t op, std::initializer_list<ValType> in, ValType out, uint8_t lanes = 0,
                   uint8_t mem = 0) {
        Info i;
        i.valid = true;
        // nin is both the write position and the final operand count, so in[0] is the deepest
        // operand.
        for (ValType v : in) i.in[i.nin++] = v;
        i.out = out;
        i.lanes = lanes;
        i.mem = mem;
        t[op] = i;
    };
    // Both ends are included. The counter is wider than a byte, so the last range, which ends at
    // 255, terminates.
    auto range = [&](uint32_t lo, uint32_t hi, std::initializer_list<ValType> in, ValType out) {
        for (uint32_t op = lo; op <= hi; ++op) set(op, in, out);
    };
    // The three commonest operand lists: one vector, two vectors, and a vector with a shift count
    // on top.
    const auto un = {V128};
    const auto bin = {V128, V128};
    const auto sh = {V128, I32};
    set(0, {I32}, V128, 0, 16);
    // Operations 1 to 6 read only 8 bytes, which exec_mem then widens to fill the 16-byte result.
    for (uint32_t op = 1; op <= 6; ++op) set(op, {I32}, V128, 0, 8);
    set(7, {I32}, V128, 0, 1);
    set(8, {I32}, V128, 0, 2);
    set(9, {I32}, V128, 0, 4);
    set(10, {I32}, V128, 0, 8);
    set(11, {I32, V128}, Bottom, 0, 16);
    range(14, 14, bin, V128);
    set(15, {I32}, V128);
    set(16, {I32}, V128);
    set(17, {I32}, V128);
    set(18, {I64}, V128);
    set(19, {F32}, V128);
    set(20, {F64}, V128);
    set(21, un, I32, 16);
    set(22, un, I32, 16);
    set(23, {V128, I32}, V128, 16);
    set(24, un, I32, 8);
    set(25, un, I32, 8);
    set(26, {V128, I32}, V128, 8);
    set(27, un, I32, 4);
    set(28, {V128, I32}, V128, 4);
    set(29, un, I64, 2);
    set(30, {V128, I64}, V128, 2);
    set(31, un, F32, 4);
    set(32, {V128, F32}, V128, 4);
    set(33, un, F64, 2);
    set(34, {V128, F64}, V128, 2);
    range(35, 76, bin, V128);
    range(77, 77, un, V128);
    range(78, 81, bin, V128);
    set(82, {V128, V128, V128}, V128);
    set(83, un, I32);
    // Here k is the base-2 logarithm of the lane width in bytes. With k = 2, operations 86 and 90
    // get 16 >> 2 = 4 lanes and 1 << 2 = 4 bytes of memory. Operations 84 to 87 load one lane and
    // return the vector; 88 to 91 store one lane and have Bottom as their output, since they push
    // nothing.
    for (uint32_t k = 0; k < 4; ++k) {
        set(84 + k, {I32, V128}, V128, static_cast<uint8_t>(16 >> k), static_cast<uint8_t>(1 << k));
        set(88 + k, {I32, V128}, Bottom, static_cast<uint8_t>(16 >> k), static_cast<uint8_t>(1 << k));
    }
    set(92, {I32}, V128, 0, 4);
    set(93, {I32}, V128, 0, 8);
    range(94, 98, un, V128);
    range(99, 100, un, I32);
    range(101, 102, bin, V128);
    range(103, 106, un, V128);
    range(107, 109, sh, V128);
    range(110, 115, bin, V128);
    range(116, 117, un, V128);
    range(118, 121, bin, V128);
    range(122, 122, un, V128);
    range(123, 123, bin, V128);
    range(124, 129, un, V128);
    range(130, 130, bin, V128);
    range(131, 132, un, I32);
    range(133, 134, bin, V128);
    range(135, 138, un, V128);
    range(139, 141, sh, V128);
    range(142, 147, bin, V128);
    range(148, 148, un, V128);
    range(149, 153, bin, V128);
    range(155, 159, bin, V128);
    range(160, 161, un, V128);
    range(163, 164, un, I32);
    range(167, 170, un, V128);
    range(171, 173, sh, V128);
    range(174, 174, bin, V128);
    range(177, 177, bin, V128);
    range(181, 186, bin, V128);
    range(188, 191, bin, V128);
    range(192, 193, un, V128);
    range(195, 196, un, I32);
    range(199, 202, un, V128);
    range(203, 205, sh, V128);
    range(206, 206, bin, V128);
    range(209, 209, bin, V128);
    range(213, 223, bin, V128);
    range(224, 225, un, V128);
    range(227, 227, un, V128);
    range(228, 235, bin, V128);
    range(236, 237, un, V128);
    range(239, 239, un, V128);
    range(240, 247, bin, V128);
    range(248, 255, un, V128);
    return t;
}

constexpr auto kInfo = build();

// A 16-byte value with no fixed lane type: the caller picks the type on each get or put, so one
// value can be read as one shape and written as another. The bytes are left uninitialised by a
// plain `V r;`, which is fine only where every lane is then written; code that fills part of the
// result must start from `V r{}`.
struct V {
    uint8_t b[16];
    // The index counts lanes of T, not bytes, and is not checked: it must be below 16 / sizeof(T).
    // Copying with memcpy avoids the aliasing and alignment rules that a pointer cast would break.
    template <class T>
    T get(unsigned i) const {
        T v;
        std::memcpy(&v, b + i * sizeof(T), sizeof(T));
        return v;
    }
    template <class T>
    void put(unsigned i, T v) {
        std::memcpy(b + i * sizeof(T), &v, sizeof(T));
    }
};

// A vector fills two neighbouring 64-bit stack slots, and p points at the lower one. The result is
// a copy, so the slots can be overwritten afterwards while the operand is still in use.
V at(const uint64_t* p) {
    V v;
    std::memcpy(v.b, p, 16);
    return v;
}
// Returns the slot just past the vector. When the vector is the new top of the stack, that is the
// new stack pointer, which is why callers return this result directly.
uint64_t* put(uint64_t* p, const V& v) {
    std::memcpy(p, v.b, 16);
    return p + 2;
}

template <class T>
constexpr unsigned n_of = 16 / sizeof(T);

// The callback's result is converted back to T, so arithmetic that was promoted to int is cut to
// the lane width here. Argument and result share one lane type; an operation that changes between
// integers and floats has to carry the result's bits in T.
template <class T, class F>
V map1(const V& a, F f) {
    V r;
    for (unsigned i = 0; i < n_of<T>; ++i) r.put<T>(i, static_cast<T>(f(a.get<T>(i))));
    return r;
}
// As map1, for two operands: `a` is the deeper one on the stack and so the left-hand side, which
// matters for subtraction, division and the comparisons.
template <class T, class F>
V map2(const V& a, const V& b, F f) {
    V r;
    for (unsigned i = 0; i < n_of<T>; ++i) r.put<T>(i, static_cast<T>(f(a.get<T>(i), b.get<T>(i))));
    return r;
}
// Comparisons give all ones or all zeros in a lane of the width of T.
template <class T, class F>
V cmp(const V& a, const V& b, F f) {
    using U = std::conditional_t<
        sizeof(T) == 1, uint8_t,
        std::conditional_t<sizeof(T) == 2, uint16_t, std::conditional_t<sizeof(T) == 4, uint32_t, uint64_t>>>;
    // The mask is written through the unsigned type U of the same width, because all ones is a bit
    // pattern and not a value that a float lane could be assigned. A true float comparison gives
    // 0xFFFFFFFF.
    V r;
    for (unsigned i = 0; i < n_of<T>; ++i)
        r.put<U>(i, f(a.get<T>(i), b.get<T>(i)) ? static_cast<U>(~U{0}) : U{0});
    return r;
}
template <class T>
V splat(T v) {
    V r;
    for (unsigned i = 0; i < n_of<T>; ++i) r.put<T>(i, v);
    return r;
}
// Clamps to the range of T: for uint8_t, -5 becomes 0 and 300 becomes 255. The limits of T must
// fit int64_t, so this does not work for uint64_t.
template <class T>
T sat(int64_t v) {
    return static_cast<T>(
        std::clamp<int64_t>(v, std::numeric_limits<T>::min(), std::numeric_limits<T>::max()));
}
// Narrowing of two vectors of the wider type S to one of T, with saturation.
template <class S, class T>
V narrow(const V& a, const V& b) {
    V r;
    // n is the lane count of the wide source, which is half that of the result: `a` fills the low
    // half and `b` the high half. The callers pass a signed S even when T is unsigned, so negative
    // inputs saturate to 0.
    constexpr unsigned n = n_of<S>;
    for (unsigned i = 0; i < n; ++i) {
        r.put<T>(i, sat<T>(a.get<S>(i)));
        r.put<T>(i + n, sat<T>(b.get<S>(i)));
    }
    return r;
}
// The low or high half of a vector of S widened to W.
template <class S, class W>
V extend(const V& a, bool high) {
    V r;
    constexpr unsigned n = n_of<W>;
    // Whether the widening copies the sign or fills with zeros depends only on the signedness of
    // S. For int8_t to int16_t, n is 8, so the high half reads source lanes 8 to 15.
    for (unsigned i = 0; i < n; ++i) r.put<W>(i, static_cast<W>(a.get<S>(i + (high ? n : 0))));
    return r;
}
template <class S, class W>
V extmul(const V& a, const V& b, bool high) {
    V r;
    constexpr unsigned n = n_of<W>;
    for (unsigned i = 0; i < n; ++i) {
        const unsigned k = i + (high ? n : 0);
        // Both factors are widened before the multiplication, so the full product is kept: -128 *
        // -128 = 16384 fits an int16_t lane.
        r.put<W>(i, static_cast<W>(static_cast<W>(a.get<S>(k)) * static_cast<W>(b.get<S>(k))));
    }
    return r;
}
// Adds neighbouring lanes, so result lane i is the sum of source lanes 2i and 2i + 1. W is twice
// as wide as S, which leaves room for the sum: two int8_t lanes of -128 give -256.
template <class S, class W>
V extadd(const V& a) {
    V r;
    for (unsigned i = 0; i < n_of<W>; ++i)
        r.put<W>(i, static_cast<W>(static_cast<W>(a.get<S>(2 * i)) + static_cast<W>(a.get<S>(2 * i + 1))));
    return r;
}
template <class T>
uint32_t bitmask(const V& a) {
    uint32_t m = 0;
    // Bit i is the sign of lane i, so T must be signed; with an unsigned T the test would be false
    // for every lane. The bits above the lane count stay 0.
    for (unsigned i = 0; i < n_of<T>; ++i) m |= (a.get<T>(i) < 0 ? 1u : 0u) << i;
    return m;
}
template <class T>
uint32_t all_true(const V& a) {
    for (unsigned i = 0; i < n_of<T>; ++i)
        if (a.get<T>(i) == 0) return 0;
    return 1;
}
template <class T>
V shl(const V& a, uint32_t s) {
    using U = std::make_unsigned_t<T>;
    // The shift count wraps at the lane width, so shifting an 8-bit lane by 9 shifts it by 1.
    // Without the remainder, a count at or above the width of the promoted type would be undefined
    // behaviour.
    const unsigned k = s % (sizeof(T) * 8);
    return map1<U>(a, [&](U x) { return static_cast<U>(x << k); });
}
// T selects the kind of shift: a signed T copies the sign bit in, an unsigned T shifts in zeros.
// int_shape uses this one template for both shr_s and shr_u.
template <class T>
V shr(const V& a, uint32_t s) {
    const unsigned k = s % (sizeof(T) * 8);
    return map1<T>(a, [&](T x) { return static_cast<T>(x >> k); });
}
// Two's complement addition done in the unsigned type, where wrapping is defined; signed overflow
// of 32-bit and 64-bit lanes would be undefined. For int8_t, 127 + 1 gives -128.
template <class T>
T wrap_add(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) + static_cast<U>(b)));
}
template <class T>
T wrap_sub(T a, T b) {
    using U = std::make_unsigned_t<T>;
    return static_cast<T>(static_cast<U>(static_cast<U>(a) - static_cast<U>(b)));
}
template <class T>
T wrap_mul(T a, T b) {
    using U = std::make_unsigned_t<T>;
    // Lanes below 32 bits are promoted to int, even from an unsigned type, and 65535 * 65535 does
    // not fit int. Going through uint32_t keeps the product defined; the outer cast then keeps the
    // low bits, so -1 * -1 in int16_t is 0xFFFF * 0xFFFF = 0xFFFE0001, which is cut to 1.
    if constexpr (sizeof(T) < 4)
        return static_cast<T>(static_cast<uint32_t>(static_cast<U>(a)) *
                              static_cast<uint32_t>(static_cast<U>(b)));
    else
        return static_cast<T>(static_cast<U>(static_cast<U>(a) * static_cast<U>(b)));
}
template <class T>
T wrap_neg(T a) {
    return wrap_sub<T>(T{0}, a);
}
template <class T>
T wrap_abs(T a) {
    // The most negative value has no positive counterpart and comes back unchanged: for int8_t,
    // -128 stays -128.
    return a < 0 ? wrap_neg(a) : a;
}

// The integer lane operations shared by the four shapes: the offset of each operation from the
// shape's abs (i8x16 at 96, i16x8 at 128, i32x4 at 160, i64x2 at 192).
template <class S>
bool int_shape(uint32_t k, uint64_t*& sp) {
    using U = std::make_unsigned_t<S>;
    switch (k) {
        case 0:  // abs
            put(sp - 2, map1<S>(at(sp - 2), [](S x) { return wrap_abs(x); }));
            return true;
        case 1:  // neg
            put(sp - 2, map1<S>(at(sp - 2), [](S x) { return wrap_neg(x); }));
            return true;
        case 3:  // all_true
            // The vector is copied out before its lower slot is overwritten. Two slots become one,
            // hence the single decrement.
            sp[-2] = all_true<S>(at(sp - 2));
            --sp;
            return true;
        case 4:  // bitmask
            sp[-2] = bitmask<S>(at(sp - 2));
            --sp;
            return true;
        case 11:  // shl
            // The count lies in the top slot with the vector in the two slots below it, so the
            // vector starts at sp - 3. Removing the count leaves the result on top.
            put(sp - 3, shl<S>(at(sp - 3), static_cast<uint32_t>(sp[-1])));
            --sp;
            return true;
        case 12:  // shr_s
            put(sp - 3, shr<S>(at(sp - 3), static_cast<uint32_t>(sp[-1])));
            --sp;
            return true;
        case 13:  // shr_u
            put(sp - 3, shr<U>(at(sp - 3), static_cast<uint32_t>(sp[-1])));
            --sp;
            return true;
        case 14:  // add
            // Two vectors take four slots: the left operand starts at sp - 4 and the right one at
            // sp - 2. The result replaces the left one.
            put(sp - 4, map2<S>(at(sp - 4), at(sp - 2), [](S a, S b) { return wrap_add(a, b); }));
            sp -= 2;
            return true;
        case 17:  // sub
            put(sp - 4, map2<S>(at(sp - 4), at(sp - 2), [](S a, S b) { return wrap_sub(a, b); }));
            sp -= 2;
            return true;
        default:
            return false;
    }
}

template <class F>
bool float_shape(uint32_t k, uint64_t*& sp) {
    using I = std::conditional_t<sizeof(F) == 4, uint32_t, uint64_t>;
    constexpr I sign = I{1} << (sizeof(F) * 8 - 1);
    const V a = at(sp - 2);
    auto bin = [&](auto f) {
        put(sp - 4, map2<F>(at(sp - 4), a, f));
        sp -= 2;
    };
    switch (k) {
        case 0:
            // abs and neg work on the raw bits through the integer type I, so they change nothing
            // but the sign bit, also for a NaN or a zero.
            put(sp - 2, map1<I>(a, [](I x) { return static_cast<I>(x & ~sign); }));
            return true;
        case 1:
            put(sp - 2, map1<I>(a, [](I x) { return static_cast<I>(x ^ sign); }));
            return true;
        case 3:
            put(sp - 2, map1<F>(a, [](F x) { return std::sqrt(x); }));
            return true;
        case 4:
            bin([](F x, F y) { return x + y; });
            return true;
        case 5:
            bin([](F x, F y) { return x - y; });
            return true;
        case 6:
            bin([](F x, F y) { return x * y; });
            return true;
        case 7:
            bin([](F x, F y) { return x / y; });
            return true;
        case 8:
            bin([](F x, F y) { return num::fmin(x, y); });
            return true;
        case 9:
            bin([](F x, F y) { return num::fmax(x, y); });
            return true;
        case 10:  // pmin: b < a ? b : a
            // A comparison with NaN is false, so the first operand is returned if either is NaN:
            // (1, NaN) gives 1 and (NaN, 1) gives NaN. The operand order in this test and in pmax
            // must therefore stay as it is.
            bin([](F x, F y) { return y < x ? y : x; });
            return true;
        case 11:  // pmax: a < b ? b : a
            bin([](F x, F y) { return x < y ? y : x; });
            return true;
        default:
            return false;
    }
}

template <class T, bool Signed>
V compare(uint32_t k, const V& a, const V& b) {
    using S = std::conditional_t<Signed, std::make_signed_t<T>, std::make_unsigned_t<T>>;
    switch (k) {
        case 0:
            return cmp<S>(a, b, [](S x, S y) { return x < y; });
        case 1:
            return cmp<S>(a, b, [](S x, S y) { return x > y; });
        case 2:
            return cmp<S>(a, b, [](S x, S y) { return x <= y; });
        default:
            return cmp<S>(a, b, [](S x, S y) { return x >= y; });
    }
}
// eq ne lt_s lt_u gt_s gt_u le_s le_u ge_s ge_u
template <class T>
V int_compare(uint32_t k, const V& a, const V& b) {
    if (k == 0) return cmp<T>(a, b, [](T x, T y) { return x == y; });
    if (k == 1) return cmp<T>(a, b, [](T x, T y) { return x != y; });
    // After eq and ne, the operations come in signed and unsigned pairs, so the low bit gives the
    // signedness and k / 2 the relation. For gt_u, k = 5 becomes 3: odd means unsigned, and 3 / 2
    // = 1 selects gt.
    k -= 2;
    return k % 2 == 0 ? compare<T, true>(k / 2, a, b) : compare<T, false>(k / 2, a, b);
}
// eq ne lt gt le ge
template <class F>
V float_compare(uint32_t k, const V& a, const V& b) {
    // With a NaN in either lane only ne is true; the other five give a zero lane.
    switch (k) {
        case 0:
            return cmp<F>(a, b, [](F x, F y) { return x == y; });
        case 1:
            return cmp<F>(a, b, [](F x, F y) { return x != y; });
        case 2:
            return cmp<F>(a, b, [](F x, F y) { return x < y; });
        case 3:
            return cmp<F>(a, b, [](F x, F y) { return x > y; });
        case 4:
            return cmp<F>(a, b, [](F x, F y) { return x <= y; });
        default:
            return cmp<F>(a, b, [](F x, F y) { return x >= y; });
    }
}

// num::trunc_sat delivers its result in a 64-bit slot; the cast takes the low bits as a lane of
// type T.
template <class T>
T trunc_sat_lane(auto x) {
    uint64_t out = 0;
    (void)num::trunc_sat<T>(x, out);
    return static_cast<T>(out);
}

}  // namespace

// Numbers beyond the table get a shared default entry, so a caller can look up any decoded value
// without a range check of its own.
const Info& info(uint32_t sub) noexcept {
    static const Info none{};
    return sub < kInfo.size() ? kInfo[sub] : none;
}

uint64_t* shuffle(const uint32_t* lanes, uint64_t* sp) noexcept {
    const V a = at(sp - 4), b = at(sp - 2);
    V r;
    for (unsigned i = 0; i < 16; ++i) {
        // The 16 lane indices are packed four to a word, lowest byte first: index 5 is in
        // lanes[1], bits 8 to 15. Values 0 to 15 choose a byte of `a` and 16 to 31 a byte of `b`;
        // the mask on the next line keeps the read inside `b` for larger values.
        const unsigned l = (lanes[i / 4] >> (8 * (i % 4))) & 0xFF;
        r.b[i] = l < 16 ? a.b[l] : b.b[(l - 16) & 15];
    }
    return put(sp - 4, r);
}

// `args` is the slot of the address operand, the lowest one of the operation, and the return value
// is the new stack pointer. `p` is the host address and must be valid for the Info::mem bytes of
// `sub`, since nothing is checked here. A plain load turns one slot into two, so it also writes
// the slot above the address.
uint64_t* exec_mem(uint32_t sub, uint32_t lane, uint8_t* p, uint64_t* args) noexcept {
    V r{};
    switch (sub) {
        case 0:
            std::memcpy(r.b, p, 16);
            return put(args, r);
        case 1:
        case 2:
        case 3:
        case 4:
        case 5:
        case 6: {
            // Only 8 bytes may be read for these operations. They go to the low half, which extend
            // then widens across the whole vector.
            V half{};
            std::memcpy(half.b, p, 8);
            switch (sub) {
                case 1:
                    return put(args, extend<int8_t, int16_t>(half, false));
                case 2:
                    return put(args, extend<uint8_t, uint16_t>(half, false));
                case 3:
                    return put(args, extend<int16_t, int32_t>(half, false));
                case 4:
                    return put(args, extend<uint16_t, uint32_t>(half, false));
                case 5:
                    return put(args, extend<int32_t, int64_t>(half, false));
                default:
                    return put(args, extend<uint32_t, uint64_t>(half, false));
            }
        }
        case 7:
            return put(args, splat<uint8_t>(p[0]));
        case 8: {
            uint16_t v;
            std::memcpy(&v, p, 2);
            return put(args, splat(v));
        }
        case 9: {
            uint32_t v;
            std::memcpy(&v, p, 4);
            return put(args, splat(v));
        }
        case 10: {
            uint64_t v;
            std::memcpy(&v, p, 8);
            return put(args, splat(v));
        }
        case 11:
            // The vector lies above the address slot. Returning `args` drops both operands.
            std::memcpy(p, args + 1, 16);
            return args;
        case 92:
            // `r` started as zeros, so the bytes above the 4 loaded ones are zero in the result.
            std::memcpy(r.b, p, 4);
            return put(args, r);
        case 93:
            std::memcpy(r.b, p, 8);
            return put(args, r);
        case 84:
        case 85:
        case 86:
        case 87: {
            // Lane width in bytes: for operation 86 it is 1 << 2 = 4. `lane` must be below 16 / w,
            // or the copy would run past the vector.
            const unsigned w = 1u << (sub - 84);
            // The old vector is copied first because the result is written one slot lower, at
            // `args`, and overlaps it. The other lanes keep their values.
            r = at(args + 1);
            std::memcpy(r.b + lane * w, p, w);
            return put(args, r);
        }
        // Any number without a case of its own ends up here, so only memory operations may be
        // passed in.
        default: {  // 88..91: stores of one lane
            const unsigned w = 1u << (sub - 88);
            r = at(args + 1);
            std::memcpy(p, r.b + lane * w, w);
            return args;
        }
    }
}

// Runs one operation that does not touch memory and returns the new stack pointer. Operands are
// read relative to `sp`, which points just past the top slot. `lane` is used only by the extract
// and replace operations and must be below their lane count.
uint64_t* exec(uint32_t sub, uint32_t lane, uint64_t* sp) noexcept {
    // `un` replaces the top vector, so the stack height stays the same; `bin` replaces the two top
    // vectors by one and lowers it by two slots.
    auto un = [&](const V& r) { return put(sp - 2, r); };
    auto bin = [&](const V& r) { return put(sp - 4, r); };
    // The top vector, read once for the many operations that need it. Operations 15 to 20 take a
    // single scalar slot, so reading two slots for them could reach below the stack. For shifts
    // and lane replacement, this value mixes a scalar with half a vector and is not used.
    const V a2 = sub == 14 || sub >= 21 ? at(sp - 2) : V{};
    switch (sub) {
        case 14: {  // swizzle
            const V a = at(sp - 4);
            V r;
            // An index of 16 or more gives a zero byte, unlike shuffle, whose indices can also
            // select from the second vector.
            for (unsigned i = 0; i < 16; ++i) r.b[i] = a2.b[i] < 16 ? a.b[a2.b[i]] : 0;
            return bin(r);
        }
        case 15:
            return put(sp - 1, splat(static_cast<uint8_t>(sp[-1])));
        case 16:
            return put(sp - 1, splat(static_cast<uint16_t>(sp[-1])));
        case 17:
        // A float in a slot is its bit pattern, so the f32 splat shares the code of the i32 one,
        // and f64 that of i64 below.
        case 19:
            return put(sp - 1, splat(static_cast<uint32_t>(sp[-1])));
        case 18:
        case 20:
            return put(sp - 1, splat(sp[-1]));
        case 21:
            // The lane is sign-extended to 32 bits only, then zero-extended to the slot: a lane of
            // 0xFF gives 0x00000000FFFFFFFF, with the upper half clear as for other i32 results
            // here.
            sp[-2] = static_cast<uint32_t>(static_cast<int32_t>(a2.get<int8_t>(lane)));
            return sp - 1;
        case 22:
            sp[-2] = a2.get<uint8_t>(lane);
            return sp - 1;
        case 24:
            sp[-2] = static_cast<uint32_t>(static_cast<int32_t>(a2.get<int16_t>(lane)));
            return sp - 1;
        case 25:
            sp[-2] = a2.get<uint16_t>(lane);
            return sp - 1;
        case 27:
        case 31:
            sp[-2] = a2.get<uint32_t>(lane);
            return sp - 1;
        case 29:
        case 33:
            sp[-2] = a2.get<uint64_t>(lane);
            return sp - 1;
        case 23:
        case 26:
        case 28:
        case 30:
        case 32:
        case 34: {
            // The vector starts at sp - 3, below the new lane value in the top slot. Writing it
            // back there drops the scalar.
            V v = at(sp - 3);
            const uint64_t x = sp[-1];
            if (sub == 23) v.put<uint8_t>(lane, static_cast<uint8_t>(x));
            if (sub == 26) v.put<uint16_t>(lane, static_cast<uint16_t>(x));
            if (sub == 28 || sub == 32) v.put<uint32_t>(lane, static_cast<uint32_t>(x));
            if (sub == 30 || sub == 34) v.put<uint64_t>(lane, x);
            return put(sp - 3, v);
        }
        default:
            break;
    }
    if (sub >= 35 && sub <= 44) return bin(int_compare<int8_t>(sub - 35, at(sp - 4), a2));
    if (sub >= 45 && sub <= 54) return bin(int_compare<int16_t>(sub - 45, at(sp - 4), a2));
    if (sub >= 55 && sub <= 64) return bin(int_compare<int32_t>(sub - 55, at(sp - 4), a2));
    if (sub >= 65 && sub <= 70) return bin(float_compare<float>(sub - 65, at(sp - 4), a2));
    if (sub >= 71 && sub <= 76) return bin(float_compare<double>(sub - 71, at(sp - 4), a2));
    if (sub >= 214 && sub <= 219) {
        // i64x2 has no unsigned comparisons, so its six numbers are mapped to the positions
        // int_compare expects: 217 has index 3, which gives 4, that is gt_s.
        static constexpr uint32_t k[] = {0, 1, 2, 4, 6, 8};  // eq ne lt_s gt_s le_s ge_s
        return bin(int_compare<int64_t>(k[sub - 214], at(sp - 4), a2));
    }
    // The shared shapes are tried first. These ranges also contain operations that a shape does
    // not handle, such as 98 or 101; the helper then returns false with sp unchanged, and the
    // switch below takes over.
    if (sub >= 96 && sub < 128 && int_shape<int8_t>(sub - 96, sp)) return sp;
    if (sub >= 128 && sub < 160 && int_shape<int16_t>(sub - 128, sp)) return sp;
    if (sub >= 160 && sub < 192 && int_shape<int32_t>(sub - 160, sp)) return sp;
    if (sub >= 192 && sub < 214 && int_shape<int64_t>(sub - 192, sp)) return sp;
    if (sub >= 224 && sub < 236 && float_shape<float>(sub - 224, sp)) return sp;
    if (sub >= 236 && sub < 248 && float_shape<double>(sub - 236, sp)) return sp;
    switch (sub) {
        case 77:
            return un(map1<uint64_t>(a2, [](uint64_t x) { return ~x; }));
        case 78:
            return bin(map2<uint64_t>(at(sp - 4), a2, [](uint64_t x, uint64_t y) { return x & y; }));
        case 79:
            return bin(map2<uint64_t>(at(sp - 4), a2, [](uint64_t x, uint64_t y) { return x & ~y; }));
        case 80:
            return bin(map2<uint64_t>(at(sp - 4), a2, [](uint64_t x, uint64_t y) { return x | y; }));
        case 81:
            return bin(map2<uint64_t>(at(sp - 4), a2, [](uint64_t x, uint64_t y) { return x ^ y; }));
        case 82: {
            const V v1 = at(sp - 6), v2 = at(sp - 4), c = a2;
            V r;
            for (unsigned i = 0; i < 2; ++i) {
                const uint64_t m = c.get<uint64_t>(i);
                // A mask bit of 1 takes the bit of v1, the deepest operand, and a 0 that of v2.
                // Three vectors become one, so the stack drops by four slots.
                r.put<uint64_t>(i, (v1.get<uint64_t>(i) & m) | (v2.get<uint64_t>(i) & ~m));
            }
            return put(sp - 6, r);
        }
        case 83:
            // Only whether any bit is set matters, so the two slots are tested directly without
            // regard to lanes.
            sp[-2] = (sp[-2] | sp[-1]) != 0;
            return sp - 1;
        case 94: {  // f32x4.demote_f64x2_zero
            // Only two lanes are produced, and the zero initialisation supplies the upper two.
            V r{};
            for (unsigned i = 0; i < 2; ++i) r.put<float>(i, static_cast<float>(a2.get<double>(i)));
            return un(r);
        }
        case 95: {  // f64x2.promote_low_f32x4
            V r;
            for (unsigned i = 0; i < 2; ++i) r.put<double>(i, static_cast<double>(a2.get<float>(i)));
            return un(r);
        }
        case 98:
            return un(map1<uint8_t>(a2, [](uint8_t x) { return std::popcount(x); }));
        case 101:
            return bin(narrow<int16_t, int8_t>(at(sp - 4), a2));
        case 102:
            return bin(narrow<int16_t, uint8_t>(at(sp - 4), a2));
        case 133:
            return bin(narrow<int32_t, int16_t>(at(sp - 4), a2));
        case 134:
            return bin(narrow<int32_t, uint16_t>(at(sp - 4), a2));
        case 103:
            return un(map1<float>(a2, [](float x) { return num::ceil(x); }));
        case 104:
            return un(map1<float>(a2, [](float x) { return num::floor(x); }));
        case 105:
            return un(map1<float>(a2, [](float x) { return num::truncate(x); }));
        case 106:
            return un(map1<float>(a2, [](float x) { return num::nearest(x); }));
        case 116:
            return un(map1<double>(a2, [](double x) { return num::ceil(x); }));
        case 117:
            return un(map1<double>(a2, [](double x) { return num::floor(x); }));
        case 122:
            return un(map1<double>(a2, [](double x) { return num::truncate(x); }));
        case 148:
            return un(map1<double>(a2, [](double x) { return num::nearest(x); }));
        case 111:
            // The lanes are promoted to int, so the exact sum reaches sat and is clamped instead
            // of wrapping: 100 + 100 gives 127. The unsigned subtractions below rely on this too,
            // since 5 - 9 arrives as -4 and becomes 0.
            return bin(map2<int8_t>(at(sp - 4), a2, [](int8_t x, int8_t y) { return sat<int8_t>(x + y); }));
        case 112:
            return bin(
                map2<uint8_t>(at(sp - 4), a2, [](uint8_t x, uint8_t y) { return sat<uint8_t>(x + y); }));
        case 114:
            return bin(map2<int8_t>(at(sp - 4), a2, [](int8_t x, int8_t y) { return sat<int8_t>(x - y); }));
        case 115:
            return bin(
                map2<uint8_t>(at(sp - 4), a2, [](uint8_t x, uint8_t y) { return sat<uint8_t>(x - y); }));
        case 143:
            return bin(
                map2<int16_t>(at(sp - 4), a2, [](int16_t x, int16_t y) { return sat<int16_t>(x + y); }));
        case 144:
            return bin(
                map2<uint16_t>(at(sp - 4), a2, [](uint16_t x, uint16_t y) { return sat<uint16_t>(x + y); }));
        case 146:
            return bin(
                map2<int16_t>(at(sp - 4), a2, [](int16_t x, int16_t y) { return sat<int16_t>(x - y); }));
        case 147:
            return bin(
                map2<uint16_t>(at(sp - 4), a2, [](uint16_t x, uint16_t y) { return sat<uint16_t>(x - y); }));
        case 118:
            return bin(map2<int8_t>(at(sp - 4), a2, [](int8_t x, int8_t y) { return std::min(x, y); }));
        case 119:
            return bin(map2<uint8_t>(at(sp - 4), a2, [](uint8_t x, uint8_t y) { return std::min(x, y); }));
        case 120:
            return bin(map2<int8_t>(at(sp - 4), a2, [](int8_t x, int8_t y) { return std::max(x, y); }));
        case 121:
            return bin(map2<uint8_t>(at(sp - 4), a2, [](uint8_t x, uint8_t y) { return std::max(x, y); }));
        case 150:
            return bin(map2<int16_t>(at(sp - 4), a2, [](int16_t x, int16_t y) { return std::min(x, y); }));
        case 151:
            return bin(map2<uint16_t>(at(sp - 4), a2, [](uint16_t x, uint16_t y) { return std::min(x, y); }));
        case 152:
            return bin(map2<int16_t>(at(sp - 4), a2, [](int16_t x, int16_t y) { return std::max(x, y); }));
        case 153:
            return bin(map2<uint16_t>(at(sp - 4), a2, [](uint16_t x, uint16_t y) { return std::max(x, y); }));
        case 182:
            return bin(map2<int32_t>(at(sp - 4), a2, [](int32_t x, int32_t y) { return std::min(x, y); }));
        case 183:
            return bin(map2<uint32_t>(at(sp - 4), a2, [](uint32_t x, uint32_t y) { return std::min(x, y); }));
        case 184:
            return bin(map2<int32_t>(at(sp - 4), a2, [](int32_t x, int32_t y) { return std::max(x, y); }));
        case 185:
            return bin(map2<uint32_t>(at(sp - 4), a2, [](uint32_t x, uint32_t y) { return std::max(x, y); }));
        case 123:
            // The average rounds up, so 1 and 2 give 2. The sum is formed in int and cannot
            // overflow the byte: 255 and 255 give 511 / 2 = 255.
            return bin(map2<uint8_t>(at(sp - 4), a2, [](uint8_t x, uint8_t y) { return (x + y + 1) / 2; }));
        case 155:
            return bin(map2<uint16_t>(at(sp - 4), a2,
                                      [](uint16_t x, uint16_t y) { return (uint32_t{x} + y + 1) / 2; }));
        case 124:
            return un(extadd<int8_t, int16_t>(a2));
        case 125:
            return un(extadd<uint8_t, uint16_t>(a2));
        case 126:
            return un(extadd<int16_t, int32_t>(a2));
        case 127:
            return un(extadd<uint16_t, uint32_t>(a2));
        case 130:
            return bin(map2<int16_t>(at(sp - 4), a2, [](int16_t x, int16_t y) {
                // A fixed-point product with 15 fraction bits; adding 0x4000, half of the last
                // kept place, rounds it. Saturation matters for one input pair only: -32768 *
                // -32768 gives 32768 after the shift, which is clamped to 32767.
                return sat<int16_t>((int32_t{x} * int32_t{y} + 0x4000) >> 15);
            }));
        case 135:
            return un(extend<int8_t, int16_t>(a2, false));
        case 136:
            return un(extend<int8_t, int16_t>(a2, true));
        case 137:
            return un(extend<uint8_t, uint16_t>(a2, false));
        case 138:
            return un(extend<uint8_t, uint16_t>(a2, true));
        case 167:
            return un(extend<int16_t, int32_t>(a2, false));
        case 168:
            return un(extend<int16_t, int32_t>(a2, true));
        case 169:
            return un(extend<uint16_t, uint32_t>(a2, false));
        case 170:
            return un(extend<uint16_t, uint32_t>(a2, true));
        case 199:
            return un(extend<int32_t, int64_t>(a2, false));
        case 200:
            return un(extend<int32_t, int64_t>(a2, true));
        case 201:
            return un(extend<uint32_t, uint64_t>(a2, false));
        case 202:
            return un(extend<uint32_t, uint64_t>(a2, true));
        case 149:
            return bin(map2<int16_t>(at(sp - 4), a2, [](int16_t x, int16_t y) { return wrap_mul(x, y); }));
        case 181:
            return bin(map2<int32_t>(at(sp - 4), a2, [](int32_t x, int32_t y) { return wrap_mul(x, y); }));
        case 213:
            return bin(map2<int64_t>(at(sp - 4), a2, [](int64_t x, int64_t y) { return wrap_mul(x, y); }));
        case 156:
            return bin(extmul<int8_t, int16_t>(at(sp - 4), a2, false));
        case 157:
            return bin(extmul<int8_t, int16_t>(at(sp - 4), a2, true));
        case 158:
            return bin(extmul<uint8_t, uint16_t>(at(sp - 4), a2, false));
        case 159:
            return bin(extmul<uint8_t, uint16_t>(at(sp - 4), a2, true));
        case 188:
            return bin(extmul<int16_t, int32_t>(at(sp - 4), a2, false));
        case 189:
            return bin(extmul<int16_t, int32_t>(at(sp - 4), a2, true));
        case 190:
            return bin(extmul<uint16_t, uint32_t>(at(sp - 4), a2, false));
        case 191:
            return bin(extmul<uint16_t, uint32_t>(at(sp - 4), a2, true));
        case 220:
            return bin(extmul<int32_t, int64_t>(at(sp - 4), a2, false));
        case 221:
            return bin(extmul<int32_t, int64_t>(at(sp - 4), a2, true));
        case 222:
            return bin(extmul<uint32_t, uint64_t>(at(sp - 4), a2, false));
        case 223:
            return bin(extmul<uint32_t, uint64_t>(at(sp - 4), a2, true));
        case 186: {  // i32x4.dot_i16x8_s
            const V a4 = at(sp - 4);
            V r;
            for (unsigned i = 0; i < 4; ++i) {
                // The sum is taken in 64 bits because four inputs of -32768 give 2147483648, one
                // more than int32_t can hold. The cast to uint32_t then wraps it to 0x80000000.
                const int64_t s = int64_t{a4.get<int16_t>(2 * i)} * a2.get<int16_t>(2 * i) +
                                  int64_t{a4.get<int16_t>(2 * i + 1)} * a2.get<int16_t>(2 * i + 1);
                r.put<uint32_t>(i, static_cast<uint32_t>(s));
            }
            return bin(r);
        }
        case 248:
            // map1 has one type for input and output, so the integer result travels as the bits of
            // a float. The two conversions from integers below do the reverse and carry float bits
            // in an integer lane.
            return un(
                map1<float>(a2, [](float x) { return std::bit_cast<float>(trunc_sat_lane<int32_t>(x)); }));
        case 249:
            return un(
                map1<float>(a2, [](float x) { return std::bit_cast<float>(trunc_sat_lane<uint32_t>(x)); }));
        case 250:
            return un(
                map1<int32_t>(a2, [](int32_t x) { return std::bit_cast<int32_t>(static_cast<float>(x)); }));
        case 251:
            return un(map1<uint32_t>(
                a2, [](uint32_t x) { return std::bit_cast<uint32_t>(static_cast<float>(x)); }));
        case 252:
        case 253: {
            // Two doubles fill only the low two lanes; the upper two stay zero from the
            // initialisation.
            V r{};
            for (unsigned i = 0; i < 2; ++i)
                r.put<uint32_t>(i, sub == 252
                                       ? static_cast<uint32_t>(trunc_sat_lane<int32_t>(a2.get<double>(i)))
                                       : trunc_sat_lane<uint32_t>(a2.get<double>(i)));
            return un(r);
        }
        case 254:
        case 255: {
            V r;
            // Only the low two integer lanes are converted. A double represents every 32-bit
            // integer exactly, so there is no rounding here, unlike in the conversions to float
            // above.
            for (unsigned i = 0; i < 2; ++i)
                r.put<double>(i, sub == 254 ? static_cast<double>(a2.get<int32_t>(i))
                                            : static_cast<double>(a2.get<uint32_t>(i)));
            return un(r);
        }
        default:
            return sp;  // not reached: the verifier admits only the operations above
    }
}

}  // namespace cv::wasm::simd
