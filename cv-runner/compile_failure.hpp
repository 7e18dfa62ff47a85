// The outcome of compiling a test script in the JavaScript engine, and the pieces of its text that
// do not need the engine (shared by the engine module and the rest of the program).
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>

namespace cv::runner {

// Why a script did not compile: the engine's exception as one line, and its line when known.
struct CompileFailure {
    std::optional<std::uint32_t> line;
    std::string text;
    bool operator==(const CompileFailure&) const = default;
};

// The number after the first "test.js:" of a stack text; none without digits or above 2^32-1.
std::optional<std::uint32_t> line_from_stack(std::string_view stack);

// "{name}: {message}", or the message alone when the name is absent, empty or "Error".
std::string error_text(const std::optional<std::string>& name, std::string_view message);

// The "lineNumber" of an exception when it is a number from 0 to 4294967295 (fraction dropped).
std::optional<std::uint32_t> line_from_number(double value);

}  // namespace cv::runner
