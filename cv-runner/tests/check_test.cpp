/*
 * Feeds short scripts to the script checker and compares the exact message texts and their order.
 * Most tests are tables of script, test kind and expected texts that run_cases sends through
 * check_script by way of texts(), with one shared context of a known parameter and a known file.
 * The remaining tests call the checker directly where message codes, the reserved key chords or
 * the plain-text entry point matter. Because texts are compared whole, a change of wording in the
 * checker has to be made here too.
 */
#include "cv-runner/check.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv-core/text.hpp"

namespace {

using namespace cv::runner;
using Texts = std::vector<std::string>;

// The parameter `region` and the file `a.png` are the known names; the cases use others, such as
// `zone` and `b.png`, to provoke messages.
const ScriptContext kContext{{"region"}, {"a.png"}};

// Drops the message codes and keeps the checker's order, so a case fails when messages merely
// change places. Passing nullopt as the context means that parameters and files are unknown.
Texts texts(std::string_view script, TestKind kind, const std::optional<ScriptContext>& context = kContext) {
    Texts out;
    for (const ScriptMessage& m : check_script(script, context, kind)) out.push_back(m.text);
    return out;
}

struct Case {
    std::string script;
    TestKind kind;
    Texts expected;
};

// The script is printed on failure, since the cases of a table share one EXPECT line.
void run_cases(const std::vector<Case>& cases, const std::optional<ScriptContext>& context = kContext) {
    for (const Case& c : cases) EXPECT_EQ(texts(c.script, c.kind, context), c.expected) << c.script;
}

constexpr auto B = TestKind::Browser;
constexpr auto D = TestKind::Desktop;
constexpr auto U = TestKind::Unknown;

// A name counts as a global only where it is used as one: `x.fetch` and the key `fetch: 1` pass,
// though the keys `await` and `import` are reported. Equal texts are given once, so `fetch(fetch)`
// yields one message, while the same call on two lines yields two because the line number is part
// of the text. A script that declares `page` or `params` itself is not held to the rules for those
// names.
TEST(CheckScript, GlobalsMembersAndKeys) {
    run_cases({
        {"", B, {}},
        {"x.fetch(u); a?.setTimeout; const o = { fetch: 1 };", B, {}},
        {"const o = { await: 1, import: 2 };",
         B,
         {"line 1: await is not supported; the test API is synchronous",
          "line 1: modules are not available in test scripts"}},
        {"fetch(fetch)", B, {"line 1: fetch is not available in test scripts"}},
        {"fetch(a)\nfetch(b)",
         B,
         {"line 1: fetch is not available in test scripts",
          "line 2: fetch is not available in test scripts"}},
        {"const page = 1; page.click(x)", B, {}},
        {"page.click(x)",
         B,
         {"line 1: page is not defined: test scripts use the test API, app.* (app.click({ role: \"button\", "
          "name: "
          "\"\u2026\" }); see /catalog/test/api.d.ts)"}},
        {"console.log(x); console['error'](x);\nconsole.error(x)",
         B,
         {"line 2: console.error is not available; use console.log or print"}},
        {"params.region; params['zone']; params[key]; params?.other",
         B,
         {"line 1: params.zone is not a parameter of this test",
          "line 1: params.other is not a parameter of this test"}},
        {"function params() {}\nparams.zone", B, {}},
    });
    // Without a context there is no parameter list to compare with, so no name can be called
    // wrong.
    EXPECT_EQ(texts("params.anything", B, std::nullopt), Texts{});
}

// An operation of the other kind is reported for browser and desktop tests, but for Unknown both
// kinds pass. Values are judged only when they are literals: `button: 'top'` is rejected and
// `button: b` is not. Among the assert cases a number, a string, an object and a regular
// expression are reported, while `true` and `'x' + y` pass.
TEST(CheckScript, AppOperationsByKind) {
    run_cases({
        {"app['click'](sel)", B, {"line 1: dynamic access to app is not allowed"}},
        {"app.clik({ text: 'OK' })", D, {"line 1: app.clik is not part of the test API"}},
        {"app.secret('x'); app.cleanup(); app.expectUrl('/a')", B, {}},
        {"app.dismissWindows()", B, {"line 1: app.dismissWindows is for desktop tests"}},
        {"app.dismissWindows()", D, {}},
        {"app.expectUrl('/a')", D, {"line 1: app.expectUrl is for browser tests"}},
        {"app.expectUrl('/a'); app.dismissWindows()", U, {}},
        {"app.click(sel, { button: 'top' })",
         B,
         {"line 1: click: unknown button \"top\" (expected \"left\", \"right\", or \"middle\")"}},
        {"app.click(sel, { button: b }); app.click(sel, { button: 'middle' })", B, {}},
        {"app.upload(sel, ['a.png', 'b.png'])", B, {"line 1: \"b.png\" is not one of the test's files"}},
        {"app.upload(sel, ['a.png', 'b.png'])", D, {"line 1: app.upload is for browser tests"}},
        {"app.expectImage(sel, 'c\"d.png')", D, {"line 1: \"c\\\"d.png\" is not one of the test's files"}},
        {"app.assert(true); app.assert('x' + y)", B, {}},
        {"app.assert(1)\napp.assert('x', 'm')\napp.assert({})\napp.assert(/x/)",
         B,
         {"line 1: app.assert with a literal condition never fails; assert on a value, e.g. "
          "app.assert(app.find({ "
          "text: \"monatlich\" }), \"price missing\")",
          "line 2: app.assert with a literal condition never fails; assert on a value, e.g. "
          "app.assert(app.find({ "
          "text: \"monatlich\" }), \"price missing\")",
          "line 3: app.assert with a literal condition never fails; assert on a value, e.g. "
          "app.assert(app.find({ "
          "text: \"monatlich\" }), \"price missing\")",
          "line 4: app.assert with a literal condition never fails; assert on a value, e.g. "
          "app.assert(app.find({ "
          "text: \"monatlich\" }), \"price missing\")"}},
    });
}

// Follows the rules of check_selector_argument through the whole checker. Equal texts on one line
// are folded on the way, so `app.drag` with two css selectors gives one message, whereas css and
// xpath give two.
TEST(CheckScript, SelectorArguments) {
    const std::string css =
        "CSS selector string is for browser tests; desktop tests select by { role, name }, { text }, { "
        "automationId } "
        "or { ocr }";
    Texts nine_expected = {"line 1: selector array has at most 8 selectors"};
    std::string nine = "app.click([";
    // Nine is the first count above the limit of eight. The nine css fields share a line and
    // therefore a text, so just two messages are expected.
    for (int i = 0; i < 9; ++i) nine += "{ css: 'x' },";
    nine += "])";
    run_cases({
        {"app.click('#ok')", D, {"line 1: " + css}},
        {"app.click('#ok')", B, {}},
        {"app.click([\n'#ok', { text: 'OK' }])", D, {"line 2: " + css}},
        {"app.click([])", D, {"line 1: selector array must not be empty"}},
        {nine,
         D,
         {"line 1: selector array has at most 8 selectors",
          "line 1: selector field css is for browser tests"}},
        {"app.click([[{ text: 'a' }]])", D, {"line 1: nested selector arrays are not allowed"}},
        {"app.click([{ text: 'a' }])", D, {}},
        {"app.waitFor({ url: '/done' })", D, {"line 1: app.waitFor({ url }) is for browser tests"}},
        {"app.waitFor({ url: '/done' }); app.waitFor([{ url: '/done' }])", B, {}},
        {"app.waitFor({ window: 'Save' })", B, {}},
        {"app.click({ window: 'Save' })\napp.waitFor({ window: 'Save', role: 'dialog' })",
         B,
         {"line 1: selector field window is for desktop tests",
          "line 2: selector field window is for desktop tests"}},
        {"app.find({ 'css': '.x', text: 'y' }); app.find({ role, name })",
         D,
         {"line 1: selector field css is for browser tests"}},
        {"app.click({ image: 'logo.png' })", U, {"line 1: \"logo.png\" is not one of the test's files"}},
        {"app.click({ image: name })", U, {}},
        {"app.drag({ css: '.a' }, { xpath: '//b' })",
         D,
         {"line 1: selector field css is for browser tests",
          "line 1: selector field xpath is for browser tests"}},
        {"app.drag({ css: '.a' }, { css: '.b' })", D, {"line 1: selector field css is for browser tests"}},
    });
    // The same call is reported in the table above; here the file list is unknown and the image
    // name passes.
    EXPECT_EQ(texts("app.click({ image: 'logo.png' })", D, std::nullopt), Texts{});
}

TEST(CheckScript, ReservedChordsAreCodedAndLast) {
    // Letter case and spaces around the plus do not matter, `Ctrl` and `Control` are alike, and
    // `Win` is reserved even by itself.
    for (const char* key :
         {"Alt+Tab", "alt + tab", "Ctrl+Esc", "Control+Alt+Del", "ControlOrMeta+Escape", "Win"}) {
        EXPECT_EQ(check_reserved_chord(key), cv::quoted(key) + " goes to the Windows shell, not the app")
            << key;
    }
    // Near misses: Control+Del lacks the Alt of the reserved chord, and a lone `+` is a key and
    // not a separator with empty sides.
    for (const char* key : {"Alt+F4", "Control+Del", "Shift+Tab", "+", " + "}) {
        EXPECT_EQ(check_reserved_chord(key), std::nullopt) << key;
    }
    const auto messages = check_script("\n\napp.press('Alt+Tab')\nfetch(x)", kContext, D);
    EXPECT_EQ(messages,
              (std::vector<ScriptMessage>{
                  {"line 4: fetch is not available in test scripts", kScriptCode},
                  {"line 3: press: \"Alt+Tab\" goes to the Windows shell, not the app; desktop tests send "
                   "keys to the app only",
                   kDesktopShellKeyCode}}));
    // The chord rule belongs to desktop tests, so a browser test may press the same keys.
    EXPECT_EQ(texts("app.press('Alt+Tab')", B), Texts{});
}

TEST(CheckScript, CompileErrorsComeFirstWithOneAwaitHint) {
    const Texts t = texts("const f = await;\nasync function g() {}\nc = ) ;\nfetch(1)", B);
    ASSERT_EQ(t.size(), 2u);
    EXPECT_TRUE(t[0].starts_with("line 3: syntax error: SyntaxError: ")) << t[0];
    EXPECT_EQ(t[1],
              "line 1: the test API is synchronous: no async or await (app.click(sel), not await "
              "page.click(sel); see "
              "/catalog/test/api.d.ts)");
    // With no await or async in the script, the syntax error stands without the hint.
    const Texts bad = texts("a = 1;\nb = 2;\nc = ) ;", B);
    ASSERT_EQ(bad.size(), 1u);
    EXPECT_TRUE(bad[0].starts_with("line 3: syntax error: SyntaxError: ")) << bad[0];
    // The length 7 is the six characters of `a = 1;` plus the NUL; without it the string would end
    // before the NUL and the script would be valid.
    EXPECT_EQ(texts(std::string("a = 1;\0", 7), B), Texts{"syntax error: script contains a NUL byte"});
    // A syntax error and an unterminated string: the tokenizer's error is dropped.
    EXPECT_EQ(texts("x = 'open\n", B).size(), 1u);
}

TEST(CheckScript, TokenizerErrorAfterACleanCompileIsTheOneMessage) {
    // Valid JavaScript (a regular expression after a block) that the checker's tokenizer reads as a
    // division followed by a string.
    EXPECT_EQ(texts("if (a) {}\n/'/.test(s)\nx", B), Texts{"line 2: unterminated string"});
}

// This entry point takes the parameter names and file names as separate lists and returns strings
// without codes. Both messages appear in script order.
TEST(CheckTestScript, GivesTheTextsOnly) {
    EXPECT_EQ(check_test_script("params.zone; app.click({ image: 'b.png' })", {"region"}, {"a.png"}, B),
              (Texts{"line 1: params.zone is not a parameter of this test",
                     "line 1: \"b.png\" is not one of the test's files"}));
}

}  // namespace
