// The compile check of a test script: the JavaScript engine compiles it as a classic script named
// "test.js" from line 1 and never runs it. The engine (SpiderMonkey) lives in a module of its own,
// libcv-jscheck.so, loaded with dlopen on the first check, so the program does not link it and no
// other command pays for it.
#pragma once

#include <optional>
#include <string_view>

#include "cv-runner/compile_failure.hpp"

namespace cv::runner {

// Nothing when the script compiles, else why not. Never fails: a NUL byte, an engine that cannot be
// set up, or a module that cannot be loaded are failures without line.
std::optional<CompileFailure> compile_check(std::string_view script);

// Only for tests of the exception conversion: the failure made of one sample exception value
// (see jscheck_module.hpp), or nothing for an unknown sample.
std::optional<CompileFailure> sample_exception_text(int sample);

}  // namespace cv::runner
