// Strict Base64 (RFC 4648 standard alphabet, "=" padding).
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "cv-core/error.hpp"

namespace cv::core {

enum class Base64Fault : std::uint8_t { InvalidLength, InvalidSymbol, InvalidPadding, NonZeroTrailingBits };

// "invalid length", "invalid symbol", "invalid padding", "non-zero trailing bits".
std::string_view base64_fault_name(Base64Fault fault) noexcept;

// A decoding failure: its message is "{fault} at {position}", the position counted in bytes of
// the input (for a bad length, the length itself).
class Base64Error : public Error {
  public:
    Base64Error(Base64Fault fault, std::size_t position);
    Base64Fault fault() const noexcept { return fault_; }
    std::size_t position() const noexcept { return position_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<Base64Error>(*this); }

  private:
    Base64Fault fault_;
    std::size_t position_;
};

// Decodes `text` strictly: the length is a multiple of four, "=" only closes the last group
// (one or two of them), every other byte is in the alphabet, and the unused low bits of the
// last symbol are zero. No white space is skipped. Throws Base64Error.
std::string decode_base64(std::string_view text);

// The padded standard encoding of `bytes`.
std::string encode_base64(std::string_view bytes);

}  // namespace cv::core
