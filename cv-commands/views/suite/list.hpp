// Suites as `suite list` and `suite show` read them from the head revision's spec files: each listed
// file checked locally, the tests a Suite resolves to (its patterns, then its testSelector over the
// Test files' labels), and the rows and texts those two commands print.
#pragma once

#include <cstddef>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cv-commands/output/print.hpp"
#include "cv-spec/schema/schema_suite.hpp"

namespace cv::commands {

// One test a Suite resolves to: the listing item (borrowed from the Test listing) and how it was
// chosen (the pattern, or "testSelector({})").
struct ResolvedTest {
    const nlohmann::json* item = nullptr;
    std::string entry;
};

struct ResolvedSuiteTests {
    std::vector<ResolvedTest> tests;     // by name, byte order, one per name
    std::vector<std::string> unmatched;  // patterns that matched no listed test, in the Suite's order
};

// The labels of the Test listing's items, each item checked once, on first need. Borrows the
// listing, which must outlive it.
class TestLabels {
  public:
    explicit TestLabels(const nlohmann::json& test_listing);
    ~TestLabels();
    TestLabels(const TestLabels&) = delete;
    TestLabels& operator=(const TestLabels&) = delete;
    const nlohmann::json& items() const;
    // The `metadata.labels` of item `index` as the local check reads it; empty when it does not check.
    const std::map<std::string, std::string>& labels(std::size_t index);

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// The Suite of a listed spec file: nothing unless `path` and `content` are strings and the file
// checks as a Suite.
std::optional<spec::Suite> parse_listed_spec_file(const nlohmann::json& item);

// The Suite's tests among the Test listing's items.
ResolvedSuiteTests resolve_suite_tests(const spec::Suite& suite, TestLabels& tests);
ResolvedSuiteTests resolve_suite_tests(const spec::Suite& suite, const nlohmann::json& test_listing);

// The patterns, then "selector({})" for a testSelector, joined by ","; "-" when there are none.
std::string suite_tests_text(const spec::Suite& suite);
// "each test's own" without a runner selector, else the selector's JSON form as a cell text.
std::string suite_runner_selector_text(const spec::Suite& suite);

// NAME, OWNER, TESTS, MATCHED, SELECTOR of one listed Suite file.
TableRow suite_row(const nlohmann::json& item, TestLabels& tests);
// One row per item of the Suite listing, in order.
std::vector<TableRow> collect_suite_rows(const nlohmann::json& suite_listing,
                                         const nlohmann::json& test_listing);
// The `suite list` table.
std::string render_suite_list(const nlohmann::json& suite_listing, const nlohmann::json& test_listing);

// TEST, ENTRY, OWNER, PATH per resolved test, in order.
std::vector<TableRow> collect_suite_test_rows(const std::vector<ResolvedTest>& tests);

// The `suite show` text: the Suite's block, the tests table, a warning per unmatched pattern, and
// the runs table when the suite has runs.
std::string render_suite_show(const nlohmann::json& item, const nlohmann::json& suite_revision,
                              const spec::Suite& suite, const ResolvedSuiteTests& resolved,
                              const nlohmann::json& runs);
// The json form of `suite show`: {suite, tests: {revision, items without content}, runs}.
nlohmann::json suite_show_json(const nlohmann::json& item, const nlohmann::json& test_listing,
                               const ResolvedSuiteTests& resolved, const nlohmann::json& runs);

}  // namespace cv::commands
