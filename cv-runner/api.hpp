// The test API as this program knows it: the operations of the global `app` with the kinds of
// test that may use them and their selector arguments, the selector fields, the globals a script
// may not use; and the selectors the recording import writes, with their script literal form.
#pragma once

#include <array>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

namespace cv::runner {

enum class TestKind : std::uint8_t { Browser, Desktop, Unknown };

// Facts about the script's test that some checks need.
struct ScriptContext {
    std::vector<std::string> params;  // declared parameter names
    std::vector<std::string> files;   // attached file names
};

enum class OpKinds : std::uint8_t { All, BrowserOnly, DesktopOnly };

struct ApiOperation {
    std::string_view name;
    OpKinds kinds;
    std::uint8_t selector_args;  // how many leading arguments are selectors (0, 1 or 2)
};

// The 37 operations of `app`, in their fixed order.
extern const std::array<ApiOperation, 37> api_operations;

// The operation called `name`, or null.
const ApiOperation* find_operation(std::string_view name) noexcept;

// The 23 globals test scripts may not use.
extern const std::array<std::string_view, 23> unavailable_globals;

// The JSON string literal of `text`: \" \\ \b \t \n \f \r, other controls as \u00xx, and U+2028 and
// U+2029 as \u2028 and \u2029 (JavaScript ends a line comment at them); everything else unchanged.
std::string json_string(std::string_view text);

// A selector of the test API as the script writes it.
struct StepSelector;

namespace selector {
struct Role {
    std::optional<std::string> role;
    std::optional<std::string> name;
};
struct Text {
    std::string text;
};
struct Css {
    std::string css;
};
struct XPath {
    std::string xpath;
};
struct Pierce {
    std::string pierce;
};
struct Desktop {
    std::optional<std::string> role, name, text, automation_id, class_name, ocr, window;
    std::shared_ptr<const StepSelector> within;
    bool exact = false;
};
struct Qualified {
    std::shared_ptr<const StepSelector> base;
    std::optional<std::string> frame;
    std::shared_ptr<const StepSelector> within;
    bool exact = false;
};
struct Image {
    std::string image;
    double threshold = 0.9;
};
}  // namespace selector

struct StepSelector {
    std::variant<selector::Role, selector::Text, selector::Css, selector::XPath, selector::Pierce,
                 selector::Desktop, selector::Qualified, selector::Image>
        value;
};

// The selector literal: "{ role: \"button\", name: \"Pay\" }".
std::string selector_to_script(const StepSelector& selector);

}  // namespace cv::runner
