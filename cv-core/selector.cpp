/*
 * Turns the short text form of a label selector into a Selector and tests label maps against it.
 * Parsing cuts the text into terms, and read_term files each term either as a plain key/value
 * label or as a match expression. Nearly all expressions go through make_match_expression, which
 * enforces the value rule of the operator and the key rule, so the matching functions can rely on
 * well-formed data and stay noexcept. Matching joins all conditions with AND. Numbers are handled
 * as digit text throughout, so their length is not bounded by an integer type.
 */
#include "cv-core/selector.hpp"

#include <array>
#include <optional>
#include <utility>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::core {

namespace {

// The position of a name is the numeric value of its MatchOperator: operator_from_name casts the
// index to the enum and match_operator_name indexes by it, so this list and the enum must change
// together.
constexpr std::array<std::string_view, 8> kOperatorNames = {"In",   "NotIn",   "Exists", "DoesNotExist",
                                                            "Glob", "NotGlob", "Gt",     "Lt"};

// Only the values under this key are folded; the key itself is still looked up byte for byte.
constexpr std::string_view kFoldedKey = "host.name";

bool is_key_edge(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

std::optional<MatchOperator> operator_from_name(std::string_view name) noexcept {
    for (std::size_t i = 0; i < kOperatorNames.size(); ++i) {
        if (kOperatorNames[i] == name) return static_cast<MatchOperator>(i);
    }
    return std::nullopt;
}

// Bytes outside A-Z, including those of multi-byte UTF-8 characters, pass through unchanged, so
// folding never alters the length of a value.
constexpr char ascii_lower(char c) noexcept {
    return c >= 'A' && c <= 'Z' ? static_cast<char>(c + 32) : c;
}

bool values_equal(std::string_view a, std::string_view b, bool fold) noexcept {
    if (!fold) return a == b;
    if (a.size() != b.size()) return false;
    for (std::size_t i = 0; i < a.size(); ++i) {
        if (ascii_lower(a[i]) != ascii_lower(b[i])) return false;
    }
    return true;
}

bool any_value_equal(const std::vector<std::string>& values, std::string_view v, bool fold) noexcept {
    for (const std::string& x : values) {
        if (values_equal(x, v, fold)) return true;
    }
    return false;
}

bool any_glob_matches(const std::vector<GlobPattern>& globs, std::string_view v, bool fold) noexcept {
    for (const GlobPattern& g : globs) {
        if (glob_match(g.tokens, v, fold)) return true;
    }
    return false;
}

// The terms of the text form: cut at "," outside parentheses.
std::vector<std::string_view> cut_terms(std::string_view text) {
    // With "tier in (web,api),!gpu" the first comma is at depth 1 and stays inside its term,
    // giving "tier in (web,api)" and "!gpu".
    std::vector<std::string_view> terms;
    int depth = 0;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (c == '(') {
            ++depth;
        } else if (c == ')') {
            // Checked before the decrement, so a text such as "a),(b" is refused although its
            // parentheses balance in number.
            if (depth == 0) throw Error("unbalanced )");
            --depth;
        } else if (c == ',' && depth == 0) {
            terms.push_back(text.substr(start, i - start));
            start = i + 1;
        }
    }
    if (depth > 0) throw Error("unbalanced (");
    // A blank text has to give no terms here, else the push below would add one empty term, which
    // read_term rejects. A trailing comma as in "a," does leave such an empty term and so fails.
    if (trim_unicode(text).empty()) return {};
    terms.push_back(text.substr(start));
    return terms;
}

// Splits a set term at the first `word` when the key part before it has no operator character.
std::optional<std::pair<std::string_view, std::string_view>> split_set_term(std::string_view term,
                                                                            std::string_view word) {
    // The words carry their surrounding spaces, so "in" inside a key such as "domain" does not
    // split it.
    const std::size_t at = term.find(word);
    if (at == std::string_view::npos) return std::nullopt;
    const std::string_view key = trim_unicode(term.substr(0, at));
    // An operator before the word means the word belongs to a value: "note=made in x" has the key
    // part "note=made", is not split, and is later read as an equality.
    if (key.find_first_of("!<=>~(") != std::string_view::npos) return std::nullopt;
    return std::pair{key, trim_unicode(term.substr(at + word.size()))};
}

// Expects text already trimmed by the caller. "(web, api)" gives "web" and "api"; "()" and
// "(web,)" fail because each has an empty piece.
std::vector<std::string> parse_value_set(std::string_view text) {
    if (text.size() < 2 || text.front() != '(' || text.back() != ')') {
        throw Error("expected (values) in " + cv::quoted(text));
    }
    std::vector<std::string> values;
    const std::string_view inside = text.substr(1, text.size() - 2);
    std::size_t start = 0;
    for (;;) {
        const std::size_t comma = inside.find(',', start);
        const std::string_view piece =
            trim_unicode(inside.substr(start, comma == std::string_view::npos ? inside.npos : comma - start));
        if (piece.empty()) throw Error("empty value in set");
        values.emplace_back(piece);
        if (comma == std::string_view::npos) break;
        start = comma + 1;
    }
    return values;
}

struct OperatorPattern {
    std::string_view text;
    std::string_view op_name;
};
// Tried from top to bottom, and the first one found anywhere in the term wins, so longer operators
// must precede those they contain. Were "=" tried before "!=", "a!=b" would be split into the key
// "a!" and the value "b".
constexpr std::array<OperatorPattern, 7> kOperatorPatterns = {{
    {"!~=", "NotGlob"},
    {"~=", "Glob"},
    {"!=", "NotIn"},
    {"==", "In"},
    {"=", "In"},
    {">", "Gt"},
    {"<", "Lt"},
}};

// Tries the forms in a fixed order: leading "!", set words, symbol operators, then a bare key.
// Each branch adds exactly one condition to `out` or throws.
void read_term(std::string_view raw, Selector& out) {
    const std::string_view term = trim_unicode(raw);
    if (term.empty()) throw Error("empty term");
    // Everything after the "!" is taken as the key, so "!a=b" fails on the invalid key "a=b".
    if (term.front() == '!') {
        out.match_expressions.push_back(
            make_match_expression(std::string(trim_unicode(term.substr(1))), "DoesNotExist", {}));
        return;
    }
    for (const auto& [word, op_name] : {std::pair{std::string_view(" notin "), std::string_view("NotIn")},
                                        std::pair{std::string_view(" in "), std::string_view("In")}}) {
        if (auto split = split_set_term(term, word)) {
            out.match_expressions.push_back(
                make_match_expression(std::string(split->first), op_name, parse_value_set(split->second)));
            return;
        }
    }
    for (const OperatorPattern& p : kOperatorPatterns) {
        const std::size_t at = term.find(p.text);
        if (at == std::string_view::npos) continue;
        const std::string_view key = trim_unicode(term.substr(0, at));
        const std::string_view value = trim_unicode(term.substr(at + p.text.size()));
        const bool is_in = p.op_name == "In";
        // Only "=" and "==" accept an empty value: "env=" becomes an In expression whose single
        // value is the empty string, while "env!=" throws.
        if (value.empty() && !is_in) throw Error("term " + cv::quoted(term) + " needs a value");
        // match_labels holds one value per key, so the first "a=x" goes there and a second "a=y"
        // becomes an In expression. Both conditions are kept; dropping the contains test would
        // silently lose the second one, as emplace does not overwrite.
        if (is_in && !value.empty() && !out.match_labels.contains(std::string(key))) {
            check_label_key(key);
            out.match_labels.emplace(key, value);
            return;
        }
        out.match_expressions.push_back(
            make_match_expression(std::string(key), p.op_name, {std::string(value)}));
        return;
    }
    // No operator was found, so the whole term is a key that must exist. The expression is built
    // directly here, which is why the key needs its own check.
    check_label_key(term);
    out.match_expressions.push_back(MatchExpression{std::string(term), MatchOperator::Exists, {}, {}});
}

// Digits of an integer text without sign and leading zeros, and whether it is negative.
std::pair<std::string_view, bool> integer_magnitude(std::string_view s) noexcept {
    // "-007" gives "7" and true. "-000" gives an empty text and false: clearing the sign for zero
    // is what makes "-0" equal to "0".
    bool negative = false;
    if (!s.empty() && s.front() == '-') {
        negative = true;
        s.remove_prefix(1);
    }
    while (!s.empty() && s.front() == '0') s.remove_prefix(1);
    if (s.empty()) negative = false;
    return {s, negative};
}

}  // namespace

std::string_view match_operator_name(MatchOperator op) noexcept {
    return kOperatorNames[static_cast<std::size_t>(op)];
}

bool is_label_key(std::string_view key) noexcept {
    // The empty test must come first, as front() and back() below need at least one character.
    if (key.empty() || key.size() > 128) return false;
    if (!is_key_edge(key.front()) || !is_key_edge(key.back())) return false;
    for (const char c : key) {
        if (!is_key_edge(c) && c != '.' && c != '_' && c != '/' && c != '-') return false;
    }
    return true;
}

void check_label_key(std::string_view key) {
    if (!is_label_key(key)) throw Error("invalid label key " + cv::quoted(key));
}

// `values` is consumed for the operators that store it; the glob operators store compiled patterns
// instead and leave e.values empty.
MatchExpression make_match_expression(std::string key, std::string_view op_name,
                                      std::vector<std::string> values) {
    const std::optional<MatchOperator> op = operator_from_name(op_name);
    if (!op) throw Error("unknown operator " + cv::quoted(op_name));
    MatchExpression e;
    e.op = *op;
    switch (*op) {
        case MatchOperator::In:
        case MatchOperator::NotIn:
            if (values.empty()) throw Error("operator " + std::string(op_name) + " needs at least one value");
            e.values = std::move(values);
            break;
        case MatchOperator::Exists:
        case MatchOperator::DoesNotExist:
            if (!values.empty()) throw Error("operator " + std::string(op_name) + " takes no values");
            break;
        case MatchOperator::Glob:
        case MatchOperator::NotGlob:
            if (values.empty()) throw Error("operator " + std::string(op_name) + " needs at least one value");
            e.globs.reserve(values.size());
            for (const std::string& v : values) {
                // A compile failure is rethrown with the pattern in front, so that the message
                // tells which one of several values is at fault.
                try {
                    e.globs.push_back(compile_glob(v));
                } catch (const Error& err) {
                    throw Error("glob " + cv::quoted(v) + ": " + err.message());
                }
            }
            break;
        case MatchOperator::Gt:
        case MatchOperator::Lt:
            // expression_matches reads values.front() and compares it as an integer without
            // testing again, so it depends on this check.
            if (values.size() != 1 || !is_integer_text(values.front())) {
                throw Error("operator " + std::string(op_name) + " needs exactly one integer value");
            }
            e.values = std::move(values);
            break;
    }
    check_label_key(key);
    e.key = std::move(key);
    return e;
}

// Glob expressions keep their texts inside the compiled patterns, so they are collected from
// there.
std::vector<std::string> expression_values(const MatchExpression& e) {
    if (e.op == MatchOperator::Glob || e.op == MatchOperator::NotGlob) {
        std::vector<std::string> out;
        out.reserve(e.globs.size());
        for (const GlobPattern& g : e.globs) out.push_back(g.pattern);
        return out;
    }
    return e.values;
}

Selector parse_selector_text(std::string_view text) {
    Selector out;
    for (const std::string_view term : cut_terms(text)) read_term(term, out);
    return out;
}

bool expression_matches(const MatchExpression& e, const LabelMap& labels) noexcept {
    const auto it = labels.find(e.key);
    const bool fold = e.key == kFoldedKey;
    // A missing label satisfies the negative operators: "tier notin (web)" matches an object that
    // has no tier at all. The other operators, Gt and Lt included, fail.
    if (it == labels.end()) {
        return e.op == MatchOperator::NotIn || e.op == MatchOperator::DoesNotExist ||
               e.op == MatchOperator::NotGlob;
    }
    const std::string& v = it->second;
    switch (e.op) {
        case MatchOperator::In:
            return any_value_equal(e.values, v, fold);
        case MatchOperator::NotIn:
            return !any_value_equal(e.values, v, fold);
        case MatchOperator::Exists:
            return true;
        case MatchOperator::DoesNotExist:
            return false;
        case MatchOperator::Glob:
            return any_glob_matches(e.globs, v, fold);
        case MatchOperator::NotGlob:
            return !any_glob_matches(e.globs, v, fold);
        case MatchOperator::Gt:
            // A label value that is not an integer satisfies neither Gt nor Lt, so "size>5" is
            // false for the value "big", and so is "size<5".
            return is_integer_text(v) && compare_integer_texts(v, e.values.front()) > 0;
        case MatchOperator::Lt:
            return is_integer_text(v) && compare_integer_texts(v, e.values.front()) < 0;
    }
    return false;
}

// Returns false at the first condition that fails; a selector without conditions matches all
// labels.
bool selector_matches(const Selector& selector, const LabelMap& labels) noexcept {
    for (const auto& [key, want] : selector.match_labels) {
        const auto it = labels.find(key);
        if (it == labels.end() || !values_equal(it->second, want, key == kFoldedKey)) return false;
    }
    for (const MatchExpression& e : selector.match_expressions) {
        if (!expression_matches(e, labels)) return false;
    }
    return true;
}

bool is_integer_text(std::string_view s) noexcept {
    if (!s.empty() && s.front() == '-') s.remove_prefix(1);
    if (s.empty()) return false;
    for (const char c : s) {
        if (c < '0' || c > '9') return false;
    }
    return true;
}

int compare_integer_texts(std::string_view a, std::string_view b) noexcept {
    const auto [ma, na] = integer_magnitude(a);
    const auto [mb, nb] = integer_magnitude(b);
    // With different signs the negative one is smaller, whatever the digits.
    if (na != nb) return na ? -1 : 1;
    int order = 0;
    // Without leading zeros the longer number is the larger, so "10" beats "9" although it sorts
    // lower as text. Equal lengths compare digit by digit.
    if (ma.size() != mb.size()) {
        order = ma.size() < mb.size() ? -1 : 1;
    } else {
        const int c = ma.compare(mb);
        order = c < 0 ? -1 : (c > 0 ? 1 : 0);
    }
    // For two negatives the larger magnitude is the smaller value: "-12" against "-5" orders 12
    // above 5, then flips to -1.
    return na ? -order : order;
}

}  // namespace cv::core
