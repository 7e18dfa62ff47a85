/*
 * Turns a failure into the process's exit status by the kind of error found, the first match
 * deciding.
 */
#include "cv-commands/cli/exit_status.hpp"

#include "cv-commands/api/error.hpp"

namespace cv::commands {

std::uint8_t exit_code_for(const Error& error) noexcept {
    // Tested first, so a usage error wins over the API statuses below.
    if (find_error<UsageError>(error) != nullptr) return 2;
    if (const ApiError* api = find_error<ApiError>(error)) {
        const auto status = api->status();
        // A 409 gives 3; a 404 or a 503 falls through to 1.
        if (status == 409 || status == 412 || status == 422) return 3;
    }
    return 1;
}

}  // namespace cv::commands
