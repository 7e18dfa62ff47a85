/*
 * Feeds short JavaScript texts to scan_js_module and checks what it returns: either a ModuleScan
 * with imports, exports and module names, or a list of problems. scan_ok and scan_bad unwrap the
 * expected side and record a failure for the other, so the tests can compare plain values. The
 * last test covers script_imports_modules, which looks at a test's imports list first and at its
 * script after that.
 */
#include "cv-spec/javascript/js_module.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv-spec/schema/schema_test_kinds.hpp"

namespace {

using namespace cv::spec;
namespace ef = export_form;
namespace mp = module_problem;

// On problems it adds a failure and returns an empty scan, as the fatal ASSERT macros cannot be
// used in a function that returns a value. A comparison with ModuleScan{} would then still hold,
// but the test has already failed.
ModuleScan scan_ok(std::string_view text, bool allow_exports = true) {
    auto r = scan_js_module(text, std::nullopt, allow_exports);
    if (std::holds_alternative<std::vector<ModuleProblem>>(r)) {
        ADD_FAILURE() << "problems for: " << text;
        return {};
    }
    return std::get<ModuleScan>(std::move(r));
}

std::vector<ModuleProblem> scan_bad(std::string_view text, bool allow_exports = true,
                                    const std::optional<ProblemOrigin>& origin = std::nullopt) {
    auto r = scan_js_module(text, origin, allow_exports);
    if (std::holds_alternative<ModuleScan>(r)) {
        ADD_FAILURE() << "no problem for: " << text;
        return {};
    }
    return std::get<std::vector<ModuleProblem>>(std::move(r));
}

ImportBinding named(std::string imported, std::string local) {
    return {BindingKind::Named, std::move(imported), std::move(local)};
}
// Only a named import has an imported name; for default and namespace bindings that field stays
// empty.
ImportBinding def(std::string local) {
    return {BindingKind::Default, {}, std::move(local)};
}
ImportBinding ns(std::string local) {
    return {BindingKind::Namespace, {}, std::move(local)};
}

TEST(JsModuleScan, ImportFormsGiveBindingsSpansAndModules) {
    struct Case {
        std::string text;
        std::vector<ImportBinding> bindings;
        std::string module;
    };
    const Case cases[] = {
        {R"(import "side";)", {}, "side"},
        {R"(import "side")", {}, "side"},
        {R"(import d from "m")", {def("d")}, "m"},
        {R"(import d, { a, b as c, } from 'm';)", {def("d"), named("a", "a"), named("b", "c")}, "m"},
        {R"(import d, * as all from "m")", {def("d"), ns("all")}, "m"},
        {R"(import {} from "m")", {}, "m"},
        {R"(import * as all from "m" ;)", {ns("all")}, "m"},
    };
    for (const Case& c : cases) {
        const ModuleScan scan = scan_ok(c.text);
        ASSERT_EQ(scan.imports.size(), 1u) << c.text;
        EXPECT_EQ(scan.imports[0].bindings, c.bindings) << c.text;
        EXPECT_EQ(scan.imports[0].module, c.module) << c.text;
        EXPECT_EQ(scan.imports[0].start, 0u) << c.text;
        // The span takes in a closing semicolon, even one after a space, and ends at the module
        // string where there is none.
        EXPECT_EQ(scan.imports[0].end, c.text.size()) << c.text;
        EXPECT_EQ(scan.imports[0].line, 1u);
        EXPECT_EQ(scan.modules, std::vector<std::string>{c.module});
    }
}

TEST(JsModuleScan, OffsetsAreUtf8BytesAndLinesCountEveryLineFeed) {
    const ModuleScan scan = scan_ok("const s = \"é\\\n\";\n`a\nb`; /\\\n/;\n/*\n*/ import x from \"m\"");
    ASSERT_EQ(scan.imports.size(), 1u);
    EXPECT_EQ(scan.imports[0].line, 7u);
    EXPECT_EQ(scan.imports[0].start, 37u);
}

// An import or export counts only as a statement outside brackets: calls, import.meta, member
// names, property keys and words inside braces, parentheses, strings, template text or regular
// expressions are passed over.
TEST(JsModuleScan, TextsWithoutStatementsAndNonStatementUsesGiveAnEmptyScan) {
    const char* texts[] = {
        "",
        "  // only a comment\n/* and a block */\n",
        "import('m'); import.meta.url;",
        "x.import; y?.export; z = { import: 1, export: 2 };",
        "{ import x from 'm' } f(import y from 'm'); [export const q = 1]",
        "a = b / c / d; e = f(x) / 2",
        "s = 'import x from \"m\"'; t = `import y from 'm'`;",
        "r = /import x from 'm'/g;",
    };
    for (const char* t : texts) EXPECT_EQ(scan_ok(t), ModuleScan{}) << t;
}

// The object's braces inside the first ${ } must balance out, and a substitution itself is no
// level, so the import in the second template is found as if it stood at the top. Inside plain
// braces it would be ignored.
TEST(JsModuleScan, TemplateSubstitutionsAddNoNesting) {
    const ModuleScan scan = scan_ok("`a${ { b: 1 } }c`; `x ${ import y from 'lib' }`");
    ASSERT_EQ(scan.imports.size(), 1u);
    EXPECT_EQ(scan.imports[0].module, "lib");
}

TEST(JsModuleScan, TwoImportsOfOneModuleListItOnce) {
    const ModuleScan scan = scan_ok("import a from 'm'\nimport b from 'n'\nimport c from 'm'");
    EXPECT_EQ(scan.imports.size(), 3u);
    EXPECT_EQ(scan.modules, (std::vector<std::string>{"m", "n"}));
    EXPECT_EQ(scan.imports[2].line, 3u);
}

// After return, typeof and an opening parenthesis a slash starts a regular expression, so the
// quotes in it open no string.
TEST(JsModuleScan, RegexAndDivisionFollowThePreviousToken) {
    // A "/" after ")" or "}" is a division, so the quote after it opens a string that never ends.
    EXPECT_EQ(scan_ok("x = a / b / c; return /'/; typeof /'/; f(/'/)"), ModuleScan{});
    const auto bad = scan_bad("if (a) {}\n/'/");
    EXPECT_EQ(bad, (std::vector<ModuleProblem>{mp::Syntax{"unterminated string", std::nullopt, 2}}));
    // "?." before a digit is a conditional and a number.
    EXPECT_EQ(scan_ok("c?.5:1; /[/]x/gi; a?.b"), ModuleScan{});
}

TEST(JsModuleScan, LexicalProblemsEndTheScanWithTheirLine) {
    const ProblemOrigin origin{"test", "tests/a.toml"};
    const std::pair<std::string, mp::Syntax> cases[] = {
        {"x = 'abc\n'", {"unterminated string", origin, 1}},
        {"\n\nx = 'abc", {"unterminated string", origin, 3}},
        {"x = 'a\\\r\n'", {"unterminated string", origin, 1}},
        {"\n`a${b}c\n", {"unterminated template literal", origin, 2}},
        {"x = /ab\n/", {"unterminated regular expression", origin, 1}},
        {"x = /ab\\", {"unterminated regular expression", origin, 1}},
        {"a\n/* open\n\n\n\n\n\n\n\n", {"unterminated block comment", origin, 10}},
        {"import a from 'm'; export { x; 'open", {"unterminated string", origin, 1}},
    };
    for (const auto& [text, problem] : cases) {
        EXPECT_EQ(scan_bad(text, true, origin), (std::vector<ModuleProblem>{problem})) << text;
    }
}

TEST(JsModuleScan, StringEscapesDecodeAsTheScannerReadsThem) {
    // The backslash before x is simply dropped, so \x41 gives x41 and not A, while \n gives a line
    // feed. The result is no valid module name, and the problem shows the decoded text.
    EXPECT_EQ(scan_bad(R"(import "a\x41\n\'b";)"),
              (std::vector<ModuleProblem>{mp::InvalidModuleName{"ax41\n'b", std::nullopt, 1}}));
    const ModuleScan scan = scan_ok("import 'c\\\nd'\nimport 'e'");
    EXPECT_EQ(scan.modules, (std::vector<std::string>{"cd", "e"}));
    EXPECT_EQ(scan.imports[1].line, 3u);
}

// Lists and re-exports end after the whole statement with its semicolon. Declarations end at 6,
// right after export, and defaults at 14, right after export default, so the code that follows
// stays outside the span.
TEST(JsModuleScan, ExportFormsWithTheirEnds) {
    struct Case {
        std::string text;
        ExportForm form;
        std::size_t end;
    };
    // Declared names are the bound ones: in the long pattern b, k and f are keys and are skipped.
    // The comma in f(1, 2) starts no new declarator. A line break ends the declaration when the
    // next token cannot continue it, so c, d after b is ignored, but + c, d still yields d.
    const Case cases[] = {
        {"export { a as b, c, };", ef::List{{{"a", "b"}, {"c", "c"}}}, 22},
        {"export {}", ef::List{}, 9},
        {"export { a } from 'm';", ef::ReexportList{"m", {{"a", "a"}}}, 22},
        {"export * as n from 'm'", ef::ReexportNamespace{"m", "n"}, 22},
        {"export * from 'm';", ef::ReexportAll{"m"}, 18},
        {"export default function () {}", ef::DefaultExpression{}, 14},
        {"export default class Foo {}", ef::DefaultNamed{"Foo"}, 14},
        {"export function run() {}", ef::Declaration{{"run"}}, 6},
        {"export class K {}", ef::Declaration{{"K"}}, 6},
        {"export const { a, b: [c, ...d], [k + 1]: e = 2, 'f': g } = o, h = 1;",
         ef::Declaration{{"a", "c", "d", "e", "g", "h"}}, 6},
        {"export let a = b\nc, d", ef::Declaration{{"a"}}, 6},
        {"export let a = b\n+ c, d", ef::Declaration{{"a", "d"}}, 6},
        {"export var [, x = f(1, 2), [y]] = z", ef::Declaration{{"x", "y"}}, 6},
    };
    for (const Case& c : cases) {
        const ModuleScan scan = scan_ok(c.text);
        ASSERT_EQ(scan.exports.size(), 1u) << c.text;
        EXPECT_EQ(scan.exports[0].form, c.form) << c.text;
        EXPECT_EQ(scan.exports[0].start, 0u);
        EXPECT_EQ(scan.exports[0].end, c.end) << c.text;
    }
}

TEST(JsModuleScan, StatementProblemsAreCollectedAndTheWalkGoesOn) {
    const std::pair<std::string, std::string> cases[] = {
        {"import", "expected import bindings ({ ... }, * as ns, or default identifier)"},
        {"import a, b from 'm'", "expected import bindings ({ ... }, * as ns, or default identifier)"},
        {"import { 1 } from 'm'", "expected exported name in import { ... }"},
        {"import { a as } from 'm'", "expected local identifier after 'as'"},
        {"import * from 'm'", "expected 'as' after '*' in import statement"},
        {"import * as 'x' from 'm'", "expected identifier after '* as'"},
        {"import * as ns, { a } from 'm'", "expected 'from' in import statement"},
        {"import type T from 'm'", "expected 'from' in import statement"},
        {"import a from b", "expected module name string after 'from'"},
        {"export", "unsupported export syntax"},
        {"export async function f() {}", "unsupported export syntax"},
        {"export { 1 }", "expected identifier in export { ... }"},
        {"export { a as 1 }", "expected identifier after 'as' in export { ... }"},
        {"export { a b }", "expected ',' or '}' in export { ... }"},
        {"export { a } from b", "expected module name string after 'from'"},
        {"export * as 1 from 'm'", "expected identifier after 'export * as'"},
        {"export * 'm'", "expected 'from' in export * statement"},
        {"export const {} = o", "expected binding name in export declaration"},
        {"export function (", "expected identifier in exported declaration"},
        {"export const 1", "expected identifier or destructuring pattern"},
        {"export const [a b] = c", "expected ',' or ']' in destructuring pattern"},
        {"export const [a,", "unterminated destructuring array pattern"},
        {"export const { 'a' b } = c", "expected ':' after string property in destructuring"},
        {"export const { 1: a } = c", "expected property name in destructuring pattern"},
        {"export const { [a] b } = c", "expected ':' after computed property in destructuring"},
        {"export const { [a", "expected ':' after computed property in destructuring"},
        {"export const { a b } = c", "expected ',' or '}' in destructuring pattern"},
        {"export const { a,", "unterminated destructuring object pattern"},
    };
    for (const auto& [text, message] : cases) {
        // The line feed put in front makes 2 the right line, so a line that was not counted would
        // show. Comparing with a one-element list also proves that the rest of a failed statement
        // adds no second problem.
        EXPECT_EQ(scan_bad("\n" + text), (std::vector<ModuleProblem>{mp::Syntax{message, std::nullopt, 2}}))
            << text;
    }
    // The second statement is still read after the first fails.
    const auto both = scan_bad("import { a b } from 'x'\nimport c from 'Bad/Name'");
    EXPECT_EQ(both, (std::vector<ModuleProblem>{
                        mp::Syntax{"expected ',' or '}' in import { ... }", std::nullopt, 1},
                        mp::InvalidModuleName{"Bad/Name", std::nullopt, 2}}));
}

// The rule holds for re-exports as well as imports, and each bad name is reported with the origin
// passed in.
TEST(JsModuleScan, ModuleNamesFollowTheTestModuleRule) {
    EXPECT_EQ(scan_ok("import a from 'helpers.js'").modules, std::vector<std::string>{"helpers.js"});
    const ProblemOrigin origin{"module", "test-modules/a.toml"};
    const auto bad = scan_bad("import a from './lib/x'\nexport * from 'Upper'", true, origin);
    EXPECT_EQ(bad, (std::vector<ModuleProblem>{mp::InvalidModuleName{"./lib/x", origin, 1},
                                               mp::InvalidModuleName{"Upper", origin, 2}}));
}

TEST(JsModuleScan, ExportsAreProblemsWhenNotAllowed) {
    EXPECT_EQ(scan_bad("import a from 'm'\nexport const x = 1;\nexport default 2", false),
              (std::vector<ModuleProblem>{mp::ExportNotAllowed{2}, mp::ExportNotAllowed{3}}));
}

TEST(JsModuleScan, HostileNestingEndsInAProblemNotACrash) {
    // Recursion once per bracket without a limit could exhaust the stack at 100000 levels; the
    // expected outcome is one syntax problem.
    const std::string deep =
        "export const " + std::string(100000, '[') + "a" + std::string(100000, ']') + " = b";
    EXPECT_EQ(
        scan_bad(deep),
        (std::vector<ModuleProblem>{mp::Syntax{"destructuring pattern nested too deeply", std::nullopt, 1}}));
    const std::string objects = "export const " + std::string(5000, '{') + "a";
    const auto p = scan_bad(objects);
    ASSERT_EQ(p.size(), 1u);
    const std::string parens = std::string(100000, '(') + "import x from 'm'" + std::string(100000, ')');
    EXPECT_EQ(scan_ok(parens), ModuleScan{});
    // The length 3 keeps the zero byte, since a string built from the bare literal would stop
    // there. Neither it nor the bytes that are not UTF-8 keep the import from being found.
    EXPECT_EQ(scan_ok(std::string("a\0b", 3) + "\xff\xfe import q from 'm'").modules,
              std::vector<std::string>{"m"});
}

TEST(ScriptImportsModules, FollowsImportsListThenTheScan) {
    cv::spec::Test test;
    test.script = "app.step('x');";
    EXPECT_FALSE(script_imports_modules(test));
    test.imports = {"helpers"};
    EXPECT_TRUE(script_imports_modules(test));
    test.imports.clear();
    // With the list empty the script decides, and an import, an export or a problem counts as yes:
    // the unterminated string and the refused name ./h both give true.
    for (const char* script :
         {"import h from 'helpers';", "export const x = 1;", "x = 'open\n", "import h from './h'"}) {
        test.script = script;
        EXPECT_TRUE(script_imports_modules(test)) << script;
    }
}

}  // namespace
