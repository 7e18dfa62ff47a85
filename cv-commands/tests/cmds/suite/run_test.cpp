// What `suite run` and `suite list`/`show` compute without the server: the exit status of a result,
// the wait of each poll, the request body, the evidence folders (hostile test names included), and
// the tests a Suite resolves to against a listing of Test files.
#include "cv-commands/cmds/suite/run.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-commands/views/suite/list.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::seconds;

// Feeds literal JSON, argument structs and in-memory spec files to the suite helpers and compares
// their exact results. Replies are parsed as JSON and wrapped by AsRecord before a helper reads
// them. The resolution test builds its listing with listed and listed_test, parses a Suite from
// one item and matches its patterns and selector against the labels of that listing. The same
// Suite and listing then go through the text helpers and the table renderer, so a change to those
// fixtures moves several expectations at once.
TEST(SuiteRun, ExitStatusOfTheResult) {
    const struct {
        const char* run;
        int status;
    } cases[] = {
        {R"({"result":"passed"})", 0},    {R"({"result":"failed"})", 4},
        {R"({"result":"cancelled"})", 6}, {R"({"result":"error"})", 5},
        {R"({"result":""})", 5},          {R"({"result":"Passed"})", 5},
        {R"({"result":null})", 7},        {R"({})", 7},
        {R"({"result":1})", 7},
    };
    // Result words match by exact case: "Passed" and the empty text are strings outside the known
    // words and give 5. A result that is absent, null or a number gives 7, so an unknown word
    // stays distinct from an unreadable reply.
    for (const auto& c : cases)
        EXPECT_EQ(suite_run_exit_status(AsRecord(json::parse(c.run))), c.status) << c.run;
}

// The base wait is 5 seconds when live and 60 otherwise, cut to the time remaining. Fractions are
// dropped, so 59900 ms gives 59 and 2700 ms gives 2, but the wait stays at least 1: 400 ms would
// truncate to 0 and poll without a pause.
TEST(SuiteRun, PollWaitIsWholeSecondsBoundedByTheDeadline) {
    const struct {
        bool live;
        // No value means there is no deadline, and the base wait applies in full.
        std::optional<std::chrono::nanoseconds> remaining;
        std::int64_t wait;
    } cases[] = {
        {false, std::nullopt, 60},     {true, std::nullopt, 5},    {false, milliseconds(59900), 59},
        {false, milliseconds(400), 1}, {true, seconds(10), 5},     {false, milliseconds(2700), 2},
        {true, milliseconds(1), 1},    {false, seconds(3600), 60},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(poll_wait_seconds(c.live, c.remaining), c.wait)
            << c.live << " " << (c.remaining ? c.remaining->count() : -1);
    }
}

TEST(SuiteRun, TimeoutTextAndChangeSetValue) {
    EXPECT_EQ(parse_timeout_arg("--timeout", "1m30s"), seconds(90));
    // A bare zero is accepted without a unit.
    EXPECT_EQ(parse_timeout_arg("--timeout", "0"), seconds(0));
    try {
        parse_timeout_arg("--timeout", "soon");
        // Reached only when no exception was thrown; without it, accepting "soon" would pass
        // unnoticed.
        FAIL();
    } catch (const UsageError& e) {
        EXPECT_TRUE(std::string(e.what()).starts_with("--timeout \"soon\": ")) << e.what();
    }
    // The prefix is stripped repeatedly, from the start only and by exact case: "CS-CS-7" becomes
    // "7", while "cs-42" and "xCS-1" go through unchanged. What is left is not checked to be a
    // number, so "CS-" yields the empty text.
    for (const auto& [typed, sent] : std::vector<std::pair<std::string, std::string>>{{"CS-42", "42"},
                                                                                      {"42", "42"},
                                                                                      {"CS-CS-7", "7"},
                                                                                      {"cs-42", "cs-42"},
                                                                                      {"CS-", ""},
                                                                                      {"xCS-1", "xCS-1"}}) {
        EXPECT_EQ(change_set_value(typed), sent) << typed;
    }
}

TEST(SuiteRun, RequestBody) {
    SuiteRunArgs named;
    named.name = "smoke";
    // An option given as empty text is still sent, unlike one left unset.
    named.runner = "";
    named.label = "abc";
    // This text goes into the body as typed; "soon", which parse_timeout_arg refuses, is accepted
    // here.
    named.queue_timeout = "soon";
    // Each entry splits at its first "=", and a later entry replaces an earlier one with the same
    // key: "a=1" followed by "a=2=3" leaves a as "2=3".
    named.params = {"a=1", "b=", "a=2=3"};
    named.retries = 0;
    // The largest unsigned 32-bit value; passing through a signed 32-bit type would change the
    // number sent.
    named.max_parallel = 4294967295u;
    named.no_fail_fast = true;
    named.evidence = "trace";
    // Comparing the dumped text also proves that unset fields add no keys. The JSON library sorts
    // object keys, so the expected text is alphabetical whatever order the fields were set in.
    EXPECT_EQ(
        suite_run_body(named).dump(),
        R"({"evidence":"trace","fail_fast":false,"max_parallel":4294967295,"params":{"a":"2=3","b":""},)"
        R"("queue_timeout":"soon","ref":"abc","retries":0,"runner":"","suite":"smoke"})");

    SuiteRunArgs tests;
    tests.tests = {"b*", "a"};
    tests.fail_fast = true;
    EXPECT_EQ(suite_run_body(tests).dump(), R"({"fail_fast":true,"tests":["b*","a"]})");

    // A parameter needs a non-empty key and an "=": "=1" lacks the first and "a" the second.
    for (const char* bad : {"=1", "a"}) {
        SuiteRunArgs args;
        args.name = "s";
        args.params = {bad};
        EXPECT_THROW(suite_run_body(args), UsageError) << bad;
    }
}

TEST(SuiteRun, EvidenceItemsStayOneFolderBelowTheDirectory) {
    const struct {
        const char* test;
        const char* folder;
    } names[] = {{"login", "login"},       {"..", "case"}, {".", "case"},          {"", "case"},
                 {"a/b", "a_b"},           {"C:", "C_"},   {"a\\..\\b", "a_.._b"}, {"x\ny\x7f", "x_y_"},
                 {"caf\xC3", "caf\uFFFD"}, {"/", "_"},     {"..a", "_..a"}};
    // Separators, colons and control characters become "_", and an invalid UTF-8 byte becomes
    // U+FFFD. Names that would leave no folder of their own (empty, "." and "..") become "case",
    // and "..a" gains a leading "_".
    for (const auto& n : names) EXPECT_EQ(evidence_folder_name(n.test), n.folder) << n.test;

    const json run = json::parse(R"({"cases":[
        {"test":"a","result":"failed","test_run":"r3","try":3,
         "tries":[{"try":1,"result":"failed","test_run":"r1"},{"try":2,"result":"passed","test_run":"r2"}]},
        {"test":"../x","result":"error","test_run":"r4"},
        {"result":"unknown","test_run":"r5","tries":[{"result":"error","test_run":6}]},
        {"test":"c","result":"cancelled","test_run":"r7"}]})");
    // Earlier tries come before the final one, and passed or cancelled runs are left out: test "a"
    // gives r1 and r3 but not r2. A case without a try number has no try folder. The entry whose
    // test_run is the number 6 gives no item.
    EXPECT_EQ(evidence_download_items(AsRecord(run)),
              (std::vector<EvidenceItem>{{"a", "try-1", "r1"},
                                         {"a", "try-3", "r3"},
                                         {"_.._x", std::nullopt, "r4"},
                                         {"case", std::nullopt, "r5"}}));
}

// A listed spec file of the head revision.
json listed(const std::string& kind, const std::string& name, const std::string& spec,
            const std::string& labels = "") {
    const std::string dir = kind == "Suite" ? "suites/" : "tests/";
    // The labels text lands inside [metadata], so it must be a whole TOML line with its line feed;
    // the spec text comes last and may open tables of its own.
    std::string content = "apiVersion = \"v1\"\nkind = \"" + kind + "\"\n[metadata]\nname = \"" + name +
                          "\"\nowner = \"web\"\n" + labels + "[spec]\n" + spec;
    return json{{"name", name}, {"owner", "web"}, {"path", dir + name + ".toml"}, {"content", content}};
}

json listed_test(const std::string& name, const std::string& labels = "") {
    return listed("Test", name,
                  "timeout = \"2m\"\nscript = \"export default 1\"\n[spec.browser]\nstartUrl = "
                  "\"https://shop.example\"\n",
                  labels);
}

// Each test appears once, credited to the first entry that claims it, and the result is sorted by
// name. Patterns claim before the selector, so "gold-login" is credited to its pattern and the
// selector adds only "gold-one".
TEST(SuiteTests, PatternsFirstThenTheTestSelectorByName) {
    json tests = json{{"revision", 9}, {"items", json::array()}};
    for (const char* name : {"login", "checkout-card", "checkout-wallet"})
        tests["items"].push_back(listed_test(name));
    tests["items"].push_back(listed_test("gold-one", "labels = { tier = \"gold\" }\n"));
    tests["items"].push_back(listed_test("gold-login", "labels = { tier = \"gold\" }\n"));
    tests["items"].push_back(json{{"owner", "x"}});  // no name: counts under the empty name
    // Its content does not parse, so no labels can be read and the gold selector passes it by
    // despite its name; a name pattern can still match it.
    tests["items"].push_back(json{{"name", "gold-broken"}, {"content", "not toml ["}});

    const json suite_item = listed("Suite", "smoke",
                                   "tests = [\"checkout-*\", \"login\", \"nope\", \"gold-login\", \"nope\"]\n"
                                   "testSelector = { matchLabels = { tier = \"gold\" } }\n");
    const auto suite = parse_listed_spec_file(AsRecord(suite_item));
    ASSERT_TRUE(suite);
    RecordDoc test_doc;
    const Record test_listing = test_doc.parse(tests);
    ListedTestLabels labels(test_listing);
    const ListedSuiteTests resolved = resolve_listed_tests(*suite, labels);
    std::vector<std::pair<std::string, std::string>> got;
    for (const ListedTest& t : resolved.tests) got.emplace_back(t.item["name"].string_or(""), t.entry);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"checkout-card", "checkout-*"},
                       {"checkout-wallet", "checkout-*"},
                       {"gold-login", "gold-login"},
                       {"gold-one", "testSelector(matchLabels=tier=gold)"},
                       {"login", "login"}}));
    // An unmatched pattern is reported once for each time it is written.
    EXPECT_EQ(resolved.unmatched, (std::vector<std::string>{"nope", "nope"}));
    EXPECT_EQ(suite_tests_text(*suite),
              "checkout-*,login,nope,gold-login,nope,selector(matchLabels=tier=gold)");
    EXPECT_EQ(suite_runner_selector_text(*suite), "each test's own");

    // "*" matches every listed test, the nameless one included (once, under the empty name).
    const auto all = parse_listed_spec_file(AsRecord(
        listed("Suite", "all", "tests = [\"*\"]\nselector = { matchLabels = { pool = \"linux\" } }\n")));
    ASSERT_TRUE(all);
    // Three plain tests, two gold ones, the nameless item and the one with unreadable content make
    // 7.
    EXPECT_EQ(resolve_listed_tests(*all, labels).tests.size(), 7u);
    EXPECT_EQ(suite_runner_selector_text(*all), "matchLabels=pool=linux");

    // Files that are not Suites, or do not check, give no Suite; their rows show "-".
    EXPECT_FALSE(parse_listed_spec_file(AsRecord(listed_test("login"))));
    EXPECT_FALSE(parse_listed_spec_file(AsRecord(json{{"path", "suites/x.toml"}})));
    const json suites = {
        {"items", {suite_item, json{{"name", "bad"}, {"path", "suites/bad.toml"}, {"content", "["}}}}};
    // MATCHED is 5, the number of tests resolved above, so the unmatched "nope" entries add
    // nothing. The unreadable Suite keeps its row and its listed name.
    EXPECT_EQ(
        render_suite_list(AsRecord(suites), AsRecord(tests), CellForm::bytes),
        "NAME   OWNER  TESTS                                                                  MATCHED  "
        "SELECTOR\n"
        "smoke  web    checkout-*,login,nope,gold-login,nope,selector(matchLabels=tier=gold)  5        each "
        "test's own\n"
        "bad    -      -                                                                      -        -\n");
}

TEST(SuiteRun, ChangedFileBodiesInPathOrder) {
    EXPECT_EQ(changed_file_bodies({{"b.toml", "y"}, {"a.toml", "x"}}),
              json::parse(R"([{"path":"a.toml","content":"x"},{"path":"b.toml","content":"y"}])"));
}

}  // namespace
}  // namespace cv::commands
