// Targets over the test-script tooling: the module scanner, the script tokenizer with the checker's
// token rules, and the recording import.
#include <nlohmann/json.hpp>

#include "cv-runner/check.hpp"
#include "cv-runner/import.hpp"
#include "cv-runner/script_tokens.hpp"
#include "cv-spec/javascript/js_module.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

// Scans the text under both values of `allow`. Either outcome is fine, a scan or a list of
// problems, but each must be consistent in itself.
void js_module(Input data) {
    const std::string_view text = as_text(data);
    for (const bool allow : {true, false}) {
        const auto result = spec::scan_js_module(text, std::nullopt, allow);
        if (const auto* scan = std::get_if<spec::ModuleScan>(&result)) {
            for (const spec::ModuleImport& i : scan->imports) {
                // Spans are half-open and not empty: in a text of 10 bytes, 4 to 10 passes, while
                // 4 to 4 and 4 to 11 fail.
                require(i.start < i.end && i.end <= text.size() && i.line >= 1,
                        "import span out of the text");
            }
            for (const spec::ModuleExport& e : scan->exports) {
                require(e.start < e.end && e.end <= text.size() && e.line >= 1,
                        "export span out of the text");
            }
        } else {
            require(!std::get<std::vector<spec::ModuleProblem>>(result).empty(),
                    "a failed scan without problems");
        }
    }
}

// A text the tokenizer refuses ends the target early; the checker's rules run only over a complete
// token list.
void script_tokens(Input data) {
    const auto result = runner::tokenize_script(as_text(data));
    const auto* tokens = std::get_if<runner::ScriptTokens>(&result);
    if (tokens == nullptr) return;
    std::uint32_t line = 1;
    for (const runner::ScriptToken& t : *tokens) {
        // Tokens may share a line or skip lines but not step back: 1, 1, 3 passes, 3, 2 does not.
        require(t.line >= line, "token lines go back");
        line = t.line;
    }
    // Both kinds append to the same two lists, whose contents are not examined: the checker only
    // has to get through any token list.
    std::vector<std::string> plain, coded;
    for (const auto kind : {runner::TestKind::Browser, runner::TestKind::Desktop}) {
        runner::check_script_tokens(*tokens, runner::ScriptContext{{"region"}, {"a.png"}}, kind, plain,
                                    coded);
    }
}

void chrome_import(Input data) {
    // With exceptions turned off, malformed JSON comes back as a discarded value, so the importer
    // is given only text that parsed.
    const nlohmann::json recording = nlohmann::json::parse(as_text(data), nullptr, false);
    if (recording.is_discarded()) return;
    try {
        const auto result =
            runner::import_chrome_recording({"fuzz", "web-team", "5m", std::nullopt}, recording);
        // The importer may refuse a recording with `cv::Error`, but one it accepts must yield both
        // a file and a monitor.
        require(!result.file.empty() && result.monitor.has_value(), "an import without its files");
    } catch (const cv::Error&) {
    }
}

}  // namespace cv::fuzz
