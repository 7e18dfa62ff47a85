/*
 * Turns small Chrome Recorder recordings into test files and compares the generated TOML, script
 * and warnings with exact expectations. One group of tests drives import_chrome_recording from
 * options and JSON to a Test file and, when an interval is given, a Monitor file as well. The
 * other group calls the selector helpers that the import builds on: parsing, ranking, rendering as
 * script text, and spotting file inputs, select elements and password fields. Results are read
 * back by parsing the TOML, so the tests do not depend on how a string is quoted in the file.
 */
#include "cv-runner/import.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-runner/api.hpp"
#include "cv-runner/recorded_selector.hpp"

namespace {

using namespace cv::runner;
using nlohmann::json;
using Lines = std::vector<std::string>;

// The interval decides whether a monitor is made; a selector belongs to the monitor and is an
// error without an interval.
ChromeImportOptions options(std::optional<std::string> interval = std::nullopt,
                            std::optional<json> selector = std::nullopt) {
    return ChromeImportOptions{"checkout", "web-team", std::move(interval), std::move(selector)};
}

// A path that is missing and a value that is not a string both give `<absent>`, so numbers such as
// the viewport width are read with toml::parse directly.
std::string toml_string(const std::string& file, std::string_view dotted) {
    const toml::table t = toml::parse(file);
    return t.at_path(dotted).value_or(std::string("<absent>"));
}

// The last line gets a newline too, so an expected script has to end with one, and an empty entry
// stands for a blank line.
std::string joined(const Lines& lines) {
    std::string out;
    for (const std::string& l : lines) out += l + "\n";
    return out;
}

// The failure after the call is reached only when nothing was thrown. An exception of another type
// is not caught here and fails the test by itself.
void expect_error(const ChromeImportOptions& o, const json& recording, const std::string& text) {
    try {
        import_chrome_recording(o, recording);
        ADD_FAILURE() << "imported: " << text;
    } catch (const ChromeImportError& e) {
        EXPECT_EQ(std::string(e.what()), text);
    }
}

// Inputs with two faults show which check comes first, since just one error is thrown.
TEST(ImportChromeRecording, ChecksComeInTheirOrder) {
    auto bad_name = options();
    bad_name.name = "Checkout_1";
    // An array is no valid recording either, yet the name is reported: options are checked before
    // the recording is looked at.
    expect_error(bad_name, json::array(), "invalid test: invalid test name Checkout_1");
    // The empty object has no steps, but the selector without an interval is found first.
    expect_error(options(std::nullopt, json{{"matchLabels", {{"a", "b"}}}}), json::object(),
                 "invalid test: the selector is the monitor's; give an interval too");
    expect_error(options(), json{{"title", "x"}}, "invalid recording: no steps");
    expect_error(options(), json{{"steps", json::object()}}, "invalid recording: no steps");
    // An empty array counts as steps, so it passes the check above and fails on the missing
    // navigate step instead.
    expect_error(options(), json{{"steps", json::array()}},
                 "invalid recording: the recording has no navigate step");
    // An interval the duration rules reject fails through the Monitor's check, though the Test is valid.
    try {
        import_chrome_recording(options("soon"),
                                json::parse(R"({"steps":[{"type":"navigate","url":"https://a.example/"}]})"));
        ADD_FAILURE() << "imported with a bad interval";
    } catch (const ChromeImportError& e) {
        // The kind tells a bad option from a bad recording: this recording is valid, so the error
        // has to be of kind Test.
        EXPECT_EQ(e.kind(), ChromeImportError::Kind::Test);
        EXPECT_TRUE(std::string(e.what()).starts_with("invalid test: ")) << e.what();
        EXPECT_NE(std::string(e.what()).find("soon"), std::string::npos) << e.what();
    }
}

// The step title and the allowed host come from the normalized URL: lower case, without the
// default port 443 and without the query. The start URL keeps the recorded spelling. The script
// has no app.navigate for this page, since startUrl already names it.
TEST(ImportChromeRecording, OneNavigateGivesTheSmallestTest) {
    const auto r = import_chrome_recording(
        options(),
        json::parse(R"({"steps":[{"type":"navigate","url":"https://Shop.example:443/cart?x=1"}]})"));
    EXPECT_EQ(
        toml_string(r.file, "spec.script"),
        joined(
            {"// Imported from Chrome Recorder: \"\"", "", "app.step(\"shop.example/cart\");",
             "// TODO(import): recordings contain no assertions; name the main heading and assert what this "
             "test proves",
             "app.waitFor({ role: \"heading\" });"}));
    EXPECT_EQ(toml_string(r.file, "spec.browser.startUrl"), "https://Shop.example:443/cart?x=1");
    EXPECT_EQ(toml_string(r.file, "spec.browser.allowHosts[0]"), "shop.example");
    EXPECT_EQ(toml_string(r.file, "metadata.description"), "<absent>");
    EXPECT_EQ(toml_string(r.file, "spec.timeout"), "30s");
    EXPECT_EQ(r.path, "tests/checkout.toml");
    // No interval was given, so there is no monitor and no warning about its selector.
    EXPECT_FALSE(r.monitor);
    EXPECT_EQ(
        r.warnings,
        (Lines{
            "the recording has no assertions: a waitFor on the last page's main heading was added; name it "
            "and add assertions",
            "allowHosts lists the recorded pages' hosts (shop.example): add the hosts their scripts, styles "
            "and APIs load from; a run lists the requests it blocked in its output"}));
    // Importing again gives the same bytes.
    EXPECT_EQ(import_chrome_recording(
                  options(),
                  json::parse(R"({"steps":[{"type":"navigate","url":"https://Shop.example:443/cart?x=1"}]})"))
                  .file,
              r.file);
}

TEST(ImportChromeRecording, EveryKindOfStep) {
    // The recording mixes convertible steps with ones that have no counterpart. Warnings count
    // steps from 1 over the whole array, so the password change is step 5 and the last setViewport
    // is step 16.
    const json recording = json::parse(R"json({
  "title": "Checkout",
  "steps": [
    {"type": "setViewport", "width": 1280, "height": 720},
    {"type": "navigate", "url": "https://shop.example/",
     "assertedEvents": [{"type": "navigation", "url": "https://shop.example/", "title": " Shop "}]},
    {"type": "click", "target": "main",
     "selectors": [["aria/Pay[role=\"button\"]"], ["#pay"], ["xpath//html/body/button"], ["pierce/#pay"]],
     "assertedEvents": [{"type": "navigation", "url": "https://shop.example/pay", "title": ""}]},
    {"type": "change", "value": "Ada", "selectors": [["aria/Name"]]},
    {"type": "change", "value": "hunter2", "selectors": [["#Kennwort"]]},
    {"type": "change", "value": "C:\\fakepath\\cv.pdf", "selectors": [["#upload"]]},
    {"type": "keyDown", "key": "Enter"},
    {"type": "keyUp", "key": "Enter",
     "assertedEvents": [{"type": "navigation", "url": "https://pay.example/done", "title": "Done"}]},
    {"type": "click", "target": "https://popup.example:8443/win?x=1", "selectors": ["text/Close"]},
    {"type": "hover", "target": "https://popup.example:8443/win?x=1", "selectors": ["xpath//div"]},
    {"type": "waitForElement", "selectors": ["aria/Thanks"], "visible": false, "count": null},
    {"type": "scroll"},
    {"type": "keyUp", "key": "a"},
    {"x": 1},
    {"type": "navigate", "url": "https://shop.example/", "assertedEvents": [{"type": "navigation", "title": "Shop"}]},
    {"type": "setViewport", "width": 0, "height": 5}
  ]})json");
    const auto r = import_chrome_recording(options("5m"), recording);
    EXPECT_EQ(
        toml_string(r.file, "spec.script"),
        joined({
            "// Imported from Chrome Recorder: \"Checkout\"",
            "",
            "app.step(\"Shop\");",
            "// alternatives: #pay | xpath//html/body/button | pierce/#pay",
            "app.click({ role: \"button\", name: \"Pay\" });",
            "",
            "app.step(\"shop.example/pay\");",
            "app.waitFor({ url: \"https://shop.example/pay\" });",
            "app.fill({ name: \"Name\" }, \"Ada\");",
            "// TODO(import): the recorded password was dropped; name its Secret in spec.secrets: password = "
            "{ "
            "secretRef = \"\u2026\" }",
            "app.fill({ css: \"#Kennwort\" }, app.secret(\"password\"));",
            "// TODO(import): add \"cv.pdf\" to spec.files (as text or base64)",
            "app.upload({ css: \"#upload\" }, \"cv.pdf\");",
            "app.press(\"Enter\");",
            "",
            "app.step(\"Done\");",
            "app.waitFor({ url: \"https://pay.example/done\" });",
            "// TODO(import): the next steps ran in \"https://popup.example:8443/win\", taken as a popup or "
            "new "
            "tab; if it is a frame of the page, delete this line and the app.waitFor({ page: 0 }) after them",
            "app.waitFor({ page: \"https://popup.example:8443/win\" });",
            "app.click({ text: \"Close\" });",
            "app.hover({ xpath: \"/div\" });",
            "app.waitFor({ page: 0 });",
            "app.waitFor({ name: \"Thanks\" }, { state: \"hidden\" });",
            "// TODO(import): conditions not converted: count",
            "// TODO(import): {\"type\":\"scroll\"}",
            "// TODO(import): {\"key\":\"a\",\"type\":\"keyUp\"}",
            "// TODO(import): {\"x\":1}",
            "",
            "app.step(\"Shop (2)\");",
            "app.navigate(\"https://shop.example/\");",
            "// TODO(import): {\"height\":5,\"type\":\"setViewport\",\"width\":0}",
            "// TODO(import): recordings contain no assertions; name the main heading and assert what this "
            "test proves",
            "app.waitFor({ role: \"heading\" });",
        }));
    // Hosts are sorted and lose their port, so shop.example comes last though it was visited
    // first, and popup.example appears without 8443. Converted steps such as 3 and 4 give no
    // warning.
    EXPECT_EQ(
        r.warnings,
        (Lines{
            "step 5: password value dropped; the script fills app.secret(\"password\")",
            "step 6: uploads cv.pdf: add the file to spec.files",
            "step 9: runs in https://popup.example:8443/win, imported as another page (a popup or tab); a "
            "cross-origin frame of the page is recorded alike and needs no page wait",
            "step 10: only an XPath or pierce selector ({ xpath: \"/div\" }); prefer a role and name",
            "step 11: waitForElement conditions not converted (count)",
            "step 12: scroll is not converted",
            "step 13: keyUp is not converted",
            "step 14: this step",
            "step 16: viewport without size",
            "the recording has no assertions: a waitFor on the last page's main heading was added; name it "
            "and "
            "add assertions",
            "allowHosts lists the recorded pages' hosts (pay.example, popup.example, shop.example): add the "
            "hosts "
            "their scripts, styles and APIs load from; a run lists the requests it blocked in its output",
            "the monitor's selector defaults to matchLabels role=synthetic-runner: adjust it to the runners "
            "that "
            "should run the test",
        }));
    // The 3 is the length of `Ada` and the 9 is the script line of its app.fill. The entry does
    // not hold the typed text itself, and the dropped password and the upload are not listed.
    EXPECT_EQ(r.typed_values, (std::vector<TypedValue>{{"{ name: \"Name\" }", 3, 9}}));
    EXPECT_EQ(r.dropped_passwords, 1u);
    // The whole file is searched and not just the script, because the password must not end up in
    // a description or comment either.
    EXPECT_EQ(r.file.find("hunter2"), std::string::npos);
    EXPECT_EQ(toml_string(r.file, "metadata.description"), "Imported from Chrome Recorder: Checkout");
    EXPECT_EQ(toml::parse(r.file).at_path("spec.browser.viewport.width").value_or(0), 1280);
    ASSERT_TRUE(r.monitor);
    EXPECT_EQ(r.monitor->path, "monitors/checkout.toml");
    // This is the default used when an interval comes without a selector, which is why the last
    // warning above asks to adjust it.
    EXPECT_EQ(toml_string(r.monitor->file, "spec.selector.matchLabels.role"), "synthetic-runner");
    EXPECT_EQ(toml_string(r.monitor->file, "spec.interval"), "5m");
}

// JavaScript ends a line comment at a newline, a carriage return, U+2028 or U+2029. If one of them
// were copied raw into a generated comment, the recorded text behind it, such as `evil();`, would
// run as code.
TEST(ImportChromeRecording, RecordedTextCannotLeaveAComment) {
    // A multi-line accessible name and U+2028 in an alternative, a URL and the TODO JSON.
    const json recording = json::parse(R"json({"title": "a\u2028b", "steps": [
      {"type": "navigate", "url": "https://a.example/"},
      {"type": "click", "selectors": [["aria/Line 1\nLine 2"], ["text/x\u2029y();"], ["#a\r\nb"]]},
      {"type": "drag\u2028evil();"},
      {"type": "click", "selectors": [["#in-frame"]], "frame": [0, "f\u2028g()"]}
    ]})json");
    const auto r = import_chrome_recording(options(), recording);
    const std::string script = toml_string(r.file, "spec.script");
    // These bytes are U+2028 in UTF-8, and the next line looks for U+2029. The check covers the
    // string literals as well as the comments.
    EXPECT_EQ(script.find("\xE2\x80\xA8"), std::string::npos);
    EXPECT_EQ(script.find("\xE2\x80\xA9"), std::string::npos);
    // The newline at the end of the searched text proves that both alternatives stay on the one
    // comment line, with their line breaks written as escapes.
    EXPECT_NE(script.find("// alternatives: text/x\\u2029y(); | #a\\r\\nb\n"), std::string::npos) << script;
    EXPECT_NE(script.find("// Imported from Chrome Recorder: \"a\\u2028b\"\n"), std::string::npos);
    EXPECT_NE(script.find("// TODO(import): {\"type\":\"drag\\u2028evil();\"}\n"), std::string::npos);
    // A line break in an accessible name is kept as an escape inside the string literal, so the
    // selector still matches the recorded name.
    EXPECT_NE(script.find("app.click({ name: \"Line 1\\nLine 2\" });"), std::string::npos);
    // The generated script passes the checker: nothing recorded became code.
    for (const std::string& w : r.warnings) EXPECT_FALSE(w.starts_with("script check: ")) << w;
}

TEST(ImportChromeRecording, GivenSelectorGoesToTheMonitorUnchanged) {
    const json selector = {{"matchLabels", {{"site", "eu"}}}};
    const auto r =
        import_chrome_recording(options("1m", selector),
                                json::parse(R"({"steps":[{"type":"navigate","url":"https://a.example/"}]})"));
    ASSERT_TRUE(r.monitor);
    EXPECT_EQ(toml_string(r.monitor->file, "spec.selector.matchLabels.site"), "eu");
    // The warning about the default selector contains the word `monitor`, so its absence shows
    // that no default was used.
    for (const std::string& w : r.warnings) EXPECT_EQ(w.find("monitor"), std::string::npos) << w;
}

TEST(RecordedSelectors, ParsingRankingAndRendering) {
    // The number is the rank, and lower is better: aria 0, text 1, CSS 2, XPath or pierce 3, a
    // selector of several parts 4, an empty aria 5. Just the last complete `[role="..."]` at the
    // end is read as the role, so an earlier one stays in the name, and so does an unfinished one.
    // The prefix is `xpath/` with a single slash, which leaves `//a` from `xpath///a`.
    const std::pair<std::vector<std::string>, std::pair<std::string, int>> cases[] = {
        {{"aria/Pay[role=\"button\"]"}, {"{ role: \"button\", name: \"Pay\" }", 0}},
        {{"aria/[role=\"link\"]"}, {"{ role: \"link\" }", 0}},
        {{"aria/a[role=\"x\"] b[role=\"y\"]"}, {"{ role: \"y\", name: \"a[role=\\\"x\\\"] b\" }", 0}},
        {{"aria/Name"}, {"{ name: \"Name\" }", 0}},
        {{"aria/x"}, {"{ name: \"x\" }", 0}},
        {{"aria/Odd[role=\"]"}, {"{ name: \"Odd[role=\\\"]\" }", 0}},
        {{"aria/"}, {"{ css: \"aria/\" }", 5}},
        {{"text/Buy now"}, {"{ text: \"Buy now\" }", 1}},
        {{"#a > b"}, {"{ css: \"#a > b\" }", 2}},
        {{"xpath///a"}, {"{ xpath: \"//a\" }", 3}},
        {{"pierce/#a"}, {"{ pierce: \"#a\" }", 3}},
        {{"#host", "pierce/#inner"}, {"{ pierce: \"#inner\" }", 4}},
    };
    for (const auto& [parts, expected] : cases) {
        const RecordedSelector s = parse_recorded_selector(parts);
        EXPECT_EQ(selector_to_script(s.selector), expected.first) << parts.front();
        EXPECT_EQ(s.rank, expected.second) << parts.front();
    }
    // The rendered selector uses the last part alone, but the text keeps the full chain, joined by
    // ` >> `, for the alternatives comment.
    EXPECT_EQ(parse_recorded_selector({"#host", "pierce/#inner"}).text, "#host >> pierce/#inner");
    // A plain string and an array of one string mean the same; the number 5 and the empty array
    // are skipped. The text selector moves to the front by rank, and the two CSS selectors keep
    // their recorded order.
    const auto chosen = choose_selector(json::parse(R"({"selectors": ["#b", 5, [], ["#a"], "text/t"]})"));
    ASSERT_EQ(chosen.size(), 3u);
    EXPECT_EQ(chosen[0].text, "text/t");
    EXPECT_EQ(chosen[1].text, "#b");
    EXPECT_EQ(chosen[2].text, "#a");

    // A threshold of 0.9 is the default and is left out; other values are written, and 1 appears
    // without decimals.
    EXPECT_EQ(selector_to_script(StepSelector{selector::Image{"logo.png", 0.9}}), "{ image: \"logo.png\" }");
    EXPECT_EQ(selector_to_script(StepSelector{selector::Image{"logo.png", 0.75}}),
              "{ image: \"logo.png\", threshold: 0.75 }");
    EXPECT_EQ(selector_to_script(StepSelector{selector::Image{"logo.png", 1}}),
              "{ image: \"logo.png\", threshold: 1 }");
    const auto inner = std::make_shared<const StepSelector>(StepSelector{selector::Text{"Row"}});
    // The qualifiers join the base selector's own object, and just the inner selector is nested,
    // under `within`.
    EXPECT_EQ(
        selector_to_script(StepSelector{selector::Qualified{
            std::make_shared<const StepSelector>(StepSelector{selector::Role{"button", "OK"}}), "checkout",
            inner, true}}),
        "{ role: \"button\", name: \"OK\", frame: \"checkout\", within: { text: \"Row\" }, exact: true }");
    EXPECT_EQ(json_string("a\"\\\b\t\n\f\r\x01/\xC3\xA9\xE2\x80\xA8"),
              "\"a\\\"\\\\\\b\\t\\n\\f\\r\\u0001/\xC3\xA9\\u2028\"");
}

TEST(RecordedSelectors, Detectors) {
    const auto step = [](const char* selectors) {
        return json::parse(std::string(R"({"selectors": )") + selectors + "}");
    };
    // Browsers report the value of a file input with a `C:\fakepath\` prefix, so the value alone
    // is enough, in whatever letter case and with no selectors.
    EXPECT_TRUE(is_file_input(step("[]"), "C:\\FAKEPATH\\a.txt"));
    EXPECT_TRUE(is_file_input(step(R"([["input[type=\"file\"]"]])"), "a"));
    EXPECT_TRUE(is_file_input(step(R"([["INPUT[TYPE=FILE]"]])"), "a"));
    // An id of `file` and a value that looks like a file name do not prove a file input; the type
    // attribute or the path prefix is needed.
    EXPECT_FALSE(is_file_input(step(R"([["#file"]])"), "a.txt"));
    // The element that the selector ends on has to be a select: classes, a position such as `[2]`
    // and earlier parts do not matter.
    EXPECT_TRUE(is_select_element(step(R"([["form > select.big"]])")));
    EXPECT_TRUE(is_select_element(step(R"([["#x", "select"]])")));
    EXPECT_TRUE(is_select_element(step(R"([["xpath//div/select[2]"]])")));
    // Here select stands in a predicate and the match is the span. Below, `selection` merely
    // begins with the word, and `a/select` lacks the xpath prefix.
    EXPECT_FALSE(is_select_element(step(R"([["xpath//div[select]/span"]])")));
    EXPECT_FALSE(is_select_element(step(R"([["selection"], ["a/select"]])")));
    EXPECT_TRUE(is_password_field(step(R"([["#KennWort"]])")));
    EXPECT_TRUE(is_password_field(step(R"([["aria/CONTRASE\u00d1A"]])")));
    EXPECT_TRUE(is_password_field(step(R"([["#pwd-hint"]])")));
    EXPECT_FALSE(is_password_field(step(R"([["#name"]])")));
}

}  // namespace
