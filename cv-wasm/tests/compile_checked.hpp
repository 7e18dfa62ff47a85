// How the engine tests compile a module: beside the compile, the module goes through its compiled
// file and back, and the test fails unless the module loaded counts the footprint the compile
// counted. A module at the edge of a memory limit then fits, or does not, whichever way it comes.
#pragma once

#include <gtest/gtest.h>

#include <memory>
#include <span>

#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"

namespace cv::wasm::test {

// The module loaded from the compiled file of `compiled`.
inline std::shared_ptr<const Module> reloaded(const Module& compiled) {
    const Engine engine;
    const Digest id{};
    return deserialize_module(engine, serialize_module(engine, compiled, id), id);
}

inline std::shared_ptr<const Module> compile_checked(std::span<const uint8_t> bytes,
                                                     const CompileLimits& limits = {}) {
    auto module = compile_module(bytes, limits);
    EXPECT_EQ(reloaded(*module)->footprint, module->footprint)
        << "the footprint of a module loaded from its compiled file differs from its compile's";
    return module;
}

}  // namespace cv::wasm::test
