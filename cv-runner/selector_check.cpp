// The selector arguments of the app operations: their form (one selector or an array of one to
// eight) and each selector's fields against the kind of test.
#include <fmt/format.h>

#include <algorithm>

#include "cv-core/text.hpp"
#include "cv-runner/check.hpp"

namespace cv::runner {
namespace {

constexpr std::size_t kMaxSelectors = 8;

bool key_in(std::string_view s, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool lists_file(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether [range) is one bracketed literal opened by `opener`.
bool is_literal(const ScriptTokens& tokens, TokenRange range, std::string_view opener) {
    // The bracket that closes the first token must be the last token of the range, so
    // `[a].concat(b)` is not taken for an array literal. Callers drop empty ranges first, since
    // `range.second - 1` needs a token before it.
    return is_punct_at(tokens, range.first, opener) &&
           find_matching_close(tokens, range.first) == range.second - 1;
}

// A variable, a call or another expression matches none of the literal forms and passes without a
// message, because its value is known only when the script runs.
void check_selector(const ScriptTokens& tokens, TokenRange range, std::uint32_t line, std::string_view op,
                    TestKind kind, const std::vector<std::string>* files, bool in_array,
                    std::vector<std::string>& out) {
    if (range.second <= range.first) return;
    if (range.second - range.first == 1 && tokens[range.first].kind == ScriptTokenKind::Str) {
        // A desktop `app.upload` is already rejected as an operation, so its selector gets no
        // second message here or in the field check below.
        if (kind == TestKind::Desktop && op != "upload") {
            out.push_back(
                fmt::format("line {}: CSS selector string is for browser tests; desktop tests select by "
                            "{{ role, name }}, {{ text }}, {{ automationId }} or {{ ocr }}",
                            line));
        }
        return;
    }
    if (is_literal(tokens, range, "[")) {
        if (in_array) out.push_back(fmt::format("line {}: nested selector arrays are not allowed", line));
        return;
    }
    if (!is_literal(tokens, range, "{")) return;
    const std::vector<std::string> keys = object_literal_keys(tokens, range.first);
    if (kind == TestKind::Desktop) {
        // These keys are wait conditions only in the direct argument of waitFor: `app.waitFor({
        // url: '/done' })` in a desktop test is reported here, the same object inside an array is
        // not.
        if (op == "waitFor" && !in_array) {
            for (const std::string& k : keys) {
                if (key_in(k, {"url", "page", "dialog", "response", "download"})) {
                    out.push_back(
                        fmt::format("line {}: app.waitFor({{ {} }}) is for browser tests", line, k));
                }
            }
        }
        if (op != "upload") {
            for (const std::string& k : keys) {
                if (key_in(k, {"pierce", "xpath", "frame", "css"})) {
                    out.push_back(fmt::format("line {}: selector field {} is for browser tests", line, k));
                }
            }
        }
    } else if (kind == TestKind::Browser) {
        // `{ window: 'Save' }` alone in waitFor is a wait condition that browser tests may use.
        // With a second key, as in `{ window: 'Save', role: 'dialog' }`, the size is 2 and window
        // is reported.
        const bool lone_window = op == "waitFor" && !in_array && keys.size() == 1 && keys[0] == "window";
        for (const std::string& k : keys) {
            if (key_in(k, {"ocr", "window", "className", "automationId"}) &&
                !(k == "window" && lone_window)) {
                out.push_back(fmt::format("line {}: selector field {} is for desktop tests", line, k));
            }
        }
    }
    // Null means the file list is not known, so image names go unchecked; an empty list would
    // reject each literal name.
    if (files != nullptr) {
        if (const auto image = object_string_value(tokens, range.first, "image");
            image && !lists_file(*files, *image)) {
            out.push_back(
                fmt::format("line {}: {} is not one of the test's files", line, cv::quoted(*image)));
        }
    }
}

}  // namespace

void check_selector_argument(const ScriptTokens& tokens, TokenRange range, std::uint32_t line,
                             std::string_view op, TestKind kind, const std::vector<std::string>* files,
                             std::vector<std::string>& out) {
    if (range.second <= range.first) return;
    if (!is_literal(tokens, range, "[")) {
        check_selector(tokens, range, line, op, kind, files, false, out);
        return;
    }
    const std::vector<TokenRange> elements = split_call_arguments(tokens, range.first);
    // An array that is too long still has its elements checked, so the count message can come with
    // field messages.
    if (elements.size() > kMaxSelectors) {
        out.push_back(fmt::format("line {}: selector array has at most {} selectors", line, kMaxSelectors));
    }
    if (elements.empty()) {
        out.push_back(fmt::format("line {}: selector array must not be empty", line));
        return;
    }
    for (const TokenRange& e : elements) {
        // The element's own line is passed, so `'#ok'` on the second line of an array is reported
        // there and not at the call.
        check_selector(tokens, e, tokens[e.first].line, op, kind, files, true, out);
    }
}

}  // namespace cv::runner
