/*
 * Converts between bytes and padded Base64, with both directions drawing on one alphabet so they
 * cannot disagree. The decoder checks the length, the padding and every symbol before it builds
 * any output, then packs six bits per symbol into bytes and checks the bits left over. A failure
 * leaves as a `Base64Error` carrying the fault and its position.
 */
#include "cv-core/base64.hpp"

#include <array>

namespace cv::core {

namespace {

constexpr std::string_view kAlphabet = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";
// Cannot be mistaken for a symbol's value, as those run from 0 to 63.
constexpr std::uint8_t kNotSymbol = 0xFF;

// Inverts the alphabet at compile time. It covers all 256 byte values, so any input byte can index
// it once cast to unsigned.
constexpr std::array<std::uint8_t, 256> make_decode_table() {
    std::array<std::uint8_t, 256> t{};
    for (auto& v : t) v = kNotSymbol;
    for (std::size_t i = 0; i < kAlphabet.size(); ++i)
        t[static_cast<unsigned char>(kAlphabet[i])] = static_cast<std::uint8_t>(i);
    return t;
}
constexpr std::array<std::uint8_t, 256> kDecode = make_decode_table();

std::string fault_message(Base64Fault fault, std::size_t position) {
    std::string out(base64_fault_name(fault));
    out += " at ";
    out += std::to_string(position);
    return out;
}

}  // namespace

std::string_view base64_fault_name(Base64Fault fault) noexcept {
    switch (fault) {
        case Base64Fault::InvalidLength:
            return "invalid length";
        case Base64Fault::InvalidSymbol:
            return "invalid symbol";
        case Base64Fault::InvalidPadding:
            return "invalid padding";
        case Base64Fault::NonZeroTrailingBits:
            return "non-zero trailing bits";
    }
    return "invalid base64";
}

Base64Error::Base64Error(Base64Fault fault, std::size_t position)
    : Error(fault_message(fault, position)), fault_(fault), position_(position) {}

std::string decode_base64(std::string_view text) {
    const std::size_t n = text.size();
    // Empty input passes, and decodes to an empty string.
    if (n % 4 != 0) throw Base64Error(Base64Fault::InvalidLength, n);
    // Padding: at most two "=" at the very end.
    std::size_t pad = 0;
    // The length test keeps the two look-backs inside the text when it is empty.
    if (n >= 4 && text[n - 1] == '=') pad = text[n - 2] == '=' ? 2 : 1;
    const std::size_t data_end = n - pad;
    for (std::size_t i = 0; i < data_end; ++i) {
        const char c = text[i];
        // In "AB=C" the last byte is no "=", so `pad` is 0 and the fault is reported at 2.
        if (c == '=') throw Base64Error(Base64Fault::InvalidPadding, i);
        if (kDecode[static_cast<unsigned char>(c)] == kNotSymbol)
            throw Base64Error(Base64Fault::InvalidSymbol, i);
    }
    // "x===" and similar: a third "=" before the two closing ones is caught above as padding.
    std::string out;
    out.reserve(n / 4 * 3);
    std::uint32_t acc = 0;
    int bits = 0;
    for (std::size_t i = 0; i < data_end; ++i) {
        // Bits already written drift up and out of `acc`; only the low `bits` ones are still
        // pending.
        acc = (acc << 6) | kDecode[static_cast<unsigned char>(text[i])];
        bits += 6;
        if (bits >= 8) {
            bits -= 8;
            out.push_back(static_cast<char>((acc >> bits) & 0xFF));
        }
    }
    // Refuses a second spelling of the same bytes. "QQ==" leaves four zero bits after "A" and
    // passes; "QR==" leaves 0001 and fails at position 1.
    if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) {
        throw Base64Error(Base64Fault::NonZeroTrailingBits, data_end - 1);
    }
    return out;
}

std::string encode_base64(std::string_view bytes) {
    std::string out;
    out.reserve((bytes.size() + 2) / 3 * 4);
    std::size_t i = 0;
    for (; i + 3 <= bytes.size(); i += 3) {
        const std::uint32_t v = (static_cast<unsigned char>(bytes[i]) << 16) |
                                (static_cast<unsigned char>(bytes[i + 1]) << 8) |
                                static_cast<unsigned char>(bytes[i + 2]);
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += kAlphabet[(v >> 6) & 63];
        out += kAlphabet[v & 63];
    }
    const std::size_t rest = bytes.size() - i;
    if (rest > 0) {
        // The missing bytes stay zero, which gives the zero trailing bits the decoder insists on.
        // One byte yields two symbols and "==", so "A" becomes "QQ=="; two bytes yield three
        // symbols and one "=".
        std::uint32_t v = static_cast<unsigned char>(bytes[i]) << 16;
        if (rest == 2) v |= static_cast<unsigned char>(bytes[i + 1]) << 8;
        out += kAlphabet[(v >> 18) & 63];
        out += kAlphabet[(v >> 12) & 63];
        out += rest == 2 ? kAlphabet[(v >> 6) & 63] : '=';
        out += '=';
    }
    return out;
}

}  // namespace cv::core
