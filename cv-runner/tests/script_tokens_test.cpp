#include "cv-runner/script_tokens.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

namespace {

using namespace cv::runner;
using K = ScriptTokenKind;

ScriptTokens tokens_of(std::string_view script) {
    auto r = tokenize_script(script);
    if (auto* e = std::get_if<TokenizeError>(&r)) {
        ADD_FAILURE() << "tokenize error " << e->message << " for: " << script;
        return {};
    }
    return std::get<ScriptTokens>(std::move(r));
}

// "W:text@line" per token, joined with blanks; Other tokens as "O@line".
std::string shape(const ScriptTokens& tokens) {
    std::string out;
    for (const ScriptToken& t : tokens) {
        if (!out.empty()) out += ' ';
        switch (t.kind) {
            case K::Word:
                out += "W:" + t.text;
                break;
            case K::Punct:
                out += "P:" + t.text;
                break;
            case K::Str:
                out += "S:" + t.text;
                break;
            case K::Other:
                out += "O";
                break;
        }
        out += "@" + std::to_string(t.line);
    }
    return out;
}

TEST(TokenizeScript, TokensAndLines) {
    const std::pair<std::string, std::string> cases[] = {
        {"", ""},
        {"'abc", "S:abc@1"},
        {"'a\\\n' 'b'\nx", "S:a@1 S:b@2 W:x@3"},
        {"'a\\nb\\r\\t\\'\\x41'", "S:a\nbr\t'x41@1"},
        {"'end\\", "S:end\\@1"},
        {"a / b / c", "W:a@1 P:/@1 W:b@1 P:/@1 W:c@1"},
        {"x = /a[/]b/g", "W:x@1 P:=@1 O@1"},
        {"return /x/", "W:return@1 O@1"},
        {") / 2", "P:)@1 P:/@1 O@1"},
        {"default /x/", "W:default@1 P:/@1 W:x@1 P:/@1"},
        {"a?.b", "W:a@1 P:?.@1 W:b@1"},
        {"c?.5:1", "W:c@1 P:?@1 O@1 P::@1 O@1"},
        {"/* a\n b */ x // y\nz", "W:x@2 W:z@3"},
        {"x /* never closed\n", "W:x@1"},
        {"`a${ { b: 1 } }c`", "O@1 P:{@1 W:b@1 P::@1 O@1 P:}@1 O@1"},
        {"`a\nb${x}\nc` d", "O@1 W:x@2 O@2 W:d@3"},
        {"caf\xC3\xA9 \xC2\xB2x x\xC2\xB2 \xE2\x80\xA8y",
         "W:caf\xC3\xA9@1 P:\xC2\xB2@1 W:x@1 W:x\xC2\xB2@1 W:y@1"},
        {"/a\\\nb/ c", "O@1 W:c@2"},
    };
    for (const auto& [script, expected] : cases) EXPECT_EQ(shape(tokens_of(script)), expected) << script;
}

TEST(TokenizeScript, ErrorsCarryTheirLine) {
    const std::pair<std::string, TokenizeError> cases[] = {
        {"x\n'abc\n'", {2, "unterminated string"}},
        {"'a\\\nb\nc'", {2, "unterminated string"}},
        {"\n`abc", {2, "unterminated template literal"}},
        {"`a${x}\nb", {1, "unterminated template literal"}},
        {"x = /ab\n/", {1, "unterminated regular expression"}},
    };
    for (const auto& [script, error] : cases) {
        const auto r = tokenize_script(script);
        ASSERT_TRUE(std::holds_alternative<TokenizeError>(r)) << script;
        EXPECT_EQ(std::get<TokenizeError>(r), error) << script;
    }
}

TEST(TokenScans, CallArgumentsKeysAndValues) {
    const ScriptTokens t = tokens_of("f(a, [b, c], { d: e })");
    EXPECT_EQ(split_call_arguments(t, 1), (std::vector<TokenRange>{{2, 3}, {4, 9}, {10, 15}}));
    EXPECT_EQ(find_matching_close(t, 1), 15u);
    EXPECT_EQ(find_matching_close(t, 4), 8u);
    EXPECT_EQ(find_matching_close(t, 15), 15u);
    EXPECT_TRUE(split_call_arguments(tokens_of("f()"), 1).empty());
    EXPECT_EQ(split_call_arguments(tokens_of("f(a,,b)"), 1), (std::vector<TokenRange>{{2, 3}, {5, 6}}));
    EXPECT_EQ(split_call_arguments(tokens_of("f(a, b"), 1), (std::vector<TokenRange>{{2, 3}}));
    EXPECT_FALSE(find_matching_close(tokens_of("f(a, (b)"), 1));

    const ScriptTokens obj = tokens_of("{ role, 'name': x, css: { y: 1 }, button: 'top', n: 'a' + b }");
    EXPECT_EQ(object_literal_keys(obj, 0), (std::vector<std::string>{"role", "name", "css", "button", "n"}));
    EXPECT_EQ(object_string_value(obj, 0, "button"), "top");
    EXPECT_FALSE(object_string_value(obj, 0, "n"));
    EXPECT_FALSE(object_string_value(obj, 0, "y"));
}

TEST(TokenScans, SecondArgumentStringsAndLiteralConditions) {
    const std::pair<std::string, std::vector<std::string>> seconds[] = {
        {"f(sel, 'a.png')", {"a.png"}}, {"f(sel, ['a.png', x, 'b.png', 'c' + d])", {"a.png", "b.png"}},
        {"f(sel, name)", {}},           {"f(sel)", {}},
        {"f(g(1, 'x'), 'y')", {"y"}},
    };
    for (const auto& [script, expected] : seconds) {
        EXPECT_EQ(second_argument_strings(tokens_of(script), 1), expected) << script;
    }
    const std::pair<std::string, bool> conditions[] = {
        {"f(true)", false}, {"f(1)", true},        {"f('x', 'm')", true}, {"f({})", true},
        {"f(/x/)", true},   {"f('x' + y)", false}, {"f(y)", false},       {"f()", false},
    };
    for (const auto& [script, expected] : conditions) {
        EXPECT_EQ(is_literal_condition(tokens_of(script), 1), expected) << script;
    }
}

TEST(TokenScans, DeclaredBeforeLooksOnlyAtEarlierDeclarations) {
    const ScriptTokens t = tokens_of("page.x; const page = 1; page.y; function params() {} params.z; let q");
    const Declarations d(t);
    EXPECT_FALSE(d.declared_before(0, false));   // the first page
    EXPECT_TRUE(d.declared_before(9, false));    // page.y
    EXPECT_FALSE(d.declared_before(19, false));  // params.z without functions
    EXPECT_TRUE(d.declared_before(19, true));
    EXPECT_FALSE(d.declared_before(3, true));  // a punctuation
}

}  // namespace
