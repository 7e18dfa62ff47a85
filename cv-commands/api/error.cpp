/*
 * Turns a failed API reply into an ApiError and formats its one-line message.
 * `api_error_from_response` reads the body leniently, so a malformed one loses details but does
 * not hide the HTTP status. Header lookup and the exit code of a run result are small helpers
 * beside it.
 */
#include "cv-commands/api/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cv-commands/api/reply_json.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;

// Folds only A to Z, independent of the locale; other bytes must match exactly.
bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

}  // namespace

// The base class is initialised before the members, so the message is composed while the strings
// are still intact, before they are moved. The body sits behind a shared pointer, so copies of the
// error, `clone` included, share one JSON value.
ApiError::ApiError(std::uint16_t status, std::string code, std::string title,
                   std::optional<std::string> detail, std::vector<Diagnostic> diagnostics,
                   nlohmann::json body)
    : Error(api_error_message(status, code, title, detail)),
      status_(status),
      code_(std::move(code)),
      title_(std::move(title)),
      detail_(std::move(detail)),
      diagnostics_(std::move(diagnostics)),
      body_(std::make_shared<const json>(std::move(body))) {}

// A header that is present but empty gives an empty view, not nullopt; callers that treat both
// alike must test both.
std::optional<std::string_view> find_header(const HeaderList& headers, std::string_view name) noexcept {
    for (const auto& [n, v] : headers) {
        if (ascii_iequal(n, name)) return std::string_view(v);
    }
    return std::nullopt;
}

std::optional<std::string_view> find_header(const ApiResponse& response, std::string_view name) noexcept {
    return find_header(response.headers, name);
}

ApiError api_error_from_response(const ApiResponse& response) {
    json body;
    if (auto parsed = try_json_from_slice(response.body)) {
        body = std::move(*parsed);
    } else {
        // Invalid bytes are replaced because nlohmann's `dump` by default throws on strings that
        // are not UTF-8.
        body = lossy_utf8(response.body);
    }
    std::string code;
    std::string title = fmt::format("HTTP {}", response.status);
    std::optional<std::string> detail;
    std::vector<Diagnostic> diagnostics;
    if (body.is_object()) {
        if (auto it = body.find("code"); it != body.end() && it->is_string()) code = it->get<std::string>();
        if (auto it = body.find("title"); it != body.end() && it->is_string()) title = it->get<std::string>();
        if (auto it = body.find("detail"); it != body.end() && it->is_string())
            detail = it->get<std::string>();
        if (auto it = body.find("diagnostics"); it != body.end()) {
            try {
                // Reading is all or nothing: one bad element discards the list, and the error is
                // still reported without it.
                diagnostics = diagnostics_from_json_array(*it);
            } catch (const Error&) {
                diagnostics.clear();
            }
        }
    } else if (body.is_string() && !body.get_ref<const std::string&>().empty()) {
        // Plain text such as "bad gateway" with status 502 thus gives the message "502 bad
        // gateway"; an empty body leaves "502 HTTP 502".
        detail = body.get<std::string>();
    }
    return ApiError(response.status, std::move(code), std::move(title), std::move(detail),
                    std::move(diagnostics), std::move(body));
}

std::string one_line(std::string_view text) {
    std::string line(text);
    std::replace_if(
        line.begin(), line.end(), [](char c) { return c == '\n' || c == '\r' || c == '\t'; }, ' ');
    return line;
}

std::string api_error_message(std::uint16_t status, std::string_view code, std::string_view title,
                              const std::optional<std::string>& detail) {
    // Detail wins over title: status 404, detail "no such host" and code "not_found" give "404 no
    // such host (not_found)". A detail that is present but empty still replaces the title.
    std::string message = fmt::format("{} {}", status, detail ? std::string_view(*detail) : title);
    if (!code.empty()) message += fmt::format(" ({})", code);
    return one_line(message);
}

std::string api_error_message(const ApiError& e) {
    return api_error_message(e.status(), e.code(), e.title(), e.detail());
}

int run_result_exit_code(const Record& run) {
    // A missing or non-text result compares unequal and so counts as not passed.
    return run["result"].string() == "passed" ? 0 : 3;
}

}  // namespace cv::commands
