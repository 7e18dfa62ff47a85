/*
 * Resolves suites against the listed tests on the client and lays the result out as tables, detail
 * text or JSON. A listed file is parsed into a Suite, choose_suite_tests picks test indexes by
 * pattern and then by label selector, and resolve_listed_tests turns the indexes back into listing
 * items. ListedTestLabels is the state shared along that path: it holds the test items and caches
 * the labels read from their files, so one instance should serve all suites of a command. The
 * remaining functions format parts of a Suite for the list and show views.
 */
#include "cv-commands/views/suite/list.hpp"

#include <fmt/format.h>
#include <fmt/ranges.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/rules/field_rules.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// The replace handler matters: with the default one, dump throws on a string holding invalid
// UTF-8, while here the bad bytes become replacement characters.
std::string compact_text(const json& value) {
    return value.dump(-1, ' ', false, json::error_handler_t::replace);
}

}  // namespace

namespace {

// An item without a string name gets the empty name, so several such items count as one test when
// tests are chosen by name.
std::string listed_name_of(const Record& item) {
    return std::string(item["name"].string_or(""));
}

std::string selector_text(const core::Selector& selector) {
    return json_value_text(core::selector_to_json(selector));
}

// The tests a Suite chooses among listed tests known by index: each by name (byte order, one per
// name) with how it was chosen, and the patterns that matched nothing.
struct ChosenTests {
    std::vector<std::pair<std::size_t, std::string>> chosen;
    std::vector<std::string> unmatched;
};

// Runs the patterns first and the selector second, both writing to one map keyed by name. The keys
// are views into `names`, which must therefore be filled completely before the first insert and
// left unchanged until the map is gone.
ChosenTests choose_suite_tests(const spec::Suite& suite, ListedTestLabels& tests) {
    const std::vector<Record>& items = tests.items();
    std::vector<std::string> names;
    names.reserve(items.size());
    for (const Record& item : items) names.push_back(listed_name_of(item));

    std::map<std::string_view, std::pair<std::size_t, std::string>> chosen;
    ChosenTests out;
    for (const std::string& pattern : suite.tests) {
        bool matched = false;
        for (std::size_t i = 0; i < items.size(); ++i) {
            if (!spec::wildcard_match(pattern, names[i])) continue;
            matched = true;
            // try_emplace keeps the first entry for a name. With patterns "log*" and "login", the
            // test "login" is recorded under "log*", yet "login" still counts as matched and is
            // not reported.
            chosen.try_emplace(names[i], i, pattern);
        }
        if (!matched) out.unmatched.push_back(pattern);
    }
    if (suite.test_selector) {
        const std::string entry = "testSelector(" + selector_text(*suite.test_selector) + ")";
        for (std::size_t i = 0; i < items.size(); ++i) {
            // Names already chosen are skipped before the labels are asked for, because reading
            // labels can mean checking a whole spec file.
            if (chosen.contains(names[i])) continue;
            if (core::selector_matches(*suite.test_selector, tests.labels(i)))
                chosen.try_emplace(names[i], i, entry);
        }
    }
    out.chosen.reserve(chosen.size());
    // The map iterates in byte order of the names, which gives the result its order. Only the
    // index and entry are moved out, never the keys.
    for (auto& [name, test] : chosen) out.chosen.push_back(std::move(test));
    return out;
}

std::optional<spec::Suite> suite_of_listed(std::optional<std::string_view> path,
                                           std::optional<std::string_view> content) {
    // Both fields are needed, since the check takes the path as well as the content. A file that
    // fails the check, or that checks as another kind, also ends as nullopt.
    if (!path || !content) return std::nullopt;
    auto checked = spec::check_spec_file(std::string(*path), std::string(*content));
    auto* file = std::get_if<spec::CheckedSpecFile>(&checked);
    if (file == nullptr) return std::nullopt;
    if (auto* suite = std::get_if<spec::Suite>(&file->object.spec)) return std::move(*suite);
    return std::nullopt;
}

}  // namespace

ListedTestLabels::ListedTestLabels(const Record& test_listing) {
    for (const Record item : test_listing["items"].elements()) items_.push_back(item);
    // One empty slot per item keeps labels_ parallel to items_. The vector is not resized again,
    // so references returned by labels() stay valid as long as the object lives.
    labels_.resize(items_.size());
}

// The index is not range checked, so it must be below items().size().
const std::map<std::string, std::string>& ListedTestLabels::labels(std::size_t index) {
    auto& slot = labels_[index];
    if (!slot) {
        // The slot is filled with an empty map before the check, so a file that fails is
        // remembered as having no labels and is not checked again.
        slot.emplace();
        const Record item = items_[index];
        if (const auto content = item["content"].string()) {
            // An item whose path is not a string is checked under "tests/x.toml", so its labels
            // can still be read from the content.
            auto checked = spec::check_spec_file(std::string(item["path"].string_or("tests/x.toml")),
                                                 std::string(*content));
            if (auto* file = std::get_if<spec::CheckedSpecFile>(&checked))
                *slot = file->object.metadata.labels;
        }
    }
    return *slot;
}

std::optional<spec::Suite> parse_listed_spec_file(const Record& item) {
    return suite_of_listed(item["path"].string(), item["content"].string());
}

ListedSuiteTests resolve_listed_tests(const spec::Suite& suite, ListedTestLabels& tests) {
    ChosenTests chosen = choose_suite_tests(suite, tests);
    ListedSuiteTests out;
    out.tests.reserve(chosen.chosen.size());
    // The index leads back to the full listing item, which the views need for owner and path.
    for (auto& [index, entry] : chosen.chosen) out.tests.push_back({tests.items()[index], std::move(entry)});
    out.unmatched = std::move(chosen.unmatched);
    return out;
}

std::string suite_tests_text(const spec::Suite& suite) {
    std::vector<std::string> parts = suite.tests;
    // The selector takes its place as a last part, so patterns "a*" and "b" with a selector print
    // as "a*,b,selector(...)".
    if (suite.test_selector) parts.push_back("selector(" + selector_text(*suite.test_selector) + ")");
    return parts.empty() ? std::string("-") : fmt::format("{}", fmt::join(parts, ","));
}

std::string suite_runner_selector_text(const spec::Suite& suite) {
    return suite.selector ? selector_text(*suite.selector) : std::string("each test's own");
}

TableRow suite_row(const Record& item, ListedTestLabels& tests) {
    TableRow row{json_field_text(item, "name"), json_field_text(item, "owner")};
    // Both branches add three cells to the two above, which keeps each row at the five columns of
    // the table. A file that does not parse as a Suite still gets its row, with "-" in those
    // cells.
    if (const auto suite = parse_listed_spec_file(item)) {
        row.push_back(suite_tests_text(*suite));
        row.push_back(std::to_string(resolve_listed_tests(*suite, tests).tests.size()));
        row.push_back(suite_runner_selector_text(*suite));
    } else {
        row.insert(row.end(), {"-", "-", "-"});
    }
    return row;
}

std::string render_suite_list(const Record& suite_listing, const Record& test_listing, CellForm form) {
    // One label cache serves all rows, so a test file is checked at most once however many suites
    // select by label.
    ListedTestLabels tests(test_listing);
    std::vector<TableRow> rows;
    const Record items = suite_listing["items"];
    rows.reserve(items.size());
    for (const Record item : items.elements()) rows.push_back(suite_row(item, tests));
    return render_table({"NAME", "OWNER", "TESTS", "MATCHED", "SELECTOR"}, rows, form);
}

std::vector<TableRow> collect_suite_test_rows(const std::vector<ListedTest>& tests) {
    std::vector<TableRow> rows;
    rows.reserve(tests.size());
    for (const ListedTest& t : tests) rows.push_back(suite_test_row(t.item, t.entry));
    return rows;
}

// The first six lines are always shown, and the later ones only when the Suite sets them. The
// Suite and its resolved tests are passed in, so the caller must have parsed and resolved them
// beforehand.
std::string render_suite_show(const Record& item, const Record& suite_revision, const spec::Suite& suite,
                              const ListedSuiteTests& resolved, const Record& runs, CellForm form) {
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
    // The time zone is printed even when the Suite names none: the schedule is then followed by
    // "(UTC)".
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

    std::string text = render_fields(lines, form);
    text += '\n';
    text += render_table({"TEST", "ENTRY", "OWNER", "PATH"}, collect_suite_test_rows(resolved.tests), form);
    for (const std::string& pattern : resolved.unmatched) {
        text += fmt::format("warning: {} matches no test\n", cv::quoted(pattern));
    }
    const Record run_items = runs["items"];
    if (run_items.is_array() && !run_items.empty()) text += "\n" + render_suite_runs_table(runs, form);
    return text;
}

json suite_show_json(const Record& item, const Record& test_listing, const ListedSuiteTests& resolved,
                     const Record& runs) {
    // Starting from an explicit array makes a suite without tests print [] and not null.
    json items = json::array();
    for (const ListedTest& t : resolved.tests) {
        json copy = t.item.to_json();
        // Only the test items lose their file content; the suite item keeps its own.
        if (copy.is_object()) copy.erase("content");
        items.push_back(std::move(copy));
    }
    return json{{"suite", item.to_json()},
                {"tests", {{"items", std::move(items)}, {"revision", test_listing["revision"].to_json()}}},
                {"runs", runs.to_json()}};
}

TableRow suite_test_row(const Record& test, std::string entry) {
    return {json_field_text(test, "name"), std::move(entry), json_field_text(test, "owner"),
            json_field_text(test, "path")};
}

std::vector<std::string> collect_value_texts(std::span<const json> values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const json& v : values) {
        // Strings are shown without quotes, so the string "1" and the number 1 give the same text.
        if (v.is_string()) {
            texts.push_back(v.get<std::string>());
        } else if (v.is_boolean()) {
            texts.emplace_back(v.get<bool>() ? "true" : "false");
        } else {
            texts.push_back(compact_text(v));
        }
    }
    return texts;
}

std::vector<std::string> key_values_text(const std::map<std::string, std::vector<json>>& matrix) {
    std::vector<std::string> lines;
    lines.reserve(matrix.size());
    for (const auto& [key, values] : matrix) {
        // For key "browser" with values "chrome" and "firefox" this gives
        // "browser=[chrome,firefox]". The join refers to a temporary vector, so it must be
        // formatted within this same expression.
        lines.push_back(fmt::format("{}=[{}]", key, fmt::join(collect_value_texts(values), ",")));
    }
    return lines;
}

std::vector<std::string> format_notify_targets(std::span<const spec::SuiteNotify> notify) {
    std::vector<std::string> out;
    out.reserve(notify.size());
    for (const spec::SuiteNotify& n : notify) {
        out.push_back(std::string(spec::suite_notify_kind_name(n.kind)) + ":" + n.url);
    }
    return out;
}

std::vector<std::string> format_matrix_entries(const std::map<std::string, std::vector<json>>& matrix) {
    return key_values_text(matrix);
}

std::vector<std::string> collect_name_refs(std::span<const spec::SuiteCaseRow> cases) {
    std::vector<std::string> out;
    out.reserve(cases.size());
    for (const spec::SuiteCaseRow& c : cases) out.push_back(c.name);
    return out;
}

}  // namespace cv::commands
