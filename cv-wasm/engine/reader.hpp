// A bounds-checked cursor over the bytes of a binary module, with the LEB128 rules of the format
// (padded encodings are accepted up to their maximum length; unused bits must be zero or a sign copy).
#pragma once

#include <cstdint>
#include <cstring>
#include <string>

#include "cv-wasm/engine/module.hpp"

namespace cv::wasm {

// The value type of one type byte; refuses the types of proposals that are not supported.
ValType valtype_from_byte(uint8_t b);

class Reader {
  public:
    Reader(const uint8_t* p, const uint8_t* end) : p_(p), begin_(p), end_(end) {}

    bool at_end() const noexcept { return p_ >= end_; }
    size_t remaining() const noexcept { return static_cast<size_t>(end_ - p_); }
    const uint8_t* pos() const noexcept { return p_; }
    size_t offset() const noexcept { return static_cast<size_t>(p_ - begin_); }

    uint8_t byte() {
        if (p_ >= end_) compile_error("unexpected end");
        return *p_++;
    }
    const uint8_t* bytes(size_t n) {
        if (remaining() < n) compile_error("unexpected end of section or function");
        const uint8_t* r = p_;
        p_ += n;
        return r;
    }
    uint32_t u32() {
        uint32_t result = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = byte();
            if (shift == 28) {
                if (b & 0x80) compile_error("integer representation too long");
                if (b & 0x70) compile_error("integer too large");
                return result | (static_cast<uint32_t>(b) << 28);
            }
            result |= static_cast<uint32_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return result;
        }
    }
    uint64_t u64() {
        uint64_t result = 0;
        for (int shift = 0;; shift += 7) {
            uint8_t b = byte();
            if (shift == 63) {
                if (b & 0x80) compile_error("integer representation too long");
                if (b & 0x7E) compile_error("integer too large");
                return result | (static_cast<uint64_t>(b) << 63);
            }
            result |= static_cast<uint64_t>(b & 0x7F) << shift;
            if (!(b & 0x80)) return result;
        }
    }
    // Signed LEB128 of at most `bits` bits (32, 33 or 64).
    int64_t sleb(int bits) {
        int64_t result = 0;
        int shift = 0;
        const int max_bytes = (bits + 6) / 7;
        for (int i = 0;; ++i) {
            uint8_t b = byte();
            if (i == max_bytes - 1) {
                if (b & 0x80) compile_error("integer representation too long");
                // The bits above the value's width must all copy its sign bit.
                const int used = bits - shift;  // value bits in this byte, sign included
                const uint8_t sign_and_unused =
                    static_cast<uint8_t>((0x7F >> (used - 1)) << (used - 1)) & 0x7F;
                const uint8_t top = b & sign_and_unused;
                if (top != 0 && top != sign_and_unused) compile_error("integer too large");
                result |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7F) << shift);
                shift += 7;
                break;
            }
            result |= static_cast<int64_t>(static_cast<uint64_t>(b & 0x7F) << shift);
            shift += 7;
            if (!(b & 0x80)) break;
        }
        if (shift < 64 && (result & (int64_t{1} << (shift - 1))))
            result |= static_cast<int64_t>(~uint64_t{0} << shift);
        return result;
    }
    int32_t s32() { return static_cast<int32_t>(sleb(32)); }
    int64_t s64() { return sleb(64); }
    uint32_t fixed32() {
        uint32_t v;
        std::memcpy(&v, bytes(4), 4);
        return v;
    }
    uint64_t fixed64() {
        uint64_t v;
        std::memcpy(&v, bytes(8), 8);
        return v;
    }
    std::string name();

  private:
    const uint8_t* p_;
    const uint8_t* begin_;
    const uint8_t* end_;
};

}  // namespace cv::wasm
