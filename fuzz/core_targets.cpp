// Targets over the small languages of cv-core: selectors, globs, cron, durations, diagnostics.
#include <nlohmann/json.hpp>

#include "cv-core/cron.hpp"
#include "cv-core/diagnostic.hpp"
#include "cv-core/duration.hpp"
#include "cv-core/error.hpp"
#include "cv-core/glob.hpp"
#include "cv-core/selector.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

void selector(Input data) {
    core::Selector s;
    try {
        s = core::parse_selector_text(as_text(data));
    } catch (const cv::Error&) {
        // A refused selector is a normal outcome; only cv::Error is caught, so another exception
        // type leaves the target.
        return;
    }
    const core::LabelMap labels{{"app", "web"}, {"env", "prod"}, {"tier", "10"}};
    (void)core::selector_matches(s, labels);
    (void)core::selector_matches(s, {});
}

// The first line is the pattern, the rest the text it is matched against.
void glob(Input data) {
    const std::string_view all = as_text(data);
    const std::size_t nl = all.find('\n');
    const std::string_view pattern = all.substr(0, nl);
    // Without a newline, nl is npos and the whole input is the pattern; npos + 1 would wrap to 0
    // and make it the text too. "a*\nabc" gives pattern "a*" and text "abc".
    const std::string_view text = nl == all.npos ? std::string_view() : all.substr(nl + 1);
    core::GlobPattern p;
    try {
        p = core::compile_glob(pattern);
    } catch (const cv::Error&) {
        return;
    }
    (void)core::glob_match(p, text, false);
    (void)core::glob_match(p, text, true);
}

void cron(Input data) {
    try {
        (void)core::parse_cron(as_text(data));
    } catch (const cv::Error&) {
    }
}

void duration(Input data) {
    try {
        const core::Duration d = core::parse_duration(as_text(data));
        // An accepted duration keeps nanos below one full second, at most 999'999'999, while
        // seconds may equal the maximum.
        require(d.nanos < 1'000'000'000 && d.seconds <= core::max_duration_seconds, "duration out of range");
    } catch (const cv::Error&) {
    }
}

void diagnostics(Input data) {
    // With exceptions off, malformed JSON gives a discarded value instead of a parse_error, which
    // the cv::Error handler below would not catch.
    const nlohmann::json value = nlohmann::json::parse(as_text(data), nullptr, false);
    if (value.is_discarded()) return;
    try {
        for (const core::Diagnostic& d : core::diagnostics_from_json_array(value)) {
            (void)core::diagnostic_line(d);
            (void)core::diagnostic_debug_text(d);
        }
    } catch (const cv::Error&) {
    }
    // Runs even after the array reader threw, but outside the try, so a cv::Error here leaves the
    // target.
    if (const auto d = core::diagnostic_from_json(value)) (void)core::diagnostic_line(*d);
}

}  // namespace cv::fuzz
