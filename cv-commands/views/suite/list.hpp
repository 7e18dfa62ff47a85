// Suites as `suite list` and `suite show` read them from the head revision's spec files: each listed
// file checked locally, the tests a Suite resolves to (its patterns, then its testSelector over the
// Test files' labels), and the rows and texts those two commands print.
#pragma once

#include <cstddef>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-spec/schema/schema_suite.hpp"

namespace cv::commands {

// One test a Suite resolves to: the listing item (a record of the Test listing) and how it was
// chosen (the pattern, or "testSelector({})").
struct ListedTest {
    Record item;
    std::string entry;
};

struct ListedSuiteTests {
    std::vector<ListedTest> tests;       // by name, byte order, one per name
    std::vector<std::string> unmatched;  // patterns that matched no listed test, in the Suite's order
};

// The labels of the Test listing's items, each item checked once, on first need. Borrows the
// listing's record, whose document must outlive it.
class ListedTestLabels {
  public:
    explicit ListedTestLabels(const Record& test_listing);
    const std::vector<Record>& items() const { return items_; }
    // The `metadata.labels` of item `index` as the local check reads it; empty when it does not check.
    const std::map<std::string, std::string>& labels(std::size_t index);

  private:
    std::vector<Record> items_;
    std::vector<std::optional<std::map<std::string, std::string>>> labels_;
};

// The Suite of a listed spec file: nothing unless `path` and `content` are strings and the file
// checks as a Suite.
std::optional<spec::Suite> parse_listed_spec_file(const Record& item);

// The Suite's tests among the Test listing's items.
ListedSuiteTests resolve_listed_tests(const spec::Suite& suite, ListedTestLabels& tests);

// The patterns, then "selector({})" for a testSelector, joined by ","; "-" when there are none.
std::string suite_tests_text(const spec::Suite& suite);
// "each test's own" without a runner selector, else the selector's JSON form as a cell text.
std::string suite_runner_selector_text(const spec::Suite& suite);

// NAME, OWNER, TESTS, MATCHED, SELECTOR of one listed Suite file.
TableRow suite_row(const Record& item, ListedTestLabels& tests);
// The `suite list` table: one row per item of the Suite listing, in order; cells printed in `form`.
std::string render_suite_list(const Record& suite_listing, const Record& test_listing, CellForm form);

// TEST, ENTRY, OWNER, PATH per resolved test, in order.
std::vector<TableRow> collect_suite_test_rows(const std::vector<ListedTest>& tests);

// The `suite show` text: the Suite's block, the tests table, a warning per unmatched pattern, and
// the runs table when the suite has runs. Table cells printed in `form`.
std::string render_suite_show(const Record& item, const Record& suite_revision, const spec::Suite& suite,
                              const ListedSuiteTests& resolved, const Record& runs, CellForm form);
// The json form of `suite show`: {suite, tests: {revision, items without content}, runs}.
nlohmann::json suite_show_json(const Record& item, const Record& test_listing,
                               const ListedSuiteTests& resolved, const Record& runs);

// TEST, ENTRY, OWNER, PATH of the tests table of `suite show`.
TableRow suite_test_row(const Record& test, std::string entry);

// The texts of values as `key_values_text` shows them: a string as itself, a boolean as
// "true"/"false", a number as its decimal text, anything else as its compact JSON text.
std::vector<std::string> collect_value_texts(std::span<const nlohmann::json> values);

// One "{key}=[{v},{v}]" text per key, in key order.
std::vector<std::string> key_values_text(const std::map<std::string, std::vector<nlohmann::json>>& matrix);

// "{kind}:{url}" per notify entry.
std::vector<std::string> format_notify_targets(std::span<const spec::SuiteNotify> notify);

// "{key}=[{v},{v}]" per matrix key, in key order.
std::vector<std::string> format_matrix_entries(
    const std::map<std::string, std::vector<nlohmann::json>>& matrix);

// The case names, in order.
std::vector<std::string> collect_name_refs(std::span<const spec::SuiteCaseRow> cases);

}  // namespace cv::commands
