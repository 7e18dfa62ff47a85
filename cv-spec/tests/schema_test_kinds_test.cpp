/*
 * Pins how the Test, TestModule, Monitor and Environment records are read from TOML or JSON and
 * written back. Refusal cases run text through read_failure and compare the rendered message,
 * including the path to the bad field. Write-back cases go through round_trip, which returns the
 * compact JSON and reports whether it reads back as an equal record. Arrays at the root are handed
 * to read_spec_part as JSON. The expected strings are exact, so a renamed field, a new field or a
 * changed default in the schema shows up here.
 */
#include "cv-spec/schema/schema_test_kinds.hpp"

#include <gtest/gtest.h>

#include "cv-spec/tests/schema_test_util.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;
using schema_testing::read_failure;
using schema_testing::round_trip;

// Smallest text that reads as a Test, since timeout and script are its required fields. It ends in
// a newline and opens no table, so appended text can start with either a top-level key or a
// [table] header.
constexpr std::string_view head = "timeout = \"30s\"\nscript = \"s.js\"\n";
// The rest joins the same document, so it must not set timeout or script again: TOML refuses a
// duplicate key.
std::string with_head(std::string_view rest) {
    return std::string(head) + std::string(rest);
}

TEST(SchemaTest, TestRefusals) {
    // A missing field is reported at the record that lacks it, a bad value at the field itself: a
    // cookie without a name fails at browser.cookies[0], one with name = 1 at
    // browser.cookies[0].name. An unknown key wins over a missing one: the zzz row also lacks
    // script, yet the message is about zzz.
    const struct {
        // Owned strings, because with_head returns temporaries that a view or const char* member
        // would outlive.
        std::string toml;
        std::string message;
    } cases[] = {
        {"", "missing field `timeout`"},
        {"timeout = \"30s\"", "missing field `script`"},
        {"timeout = \"30s\"\nzzz = 1",
         "zzz: unknown field `zzz`, expected one of `timeout`, `selector`, "
         "`environments`, `browser`, `desktop`, `evidence`, `secrets`, `params`, "
         "`imports`, `script`, `files`"},
        {with_head("[browser]\nstartUrl = \"https://x\"\nviewport = { width = 1, height = 2, depth = 3 }"),
         "browser.viewport.depth: unknown field `depth`, expected one of `width`, `height`, "
         "`deviceScaleFactor`, "
         "`mobile`"},
        {with_head("[browser]\nstartUrl = \"https://x\"\nviewport = { width = -1, height = 2 }"),
         "browser.viewport.width: invalid value: integer `-1`, expected u32"},
        {with_head("[browser]\nstartUrl = \"https://x\"\nviewport = { width = 800.0, height = 2 }"),
         "browser.viewport.width: invalid type: floating point `800.0`, expected u32"},
        {with_head("[browser]\nstartUrl = \"https://x\"\n[[browser.cookies]]\nname = 1\nvalue = \"v\""),
         "browser.cookies[0].name: invalid type: integer `1`, expected a string"},
        {with_head("[browser]\nstartUrl = \"https://x\"\n[[browser.cookies]]\nsecure = true"),
         "browser.cookies[0]: missing field `name`"},
        {with_head("[browser]\nstartUrl = \"https://x\"\ncookies = [[\"a\"]]"),
         "browser.cookies[0]: invalid length 1, expected struct TestCookie with 7 elements"},
        {with_head("[browser]\nstartUrl = \"https://x\"\ntimeZone = \"UTC\""),
         "browser.timeZone: unknown field `timeZone`, expected one of `startUrl`, `allowHosts`, `viewport`, "
         "`locale`, `timezone`, `colorScheme`, `permissions`, `geolocation`, `cookies`, `httpAuth`"},
        {with_head("[browser]\nstartUrl = 5"),
         "browser.startUrl: expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }"},
        {with_head("[browser]\nstartUrl = \"https://x\"\nallowHosts = [\"a\", { format = \"x\" }]"),
         "browser.allowHosts[1]: expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }"},
        {with_head("browser = {}"), "browser: missing field `startUrl`"},
        {with_head("[browser]\nstartUrl = \"https://x\"\nhttpAuth = { password = \"p\" }"),
         "browser.httpAuth: missing field `user`"},
        {with_head("[browser]\nstartUrl = \"https://x\"\nhttpAuth = { user = \"u\", password = { param = "
                   "\"p\" } }"),
         "browser.httpAuth.password: invalid type: map, expected a string"},
        {with_head("desktop = []"), "desktop: invalid length 0, expected struct TestDesktop with 3 elements"},
        {with_head("evidence = \"Trace\""),
         "evidence: evidence \"Trace\" is not \"off\", \"failure\", \"trace\" or \"always\""},
        {with_head("evidence = 3"), "evidence: evidence is \"off\", \"failure\", \"trace\" or \"always\""},
        {with_head("files = { \"a.txt\" = { text = 1 } }"),
         "files.a.txt: a file is { text = \"\u2026\" } or { base64 = \"\u2026\" }"},
        {with_head("secrets = { db = { required = false } }"),
         "secrets.db: a secret is { secretRef = \"<Secret>\" } or { required = true }"},
        {with_head("params = { p = { type = \"float\" } }"),
         "params.p.type: unknown variant `float`, expected one of `string`, `integer`, `number`, `boolean`, "
         "`duration`, `list`, `table`, `secret`"},
        {with_head("params = { p = { required = true } }"), "params.p: missing field `type`"},
        {with_head("environments = \"dev\""),
         "environments: invalid type: string \"dev\", expected a sequence"},
    };
    for (const auto& c : cases) {
        // EXPECT_EQ does not stop the loop, so this trace is what ties a failure to its row.
        SCOPED_TRACE(c.toml);
        EXPECT_EQ(read_failure<spec::Test>(c.toml), c.message);
    }
}

TEST(SchemaTest, OtherKindsRefusals) {
    EXPECT_EQ(read_failure<TestModule>(""), "missing field `script`");
    // With a single known field the message drops the "one of" wording. The unknown key is again
    // reported ahead of the missing script.
    EXPECT_EQ(read_failure<TestModule>("source = \"x\""),
              "source: unknown field `source`, expected `script`");
    EXPECT_EQ(read_failure<Monitor>(""), "missing field `test`");
    // Missing fields come up one at a time: empty text reports test, and with test and interval
    // present selector is next.
    EXPECT_EQ(read_failure<Monitor>("test = \"t\"\ninterval = \"1m\""), "missing field `selector`");
    EXPECT_EQ(read_failure<Monitor>("test = \"t\"\ninterval = \"1m\"\nselector = {}\ntimeout = 5"),
              "timeout: invalid type: integer `5`, expected a string");
    EXPECT_EQ(read_failure<Environment>("values = []"), "values: invalid type: sequence, expected a map");
    // Only the path prefix is compared, so the wording of the selector error itself is left open.
    // The first text has a label key with a space in it, the second gives the selector as a string
    // instead of a table.
    for (const char* bad :
         {R"(selector = { matchLabels = { "Bad Key" = "x" } })", R"(selector = "env=prod")"}) {
        const std::string got = read_failure<Environment>(bad);
        EXPECT_TRUE(got.starts_with("selector: ")) << got;
    }
    // A TOML document is a table at its root, so a root array has to be built as JSON. An
    // exception other than SchemaReadError escapes the lambda and fails the test.
    auto fails = [](json v) {
        try {
            (void)read_spec_part<TestModule>(std::move(v));
        } catch (const SchemaReadError& e) {
            return e.rendered();
        }
        return std::string("(read fine)");
    };
    EXPECT_EQ(fails(json::array()), "invalid length 0, expected struct TestModule with 1 element");
    EXPECT_EQ(read_spec_part<TestModule>(json::array({"m.js"})).script, "m.js");
    // No Environment field is required, so an empty array gives the default record.
    EXPECT_EQ(read_spec_part<Environment>(json::array()), Environment{});
    // The number reported is the position of the first required field without an element, not the
    // length of the array. Counting from 0, timeout is 0 and script is 9. The eight fields between
    // them may be absent, so an array of one element is refused with 9.
    try {
        (void)read_spec_part<spec::Test>(json::array({"30s"}));
        // Without this, a read that succeeds would skip the catch block and the test would pass.
        FAIL();
    } catch (const SchemaReadError& e) {
        EXPECT_EQ(e.rendered(), "invalid length 9, expected struct Test with 11 elements");
    }
}

TEST(SchemaTest, TestArrayFormMatchesTable) {
    // Elements follow the field order listed in the unknown-field message, from timeout to script.
    // Null stands for an absent selector, browser or desktop. The eleventh slot, files, is left
    // off, which is allowed because it is optional.
    const json arr = json::array({"30s", nullptr, json::array(), nullptr, nullptr, "failure", json::object(),
                                  json::object(), json::array(), "s.js"});
    EXPECT_EQ(read_spec_part<spec::Test>(arr), read_spec_part<spec::Test>(parse_spec_text(head)));
}

TEST(SchemaTest, WriteBack) {
    // The output is not simply what was set. evidence appears even when the text omits it, and so
    // does an empty allowHosts, while empty environments and imports are dropped. A cookie keeps
    // secure = false but loses httpOnly = false, and a param loses required = false and alert =
    // false. Latitude 48 comes back as 48.0 because it is held as a floating-point number. Width
    // 4294967295 is the largest u32.
    const struct {
        std::string toml;
        // Keys stand in alphabetical order whatever the TOML order, since nlohmann::json keeps
        // objects in a sorted map.
        const char* written;
        bool test;  // else Monitor / Environment by prefix
    } cases[] = {
        {with_head(""), R"({"evidence":"failure","script":"s.js","timeout":"30s"})", true},
        {with_head("evidence = \"trace\"\nenvironments = []\nimports = []"),
         R"({"evidence":"trace","script":"s.js","timeout":"30s"})", true},
        {with_head("[browser]\nstartUrl = \"https://x\""),
         R"({"browser":{"allowHosts":[],"startUrl":"https://x"},"evidence":"failure","script":"s.js","timeout":"30s"})",
         true},
        {with_head("[desktop]\napp = { param = \"app\" }"),
         R"({"desktop":{"app":{"param":"app"}},"evidence":"failure","script":"s.js","timeout":"30s"})", true},
        {with_head(
             "[browser]\nstartUrl = { param = \"u\", format = \"https://{}/\" }\n"
             "viewport = { width = 4294967295, height = 1, mobile = true }\ngeolocation = { latitude = 48, "
             "longitude = 2.5 }\n[[browser.cookies]]\nname = \"n\"\nvalue = \"v\"\nsecure = false\nhttpOnly "
             "= "
             "false"),
         R"({"browser":{"allowHosts":[],"cookies":[{"name":"n","secure":false,"value":"v"}],"geolocation":{"latitude":48.0,"longitude":2.5},"startUrl":{"format":"https://{}/","param":"u"},"viewport":{"height":1,"mobile":true,"width":4294967295}},"evidence":"failure","script":"s.js","timeout":"30s"})",
         true},
        {with_head(
             "params = { z = { type = \"list\", required = false, alert = false }, a = { type = \"string\", "
             "default = 5, required = true } }\nsecrets = { b = { secretRef = \"S\" }, a = { required = true "
             "} "
             "}\nfiles = { \"b.txt\" = { base64 = \"YQ==\" }, \"a.txt\" = { text = \"x\" } }"),
         R"({"evidence":"failure","files":{"a.txt":{"text":"x"},"b.txt":{"base64":"YQ=="}},"params":{"a":{"default":5,"required":true,"type":"string"},"z":{"type":"list"}},"script":"s.js","secrets":{"a":{"required":true},"b":{"secretRef":"S"}},"timeout":"30s"})",
         true},
        {"test = \"t\"\ninterval = \"1m\"\nselector = { matchLabels = { env = \"prod\" } }\nparams = { l = "
         "[\"a\", "
         "\"b\"] }",
         R"({"interval":"1m","params":{"l":["a","b"]},"selector":{"matchLabels":{"env":"prod"}},"test":"t"})",
         false},
        {"values = { db = { secretRef = \"S\" }, n = 2 }", R"({"values":{"db":{"secretRef":"S"},"n":2}})",
         false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        bool stable = false;
        std::string got;
        if (c.test) {
            got = round_trip<spec::Test>(c.toml, &stable);
        } else if (c.toml.starts_with("test")) {
            // A Monitor row must therefore begin with its test key; a row that begins otherwise,
            // such as with values, is read as an Environment.
            got = round_trip<Monitor>(c.toml, &stable);
        } else {
            got = round_trip<Environment>(c.toml, &stable);
        }
        EXPECT_EQ(got, c.written);
        // The text comparison pins the written form; this one shows that leaving fields out of it
        // loses nothing, because they read back as their defaults.
        EXPECT_TRUE(stable);
    }
}

}  // namespace
}  // namespace cv::spec
