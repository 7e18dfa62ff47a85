#include "cv-commands/views/suite/list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/rows.hpp"
#include "cv-commands/views/collectors.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/rules/field_rules.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

const json& listing_items(const json& listing) {
    static const json kNone = json::array();
    const json& items = json_member(listing, "items");
    return items.is_array() ? items : kNone;
}

std::string name_of(const json& item) {
    const std::string* name = json_string_member(item, "name");
    return name != nullptr ? *name : std::string();
}

std::string selector_text(const core::Selector& selector) {
    return json_value_text(core::selector_to_json(selector));
}

}  // namespace

struct TestLabels::Impl {
    const json& items;
    std::vector<std::optional<std::map<std::string, std::string>>> labels;
};

TestLabels::TestLabels(const json& test_listing) : impl_(new Impl{listing_items(test_listing), {}}) {
    impl_->labels.resize(impl_->items.size());
}

TestLabels::~TestLabels() = default;

const json& TestLabels::items() const {
    return impl_->items;
}

const std::map<std::string, std::string>& TestLabels::labels(std::size_t index) {
    auto& slot = impl_->labels[index];
    if (!slot) {
        slot.emplace();
        const json& item = impl_->items[index];
        const std::string* path = json_string_member(item, "path");
        if (const std::string* content = json_string_member(item, "content")) {
            auto checked =
                spec::check_spec_file(path != nullptr ? *path : std::string("tests/x.toml"), *content);
            if (auto* file = std::get_if<spec::CheckedSpecFile>(&checked))
                *slot = file->object.metadata.labels;
        }
    }
    return *slot;
}

std::optional<spec::Suite> parse_listed_spec_file(const json& item) {
    const std::string* path = json_string_member(item, "path");
    const std::string* content = json_string_member(item, "content");
    if (path == nullptr || content == nullptr) return std::nullopt;
    auto checked = spec::check_spec_file(*path, *content);
    auto* file = std::get_if<spec::CheckedSpecFile>(&checked);
    if (file == nullptr) return std::nullopt;
    if (auto* suite = std::get_if<spec::Suite>(&file->object.spec)) return std::move(*suite);
    return std::nullopt;
}

ResolvedSuiteTests resolve_suite_tests(const spec::Suite& suite, TestLabels& tests) {
    const json& items = tests.items();
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const json& item : items) names.push_back(name_of(item));

    std::map<std::string_view, ResolvedTest> chosen;
    ResolvedSuiteTests out;
    for (const std::string& pattern : suite.tests) {
        bool matched = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!spec::wildcard_match(pattern, names[i])) continue;
            matched = true;
            chosen.try_emplace(names[i], ResolvedTest{&items[i], pattern});
        }
        if (!matched) out.unmatched.push_back(pattern);
    }
    if (suite.test_selector) {
        const std::string entry = "testSelector(" + selector_text(*suite.test_selector) + ")";
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (chosen.contains(names[i])) continue;
            if (core::selector_matches(*suite.test_selector, tests.labels(i)))
                chosen.emplace(names[i], ResolvedTest{&items[i], entry});
        }
    }
    out.tests.reserve(chosen.size());
    for (auto& [name, test] : chosen) out.tests.push_back(std::move(test));
    return out;
}

ResolvedSuiteTests resolve_suite_tests(const spec::Suite& suite, const json& test_listing) {
    TestLabels labels(test_listing);
    return resolve_suite_tests(suite, labels);
}

std::string suite_tests_text(const spec::Suite& suite) {
    std::vector<std::string> parts = suite.tests;
    if (suite.test_selector) parts.push_back("selector(" + selector_text(*suite.test_selector) + ")");
    return parts.empty() ? std::string("-") : fmt::format("{}", fmt::join(parts, ","));
}

std::string suite_runner_selector_text(const spec::Suite& suite) {
    return suite.selector ? selector_text(*suite.selector) : std::string("each test's own");
}

TableRow suite_row(const json& item, TestLabels& tests) {
    TableRow row{json_field_text(item, "name"), json_field_text(item, "owner")};
    if (const auto suite = parse_listed_spec_file(item)) {
        row.push_back(suite_tests_text(*suite));
        row.push_back(std::to_string(resolve_suite_tests(*suite, tests).tests.size()));
        row.push_back(suite_runner_selector_text(*suite));
    } else {
        row.insert(row.end(), {"-", "-", "-"});
    }
    return row;
}

std::vector<TableRow> collect_suite_rows(const json& suite_listing, const json& test_listing) {
    TestLabels tests(test_listing);
    std::vector<TableRow> rows;
    const json& items = listing_items(suite_listing);
    rows.reserve(items.size());
    for (const json& item : items) rows.push_back(suite_row(item, tests));
    return rows;
}

std::string render_suite_list(const json& suite_listing, const json& test_listing) {
    return render_table({"NAME", "OWNER", "TESTS", "MATCHED", "SELECTOR"},
                        collect_suite_rows(suite_listing, test_listing));
}

std::vector<TableRow> collect_suite_test_rows(const std::vector<ResolvedTest>& tests) {
    std::vector<TableRow> rows;
    rows.reserve(tests.size());
    for (const ResolvedTest& t : tests) rows.push_back(suite_test_row(*t.item, t.entry));
    return rows;
}

std::string render_suite_show(const json& item, const json& suite_revision, const spec::Suite& suite,
                              const ResolvedSuiteTests& resolved, const json& runs) {
    std::vector<DetailLine> lines{
        {"name", json_field_text(item, "name")},
        {"owner", json_field_text(item, "owner")},
        {"path", json_field_text(item, "path")},
        {"revision", json_value_text(suite_revision)},
        {"tests", suite.tests.empty() ? std::string("-") : fmt::format("{}", fmt::join(suite.tests, ", "))},
        {"selector", suite_runner_selector_text(suite)}};
    if (suite.test_selector) lines.push_back({"test selector", selector_text(*suite.test_selector)});
    if (suite.setup) lines.push_back({"setup", *suite.setup});
    if (suite.teardown) lines.push_back({"teardown", *suite.teardown});
    if (suite.schedule)
        lines.push_back(
            {"schedule", fmt::format("{} ({})", *suite.schedule, suite.timezone.value_or("UTC"))});
    if (!suite.matrix.empty())
        lines.push_back({"matrix", fmt::format("{}", fmt::join(format_matrix_entries(suite.matrix), ", "))});
    if (!suite.cases.empty())
        lines.push_back({"cases", fmt::format("{}", fmt::join(collect_name_refs(suite.cases), ", "))});
    if (!suite.quarantine.empty())
        lines.push_back({"quarantine", fmt::format("{}", fmt::join(suite.quarantine, ", "))});
    if (!suite.notify.empty())
        lines.push_back({"notify", fmt::format("{}", fmt::join(format_notify_targets(suite.notify), ", "))});

    std::string text = render_fields(lines);
    text += '\n';
    text += render_table({"TEST", "ENTRY", "OWNER", "PATH"}, collect_suite_test_rows(resolved.tests));
    for (const std::string& pattern : resolved.unmatched) {
        text += fmt::format("warning: {} matches no test\n", cv::quoted(pattern));
    }
    const json& run_items = json_member(runs, "items");
    if (run_items.is_array() && !run_items.empty()) text += "\n" + render_suite_runs_table(runs);
    return text;
}

json suite_show_json(const json& item, const json& test_listing, const ResolvedSuiteTests& resolved,
                     const json& runs) {
    json items = json::array();
    for (const ResolvedTest& t : resolved.tests) {
        json copy = *t.item;
        if (copy.is_object()) copy.erase("content");
        items.push_back(std::move(copy));
    }
    const json& revision = json_member(test_listing, "revision");
    return json{
        {"suite", item}, {"tests", {{"items", std::move(items)}, {"revision", revision}}}, {"runs", runs}};
}

}  // namespace cv::commands
