/*
 * Checks a PromQL expression and reports the first fault with its line and column, without
 * evaluating anything. The lexer hands out tokens on demand, a recursive-descent parser with one
 * token of lookahead turns them into a tree, and a recursive walk works out each node's type and
 * compares it with what its parent needs. A fault in any step is thrown as an exception that
 * carries a byte offset, and check_promql turns it into the message. Nesting is limited while
 * parsing, which also bounds the recursion of the type walk and of freeing the tree.
 */
#include "cv-spec/promql/promql.hpp"

#include <fmt/format.h>
#include <re2/re2.h>

#include <algorithm>
#include <array>
#include <cmath>
#include <cstdint>
#include <cstdlib>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/promql/promql_lexer.hpp"

namespace cv::spec {
namespace promql {
namespace {

// Deeper nesting than this is refused, so that hostile input cannot exhaust the stack.
constexpr int kMaxNesting = 256;

// --- values and functions --------------------------------------------------------------------

enum class VT { None, Scalar, Vector, Matrix, String };

// The short names, used as they are in the subquery message; the other type messages go through
// documented().
std::string_view type_name(VT t) noexcept {
    switch (t) {
        case VT::Scalar:
            return "scalar";
        case VT::Vector:
            return "vector";
        case VT::Matrix:
            return "matrix";
        case VT::String:
            return "string";
        default:
            return "none";
    }
}

// The type as the documentation names it.
std::string_view documented(VT t) noexcept {
    switch (t) {
        case VT::Vector:
            return "instant vector";
        case VT::Matrix:
            return "range vector";
        default:
            return type_name(t);
    }
}

// One row of the function table, read by check_call. nargs counts the declared types, and in a
// variadic row the last of them is itself optional: round has nargs 2 and variadic 1, so it takes
// one or two arguments, and label_join with 4 and -1 takes three or more.
struct Function {
    std::string_view name;
    std::array<VT, 5> args{};
    int nargs = 0;
    int variadic = 0;  // further optional arguments of the last type; -1: any number
    VT ret = VT::Vector;
    bool experimental = false;
};

constexpr VT V = VT::Vector;
constexpr VT M = VT::Matrix;
constexpr VT S = VT::Scalar;
constexpr VT Str = VT::String;

// A row for the common shape: exactly one argument, an instant vector as the result, not
// experimental.
constexpr Function fn1(std::string_view name, VT arg) {
    return {name, {arg}, 1, 0, V, false};
}

// The functions of the language, sorted by name.
constexpr std::array kFunctions{
    fn1("abs", V),
    fn1("absent", V),
    fn1("absent_over_time", M),
    fn1("acos", V),
    fn1("acosh", V),
    fn1("asin", V),
    fn1("asinh", V),
    fn1("atan", V),
    fn1("atanh", V),
    fn1("avg_over_time", M),
    fn1("ceil", V),
    fn1("changes", M),
    Function{"clamp", {V, S, S}, 3},
    Function{"clamp_max", {V, S}, 2},
    Function{"clamp_min", {V, S}, 2},
    fn1("cos", V),
    fn1("cosh", V),
    fn1("count_over_time", M),
    Function{"day_of_month", {V}, 1, 1},
    Function{"day_of_week", {V}, 1, 1},
    Function{"day_of_year", {V}, 1, 1},
    Function{"days_in_month", {V}, 1, 1},
    fn1("deg", V),
    fn1("delta", M),
    fn1("deriv", M),
    Function{"double_exponential_smoothing", {M, S, S}, 3, 0, V, true},
    fn1("exp", V),
    Function{"first_over_time", {M}, 1, 0, V, true},
    fn1("floor", V),
    fn1("histogram_avg", V),
    fn1("histogram_count", V),
    Function{"histogram_fraction", {S, S, V}, 3},
    Function{"histogram_quantile", {S, V}, 2},
    Function{"histogram_quantiles", {V, Str, S, S}, 4, 9, V, true},
    fn1("histogram_stddev", V),
    fn1("histogram_stdvar", V),
    fn1("histogram_sum", V),
    Function{"hour", {V}, 1, 1},
    fn1("idelta", M),
    fn1("increase", M),
    Function{"info", {V, V}, 2, 1, V, true},
    Function{"integral", {M, S}, 2, 1, V, true},
    fn1("irate", M),
    Function{"label_join", {V, Str, Str, Str}, 4, -1},
    Function{"label_replace", {V, Str, Str, Str, Str}, 5},
    fn1("last_over_time", M),
    fn1("ln", V),
    fn1("log10", V),
    fn1("log2", V),
    Function{"mad_over_time", {M}, 1, 0, V, true},
    fn1("max_over_time", M),
    fn1("min_over_time", M),
    Function{"minute", {V}, 1, 1},
    Function{"month", {V}, 1, 1},
    Function{"pi", {}, 0, 0, S},
    Function{"predict_linear", {M, S}, 2},
    fn1("present_over_time", M),
    Function{"quantile_over_time", {S, M}, 2},
    fn1("rad", V),
    fn1("rate", M),
    fn1("resets", M),
    Function{"round", {V, S}, 2, 1},
    Function{"scalar", {V}, 1, 0, S},
    fn1("sgn", V),
    fn1("sin", V),
    fn1("sinh", V),
    fn1("sort", V),
    Function{"sort_by_label", {V, Str}, 2, -1, V, true},
    Function{"sort_by_label_desc", {V, Str}, 2, -1, V, true},
    fn1("sort_desc", V),
    fn1("sqrt", V),
    fn1("stddev_over_time", M),
    fn1("stdvar_over_time", M),
    fn1("sum_over_time", M),
    fn1("tan", V),
    fn1("tanh", V),
    Function{"time", {}, 0, 0, S},
    fn1("timestamp", V),
    Function{"ts_of_first_over_time", {M}, 1, 0, V, true},
    Function{"ts_of_last_over_time", {M}, 1, 0, V, true},
    Function{"ts_of_max_over_time", {M}, 1, 0, V, true},
    Function{"ts_of_min_over_time", {M}, 1, 0, V, true},
    Function{"vector", {S}, 1},
    Function{"year", {V}, 1, 1},
};

// A case-sensitive scan from the start, which does not rely on the table's order. The pointer
// leads into a constant table, so a Node can keep it without owning it.
const Function* find_function(std::string_view name) noexcept {
    for (const Function& f : kFunctions) {
        if (f.name == name) return &f;
    }
    return nullptr;
}

// --- literals --------------------------------------------------------------------------------

// Go's rule for '_' between digits (a base prefix counts as a digit).
bool underscores_ok(std::string_view s) noexcept {
    // The kind of the last character: "^" at the start, "0" for a digit or base prefix, "_" for an
    // underscore, "!" for anything else. An underscore needs a digit on both sides, so 1_000 and
    // 0x_1f pass while _1, 1__0, 1_ and 1_.5 fail.
    char saw = '^';
    std::size_t i = 0;
    bool hex = false;
    if (s.size() >= 2 && s[0] == '0') {
        // Setting bit 0x20 lower-cases an ASCII letter, so 0X and 0x are read alike.
        const char p = static_cast<char>(s[1] | 0x20);
        if (p == 'b' || p == 'o' || p == 'x') {
            i = 2;
            saw = '0';
            hex = p == 'x';
        }
    }
    for (; i < s.size(); ++i) {
        const char c = s[i];
        const char l = static_cast<char>(c | 0x20);
        if ((c >= '0' && c <= '9') || (hex && l >= 'a' && l <= 'f')) {
            saw = '0';
            continue;
        }
        if (c == '_') {
            if (saw != '0') return false;
            saw = '_';
            continue;
        }
        if (saw == '_') return false;
        saw = '!';
    }
    return saw != '_';
}

// An integer with a base prefix (0x, 0o, 0b, or a leading 0 for octal); nullopt when the text is
// not one or does not fit in 64 bits.
std::optional<double> parse_integer(std::string_view s) {
    if (s.empty()) return std::nullopt;
    std::string_view digits = s;
    unsigned base = 10;
    // 0x1f is 31 in base 16, and 0755 is 493 in base 8. A lone "0" stays decimal, and a prefix
    // without digits, such as 0x, falls to the octal branch, where its letter is refused as a
    // digit.
    if (s[0] == '0' && s.size() > 1) {
        const char p = static_cast<char>(s[1] | 0x20);
        if (s.size() >= 3 && (p == 'x' || p == 'o' || p == 'b')) {
            base = p == 'x' ? 16 : p == 'o' ? 8 : 2;
            digits = s.substr(2);
        } else {
            base = 8;
            digits = s.substr(1);
        }
    }
    bool underscores = false;
    std::uint64_t n = 0;
    for (const char c : digits) {
        if (c == '_') {
            underscores = true;
            continue;
        }
        const char l = static_cast<char>(c | 0x20);
        unsigned d = 0;
        if (c >= '0' && c <= '9') {
            d = static_cast<unsigned>(c - '0');
        } else if (l >= 'a' && l <= 'z') {
            d = static_cast<unsigned>(l - 'a' + 10);
        } else {
            return std::nullopt;
        }
        if (d >= base) return std::nullopt;
        // Tested before multiplying, since n * base + d would wrap silently in 64 bits.
        if (n > (std::numeric_limits<std::uint64_t>::max() - d) / base) return std::nullopt;
        n = n * base + d;
    }
    // The whole text is tested, not just `digits`, because the rule lets an underscore follow the
    // base prefix.
    if (underscores && !underscores_ok(s)) return std::nullopt;
    // Larger values are refused even though they fit in the unsigned type; parse_number can still
    // read a decimal one as floating point.
    if (n > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) return std::nullopt;
    return static_cast<double>(n);
}

// A number token's value, or the reason it has none.
double parse_number(std::string_view s, std::string& error) {
    // `error` must come in empty: it is written only on a fault, and callers look at it rather
    // than at the returned number.
    const std::string lower = ascii_lower(s);
    if (lower == "inf") return std::numeric_limits<double>::infinity();
    if (lower == "nan") return std::numeric_limits<double>::quiet_NaN();
    // Integers are tried first, so a leading zero means octal: 010 is 8. Text that is not valid
    // octal, such as 089, goes on to the decimal reading and gives 89.
    if (auto n = parse_integer(s)) return *n;
    // A decimal floating-point number: digits, an optional fraction, an optional exponent.
    const auto invalid = [&] {
        error = fmt::format("strconv.ParseFloat: parsing {}: invalid syntax", promql::go_quote(s));
        return 0.0;
    };
    std::size_t i = 0;
    bool mantissa = false;
    const auto digits = [&] {
        // An underscore is passed over here but does not count as a digit, so "." and "_" alone
        // have no mantissa, while "5." and ".5" do.
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) {
            mantissa = mantissa || s[i] != '_';
            ++i;
        }
    };
    // A hexadecimal text that gets here was refused as an integer, and it is not read as a
    // floating-point number either.
    if (s.size() >= 2 && s[0] == '0' && (s[1] | 0x20) == 'x') return invalid();
    digits();
    if (i < s.size() && s[i] == '.') {
        ++i;
        digits();
    }
    if (!mantissa) return invalid();
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        const std::size_t exp_start = i;
        while (i < s.size() && ((s[i] >= '0' && s[i] <= '9') || s[i] == '_')) ++i;
        // An exponent needs at least one character after its sign, so 1e and 1e+ are invalid.
        if (i == exp_start) return invalid();
    }
    if (i != s.size()) return invalid();
    if (s.find('_') != std::string_view::npos && !underscores_ok(s)) return invalid();
    // strtod would stop at an underscore, so they are dropped once their placement has been
    // accepted.
    std::string plain;
    for (const char c : s) {
        if (c != '_') plain += c;
    }
    const double v = std::strtod(plain.c_str(), nullptr);
    // An overflow such as 1e999 comes back from strtod as infinity. A written Inf has returned
    // earlier, so infinity here means that the value is too large.
    if (std::isinf(v)) {
        error = fmt::format("strconv.ParseFloat: parsing {}: value out of range", promql::go_quote(s));
    }
    return v;
}

// A duration such as 1h30m: units y w d h m s ms, each at most once, largest first. Gives the
// length in nanoseconds, or the reason the text is not a duration.
std::optional<std::uint64_t> parse_duration(std::string_view text, std::string& error) {
    // "0" is the one duration accepted without a unit.
    if (text == "0") return 0;
    if (text.empty()) {
        error = "empty duration string";
        return std::nullopt;
    }
    // `rank` fixes the order in which units may appear, 1 for the largest; `ns` is the unit's
    // length in nanoseconds.
    struct Unit {
        std::string_view name;
        int rank;
        std::uint64_t ns;
    };
    static constexpr std::array kUnits{
        Unit{"y", 1, 365ULL * 24 * 3600 * 1000000000ULL},
        Unit{"w", 2, 7ULL * 24 * 3600 * 1000000000ULL},
        Unit{"d", 3, 24ULL * 3600 * 1000000000ULL},
        Unit{"h", 4, 3600ULL * 1000000000ULL},
        Unit{"m", 5, 60ULL * 1000000000ULL},
        Unit{"s", 6, 1000000000ULL},
        Unit{"ms", 7, 1000000ULL},
    };
    const auto invalid = [&] {
        error = fmt::format("not a valid duration string: {}", go_quote(text));
        return std::nullopt;
    };
    const auto is_digit = [](char c) { return c >= '0' && c <= '9'; };
    constexpr std::uint64_t kMax = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t total = 0;
    int last_rank = 0;
    std::size_t i = 0;
    while (i < text.size()) {
        if (!is_digit(text[i])) return invalid();
        const std::size_t num_start = i;
        while (i < text.size() && is_digit(text[i])) ++i;
        const auto v = parse_u64(text.substr(num_start, i - num_start));
        if (!v) return invalid();
        // The unit runs up to the next digit, so in 1m5ms the names are "m" and "ms", and the
        // longer one is not mistaken for minutes.
        const std::size_t unit_start = i;
        while (i < text.size() && !is_digit(text[i])) ++i;
        if (i == unit_start) return invalid();
        const std::string_view name = text.substr(unit_start, i - unit_start);
        const auto unit =
            std::find_if(kUnits.begin(), kUnits.end(), [&](const Unit& u) { return u.name == name; });
        if (unit == kUnits.end()) {
            error = fmt::format("unknown unit {} in duration {}", go_quote(name), go_quote(text));
            return std::nullopt;
        }
        // Ranks must rise strictly, which enforces both the order and the single use: 1h30m has
        // ranks 4 and 5, while 30m1h and 1m1m are refused.
        if (unit->rank <= last_rank) return invalid();
        last_rank = unit->rank;
        // The division limits the product to 2^63, and total is at most 2^63 - 1, so the sum
        // cannot wrap before it is compared. With years of 365 days, 292y fits and 293y is out of
        // range.
        if (*v > (kMax + 1) / unit->ns || total + *v * unit->ns > kMax) {
            error = "duration out of range";
            return std::nullopt;
        }
        total += *v * unit->ns;
    }
    return total;
}

// Go's %f for a float.
std::string go_fixed(double v) {
    // fmt writes these values as "nan" and "inf", so Go's spellings are produced by hand.
    if (std::isnan(v)) return "NaN";
    if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
    return fmt::format("{:.6f}", v);
}

// --- syntax tree -------------------------------------------------------------------------------

enum class Kind { Number, String, Selector, Range, Subquery, Call, Aggregate, Binary, Unary, Paren };
// ManyToOne comes from group_left and OneToMany from group_right; an operator with neither keeps
// OneToOne.
enum class Card { OneToOne, ManyToOne, OneToMany, ManyToMany };

// A label matcher reduced to what the type check reads. The comparison operator is not kept; its
// effect is folded into matches_empty, which tells whether an empty or absent label satisfies the
// matcher.
struct LabelMatcher {
    std::string name;
    std::string value;
    bool matches_empty = false;
};

// One struct serves every kind of expression, and `kind` decides which fields mean something.
// Nodes are built by Parser::make, and those with children pass through Parser::finish, which sets
// `depth`; each node owns its children.
struct Node {
    Kind kind = Kind::Number;
    std::size_t pos = 0;  // where the node's text starts
    int depth = 1;
    std::vector<std::unique_ptr<Node>> kids;
    // Selectors (with `kids` empty) and subqueries.
    std::string metric;
    // Set when a metric name was written, so the check can tell `foo{}` from a bare `{}`.
    bool named = false;
    std::vector<LabelMatcher> matchers;
    bool has_offset = false;
    bool has_at = false;
    // Calls.
    const Function* fn = nullptr;
    // Operators and aggregations.
    Tok op = Tok::Eof;
    // Where the operator stands. Faults about the operator itself are reported here, while `pos`
    // of a binary node is the start of its left operand.
    std::size_t op_pos = 0;
    bool return_bool = false;
    // True for `on`; false for `ignoring` and also when neither was written.
    bool on = false;
    std::vector<std::string> matching;
    std::vector<std::string> include;
    Card card = Card::OneToOne;
    // Numbers.
    double value = 0;

    Node() = default;
    Node(const Node&) = delete;
    Node& operator=(const Node&) = delete;
    // A chain such as a + b + c + ... nests to the left as deep as it is long: its left spine is
    // freed in a loop, so only real nesting costs stack.
    ~Node() {
        // Each pass detaches the left child and pulls that child's own left operand up in its
        // place. For a + b + c the first pass detaches a + b and keeps a; the detached node then
        // dies with an empty first slot, so its destructor does not go down the chain.
        while (kind == Kind::Binary && !kids.empty() && kids[0] && kids[0]->kind == Kind::Binary) {
            std::unique_ptr<Node> left = std::move(kids[0]);
            kids[0] = std::move(left->kids[0]);
        }
    }
};
using NodePtr = std::unique_ptr<Node>;

// The first fault found; carries the byte offset it is reported at.
class Failure : public Error {
  public:
    // The message goes to the Error base class; the offset is kept apart because a line and column
    // can be worked out only with the text at hand.
    Failure(std::size_t pos, std::string message) : Error(std::move(message)), pos_(pos) {}
    std::size_t pos() const noexcept { return pos_; }
    std::shared_ptr<const Error> clone() const override { return std::make_shared<Failure>(*this); }

  private:
    std::size_t pos_;
};

// Throwing from deep inside the parser needs no clean-up, since the nodes built so far are owned
// by NodePtr locals and are freed on the way out.
[[noreturn]] void fail(std::size_t pos, std::string message) {
    throw Failure(pos, std::move(message));
}

// ASCII letters, digits and underscores, with no digit first; an empty name is refused.
// parse_grouping asks for this on top of the token kind.
bool is_label_name(std::string_view s) noexcept {
    if (s.empty()) return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const char c = s[i];
        const bool alpha = c == '_' || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z');
        if (!alpha && !(i > 0 && c >= '0' && c <= '9')) return false;
    }
    return true;
}

// Words the RE2 error code in the phrases of Go's regexp package, to fit the other Go-style
// messages.
std::string_view regexp_error_text(RE2::ErrorCode code) noexcept {
    switch (code) {
        case RE2::ErrorBadEscape:
            return "invalid escape sequence";
        case RE2::ErrorBadCharClass:
            return "invalid character class";
        case RE2::ErrorBadCharRange:
            return "invalid character class range";
        case RE2::ErrorMissingBracket:
            return "missing closing ]";
        case RE2::ErrorMissingParen:
            return "missing closing )";
        case RE2::ErrorUnexpectedParen:
            return "unexpected )";
        case RE2::ErrorTrailingBackslash:
            return "trailing backslash at end of expression";
        case RE2::ErrorRepeatArgument:
            return "missing argument to repetition operator";
        case RE2::ErrorRepeatSize:
            return "invalid repeat count";
        case RE2::ErrorRepeatOp:
            return "invalid nested repetition operator";
        case RE2::ErrorBadPerlOp:
            return "invalid or unsupported Perl syntax";
        case RE2::ErrorBadUTF8:
            return "invalid UTF-8";
        case RE2::ErrorBadNamedCapture:
            return "invalid named capture";
        case RE2::ErrorPatternTooLarge:
            return "expression too large";
        default:
            return "internal error";
    }
}

// --- parser --------------------------------------------------------------------------------------

int precedence(Tok t) noexcept {
    // A higher number binds tighter. Zero means that the token is not a binary operator, which is
    // how parse_expr knows that an expression has ended.
    switch (t) {
        case Tok::Lor:
            return 1;
        case Tok::Land:
        case Tok::Lunless:
            return 2;
        case Tok::Eqlc:
        case Tok::Neq:
        case Tok::Lss:
        case Tok::Lte:
        case Tok::Gtr:
        case Tok::Gte:
            return 3;
        case Tok::Add:
        case Tok::Sub:
            return 4;
        case Tok::Mul:
        case Tok::Div:
        case Tok::Mod:
        case Tok::Atan2:
            return 5;
        case Tok::Pow:
            return 6;
        default:
            return 0;
    }
}

// Words that stand for a metric name where an expression starts (unless an aggregation follows).
bool names_metric(Tok t) noexcept {
    // Words such as `bool`, `on` and `group_left` are not in this list, so at the start of an
    // expression they reach the error at the end of parse_primary.
    return is_aggregator(t) || t == Tok::By || t == Tok::Land || t == Tok::Lor || t == Tok::Lunless ||
           t == Tok::Offset || t == Tok::Without || t == Tok::Start || t == Tok::End;
}

// Words accepted as label names in by/without/on/ignoring/group_* lists.
bool names_label(Tok t) noexcept {
    return t == Tok::Identifier || t == Tok::MetricIdentifier || is_aggregator(t) || is_keyword(t) ||
           t == Tok::Land || t == Tok::Lor || t == Tok::Lunless || t == Tok::Atan2 || t == Tok::Start ||
           t == Tok::End;
}

// These aggregations take two arguments, the parameter before the vector, as in `topk(5, x)`; the
// others take one.
bool takes_parameter(Tok t) noexcept {
    return t == Tok::Topk || t == Tok::Bottomk || t == Tok::CountValues || t == Tok::Quantile;
}

// Reads one expression by precedence climbing. The methods talk through a single lookahead token:
// peek() shows it and take() consumes it. A parser is good for one text, and after a Failure its
// counters and stacks are not restored, so it has to be thrown away.
class Parser {
  public:
    explicit Parser(std::string_view input) : lex_(input) {}

    NodePtr parse() {
        // Tested first so that empty input gets its own message instead of an unexpected end of
        // input.
        if (peek().kind == Tok::Eof) fail(0, "no expression found in input");
        NodePtr root = parse_expr(0);
        // parse_expr stops at the first token it cannot use, so anything left over, as in `a b`,
        // is reported here.
        if (peek().kind != Tok::Eof) unexpected("", "");
        return root;
    }

  private:
    // Reads from the lexer only when no token is pending, so a lexical fault surfaces when the
    // parser gets to it and an earlier syntax fault wins. The reference is to tok_, which the next
    // read overwrites; code that needs a token or its kind later makes a copy.
    const Token& peek() {
        if (!have_) {
            tok_ = lex_.next();
            have_ = true;
            if (tok_.kind == Tok::Error) fail(tok_.pos, tok_.message);
        }
        return tok_;
    }

    // Hands out a copy, which stays good while further tokens are read.
    Token take() {
        peek();
        have_ = false;
        return tok_;
    }

    const char* context() const noexcept { return contexts_.empty() ? "" : contexts_.back(); }

    // Describes the pending token and points at it, so it has to be called before the offending
    // token is taken. The two arguments add " in ..." and ", expected ..." and are left out when
    // empty.
    [[noreturn]] void unexpected(std::string_view context, std::string_view expected) {
        const Token& t = peek();
        std::string msg = "unexpected " + describe(t);
        if (!context.empty()) msg += fmt::format(" in {}", context);
        if (!expected.empty()) msg += fmt::format(", expected {}", expected);
        fail(t.pos, std::move(msg));
    }

    static NodePtr make(Kind kind, std::size_t pos) {
        auto n = std::make_unique<Node>();
        n->kind = kind;
        n->pos = pos;
        return n;
    }

    // Sets the node's depth from its children and refuses trees deeper than the limit.
    // The left operand of a binary operator does not count: a flat chain nests nothing.
    static NodePtr finish(NodePtr n) {
        // In a + b + c the inner sum has depth 2, and the outer one takes that 2 without adding a
        // level, so a flat chain stays at 2. For a ^ b ^ c, which nests to the right, the depth is
        // 3.
        for (std::size_t i = 0; i < n->kids.size(); ++i) {
            const bool chained = n->kind == Kind::Binary && i == 0;
            n->depth = std::max(n->depth, n->kids[i]->depth + (chained ? 0 : 1));
        }
        // The counter in parse_expr does not see every deep tree: repeated subqueries such as
        // x[5m:][5m:] are wrapped in a loop without recursion, and this test catches them.
        if (n->depth > kMaxNesting)
            fail(n->pos, fmt::format("expression nested deeper than {} levels", kMaxNesting));
        return n;
    }

    // Reads an operand and then every operator whose precedence is at least min_prec. In a + b * c
    // the right side of "+" is read with minimum 5, so it takes b * c as a whole. In a - b - c
    // that same minimum leaves the second "-" to this loop, which gives (a - b) - c.
    NodePtr parse_expr(int min_prec) {
        if (++nesting_ > kMaxNesting) {
            fail(peek().pos, fmt::format("expression nested deeper than {} levels", kMaxNesting));
        }
        NodePtr lhs = parse_unary();
        for (;;) {
            const int prec = precedence(peek().kind);
            if (prec == 0 || prec < min_prec) break;
            const Token op = take();
            NodePtr bin = make(Kind::Binary, lhs->pos);
            bin->op = op.kind;
            bin->op_pos = op.pos;
            // `bool` is accepted after any operator here; binary_type refuses it where it does not
            // belong.
            if (peek().kind == Tok::Bool) {
                take();
                bin->return_bool = true;
            }
            if (peek().kind == Tok::On || peek().kind == Tok::Ignoring) {
                bin->on = take().kind == Tok::On;
                bin->matching = parse_grouping();
                if (peek().kind == Tok::GroupLeft || peek().kind == Tok::GroupRight) {
                    bin->card = take().kind == Tok::GroupLeft ? Card::ManyToOne : Card::OneToMany;
                    // A parenthesis right after group_left or group_right is read as the label
                    // list, not as the start of the right operand. That is why render_use_rules
                    // writes an empty `group_left ()` before its operand.
                    if (peek().kind == Tok::LeftParen) bin->include = parse_grouping();
                }
            }
            // "^" reads its right side at its own level and so groups to the right: a ^ b ^ c is a
            // ^ (b ^ c). The other operators ask for one level more and group to the left.
            NodePtr rhs = parse_expr(op.kind == Tok::Pow ? prec : prec + 1);
            bin->kids.push_back(std::move(lhs));
            bin->kids.push_back(std::move(rhs));
            lhs = finish(std::move(bin));
        }
        --nesting_;
        return lhs;
    }

    // A sign binds tighter than '*' and looser than '^': -a^b is -(a^b).
    NodePtr parse_unary() {
        if (peek().kind != Tok::Add && peek().kind != Tok::Sub) return parse_postfix(parse_primary());
        const Token op = take();
        // At this precedence the operand takes in "^" but stops at "*", so -a * b is (-a) * b.
        NodePtr operand = parse_expr(precedence(Tok::Pow));
        // A signed literal stays a Number instead of becoming a Unary node, and its start moves
        // back to the sign.
        if (operand->kind == Kind::Number) {
            if (op.kind == Tok::Sub) operand->value = -operand->value;
            operand->pos = op.pos;
            return operand;
        }
        NodePtr n = make(Kind::Unary, op.pos);
        n->op = op.kind;
        n->kids.push_back(std::move(operand));
        return finish(std::move(n));
    }

    NodePtr parse_postfix(NodePtr e) {
        // Suffixes may follow one another, as in `x[5m] offset 1h`. Brackets wrap the expression
        // in a new node, while offset and @ set a flag on an existing one, so the order in which
        // they are written matters.
        for (;;) {
            switch (peek().kind) {
                case Tok::LeftBracket:
                    e = parse_range(std::move(e));
                    break;
                case Tok::Offset:
                    parse_offset(*e);
                    break;
                case Tok::At:
                    parse_at(*e);
                    break;
                default:
                    return e;
            }
        }
    }

    NodePtr parse_primary() {
        const Token& t = peek();
        switch (t.kind) {
            case Tok::Number: {
                const Token num = take();
                NodePtr n = make(Kind::Number, num.pos);
                std::string error;
                n->value = parse_number(num.text, error);
                if (!error.empty()) fail(num.pos, "error parsing number: " + error);
                return n;
            }
            case Tok::String:
                // The text of a string is not kept, since the later check needs only its type.
                return make(Kind::String, take().pos);
            case Tok::LeftParen: {
                const Token open = take();
                NodePtr inner = parse_expr(0);
                if (peek().kind != Tok::RightParen) unexpected(context(), "");
                take();
                NodePtr n = make(Kind::Paren, open.pos);
                n->kids.push_back(std::move(inner));
                return finish(std::move(n));
            }
            case Tok::LeftBrace:
                return parse_selector(nullptr);
            case Tok::Identifier: {
                const Token name = take();
                // A name before "(" is a function call, even if no such function exists;
                // parse_call reports that.
                if (peek().kind == Tok::LeftParen) return parse_call(name);
                return parse_selector(&name);
            }
            case Tok::MetricIdentifier: {
                const Token name = take();
                return parse_selector(&name);
            }
            default:
                break;
        }
        if (names_metric(t.kind)) {
            const Token word = take();
            // One more token settles what the word means: `sum(x)` and `sum by (a) (x)` are
            // aggregations, while `sum + 1` and `sum{a="b"}` read a metric called sum.
            const Tok next = peek().kind;
            if (is_aggregator(word.kind) &&
                (next == Tok::LeftParen || next == Tok::By || next == Tok::Without)) {
                return parse_aggregate(word);
            }
            return parse_selector(&word);
        }
        unexpected(context(), "");
    }

    NodePtr parse_selector(const Token* name) {
        // Without a name the selector starts at a "{" that has not been taken yet, and there the
        // matchers are required; after a name they are optional.
        NodePtr n = make(Kind::Selector, name != nullptr ? name->pos : peek().pos);
        if (name != nullptr) {
            n->metric = std::string(name->text);
            n->named = true;
        }
        if (name == nullptr || peek().kind == Tok::LeftBrace) parse_matchers(*n);
        return n;
    }

    void parse_matchers(Node& sel) {
        take();  // '{'
        // Empty braces are accepted at this stage; for a selector without a metric name, check()
        // refuses them later.
        if (peek().kind == Tok::RightBrace) {
            take();
            return;
        }
        for (;;) {
            if (peek().kind != Tok::Identifier) unexpected("label matching", "identifier or \"}\"");
            const Token label = take();
            // Copied before take(), because make_matcher needs the operator after two more tokens
            // have been read.
            const Tok op = peek().kind;
            if (op != Tok::Eql && op != Tok::Neq && op != Tok::EqlRegex && op != Tok::NeqRegex) {
                unexpected("label matching", "label matching operator");
            }
            take();
            if (peek().kind != Tok::String) unexpected("label matching", "string");
            const Token value = take();
            sel.matchers.push_back(make_matcher(label, op, unquote(value.text)));
            if (peek().kind == Tok::Comma) {
                take();
                // One trailing comma is allowed, as in `{a="b",}`.
                if (peek().kind == Tok::RightBrace) {
                    take();
                    return;
                }
                continue;
            }
            if (peek().kind == Tok::RightBrace) {
                take();
                return;
            }
            unexpected("label matching", "\",\" or \"}\"");
        }
    }

    static LabelMatcher make_matcher(const Token& label, Tok op, std::string value) {
        LabelMatcher m{std::string(label.text), std::move(value), false};
        if (op == Tok::Eql || op == Tok::Neq) {
            // An empty label satisfies a="" and a!="x", but not a="x" or a!="". The comparison
            // covers all four: the value being empty has to agree with the operator being "=".
            m.matches_empty = m.value.empty() == (op == Tok::Eql);
            return m;
        }
        RE2::Options options;
        // RE2 logs a bad pattern by default; here the fault goes to the caller instead.
        options.set_log_errors(false);
        // The group keeps the anchors around the whole pattern, so `a|b` is not read as `^a` or
        // `b$`, and the s flag lets a dot match a line feed.
        const RE2 re("^(?s:" + m.value + ")$", options);
        if (!re.ok()) {
            fail(label.pos, fmt::format("error parsing regexp: {}: `{}`", regexp_error_text(re.error_code()),
                                        re.error_arg()));
        }
        const bool empty_matches = RE2::FullMatch("", re);
        // =~".*" matches the empty string and is satisfied by an empty label; =~".+" is not, and
        // !~".+" is again.
        m.matches_empty = empty_matches == (op == Tok::EqlRegex);
        return m;
    }

    NodePtr parse_call(const Token& name) {
        NodePtr n = make(Kind::Call, name.pos);
        // The arguments are read before the name is looked up, so a syntax fault inside them is
        // reported ahead of an unknown function.
        n->kids = parse_arguments();
        n->fn = find_function(name.text);
        if (n->fn == nullptr) fail(name.pos, "unknown function with name " + go_quote(name.text));
        // Experimental functions are in the table so that they get a message of their own instead
        // of being called unknown.
        if (n->fn->experimental)
            fail(name.pos, fmt::format("function {} is not enabled", go_quote(name.text)));
        return finish(std::move(n));
    }

    // "(" [expr {"," expr}] ")"
    std::vector<NodePtr> parse_arguments() {
        std::vector<NodePtr> args;
        take();  // '('
        // An empty list is valid syntax, as in `time()`; whether the function accepts it is left
        // to check_call.
        if (peek().kind == Tok::RightParen) {
            take();
            return args;
        }
        for (;;) {
            args.push_back(parse_expr(0));
            if (peek().kind == Tok::Comma) {
                const Token comma = take();
                // Reported at the comma, not at the parenthesis that reveals it.
                if (peek().kind == Tok::RightParen)
                    fail(comma.pos, "trailing commas not allowed in function call args");
                continue;
            }
            if (peek().kind == Tok::RightParen) {
                take();
                return args;
            }
            unexpected(context(), "");
        }
    }

    NodePtr parse_aggregate(const Token& op) {
        // While this entry is on the stack, unexpected tokens inside the parentheses are reported
        // as being "in aggregation".
        contexts_.push_back("aggregation");
        NodePtr n = make(Kind::Aggregate, op.pos);
        n->op = op.kind;
        bool grouped = false;
        if (peek().kind == Tok::By || peek().kind == Tok::Without) {
            take();
            // The labels are read for their syntax and then dropped, since they do not change the
            // type of the result.
            parse_grouping();
            grouped = true;
        }
        if (peek().kind != Tok::LeftParen) unexpected("aggregation", "");
        n->kids = parse_arguments();
        // The grouping may stand before or after the arguments but not in both places: a second
        // one is left unread and stops the caller as an unexpected token.
        if (!grouped && (peek().kind == Tok::By || peek().kind == Tok::Without)) {
            take();
            parse_grouping();
        }
        contexts_.pop_back();
        if (n->kids.empty()) fail(op.pos, "no arguments for aggregate expression provided");
        const std::size_t wanted = takes_parameter(op.kind) ? 2 : 1;
        if (n->kids.size() != wanted) {
            fail(op.pos,
                 fmt::format(
                     "wrong number of arguments for aggregate expression provided, expected {}, got {}",
                     wanted, n->kids.size()));
        }
        return finish(std::move(n));
    }

    // "(" [label {"," label} [","]] ")"
    std::vector<std::string> parse_grouping() {
        std::vector<std::string> labels;
        if (peek().kind != Tok::LeftParen) unexpected("grouping opts", "\"(\"");
        take();
        // An empty list is allowed, as in `by ()`, and so is one trailing comma.
        if (peek().kind == Tok::RightParen) {
            take();
            return labels;
        }
        for (;;) {
            const Token& t = peek();
            // The kind admits keywords used as labels, and the spelling is tested as well because
            // a token of an accepted kind need not be a valid label name.
            if (!names_label(t.kind) || !is_label_name(t.text)) unexpected("grouping opts", "label");
            labels.emplace_back(take().text);
            if (peek().kind == Tok::Comma) {
                take();
                if (peek().kind == Tok::RightParen) {
                    take();
                    return labels;
                }
                continue;
            }
            if (peek().kind == Tok::RightParen) {
                take();
                return labels;
            }
            unexpected("grouping opts", "\",\" or \")\"");
        }
    }

    // Only tests the duration; its length is not stored, as nothing later in the check depends on
    // it.
    void read_duration(const Token& t) {
        std::string error;
        if (!parse_duration(t.text, error)) fail(t.pos, error);
    }

    // "[" duration "]" or "[" duration ":" [duration] "]"
    NodePtr parse_range(NodePtr e) {
        const Token open = take();
        if (peek().kind != Tok::Duration) unexpected("subquery selector", "duration");
        read_duration(take());
        if (peek().kind == Tok::RightBracket) {
            take();
            // A plain range needs a bare selector, so `(x)[5m]` is refused, while the subquery
            // `(x)[5m:]` is accepted.
            if (e->kind != Kind::Selector) fail(open.pos, "ranges only allowed for vector selectors");
            // The modifier has to follow the range: `x[5m] offset 1h` is valid and `x offset 1h
            // [5m]` is not.
            if (e->has_offset) fail(open.pos, "no offset modifiers allowed before range");
            if (e->has_at) fail(open.pos, "no @ modifiers allowed before range");
            NodePtr n = make(Kind::Range, e->pos);
            n->kids.push_back(std::move(e));
            return finish(std::move(n));
        }
        if (peek().kind != Tok::Colon) unexpected("subquery or range", "\":\" or \"]\"");
        take();
        // The step after the colon may be left out, so both `x[1h:5m]` and `x[1h:]` are
        // subqueries.
        if (peek().kind == Tok::Duration) {
            read_duration(take());
            if (peek().kind != Tok::RightBracket) unexpected("subquery selector", "\"]\"");
        } else if (peek().kind != Tok::RightBracket) {
            unexpected("subquery selector", "duration or \"]\"");
        }
        take();
        // The new node has modifier flags of its own, so a subquery can take an offset even when
        // the expression inside it already has one.
        NodePtr n = make(Kind::Subquery, e->pos);
        n->kids.push_back(std::move(e));
        return finish(std::move(n));
    }

    // The node that carries the offset and @ of `e`: a selector (also inside a range) or a subquery.
    static Node* modifier_target(Node& e) {
        if (e.kind == Kind::Selector || e.kind == Kind::Subquery) return &e;
        // parse_range builds a Range only around a selector, so its first child is the node to
        // mark. Keeping the flags there lets a repeated modifier be noticed. Other kinds give
        // null, which the callers turn into an error.
        if (e.kind == Kind::Range) return e.kids.front().get();
        return nullptr;
    }

    void parse_offset(Node& e) {
        take();
        // The lexer delivers the sign as a separate token. A minus is accepted and has no further
        // effect on the check.
        if (peek().kind == Tok::Sub) take();
        if (peek().kind != Tok::Duration) unexpected("offset", "duration");
        read_duration(take());
        Node* target = modifier_target(e);
        if (target == nullptr) {
            fail(e.pos,
                 "offset modifier must be preceded by an instant vector selector or range vector selector or "
                 "a "
                 "subquery");
        }
        if (target->has_offset) fail(e.pos, "offset may not be set multiple times");
        target->has_offset = true;
    }

    void parse_at(Node& e) {
        take();
        // The kind is copied because the pending token changes as soon as something is taken.
        const Tok t = peek().kind;
        if (t == Tok::Start || t == Tok::End) {
            take();
            if (peek().kind != Tok::LeftParen) unexpected("@", "timestamp");
            take();
            if (peek().kind != Tok::RightParen) unexpected("@", "timestamp");
            take();
        } else {
            bool negative = false;
            if (t == Tok::Add || t == Tok::Sub) {
                negative = take().kind == Tok::Sub;
            }
            if (peek().kind != Tok::Number) unexpected("@", "timestamp");
            const Token num = take();
            std::string error;
            double ts = parse_number(num.text, error);
            if (!error.empty()) fail(num.pos, "error parsing number: " + error);
            if (negative) ts = -ts;
            // As a double this constant rounds to 2^63, so both bounds are exclusive. The test for
            // a finite value is needed as well, because parse_number accepts Inf and NaN without
            // an error.
            constexpr double kLimit = 9223372036854775807.0;
            if (!std::isfinite(ts) || ts >= kLimit || ts <= -kLimit) {
                fail(e.pos, "timestamp out of bounds for @ modifier: " + go_fixed(ts));
            }
        }
        Node* target = modifier_target(e);
        if (target == nullptr) {
            fail(e.pos,
                 "@ modifier must be preceded by an instant vector selector or range vector selector or a "
                 "subquery");
        }
        if (target->has_at) fail(e.pos, "@ <timestamp> may not be set multiple times");
        target->has_at = true;
    }

    Lexer lex_;
    Token tok_;
    // True while tok_ holds a token that has been read but not taken.
    bool have_ = false;
    // How many parse_expr calls are active. It is checked on entry, so deep input is refused
    // before the recursion gets far, not after the tree is built.
    int nesting_ = 0;
    std::vector<const char*> contexts_;
};

// --- type check ----------------------------------------------------------------------------------

VT check(const Node& n);

// Checks the operand first, so a fault inside it is reported before a mismatch of its type.
void expect_type(const Node& n, VT want, std::string_view context) {
    const VT got = check(n);
    if (got != want) {
        fail(n.pos,
             fmt::format("expected type {} in {}, got {}", documented(want), context, documented(got)));
    }
}

VT check_call(const Node& n) {
    const Function& fn = *n.fn;
    const auto count = static_cast<int>(n.kids.size());
    const std::string name = go_quote(fn.name);
    if (fn.variadic == 0) {
        if (count != fn.nargs) {
            fail(n.pos, fmt::format("expected {} argument(s) in call to {}, got {}", fn.nargs, name, count));
        }
    } else {
        // The last declared argument of a variadic function may be missing. For round, with nargs
        // 2 and variadic 1, `least` is 1 and the maximum is 2; with variadic -1 there is no
        // maximum.
        const int least = fn.nargs - 1;
        if (count < least) {
            fail(n.pos,
                 fmt::format("expected at least {} argument(s) in call to {}, got {}", least, name, count));
        }
        if (fn.variadic > 0 && count > least + fn.variadic) {
            fail(n.pos, fmt::format("expected at most {} argument(s) in call to {}, got {}",
                                    least + fn.variadic, name, count));
        }
    }
    for (int i = 0; i < count; ++i) {
        // Arguments beyond the declared ones share the last type: the sixth argument of label_join
        // is compared with slot 3, a string. A function that declares no arguments has passed the
        // count test with none, so the loop does not run for it.
        const int slot = std::min(i, fn.nargs - 1);
        const VT got = check(*n.kids[static_cast<std::size_t>(i)]);
        if (got != fn.args[static_cast<std::size_t>(slot)]) {
            fail(n.kids[static_cast<std::size_t>(i)]->pos,
                 fmt::format("expected type {} in call to function {}, got {}",
                             documented(fn.args[static_cast<std::size_t>(slot)]), name, documented(got)));
        }
    }
    return fn.ret;
}

// The type of binary node `n` whose operands have types `lt` and `rt`.
VT binary_type(const Node& n, VT lt, VT rt) {
    // The operand types arrive ready-made because check_binary has already worked them out. The
    // order of the tests below decides which message an expression with several faults gets.
    const Node& lhs = *n.kids[0];
    const Node& rhs = *n.kids[1];
    const bool set_op = is_set_operator(n.op);
    const std::string op_name = go_quote(token_name(n.op));
    if (n.return_bool && !is_comparison(n.op)) {
        fail(n.op_pos, "bool modifier can only be used on comparison operators");
    }
    // `1 > 2` would have to filter a scalar, so it must be written `1 > bool 2`.
    if (is_comparison(n.op) && !n.return_bool && lt == VT::Scalar && rt == VT::Scalar) {
        fail(n.op_pos, "comparisons between scalars must use BOOL modifier");
    }
    // With `ignoring` the same label may stand in both lists, so the comparison is made for `on`
    // alone.
    if (n.on) {
        for (const std::string& l : n.matching) {
            if (std::find(n.include.begin(), n.include.end(), l) != n.include.end()) {
                fail(n.op_pos,
                     fmt::format("label {} must not occur in ON and GROUP clause at once", go_quote(l)));
            }
        }
    }
    if (lt != VT::Scalar && lt != VT::Vector) {
        fail(lhs.pos, "binary expression must contain only scalar and instant vector types");
    }
    if (rt != VT::Scalar && rt != VT::Vector) {
        fail(rhs.pos, "binary expression must contain only scalar and instant vector types");
    }
    if (lt != VT::Vector || rt != VT::Vector) {
        if (!n.matching.empty()) fail(n.pos, "vector matching only allowed between instant vectors");
    } else if (set_op && (n.card == Card::ManyToOne || n.card == Card::OneToMany)) {
        fail(n.pos, fmt::format("no grouping allowed for {} operation", op_name));
    }
    // `and`, `or` and `unless` combine sets of series, so one scalar operand is enough to refuse
    // them.
    if ((lt == VT::Scalar || rt == VT::Scalar) && set_op) {
        fail(n.pos, fmt::format("set operator {} not allowed in binary scalar expression", op_name));
    }
    // Two scalars give a scalar; one vector on either side makes the result a vector.
    return lt == VT::Scalar && rt == VT::Scalar ? VT::Scalar : VT::Vector;
}

// A chain nesting to the left (a + b + c ...) is walked along its left spine in a loop, operands
// in source order, so that only real nesting recurses.
VT check_binary(const Node& n) {
    // For a + b + c the chain holds the outer sum and then a + b. The walk starts with the type of
    // a and goes back through the chain, joining b and then c, so faults come out from left to
    // right. A parenthesis ends the chain and is checked by recursion.
    std::vector<const Node*> chain{&n};
    while (chain.back()->kids[0]->kind == Kind::Binary) chain.push_back(chain.back()->kids[0].get());
    VT lt = check(*chain.back()->kids[0]);
    for (auto it = chain.rbegin(); it != chain.rend(); ++it)
        lt = binary_type(**it, lt, check(*(*it)->kids[1]));
    return lt;
}

// Returns the type of a node after checking everything below it. It relies on the parser's
// guarantees: a Call has its function set, an Aggregate has the right number of children, and no
// tree exceeds the nesting limit.
VT check(const Node& n) {
    switch (n.kind) {
        case Kind::Number:
            return VT::Scalar;
        case Kind::String:
            return VT::String;
        case Kind::Selector:
            if (n.named) {
                for (const LabelMatcher& m : n.matchers) {
                    // The written name already sets this label, so `x{__name__="y"}` would name
                    // the metric twice.
                    if (m.name == "__name__") {
                        fail(n.pos, fmt::format("metric name must not be set twice: {} or {}",
                                                go_quote(n.metric), go_quote(m.value)));
                    }
                }
            } else if (std::all_of(n.matchers.begin(), n.matchers.end(),
                                   [](const LabelMatcher& m) { return m.matches_empty; })) {
                // `{}`, `{a=""}` and `{a=~".*"}` end up here, because series without the label
                // would match too; one matcher that refuses the empty value, such as a="x", is
                // enough to pass.
                fail(n.pos, "vector selector must contain at least one non-empty matcher");
            }
            return VT::Vector;
        case Kind::Range:
            // The type is known to be a vector, since only a selector can stand here; the call is
            // made for the faults it may find.
            check(*n.kids[0]);
            return VT::Matrix;
        case Kind::Subquery: {
            const VT t = check(*n.kids[0]);
            if (t != VT::Vector) {
                fail(n.pos,
                     fmt::format("subquery is only allowed on instant vector, got {} instead", type_name(t)));
            }
            return VT::Matrix;
        }
        case Kind::Paren:
            return check(*n.kids[0]);
        case Kind::Unary: {
            const VT t = check(*n.kids[0]);
            if (t != VT::Scalar && t != VT::Vector) {
                fail(n.pos,
                     fmt::format("unary expression only allowed on expressions of type scalar or instant "
                                 "vector, got {}",
                                 go_quote(documented(t))));
            }
            return t;
        }
        case Kind::Call:
            return check_call(n);
        case Kind::Aggregate:
            // The vector is the last child and a parameter, if there is one, the first. The vector
            // is checked first, so its fault is reported even when the parameter is wrong too.
            expect_type(*n.kids.back(), VT::Vector, "aggregation expression");
            if (n.op == Tok::Topk || n.op == Tok::Bottomk || n.op == Tok::Quantile) {
                expect_type(*n.kids.front(), VT::Scalar, "aggregation parameter");
            } else if (n.op == Tok::CountValues) {
                expect_type(*n.kids.front(), VT::String, "aggregation parameter");
            }
            return VT::Vector;
        case Kind::Binary:
            return check_binary(n);
    }
    return VT::None;
}

// "LINE:COLUMN" of a byte offset, both counted from 1.
std::string position_text(std::string_view text, std::size_t pos) {
    if (text.empty()) return "unknown position";
    // A fault at the end of the input may lie past the last byte, so the offset is held to the
    // length of the text.
    pos = std::min(pos, text.size());
    const std::string_view before = text.substr(0, pos);
    const auto line = std::count(before.begin(), before.end(), '\n') + 1;
    const std::size_t last_break = before.rfind('\n');
    // Columns count bytes from the last line feed. In "a\nbc" the c is at offset 3 and the line
    // feed at 1, so the position is 2:2.
    const std::size_t column = last_break == std::string_view::npos ? pos + 1 : pos - last_break;
    return fmt::format("{}:{}", line, column);
}

}  // namespace
}  // namespace promql

std::optional<std::string> check_promql(std::string_view text) {
    try {
        promql::Parser parser(text);
        const promql::NodePtr root = parser.parse();
        // Types are looked at only after the whole text has parsed, so a syntax fault near the end
        // wins over a type fault near the start.
        promql::check(*root);
        return std::nullopt;
    } catch (const promql::Failure& f) {
        // Only a Failure becomes a message; other exceptions pass through to the caller.
        return fmt::format("{}: parse error: {}", promql::position_text(text, f.pos()), f.message());
    }
}

}  // namespace cv::spec
