#include "cv-commands/api/error.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cmath>
#include <cstdlib>
#include <nlohmann/json.hpp>

#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;

bool ascii_iequal(std::string_view a, std::string_view b) noexcept {
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        auto lower = [](char c) { return c >= 'A' && c <= 'Z' ? static_cast<char>(c - 'A' + 'a') : c; };
        if (lower(a[i]) != lower(b[i])) return false;
    }
    return true;
}

// Line and column (both from 1) of byte `offset`.
std::pair<std::size_t, std::size_t> line_column(std::string_view bytes, std::size_t offset) {
    offset = std::min(offset, bytes.size());
    std::size_t line = 1;
    std::size_t column = 1;
    for (std::size_t i = 0; i < offset; ++i) {
        if (bytes[i] == '\n') {
            ++line;
            column = 1;
        } else {
            ++column;
        }
    }
    return {line, column};
}

Error positioned(std::string_view reason, std::string_view bytes, std::size_t offset) {
    const auto [line, column] = line_column(bytes, offset);
    return Error(fmt::format("{} at line {} column {}", reason, line, column));
}

// The first place where nesting passes the cap, or npos.
std::size_t find_excess_depth(std::string_view bytes, std::size_t max_depth = kMaxJsonDepth) noexcept {
    std::size_t depth = 0;
    return core::find_outside_strings(bytes, [&](std::size_t& i) {
        const char c = bytes[i];
        if (c == '[' || c == '{') return ++depth > max_depth;
        if ((c == ']' || c == '}') && depth > 0) --depth;
        return false;
    });
}

// The end of the one complete JSON value that starts after leading blanks (the text is known to hold
// a complete value there).
std::size_t end_of_first_value(std::string_view bytes) noexcept {
    std::size_t i = 0;
    while (i < bytes.size() && core::is_json_blank(bytes[i])) ++i;
    if (i == bytes.size()) return i;
    const char first = bytes[i];
    if (first == '"') return core::end_of_json_string(bytes, i);
    if (first != '[' && first != '{') {
        while (i < bytes.size() && !core::is_json_blank(bytes[i]) && bytes[i] != ',' && bytes[i] != ']' &&
               bytes[i] != '}' && bytes[i] != '[' && bytes[i] != '{' && bytes[i] != '"' && bytes[i] != ':' &&
               bytes[i] != '\0') {
            ++i;
        }
        return i;
    }
    // A container: it ends with the bracket that brings the nesting back to nothing.
    std::size_t depth = 0;
    const std::size_t close = core::find_outside_strings(bytes, [&](std::size_t at) {
        const char c = bytes[at];
        if (c == '[' || c == '{') ++depth;
        return (c == ']' || c == '}') && --depth == 0;
    });
    return close == std::string_view::npos ? bytes.size() : close + 1;
}

constexpr std::string_view kBom = "\xEF\xBB\xBF";

}  // namespace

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
                diagnostics = diagnostics_from_json_array(*it);
            } catch (const Error&) {
                diagnostics.clear();
            }
        }
    } else if (body.is_string() && !body.get_ref<const std::string&>().empty()) {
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
    std::string message = fmt::format("{} {}", status, detail ? std::string_view(*detail) : title);
    if (!code.empty()) message += fmt::format(" ({})", code);
    return one_line(message);
}

std::string api_error_message(const ApiError& e) {
    return api_error_message(e.status(), e.code(), e.title(), e.detail());
}

int run_result_exit_code(const nlohmann::json& run) {
    if (run.is_object()) {
        const auto it = run.find("result");
        if (it != run.end() && it->is_string() && it->get_ref<const std::string&>() == "passed") return 0;
    }
    return 3;
}

nlohmann::json json_from_slice(std::string_view bytes) {
    return json_from_slice_nested(bytes, kMaxJsonDepth, "recursion limit exceeded");
}

nlohmann::json json_from_slice_nested(std::string_view bytes, std::size_t max_depth,
                                      std::string_view too_deep) {
    if (bytes.starts_with(kBom)) throw positioned("expected value", bytes, 0);
    if (const auto deep = find_excess_depth(bytes, max_depth); deep != std::string_view::npos) {
        throw positioned(too_deep, bytes, deep);
    }
    try {
        return core::parse_json_text(bytes);
    } catch (const json::parse_error& e) {
        const std::string reason(core::json_parse_error_reason(e.what()));
        if (reason.find("expected end of input") != std::string::npos) {
            std::size_t at = end_of_first_value(bytes);
            while (at < bytes.size() && core::is_json_blank(bytes[at])) ++at;
            throw positioned("trailing characters", bytes, at);
        }
        throw positioned(reason, bytes, e.byte > 0 ? e.byte - 1 : 0);
    } catch (const json::out_of_range&) {
        // A number beyond the range of a double ("1e400").
        throw positioned("number out of range", bytes, core::end_of_overflowing_number(bytes));
    }
}

std::optional<nlohmann::json> try_json_from_slice(std::string_view bytes) {
    if (bytes.starts_with(kBom) || find_excess_depth(bytes) != std::string_view::npos) return std::nullopt;
    json value = core::parse_json_text_or_discarded(bytes);
    if (value.is_discarded()) return std::nullopt;
    return value;
}

std::optional<nlohmann::json> try_reply_json(std::string_view body) {
    if (body.empty()) return json(nullptr);
    return try_json_from_slice(body);
}

nlohmann::json decode_reply_body(std::string body) {
    if (auto value = try_reply_json(body)) return std::move(*value);
    if (is_valid_utf8(body)) return json(std::move(body));
    return json(lossy_utf8(body));
}

}  // namespace cv::commands
