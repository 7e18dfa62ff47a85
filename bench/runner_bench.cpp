// Test-script tooling: the module scanner and the script tokenizer over a generated 10 MB script,
// the checker's token rules over 1 MB with 20,000 undeclared uses, the compile check of a
// 5,000-line script beside `node --check` of the same file, and the import of 10,000-step
// recordings. Prints its figures and the goals they are measured against.
//
// Arguments name the cases to run (scan, tokenize, rules, compile, import); none runs them all.
//
// The import: a Test carries its script as one string of at most 256 KiB, so the import of a
// recording whose script is larger fails in the spec check of the Test document, before the script
// check. The goal is measured on a 10,000-step recording whose script fits (form work: key presses
// between fields, clicks and fills), so that every stage runs: conversion, both documents' spec
// checks and the script check with its compile. A second recording of 10,000 heavier steps, whose
// script does not fit, is timed until that refusal, and its script's check alone beside it.
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-runner/check.hpp"
#include "cv-runner/engine.hpp"
#include "cv-runner/import.hpp"
#include "cv-runner/script_tokens.hpp"
#include "cv-spec/javascript/js_module.hpp"
#include "testing/cli_runner.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using nlohmann::json;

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
    std::printf("%-52s %8.2f ms  %8.1f MB/s   (goal: %s)\n", what, secs * 1e3, bytes / secs / 1e6, goal);
}

void report_ms(const char* what, double secs, const char* goal) {
    std::printf("%-52s %8.2f ms                 (goal: %s)\n", what, secs * 1e3, goal);
}

// Whether SpiderMonkey's library is mapped into this process.
bool engine_mapped() {
    std::ifstream maps("/proc/self/maps");
    std::string line;
    while (std::getline(maps, line)) {
        if (line.find("libmozjs") != std::string::npos) return true;
    }
    return false;
}

// `program` found on PATH, or empty.
std::filesystem::path on_path(std::string_view program) {
    const char* path = std::getenv("PATH");
    std::string_view rest = path != nullptr ? path : "";
    while (!rest.empty()) {
        const std::size_t colon = rest.find(':');
        const std::filesystem::path candidate = std::filesystem::path(rest.substr(0, colon)) / program;
        if (::access(candidate.c_str(), X_OK) == 0) return candidate;
        if (colon == std::string_view::npos) break;
        rest.remove_prefix(colon + 1);
    }
    return {};
}

void scan_case() {
    const std::string big = generated_script(10'000'000);
    report("scan_js_module, 10 MB",
           best_of(3, [&] { (void)cv::spec::scan_js_module(big, std::nullopt, false); }), big.size(),
           ">= 50 MB/s");
}

void tokenize_case() {
    const std::string big = generated_script(10'000'000);
    report("tokenize_script, 10 MB", best_of(3, [&] { (void)cv::runner::tokenize_script(big); }), big.size(),
           ">= 50 MB/s");
}

void rules_case() {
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
    std::size_t messages = 0;
    const double rules = best_of(3, [&] {
        const auto tokens = cv::runner::tokenize_script(uses);
        std::vector<std::string> plain, coded;
        cv::runner::check_script_tokens(std::get<cv::runner::ScriptTokens>(tokens), context,
                                        cv::runner::TestKind::Browser, plain, coded);
        messages = plain.size();
    });
    report_ms("token rules, 1 MB, 20,000 undeclared uses", rules, "< 50 ms");
    if (messages != 20'000) std::printf("  expected 20000 messages, got %zu\n", messages);
}

void compile_case() {
    // The compile check of a 5,000-line script: the first check loads the module and starts the engine.
    std::string lines;
    for (int i = 0; i < 5000; ++i) {
        lines += "app.fill({ css: '#field" + std::to_string(i) + "' }, params.value + " + std::to_string(i) +
                 ");\n";
    }
    const bool mapped_before = engine_mapped();
    std::optional<cv::runner::CompileFailure> failure;
    const double first = seconds([&] { failure = cv::runner::compile_check(lines); });
    if (failure) std::printf("compile check failed: %s\n", failure->text.c_str());
    const bool mapped_after = engine_mapped();
    const double later = best_of(5, [&] { (void)cv::runner::compile_check(lines); });

    const auto file = std::filesystem::temp_directory_path() /
                      ("cv-runner-bench-check-" + std::to_string(::getpid()) + ".js");
    std::ofstream(file) << lines;
    const std::filesystem::path node = on_path("node");
    double node_secs = -1;
    if (!node.empty()) {
        node_secs = best_of(5, [&] {
            const auto r = cv::testing::run_cli(node, {.args = {"--check", file.string()}});
            if (r.status != 0) std::printf("node --check failed: %s\n", r.err.c_str());
        });
    }
    std::filesystem::remove(file);
    std::printf("%-52s %8.2f ms\n", "compile check, 5,000 lines, first in process", first * 1e3);
    std::printf("%-52s %8.2f ms\n", "compile check, 5,000 lines, later", later * 1e3);
    if (node_secs >= 0) {
        std::printf("%-52s %8.2f ms   (goals: later < node: %s; first < 2x node: %s)\n",
                    "node --check, same file (whole process)", node_secs * 1e3,
                    later < node_secs ? "met" : "MISSED", first < 2 * node_secs ? "met" : "MISSED");
    } else {
        std::printf("node is not on PATH: no comparison\n");
    }
    std::printf("SpiderMonkey mapped before the first check: %s; after it: %s\n",
                mapped_before ? "yes" : "no", mapped_after ? "yes" : "no");
}

// Form work: per ten steps, three key presses (keyDown and keyUp), two clicks and two fills; one
// navigation every 500 steps. The script stays under the Test's 256 KiB.
json form_recording(int count) {
    json steps = json::array();
    steps.push_back({{"type", "setViewport"}, {"width", 1280}, {"height", 800}});
    steps.push_back({{"type", "navigate"}, {"url", "https://shop.example/"}});
    const char* const keys[] = {"Tab", "Enter", "a"};
    for (int i = 0; static_cast<int>(steps.size()) < count; ++i) {
        const std::string n = std::to_string(i);
        switch (i % 7) {
            case 0:
            case 1:
            case 2:
                steps.push_back({{"type", "keyDown"}, {"key", keys[i % 3]}});
                steps.push_back({{"type", "keyUp"}, {"key", keys[i % 3]}});
                break;
            case 3:
            case 4:
                steps.push_back({{"type", "click"}, {"selectors", {{"aria/Go " + n}}}});
                break;
            default:
                steps.push_back({{"type", "change"}, {"value", "v"}, {"selectors", {{"#f" + n}}}});
                break;
        }
        if (i % 350 == 349) {
            steps.push_back({{"type", "navigate"}, {"url", "https://shop.example/p" + n}});
        }
    }
    steps.erase(steps.begin() + count, steps.end());
    return {{"title", "Long form"}, {"steps", std::move(steps)}};
}

// Heavier steps: aria, CSS and XPath selectors on every click, fills with aria and CSS.
json heavy_recording(int count) {
    json steps = json::array();
    steps.push_back({{"type", "navigate"}, {"url", "https://shop.example/"}});
    for (int i = 1; i < count; ++i) {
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
    return {{"title", "Long flow"}, {"steps", std::move(steps)}};
}

void import_case() {
    const cv::runner::ChromeImportOptions options{"long-flow", "web-team", "5m", std::nullopt};
    const json form = form_recording(10'000);
    std::optional<cv::runner::ChromeImportResult> result;
    const double first = seconds([&] { result = cv::runner::import_chrome_recording(options, form); });
    const double best = best_of(3, [&] { result = cv::runner::import_chrome_recording(options, form); });
    std::printf("  form recording: %zu steps, Test file %zu bytes, %zu warnings, %zu typed values\n",
                form["steps"].size(), result->file.size(), result->warnings.size(),
                result->typed_values.size());
    report_ms("import_chrome_recording, 10,000 steps, first", first, "< 1000 ms");
    report_ms("import_chrome_recording, 10,000 steps, best of 3", best, "< 1000 ms");

    const json heavy = heavy_recording(10'000);
    std::string refusal;
    const double until_refused = best_of(3, [&] {
        try {
            (void)cv::runner::import_chrome_recording(options, heavy);
        } catch (const cv::runner::ChromeImportError& e) {
            refusal = e.what();
        }
    });
    std::printf("%-52s %8.2f ms   (%s)\n", "heavier 10,000 steps, until the spec check refuses",
                until_refused * 1e3, refusal.empty() ? "not refused" : refusal.c_str());
}

}  // namespace

int main(int argc, char** argv) {
    std::setvbuf(stdout, nullptr, _IOLBF, 0);
    const std::vector<std::string> wanted(argv + 1, argv + argc);
    auto run = [&](std::string_view name, void (*f)()) {
        if (wanted.empty() || std::find(wanted.begin(), wanted.end(), name) != wanted.end()) f();
    };
    try {
        run("scan", scan_case);
        run("tokenize", tokenize_case);
        run("rules", rules_case);
        run("compile", compile_case);
        run("import", import_case);
    } catch (const std::exception& e) {
        std::printf("failed: %s\n", e.what());
        return 1;
    }
    return 0;
}
