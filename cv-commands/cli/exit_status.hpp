// The exit status of a failed command.
#pragma once

#include <cstdint>

#include "cv-core/error.hpp"

namespace cv::commands {

// 2 for a UsageError, 3 for an ApiError with HTTP status 409, 412 or 422, 1 for anything else. The
// kind is found through context layers only: never by reading message texts, and never inside the
// causes of other kinds of error.
std::uint8_t exit_code_for(const Error& error) noexcept;

}  // namespace cv::commands
