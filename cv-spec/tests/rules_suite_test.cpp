/*
 * Exercises the suite rules: test names, matrix size and exclusions, cases, schedule and
 * notifications. Most tests pass a body through one helper that reads it, runs the rules and
 * returns rows of code, path and message. The saturation test skips the reader and fills a record
 * directly, since its matrix holds 350000 values. Rows are compared in order and with repeats, so
 * a rule that stops early, or reports the same thing twice, changes the result.
 */
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// Nothing is added to the body, so every case has to supply tests or testSelector itself, or
// expect the suite.tests row.
std::vector<Row> suite_rows(std::string_view body) {
    return rules_testing::check_rows<Suite>("Suite", body, check_suite_rules);
}

// The entry must arrive with its quotes. The message is shared by tests and quarantine; setup and
// teardown have wording of their own.
std::string test_name_message(std::string_view quoted_entry) {
    return std::string(quoted_entry) +
           " is not a test name (lowercase letters, digits, . and -, * for any run of them)";
}

TEST(SuiteRules, EnvironmentParamsScalarsAndTestNames) {
    // All 254 letters are allowed characters, so length is the one reason left to refuse the name.
    const std::string long_name(254, 'a');
    struct Case {
        std::string body;
        std::vector<Row> want;
    };
    // The same pattern gets different verdicts by field: "smoke-*" is fine in tests, where it may
    // match many, but refused as setup, which names one test. An empty testSelector table is
    // enough to make an empty tests list pass. In params, the table b and the nested list d are
    // refused one by one, while the number a gives no row.
    const Case cases[] = {
        {"tests = [\"smoke-*\", \"*\"]\nretries = 2", {}},
        {"tests = []\ntestSelector = {}", {}},
        {"tests = []",
         {{"suite.tests", "spec.tests", "a suite names at least one test or sets testSelector"}}},
        {"tests = [\"a\"]\nretries = 3\nmaxParallel = 0",
         {{"suite.retries", "spec.retries", "retries is 0 to 2"},
          {"suite.max_parallel", "spec.maxParallel", "maxParallel is at least 1"}}},
        {"tests = [\"Smoke\", \"" + long_name + "\"]\nquarantine = [\"ok\", \"a b\"]",
         {{"suite.test_name", "spec.tests", test_name_message("\"Smoke\"")},
          {"suite.test_name", "spec.tests", test_name_message("\"" + long_name + "\"")},
          {"suite.quarantine", "spec.quarantine", test_name_message("\"a b\"")}}},
        {"tests = [\"a\"]\nsetup = \"smoke-*\"\nteardown = \"Down\"",
         {{"suite.setup", "spec.setup", "invalid setup test name \"smoke-*\""},
          {"suite.teardown", "spec.teardown", "invalid teardown test name \"Down\""}}},
        {"tests = [\"a\"]\nenvironment = \"Prod\"\nparams = { a = 1, b = { c = 1 }, d = [[1]] }",
         {{"suite.environment", "spec.environment", "\"Prod\" is not an environment name"},
          {"suite.params", "spec.params.b", "params.b: a value is a string, number, boolean or list of them"},
          {"suite.params", "spec.params.d",
           "params.d: a value is a string, number, boolean or list of them"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(suite_rows(c.body), c.want) << c.body;
}

TEST(SuiteRules, MatrixCountsIdentifiersValuesAndExclusions) {
    // The leading space matters, because this is appended straight after a quoted key.
    const std::string ident = " must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)";
    struct Case {
        std::string body;
        std::vector<Row> want;
    };
    // The size is the product of the list lengths, so 3 x 3 x 4 = 36 is refused. Values are
    // reported singly: t holds a table and a nested list and gets two equal rows, with none for
    // "ok". Excluding both x and y leaves nothing of two combinations and is an error; excluding x
    // leaves one and passes. Without a matrix, the exclusion entries are not looked at, so the
    // empty one adds no row. In the last case, key 9 gets its identifier and value rows but no
    // "not in matrix" row, unlike c.
    const Case cases[] = {
        // 4 x 4 x 2 = 32 combinations pass.
        {"tests = [\"a\"]\nmatrix = { a = [1, 2, 3, 4], b = [1, 2, 3, 4], c = [[\"x\", \"y\"], true] }", {}},
        {"tests = [\"a\"]\nmatrix = { a = [1, 2, 3], b = [1, 2, 3], c = [1, 2, 3, 4] }",
         {{"suite.matrix", "spec.matrix", "matrix produces 36 combinations; at most 32 are allowed"}}},
        {"tests = [\"a\"]\nmatrix = { 1a = [1], e = [], t = [{ x = 1 }, [[1]], \"ok\"] }\nmatrixExclude = [{ "
         "e = 1 }]",
         {{"suite.matrix", "spec.matrix.1a", "matrix key \"1a\"" + ident},
          {"suite.matrix", "spec.matrix.e", "matrix.e: list of values cannot be empty"},
          {"suite.matrix", "spec.matrix.t",
           "matrix.t: values must be strings, numbers, booleans or lists of them"},
          {"suite.matrix", "spec.matrix.t",
           "matrix.t: values must be strings, numbers, booleans or lists of them"}}},
        {"tests = [\"a\"]\nmatrix = { b = [\"x\", \"y\"] }\nmatrixExclude = [{ b = \"x\" }, { b = \"y\" }]",
         {{"suite.matrix_exclude", "spec.matrixExclude",
           "matrixExclude excludes every combination of matrix"}}},
        {"tests = [\"a\"]\nmatrix = { b = [\"x\", \"y\"] }\nmatrixExclude = [{ b = \"x\" }]", {}},
        {"tests = [\"a\"]\nmatrixExclude = [{ b = \"x\" }, {}]",
         {{"suite.matrix_exclude", "spec.matrixExclude", "matrixExclude requires matrix"}}},
        {"tests = [\"a\"]\nmatrix = { b = [\"x\"] }\nmatrixExclude = [{}, { 9 = { t = 1 }, c = 1 }]",
         {{"suite.matrix_exclude", "spec.matrixExclude.0", "matrixExclude entry cannot be empty"},
          {"suite.matrix_exclude", "spec.matrixExclude.1", "matrixExclude.1: key \"9\"" + ident},
          {"suite.matrix_exclude", "spec.matrixExclude.1",
           "matrixExclude.1.9: values must be strings, numbers, booleans or lists of them"},
          {"suite.matrix_exclude", "spec.matrixExclude.1", "matrixExclude.1: key \"c\" is not in matrix"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(suite_rows(c.body), c.want) << c.body;
}

TEST(SuiteRules, MatrixCountSaturatesInsteadOfOverflowing) {
    Suite suite;
    // Set so that the missing-tests finding stays out of the result.
    suite.tests = {"a"};
    for (int k = 0; k < 5; ++k) {
        // 70000 to the third power is about 3.4e14 and still fits, but the fourth is about 2.4e19,
        // beyond the 64-bit maximum of about 1.8e19. The fifth key checks that a count already at
        // the maximum stays there. A wrapped product could come out at 32 or less and pass.
        suite.matrix["k" + std::to_string(k)] = std::vector<nlohmann::json>(70000, nlohmann::json(1));
    }
    Findings findings{std::string(rules_testing::kFile)};
    check_suite_rules(suite, findings);
    EXPECT_EQ(
        rules_testing::rows(findings),
        (std::vector<Row>{{"suite.matrix", "spec.matrix",
                           "matrix produces 18446744073709551615 combinations; at most 32 are allowed"}}));
}

TEST(SuiteRules, Cases) {
    std::string many = "tests = [\"a\"]\n";
    // Table headers in TOML are absolute, so they must spell out spec.cases although the body
    // already belongs to spec.
    for (int i = 0; i < 65; ++i) many += "[[spec.cases]]\nname = \"c" + std::to_string(i) + "\"\n";
    // These are 65 cases, c0 to c64, plus a second c3 at index 65. Both rows are expected, so
    // going over the limit does not stop the check for repeated names.
    many += "[[spec.cases]]\nname = \"c3\"\n";
    EXPECT_EQ(suite_rows(many),
              (std::vector<Row>{{"suite.cases", "spec.cases", "suite has 66 cases; at most 64 are allowed"},
                                {"suite.cases", "spec.cases.65.name", "case name \"c3\" appears twice"}}));

    const std::string name129(129, 'n');
    // The two bytes of one accented letter replace two a's, so the string still has 128 bytes. It
    // stands at index 3 below and must give no row.
    const std::string accented = std::string(128, 'a').replace(0, 2, "\xC3\xA9");  // 127 characters
    const auto got = suite_rows(
        "tests = [\"a\"]\ncases = [\n"
        "  { name = \" \\u2003 \" },\n"
        "  { name = \"" +
        name129 +
        "\" },\n"
        "  { name = \" \\u2003 \" },\n"
        "  { name = \"" +
        accented +
        "\" },\n"
        "  { name = \"x\\u0085y\", params = { 1k = { t = 1 }, ok = [1, \"a\"] } },\n"
        "  { name = \"x\", params = {} },\n"
        "  { name = \"x \" },\n"
        "  { name = \"x\" },\n"
        "]");
    // Cases 0 and 2 share a name but are not called repeated, so a name that fails its own check
    // is left out of that comparison. Case 4 still has its params checked after its name failed.
    // Case 7 repeats case 5, while "x " at 6 counts as a different name because of its trailing
    // space.
    const std::vector<Row> want = {
        {"suite.cases", "spec.cases.0.name", "cases.0.name must be 1 to 128 printable characters"},
        {"suite.cases", "spec.cases.1.name", "cases.1.name must be 1 to 128 printable characters"},
        {"suite.cases", "spec.cases.2.name", "cases.2.name must be 1 to 128 printable characters"},
        {"suite.cases", "spec.cases.4.name", "cases.4.name must be 1 to 128 printable characters"},
        {"suite.cases", "spec.cases.4.params.1k",
         "cases.4.params.1k: key must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)"},
        {"suite.cases", "spec.cases.4.params.1k",
         "cases.4.params.1k: values must be strings, numbers, booleans or lists of them"},
        {"suite.cases", "spec.cases.7.name", "case name \"x\" appears twice"},
    };
    EXPECT_EQ(got, want);
}

TEST(SuiteRules, ScheduleAndTimeZone) {
    struct Case {
        std::string body;
        std::vector<Row> want;
    };
    // A time zone is checked even when no schedule uses it, hence two rows for one field. For a
    // bad schedule, the reason after the colon includes the number of fields found.
    const Case cases[] = {
        {"tests = [\"a\"]\nschedule = \"0 2 * * *\"\ntimezone = \"Europe/Berlin\"", {}},
        {"tests = [\"a\"]\ntimezone = \"Mars/Olympus\"",
         {{"suite.timezone", "spec.timezone", "timezone requires schedule"},
          {"suite.timezone", "spec.timezone",
           "timezone \"Mars/Olympus\" is not an IANA time zone such as UTC or Europe/Berlin"}}},
        {"tests = [\"a\"]\nschedule = \"0 2 * *\"",
         {{"suite.schedule", "spec.schedule",
           "invalid schedule \"0 2 * *\": cron expression must have 5 fields (minute hour day-of-month month "
           "day-of-week), got 4"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(suite_rows(c.body), c.want) << c.body;
}

TEST(SuiteRules, Notifications) {
    const auto got = suite_rows(R"(tests = ["a"]
notify = [
  { kind = "webhook", url = "https://hooks.example/x", on = ["passed", "cancelled"], secretRef = "HOOK_1" },
  { kind = "webhook", url = "https://", on = ["Failed"] },
  { kind = "webhook", url = "http://hooks.example" },
  { kind = "webhook", url = "https:///path", secretRef = "a-b" },
  { kind = "webhook", url = "https://https://?q" },
  { kind = "webhook", url = "https://a b/x" },
  { kind = "github", url = "https://h", repo = "org/repo" },
  { kind = "github", url = "https://h" },
  { kind = "github", url = "https://h", repo = "/repo" },
  { kind = "github", url = "https://h", repo = "a/b/c" },
  { kind = "github", url = "https://h", repo = "a /b" },
  { kind = "gitlab", url = "https://h", repo = "1234" },
  { kind = "gitlab", url = "https://h", repo = "group/sub/project", context = "ci" },
  { kind = "gitlab", url = "https://h", repo = "   " },
  { kind = "gitlab", url = "https://h", context = "" },
])");
    const std::vector<Row> want = {
        {"suite.notify_url", "spec.notify.1.url", "notify.1.url \"https://\" must be an https:// URL"},
        {"suite.notify_on", "spec.notify.1.on",
         "notify.1.on: \"Failed\" is not \"passed\", \"failed\", \"error\" or \"cancelled\""},
        {"suite.notify_url", "spec.notify.2.url",
         "notify.2.url \"http://hooks.example\" must be an https:// URL"},
        {"suite.notify_url", "spec.notify.3.url", "notify.3.url \"https:///path\" has no host"},
        {"suite.notify_secret", "spec.notify.3.secretRef", "notify.3.secretRef \"a-b\" is not a Secret name"},
        {"suite.notify_url", "spec.notify.4.url", "notify.4.url \"https://https://?q\" has no host"},
        {"suite.notify_url", "spec.notify.5.url", "notify.5.url \"https://a b/x\" has no host"},
        {"suite.notify_repo", "spec.notify.7.repo", "notify.7: github requires repo (\"owner/repo\")"},
        {"suite.notify_repo", "spec.notify.8.repo",
         "notify.8.repo \"/repo\" must be \"owner/repo\" for github"},
        {"suite.notify_repo", "spec.notify.9.repo",
         "notify.9.repo \"a/b/c\" must be \"owner/repo\" for github"},
        {"suite.notify_repo", "spec.notify.10.repo",
         "notify.10.repo \"a /b\" must be \"owner/repo\" for github"},
        {"suite.notify_repo", "spec.notify.13.repo", "notify.13: gitlab requires repo (project id or path)"},
        {"suite.notify_repo", "spec.notify.14.repo", "notify.14: gitlab requires repo (project id or path)"},
        {"suite.notify_context", "spec.notify.14.context",
         "notify.14.context must be 1 to 128 printable characters"},
    };
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cv::spec
