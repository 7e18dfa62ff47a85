/*
 * Tests how test parameters are checked, read from text, resolved against a spec and substituted
 * into browser and desktop settings. Values arrive either as JSON, which must already have the
 * right type, or as text, which is converted according to the declared type. Specs are built from
 * inline TOML through the real parser, so these tests also depend on that reader accepting the
 * snippets. Failures are compared by their full message, which makes the wording part of what is
 * tested.
 */
#include "cv-spec/rules/parameters.hpp"

#include <gtest/gtest.h>

#include "cv-spec/schema/schema.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;

// An empty values list means no restriction, which is why most rows leave it out.
Param param(ParamType type, std::vector<std::string> values = {}) {
    Param p;
    p.type = type;
    p.values = std::move(values);
    return p;
}

// Turns a call into a comparable string: the Error message, or "ok" when nothing is thrown. Other
// exception types pass through and fail the test, so a malformed JSON literal in a row can't be
// mistaken for an expected refusal.
template <class F>
std::string failure(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "ok";
}

TEST(TestParams, TypedValues) {
    // JSON values are not converted: 3.0 is refused for an integer, while a plain 3 is accepted
    // for a number. The allowed values restrict strings and list elements, but the last row shows
    // that a number outside them still passes. An object shaped like a secret reference is refused
    // for a table, so it can't pass as ordinary data.
    const struct {
        Param param;
        std::string value;
        std::string outcome;
    } rows[] = {
        {param(ParamType::Integer), "3", "ok"},
        {param(ParamType::Integer), "-7", "ok"},
        {param(ParamType::Integer), "3.0", "expected a integer"},
        {param(ParamType::Number), "3.0", "ok"},
        {param(ParamType::Number), "3", "ok"},
        {param(ParamType::Number), "\"3\"", "expected a number"},
        {param(ParamType::Boolean), "1", "expected a boolean"},
        {param(ParamType::Duration), "\"30s\"", "ok"},
        {param(ParamType::Duration), "\"thirty\"", "expected a duration"},
        {param(ParamType::String, {"a", "b"}), "\"c\"", "\"c\" is not one of a, b"},
        {param(ParamType::String, {"a", "b"}), "\"b\"", "ok"},
        {param(ParamType::List, {"a", "b"}), R"(["a","b"])", "ok"},
        {param(ParamType::List, {"a", "b"}), R"(["a",1])", "expected a string element from a, b"},
        {param(ParamType::List, {"a", "b"}), R"(["a","z"])", "\"z\" is not one of a, b"},
        {param(ParamType::List), R"([1,true,"x"])", "ok"},
        {param(ParamType::List), R"("a")", "expected a list"},
        {param(ParamType::Table), R"({"a":1})", "ok"},
        {param(ParamType::Table), R"({"secretRef":"s"})", "expected a table"},
        {param(ParamType::Secret), R"({"secretRef":"s","extra":1})", "ok"},
        {param(ParamType::Secret), R"({"secretRef":5})", "expected a secret"},
        {param(ParamType::Number, {"1"}), "2", "ok"},
    };
    for (const auto& row : rows) {
        EXPECT_EQ(failure([&] { typed_param_value(row.param, json::parse(row.value)); }), row.outcome)
            << row.value;
    }
    // This check looks at the elements, not just at the outer type: scalars and an empty list
    // pass, while an object or null inside the list is refused.
    const Param list = param(ParamType::List);
    EXPECT_EQ(failure([&] { check_list_param_value(list, json::parse(R"([1,true,"x"])")); }), "ok");
    EXPECT_EQ(failure([&] { check_list_param_value(list, json::parse(R"([{}])")); }),
              "list elements must be strings, numbers or booleans");
    EXPECT_EQ(failure([&] { check_list_param_value(list, json::parse(R"([null])")); }),
              "list elements must be strings, numbers or booleans");
    EXPECT_EQ(failure([&] { check_list_param_value(list, json::array()); }), "ok");
}

TEST(TestParams, ValuesFromText) {
    // Numbers and booleans are trimmed first, but strings keep their spaces. Integers must fit a
    // signed 64-bit value, so -9223372036854775808 passes and 9223372036854775808 does not. A list
    // whose trimmed text starts with "[" must be one complete JSON array; other text is split at
    // commas, with each piece trimmed and empty ones dropped, so "a, b,,c" gives three elements.
    const struct {
        Param param;
        std::string text;
        std::string outcome;  // the value's JSON text, or the message
    } rows[] = {
        {param(ParamType::Integer), " +42 ", "42"},
        {param(ParamType::Integer), "-9223372036854775808", "-9223372036854775808"},
        {param(ParamType::Integer), "4.2", "\"4.2\" is not an integer"},
        {param(ParamType::Integer), "+", "\"+\" is not an integer"},
        {param(ParamType::Integer), "+-5", "\"+-5\" is not an integer"},
        {param(ParamType::Integer), "", "\"\" is not an integer"},
        {param(ParamType::Integer), "9223372036854775808", "\"9223372036854775808\" is not an integer"},
        {param(ParamType::Number), "12", "12.0"},
        {param(ParamType::Number), "-0.5", "-0.5"},
        {param(ParamType::Number), ".5", "0.5"},
        {param(ParamType::Number), "3.", "3.0"},
        {param(ParamType::Number), "+2E6", "2000000.0"},
        {param(ParamType::Number), "1e-3", "0.001"},
        {param(ParamType::Number), "inf", "\"inf\" is not a number"},
        {param(ParamType::Number), "NaN", "\"NaN\" is not a number"},
        {param(ParamType::Number), "1e999", "\"1e999\" is not a number"},
        {param(ParamType::Number), ".", "\".\" is not a number"},
        {param(ParamType::Number), "1e", "\"1e\" is not a number"},
        {param(ParamType::Boolean), " true ", "true"},
        {param(ParamType::Boolean), "True", "\"True\" is not true or false"},
        {param(ParamType::List), "a, b,,c", R"(["a","b","c"])"},
        {param(ParamType::List), "   ", "[]"},
        {param(ParamType::List), " [1, 2] ", "[1,2]"},
        {param(ParamType::List), "[1, 2", "\"[1, 2\" is not a valid JSON array"},
        {param(ParamType::List), "[1] x", "\"[1] x\" is not a valid JSON array"},
        {param(ParamType::List, {"a"}), "a, b", "\"b\" is not one of a"},
        {param(ParamType::String), " x ", "\" x \""},
        {param(ParamType::String, {"a"}), "b", "\"b\" is not one of a"},
        {param(ParamType::Duration), "5m", "\"5m\""},
        {param(ParamType::Table), "{}", "a table parameter cannot come from a label"},
        {param(ParamType::Secret), "s", "a secret parameter cannot come from a label"},
    };
    for (const auto& row : rows) {
        // Results and messages share one string, so each row states a single expectation; dump()
        // also tells 12 from 12.0.
        std::string outcome;
        try {
            outcome = param_value_from_text(row.param, row.text).dump();
        } catch (const Error& e) {
            outcome = e.what();
        }
        EXPECT_EQ(outcome, row.outcome) << row.text;
    }
    // The kind has to be asked for explicitly, because signed and unsigned 42 print alike and
    // compare equal with the library's ==.
    EXPECT_TRUE(param_value_from_text(param(ParamType::Integer), "42").is_number_unsigned());
    EXPECT_TRUE(param_value_from_text(param(ParamType::List), "[1]")[0].is_number_unsigned());
}

spec::Test test_of(std::string_view toml) {
    return read_spec_part<Test>(parse_spec_text(toml));
}

TEST(TestParams, ResolutionDefaultsAndEnvironments) {
    // The spec:: prefix is needed: a TEST body is a member of a class derived from testing::Test,
    // where plain Test would name that base class.
    const spec::Test test = test_of(
        "timeout = \"30s\"\nscript = \"s\"\nenvironments = [\"dev-*\", \"prod\"]\n"
        "secrets.token = { secretRef = \"t\" }\n"
        "params.token = { type = \"string\" }\n"
        "params.n = { type = \"integer\", default = 3 }\n"
        "params.hosts = { type = \"list\" }\n");
    using O = ParamResolution::Outcome;
    // The name token is declared both as a secret and as a parameter, and the secret wins.
    EXPECT_EQ(resolve_test_param(test, "token", "x").outcome, O::Secret);
    EXPECT_EQ(resolve_test_param(test, "other", "x").outcome, O::UnknownParameter);
    // A string given for an integer parameter goes through the text conversion, so "12" becomes
    // the number 12; the next line passes a number directly.
    EXPECT_EQ(resolve_test_param(test, "n", "12"), (ParamResolution{O::Value, json(12u), {}}));
    EXPECT_EQ(resolve_test_param(test, "n", json(-4)), (ParamResolution{O::Value, json(-4), {}}));
    EXPECT_EQ(resolve_test_param(test, "n", "x"),
              (ParamResolution{O::Invalid, nullptr, "parameter n: \"x\" is not an integer"}));
    EXPECT_EQ(resolve_test_param(test, "hosts", json::parse("[{}]")).message,
              "parameter hosts: list elements must be strings, numbers or booleans");
    EXPECT_EQ(resolve_test_param(test, "hosts", "a,b").value, json::parse(R"(["a","b"])"));

    // Just n has a default; token and hosts are left out of the result instead of appearing as
    // null.
    EXPECT_EQ(collect_test_params(test), (ParamValues{{"n", json(3u)}}));

    EXPECT_TRUE(test_allows_environment(test, "dev-eu"));
    EXPECT_TRUE(test_allows_environment(test, "prod"));
    // Patterns cover the whole name, so "prod" does not match a longer name that starts with it.
    EXPECT_FALSE(test_allows_environment(test, "production"));
    EXPECT_TRUE(test_allows_environment(test_of("timeout = \"1s\"\nscript = \"s\""), "anything"));

    EXPECT_EQ(secret_ref_of(json::parse(R"({"secretRef":"db"})")), "db");
    // A reference is an object with secretRef as its sole key and a string as its value; an extra
    // key or a number gives no reference.
    EXPECT_EQ(secret_ref_of(json::parse(R"({"secretRef":"db","x":1})")), std::nullopt);
    EXPECT_EQ(secret_ref_of(json::parse(R"({"secretRef":1})")), std::nullopt);
    EXPECT_EQ(secret_ref_of(json("db")), std::nullopt);
}

TEST(TestParams, BrowserAndDesktopSubstitution) {
    const spec::Test test = test_of(
        "timeout = \"30s\"\nscript = \"s\"\n"
        "[browser]\nstartUrl = { param = \"base\", format = \"{}/login\" }\n"
        "allowHosts = [\"https://cdn.example.com:8443/x\", { param = \"unset\" }, \"plain.example\"]\n"
        "locale = \"de-DE\"\ncolorScheme = \"dark\"\n"
        "cookies = [{ name = \"sid\", value = { param = \"sid\" } }, "
        "{ name = \"c2\", value = \"v\", path = \"/a\", secure = false, sameSite = \"Strict\", httpOnly = "
        "true }]\n"
        "httpAuth = { user = { param = \"user\" }, password = \"pw-secret\" }\n");
    const ParamValues params = {{"base", "https://app.example.com"}, {"sid", "abc"}, {"user", "u1"}};
    const ResolvedBrowser b = apply_test_params(*test.browser, params);
    EXPECT_EQ(b.start_url, "https://app.example.com/login");
    // A URL is reduced to its host, losing scheme, port and path. The entry whose parameter is
    // unset is dropped without an error, unlike a missing start URL.
    EXPECT_EQ(b.allow_hosts, (std::vector<std::string>{"cdn.example.com", "plain.example"}));
    EXPECT_EQ(b.locale, "de-DE");
    EXPECT_EQ(b.color_scheme, "dark");
    ASSERT_EQ(b.cookies.size(), 2u);
    // This cookie states no attributes of its own, so path "/" and "Lax" are defaults, and secure
    // is true because the start URL is https. The http case further down gives false.
    EXPECT_EQ(b.cookies[0], (ResolvedCookie{"sid", "abc", std::nullopt, "/", true, false, "Lax"}));
    EXPECT_EQ(b.cookies[1], (ResolvedCookie{"c2", "v", std::nullopt, "/a", false, true, "Strict"}));
    ASSERT_TRUE(b.http_auth);
    // The credentials are tied to the host of the resolved start URL, here app.example.com.
    EXPECT_EQ(*b.http_auth, (ResolvedHttpAuth{"u1", "pw-secret", {"app.example.com"}}));

    // A number counts as no value for startUrl, as the second row shows. That row also lacks user,
    // yet startUrl is the one reported, so the start URL is resolved before the credentials.
    const struct {
        ParamValues params;
        std::string message;
    } rows[] = {
        {{{"sid", "abc"}, {"user", "u1"}}, "startUrl: parameter base has no value"},
        {{{"base", json(5u)}, {"sid", "abc"}}, "startUrl: parameter base has no value"},
        {{{"base", "http://h"}, {"user", "u1"}}, "cookie sid: parameter sid has no value"},
        {{{"base", "http://h"}, {"sid", "abc"}}, "httpAuth.user: parameter user has no value"},
    };
    for (const auto& row : rows)
        EXPECT_EQ(failure([&] { (void)apply_test_params(*test.browser, row.params); }), row.message);
    EXPECT_FALSE(apply_test_params(*test.browser, {{"base", "http://h"}, {"sid", "s"}, {"user", "u"}})
                     .cookies[0]
                     .secure);

    const spec::Test desktop = test_of(
        "timeout = \"30s\"\nscript = \"s\"\n"
        "[desktop]\napp = \"/usr/bin/app\"\nargs = [\"-v\", \"x\", { param = \"file\" }]\n"
        "allowHosts = [{ param = \"h\" }, \"https://api.example.com/v1\"]\n");
    // The argument index in the message counts from zero, so 2 is the third argument.
    EXPECT_EQ(failure([&] { (void)apply_desktop_params(*desktop.desktop, {}); }),
              "desktop.args.2: parameter file has no value");
    // The parameter h stays unset here too: a missing host entry is skipped, while a missing
    // argument is an error.
    const ResolvedDesktop d = apply_desktop_params(*desktop.desktop, {{"file", "a.txt"}});
    EXPECT_EQ(d, (ResolvedDesktop{"/usr/bin/app", {"-v", "x", "a.txt"}, {"api.example.com"}}));
    const spec::Test desktop_app =
        test_of("timeout = \"1s\"\nscript = \"s\"\ndesktop.app = { param = \"app\" }");
    EXPECT_EQ(failure([&] { (void)apply_desktop_params(*desktop_app.desktop, {}); }),
              "desktop.app: parameter app has no value");
}

}  // namespace
}  // namespace cv::spec
