// The digest runs on the crypto library's SHA-256 block functions (sha.h), not on its EVP interface:
// EVP reaches every digest through the provider machinery, and linked statically that brings the
// providers' algorithm tables, some 16,000 relocations the loader applies at every start of the
// program, hashing or not. The block functions are marked deprecated in OpenSSL 3 but kept and
// supported; they compute the same digest with the same processor-specific code.
#define OPENSSL_SUPPRESS_DEPRECATED
#include "cv-core/sha256.hpp"

#include <openssl/sha.h>

#include "cv-core/error.hpp"

namespace cv::core {

namespace {

SHA256_CTX* state(void* ctx) {
    return static_cast<SHA256_CTX*>(ctx);
}

[[noreturn]] void unavailable() {
    throw Error("SHA-256 is not available");
}

}  // namespace

Sha256::Sha256() : ctx_(new SHA256_CTX) {
    if (SHA256_Init(state(ctx_)) != 1) {
        delete state(ctx_);
        unavailable();
    }
}

Sha256::~Sha256() {
    delete state(ctx_);
}

void Sha256::add(std::span<const std::uint8_t> bytes) {
    if (SHA256_Update(state(ctx_), bytes.data(), bytes.size()) != 1) unavailable();
}

void Sha256::add(std::string_view bytes) {
    if (SHA256_Update(state(ctx_), bytes.data(), bytes.size()) != 1) unavailable();
}

void Sha256::reset() {
    if (SHA256_Init(state(ctx_)) != 1) unavailable();
}

Sha256::Digest Sha256::finish() {
    Digest sum{};
    if (SHA256_Final(sum.data(), state(ctx_)) != 1) unavailable();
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
