/*
 * Holds the tables of the test API and writes selectors as script literals. find_operation scans
 * the operation table by name, and the script checks read both tables. For a selector,
 * selector_to_script collects "key: value" parts through add_parts, which picks the branch for the
 * stored alternative, and joins them between braces. A nested selector goes back through the same
 * functions, so the recursion is as deep as the within and base pointers reach.
 */
#include "cv-runner/api.hpp"

#include <fmt/format.h>

#include <charconv>
#include <cmath>

#include "cv-core/json_util.hpp"

namespace cv::runner {

using enum OpKinds;

// The size and the list must change together: an entry missing here would leave an operation with
// an empty name and no selectors. The number is how many leading arguments the script check treats
// as selectors, so drag with 2 has its first two checked.
const std::array<ApiOperation, 37> api_operations = {{
    {"step", All, 0},
    {"find", All, 1},
    {"waitFor", All, 1},
    {"click", All, 1},
    {"fill", All, 1},
    {"clear", All, 1},
    {"press", All, 0},
    {"typeText", All, 0},
    {"drag", All, 2},
    {"clickAt", All, 0},
    {"assert", All, 0},
    {"softAssert", All, 0},
    {"expectText", All, 1},
    {"expectVisible", All, 1},
    {"expectHidden", All, 1},
    {"expectValue", All, 1},
    {"expectUrl", BrowserOnly, 0},
    {"expectTable", All, 1},
    {"expectImage", All, 1},
    {"snapshot", All, 0},
    {"screenshot", All, 0},
    {"readText", All, 1},
    {"readTable", All, 1},
    {"wait", All, 0},
    {"navigate", BrowserOnly, 0},
    {"request", All, 0},
    {"secret", All, 0},
    {"cleanup", All, 0},
    {"cookies", BrowserOnly, 0},
    {"closePage", BrowserOnly, 0},
    {"answerDialogs", BrowserOnly, 0},
    {"upload", BrowserOnly, 1},
    {"dismissWindows", DesktopOnly, 0},
    {"hover", All, 1},
    {"select", All, 1},
    {"check", All, 1},
    {"scroll", All, 1},
}};

const std::array<std::string_view, 23> unavailable_globals = {
    "os",
    "std",
    "Bun",
    "eval",
    "Deno",
    "fetch",
    "Worker",
    "require",
    "process",
    "Atomics",
    "Function",
    "WebSocket",
    "setTimeout",
    "globalThis",
    "EventSource",
    "setInterval",
    "WebAssembly",
    "setImmediate",
    "clearTimeout",
    "clearInterval",
    "XMLHttpRequest",
    "queueMicrotask",
    "SharedArrayBuffer",
};

// Matches by exact case. The pointer leads into the constant table and stays valid for the whole
// run.
const ApiOperation* find_operation(std::string_view name) noexcept {
    for (const ApiOperation& op : api_operations) {
        if (op.name == name) return &op;
    }
    return nullptr;
}

std::string json_string(std::string_view text) {
    return core::json_string_literal(text, true);
}

namespace {

// The shortest plain decimal that reads back to `v`: no exponent, no fraction for an integral value.
std::string plain_decimal(double v) {
    // A double in fixed notation needs at most some 330 characters, for the tiniest values, so 400
    // are enough and the result code is not looked at. For example 0.85 gives 0.85 and 1.0 gives
    // 1.
    char buf[400];
    const auto r = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::fixed);
    return std::string(buf, r.ptr);
}

// An unset value leaves the key out, while an empty string is still written, as in text: "".
void add_text(std::vector<std::string>& parts, std::string_view key,
              const std::optional<std::string>& value) {
    if (value) parts.push_back(fmt::format("{}: {}", key, json_string(*value)));
}

void add_parts(std::vector<std::string>& parts, const StepSelector& s);

void add_within_exact(std::vector<std::string>& parts, const std::shared_ptr<const StepSelector>& within,
                      bool exact) {
    if (within) parts.push_back(fmt::format("within: {}", selector_to_script(*within)));
    if (exact) parts.emplace_back("exact: true");
}

void add_parts(std::vector<std::string>& parts, const StepSelector& s) {
    std::visit(
        [&](const auto& v) {
            using T = std::decay_t<decltype(v)>;
            if constexpr (std::is_same_v<T, selector::Role>) {
                add_text(parts, "role", v.role);
                add_text(parts, "name", v.name);
            } else if constexpr (std::is_same_v<T, selector::Text>) {
                add_text(parts, "text", v.text);
            } else if constexpr (std::is_same_v<T, selector::Css>) {
                add_text(parts, "css", v.css);
            } else if constexpr (std::is_same_v<T, selector::XPath>) {
                add_text(parts, "xpath", v.xpath);
            } else if constexpr (std::is_same_v<T, selector::Pierce>) {
                add_text(parts, "pierce", v.pierce);
            } else if constexpr (std::is_same_v<T, selector::Desktop>) {
                add_text(parts, "role", v.role);
                add_text(parts, "name", v.name);
                add_text(parts, "text", v.text);
                add_text(parts, "automationId", v.automation_id);
                add_text(parts, "className", v.class_name);
                add_text(parts, "ocr", v.ocr);
                add_text(parts, "window", v.window);
                add_within_exact(parts, v.within, v.exact);
            } else if constexpr (std::is_same_v<T, selector::Qualified>) {
                // The base adds its parts to the same literal, not to a nested one: a base with
                // css "a" and the frame "pay" give { css: "a", frame: "pay" }.
                if (v.base) add_parts(parts, *v.base);
                add_text(parts, "frame", v.frame);
                add_within_exact(parts, v.within, v.exact);
            } else {
                add_text(parts, "image", v.image);
                // 0.9 is the default in selector::Image and is left out; the margin of 2^-52
                // absorbs rounding. Both places must change together.
                if (std::fabs(v.threshold - 0.9) > 0x1p-52) {
                    parts.push_back(fmt::format("threshold: {}", plain_decimal(v.threshold)));
                }
            }
        },
        s.value);
}

}  // namespace

std::string selector_to_script(const StepSelector& selector) {
    std::vector<std::string> parts;
    add_parts(parts, selector);
    return fmt::format("{{ {} }}", fmt::join(parts, ", "));
}

}  // namespace cv::runner
