// SHA-256 of bytes that may arrive in pieces: the working copy's text digests and the ids of
// downloaded plug-in modules.
#pragma once

#include <array>
#include <cstdint>
#include <span>
#include <string>
#include <string_view>

namespace cv::core {

class Sha256 {
  public:
    using Digest = std::array<std::uint8_t, 32>;

    Sha256();
    ~Sha256();
    Sha256(const Sha256&) = delete;
    Sha256& operator=(const Sha256&) = delete;

    void add(std::span<const std::uint8_t> bytes);
    void add(std::string_view bytes);
    // Forgets the bytes added so far.
    void reset();
    // The digest of everything added since the start or the last reset; then begins anew.
    Digest finish();
    // The same in 64 lower-case hexadecimal digits.
    std::string finish_hex();

  private:
    void* ctx_;  // the crypto library's digest state
};

// The lower-case hexadecimal digits of `bytes`.
std::string hex_digits(std::span<const std::uint8_t> bytes);

}  // namespace cv::core
