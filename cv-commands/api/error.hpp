// The error of a failed API reply: read from the reply, and its one-line message; the status and
// header helpers that reading uses.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-core/diagnostic.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// Findings are shared with the local spec check; the command layer uses them by these names.
using cv::core::deserialize_diagnostic;
using cv::core::Diagnostic;
using cv::core::diagnostic_debug_text;
using cv::core::diagnostic_from_json;
using cv::core::diagnostic_line;
using cv::core::diagnostics_from_json_array;
using cv::core::Level;
using cv::core::level_name;
using cv::core::Severity;
using cv::core::severity_name;

// A reply whose status lies outside 200-299. Its message (and so `what()`) is
// `api_error_message`: "{status} {detail or title}" plus " ({code})" when the code is not empty.
// `exit_code_for` finds it through context layers (status 409, 412 and 422 give exit status 3).
class ApiError : public Error {
  public:
    ApiError(std::uint16_t status, std::string code, std::string title, std::optional<std::string> detail,
             std::vector<Diagnostic> diagnostics, nlohmann::json body);

    std::uint16_t status() const noexcept { return status_; }
    // The server's error code; empty when the reply had none.
    const std::string& code() const noexcept { return code_; }
    // The server's title; "HTTP {status}" when the reply had none.
    const std::string& title() const noexcept { return title_; }
    const std::optional<std::string>& detail() const noexcept { return detail_; }
    const std::vector<Diagnostic>& diagnostics() const noexcept { return diagnostics_; }
    // The whole reply body as JSON, or the reply's text as a JSON string.
    const nlohmann::json& body() const noexcept { return *body_; }

    std::shared_ptr<const Error> clone() const override { return std::make_shared<ApiError>(*this); }

  private:
    std::uint16_t status_;
    std::string code_;
    std::string title_;
    std::optional<std::string> detail_;
    std::vector<Diagnostic> diagnostics_;
    std::shared_ptr<const nlohmann::json> body_;
};

// 200 <= status <= 299.
constexpr bool status_is_success(std::uint16_t status) noexcept {
    return status >= 200 && status <= 299;
}
inline bool status_is_success(const ApiResponse& response) noexcept {
    return status_is_success(response.status);
}

// The value of the first header whose name equals `name` ignoring ASCII case. The view points into
// `headers`.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) noexcept;
std::optional<std::string_view> find_header(const ApiResponse& response, std::string_view name) noexcept;

// The ApiError of a reply: body as JSON (or its lossy UTF-8 text as a JSON string), "code", "title",
// "detail" when they are strings (detail falls back to a non-empty plain-text body), "diagnostics"
// when every element reads (else none). Never fails.
ApiError api_error_from_response(const ApiResponse& response);

// A server's text as part of an error report, which keeps to one line: line feeds, carriage returns
// and tabs become spaces (a proxy's HTML page, a detail of several lines).
std::string one_line(std::string_view text);

// "{status} {detail or title}" plus " ({code})" when the code is not empty, on one line.
std::string api_error_message(const ApiError& e);
std::string api_error_message(std::uint16_t status, std::string_view code, std::string_view title,
                              const std::optional<std::string>& detail);

// 0 when the record's "result" is exactly the string "passed", else 3.
int run_result_exit_code(const Record& run);
}  // namespace cv::commands
