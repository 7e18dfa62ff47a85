/*
 * Reads one recorded step's JSON and works out how its element can be found and what kind of field
 * it is. choose_selector reduces each recorded entry to its string parts, has
 * parse_recorded_selector pick a selector kind and rank from the prefix, and sorts by rank. The
 * detectors do not use that result but go back to the raw JSON: the file and password tests search
 * a lower-cased dump of all selectors, while the select test examines the last element each
 * selector names. No state is kept between calls.
 */
#include "cv-runner/recorded_selector.hpp"

#include <algorithm>
#include <nlohmann/json.hpp>

#include "cv-core/canonical_json.hpp"
#include "cv-core/text.hpp"

namespace cv::runner {
namespace {

using nlohmann::json;

constexpr std::string_view kRoleMarker = "[role=\"";

std::string join_parts(const std::vector<std::string>& parts) {
    std::string out;
    for (const std::string& p : parts) {
        if (!out.empty()) out += " >> ";
        out += p;
    }
    return out;
}

// Takes the text after "aria/". `Save[role="button"]` gives role "button" and name "Save";
// `[role="button"]` gives the role alone; text without a closing role part becomes the name as a
// whole.
StepSelector aria(std::string_view rest) {
    if (rest.size() >= 2 && rest.ends_with("\"]")) {
        // Searching from the end leaves an earlier `[role="` inside the name.
        const std::size_t marker = rest.rfind(kRoleMarker);
        const std::size_t role_begin = marker + kRoleMarker.size();
        const std::size_t role_end = rest.size() - 2;
        // The marker test must come before any substr, since npos plus the marker length wraps to
        // a small number. The second test handles `[role="]`, where marker and ending share a
        // quote: role_begin is 7 and role_end 6, so the length would underflow.
        if (marker != std::string_view::npos && role_begin <= role_end) {
            selector::Role role{std::string(rest.substr(role_begin, role_end - role_begin)), std::nullopt};
            if (marker > 0) role.name = std::string(rest.substr(0, marker));
            return StepSelector{role};
        }
    }
    return StepSelector{selector::Role{std::nullopt, std::string(rest)}};
}

// The selector text of the detectors: compact JSON of `selectors`, lower-cased by Unicode rules.
std::string selector_text(const json& step) {
    const auto it = step.find("selectors");
    if (it == step.end()) return {};
    // With the replace handler, invalid UTF-8 is substituted; the default handler would throw.
    return unicode_lower(it->dump(-1, ' ', false, json::error_handler_t::replace));
}

}  // namespace

// `parts` must not be empty, because front() is read unchecked; choose_selector skips empty
// entries. The ranks are 0 for aria, 1 for text, 2 for CSS, 3 for XPath and pierce, 4 for a path
// of several parts and 5 for a bare "aria/".
RecordedSelector parse_recorded_selector(const std::vector<std::string>& parts) {
    RecordedSelector out;
    out.text = join_parts(parts);
    if (parts.size() >= 2) {
        // Only the last part names the target element, so the earlier ones survive only in
        // out.text.
        std::string_view last = parts.back();
        if (last.starts_with("pierce/")) last.remove_prefix(7);
        out.selector = StepSelector{selector::Pierce{std::string(last)}};
        out.rank = 4;
        return out;
    }
    const std::string_view s = parts.front();
    // Must be tested before the general prefix: a bare "aria/" has neither role nor name, so it is
    // kept as literal CSS text with the worst rank.
    if (s == "aria/") {
        out.selector = StepSelector{selector::Css{std::string(s)}};
        out.rank = 5;
    } else if (s.starts_with("aria/")) {
        out.selector = aria(s.substr(5));
        out.rank = 0;
    } else if (s.starts_with("text/")) {
        out.selector = StepSelector{selector::Text{std::string(s.substr(5))}};
        out.rank = 1;
    } else if (s.starts_with("xpath/")) {
        out.selector = StepSelector{selector::XPath{std::string(s.substr(6))}};
        out.rank = 3;
    } else if (s.starts_with("pierce/")) {
        out.selector = StepSelector{selector::Pierce{std::string(s.substr(7))}};
        out.rank = 3;
    } else {
        out.selector = StepSelector{selector::Css{std::string(s)}};
        out.rank = 2;
    }
    return out;
}

std::vector<RecordedSelector> choose_selector(const json& step) {
    std::vector<RecordedSelector> out;
    const auto it = step.find("selectors");
    if (it == step.end() || !it->is_array()) return out;
    for (const json& element : *it) {
        std::vector<std::string> parts;
        if (element.is_string()) {
            parts.push_back(element.get<std::string>());
        } else if (element.is_array()) {
            for (const json& p : element) {
                if (p.is_string()) parts.push_back(p.get<std::string>());
            }
        }
        if (!parts.empty()) out.push_back(parse_recorded_selector(parts));
    }
    // Stability is what keeps the recorded order among equals, such as an XPath and a pierce
    // selector, both of rank 3.
    std::stable_sort(out.begin(), out.end(), [](const auto& a, const auto& b) { return a.rank < b.rank; });
    return out;
}

bool is_structural(const StepSelector& s) noexcept {
    return std::holds_alternative<selector::Css>(s.value) ||
           std::holds_alternative<selector::XPath>(s.value) ||
           std::holds_alternative<selector::Pierce>(s.value);
}

bool is_file_input(const json& step, std::string_view value) {
    // Browsers report a chosen file as C:\fakepath\name, hiding the real folder. The comparison
    // ignores ASCII case, so "C:\fakepath\cv.pdf" is enough without looking at the selectors.
    constexpr std::string_view fake = "c:\\fakepath\\";
    if (value.size() >= fake.size() && ascii_lower(value.substr(0, fake.size())) == fake) return true;
    std::string text = selector_text(step);
    // The dump escapes quotes, so `input[type="file"]` appears with a backslash before each one.
    // Removing those lets the plain search below match.
    for (std::size_t at = text.find("\\\""); at != std::string::npos; at = text.find("\\\"", at))
        text.erase(at, 1);
    return text.find("type=\"file\"") != std::string::npos || text.find("type=file") != std::string::npos;
}

bool is_select_element(const json& step) {
    const auto it = step.find("selectors");
    if (it == step.end() || !it->is_array()) return false;
    for (const json& element : *it) {
        const json* e = &element;
        if (e->is_array()) {
            if (e->empty()) continue;
            // In a path through shadow roots the last entry is the target; those before it are
            // hosts.
            e = &e->back();
        }
        if (!e->is_string()) continue;
        const std::string& s = e->get_ref<const std::string&>();
        if (s.starts_with("xpath/")) {
            // rfind always finds a slash, since the prefix has one. For `xpath///form/select[2]`
            // the last step is `select[2]`, which matches.
            const std::string_view last = std::string_view(s).substr(s.rfind('/') + 1);
            if (last == "select" || last.starts_with("select[")) return true;
            continue;
        }
        // A slash here usually means another prefix, such as aria/ or text/, whose wording could
        // contain "select" without naming the element.
        if (s.find('/') != std::string::npos) continue;
        // Takes the part after the last combinator: `form > select.country` leaves
        // `select.country`. The character after "select" must begin an id, class, pseudo-class or
        // attribute, so `selectbox` does not match.
        const std::size_t cut = s.find_last_of(" >+~");
        const std::string_view last =
            cut == std::string::npos ? std::string_view(s) : std::string_view(s).substr(cut + 1);
        if (last == "select" || (last.starts_with("select") && last.size() > 6 &&
                                 std::string_view("#.:[").find(last[6]) != std::string_view::npos)) {
            return true;
        }
    }
    return false;
}

bool is_password_field(const json& step) {
    const std::string text = selector_text(step);
    // The words must be lower case, because the searched text is. The last literal is split since
    // a hex escape takes in every hex digit that follows and would swallow the final "a".
    for (const std::string_view word : {"password", "passwort", "passwd", "pwd", "kennwort", "mot de passe",
                                        "contrase\xC3\xB1"
                                        "a"}) {
        if (text.find(word) != std::string::npos) return true;
    }
    return false;
}

std::string comment_json(const json& value) {
    std::string text = core::canonical_json(value).dump(-1, ' ', false, json::error_handler_t::replace);
    // JSON already escapes newlines, but U+2028 and U+2029 also end a line in JavaScript. Their
    // bytes are E2 80 A8 and E2 80 A9; other characters with the same first two bytes, such as the
    // en dash (E2 80 93), are left alone.
    for (std::size_t at = text.find("\xE2\x80"); at != std::string::npos;
         at = text.find("\xE2\x80", at + 1)) {
        if (at + 2 < text.size() && (text[at + 2] == '\xA8' || text[at + 2] == '\xA9')) {
            text.replace(at, 3, text[at + 2] == '\xA8' ? "\\u2028" : "\\u2029");
        }
    }
    return text;
}

}  // namespace cv::runner
