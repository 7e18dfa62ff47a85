/*
 * Turns the text of a JavaScript module into a list of its top-level imports, exports and named
 * modules, or into a list of problems. The text is tokenized first, and a tokenizer problem ends
 * the scan at once; otherwise one forward pass looks for `import` and `export` at the outermost
 * level and hands each to a statement parser that returns the index to go on from. Statement
 * errors are thrown inside the parsers and caught in the pass, so one run can report several. A
 * single problem is enough to withhold the whole scan result. Expressions are not parsed, only
 * skipped by bracket nesting and line breaks.
 */
#include "cv-spec/javascript/js_module.hpp"

#include <array>
#include <deque>
#include <unordered_set>

#include "cv-core/large_memory.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/javascript/js_tokens.hpp"
#include "cv-spec/schema/kinds.hpp"
#include "cv-spec/schema/schema_test_kinds.hpp"

namespace cv::spec {
namespace {

using TokKind = js::TokenKind;
using Token = js::Token;

bool is_word(std::string_view w, std::initializer_list<std::string_view> list) {
    for (std::string_view x : list) {
        if (w == x) return true;
    }
    return false;
}

// A statement that does not parse: its message; the walk records it and resumes after the keyword.
struct StatementError {
    // Holds a bare pointer, so throw it with string literals only, as the parsers here do; a
    // temporary string's text would be gone before the catch reads it.
    const char* message;
};

// Keeps references to the tokens and the origin, so both must outlive it. Call run() once and then
// result(), which empties the object.
class Walker {
  public:
    Walker(const LargeVector<Token>& tokens, const std::optional<ProblemOrigin>& origin, bool allow_exports)
        : t_(tokens), origin_(origin), allow_exports_(allow_exports) {}

    // The bracket counts belong to this loop alone: the statement parsers never touch them. A
    // parser must therefore either consume a bracket pair completely or return an index before its
    // opening bracket, otherwise the counts drift and later statements are missed. Every parser
    // returns an index past the keyword, which guarantees progress.
    void run() {
        std::size_t paren = 0;
        std::size_t bracket = 0;
        std::size_t i = 0;
        while (i < t_.size()) {
            const Token& tok = t_[i];
            if (starts_statement(i, paren, bracket)) {
                const bool is_import = tok.text == "import";
                try {
                    i = is_import ? import_statement(i) : export_statement(i);
                } catch (const StatementError& e) {
                    problems_.emplace_back(std::in_place_type<module_problem::Syntax>,
                                           module_problem::Syntax{e.message, origin_, tok.line});
                    // The throw came before the assignment to `i`, so it still points at the
                    // keyword. Stepping over just that word lets the ordinary walk count the
                    // brackets of the broken statement and find the next one.
                    i = i + 1;
                }
                continue;
            }
            // The kind is checked because a string token whose text is "(" must not count as a
            // bracket.
            if (tok.kind == TokKind::Punct && tok.text.size() == 1) {
                switch (tok.text[0]) {
                    case '(':
                        ++paren;
                        break;
                    case ')':
                        // A stray ")" leaves the count at 0. Letting the unsigned value wrap would
                        // make it huge, and no later statement would be recognized.
                        paren -= paren > 0 ? 1 : 0;
                        break;
                    case '[':
                        ++bracket;
                        break;
                    case ']':
                        bracket -= bracket > 0 ? 1 : 0;
                        break;
                    default:
                        break;
                }
            }
            ++i;
        }
    }

    // Callable only on an rvalue because it moves the members out. Any recorded problem wins over
    // the scan, so callers never see a partial result.
    std::variant<ModuleScan, std::vector<ModuleProblem>> result() && {
        if (!problems_.empty()) return std::move(problems_);
        return std::move(scan_);
    }

  private:
    const Token* at(std::size_t i) const { return i < t_.size() ? &t_[i] : nullptr; }
    bool is_punct(std::size_t i, std::string_view p) const {
        return i < t_.size() && t_[i].kind == TokKind::Punct && t_[i].text == p;
    }
    bool is_ident(std::size_t i) const { return i < t_.size() && t_[i].kind == TokKind::Identifier; }
    bool is_ident(std::size_t i, std::string_view w) const { return is_ident(i) && t_[i].text == w; }
    bool is_string(std::size_t i) const { return i < t_.size() && t_[i].kind == TokKind::String; }

    // Decides whether the word at `i` opens a statement rather than serving as a name. `depth`
    // comes from the tokenizer, while the parenthesis and bracket counts come from run().
    bool starts_statement(std::size_t i, std::size_t paren, std::size_t bracket) const {
        const Token& tok = t_[i];
        if (tok.kind != TokKind::Identifier || (tok.text != "import" && tok.text != "export")) return false;
        if (tok.depth != 0 || paren != 0 || bracket != 0) return false;
        // `x.import` and `x?.export` are property names. The test of `i` keeps `i - 1` from
        // wrapping at the first token.
        if (i > 0 && (is_punct(i - 1, ".") || is_punct(i - 1, "?."))) return false;
        // Excludes an object key such as `{ import: 1 }`, recognized by the ":" after it and the
        // "{" or "," before it.
        if (is_punct(i + 1, ":") && i > 0 && (is_punct(i - 1, "{") || is_punct(i - 1, ","))) return false;
        return true;
    }

    // Serves imports and re-exports alike. A valid name is listed once, in order of first
    // appearance; an invalid one is reported at each occurrence. It does not throw, so the
    // statement is still recorded and the walk goes on behind it.
    void record_module_name(std::string_view module, std::uint32_t line) {
        if (is_valid_object_name(SpecKind::TestModule, module)) {
            if (seen_.insert(std::string(module)).second) scan_.modules.emplace_back(module);
        } else {
            problems_.emplace_back(std::in_place_type<module_problem::InvalidModuleName>,
                                   module_problem::InvalidModuleName{std::string(module), origin_, line});
        }
    }

    // The module string at `i` after "from"; moves `i` past it and a directly following ";".
    std::string_view module_after_from(std::size_t& i) const {
        if (!is_string(i)) throw StatementError{"expected module name string after 'from'"};
        const std::string_view module = t_[i].text;
        ++i;
        if (is_punct(i, ";")) ++i;
        return module;
    }

    // Parses the import whose keyword is at `k` and returns the index after its last token.
    // Nothing is recorded until the whole statement has parsed, so a throw leaves the scan
    // unchanged.
    std::size_t import_statement(std::size_t k) {
        const Token& kw = t_[k];
        std::size_t i = k + 1;
        // `import(...)` and `import.meta` are expressions and are not recorded. Returning the
        // index of the "(" itself lets run() count it.
        if (is_punct(i, "(") || is_punct(i, ".")) return k + 1;
        if (i >= t_.size())
            throw StatementError{"expected import bindings ({ ... }, * as ns, or default identifier)"};
        ModuleImport rec;
        rec.start = kw.start;
        rec.line = kw.line;
        // `import "m";` has no bindings and no `from`.
        if (is_string(i)) {
            rec.module = t_[i].text;
            ++i;
            if (is_punct(i, ";")) ++i;
        } else {
            if (is_ident(i)) {
                rec.bindings.push_back(ImportBinding{BindingKind::Default, {}, std::string(t_[i].text)});
                ++i;
                // After a default name and a comma, a braced list or a namespace may follow:
                // `import a, { b } from "m"` yields a Default binding and a Named one.
                if (is_punct(i, ",")) i = import_clause(i + 1, rec.bindings);
            } else {
                i = import_clause(i, rec.bindings);
            }
            if (!is_ident(i, "from")) throw StatementError{"expected 'from' in import statement"};
            ++i;
            rec.module = module_after_from(i);
        }
        // `i` is already past an optional ";", so the token before it is the last one of the
        // statement either way.
        rec.end = t_[i - 1].end;
        // Must come before the next line, which moves `rec` and its module name away.
        record_module_name(rec.module, kw.line);
        scan_.imports.push_back(std::move(rec));
        return i;
    }

    // Appends the bindings of a `{ ... }` or `* as ns` clause to `out` and returns the index after
    // it. `{ a, b as c }` gives the pairs a/a and b/c. An empty list and a trailing comma are
    // accepted, because "}" is tested at the top of each round.
    std::size_t import_clause(std::size_t i, std::vector<ImportBinding>& out) const {
        if (is_punct(i, "{")) {
            ++i;
            while (true) {
                if (is_punct(i, "}")) return i + 1;
                if (!is_ident(i)) throw StatementError{"expected exported name in import { ... }"};
                ImportBinding b{BindingKind::Named, std::string(t_[i].text), std::string(t_[i].text)};
                ++i;
                if (is_ident(i, "as")) {
                    if (!is_ident(i + 1)) throw StatementError{"expected local identifier after 'as'"};
                    b.local = t_[i + 1].text;
                    i += 2;
                }
                out.push_back(std::move(b));
                if (is_punct(i, "}")) return i + 1;
                if (!is_punct(i, ",")) throw StatementError{"expected ',' or '}' in import { ... }"};
                ++i;
            }
        }
        if (is_punct(i, "*")) {
            if (!is_ident(i + 1, "as")) throw StatementError{"expected 'as' after '*' in import statement"};
            if (!is_ident(i + 2)) throw StatementError{"expected identifier after '* as'"};
            out.push_back(ImportBinding{BindingKind::Namespace, {}, std::string(t_[i + 2].text)});
            return i + 3;
        }
        throw StatementError{"expected import bindings ({ ... }, * as ns, or default identifier)"};
    }

    // After a statement's last form token at `i - 1`: a ";" at `i` belongs to it.
    std::size_t take_statement_end(std::size_t& i) const {
        if (is_punct(i, ";")) return t_[i++].end;
        return t_[i - 1].end;
    }

    // Parses the export whose keyword is at `k` and returns where the walk resumes. Lists and
    // re-exports are consumed whole and their range runs to the end of the statement. For
    // declarations and defaults only the leading words are consumed and ranged, and run() walks
    // the remaining code.
    std::size_t export_statement(std::size_t k) {
        const Token& kw = t_[k];
        // Reported without a throw, so each forbidden export gives one problem. The rest of the
        // statement is not parsed here, and a module it names is not recorded.
        if (!allow_exports_) {
            problems_.emplace_back(std::in_place_type<module_problem::ExportNotAllowed>,
                                   module_problem::ExportNotAllowed{kw.line});
            return k + 1;
        }
        ModuleExport rec;
        rec.start = kw.start;
        rec.line = kw.line;
        std::size_t i = k + 1;
        std::size_t resume = 0;
        const Token* next = at(i);
        if (next == nullptr) throw StatementError{"unsupported export syntax"};
        if (is_punct(i, "{")) {
            std::vector<ExportSpecifier> specs;
            ++i;
            while (true) {
                if (is_punct(i, "}")) break;
                if (!is_ident(i)) throw StatementError{"expected identifier in export { ... }"};
                ExportSpecifier s{std::string(t_[i].text), std::string(t_[i].text)};
                ++i;
                if (is_ident(i, "as")) {
                    if (!is_ident(i + 1))
                        throw StatementError{"expected identifier after 'as' in export { ... }"};
                    s.exported = t_[i + 1].text;
                    i += 2;
                }
                specs.push_back(std::move(s));
                if (is_punct(i, "}")) break;
                if (!is_punct(i, ",")) throw StatementError{"expected ',' or '}' in export { ... }"};
                ++i;
            }
            ++i;  // the "}"
            if (is_ident(i, "from")) {
                ++i;
                if (!is_string(i)) throw StatementError{"expected module name string after 'from'"};
                std::string module(t_[i].text);
                ++i;
                rec.end = take_statement_end(i);
                // The name is recorded before the next line moves the string into the form.
                record_module_name(module, kw.line);
                rec.form = export_form::ReexportList{std::move(module), std::move(specs)};
            } else {
                rec.end = take_statement_end(i);
                rec.form = export_form::List{std::move(specs)};
            }
            resume = i;
        } else if (is_punct(i, "*")) {
            ++i;
            std::optional<std::string> name;
            if (is_ident(i, "as")) {
                if (!is_ident(i + 1)) throw StatementError{"expected identifier after 'export * as'"};
                name = std::string(t_[i + 1].text);
                i += 2;
            }
            if (!is_ident(i, "from")) throw StatementError{"expected 'from' in export * statement"};
            ++i;
            std::string module(module_after_from(i));
            rec.end = t_[i - 1].end;
            record_module_name(module, kw.line);
            if (name) {
                rec.form = export_form::ReexportNamespace{std::move(module), std::move(*name)};
            } else {
                rec.form = export_form::ReexportAll{std::move(module)};
            }
            resume = i;
        } else if (is_ident(i, "const") || is_ident(i, "let") || is_ident(i, "var")) {
            std::vector<std::string> names;
            std::size_t j = i + 1;
            // Collects the names of all declarators. In `export const a = f(1, 2), { b, c: [d] } =
            // x;` the comma inside the call is nested and skipped, the next one starts the second
            // declarator, and the names are a, b and d.
            while (true) {
                j = binding_pattern(j, names, 0);
                j = skip_initializer(j);
                if (!is_punct(j, ",")) break;
                ++j;
            }
            // Reached by patterns that bind nothing, such as `export const {} = x`.
            if (names.empty()) throw StatementError{"expected binding name in export declaration"};
            rec.form = export_form::Declaration{std::move(names)};
            // The range covers just the word `export`; the declaration lies outside it.
            rec.end = kw.end;
            // `j` was only a lookahead. Resuming right after `const`, `let` or `var` makes run()
            // walk the declarators again and count their brackets itself.
            resume = i + 1;
        } else if (is_ident(i, "function") || is_ident(i, "class")) {
            if (!is_ident(i + 1)) throw StatementError{"expected identifier in exported declaration"};
            rec.form = export_form::Declaration{{std::string(t_[i + 1].text)}};
            rec.end = kw.end;
            resume = i + 1;
        } else if (is_ident(i, "default")) {
            // The range ends with the word `default`, so the exported expression or declaration
            // stays outside it.
            rec.end = t_[i].end;
            if ((is_ident(i + 1, "function") || is_ident(i + 1, "class")) && is_ident(i + 2)) {
                rec.form = export_form::DefaultNamed{std::string(t_[i + 2].text)};
                resume = i + 2;
            } else {
                rec.form = export_form::DefaultExpression{};
                resume = i + 1;
            }
        } else {
            throw StatementError{"unsupported export syntax"};
        }
        scan_.exports.push_back(std::move(rec));
        return resume;
    }

    // Appends the names bound by the pattern at `i`, in source order, and returns the index after
    // it; a default value that follows is left to the caller. The depth limit bounds the
    // recursion, so deeply nested input ends in a StatementError instead of exhausting the stack.
    std::size_t binding_pattern(std::size_t i, std::vector<std::string>& names, std::size_t depth) const {
        if (depth >= max_binding_pattern_depth)
            throw StatementError{"destructuring pattern nested too deeply"};
        if (is_ident(i)) {
            names.emplace_back(t_[i].text);
            return i + 1;
        }
        if (is_punct(i, "[")) {
            ++i;
            while (true) {
                if (i >= t_.size()) throw StatementError{"unterminated destructuring array pattern"};
                if (is_punct(i, "]")) return i + 1;
                // A hole binds nothing: `[, a]` yields only a.
                if (is_punct(i, ",")) {
                    ++i;
                    continue;
                }
                if (is_punct(i, "...")) ++i;
                // Skips a default as in `[a = 1, b]`, stopping on the "," or "]" that the
                // following tests expect.
                i = skip_initializer(binding_pattern(i, names, depth + 1));
                if (is_punct(i, ",")) {
                    ++i;
                } else if (is_punct(i, "]")) {
                    return i + 1;
                } else {
                    throw StatementError{"expected ',' or ']' in destructuring pattern"};
                }
            }
        }
        if (is_punct(i, "{")) {
            ++i;
            while (true) {
                if (i >= t_.size()) throw StatementError{"unterminated destructuring object pattern"};
                if (is_punct(i, "}")) return i + 1;
                if (is_punct(i, "...")) {
                    i = binding_pattern(i + 1, names, depth + 1);
                } else if (is_ident(i)) {
                    // In `{ a: b }` the key a is not a binding, only b is; in `{ a }` the key is
                    // also the name.
                    if (is_punct(i + 1, ":")) {
                        i = binding_pattern(i + 2, names, depth + 1);
                    } else {
                        names.emplace_back(t_[i].text);
                        ++i;
                    }
                } else if (is_string(i)) {
                    if (!is_punct(i + 1, ":"))
                        throw StatementError{"expected ':' after string property in destructuring"};
                    i = binding_pattern(i + 2, names, depth + 1);
                } else if (is_punct(i, "[")) {
                    // Finds the end of a computed key by counting brackets: in `{ [k[0]]: v }` the
                    // count goes 1, 2, 1, 0. It starts on a "[", so the decrement cannot wrap. If
                    // the tokens run out, `i` passes the end and the bounds-checked test for ":"
                    // throws.
                    std::size_t nest = 0;
                    while (i < t_.size()) {
                        if (is_punct(i, "[")) {
                            ++nest;
                        } else if (is_punct(i, "]") && --nest == 0) {
                            break;
                        }
                        ++i;
                    }
                    ++i;
                    if (!is_punct(i, ":"))
                        throw StatementError{"expected ':' after computed property in destructuring"};
                    i = binding_pattern(i + 1, names, depth + 1);
                } else {
                    throw StatementError{"expected property name in destructuring pattern"};
                }
                i = skip_initializer(i);
                if (is_punct(i, "}")) return i + 1;
                if (!is_punct(i, ",")) throw StatementError{"expected ',' or '}' in destructuring pattern"};
                ++i;
            }
        }
        throw StatementError{"expected identifier or destructuring pattern"};
    }

    // Tells whether a line break after `t` may end an expression. After a word such as `typeof` or
    // `new` an operand must still come, so the next line belongs to it.
    static bool can_end_expression(const Token& t) {
        if (t.kind == TokKind::Identifier) {
            return !is_word(t.text, {"in", "of", "new", "void", "throw", "return", "typeof", "instanceof"});
        }
        if (t.kind == TokKind::Punct) return t.text == ")" || t.text == "]" || t.text == "}";
        return true;
    }

    // Tells whether a token at the start of a line carries on the expression before it, as "("
    // does when `f` is followed by `(1)` on the next line. "?." is tested apart because the list
    // covers single characters.
    static bool continues_expression(const Token& t) {
        if (t.kind != TokKind::Punct) return false;
        if (t.text == "?.") return true;
        return t.text.size() == 1 &&
               std::string_view("&(*+,-./:<=>?[|").find(t.text[0]) != std::string_view::npos;
    }

    // Returns `i` unchanged unless it is at "=", so callers need not check for a default first.
    // Otherwise returns the index of the token that ends the expression, without consuming it, or
    // the token count at the end of the input.
    std::size_t skip_initializer(std::size_t i) const {
        if (!is_punct(i, "=")) return i;
        ++i;
        std::size_t nest = 0;
        for (; i < t_.size(); ++i) {
            const Token& tok = t_[i];
            // Tested before the nesting is updated, so the "]" or "}" of an enclosing pattern
            // stops the skip and stays for binding_pattern to read.
            if (nest == 0) {
                if (tok.kind == TokKind::Punct && tok.text.size() == 1 &&
                    (tok.text[0] == ',' || tok.text[0] == ';' || tok.text[0] == ']' || tok.text[0] == '}')) {
                    break;
                }
                const Token& before = t_[i - 1];
                // Approximates automatic semicolon insertion, outside brackets only. With `a = 1`
                // and `b()` on the next line, 1 can end an expression and b does not continue one,
                // so the skip stops at b. With `a =` and `1` on the next line, "=" cannot end one
                // and the skip goes on. `i - 1` is at least the "=", so it is a valid index.
                if (tok.line > before.line && can_end_expression(before) && !continues_expression(tok)) break;
            }
            if (tok.kind == TokKind::Punct && tok.text.size() == 1) {
                const char c = tok.text[0];
                if (c == '(' || c == '[' || c == '{') {
                    ++nest;
                } else if ((c == ')' || c == ']' || c == '}') && nest > 0) {
                    // An unmatched ")" is passed over without lowering the count below 0.
                    --nest;
                }
            }
        }
        return i;
    }

    const LargeVector<Token>& t_;
    const std::optional<ProblemOrigin>& origin_;
    bool allow_exports_;
    ModuleScan scan_;
    std::vector<ModuleProblem> problems_;
    // The names already in `scan_.modules`; the vector keeps their order, this set makes the
    // duplicate test cheap.
    std::unordered_set<std::string> seen_;
};

}  // namespace

std::variant<ModuleScan, std::vector<ModuleProblem>> scan_js_module(
    std::string_view text, const std::optional<ProblemOrigin>& origin, bool allow_exports) {
    LargeVector<Token> tokens;
    // Reserves one token per four bytes of text, so 4000 bytes make room for 1000 tokens.
    tokens.reserve(text.size() / 4);
    // Must stay alive with `tokens` until the walk is over. A deque does not move its existing
    // strings when more are appended at its end.
    std::deque<std::string> arena;
    constexpr js::TokenRules module_rules{.strict = true, .spread = true, .default_before_regex = true};
    // Without a complete token list there is nothing to walk, so this problem is the only one
    // returned.
    if (auto problem = js::tokenize(text, module_rules, tokens, arena)) {
        std::vector<ModuleProblem> problems;
        problems.emplace_back(std::in_place_type<module_problem::Syntax>,
                              module_problem::Syntax{problem->message, origin, problem->line});
        return problems;
    }
    Walker walker(tokens, origin, allow_exports);
    walker.run();
    return std::move(walker).result();
}

// Errs towards true: a script that cannot be scanned counts as importing, and so does one with a
// top-level `export`, since exports are disallowed here. A script whose only import is a dynamic
// `import(...)` gives false, because the scan does not record those.
bool script_imports_modules(const Test& test) {
    if (!test.imports.empty()) return true;
    const auto scan = scan_js_module(test.script, std::nullopt, false);
    const auto* ok = std::get_if<ModuleScan>(&scan);
    return ok == nullptr || !ok->imports.empty();
}

}  // namespace cv::spec
