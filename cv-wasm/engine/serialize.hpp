// The serialised compiled form of a module (".cwasm"): a fixed header that names the module, the
// engine it fits and a SHA-256 of the payload, then the lowered module. Loading never trusts the
// file: the header, the checksum and every declaration, index, offset and branch target of the
// payload are checked before the module can be instantiated.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-wasm/engine/module.hpp"

namespace cv::wasm {

class Engine;

using Digest = std::array<uint8_t, 32>;

// SHA-256 of `bytes`.
Digest sha256(std::span<const uint8_t> bytes);

// SipHash-1-3 with two zero keys over `text`.
uint64_t siphash13_zero_keys(std::string_view text);

// The layout of the header, in bytes.
inline constexpr char kCwasmMagic[8] = {'C', 'V', 'W', 'A', 'S', 'M', '\0', '\1'};
inline constexpr uint32_t kCwasmFormatVersion = 1;
inline constexpr uint32_t kCwasmHeaderSize = 96;

// The serialised form of `module`, compiled from the bytes whose SHA-256 is `id`, for `engine`.
std::vector<uint8_t> serialize_module(const Engine& engine, const Module& module, const Digest& id);

// Loads a serialised module. Throws EngineError (Compile) when the file is short, foreign, made
// by another engine configuration, for another module, corrupt, or fails verification.
std::shared_ptr<const Module> deserialize_module(const Engine& engine, std::span<const uint8_t> file,
                                                 const Digest& id);

// Checks a module built from untrusted data: every declaration, index and constant expression,
// and the lowered code of every function (instruction boundaries, branch targets, stack heights
// and the kinds of values in every slot), so that running it cannot touch host memory outside
// the store. Throws EngineError (Compile).
void verify_module(const Module& module);

}  // namespace cv::wasm
