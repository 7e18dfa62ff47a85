/*
 * Covers the rules for tests, test modules and monitors, with most effort on exact limits: values
 * at the limit must pass and the next one up must fail. Small specs go through the reader as text.
 * Contents too large for a spec file are put into an already read or default record, which then
 * goes to the rule function directly. Both routes end in rows of code, path and message that are
 * compared in order.
 */
#include "cv-core/base64.hpp"
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// Gives a test the one target it needs. It opens a table, so it has to come last: a plain key
// placed after it would land in spec.browser.
constexpr std::string_view kBrowser = "[spec.browser]\nstartUrl = \"https://shop.example\"\n";

// The rows of a Test read from `tail` and then changed by `change`.
template <class F>
std::vector<Row> record_rows(std::string_view tail, F&& change) {
    // The reader sees a small valid spec with an empty script, so its own limits do not get in the
    // way of what change does afterwards.
    auto test =
        rules_testing::read_spec<spec::Test>("Test", "timeout = \"2m\"\nscript = \"\"\n" + std::string(tail));
    change(test);
    Findings findings{std::string(rules_testing::kFile)};
    check_test_rules(test, findings);
    return rules_testing::rows(findings);
}

// The parts must keep this order: timeout and script are plain keys of spec, then head may add
// keys or open tables, and tail closes with the target. Passing an empty tail gives a test without
// a target.
std::vector<Row> test_rows(std::string_view head, std::string_view tail = kBrowser,
                           std::string_view script = "export default 1") {
    const std::string body = "timeout = \"2m\"\nscript = " + cv::quoted(script) + "\n" + std::string(head) +
                             "\n" + std::string(tail);
    return rules_testing::check_rows<spec::Test>("Test", body, check_test_rules);
}

TEST(TestRules, TimeoutScriptImportsAndTarget) {
    const Row target{"test.target", "spec", "a test has either browser or desktop"};
    const Row timeout{"test.timeout", "spec.timeout", "timeout is at most 10m"};
    struct Case {
        std::string timeout;
        std::vector<Row> want;
    };
    // The limit itself passes in either unit, as 10m and 600s are equal. 600.001s must fail, so
    // the value cannot be cut to whole seconds before it is compared.
    const Case timeouts[] = {
        {"10m", {}},
        {"600s", {}},
        {"601s", {timeout}},
        {"600.001s", {timeout}},
        {"ten", {{"spec.invalid_duration", "spec.timeout", "invalid duration \"ten\""}}},
    };
    for (const Case& c : timeouts) {
        const std::string body = "timeout = \"" + c.timeout + "\"\nscript = \"\"\n" + std::string(kBrowser);
        EXPECT_EQ(rules_testing::check_rows<spec::Test>("Test", body, check_test_rules), c.want) << c.timeout;
    }

    // The limit counts bytes: 131072 two-byte characters are exactly 262144 bytes. A longer string
    // cannot come from a spec file (the reader's own limit), so the record is changed in place.
    std::string two_byte;
    for (int i = 0; i < 131072; ++i) two_byte += "\xC3\xA9";
    EXPECT_EQ(test_rows("", kBrowser, two_byte), std::vector<Row>{});
    // One more byte makes 262145, the smallest size that is too large.
    EXPECT_EQ(record_rows(kBrowser, [&](spec::Test& t) { t.script = two_byte + "x"; }),
              (std::vector<Row>{{"test.script_size", "spec.script", "script is larger than 256 KiB"}}));

    EXPECT_EQ(test_rows("imports = [\"helpers\", \"Helpers\", \"-x\"]"),
              (std::vector<Row>{{"test.imports", "spec.imports", "invalid TestModule name \"Helpers\""},
                                {"test.imports", "spec.imports", "invalid TestModule name \"-x\""}}));
    EXPECT_EQ(test_rows("", ""), std::vector<Row>{target});
    // Having both targets draws the same row as having none: exactly one is required.
    EXPECT_EQ(test_rows("", std::string(kBrowser) + "[spec.desktop]\napp = \"calc\"\n"),
              std::vector<Row>{target});
}

TEST(TestRules, SecretsAndParameters) {
    // The entries are out of order on purpose; the expected rows follow the sorted keys, with
    // 1region before api_key and many before num. "$region" is valid because parameter names are
    // identifiers, whereas secret names allow letters, digits and underscores but no $.
    const auto got = test_rows(R"([spec.secrets]
api_key = { required = true }
"api-key" = { secretRef = "db-pass" }
ok = { secretRef = "DB_PASS" }
[spec.params]
api_key = { type = "string" }
"$region" = { type = "string", values = ["eu", "us"], default = "eu" }
1region = { type = "integer", default = 1 }
slow = { type = "duration", alert = true }
req = { type = "string", required = true, default = 5 }
pick = { type = "string", values = ["a"], default = "b" }
many = { type = "list", default = [[1]] }
num = { type = "number", values = ["1"] }
)");
    // One entry can fail more than once: req has a default although it is required, and that
    // default, 5, is not a string either. api_key is valid in both tables, and the clash is
    // reported on the parameter. A duration parameter is refused for its type and again for its
    // alert.
    const std::vector<Row> want = {
        {"test.secret_name", "spec.secrets.api-key", "secret name \"api-key\" must match [A-Za-z0-9_]+"},
        {"test.secret_name", "spec.secrets.api-key", "secretRef \"db-pass\" is not a Secret name"},
        {"test.param_name", "spec.params.1region",
         "parameter name \"1region\" must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)"},
        {"test.param_name", "spec.params.api_key", "api_key is both a parameter and a secret"},
        {"test.param_default", "spec.params.many",
         "default of many: list elements must be strings, numbers or booleans"},
        {"test.param_values", "spec.params.num", "values are for string or list parameters (num)"},
        {"test.param_default", "spec.params.pick", "default of pick: \"b\" is not one of a"},
        {"test.param_default", "spec.params.req", "parameter req is required and has a default"},
        {"test.param_default", "spec.params.req", "default of req: expected a string"},
        {"test.param_type", "spec.params.slow",
         "parameter slow: a test parameter is a string, integer, number, boolean or list, not a duration"},
        {"test.param_type", "spec.params.slow", "parameter slow: alert is for template parameters"},
    };
    EXPECT_EQ(got, want);
    // Plain letters fit the pattern quoted in the message, so the length of 64 is what gets this
    // name refused.
    const std::string name64(64, 'p');
    EXPECT_EQ(test_rows("[spec.params]\n" + name64 + " = { type = \"string\" }"),
              (std::vector<Row>{
                  {"test.param_name", "spec.params." + name64,
                   "parameter name \"" + name64 + "\" must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)"}}));
}

std::string files_table(int count, std::size_t bytes_each) {
    std::string out = "[spec.files]\n";
    const std::string data = core::encode_base64(std::string(bytes_each, 'x'));
    // The index keeps the names distinct, since a repeated key would already fail in TOML, and the
    // extension keeps the file-name rule quiet.
    for (int i = 0; i < count; ++i)
        out += "\"f" + std::to_string(i) + ".bin\" = { base64 = \"" + data + "\" }\n";
    return out;
}

TEST(TestRules, FilesCountSizeNamesAndDesktop) {
    // With one byte per file the total stays tiny, leaving the count as the only finding.
    EXPECT_EQ(test_rows(files_table(33, 1)),
              (std::vector<Row>{{"test.files", "spec.files", "33 files; a test has at most 32"}}));
    // Exact decoded sizes count: 786432 bytes in all pass, one more fails. Files this large do not fit
    // in a spec file's text, so the record is filled in place.
    const auto sized_files = [](std::size_t last_bytes) {
        // The count is captured by value because the inner function is used after sized_files has
        // returned.
        return [last_bytes](spec::Test& t) {
            // 31 files of 24576 bytes make 761856, and the last file brings the number to 32, the
            // most allowed, so no count row appears. In base64 each of the 31 takes 32768
            // characters, 1015808 in all, so a rule that measured the encoded text would refuse
            // the passing case.
            for (int i = 0; i < 31; ++i) {
                t.files["f" + std::to_string(i) + ".bin"] =
                    FileContent{FileContent::Form::Base64, core::encode_base64(std::string(24576, 'x'))};
            }
            t.files["last.txt"] = FileContent{FileContent::Form::Text, std::string(last_bytes, 'y')};
        };
    };
    // This leaves 24576 bytes for the text file, and the next check leaves 24577.
    EXPECT_EQ(record_rows(kBrowser, sized_files(786432 - 31 * 24576)), std::vector<Row>{});
    EXPECT_EQ(record_rows(kBrowser, sized_files(786433 - 31 * 24576)),
              (std::vector<Row>{{"test.files", "spec.files",
                                 "the files are 786433 bytes; a test's files are at most 768 KiB in all"}}));
    const auto got = test_rows(R"([spec.files]
"noext" = { text = "a" }
"ok.txt" = { base64 = "@@@" }
"orders.csv" = { text = "id\n1\n" }
)");
    // Stops the test here if the size is wrong, because the lines below index both rows.
    ASSERT_EQ(got.size(), 2u);
    EXPECT_EQ(got[0], (Row{"test.files", "spec.files.noext",
                           "file name \"noext\" has no extension (orders.csv, logo.png)"}));
    EXPECT_EQ(got[1].code, "test.files");
    EXPECT_EQ(got[1].path, "spec.files.ok.txt");
    // Just the start is compared, as the decoder's own reason follows it.
    EXPECT_TRUE(got[1].message.starts_with("ok.txt: base64 does not decode: ")) << got[1].message;

    // With a desktop section the files are refused as a whole and not looked at one by one.
    EXPECT_EQ(test_rows(files_table(33, 1), "[spec.desktop]\napp = \"calc\"\n"),
              (std::vector<Row>{{"test.files", "spec.files", "files are for browser tests (app.upload)"}}));
    // A desktop section rules out files even when a browser section is present too, so both
    // findings appear.
    EXPECT_EQ(test_rows(files_table(1, 1), std::string(kBrowser) + "[spec.desktop]\napp = \"calc\"\n"),
              (std::vector<Row>{{"test.target", "spec", "a test has either browser or desktop"},
                                {"test.files", "spec.files", "files are for browser tests (app.upload)"}}));
}

TEST(TestRules, EnvironmentPatterns) {
    // The letters are all allowed, so this pattern fails by its length. The empty pattern below
    // fails as well: matching everything has to be written as *.
    const std::string long_pattern(254, 'e');
    const std::string suffix =
        " is not an environment name (lowercase letters, digits, . and -, * for any run of them)";
    EXPECT_EQ(
        test_rows("environments = [\"prod-*\", \"Prod\", \"\", \"" + long_pattern + "\"]"),
        (std::vector<Row>{{"test.environments", "spec.environments", "\"Prod\"" + suffix},
                          {"test.environments", "spec.environments", "\"\"" + suffix},
                          {"test.environments", "spec.environments", "\"" + long_pattern + "\"" + suffix}}));
}

TEST(TestModuleRules, ScriptSize) {
    const auto rows = [](std::size_t n) {
        return rules_testing::check_rows<TestModule>("TestModule", "script = \"" + std::string(n, 'x') + "\"",
                                                     check_test_module_rules);
    };
    EXPECT_EQ(rows(262144), std::vector<Row>{});
    TestModule module;
    // One byte over the limit goes straight into the record, as for the script of a test.
    module.script.assign(262145, 'x');
    Findings findings{std::string(rules_testing::kFile)};
    check_test_module_rules(module, findings);
    EXPECT_EQ(
        rules_testing::rows(findings),
        (std::vector<Row>{{"test_module.script_size", "spec.script", "script is larger than 256 KiB"}}));
}

TEST(MonitorRules, EnvironmentIntervalTimeoutAndTest) {
    struct Case {
        std::string body;
        std::vector<Row> want;
    };
    // 1m passes and 61s fails, while an interval as short as 1ms draws no finding here. An
    // unreadable duration gives the duration row alone, without the limit row. Rows come in a
    // fixed order, with environment and params ahead of timeout, though the third body writes them
    // after it.
    const Case cases[] = {
        {"test = \"checkout\"\ninterval = \"1ms\"\ntimeout = \"1m\"", {}},
        {"test = \"\"\ninterval = \"often\"\ntimeout = \"61s\"",
         {{"spec.invalid_duration", "spec.interval", "invalid duration \"often\""},
          {"monitor.timeout", "spec.timeout", "timeout is at most 60s"},
          {"monitor.test", "spec.test", "test names the Test to run"}}},
        {"test = \"t\"\ninterval = \"5m\"\ntimeout = \"x\"\nenvironment = \"prod_eu\"\nparams = { a = { b = "
         "1 } }",
         {{"monitor.environment", "spec.environment", "\"prod_eu\" is not an environment name"},
          {"monitor.params", "spec.params.a",
           "params.a: a value is a string, number, boolean or list of them"},
          {"spec.invalid_duration", "spec.timeout", "invalid duration \"x\""}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(
            rules_testing::check_rows<Monitor>("Monitor", "selector = {}\n" + c.body, check_monitor_rules),
            c.want)
            << c.body;
    }
}

}  // namespace
}  // namespace cv::spec
