/*
 * Checks the PromQL validator through its single entry point, which returns nothing for a valid
 * expression and one positioned message for an invalid one. Two tables cover the language, one of
 * accepted expressions and one of refused ones with their exact messages. The later tests look at
 * what the tables can't show well: how operators group, how group_left reads a parenthesis, and
 * how deep nesting is told apart from long flat chains. No state is shared, so each expression
 * stands alone.
 */
#include "cv-spec/promql/promql.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>
#include <string_view>

namespace {

using cv::spec::check_promql;

// Expressions that must be accepted: classic alerting rules and every construct of the language.
constexpr std::string_view kValid[] = {
    // Classic alert rules.
    R"(rate(http_requests_total{job="api"}[5m]) > 0.1)",
    R"(histogram_quantile(0.99, sum by (le) (rate(x_bucket[5m]))))",
    R"(absent(up{job="x"}))",
    "up == 0",
    R"(sum by (job) (rate(http_requests_total{status=~"5.."}[5m])) / sum by (job) (rate(http_requests_total[5m])) > 0.05)",
    R"((node_filesystem_avail_bytes{fstype!~"tmpfs|overlay"} / node_filesystem_size_bytes) * 100 < 10)",
    "predict_linear(node_filesystem_free_bytes[1h], 4 * 3600) < 0",
    "100 - (avg by (instance) (rate(node_cpu_seconds_total{mode=\"idle\"}[5m])) * 100) > 80",
    "increase(kube_pod_container_status_restarts_total[1h]) > 3",
    "time() - process_start_time_seconds < 60",
    "changes(process_start_time_seconds[15m]) > 2",
    "absent_over_time(up{job=\"node\"}[10m])",
    "count by (job) (up == 0) / count by (job) (up) > 0.5",
    "avg_over_time(probe_success[5m]) < 0.9",
    "probe_ssl_earliest_cert_expiry - time() < 86400 * 30",
    "sum(rate(x[5m])) by (job) / on(job) group_left count(y) by (job)",
    "node_load1 / on(instance) group_left(nodename) node_uname_info > 2",
    "x * on(a, b) group_right(c, d) y",
    "x unless ignoring(b) y",
    "x and on(a) y or z",
    "max_over_time(x[1h:5m])",
    "rate(x[5m])[30m:1m]",
    "x[5m:]",
    // Selectors and matchers.
    "{__name__=\"foo\"}",
    R"(x{a=~"a.*", b!~"c", c!="", d='e', e=`f`})",
    R"(x{a="b",})",
    R"(x{a="\u00e9\x41\101\n\"\\"})",
    "a:b:c",
    ":recording:rule",
    "x # a comment\n + y",
    // Offsets and @.
    "x offset 5m",
    "x offset -5m",
    "x offset 1y2w3d4h5m6s7ms",
    "x[5m] offset 1m @ 100",
    "x @ start()",
    "x @ end() offset 5m",
    "x @ -100",
    "x @ +1.5e9",
    "x[5m:1m] offset 5m @ 100",
    // Numbers and strings.
    "0x1F + 1e3 + .5 + 5. + Inf + -inf + NaN + 1_000 + 08 + 0x_1F",
    "\"a string\"",
    "'single'",
    "`raw\nstring`",
    // Functions.
    "label_join(x, \"a\", \",\", \"b\", \"c\", \"d\")",
    "label_replace(x, \"dst\", \"$1\", \"src\", \"(.*)\")",
    "round(x)",
    "round(x, 0.5)",
    "time()",
    "pi()",
    "vector(1)",
    "scalar(x) * 2",
    "days_in_month()",
    "clamp(x, 0, 1)",
    "histogram_fraction(0, 0.2, x)",
    "quantile_over_time(0.9, x[5m])",
    "timestamp(x)",
    // Aggregations.
    "topk(5, x)",
    "bottomk by (a) (5, x)",
    "count_values(\"v\", x)",
    "quantile(0.9, x)",
    "sum without (a) (x)",
    "sum by (a,) (x)",
    "sum(x) by ()",
    "sum(x) by (on, by, sum, group_left, bool)",
    "group(x)",
    "stddev(x) + stdvar(x) + avg(x) + min(x) + max(x) + count(x)",
    "SUM BY (job) (X)",
    // Keywords that name metrics where an expression starts.
    "sum",
    "by",
    "x + offset",
    // Operators, precedence, associativity.
    "-2^2",
    "- - x",
    "x ^ -y ^ z",
    "x atan2 y",
    "1 > bool 2",
    "x > bool 1",
    "x == bool on(a) y",
    "1 + 2 * 3 - 4 / 5 % 6 ^ 7",
    "x > 1 and y < 2 or z == 3 unless w != 4",
    "(((x)))",
};

// Several accepted forms are easy to break. Keywords ignore case, as in `SUM BY (job) (X)`, yet
// `sum` and `by` on their own are metric names, and a grouping list may use `on` or `bool` as
// labels. A trailing comma is fine in matchers and grouping lists, although kInvalid refuses one
// in call arguments. The step of a subquery may be left out, as in `x[5m:]`, but its colon may
// not, since the colon is what separates it from a plain range.
TEST(CheckPromql, AcceptsValidExpressions) {
    for (std::string_view expr : kValid) {
        // Comparing with nullopt, not just testing for a value, makes a failure print the message
        // that came back, next to the expression.
        EXPECT_EQ(check_promql(expr), std::nullopt) << expr;
    }
}

// Pairs an expression with the one message expected for it. When an expression has several faults,
// the message also fixes which of them is reported.
struct Invalid {
    std::string_view expr;
    // Starts with line and column, both counted from 1. Empty input is the exception, with
    // "unknown position" instead, while input of blanks or a comment reports 1:1.
    std::string_view message;
};

// The position depends on the kind of fault. Running out of input points one past the end:
// `rate(x[5m]` has 10 characters and reports column 11. A wrong argument type points at the
// argument, as in 1:6 for `rate(x)`, while a wrong argument count points at the start of the call.
// A scalar comparison without bool points at the operator, so `1 > 2` gives 1:3. Malformed strings
// and numbers are reported at their first character, not where the scan stopped.
constexpr Invalid kInvalid[] = {
    // Nothing to parse.
    {"", "unknown position: parse error: no expression found in input"},
    {"   ", "1:1: parse error: no expression found in input"},
    {"# only a comment", "1:1: parse error: no expression found in input"},
    // Scanner faults.
    {"rate(x[5m]", "1:11: parse error: unclosed left parenthesis"},
    {"x[5m", "1:5: parse error: unclosed left bracket"},
    {")", "1:2: parse error: unexpected right parenthesis ')'"},
    {"]", "1:1: parse error: unexpected right bracket ']'"},
    {"x[5m:1m:1m]", "1:8: parse error: unexpected colon ':'"},
    {"x[5m[", "1:5: parse error: unexpected left bracket '['"},
    {"x[5m foo]", "1:6: parse error: unexpected character in duration expression: 'f'"},
    {"x{a=\"b\"", "1:8: parse error: unexpected end of input inside braces"},
    {"x{a!b}", "1:4: parse error: unexpected character after '!' inside braces: 'b'"},
    {"x{a:b=\"c\"}", "1:4: parse error: unexpected character inside braces: ':'"},
    {"x{{", "1:3: parse error: unexpected left brace '{'"},
    {"x !~ y", "1:3: parse error: unexpected character after '!': '~'"},
    {"x =~ y", "1:3: parse error: unexpected character after '=': '~'"},
    {"$", "1:1: parse error: unexpected character: '$'"},
    {"x + é", "1:5: parse error: unexpected character: 'é'"},
    {"\"unterminated", "1:1: parse error: unterminated quoted string"},
    {"\"line\nbreak\"", "1:1: parse error: unterminated quoted string"},
    {"`raw", "1:1: parse error: unterminated raw string"},
    {"'a\\q'", "1:1: parse error: unknown escape sequence U+0071 'q'"},
    {"\"\\'\"", "1:1: parse error: unknown escape sequence U+0027 '''"},
    {"\"\\x4g\"", "1:1: parse error: illegal character U+0067 'g' in escape sequence"},
    {"\"\\uD800\"", "1:1: parse error: escape sequence is an invalid Unicode code point"},
    {"\"\\", "1:1: parse error: escape sequence not terminated"},
    {"\"\xff\"", "1:1: parse error: invalid UTF-8 rune"},
    {"5min", "1:1: parse error: bad number or duration syntax: \"5mi\""},
    {"1__0", "1:1: parse error: bad number or duration syntax: \"1__\""},
    {"0x1.5", "1:1: parse error: bad number or duration syntax: \"0x1.\""},
    // Numbers and durations.
    {"1e400",
     "1:1: parse error: error parsing number: strconv.ParseFloat: parsing \"1e400\": value out of range"},
    {"0x", "1:1: parse error: error parsing number: strconv.ParseFloat: parsing \"0x\": invalid syntax"},
    {"x[1.5h]", "1:3: parse error: unknown unit \".\" in duration \"1.5h\""},
    {"x[5hs]", "1:3: parse error: unknown unit \"hs\" in duration \"5hs\""},
    {"x[5m1h]", "1:3: parse error: not a valid duration string: \"5m1h\""},
    {"x offset 1m2h", "1:10: parse error: not a valid duration string: \"1m2h\""},
    {"x[99999999999y]", "1:3: parse error: duration out of range"},
    // Unexpected tokens, with the context they occur in.
    {"on", "1:1: parse error: unexpected <on>"},
    {"x +", "1:4: parse error: unexpected end of input"},
    {"1 + +", "1:6: parse error: unexpected end of input"},
    {"x bool > y", "1:3: parse error: unexpected <bool>"},
    {"5m", "1:1: parse error: unexpected duration \"5m\""},
    {"x 12345678901234", "1:3: parse error: unexpected number \"1234567890\"..."},
    {"x \"hello world!\"", "1:3: parse error: unexpected string \"\\\"hello wor\"..."},
    {"rate(x y)", "1:8: parse error: unexpected identifier \"y\""},
    {"x:y z", "1:5: parse error: unexpected identifier \"z\""},
    {"a b:c", "1:3: parse error: unexpected metric identifier \"b:c\""},
    {"sum(x y)", "1:7: parse error: unexpected identifier \"y\" in aggregation"},
    {"sum by (a) x", "1:12: parse error: unexpected identifier \"x\" in aggregation"},
    {"sum by (a) (x) by (b)", "1:16: parse error: unexpected <by>"},
    {"sum by x", "1:8: parse error: unexpected identifier \"x\" in grouping opts, expected \"(\""},
    {"sum by (1)", "1:9: parse error: unexpected number \"1\" in grouping opts, expected label"},
    {"sum by (a:b) (x)",
     "1:9: parse error: unexpected metric identifier \"a:b\" in grouping opts, expected label"},
    {"sum by (a b) (x)",
     "1:11: parse error: unexpected identifier \"b\" in grouping opts, expected \",\" or \")\""},
    {"x + on y", "1:8: parse error: unexpected identifier \"y\" in grouping opts, expected \"(\""},
    {"x{=\"b\"}", "1:3: parse error: unexpected \"=\" in label matching, expected identifier or \"}\""},
    {"x{a}", "1:4: parse error: unexpected \"}\" in label matching, expected label matching operator"},
    {"x{a=b}", "1:5: parse error: unexpected identifier \"b\" in label matching, expected string"},
    {"x{a=\"b\" c}",
     "1:9: parse error: unexpected identifier \"c\" in label matching, expected \",\" or \"}\""},
    {"x{a=\"b\",,}", "1:9: parse error: unexpected \",\" in label matching, expected identifier or \"}\""},
    {"x offset", "1:9: parse error: unexpected end of input in offset, expected duration"},
    {"x offset 5", "1:10: parse error: unexpected number \"5\" in offset, expected duration"},
    {"x @", "1:4: parse error: unexpected end of input in @, expected timestamp"},
    {"x @ start", "1:10: parse error: unexpected end of input in @, expected timestamp"},
    {"x[5]", "1:3: parse error: unexpected number \"5\" in subquery selector, expected duration"},
    {"x[5m 5m]",
     "1:6: parse error: unexpected duration \"5m\" in subquery or range, expected \":\" or \"]\""},
    {"x[5m:1]", "1:6: parse error: unexpected number \"1\" in subquery selector, expected duration or \"]\""},
    {"x[5m:1m 1m]", "1:9: parse error: unexpected duration \"1m\" in subquery selector, expected \"]\""},
    {"f(x,)", "1:4: parse error: trailing commas not allowed in function call args"},
    // Functions.
    {"foo(x)", "1:1: parse error: unknown function with name \"foo\""},
    {"holt_winters(x[5m], 0.5, 0.5)", "1:1: parse error: unknown function with name \"holt_winters\""},
    {"mad_over_time(x[5m])", "1:1: parse error: function \"mad_over_time\" is not enabled"},
    {"rate(x)",
     "1:6: parse error: expected type range vector in call to function \"rate\", got instant vector"},
    {"abs(x[5m])",
     "1:5: parse error: expected type instant vector in call to function \"abs\", got range vector"},
    {"histogram_quantile(x, y)",
     "1:20: parse error: expected type scalar in call to function \"histogram_quantile\", got instant "
     "vector"},
    {"label_replace(x, \"a\", 1, \"c\", \"d\")",
     "1:23: parse error: expected type string in call to function \"label_replace\", got scalar"},
    {"rate(x[5m], 1)", "1:1: parse error: expected 1 argument(s) in call to \"rate\", got 2"},
    {"abs()", "1:1: parse error: expected 1 argument(s) in call to \"abs\", got 0"},
    {"label_replace(x, \"a\", \"b\", \"c\")",
     "1:1: parse error: expected 5 argument(s) in call to \"label_replace\", got 4"},
    {"round(x, 1, 2)", "1:1: parse error: expected at most 2 argument(s) in call to \"round\", got 3"},
    {"label_join(x)", "1:1: parse error: expected at least 3 argument(s) in call to \"label_join\", got 1"},
    {"label_join(x, \"a\", \",\", 1)",
     "1:25: parse error: expected type string in call to function \"label_join\", got scalar"},
    // Aggregations.
    {"sum()", "1:1: parse error: no arguments for aggregate expression provided"},
    {"sum(x, y)",
     "1:1: parse error: wrong number of arguments for aggregate expression provided, expected 1, got 2"},
    {"topk(x)",
     "1:1: parse error: wrong number of arguments for aggregate expression provided, expected 2, got 1"},
    {"sum(x[5m])",
     "1:5: parse error: expected type instant vector in aggregation expression, got range vector"},
    {"count_values(1, x)", "1:14: parse error: expected type string in aggregation parameter, got scalar"},
    {"topk(\"a\", x)", "1:6: parse error: expected type scalar in aggregation parameter, got string"},
    // Selectors.
    {"{}", "1:1: parse error: vector selector must contain at least one non-empty matcher"},
    {"{a=~\".*\"}", "1:1: parse error: vector selector must contain at least one non-empty matcher"},
    {"{a=\"\", b=~\"x?\"}", "1:1: parse error: vector selector must contain at least one non-empty matcher"},
    {"foo{__name__=\"bar\"}", "1:1: parse error: metric name must not be set twice: \"foo\" or \"bar\""},
    {"x{a=~\"(\"}", "1:3: parse error: error parsing regexp: missing closing ): `^(?s:()$`"},
    {"x{a=~\"[z-a]\"}", "1:3: parse error: error parsing regexp: invalid character class range: `z-a`"},
    {"x{a!~\"*\"}", "1:3: parse error: error parsing regexp: missing argument to repetition operator: `*`"},
    // Ranges, subqueries and modifiers.
    {"(x)[5m]", "1:4: parse error: ranges only allowed for vector selectors"},
    {"rate(x[5m])[5m]", "1:12: parse error: ranges only allowed for vector selectors"},
    {"x offset 5m [5m]", "1:13: parse error: no offset modifiers allowed before range"},
    {"x @ 5 [5m]", "1:7: parse error: no @ modifiers allowed before range"},
    {"x[5m:1m][1h:]", "1:1: parse error: subquery is only allowed on instant vector, got matrix instead"},
    {"(1)[5m:]", "1:1: parse error: subquery is only allowed on instant vector, got scalar instead"},
    {"x[5m] offset 1m offset 1m", "1:1: parse error: offset may not be set multiple times"},
    {"rate(x[5m]) offset 1m",
     "1:1: parse error: offset modifier must be preceded by an instant vector selector or range vector "
     "selector or a "
     "subquery"},
    {"sum(x) @ 100",
     "1:1: parse error: @ modifier must be preceded by an instant vector selector or range vector selector "
     "or a "
     "subquery"},
    {"x offset 1m @ 1 @ 2", "1:1: parse error: @ <timestamp> may not be set multiple times"},
    {"x @ Inf", "1:1: parse error: timestamp out of bounds for @ modifier: +Inf"},
    {"x @ 1e19", "1:1: parse error: timestamp out of bounds for @ modifier: 10000000000000000000.000000"},
    // Operators.
    {"-x[5m]",
     "1:1: parse error: unary expression only allowed on expressions of type scalar or instant vector, got "
     "\"range "
     "vector\""},
    {"1 > 2", "1:3: parse error: comparisons between scalars must use BOOL modifier"},
    {"x % bool y", "1:3: parse error: bool modifier can only be used on comparison operators"},
    {"\"a\" + \"b\"",
     "1:1: parse error: binary expression must contain only scalar and instant vector types"},
    {"x + \"b\"", "1:5: parse error: binary expression must contain only scalar and instant vector types"},
    {"x{a=\"b\"}[5m] > 3",
     "1:1: parse error: binary expression must contain only scalar and instant vector types"},
    {"x and 1", "1:1: parse error: set operator \"and\" not allowed in binary scalar expression"},
    {"1 + on(a) x", "1:1: parse error: vector matching only allowed between instant vectors"},
    {"x + on(a) group_left(a) y",
     "1:3: parse error: label \"a\" must not occur in ON and GROUP clause at once"},
    {"x and on(a) group_left y", "1:1: parse error: no grouping allowed for \"and\" operation"},
    // Positions on later lines count columns from the line start.
    {"sum by (job) (\n  rate(x[5m])\n) > on(job) y[5m]",
     "3:13: parse error: binary expression must contain only scalar and instant vector types"},
};

// Messages are compared whole, so a change to wording, quoting or position fails here even if the
// expression is still refused. Quoted tokens are cut after ten characters: 12345678901234 appears
// as "1234567890"..., and for a string the opening quote counts as one of the ten. A bad number is
// quoted up to the first character that can't belong to it, so `5min` is shown as "5mi".
TEST(CheckPromql, RefusesInvalidExpressionsWithTheirMessages) {
    // Not every refusal is about grammar. `{a=~".*"}` parses, but its pattern also matches an
    // empty label, so the selector would restrict nothing; the same holds for `b=~"x?"`. Other
    // rows compile the regular expression, compare the label lists of on and group_left, or check
    // the timestamp range.
    for (const Invalid& c : kInvalid) {
        // The optional around the expected text makes an expression that is wrongly accepted
        // differ from it, since that call returns an empty optional.
        EXPECT_EQ(check_promql(c.expr), std::optional<std::string>(c.message)) << c.expr;
    }
}

// Grouping can't be observed directly, so it is inferred from which type error appears and where.
// In `x and 1 > 2` the error sits at column 9, the '>', although the scalar on the right of 'and'
// would be refused as well; that shows the inner comparison is checked before the operator around
// it.
TEST(CheckPromql, PrecedenceDecidesWhatIsTypeChecked) {
    // '^' binds tighter than a sign, postfix modifiers tighter than any operator, '*' tighter than
    // '+': each pair differs only in grouping, and only one of each is a valid expression.
    EXPECT_EQ(check_promql("-x[5m:]"),
              "1:1: parse error: unary expression only allowed on expressions of type scalar or instant "
              "vector, got "
              "\"range vector\"");
    // The parentheses apply the sign first, which leaves an instant vector, and a subquery may be
    // taken of that. Without them the subquery comes first and the sign meets a range vector.
    EXPECT_EQ(check_promql("(-x)[5m:]"), std::nullopt);
    // Both sides are computed before the comparison, as (1 + 2) > bool (3 * 4), and bool permits
    // comparing the two scalars.
    EXPECT_EQ(check_promql("1 + 2 > bool 3 * 4"), std::nullopt);
    // With bool the comparison itself is legal, so the refusal comes from 'and', whose right
    // operand is a scalar. It is reported at 1:1, where the whole expression starts.
    EXPECT_EQ(check_promql("x and 1 > bool 2"),
              "1:1: parse error: set operator \"and\" not allowed in binary scalar expression");
    // Parentheses turn the set operation into the left operand; its result is an instant vector,
    // which may be compared with a scalar without bool.
    EXPECT_EQ(check_promql("(x and y) > 1"), std::nullopt);
    // A comparison binds tighter than 'and', so the scalar comparison is reached first.
    EXPECT_EQ(check_promql("x and 1 > 2"),
              "1:9: parse error: comparisons between scalars must use BOOL modifier");
    // '^' is right-associative: the bool on the right-hand '^' is refused at its own position.
    EXPECT_EQ(check_promql("2 ^ 3 ^ bool 4"),
              "1:7: parse error: bool modifier can only be used on comparison operators");
}

TEST(CheckPromql, GroupLeftTakesAParenthesisedListAfterIt) {
    // After group_left, a '(' opens its label list, not the right-hand expression.
    EXPECT_EQ(check_promql("x * on(a) group_left (y) z"), std::nullopt);
    // The list has used up `(y)`, so the right operand is missing. The text has 24 characters, and
    // the error points just past them.
    EXPECT_EQ(check_promql("x * on(a) group_left (y)"), "1:25: parse error: unexpected end of input");
    // Column 25 is the '+': inside the list a label may be followed by a comma or a closing
    // parenthesis, and the parser does not go back to try the text as an expression.
    EXPECT_EQ(check_promql("x * on(a) group_left (y + z)"),
              "1:25: parse error: unexpected <op:+> in grouping opts, expected \",\" or \")\"");
    // An empty list after group_left is the way to put a parenthesised expression on the
    // right-hand side: the first pair is taken as the list and the second as the operand.
    EXPECT_EQ(check_promql("x * on(a) group_left () (y + z)"), std::nullopt);
}

// Parentheses and signs both count towards the limit of 256 levels. The limit has to apply while
// parsing, because a parser that recurses once per level would run out of stack on input like this
// before a later check could refuse it.
TEST(CheckPromql, HostileNestingIsRefusedNotOverflowed) {
    const auto nest = [](int depth) {
        // Round brackets are needed around the count and the character: with braces, std::string
        // would take them as a list of two characters instead of a repeat count.
        return std::string(static_cast<std::size_t>(depth), '(') + "x" +
               std::string(static_cast<std::size_t>(depth), ')');
    };
    EXPECT_EQ(check_promql(nest(200)), std::nullopt);
    // Column 257 is the opening parenthesis that would start level 257. The text is balanced, so
    // an unclosed parenthesis can't be the cause, and the refusal comes long before the remaining
    // characters are read.
    EXPECT_EQ(check_promql(nest(100000)), "1:257: parse error: expression nested deeper than 256 levels");
    // A sign applied to a sign nests as a parenthesis does, so the 257th '-' is refused at the
    // same column.
    EXPECT_EQ(check_promql(std::string(100000, '-') + "x"),
              "1:257: parse error: expression nested deeper than 256 levels");
}

// A left-associative chain nests nothing, however long; right operands that recurse do nest.
TEST(CheckPromql, FlatChainsAreNotNesting) {
    // Joins a number of terms with an operator between them, so chain(3, "+") gives x+x+x. The
    // operator text may hold more than an operator: " * 2 + " mixes two precedence levels in one
    // chain.
    const auto chain = [](int terms, std::string_view op, std::string_view term = "x") {
        std::string s(term);
        // Starts at 1 because the first term is already in the string. The inner parentheses
        // matter: += groups from the right, so without them the term would be appended to op,
        // which is a read-only view.
        for (int i = 1; i < terms; ++i) (s += op) += term;
        return s;
    };
    // The columns can be worked out from the lengths. 300 terms joined by "+" take 599 characters,
    // so the string after " + " starts at 603. In the "^" chain the terms sit on odd columns, and
    // 513 is the 257th of them. In the last case each repeat of `(x+` is three characters long,
    // and 385 = 3 * 128 + 1 is the 129th parenthesis, so every repeat uses two of the 256 levels:
    // one for the right operand and one for the parenthesis.
    const struct {
        std::string text;
        // Empty for an accepted chain. The first row has 257 terms, one more than the number of
        // levels allowed, so it would fail if each link of a flat chain counted as a level.
        std::optional<std::string> result;
    } cases[] = {
        {chain(257, " + "), std::nullopt},
        {chain(100000, "+"), std::nullopt},
        {chain(5000, " * 2 + "), std::nullopt},
        {chain(5000, " and on(a) "), std::nullopt},
        {"(" + chain(1000, "-") + ") / " + chain(1000, "/"), std::nullopt},
        // The type check still walks every link, in source order.
        {chain(300, "+") + " + \"s\"",
         "1:603: parse error: binary expression must contain only scalar and instant "
         "vector types"},
        {chain(300, " > ", "1"), "1:3: parse error: comparisons between scalars must use BOOL modifier"},
        // "^" is right-associative: each right operand nests one level deeper.
        {chain(256, "^"), std::nullopt},
        {chain(258, "^"), "1:513: parse error: expression nested deeper than 256 levels"},
        {chain(300, "+", "(x") + std::string(299, ')'),
         "1:385: parse error: expression nested deeper than 256 levels"},
    };
    // The trace is cut to 60 characters because the longest chain has 199,999; shorter texts are
    // printed whole, since substr stops at the end of the string.
    for (const auto& c : cases) EXPECT_EQ(check_promql(c.text), c.result) << c.text.substr(0, 60);
}

}  // namespace
