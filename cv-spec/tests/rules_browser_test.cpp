/*
 * Runs small TOML bodies through check_test_rules and compares the findings as rows, so code, key
 * path, message and order all have to match. browser_rows and desktop_rows wrap a body in a Test
 * document, which goes through the real readers before the rules see it. A body therefore has to
 * parse and fit the schema, because these tables describe only what the rules report. Most tests
 * hold a table of cases in which an empty list of rows means the body passes. Each case builds its
 * own document and findings, so no state passes between cases.
 */
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// A browser test with the given parameters and secrets tables (TOML sections) and browser body.
std::vector<Row> browser_rows(std::string_view browser, std::string_view extra = "") {
    // The order of the pieces matters in TOML, where a bare key belongs to the table opened last.
    // timeout and script must come before any header to land in [spec], extra has to consist of
    // whole sections, and the browser body comes last so that it can open further tables such as
    // [[spec.browser.cookies]].
    const std::string body = "timeout = \"1m\"\nscript = \"\"\n" + std::string(extra) + "\n[spec.browser]\n" +
                             std::string(browser);
    return rules_testing::check_rows<spec::Test>("Test", body, check_test_rules);
}

// Builds the same document with a [spec.desktop] table in place of the browser one; the checker is
// the same, so both kinds of test share the reference and allowHosts codes.
std::vector<Row> desktop_rows(std::string_view desktop, std::string_view extra = "") {
    const std::string body = "timeout = \"1m\"\nscript = \"\"\n" + std::string(extra) + "\n[spec.desktop]\n" +
                             std::string(desktop);
    return rules_testing::check_rows<spec::Test>("Test", body, check_test_rules);
}

// Gives the cases one string parameter, one integer parameter and one secret. A reference to host
// is valid, one to count is "not a string parameter", and one to an undeclared name such as nope
// is "not a parameter of the test".
constexpr std::string_view kParams =
    "[spec.params]\nhost = { type = \"string\" }\ncount = { type = \"integer\" }\n"
    "[spec.secrets]\nPW = { required = true }\n";

TEST(BrowserRules, StartUrlAndAllowHostReferences) {
    const Row start{"test.start_url", "spec.browser.startUrl", "startUrl must be an http(s) URL"};
    const std::string allow_form = "an allowHosts entry is a host or { param = \"<name>\" }, without format";
    struct Case {
        std::string browser;
        std::vector<Row> want;
    };
    const Case cases[] = {
        {"startUrl = \"http://shop\"", {}},
        {"startUrl = \"https://shop\"", {}},
        {"startUrl = \"HTTPS://shop\"", {start}},
        {"startUrl = \"ftp://shop\"", {start}},
        {"startUrl = \"shop.example\"", {start}},
        {"startUrl = { param = \"host\", format = \"https://{}/\" }", {}},
        {"startUrl = { param = \"host\" }", {}},
        {"startUrl = { param = \"host\", format = \"https://x/\" }",
         {{"test.start_url", "spec.browser.startUrl", "startUrl's format places the value at {}"}}},
        {"startUrl = { param = \"nope\" }",
         {{"test.param_ref", "spec.browser.startUrl", "nope is not a parameter of the test"}}},
        {"startUrl = \"https://a\"\nallowHosts = [\"b\", { param = \"count\" }, { param = \"host\", format = "
         "\"{}\" }]",
         {{"test.param_ref", "spec.browser.allowHosts.1", "count is not a string parameter"},
          {"test.allow_hosts", "spec.browser.allowHosts.2", allow_form}}},
    };
    // The body is streamed into the failure text because the loop shares one assertion, and
    // without it a failing case could not be told from the others.
    for (const Case& c : cases) EXPECT_EQ(browser_rows(c.browser, kParams), c.want) << c.browser;
}

TEST(BrowserRules, ViewportLocaleTimeZoneColourAndStringReferences) {
    // Prefixes the field with spec.browser. for the path only; the messages name the field without
    // that prefix, so they are passed in whole.
    const auto browser = [](std::string_view field, std::string_view message) {
        return Row{"test.browser", "spec.browser." + std::string(field), std::string(message)};
    };
    const std::string tag = " is not a BCP 47 language tag such as en-US or de-DE";
    const std::string zone = " is not a time zone of the tz database such as UTC or Europe/Berlin";
    // Comes to 36 characters, 3 from "en-" and 33 letters, so it uses permitted characters and
    // separators and is refused for length alone.
    const std::string tag36 = "en-" + std::string(33, 'a');
    struct Case {
        std::string browser;
        std::vector<Row> want;
    };
    // Both ends of the scale range are allowed: 1 and 4 pass, 0.5 and 4.5 do not. Time zones that
    // look like file paths, absolute or with "..", get the same message as the well-formed but
    // unknown "Mars/Base". When one field breaks two rules both are reported on the same path, the
    // reference first: count with format "x" has the wrong type and also lacks {}.
    const Case cases[] = {
        {"viewport = { width = 1, height = 1, deviceScaleFactor = 1 }", {}},
        {"viewport = { width = 1, height = 1, deviceScaleFactor = 4 }", {}},
        {"viewport = { width = 1, height = 1, deviceScaleFactor = 0.5 }",
         {browser("viewport.deviceScaleFactor", "viewport.deviceScaleFactor is 1 to 4")}},
        {"viewport = { width = 1, height = 1, deviceScaleFactor = 4.5 }",
         {browser("viewport.deviceScaleFactor", "viewport.deviceScaleFactor is 1 to 4")}},
        {"locale = \"en-US\"\ntimezone = \"UTC\"\ncolorScheme = \"dark\"", {}},
        {"locale = \"zh-Hant-TW\"\ntimezone = \"Europe/Berlin\"\ncolorScheme = \"light\"", {}},
        {"locale = \"e\"", {browser("locale", "locale: \"e\"" + tag)}},
        {"locale = \"abcd\"", {browser("locale", "locale: \"abcd\"" + tag)}},
        {"locale = \"en_US\"", {browser("locale", "locale: \"en_US\"" + tag)}},
        {"locale = \"" + tag36 + "\"", {browser("locale", "locale: \"" + tag36 + "\"" + tag)}},
        {"timezone = \"/etc/UTC\"", {browser("timezone", "timezone: \"/etc/UTC\"" + zone)}},
        {"timezone = \"Europe/../UTC\"", {browser("timezone", "timezone: \"Europe/../UTC\"" + zone)}},
        {"timezone = \"\"", {browser("timezone", "timezone: \"\"" + zone)}},
        {"timezone = \"Mars/Base\"", {browser("timezone", "timezone: \"Mars/Base\"" + zone)}},
        {"colorScheme = \"Dark\"",
         {browser("colorScheme", "colorScheme \"Dark\" is not \"light\" or \"dark\"")}},
        {"locale = { param = \"count\", format = \"x\" }",
         {{"test.param_ref", "spec.browser.locale", "count is not a string parameter"},
          browser("locale", "locale's format places the value at {}")}},
        {"timezone = { param = \"missing\" }",
         {{"test.param_ref", "spec.browser.timezone", "missing is not a parameter of the test"}}},
    };
    // A valid startUrl goes in front of each body, so the rows come from the field under test and
    // not from the start URL.
    for (const Case& c : cases) {
        EXPECT_EQ(browser_rows("startUrl = \"https://a\"\n" + c.browser, kParams), c.want) << c.browser;
    }
}

TEST(BrowserRules, PermissionsAndGeolocation) {
    const auto perm = [](std::size_t i, std::string message) {
        return Row{"test.browser", "spec.browser.permissions." + std::to_string(i), std::move(message)};
    };
    // The message uses the minus sign U+2212, not the ASCII hyphen; typing a hyphen here would
    // make the comparison fail. The path stops at geolocation, whichever of the three numbers is
    // out of range.
    const Row range{
        "test.browser", "spec.browser.geolocation",
        "geolocation is latitude \u221290 to 90, longitude \u2212180 to 180, accuracy 0 to 100000 metres"};
    const Row needs{"test.browser", "spec.browser.geolocation",
                    "geolocation needs \"geolocation\" in permissions"};
    struct Case {
        std::string browser;
        std::vector<Row> want;
    };
    // Latitude 90 and longitude -180 are inside the range. The range and the permission are
    // checked independently, so accuracy 100001 without the permission gives both rows, range
    // first. In the list case the first geolocation, at index 2, passes and its repeat at 3 is a
    // duplicate, while the repeated camera at 4 is again reported as unknown and not as listed
    // twice.
    const Case cases[] = {
        {"permissions = [\"geolocation\", \"clipboard-write\"]\ngeolocation = { latitude = 90, longitude = "
         "-180 }",
         {}},
        {"geolocation = { latitude = 90, longitude = -180 }", {needs}},
        {"permissions = [\"geolocation\"]\ngeolocation = { latitude = 90.5, longitude = 0 }", {range}},
        {"geolocation = { latitude = 0, longitude = 0, accuracy = 100001 }", {range, needs}},
        {"permissions = [\"geolocation\"]\ngeolocation = { latitude = 0, longitude = 180.1, accuracy = 0 }",
         {range}},
        {"permissions = [\"clipboard-read\", \"camera\", \"geolocation\", \"geolocation\", \"camera\"]",
         {perm(0,
               "permission \"clipboard-read\" is not granted: the runner's browser and its clipboard are "
               "shared by "
               "concurrent runs"),
          perm(1, "permission \"camera\" is not one of geolocation, notifications, clipboard-write"),
          perm(3, "permission \"geolocation\" is listed twice"),
          perm(4, "permission \"camera\" is not one of geolocation, notifications, clipboard-write")}},
    };
    for (const Case& c : cases)
        EXPECT_EQ(browser_rows("startUrl = \"https://a\"\n" + c.browser), c.want) << c.browser;
}

// Appends one entry to the cookies array, so the order of the calls fixes the index in the
// expected paths. It opens a new table, which means plain browser keys such as startUrl must come
// before the first call or they would become fields of the cookie.
std::string cookie(std::string_view fields) {
    return "[[spec.browser.cookies]]\n" + std::string(fields) + "\n";
}

TEST(BrowserRules, CookieNamesValuesPathsAndSameSite) {
    const auto at = [](std::size_t i, std::string_view field, std::string message) {
        return Row{"test.browser", "spec.browser.cookies." + std::to_string(i) + "." + std::string(field),
                   std::move(message)};
    };
    // The same text is expected for a value that is too long, as the last cookie of the first
    // document shows.
    const std::string carry =
        " has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, control)";
    const std::string token = " is not a token (letters, digits and !#$%&'*+-.^_`|~)";
    // Seven cookies, indexes 0 to 6, share one document to show that a bad cookie does not stop
    // the checks of the next. Cookie 0 passes, which shows that "=" is allowed in a value. Cookie
    // 2 holds a single double quote, written with one escape for C++ and one for TOML. Cookie 6 is
    // 4097 characters of "c", one more than a cookie value may have.
    const std::string text =
        "startUrl = \"https://shop.example\"\n" + cookie("name = \"ok\"\nvalue = \"a=b\"") +
        cookie("name = \"bad name\"\nvalue = \"a b\"") + cookie("name = \"\"\nvalue = \"\\\"\"") +
        cookie("name = \"p\"\nvalue = \"x\"\npath = \"app\"") +
        cookie("name = \"s\"\nvalue = \"x\"\nsameSite = \"lax\"") +
        cookie("name = \"v\"\nvalue = { param = \"count\", format = \"{}\" }") +
        cookie("name = \"w\"\nvalue = \"" + std::string(4097, 'c') + "\"");
    // Rows come in cookie order, and within a cookie the name precedes the value. The messages
    // quote a bad value with its escapes, so the lone quote of cookie 2 appears as "\"", and the
    // 4097 characters are repeated in full.
    const std::vector<Row> want = {
        at(1, "name", "cookie name \"bad name\"" + token),
        at(1, "value", "cookies.1.value: \"a b\"" + carry),
        at(2, "name", "cookie name \"\"" + token),
        at(2, "value", "cookies.2.value: \"\\\"\"" + carry),
        at(3, "path", "cookie p: path starts with /"),
        at(4, "sameSite", "cookie s: sameSite \"lax\" is not \"Strict\", \"Lax\" or \"None\""),
        {"test.param_ref", "spec.browser.cookies.5.value", "count is not a string parameter"},
        at(6, "value", "cookies.6.value: \"" + std::string(4097, 'c') + "\"" + carry),
    };
    EXPECT_EQ(browser_rows(text, kParams), want);

    // The loop adds 51 cookies and the next line one more, 52 against a limit of 50. The limit
    // gives one row on the list as a whole and does not cut the checks short: the bad name at
    // index 51, beyond the limit, is still reported.
    std::string many = "startUrl = \"https://a\"\n";
    for (int i = 0; i < 51; ++i) many += cookie("name = \"c" + std::to_string(i) + "\"\nvalue = \"v\"");
    many += cookie("name = \"x;\"\nvalue = \"v\"");
    EXPECT_EQ(browser_rows(many),
              (std::vector<Row>{{"test.browser", "spec.browser.cookies", "at most 50 cookies"},
                                at(51, "name", "cookie name \"x;\"" + token)}));
}

TEST(BrowserRules, SecureCookiesDependOnTheStartScheme) {
    const auto at = [](std::string_view field, std::string message) {
        return Row{"test.browser", "spec.browser.cookies.0." + std::string(field), std::move(message)};
    };
    // A missing secure flag is reported on different fields: for sameSite "None" on sameSite, for
    // a name prefix on secure.
    const Row none_needs = at("sameSite", "cookie n: sameSite \"None\" needs secure");
    const Row prefix = at("secure", "cookie __Host-a: its prefix needs secure");
    const Row secure_prefix = at("secure", "cookie __Secure-a: its prefix needs secure");
    const Row host_rule = at("domain", "cookie __Host-a: a __Host- cookie has no domain and path /");
    const std::string https = "startUrl = \"https://shop.example\"\n";
    const std::string http = "startUrl = \"http://shop.example\"\n";
    // The scheme of this start URL depends on the parameter's value, so the rules cannot tell
    // whether it will be https.
    const std::string param = "startUrl = { param = \"host\" }\n";
    struct Case {
        std::string browser;
        std::vector<Row> want;
    };
    // When secure is absent, an https start URL counts as secure and an http one does not; a
    // written secure overrides the scheme in both directions. With a parameter as start URL the
    // two rules differ: sameSite "None" is still refused, while the __Secure- prefix passes. A
    // path of /app breaks the __Host- rule even with no domain set, and the row sits on domain.
    // The name "__Secure" has no final hyphen, so it carries no prefix.
    const Case cases[] = {
        {https + cookie("name = \"n\"\nvalue = \"v\"\nsameSite = \"None\""), {}},
        {http + cookie("name = \"n\"\nvalue = \"v\"\nsameSite = \"None\""), {none_needs}},
        {param + cookie("name = \"n\"\nvalue = \"v\"\nsameSite = \"None\""), {none_needs}},
        {https + cookie("name = \"n\"\nvalue = \"v\"\nsameSite = \"None\"\nsecure = false"), {none_needs}},
        {http + cookie("name = \"n\"\nvalue = \"v\"\nsameSite = \"None\"\nsecure = true"), {}},
        {https + cookie("name = \"__Host-a\"\nvalue = \"v\"\nsecure = true\npath = \"/\""), {}},
        {https + cookie("name = \"__Host-a\"\nvalue = \"v\"\nsecure = true\npath = \"/app\""), {host_rule}},
        {http + cookie("name = \"__Host-a\"\nvalue = \"v\"\npath = \"/app\""), {prefix, host_rule}},
        {param + cookie("name = \"__Secure-a\"\nvalue = \"v\""), {}},
        {https + cookie("name = \"__Secure-a\"\nvalue = \"v\"\nsecure = false"), {secure_prefix}},
        {https + cookie("name = \"__Secure\"\nvalue = \"v\"\nsecure = false"), {}},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_rows(c.browser, kParams), c.want) << c.browser;
}

TEST(BrowserRules, CookieDomainsAndHttpAuthAgainstTheAllowedHosts) {
    const auto domain = [](std::string message) {
        return Row{"test.browser", "spec.browser.cookies.0.domain", std::move(message)};
    };
    const auto hosts = [](std::size_t i, std::string message) {
        return Row{"test.browser", "spec.browser.httpAuth.hosts." + std::to_string(i), std::move(message)};
    };
    const std::string literal = "startUrl = \"https://shop.example/x\"\nallowHosts = [\"*.cdn.example\"]\n";
    // A reference in allowHosts leaves the set of allowed hosts unknown until the parameter has a
    // value, so the rules cannot call a host outside it. That is why elsewhere.example and
    // other.example pass with this prefix.
    const std::string with_ref =
        "startUrl = \"https://shop.example/x\"\nallowHosts = [{ param = \"host\" }]\n";
    struct Case {
        std::string browser;
        std::vector<Row> want;
    };
    // The start URL's own host counts as allowed, and a leading dot on a cookie domain is ignored
    // in the comparison. "*.cdn.example" covers a.cdn.example but not cdn.example itself. A
    // wildcard is a valid httpAuth host but not a valid cookie domain. The form is checked first,
    // so "a b" and the entry with a port get one row each; the empty host passes the form and
    // fails the comparison, which leaves two spaces in its message. The password is the name of a
    // secret, so PW passes and NONE does not.
    const Case cases[] = {
        {literal + cookie("name = \"c\"\nvalue = \"v\"\ndomain = \".shop.example\""), {}},
        {literal + cookie("name = \"c\"\nvalue = \"v\"\ndomain = \"a.cdn.example\""), {}},
        {literal + cookie("name = \"c\"\nvalue = \"v\"\ndomain = \"cdn.example\""),
         {domain("cookie c: domain cdn.example is outside allowHosts")}},
        {with_ref + cookie("name = \"c\"\nvalue = \"v\"\ndomain = \"elsewhere.example\""), {}},
        {literal + cookie("name = \"c\"\nvalue = \"v\"\ndomain = \"..\""),
         {domain("cookie c: domain \"..\" is not a host name")}},
        {literal + cookie("name = \"c\"\nvalue = \"v\"\ndomain = \"*.shop.example\""),
         {domain("cookie c: domain \"*.shop.example\" is not a host name")}},
        {literal +
             "httpAuth = { user = \"bob\", password = \"PW\", hosts = [\"*.cdn.example\", \"\", \"a b\", "
             "\"shop.example:443\", \"other.example\"] }",
         {hosts(1, "httpAuth.hosts:  is outside allowHosts"),
          hosts(2, "httpAuth.hosts: \"a b\" is not a host pattern"),
          hosts(3, "httpAuth.hosts: \"shop.example:443\" is not a host pattern"),
          hosts(4, "httpAuth.hosts: other.example is outside allowHosts")}},
        {with_ref + "httpAuth = { user = \"bo:b\", password = \"NONE\", hosts = [\"other.example\"] }",
         {{"test.browser", "spec.browser.httpAuth.user",
           "httpAuth.user is empty or has a colon or control character"},
          {"test.browser", "spec.browser.httpAuth.password",
           "httpAuth.password names an entry of secrets; \"NONE\" is none"}}},
        {literal + "httpAuth = { user = { param = \"count\", format = \"u\" }, password = \"PW\" }",
         {{"test.param_ref", "spec.browser.httpAuth.user", "count is not a string parameter"},
          {"test.browser", "spec.browser.httpAuth.user", "httpAuth.user's format places the value at {}"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(browser_rows(c.browser, kParams), c.want) << c.browser;
}

// Shows that desktop fields follow the same reference and allowHosts rules as browser fields, with
// the desktop key in the path.
TEST(DesktopRules, AppArgsAndAllowHosts) {
    const std::string allow_form = "an allowHosts entry is a host or { param = \"<name>\" }, without format";
    struct Case {
        std::string desktop;
        std::vector<Row> want;
    };
    // The doubled backslashes leave the escapes to the TOML reader, so the rules receive the real
    // characters: an app name of nothing but blanks, including the wide space U+3000, a line break
    // inside a name, and a null byte inside an argument. The null byte message names desktop.args
    // without an index, while the format message includes it, as in desktop.args.2. A format
    // without {} is reported even when the parameter does not exist, after the reference row.
    const Case cases[] = {
        {"app = \"calc\"\nargs = [\"-x\", { param = \"host\", format = \"--host={}\" }]\nallowHosts = "
         "[\"a\"]",
         {}},
        {"app = \" \\u3000 \"", {{"test.app", "spec.desktop.app", "desktop.app names the app to start"}}},
        {"app = \"a\\nb\"", {{"test.app", "spec.desktop.app", "desktop.app names the app to start"}}},
        {"app = { param = \"count\", format = \"x\" }",
         {{"test.param_ref", "spec.desktop.app", "count is not a string parameter"},
          {"test.app", "spec.desktop.app", "desktop.app's format places the value at {}"}}},
        {"app = \"calc\"\nargs = [\"ok\", \"a\\u0000b\", { param = \"nope\", format = \"--x\" }]",
         {{"test.desktop", "spec.desktop.args.1", "desktop.args cannot contain null bytes"},
          {"test.param_ref", "spec.desktop.args.2", "nope is not a parameter of the test"},
          {"test.desktop", "spec.desktop.args.2", "desktop.args.2's format places the value at {}"}}},
        {"app = \"calc\"\nallowHosts = [{ param = \"host\", format = \"{}\" }, { param = \"x\" }]",
         {{"test.allow_hosts", "spec.desktop.allowHosts.0", allow_form},
          {"test.param_ref", "spec.desktop.allowHosts.1", "x is not a parameter of the test"}}},
    };
    for (const Case& c : cases) EXPECT_EQ(desktop_rows(c.desktop, kParams), c.want) << c.desktop;
}

}  // namespace
}  // namespace cv::spec
