/*
 * Checks a test script and returns messages with codes. check_script first compiles the text; a
 * syntax error ends the check there, and otherwise the script is split into tokens that TokenRules
 * walks once, looking at the words and their neighbours. Findings go to two lists, one for script
 * faults and one for reserved key chords, because they get different codes at the end.
 * check_test_script gives the same result as bare texts. The rules see tokens and not values, so a
 * name or key that a script computes at run time mostly goes unreported.
 */
#include "cv-runner/check.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <span>

#include "cv-core/text.hpp"
#include "cv-runner/engine.hpp"

namespace cv::runner {
namespace {

using K = ScriptTokenKind;

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

bool contains(const std::vector<std::string>& list, std::string_view s) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Lives for one walk over the tokens. It keeps references to the tokens, the context and both
// output lists, so all of them must outlive it.
class TokenRules {
  public:
    TokenRules(const ScriptTokens& tokens, const std::optional<ScriptContext>& context, TestKind kind,
               std::vector<std::string>& plain, std::vector<std::string>& coded)
        : t_(tokens), decl_(tokens), context_(context), kind_(kind), plain_(plain), coded_(coded) {}

    void run() {
        for (std::size_t i = 0; i < t_.size(); ++i) {
            if (t_[i].kind == K::Word) word(i);
        }
    }

  private:
    bool punct(std::size_t i, std::string_view p) const { return is_punct_at(t_, i, p); }
    bool word_at(std::size_t i) const { return i < t_.size() && t_[i].kind == K::Word; }
    bool member_dot(std::size_t i) const { return punct(i, ".") || punct(i, "?."); }

    void word(std::size_t i) {
        // A word after a dot is a member name, so obj.fetch is not the global fetch. The operation
        // after the dot of app is read from the word app itself.
        if (i > 0 && member_dot(i - 1)) return;
        // The token before is needed as well as the colon: in { fetch: 1 } the word is a key, but
        // in a ? fetch : b it is a use.
        const bool is_key = punct(i + 1, ":") && i > 0 && (punct(i - 1, "{") || punct(i - 1, ","));
        const std::string& w = t_[i].text;
        const std::uint32_t line = t_[i].line;
        if (one_of(w, {"cy", "page", "browser", "puppeteer", "playwright", "driver"})) {
            // Reported only when used as an object or a call, and not when the script declares the
            // name earlier, as it may for a helper called page.
            if ((punct(i + 1, ".") || punct(i + 1, "(")) && !decl_.declared_before(i, false)) {
                plain_.push_back(
                    fmt::format("line {}: {} is not defined: test scripts use the test API, app.* "
                                "(app.click({{ role: \"button\", name: \"\u2026\" }}); see "
                                "/catalog/test/api.d.ts)",
                                line, w));
            }
        } else if (w == "async" || w == "await") {
            plain_.push_back(
                fmt::format("line {}: {} is not supported; the test API is synchronous", line, w));
        } else if (w == "import" || w == "export") {
            plain_.push_back(fmt::format("line {}: modules are not available in test scripts", line));
        } else if (w == "console") {
            if (punct(i + 1, ".") && word_at(i + 2) && t_[i + 2].text != "log") {
                plain_.push_back(fmt::format("line {}: console.{} is not available; use console.log or print",
                                             line, t_[i + 2].text));
            }
        } else if (w == "params") {
            // Without a context the parameter names are unknown, so nothing can be judged.
            if (!is_key && context_ && !decl_.declared_before(i, true)) params(i);
        } else if (w == "app") {
            app(i);
        } else if (!is_key && std::find(unavailable_globals.begin(), unavailable_globals.end(), w) !=
                                  unavailable_globals.end()) {
            plain_.push_back(fmt::format("line {}: {} is not available in test scripts", line, w));
        }
    }

    void params(std::size_t i) {
        const std::string* name = nullptr;
        if (member_dot(i + 1) && word_at(i + 2)) {
            name = &t_[i + 2].text;
        } else if (punct(i + 1, "[") && i + 2 < t_.size() && t_[i + 2].kind == K::Str && punct(i + 3, "]")) {
            name = &t_[i + 2].text;
        }
        // The name is still null for a computed access such as params[key], which is left
        // unreported.
        if (name != nullptr && !contains(context_->params, *name)) {
            plain_.push_back(
                fmt::format("line {}: params.{} is not a parameter of this test", t_[i].line, *name));
        }
    }

    void app(std::size_t i) {
        const std::uint32_t line = t_[i].line;
        // With brackets the operation's name could be computed, so even app["click"] is refused.
        if (punct(i + 1, "[")) {
            plain_.push_back(fmt::format("line {}: dynamic access to app is not allowed", line));
            return;
        }
        if (!member_dot(i + 1) || !word_at(i + 2)) return;
        const std::string& op = t_[i + 2].text;
        const ApiOperation* known = find_operation(op);
        if (known == nullptr)
            plain_.push_back(fmt::format("line {}: app.{} is not part of the test API", line, op));
        // These names must match the entries marked BrowserOnly and DesktopOnly in api_operations,
        // since the kinds field is not read here. For TestKind::Unknown neither message is given.
        if (kind_ == TestKind::Desktop &&
            one_of(op, {"upload", "cookies", "navigate", "closePage", "expectUrl", "answerDialogs"})) {
            plain_.push_back(fmt::format("line {}: app.{} is for browser tests", line, op));
        } else if (kind_ == TestKind::Browser && op == "dismissWindows") {
            plain_.push_back(fmt::format("line {}: app.{} is for desktop tests", line, op));
        }
        // i is app, i + 1 the dot and i + 2 the operation, so a call has its parenthesis at i + 3
        // and its first argument at i + 4. A mere mention without a call ends here.
        const std::size_t paren = i + 3;
        if (!punct(paren, "(")) return;
        const std::vector<std::string>* files = context_ ? &context_->files : nullptr;
        if (known != nullptr && known->selector_args > 0) {
            const std::vector<TokenRange> args = split_call_arguments(t_, paren);
            // Stops at the smaller of the two counts: app.drag(a) has one argument to check though
            // the table says 2.
            for (std::size_t a = 0; a < known->selector_args && a < args.size(); ++a) {
                check_selector_argument(t_, args[a], line, op, kind_, files, plain_);
            }
        }
        if (op == "click") click_button(paren, line);
        if (context_ && (op == "expectImage" || (op == "upload" && kind_ != TestKind::Desktop))) {
            for (const std::string& name : second_argument_strings(t_, paren)) {
                if (!contains(context_->files, name)) {
                    plain_.push_back(
                        fmt::format("line {}: {} is not one of the test's files", line, quoted(name)));
                }
            }
        }
        // The key is judged only when the first argument is a lone string; in press("Alt+" + k) a
        // plus follows, and the chord is not known.
        if (kind_ == TestKind::Desktop && op == "press" && i + 4 < t_.size() && t_[i + 4].kind == K::Str &&
            (punct(i + 5, ",") || punct(i + 5, ")"))) {
            if (const auto chord = check_reserved_chord(t_[i + 4].text)) {
                coded_.push_back(
                    fmt::format("line {}: press: {}; desktop tests send keys to the app only", line, *chord));
            }
        }
        if (op == "assert" && is_literal_condition(t_, paren)) {
            plain_.push_back(fmt::format(
                "line {}: app.assert with a literal condition never fails; assert on a value, e.g. "
                "app.assert(app.find({{ text: \"monatlich\" }}), \"price missing\")",
                line));
        }
    }

    void click_button(std::size_t paren, std::uint32_t line) {
        const std::vector<TokenRange> args = split_call_arguments(t_, paren);
        if (args.size() < 2) return;
        const TokenRange second = args[1];
        // The range ends one past its last token. The closing brace must be that last token, or
        // the argument is a larger expression that merely begins with an object.
        if (!punct(second.first, "{") || find_matching_close(t_, second.first) != second.second - 1) return;
        const auto button = object_string_value(t_, second.first, "button");
        if (button && !one_of(*button, {"left", "right", "middle"})) {
            plain_.push_back(
                fmt::format("line {}: click: unknown button {} (expected \"left\", \"right\", or \"middle\")",
                            line, quoted(*button)));
        }
    }

    const ScriptTokens& t_;
    Declarations decl_;
    const std::optional<ScriptContext>& context_;
    TestKind kind_;
    std::vector<std::string>& plain_;
    std::vector<std::string>& coded_;
};

std::vector<ScriptMessage> with_code(std::vector<std::string> texts, std::string_view code) {
    std::vector<ScriptMessage> out;
    out.reserve(texts.size());
    for (std::string& t : texts) out.push_back(ScriptMessage{std::move(t), code});
    return out;
}

}  // namespace

std::optional<std::string> check_reserved_chord(std::string_view key) {
    std::vector<std::string> parts;
    // Splitting a lone + would give two empty parts, so it is kept as the key itself.
    if (trim_unicode(key) == "+") {
        parts.emplace_back("+");
    } else {
        std::size_t from = 0;
        while (true) {
            const std::size_t plus = key.find('+', from);
            // At the last part plus is npos, and substr cuts the huge length down to the rest of
            // the text.
            parts.push_back(ascii_lower(trim_unicode(key.substr(from, plus - from))));
            if (plus == std::string_view::npos) break;
            from = plus + 1;
        }
    }
    // The last part is the key and those before it the modifiers. The list has at least one entry,
    // so size() - 1 cannot wrap.
    const std::string& k = parts.back();
    const std::span<const std::string> mods(parts.data(), parts.size() - 1);
    auto has = [&](auto pred) { return std::any_of(mods.begin(), mods.end(), pred); };
    auto is_os = [](const std::string& p) { return one_of(p, {"os", "win", "meta", "super"}); };
    auto is_control = [](const std::string& p) { return one_of(p, {"control", "ctrl", "controlormeta"}); };
    auto is_alt = [](const std::string& p) { return p == "alt"; };
    // An OS key counts alone or as a modifier. Ctrl+Alt+Del splits into the key del and the
    // modifiers ctrl and alt and is reserved; Ctrl+Del lacks alt and passes.
    const bool reserved =
        is_os(k) || has(is_os) || (one_of(k, {"esc", "escape"}) && (has(is_control) || has(is_alt))) ||
        (k == "tab" && has(is_alt)) || (one_of(k, {"del", "delete"}) && has(is_control) && has(is_alt));
    if (!reserved) return std::nullopt;
    return fmt::format("{} goes to the Windows shell, not the app", quoted(key));
}

void check_script_tokens(const ScriptTokens& tokens, const std::optional<ScriptContext>& context,
                         TestKind kind, std::vector<std::string>& plain, std::vector<std::string>& coded) {
    TokenRules(tokens, context, kind, plain, coded).run();
}

std::vector<ScriptMessage> check_script(std::string_view script, const std::optional<ScriptContext>& context,
                                        TestKind kind) {
    auto tokenized = [&] { return tokenize_script(script); };
    if (const auto failure = compile_check(script)) {
        std::vector<std::string> out;
        out.push_back(failure->line ? fmt::format("line {}: syntax error: {}", *failure->line, failure->text)
                                    : fmt::format("syntax error: {}", failure->text));
        const auto tokens = tokenized();
        if (const auto* list = std::get_if<ScriptTokens>(&tokens)) {
            // An async or await can be what broke the compile, so the first one found adds a hint;
            // one is enough.
            for (const ScriptToken& t : *list) {
                if (t.kind == K::Word && (t.text == "async" || t.text == "await")) {
                    out.push_back(
                        fmt::format("line {}: the test API is synchronous: no async or await "
                                    "(app.click(sel), not await page.click(sel); see /catalog/test/api.d.ts)",
                                    t.line));
                    break;
                }
            }
        }
        return with_code(std::move(out), kScriptCode);
    }
    const auto tokens = tokenized();
    if (const auto* error = std::get_if<TokenizeError>(&tokens)) {
        return with_code({fmt::format("line {}: {}", error->line, error->message)}, kScriptCode);
    }
    std::vector<std::string> plain;
    std::vector<std::string> coded;
    check_script_tokens(std::get<ScriptTokens>(tokens), context, kind, plain, coded);
    // Removes repeats that stand next to each other, such as two uses of fetch on one line. The
    // line number is part of the text, so uses on other lines stay.
    plain.erase(std::unique(plain.begin(), plain.end()), plain.end());
    std::vector<ScriptMessage> out = with_code(std::move(plain), kScriptCode);
    // These follow all the plain messages, so the result as a whole is not sorted by line.
    for (std::string& c : coded) out.push_back(ScriptMessage{std::move(c), kDesktopShellKeyCode});
    return out;
}

std::vector<std::string> check_test_script(std::string_view script, const std::vector<std::string>& params,
                                           const std::vector<std::string>& files, TestKind kind) {
    std::vector<std::string> out;
    // The context is set even when both lists are empty, so a use of params.x is then reported as
    // unknown.
    for (ScriptMessage& m : check_script(script, ScriptContext{params, files}, kind))
        out.push_back(std::move(m.text));
    return out;
}

}  // namespace cv::runner
