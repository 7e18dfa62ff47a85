/*
 * Parses the Logstash config language into an LsclConfig tree and reports where a text stops
 * fitting it. Parser works by recursive descent with backtracking: a method tries one form at
 * pos_, and on a mismatch its caller can try another from the same place. Mismatches are not
 * thrown but noted by record(), which keeps the furthest offset and what was expected there.
 * parse_lscl runs the parser, turns leftover text into one error made from those notes, and then
 * has check_lscl_items go over each section. Nesting past the limit is what leaves the parser as
 * an exception.
 */
#include "cv-lscl/parse.hpp"

#include <algorithm>

#include "cv-core/line_column.hpp"
#include "cv-core/text.hpp"

namespace cv::lscl {

// The base class is built before the members, so it reads `message` before reason_ takes it by
// move. reason() style access thus has the text without the position.
LsclParseError::LsclParseError(std::string message, std::uint64_t line, std::uint64_t column)
    : Error(message + " at line " + std::to_string(line) + ", column " + std::to_string(column)),
      reason_(std::move(message)),
      line_(line),
      column_(column) {}

// Output leaves the switch by `break` and shares the final return, so the function returns a value
// on every path.
std::string_view section_name(LsclSectionKind kind) {
    switch (kind) {
        case LsclSectionKind::Input:
            return "input";
        case LsclSectionKind::Filter:
            return "filter";
        case LsclSectionKind::Output:
            break;
    }
    return "output";
}

// Works out line and column from a byte offset, so `text` must be the whole text the offset was
// counted in, not a part of it.
LsclParseError lscl_error_at(std::string_view text, std::uint64_t offset, std::string message) {
    const LineColumn at = line_column_at(text, offset);
    return LsclParseError(std::move(message), at.line, at.column);
}

// Decodes the content between the quotes. With `escapes` off it is returned as written,
// backslashes included. With it on, a backslash followed by t becomes a tab, while an unknown pair
// such as \d keeps both characters, which leaves regular expressions like \d+ as they were.
std::string unescape_lscl_string(std::string_view content, bool escapes) {
    if (!escapes) return std::string(content);
    std::string out;
    out.reserve(content.size());
    for (std::size_t i = 0; i < content.size(); ++i) {
        // A backslash at the very end has nothing to escape and is copied like an ordinary
        // character.
        if (content[i] != '\\' || i + 1 == content.size()) {
            out += content[i];
            continue;
        }
        if (const auto plain = one_char_escape(content[i + 1], "\\\"'nrt0")) {
            out += *plain;
            // Skips the second character of the pair. For two backslashes followed by n this
            // yields one backslash and a plain n, not a line feed.
            ++i;
            continue;
        }
        out += '\\';  // the next character is copied on its own
    }
    return out;
}

namespace {

// Ends the whole parse: a level past the depth limit.
struct TooDeep {
    std::uint64_t offset;
};

bool is_ws(char c) {
    return c == ' ' || c == '\t' || c == '\n' || c == '\r';
}
// Wider than a word byte: a name may hold hyphens and begin with a digit, a bareword may not.
bool is_name_byte(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}
bool is_word_start(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_';
}
bool is_word_byte(char c) {
    return is_word_start(c) || (c >= '0' && c <= '9');
}
bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Every item a failure can expect, as the error message names it.
constexpr std::string_view kItems[] = {
    "\"#\"",    "\"{\"",     "\"}\"",        "\"[\"",        "\"]\"",      "\"(\"",         "\")\"",
    "\",\"",    "\"/\"",     "\"!\"",        "\"=>\"",       "\"if\"",     "\"else\"",      "\"in\"",
    "\"not \"", "\"-\"",     "\"input\"",    "\"filter\"",   "\"output\"", "\"and\"",       "\"or\"",
    "\"xor\"",  "\"nand\"",  "\"==\"",       "\"!=\"",       "\"<=\"",     "\">=\"",        "\"<\"",
    "\">\"",    "\"=~\"",    "\"!~\"",       "[ \\t\\r\\n]", "[\\n]",      "[A-Za-z0-9_-]", "'\"'",
    "\"'\"",    "[A-Za-z_]", "[A-Za-z0-9_]", "[0-9]",        "[^\\]\\[,]", "'/'",           "end of input",
};
// An item's index in the table is its bit in expected_, so a 65th entry would have no bit to use.
static_assert(std::size(kItems) <= 64, "the expected items are kept as bits of one word");

using Item = std::uint8_t;

// Looks an item up at compile time. A text missing from the table reaches the throw, which a
// consteval call cannot evaluate, so a misspelled item stops the build.
consteval Item item(std::string_view text) {
    for (std::size_t i = 0; i < std::size(kItems); ++i)
        if (kItems[i] == text) return static_cast<Item>(i);
    throw "not an expected item";
}

// A fixed text to match, paired with the item to record when it is not there.
struct Lit {
    std::string_view text;
    Item expected;
};

// Finds the item by putting quotes around the text: "=>" is looked up with its quotes as part of
// the entry. A new literal therefore needs a quoted entry in kItems as well.
#define CV_LIT(name, s) constexpr Lit name{s, item("\"" s "\"")};
CV_LIT(kHash, "#")
CV_LIT(kOpenBrace, "{")
CV_LIT(kCloseBrace, "}")
CV_LIT(kOpenBracket, "[")
CV_LIT(kCloseBracket, "]")
CV_LIT(kOpenParen, "(")
CV_LIT(kCloseParen, ")")
CV_LIT(kComma, ",")
CV_LIT(kSlash, "/")
CV_LIT(kBang, "!")
CV_LIT(kArrow, "=>")
CV_LIT(kIf, "if")
CV_LIT(kElse, "else")
CV_LIT(kIn, "in")
CV_LIT(kNot, "not ")
CV_LIT(kMinus, "-")
CV_LIT(kInput, "input")
CV_LIT(kFilter, "filter")
CV_LIT(kOutput, "output")
CV_LIT(kAnd, "and")
CV_LIT(kOr, "or")
CV_LIT(kXor, "xor")
CV_LIT(kNand, "nand")
CV_LIT(kEq, "==")
CV_LIT(kNe, "!=")
CV_LIT(kLe, "<=")
CV_LIT(kGe, ">=")
CV_LIT(kLt, "<")
CV_LIT(kGt, ">")
CV_LIT(kMatch, "=~")
CV_LIT(kNoMatch, "!~")
#undef CV_LIT

constexpr Lit kSectionLits[] = {kInput, kFilter, kOutput};
constexpr Lit kBoolOps[] = {kAnd, kOr, kXor, kNand};
// The two-character operators stand before < and >, as first_lit takes the first match. With < in
// front, `<=` would match as < and leave a stray = behind.
constexpr Lit kCompareOps[] = {kEq, kNe, kLe, kGe, kLt, kGt};
constexpr Lit kMatchOps[] = {kMatch, kNoMatch};

constexpr Item kWs = item("[ \\t\\r\\n]");
constexpr Item kLf = item("[\\n]");
constexpr Item kNameByte = item("[A-Za-z0-9_-]");
constexpr Item kDq = item("'\"'");
constexpr Item kSq = item("\"'\"");
constexpr Item kWordStart = item("[A-Za-z_]");
constexpr Item kWordByte = item("[A-Za-z0-9_]");
constexpr Item kDigit = item("[0-9]");
constexpr Item kSelectorByte = item("[^\\]\\[,]");
constexpr Item kRegexEnd = item("'/'");
constexpr Item kEnd = item("end of input");

// Reads the text from pos_ onwards. Methods report a mismatch by an empty result or false, and
// most have then put pos_ back; those that have not rely on the caller to do it.
class Parser {
  public:
    // Keeps a view, so the text has to outlive the parser and the views it hands out.
    explicit Parser(std::string_view text) : text_(text) {}

    std::string_view text_;
    std::size_t pos_ = 0;
    // Does not go back when pos_ does, so after a failed parse it tells how far the best attempt
    // came.
    std::size_t furthest_ = 0;
    std::uint64_t expected_ = 0;  // the items expected at `furthest_`, one bit each
    // The parsed conditions, keyed by the offset at which each clause's condition starts. The tree
    // itself holds just the condition's text and that offset.
    LsclConditions conditions_;
    std::size_t depth_ = 0;

    // A mismatch further on than all before discards the older expectations, one at the same
    // offset joins them, and an earlier one is ignored. Mismatches at 4, 9, 9 and 6 leave offset 9
    // with the items noted there.
    void record(std::size_t at, Item item) {
        if (at > furthest_) {
            furthest_ = at;
            expected_ = std::uint64_t{1} << item;
        } else if (at == furthest_) {
            expected_ |= std::uint64_t{1} << item;
        }
    }

    bool at_end() const { return pos_ >= text_.size(); }
    // Gives a NUL byte past the end. The text can hold that byte too, so methods that must know
    // the difference also ask at_end().
    char peek(std::size_t ahead = 0) const {
        return pos_ + ahead < text_.size() ? text_[pos_ + ahead] : '\0';
    }

    // Compares the text alone, without asking for a word boundary: `if` also matches the start of
    // `iframe`. The caller has to go back when what follows does not fit.
    bool lit(const Lit& l) {
        if (text_.substr(pos_).starts_with(l.text)) {
            pos_ += l.text.size();
            return true;
        }
        record(pos_, l.expected);
        return false;
    }

    // The first of `lits` that matches (each failure recorded), or null.
    template <std::size_t N>
    const Lit* first_lit(const Lit (&lits)[N]) {
        for (const Lit& l : lits)
            if (lit(l)) return &l;
        return nullptr;
    }

    // One level of "{", "[" or "(" (the literal just matched at `at`).
    struct Level {
        Parser& p;
        Level(Parser& parser, std::size_t at) : p(parser) {
            // `at` is the opening character, so the error points at the bracket that went too
            // deep. No destructor runs after a throw here and depth_ stays one too high, which has
            // no effect because TooDeep ends the parse.
            if (++p.depth_ > max_lscl_depth) throw TooDeep{at};
        }
        // Runs on each way out of the enclosing scope, so an attempt that is given up returns its
        // level too.
        ~Level() { --p.depth_; }
        Level(const Level&) = delete;
        Level& operator=(const Level&) = delete;
    };

    // Runs `step` after blanks and comments, again and again, until it takes nothing (returns false):
    // that last try, blanks included, is given back, so the text after the last item is not eaten.
    template <class Step>
    void repeat_after_space(Step step) {
        for (;;) {
            const std::size_t save = pos_;
            space();
            if (!step()) {
                // Also undoes what a failing step had read, so a step may return false halfway
                // without restoring pos_ itself.
                pos_ = save;
                return;
            }
        }
    }

    // Takes any run of blanks and comments, possibly none, and cannot fail. A comment ends at a
    // line feed, at CR LF or at the end of the text. Each round that continues has moved pos_
    // forward, so the loop ends.
    void space() {
        for (;;) {
            const std::size_t start = pos_;
            std::size_t p = pos_;
            while (p < text_.size() && is_ws(text_[p])) ++p;
            if (p < text_.size() && text_[p] == '#') {
                std::size_t q = p + 1;
                while (q < text_.size() && text_[q] != '\r' && text_[q] != '\n') ++q;
                // A comment may close the text without a line break; the next round then finds
                // nothing more and returns.
                if (q >= text_.size()) {
                    pos_ = q;
                    continue;
                }
                if (text_[q] == '\n') {
                    pos_ = q + 1;
                    continue;
                }
                if (q + 1 < text_.size() && text_[q + 1] == '\n') {
                    pos_ = q + 2;
                    continue;
                }
                // A carriage return without a line feed does not end a comment. The position then
                // stays in front of the `#`, and the error can name the line feed that was
                // expected.
                record(q, kLf);
            }
            if (p > start) {
                pos_ = p;
                if (p < text_.size() && text_[p] == '#') {
                    // The comment there cannot end: stop before it.
                    record(pos_, kWs);
                    record(pos_, kHash.expected);
                    return;
                }
                continue;
            }
            record(pos_, kWs);
            record(pos_, kHash.expected);
            return;
        }
    }

    // Reads branches and plugins until neither fits. That is no error here: the caller looks for
    // its closing brace and decides.
    std::vector<LsclItem> items() {
        std::vector<LsclItem> out;
        for (;;) {
            LsclItem item;
            // The branch goes first, since `if` is also a possible plugin name. In `if { }` the
            // condition is missing, the branch gives its text back, and a plugin called `if` is
            // read instead.
            if (auto b = branch()) {
                item.branch = std::move(b);
            } else if (auto p = plugin()) {
                item.plugin = std::move(p);
            } else {
                return out;
            }
            out.push_back(std::move(item));
            // Takes the blanks after the last item too, which is why block_items can look for the
            // closing brace right after this call.
            space();
        }
    }

    // "{", space, items, "}" (the body of a clause or an else block).
    std::optional<std::vector<LsclItem>> block_items() {
        const std::size_t open = pos_;
        // On a mismatch the position is left where it stopped; clause() and branch() put it back
        // themselves.
        if (!lit(kOpenBrace)) return std::nullopt;
        Level level(*this, open);
        space();
        std::vector<LsclItem> body = items();
        if (!lit(kCloseBrace)) return std::nullopt;
        return body;
    }

    // Reads `if`, or with `else_if` set `else if`, with its condition and body. It yields a clause
    // only when all parts are there.
    std::optional<LsclClause> clause(bool else_if) {
        const std::size_t start = pos_;
        if (else_if) {
            if (!lit(kElse)) return std::nullopt;
            space();
        }
        if (!lit(kIf)) {
            pos_ = start;
            return std::nullopt;
        }
        space();
        const std::size_t offset = pos_;
        auto cond = condition();
        if (!cond) {
            pos_ = start;
            return std::nullopt;
        }
        LsclClause c;
        c.offset = offset;
        // condition() gives back the blanks after its last expression, so for `if [a] == 1 {` the
        // text kept is "[a] == 1", comments inside it included.
        c.condition = std::string(text_.substr(offset, pos_ - offset));
        space();
        auto body = block_items();
        if (!body) {
            pos_ = start;
            return std::nullopt;
        }
        c.body = std::move(*body);
        // Stored once the body has parsed, so a clause that is given up adds no condition of its
        // own. The key equals c.offset, which ties the clause to its parsed form.
        conditions_[offset] = std::move(*cond);
        return c;
    }

    std::shared_ptr<LsclBranch> branch() {
        auto first = clause(false);
        if (!first) return nullptr;
        auto b = std::make_shared<LsclBranch>();
        b->clauses.push_back(std::move(*first));
        repeat_after_space([&] {
            auto next = clause(true);
            if (next) b->clauses.push_back(std::move(*next));
            return next.has_value();
        });
        // After the last `else if`, a plain `else` is optional. Without a complete block behind it
        // the position returns to before the blanks and the branch is still returned, just without
        // an else body.
        const std::size_t save = pos_;
        space();
        if (lit(kElse)) {
            space();
            if (auto body = block_items()) {
                b->else_body = std::move(*body);
                return b;
            }
        }
        pos_ = save;
        return b;
    }

    // A quoted string while it is parsed: its content is a view of the text.
    struct Quoted {
        std::string_view content;
        char quote = '"';

        LsclString value() const { return {std::string(content), quote}; }
    };

    // A name: name bytes as written, or a quoted string with its quotes (and `quoted` set). The
    // parts read are views of the text, copied only into the tree.
    struct Name {
        std::string_view text;
        std::optional<Quoted> quoted;
    };
    // A quoted name is tried only when no name byte is found, so both kinds of name are recorded
    // as expected at the same offset.
    std::optional<Name> name() {
        const std::size_t start = pos_;
        while (pos_ < text_.size() && is_name_byte(text_[pos_])) ++pos_;
        if (pos_ > start) return Name{text_.substr(start, pos_ - start), std::nullopt};
        record(pos_, kNameByte);
        if (auto s = string()) return Name{text_.substr(start, pos_ - start), *s};
        return std::nullopt;
    }

    // Reads a name and a braced list of settings, for items and for values such as `codec => json
    // { }`. A name without a brace gives the text back, so `codec => json` can still be read as a
    // bareword.
    std::shared_ptr<LsclPlugin> plugin() {
        const std::size_t start = pos_;
        auto n = name();
        if (!n) return nullptr;
        space();
        const std::size_t open = pos_;
        if (!lit(kOpenBrace)) {
            pos_ = start;
            return nullptr;
        }
        Level level(*this, open);
        space();
        auto p = std::make_shared<LsclPlugin>();
        // A quoted name keeps its quotes here, so "json" in quotes and json are different names in
        // the tree.
        p->name = n->text;
        p->offset = start;
        attributes(p->attributes);
        space();
        if (!lit(kCloseBrace)) {
            pos_ = start;
            return nullptr;
        }
        return p;
    }

    // Appends the settings it can read, possibly none, and stops before the first text that is not
    // one. plugin() then requires the closing brace there.
    void attributes(std::vector<LsclAttribute>& out) {
        auto first = attribute();
        if (!first) return;
        out.push_back(std::move(*first));
        for (;;) {
            const std::size_t save = pos_;
            // At least one blank must come directly after a value. A comment that touches the
            // value does not count as a separator, but after a blank comments are taken as well.
            if (!is_ws(peek()) || at_end()) {
                record(pos_, kWs);
                return;
            }
            while (!at_end() && is_ws(peek())) ++pos_;
            space();
            auto next = attribute();
            if (!next) {
                // Gives back the blanks before the closing brace; plugin() skips them again.
                pos_ = save;
                return;
            }
            out.push_back(std::move(*next));
        }
    }

    // Blanks, "=>", blanks and a value, after a key that began at `start`; nothing, with the position
    // back at `start`, when any of them is missing.
    std::optional<LsclValue> arrow_value(std::size_t start) {
        space();
        std::optional<LsclValue> v;
        if (lit(kArrow)) {
            space();
            v = value();
        }
        if (!v) pos_ = start;
        return v;
    }

    std::optional<LsclAttribute> attribute() {
        const std::size_t start = pos_;
        const auto key = name();
        if (!key) return std::nullopt;
        auto v = arrow_value(start);
        if (!v) return std::nullopt;
        // The quotes are dropped but escapes in the key are not decoded, unlike those in a hash
        // key, which the import unescapes.
        return LsclAttribute{std::string(key->quoted ? key->quoted->content : key->text), std::move(*v),
                             start};
    }

    // Tries the kinds in a fixed order. The plugin comes before the bareword because a bareword
    // would be content with `json` and leave its brace unread. An attempt that fails has put pos_
    // back for the next.
    std::optional<LsclValue> value() {
        LsclValue v;
        if (auto p = plugin()) {
            v.kind = LsclValue::Kind::Plugin;
            v.plugin = std::move(p);
            return v;
        }
        if (auto w = bareword()) {
            v.kind = LsclValue::Kind::Bareword;
            v.text = *w;
            return v;
        }
        if (auto s = string()) {
            v.kind = LsclValue::Kind::String;
            v.string = s->value();
            return v;
        }
        if (auto n = number()) {
            v.kind = LsclValue::Kind::Number;
            v.text = *n;
            return v;
        }
        if (array(&v.items)) {
            v.kind = LsclValue::Kind::Array;
            return v;
        }
        if (hash(v.entries)) {
            v.kind = LsclValue::Kind::Hash;
            return v;
        }
        return std::nullopt;
    }

    // Needs at least two bytes: `ab` is a bareword, `a` is not. After a lone letter the position
    // goes back and the missing second byte is recorded.
    std::optional<std::string_view> bareword() {
        const std::size_t start = pos_;
        if (at_end() || !is_word_start(peek())) {
            record(pos_, kWordStart);
            return std::nullopt;
        }
        ++pos_;
        if (at_end() || !is_word_byte(peek())) {
            record(pos_, kWordByte);
            pos_ = start;
            return std::nullopt;
        }
        while (!at_end() && is_word_byte(peek())) ++pos_;
        return text_.substr(start, pos_ - start);
    }

    // Scans a body closed by `delim` (a backslash before it takes both); false at the end of the text.
    bool delimited(char delim) {
        while (pos_ < text_.size()) {
            const char c = text_[pos_];
            // Only the backslash directly before the delimiter matters, and pairs of backslashes
            // are not counted: in "a\\" the second one still takes the quote with it, and the
            // string goes on. This does not depend on the `escapes` flag.
            if (c == '\\' && pos_ + 1 < text_.size() && text_[pos_ + 1] == delim) {
                pos_ += 2;
            } else if (c == delim) {
                ++pos_;
                return true;
            } else {
                ++pos_;
            }
        }
        return false;
    }

    // Reads a string in either kind of quotes, which must end with the quote it began with. The
    // other kind may stand inside it as it is.
    std::optional<Quoted> string() {
        const std::size_t start = pos_;
        char quote = 0;
        if (peek() == '"' && !at_end()) {
            quote = '"';
        } else {
            record(pos_, kDq);
            if (peek() == '\'' && !at_end())
                quote = '\'';
            else
                record(pos_, kSq);
        }
        if (!quote) return std::nullopt;
        ++pos_;
        if (!delimited(quote)) {
            // The missing quote is recorded at the end of the text. No mismatch can lie further
            // on, so an unclosed string moves the reported position there.
            record(text_.size(), quote == '"' ? kDq : kSq);
            pos_ = start;
            return std::nullopt;
        }
        // pos_ is now behind the closing quote. For "abc" starting at offset 10 it is 15, and the
        // content is the 15 - 10 - 2 = 3 bytes from offset 11.
        return Quoted{text_.substr(start + 1, pos_ - start - 2), quote};
    }

    // Takes an optional minus, digits, and an optional point with or without digits after it: -3,
    // 2.75 and "5." all fit. A plus sign, an exponent or a leading point does not.
    std::optional<std::string_view> number() {
        const std::size_t start = pos_;
        if (peek() == '-' && !at_end())
            ++pos_;
        else
            record(pos_, kMinus.expected);
        if (at_end() || !is_digit(peek())) {
            record(pos_, kDigit);
            pos_ = start;
            return std::nullopt;
        }
        while (!at_end() && is_digit(peek())) ++pos_;
        if (peek() == '.' && !at_end()) {
            ++pos_;
            while (!at_end() && is_digit(peek())) ++pos_;
        }
        return text_.substr(start, pos_ - start);
    }

    // Reads values separated by commas; [] is an empty array. `out` is filled while parsing, so it
    // should be empty on entry.
    bool array(std::vector<LsclValue>* out) {
        const std::size_t start = pos_;
        if (!lit(kOpenBracket)) return false;
        Level level(*this, start);
        space();
        if (auto first = value()) {
            out->push_back(std::move(*first));
            repeat_after_space([&] {
                // A comma must be followed by a value. In [1, 2,] the last step fails, the
                // position returns to before that comma, and the bracket expected there is
                // missing, so the whole array is refused.
                if (!lit(kComma)) return false;
                space();
                auto next = value();
                if (next) out->push_back(std::move(*next));
                return next.has_value();
            });
        }
        space();
        if (!lit(kCloseBracket)) {
            // Drops what was read so far, because value() goes on to try a hash with the same
            // LsclValue.
            out->clear();
            pos_ = start;
            return false;
        }
        return true;
    }

    // Entries follow each other without commas, with blanks or comments between them as wished. A
    // comma after an entry makes the closing brace missing and the hash fail.
    bool hash(std::vector<LsclHashEntry>& out) {
        const std::size_t start = pos_;
        if (!lit(kOpenBrace)) return false;
        Level level(*this, start);
        space();
        if (auto first = hash_entry()) {
            out.push_back(std::move(*first));
            repeat_after_space([&] {
                auto next = hash_entry();
                if (next) out.push_back(std::move(*next));
                return next.has_value();
            });
        }
        space();
        if (!lit(kCloseBrace)) {
            out.clear();
            pos_ = start;
            return false;
        }
        return true;
    }

    // A key is a number, a bareword or a quoted string, and which one is remembered: the import
    // unescapes quoted keys alone and takes the others as written.
    std::optional<LsclHashEntry> hash_entry() {
        const std::size_t start = pos_;
        LsclHashEntry e;
        if (auto n = number()) {
            e.key.kind = LsclHashKey::Kind::Number;
            e.key.text = *n;
        } else if (auto w = bareword()) {
            e.key.kind = LsclHashKey::Kind::Bareword;
            e.key.text = *w;
        } else if (auto s = string()) {
            e.key.kind = LsclHashKey::Kind::String;
            e.key.string = s->value();
        } else {
            return std::nullopt;
        }
        auto v = arrow_value(start);
        if (!v) return std::nullopt;
        e.value = std::move(*v);
        return e;
    }

    // Reads expressions joined by and, or, xor and nand into two flat lists, left to right,
    // without giving any operator precedence over another.
    std::optional<LsclCondition> condition() {
        const std::size_t start = pos_;
        auto first = expression();
        if (!first) return std::nullopt;
        LsclCondition c;
        c.offset = start;
        c.expressions.push_back(std::move(*first));
        repeat_after_space([&] {
            const Lit* op = first_lit(kBoolOps);
            if (!op) return false;
            space();
            auto next = expression();
            if (!next) return false;
            // Added only once the expression behind it is there, so there is always one operator
            // fewer than expressions. A dangling `and` leaves both lists as they were.
            c.operators.emplace_back(op->text);
            c.expressions.push_back(std::move(*next));
            return true;
        });
        return c;
    }

    // "(", space, condition, space, ")" as a nested condition.
    std::shared_ptr<LsclCondition> paren_condition() {
        const std::size_t start = pos_;
        if (!lit(kOpenParen)) return nullptr;
        Level level(*this, start);
        space();
        auto inner = condition();
        if (!inner) {
            pos_ = start;
            return nullptr;
        }
        space();
        if (!lit(kCloseParen)) {
            pos_ = start;
            return nullptr;
        }
        return std::make_shared<LsclCondition>(std::move(*inner));
    }

    // Tries the forms from the most to the least specific: parentheses, negation, `in`, `not in`,
    // comparison, match, and last a value on its own. A lone value placed earlier would accept [a]
    // out of `[a] == 1` and leave the rest unread.
    std::optional<LsclExpression> expression() {
        const std::size_t start = pos_;
        LsclExpression e;
        if (auto inner = paren_condition()) {
            e.kind = LsclExpression::Kind::Paren;
            e.inner = std::move(inner);
            return e;
        }
        if (lit(kBang)) {
            space();
            if (auto inner = paren_condition()) {
                e.kind = LsclExpression::Kind::NotParen;
                e.inner = std::move(inner);
                return e;
            }
            if (selector()) {
                e.kind = LsclExpression::Kind::NotSelector;
                return e;
            }
            // The `!` had neither parentheses nor a selector behind it, so it is given back before
            // the other forms are tried.
            pos_ = start;
        }
        using EK = LsclExpression::Kind;
        const auto right_rvalue = [&] { return rvalue(); };
        if (auto e = binary(
                start, EK::In, [&] { return lit(kIn); }, right_rvalue))
            return e;
        const auto not_in = [&] {
            // The literal includes one space, so a tab or a line feed directly after `not` does
            // not match. Further blanks before `in` are fine.
            if (!lit(kNot)) return false;
            space();
            return lit(kIn);
        };
        if (auto e = binary(start, EK::In, not_in, right_rvalue)) return e;
        if (auto e = binary(
                start, EK::Compare, [&] { return first_lit(kCompareOps) != nullptr; }, right_rvalue))
            return e;
        // A match takes a string or a regular expression on its right and no other value. Neither
        // is kept; the empty LsclRvalue just tells binary() that one was there.
        const auto pattern = [&]() -> std::optional<LsclRvalue> {
            if (string() || regexp()) return LsclRvalue{};
            return std::nullopt;
        };
        if (auto e = binary(
                start, EK::Match, [&] { return first_lit(kMatchOps) != nullptr; }, pattern))
            return e;
        // binary() does not restore the position when it fails; it starts by setting it. The last
        // attempt therefore has to be undone here.
        pos_ = start;
        if (auto only = rvalue()) return LsclExpression{LsclExpression::Kind::Value, nullptr, *only, {}};
        pos_ = start;
        return std::nullopt;
    }

    // "rvalue, space, operator, space, right side" from `start` (the left side parsed again).
    template <class Op, class Right>
    std::optional<LsclExpression> binary(std::size_t start, LsclExpression::Kind kind, Op&& op,
                                         Right&& right) {
        pos_ = start;
        auto left = rvalue();
        if (!left) return std::nullopt;
        space();
        if (!op()) return std::nullopt;
        space();
        auto r = right();
        if (!r) return std::nullopt;
        return LsclExpression{kind, nullptr, *left, *r};
    }

    // Reads one side of an expression. The kind and the offset are kept, and for a number its text
    // too; the content of the other kinds can be found again through the offset.
    std::optional<LsclRvalue> rvalue() {
        const std::size_t start = pos_;
        using RK = LsclRvalue::Kind;
        if (string()) return LsclRvalue{RK::String, {}, start};
        if (auto n = number()) return LsclRvalue{RK::Number, std::string(*n), start};
        // Comes before the array, as both start with a bracket. ["a"] is read as a selector, while
        // in ["a", "b"] the comma stops the selector and the array is tried.
        if (selector()) return LsclRvalue{RK::Selector, {}, start};
        {
            std::vector<LsclValue> ignored;
            if (array(&ignored)) return LsclRvalue{RK::Array, {}, start};
        }
        if (method_call()) return LsclRvalue{RK::MethodCall, {}, start};
        if (regexp()) return LsclRvalue{RK::Regexp, {}, start};
        return std::nullopt;
    }

    // Reads a bareword, then parentheses around values separated by commas, possibly none. The
    // name is a bareword, so it has at least two bytes.
    bool method_call() {
        const std::size_t start = pos_;
        if (!bareword()) return false;
        space();
        const std::size_t open = pos_;
        if (!lit(kOpenParen)) {
            pos_ = start;
            return false;
        }
        Level level(*this, open);
        space();
        if (rvalue()) {
            repeat_after_space([&] {
                if (!lit(kComma)) return false;
                space();
                return rvalue().has_value();
            });
        }
        space();
        if (!lit(kCloseParen)) {
            pos_ = start;
            return false;
        }
        return true;
    }

    // Reads one or more bracketed parts such as [a][b]. A part is at least one byte long and holds
    // no bracket or comma.
    bool selector() {
        const std::size_t start = pos_;
        bool any = false;
        for (;;) {
            const std::size_t part = pos_;
            if (!lit(kOpenBracket)) break;
            // Lives for one round of the loop, so the parts of [a][b] stand side by side on the
            // same level and do not add up.
            Level level(*this, part);
            const std::size_t body = pos_;
            while (!at_end() && peek() != ']' && peek() != '[' && peek() != ',') ++pos_;
            if (pos_ == body) {
                record(pos_, kSelectorByte);
                // Only the part that failed is given back. After [a][] the selector is [a], and
                // the position is at the second opening bracket.
                pos_ = part;
                break;
            }
            if (!lit(kCloseBracket)) {
                pos_ = part;
                break;
            }
            any = true;
        }
        if (!any) pos_ = start;
        return any;
    }

    // Reads from one slash to the next, where \/ stands for a slash inside the expression and does
    // not end it.
    bool regexp() {
        const std::size_t start = pos_;
        if (!lit(kSlash)) return false;
        if (!delimited('/')) {
            record(text_.size(), kRegexEnd);
            pos_ = start;
            return false;
        }
        return true;
    }

    // Reads sections until one does not fit, then takes the remaining blanks and comments. It does
    // not report an error; text left behind pos_ is the sign of one. Empty text gives a config
    // without sections.
    LsclConfig config() {
        LsclConfig out;
        repeat_after_space([&] {
            const Lit* word = first_lit(kSectionLits);
            if (!word) return false;
            space();
            auto body = block_items();
            if (!body) return false;
            // The index of the matched word is used as the section kind, so kSectionLits must keep
            // the order of LsclSectionKind.
            out.sections.push_back({static_cast<LsclSectionKind>(word - kSectionLits), std::move(*body)});
            return true;
        });
        space();
        return out;
    }

    // Describes the furthest mismatch, which can lie well beyond the place where the parser
    // finally stopped. The items are sorted, so their order in kItems does not show in the
    // message.
    LsclParseError expected_error() const {
        std::vector<std::string_view> items;
        for (std::size_t i = 0; i < std::size(kItems); ++i)
            if (expected_ & (std::uint64_t{1} << i)) items.push_back(kItems[i]);
        std::sort(items.begin(), items.end());
        std::string message = "Expected one of ";
        bool first = true;
        for (std::string_view item : items) {
            if (!first) message += ", ";
            message += item;
            first = false;
        }
        return lscl_error_at(text_, furthest_, std::move(message));
    }
};

}  // namespace

// Returns the tree only when the whole text was read and the checks have run. The parser has to
// stay alive through those checks, as it owns the conditions.
LsclConfig parse_lscl(std::string_view text, bool escapes) {
    Parser p(text);
    LsclConfig config;
    try {
        config = p.config();
    } catch (const TooDeep& deep) {
        // The limit is written out in this message while Level compares with max_lscl_depth, so
        // the two have to change together.
        throw lscl_error_at(text, deep.offset, "nesting deeper than 256 levels");
    }
    if (p.pos_ < text.size()) {
        // Sections simply stop at text that does not fit, so the end of the text was possible here
        // as well. This shows up in the message only if no attempt got further than this offset.
        p.record(p.pos_, kEnd);
        throw p.expected_error();
    }
    LsclCheckContext ctx{text, p.conditions_, {}, escapes};
    // Runs after the syntax is known to be complete, so a syntax error anywhere in the text is
    // reported ahead of what these checks find.
    for (const LsclSection& section : config.sections) check_lscl_items(ctx, section.body, section.kind);
    return config;
}

}  // namespace cv::lscl
