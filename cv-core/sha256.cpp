#include "cv-core/sha256.hpp"

#include <openssl/evp.h>

#include "cv-core/error.hpp"

namespace cv::core {

namespace {

EVP_MD_CTX* state(void* ctx) {
    return static_cast<EVP_MD_CTX*>(ctx);
}

[[noreturn]] void unavailable() {
    throw Error("SHA-256 is not available");
}

}  // namespace

Sha256::Sha256() : ctx_(EVP_MD_CTX_new()) {
    if (ctx_ == nullptr) unavailable();
    if (EVP_DigestInit_ex(state(ctx_), EVP_sha256(), nullptr) != 1) {
        EVP_MD_CTX_free(state(ctx_));
        unavailable();
    }
}

Sha256::~Sha256() {
    EVP_MD_CTX_free(state(ctx_));
}

void Sha256::add(std::span<const std::uint8_t> bytes) {
    if (EVP_DigestUpdate(state(ctx_), bytes.data(), bytes.size()) != 1) unavailable();
}

void Sha256::add(std::string_view bytes) {
    if (EVP_DigestUpdate(state(ctx_), bytes.data(), bytes.size()) != 1) unavailable();
}

void Sha256::reset() {
    if (EVP_DigestInit_ex(state(ctx_), EVP_sha256(), nullptr) != 1) unavailable();
}

Sha256::Digest Sha256::finish() {
    Digest sum{};
    unsigned int n = 0;
    if (EVP_DigestFinal_ex(state(ctx_), sum.data(), &n) != 1 || n != sum.size()) unavailable();
    reset();
    return sum;
}

std::string Sha256::finish_hex() {
    const Digest sum = finish();
    return hex_digits(sum);
}

std::string hex_digits(std::span<const std::uint8_t> bytes) {
    static constexpr char kDigits[] = "0123456789abcdef";
    std::string out;
    out.reserve(bytes.size() * 2);
    for (const std::uint8_t b : bytes) {
        out += kDigits[b >> 4];
        out += kDigits[b & 0xf];
    }
    return out;
}

}  // namespace cv::core
