// The boundary between the program and its JavaScript module (libcv-jscheck.so), which links
// SpiderMonkey: linking the engine would cost every start of the program, so it is loaded with
// dlopen on the first compile check (engine.cpp). The module exports one plain C entry point,
// `cv_jscheck_module`, returning the table below. Both sides are built by the same compiler in the
// same tree, so the table passes C++ values.
#pragma once

#include <optional>
#include <string_view>

#include "cv-runner/compile_failure.hpp"

namespace cv::runner {

inline constexpr std::string_view kJsCheckModuleFile = "libcv-jscheck.so";

// Raised whenever the table changes shape, so a stale module is refused rather than misused.
inline constexpr unsigned kJsCheckModuleAbi = 1;

// The exception values the module can convert for tests, without running any script.
enum class SampleException : int {
    String,         // "boom"
    Int,            // 3
    Float,          // 1.5
    Null,           //
    Undefined,      //
    Bool,           // true
    PlainObject,    // {}
    Array,          // []
    TypeError,      // a TypeError with message "bad"
    NamedError,     // an Error whose name is "Error", message "plain"
    NamelessError,  // a SyntaxError whose message is undefined
    StackLine,      // an Error whose stack is "f@test.js:12:5\n" and lineNumber 3
    BigLine,        // an Error whose stack has no line and lineNumber 4294967296
};

struct JsCheckModule {
    unsigned abi = kJsCheckModuleAbi;
    // The compile check of a script without NUL bytes.
    std::optional<CompileFailure> (*compile_check)(std::string_view script);
    // The conversion of one sample exception, for tests; nothing for an unknown sample.
    std::optional<CompileFailure> (*sample_exception_text)(int sample);
};

}  // namespace cv::runner

// The module's one entry point: the address of its `JsCheckModule` table, typed as the loader calls it.
extern "C" const void* cv_jscheck_module();
