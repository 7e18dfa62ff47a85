// The selectors a Chrome DevTools Recorder step recorded: each turned into a selector of the test
// API and ranked (a role and name first, XPath and shadow-DOM paths last), and the detectors that
// tell a file input, a select element and a password field from a step's selectors.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <string>
#include <string_view>
#include <vector>

#include "cv-runner/api.hpp"

namespace cv::runner {

struct RecordedSelector {
    StepSelector selector;
    std::uint8_t rank = 0;  // lower is better
    std::string text;       // the recorded parts joined with " >> "
};

// One recorded selector from its parts (one string, or a path through shadow roots).
RecordedSelector parse_recorded_selector(const std::vector<std::string>& parts);

// The step's candidates, best first (equal ranks keep their recorded order).
std::vector<RecordedSelector> choose_selector(const nlohmann::json& step);

// Whether the selector is a CSS, XPath or pierce selector.
bool is_structural(const StepSelector& selector) noexcept;

bool is_file_input(const nlohmann::json& step, std::string_view value);
bool is_select_element(const nlohmann::json& step);
bool is_password_field(const nlohmann::json& step);

// Compact JSON with keys sorted, in which U+2028 and U+2029 are escaped, so the text can stand in a
// JavaScript line comment.
std::string comment_json(const nlohmann::json& value);

}  // namespace cv::runner
