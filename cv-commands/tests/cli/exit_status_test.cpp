/*
 * Checks how exit_code_for picks a process exit status from an error. It goes by the error's type,
 * seen through context layers but not through causes: a usage error gives 2, an API error with
 * status 409, 412 or 422 gives 3, and the other errors tried here give 1.
 */
#include "cv-commands/cli/exit_status.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/error.hpp"
#include "cv-commands/base/console.hpp"

using cv::Error;
using cv::UsageError;
using cv::commands::ApiError;
using cv::commands::exit_code_for;

namespace {

ApiError api_error(std::uint16_t status) {
    return ApiError(status, "conflict", "Conflict", std::nullopt, {}, nlohmann::json::object());
}

}  // namespace

TEST(ExitStatus, ApiErrorStatuses) {
    for (int status = 100; status < 600; ++status) {
        const int expected = (status == 409 || status == 412 || status == 422) ? 3 : 1;
        EXPECT_EQ(exit_code_for(api_error(static_cast<std::uint16_t>(status))), expected) << status;
    }
}

TEST(ExitStatus, KindsAreFoundThroughContextLayers) {
    const UsageError usage("--label x: expected KEY=VALUE");
    const Error usage_in_context = Error::context("reading spec.toml", usage);
    const Error usage_twice = Error::context("outer", usage_in_context);
    const Error conflict_in_context = Error::context("merging", api_error(409));
    const Error not_found_in_context = Error::context("merging", api_error(404));

    // The cases hold references, so the errors are named variables above that live until the loop
    // ends.
    struct Case {
        const char* what;
        const Error& error;
        int status;
    };
    const Case cases[] = {
        {"usage error", usage, 2},
        {"usage error under a context", usage_in_context, 2},
        {"usage error under two contexts", usage_twice, 2},
        {"409 under a context", conflict_in_context, 3},
        {"404 under a context", not_found_in_context, 1},
    };
    for (const Case& c : cases) EXPECT_EQ(exit_code_for(c.error), c.status) << c.what;
}

TEST(ExitStatus, CausesOfOtherKindsAndTextsDoNotCount) {
    // The text names 409, but only the type counts, so this gives 1.
    const Error message("HTTP 409 conflict while saving");
    const Error transport("no server: run `corvalctl login --server URL`, or set CORVALCTL_SERVER");
    // A typed error that became the cause of another (non-context) error no longer decides.
    const Error usage_as_cause("import failed", UsageError("bad value"));
    const Error api_as_cause("upload failed", api_error(422));
    // The context layer is looked through, but the usage error below it is only the cause of a
    // plain error, so the result is still 1.
    const Error context_over_wrapped = Error::context("reading x", usage_as_cause);
    const cv::commands::Interrupted interrupted;

    // The cast gives the list one element type; the other entries are already pointers to Error.
    for (const Error* e : {&message, &transport, &usage_as_cause, &api_as_cause, &context_over_wrapped,
                           static_cast<const Error*>(&interrupted)}) {
        EXPECT_EQ(exit_code_for(*e), 1) << e->full_text();
    }
}
