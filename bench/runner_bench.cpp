// Test-script tooling: the module scanner and the script tokenizer over a generated 10 MB script,
// the checker's token rules over 1 MB with 20,000 undeclared uses, the compile check of a
// 5,000-line script beside `node --check` of the same file, and the import of a 10,000-step
// recording. Prints its figures and the goals they are measured against.
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "cv-runner/check.hpp"
#include "cv-runner/engine.hpp"
#include "cv-runner/import.hpp"
#include "cv-runner/script_tokens.hpp"
#include "cv-spec/js_module.hpp"

namespace {

using Clock = std::chrono::steady_clock;

template <class F>
double seconds(F&& f) {
    const auto start = Clock::now();
    f();
    return std::chrono::duration<double>(Clock::now() - start).count();
}

// The best of `runs` timings.
template <class F>
double best_of(int runs, F&& f) {
    double best = 1e9;
    for (int i = 0; i < runs; ++i) best = std::min(best, seconds(f));
    return best;
}

// A test-script-like text of at least `bytes`: imports, calls, strings, templates, regexes, comments.
std::string generated_script(std::size_t bytes) {
    std::string s = "import { helper, other as alias } from 'helpers';\nimport * as ns from 'lib.js';\n";
    for (int i = 0; s.size() < bytes; ++i) {
        const std::string n = std::to_string(i);
        s += "// step " + n + " of the flow\n";
        s += "app.step(\"page " + n + "\");\n";
        s += "const value" + n + " = params.region ?? 'eu-' + " + n + ";\n";
        s += "app.click({ role: \"button\", name: `Pay ${value" + n + "} now` });\n";
        s += "if (/^[a-z]+\\d*$/i.test(value" + n + ")) { app.fill({ css: '#f" + n + "' }, value" + n +
             " / 2); }\n";
        s += "/* block comment with { braces } and 'quotes' */\n";
    }
    return s;
}

void report(const char* what, double secs, std::size_t bytes, const char* goal) {
    std::printf("%-44s %8.2f ms  %8.1f MB/s   (goal: %s)\n", what, secs * 1e3, bytes / secs / 1e6, goal);
}

}  // namespace

int main() {
    const std::string big = generated_script(10'000'000);
    report("scan_js_module, 10 MB",
           best_of(3, [&] { (void)cv::spec::scan_js_module(big, std::nullopt, false); }), big.size(),
           ">= 50 MB/s");
    report("tokenize_script, 10 MB", best_of(3, [&] { (void)cv::runner::tokenize_script(big); }), big.size(),
           ">= 50 MB/s");

    // 1 MB with 20,000 undeclared uses of page and params.
    std::string uses;
    for (int i = 0; uses.size() < 1'000'000; ++i) {
        if (i < 10'000) {
            uses += "page.click(x" + std::to_string(i) + "); params.p" + std::to_string(i) + ";\n";
        } else {
            uses += "app.step('filler line number " + std::to_string(i) + "');\n";
        }
    }
    const cv::runner::ScriptContext context{{"region"}, {}};
    const double rules = best_of(3, [&] {
        const auto tokens = cv::runner::tokenize_script(uses);
        std::vector<std::string> plain, coded;
        cv::runner::check_script_tokens(std::get<cv::runner::ScriptTokens>(tokens), context,
                                        cv::runner::TestKind::Browser, plain, coded);
    });
    std::printf("%-44s %8.2f ms                 (goal: < 50 ms)\n",
                "token rules, 1 MB, 20,000 undeclared uses", rules * 1e3);

    // The compile check of a 5,000-line script: the first check loads the module and starts the engine.
    std::string lines;
    for (int i = 0; i < 5000; ++i) {
        lines += "app.fill({ css: '#field" + std::to_string(i) + "' }, params.value + " + std::to_string(i) +
                 ");\n";
    }
    std::optional<cv::runner::CompileFailure> failure;
    const double first = seconds([&] { failure = cv::runner::compile_check(lines); });
    if (failure) std::printf("compile check failed: %s\n", failure->text.c_str());
    const double later = best_of(5, [&] { (void)cv::runner::compile_check(lines); });
    const auto file = std::filesystem::temp_directory_path() / "cv-runner-bench-check.js";
    std::ofstream(file) << lines;
    const std::string node = "node --check " + file.string() + " >/dev/null 2>&1";
    double node_secs = -1;
    if (std::system("node --version >/dev/null 2>&1") == 0) {
        node_secs = best_of(3, [&] { (void)std::system(node.c_str()); });
    }
    std::filesystem::remove(file);
    std::printf("%-44s %8.2f ms\n", "compile check, 5,000 lines, first in process", first * 1e3);
    std::printf("%-44s %8.2f ms\n", "compile check, 5,000 lines, later", later * 1e3);
    if (node_secs >= 0) {
        std::printf("%-44s %8.2f ms   (goals: later < node, first < 2x node: %s, %s)\n",
                    "node --check, same file", node_secs * 1e3, later < node_secs ? "met" : "MISSED",
                    first < 2 * node_secs ? "met" : "MISSED");
    } else {
        std::printf("node is not installed: no comparison\n");
    }

    // A 10,000-step recording.
    nlohmann::json steps = nlohmann::json::array();
    steps.push_back({{"type", "navigate"}, {"url", "https://shop.example/"}});
    for (int i = 1; i < 10'000; ++i) {
        const std::string n = std::to_string(i);
        if (i % 3 == 0) {
            steps.push_back(
                {{"type", "change"}, {"value", "v" + n}, {"selectors", {{"aria/Field " + n}, {"#f" + n}}}});
        } else {
            steps.push_back(
                {{"type", "click"},
                 {"selectors", {{"aria/Button " + n + "[role=\"button\"]"}, {"#b" + n}, {"xpath//b"}}}});
        }
    }
    const nlohmann::json recording = {{"title", "Long flow"}, {"steps", steps}};
    const double import_secs = best_of(3, [&] {
        (void)cv::runner::import_chrome_recording({"long-flow", "web-team", "5m", std::nullopt}, recording);
    });
    std::printf("%-44s %8.2f ms                 (goal: < 1000 ms)\n", "import_chrome_recording, 10,000 steps",
                import_secs * 1e3);
    return 0;
}
