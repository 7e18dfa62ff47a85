// Decoding of the binary format.
#pragma once

#include <span>

#include "cv-wasm/engine/module.hpp"

namespace cv::wasm {

// Reads the binary module `bytes` into `m`: checks its header, decodes and validates every section
// and lowers each function body, charging `budget` for every part as it is added and stopping at
// its deadline. Throws EngineError (Compile).
void decode_module(std::span<const uint8_t> bytes, Module& m, CompileBudget& budget);

}  // namespace cv::wasm
