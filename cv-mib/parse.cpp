// Reading MIB modules: tokens, the definitions the tools need, and their OIDs resolved by name
// across all texts and the well-known roots.
#include <algorithm>
#include <unordered_map>

#include "cv-core/text.hpp"
#include "cv-mib/mib.hpp"

namespace cv::mib {

namespace {

// Turns MIB source text into a sorted list of objects with numeric OIDs. lex cuts a text into
// tokens, scan picks out the definitions with their clause tokens, and Resolver follows parent
// names to build the OIDs. parse_mib runs these steps in that order and scans the whole set of
// texts before it resolves a name, so a definition may refer to one in a later text. Columns and
// row indexes are settled in a second pass, because they depend on other definitions. Malformed
// input leads to dropped tokens or unresolved entries, not to an error.
enum class TokenKind { word, quoted, punct };

struct Token {
    TokenKind kind;
    // A quoted token holds the text between the quotes, without them.
    std::string text;
};

bool is_word(const Token& t) {
    return t.kind == TokenKind::word;
}
bool is_punct(const Token& t, std::string_view p) {
    return t.kind == TokenKind::punct && t.text == p;
}
bool is_word(const Token& t, std::string_view w) {
    return t.kind == TokenKind::word && t.text == w;
}

// Fallback OIDs for names that the texts use but do not define. Resolver looks here last, so a
// definition in a text takes precedence over an entry of the same name. read_oid_value also uses
// the names to tell a leading root such as iso(1) from an ordinary labelled number.
constexpr std::pair<std::string_view, std::string_view> mib_roots[] = {
    {"ccitt", "0"},
    {"iso", "1"},
    {"joint-iso-ccitt", "2"},
    {"zeroDotZero", "0.0"},
    {"org", "1.3"},
    {"dod", "1.3.6"},
    {"internet", "1.3.6.1"},
    {"directory", "1.3.6.1.1"},
    {"mgmt", "1.3.6.1.2"},
    {"mib-2", "1.3.6.1.2.1"},
    {"system", "1.3.6.1.2.1.1"},
    {"interfaces", "1.3.6.1.2.1.2"},
    {"transmission", "1.3.6.1.2.1.10"},
    {"experimental", "1.3.6.1.3"},
    {"private", "1.3.6.1.4"},
    {"enterprises", "1.3.6.1.4.1"},
    {"security", "1.3.6.1.5"},
    {"snmpV2", "1.3.6.1.6"},
    {"snmpDomains", "1.3.6.1.6.1"},
    {"snmpProxys", "1.3.6.1.6.2"},
    {"snmpModules", "1.3.6.1.6.3"},
};

std::optional<std::string_view> root_oid(std::string_view name) {
    for (const auto& [root, oid] : mib_roots)
        if (root == name) return oid;
    return std::nullopt;
}

// scan takes a lower-case name followed by one of these as a definition. parse_mib derives the
// object kind from the macro, so one added here stays a plain node until parse_mib maps it.
constexpr std::string_view macros[] = {"OBJECT-TYPE",        "MODULE-IDENTITY",   "OBJECT-IDENTITY",
                                       "NOTIFICATION-TYPE",  "TRAP-TYPE",         "OBJECT-GROUP",
                                       "NOTIFICATION-GROUP", "MODULE-COMPLIANCE", "AGENT-CAPABILITIES"};

// Keywords that end the clause before them in find_mib_clause. One left out is swallowed by the
// preceding clause: without ACCESS here, "SYNTAX Counter32 ACCESS read-only" would give the syntax
// "Counter32 ACCESS read-only".
constexpr std::string_view stop_words[] = {
    "SYNTAX",        "ACCESS",      "STATUS",       "DEFVAL",       "MODULE",       "OBJECTS",
    "AUGMENTS",      "REVISION",    "REFERENCE",    "VARIABLES",    "MAX-ACCESS",   "MIN-ACCESS",
    "ENTERPRISE",    "DESCRIPTION", "DISPLAY-HINT", "LAST-UPDATED", "ORGANIZATION", "CONTACT-INFO",
    "NOTIFICATIONS", "UNITS",       "INDEX"};

bool one_of(std::string_view s, const auto& list) {
    return std::find(std::begin(list), std::end(list), s) != std::end(list);
}

bool word_char(char32_t c) {
    return c == U'_' || is_unicode_alnum(c);
}

// Characters that start no token, such as a lone dot or colon, are dropped without an error.
std::vector<Token> lex(std::string_view text) {
    std::vector<Token> tokens;
    std::size_t pos = 0;
    // Works on its own copy of the position, so looking ahead consumes nothing; the end of the
    // text reads as 0.
    const auto peek = [&](std::size_t at) -> char32_t {
        if (at >= text.size()) return 0;
        return next_code_point(text, at);
    };
    while (pos < text.size()) {
        const std::size_t start = pos;
        const char32_t c = next_code_point(text, pos);
        if (is_unicode_space(c)) continue;
        if (c == U'"') {
            // Quoted text becomes one token, so a keyword or "::=" inside a DESCRIPTION cannot be
            // taken for syntax. Without a closing quote the rest of the text becomes the token.
            const std::size_t end = text.find('"', pos);
            tokens.push_back(
                {TokenKind::quoted, std::string(text.substr(pos, end == text.npos ? end : end - pos))});
            pos = end == text.npos ? text.size() : end + 1;
        } else if (c == U'\'') {
            const std::size_t end = text.find('\'', pos);
            // A literal such as '1F'H leaves only this placeholder word; its digits are not kept.
            tokens.push_back({TokenKind::word, "''"});
            if (end == text.npos) {
                pos = text.size();
            } else {
                pos = end + 1;
                // Skips the one character after the closing quote, the H or B of the literal,
                // which would otherwise start a word of its own.
                if (pos < text.size()) next_code_point(text, pos);
            }
        } else if (c == U'-' && peek(pos) == U'-') {
            // Steps over the second hyphen so that the search for a closing "--" does not match
            // the opening one. The comment ends at the line feed or the next "--", whichever comes
            // first: in "-- a -- b" the b is read as a word.
            pos += 1;
            const std::size_t lf = text.find('\n', pos);
            const std::size_t dash = text.find("--", pos);
            if (lf == text.npos && dash == text.npos)
                pos = text.size();
            else if (dash == text.npos || (lf != text.npos && lf < dash))
                pos = lf + 1;
            else
                pos = dash + 2;
        } else if (c == U'.' && peek(pos) == U'.') {
            tokens.push_back({TokenKind::punct, ".."});
            pos += 1;
        } else if (c == U':' && text.substr(pos).starts_with(":=")) {
            tokens.push_back({TokenKind::punct, "::="});
            pos += 2;
        } else if (std::u32string_view(U"(),;[]{|}").find(c) != std::u32string_view::npos) {
            tokens.push_back({TokenKind::punct, std::string(1, static_cast<char>(c))});
        } else if (word_char(c)) {
            // Moves pos only once a character is accepted. A single hyphen belongs to the word,
            // but two start a comment, so "ifIndex--x" gives the word ifIndex.
            for (;;) {
                std::size_t next = pos;
                if (pos >= text.size()) break;
                const char32_t d = next_code_point(text, next);
                if (d == U'-') {
                    if (peek(next) == U'-') break;
                } else if (!word_char(d)) {
                    break;
                }
                pos = next;
            }
            tokens.push_back({TokenKind::word, std::string(text.substr(start, pos - start))});
        }
    }
    return tokens;
}

struct Definition {
    std::string module;
    std::string name;
    // The numbers below the parent, or the complete OID when there is no parent.
    std::vector<std::uint32_t> subids;
    // The tokens between the macro name and "::="; empty for a plain OBJECT IDENTIFIER.
    std::vector<Token> clauses;
    std::optional<std::string> parent;
    std::string macro;
    std::optional<std::string> oversized;  // a sub-identifier above 4294967295, as written
};

bool all_digits(std::string_view s) {
    return !s.empty() && std::all_of(s.begin(), s.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Empty both for text that is no number and for a number above 4294967295; read_oid_value tells
// the two apart with all_digits.
std::optional<std::uint32_t> u32_of(std::string_view s) {
    const auto v = parse_u64(s);
    if (!v || *v > 0xffffffffu) return std::nullopt;
    return static_cast<std::uint32_t>(*v);
}

// Reads the tokens between the braces of an OID value into parent, subids and oversized. { mib-2 2
// } gives parent mib-2 and subids 2; { iso org(3) dod(6) } gives parent iso and subids 3, 6. A
// bare name after the first position carries no number and is ignored.
void read_oid_value(const std::vector<Token>& t, std::size_t begin, std::size_t end, Definition& def) {
    for (std::size_t p = begin; p < end;) {
        const std::size_t i = p - begin;
        const Token& tok = t[p];
        if (!is_word(tok)) {
            ++p;
            continue;
        }
        if (all_digits(tok.text)) {
            if (const auto v = u32_of(tok.text))
                def.subids.push_back(*v);
            else if (!def.oversized)
                def.oversized = tok.text;
            ++p;
            continue;
        }
        if (p + 1 < end && is_punct(t[p + 1], "(")) {
            if (p + 2 < end && is_word(t[p + 2])) {
                const std::string& number = t[p + 2].text;
                if (const auto v = u32_of(number)) {
                    // Only a leading well-known root becomes the parent here, and its number is
                    // dropped because the root's OID already contains it. Another leading label,
                    // as in { foo(5) 1 }, counts by its number alone and gives 5, 1.
                    if (i == 0 && root_oid(tok.text))
                        def.parent = tok.text;
                    else
                        def.subids.push_back(*v);
                } else if (all_digits(number) && !def.oversized) {
                    def.oversized = number;
                }
            }
            // Steps over the name, the parenthesis, the number and the closing parenthesis,
            // clamped to the end for a value that is cut short.
            p = std::min(end, p + 4);
            continue;
        }
        if (i == 0) def.parent = tok.text;
        ++p;
    }
}

// Cuts the tokens of each text into the definitions it recognises.
void scan(const std::vector<Token>& t, std::string module, std::vector<std::string>& modules,
          std::vector<Definition>& defs) {
    std::size_t p = 0;
    while (p < t.size()) {
        if (p + 1 < t.size() && is_word(t[p]) && is_word(t[p + 1], "DEFINITIONS")) {
            // Stays in force for the definitions that follow, until the next module header; before
            // the first one the caller's label applies.
            module = t[p].text;
            modules.push_back(module);
        }
        // Names in an import list define nothing, so the list is skipped through its semicolon.
        if (is_word(t[p], "IMPORTS")) {
            while (p < t.size() && !is_punct(t[p], ";")) ++p;
            ++p;
            continue;
        }
        // Object names start with a lower-case ASCII letter. Type, macro and module names start
        // with a capital and are passed over here.
        const bool named = is_word(t[p]) && t[p].text[0] >= 'a' && t[p].text[0] <= 'z';
        std::optional<std::string> macro;
        std::size_t assign = 0;
        if (named && p + 1 < t.size() && is_word(t[p + 1])) {
            if (one_of(t[p + 1].text, macros)) {
                macro = t[p + 1].text;
                assign = p + 2;
                while (assign < t.size() && !is_punct(t[assign], "::=")) ++assign;
                if (assign >= t.size()) return;  // no "::=": nothing more of this text
            } else if (t[p + 1].text == "OBJECT" && p + 3 < t.size() && is_word(t[p + 2], "IDENTIFIER") &&
                       is_punct(t[p + 3], "::=")) {
                macro = "OBJECT IDENTIFIER";
                assign = p + 3;
            }
        }
        if (!macro) {
            ++p;
            continue;
        }
        Definition def{module, t[p].text, {}, {}, std::nullopt, *macro, std::nullopt};
        if (*macro != "OBJECT IDENTIFIER") def.clauses.assign(t.begin() + p + 2, t.begin() + assign);
        // A value that does not open with a brace, such as the plain number of an SMIv1 TRAP-TYPE,
        // makes no definition. Scanning goes on right after the "::=".
        if (assign + 1 >= t.size() || !is_punct(t[assign + 1], "{")) {
            p = assign + 1;
            continue;
        }
        std::size_t close = assign + 2;
        while (close < t.size() && !is_punct(t[close], "}")) ++close;
        read_oid_value(t, assign + 2, close, def);
        defs.push_back(std::move(def));
        p = close + 1;
    }
}

// Returns the tokens after the first occurrence of the keyword, up to the next stop word outside
// brackets. Empty optional means the keyword is absent; an empty vector means nothing follows it.
std::optional<std::vector<Token>> find_mib_clause(const std::vector<Token>& tokens,
                                                  std::string_view keyword) {
    const auto at =
        std::find_if(tokens.begin(), tokens.end(), [&](const Token& t) { return is_word(t, keyword); });
    if (at == tokens.end()) return std::nullopt;
    std::vector<Token> out;
    int depth = 0;
    for (auto it = at + 1; it != tokens.end(); ++it) {
        const bool first = it == at + 1;
        const bool opens = is_punct(*it, "(") || is_punct(*it, "{");
        const bool closes = is_punct(*it, ")") || is_punct(*it, "}");
        // The first token after the keyword is kept even if it is a stop word, and stop words
        // inside parentheses or braces do not end the clause.
        if (!first && depth == 0 && is_word(*it) && one_of(it->text, stop_words)) break;
        if (opens) ++depth;
        if (closes) --depth;
        out.push_back(*it);
    }
    return out;
}

// Rebuilds readable syntax text from tokens, for example "OCTET STRING (SIZE (0..255))" and
// "INTEGER { up(1), down(2) }". parse_mib tests the result for "SEQUENCE OF", so the single blank
// between words matters.
std::string join_syntax(const std::vector<Token>& tokens) {
    std::string out;
    for (const Token& t : tokens) {
        const std::string text = t.kind == TokenKind::quoted ? "\"" + t.text + "\"" : t.text;
        bool blank = !(out.empty() || out.ends_with("(") || out.ends_with(".."));
        if (t.kind == TokenKind::punct && (t.text == ".." || t.text == ")" || t.text == ",")) blank = false;
        if (blank && is_punct(t, "(")) {
            // Looks at the last word written: a lower-case one is an enumeration label and takes
            // its parenthesis without a blank, as in up(1), while INTEGER or SIZE keeps the blank.
            const std::size_t cut = out.rfind(' ');
            const char first = out[cut == out.npos ? 0 : cut + 1];
            if (first >= 'a' && first <= 'z') blank = false;
        }
        if (blank) out += ' ';
        out += text;
    }
    return out;
}

// The text's words joined by single blanks.
std::string one_line(std::string_view text) {
    std::string out;
    bool gap = false;
    for (std::size_t pos = 0; pos < text.size();) {
        const std::size_t at = pos;
        if (is_unicode_space(next_code_point(text, pos))) {
            gap = true;
            continue;
        }
        if (gap && !out.empty()) out += ' ';
        gap = false;
        out.append(text.substr(at, pos - at));
    }
    return out;
}

// Holds pointers into the definitions it is given, so that vector must outlive it and must not
// grow or shrink meanwhile.
class Resolver {
  public:
    explicit Resolver(const std::vector<Definition>& defs) {
        // When a name is defined more than once, the last definition wins for lookups.
        for (const Definition& d : defs) by_name_[d.name] = &d;
    }

    std::optional<std::string> resolve_mib_oid(const std::string& name, int depth) {
        if (const auto it = memo_.find(name); it != memo_.end()) return it->second;
        std::optional<std::string> out;
        if (const auto it = by_name_.find(name); it != by_name_.end()) {
            const Definition& d = *it->second;
            // An empty string stands for "no parent", while an empty optional stands for a parent
            // that cannot be resolved and leaves this name unresolved too.
            std::optional<std::string> parent_oid = std::string();
            if (d.oversized)
                parent_oid.reset();
            else if (d.parent)
                parent_oid = depth >= 64 ? std::nullopt : resolve_mib_oid(*d.parent, depth + 1);
            if (parent_oid) {
                std::string own;
                for (std::uint32_t s : d.subids) own += (own.empty() ? "" : ".") + std::to_string(s);
                // Parent 1.3.6.1.2.1 with subids 2, 1 gives 1.3.6.1.2.1.2.1. A definition without
                // numbers of its own takes its parent's OID.
                out = parent_oid->empty() ? own : own.empty() ? *parent_oid : *parent_oid + "." + own;
            }
        } else if (const auto root = root_oid(name)) {
            out = std::string(*root);
        }
        // Failures are remembered as well, so an unresolvable name is worked out once.
        memo_[name] = out;
        return out;
    }

  private:
    std::unordered_map<std::string, const Definition*> by_name_;
    std::unordered_map<std::string, std::optional<std::string>> memo_;
};

// Keeps the words of an INDEX or AUGMENTS clause; braces and commas fall away as punctuation. {
// ifIndex, IMPLIED name } gives ifIndex and name.
std::vector<std::string> collect_index_names(const std::optional<std::vector<Token>>& clause) {
    std::vector<std::string> out;
    if (!clause) return out;
    for (const Token& t : *clause)
        if (is_word(t) && t.text != "IMPLIED") out.push_back(t.text);
    return out;
}

// Comparing numbers puts 1.3.9 before 1.3.10, which comparing the text would reverse.
std::vector<std::uint64_t> oid_numbers(std::string_view oid) {
    std::vector<std::uint64_t> out;
    for (;;) {
        const std::size_t dot = oid.find('.');
        if (const auto v = parse_u64(oid.substr(0, dot))) out.push_back(*v);
        if (dot == oid.npos) return out;
        oid.remove_prefix(dot + 1);
    }
}

}  // namespace

std::string_view mib_object_kind_name(MibObjectKind kind) {
    // Must list the names in the order of the enumerators, since the kind's value is the index.
    constexpr std::string_view names[] = {"node",   "scalar",       "table",      "row",
                                          "column", "notification", "conformance"};
    return names[static_cast<int>(kind)];
}

MibObjectOrder mib_object_order(const MibObject& object) {
    return {oid_numbers(object.oid), object.name};
}

ParsedMibs parse_mib(const std::vector<MibSource>& sources) {
    ParsedMibs out;
    std::vector<Definition> defs;
    for (const MibSource& source : sources) scan(lex(source.text), source.label, out.modules, defs);

    Resolver resolver(defs);
    std::unordered_map<std::string, std::string> augments;           // row name to the row it augments
    std::unordered_map<std::string, std::vector<std::string>> rows;  // row name to its index names
    // Runs parallel to out.objects: both grow together, and only for resolved definitions.
    std::vector<std::optional<std::string>> parents;
    for (const Definition& d : defs) {
        const std::optional<std::string> oid = resolver.resolve_mib_oid(d.name, 0);
        if (!oid) {
            out.unresolved.push_back({d.name, d.module, d.parent.value_or(""), d.oversized});
            continue;
        }
        MibObject o{d.name, d.module, *oid, MibObjectKind::node, {}, {}, {}, {}, {}};
        std::vector<std::string> augmented;
        if (d.macro != "OBJECT IDENTIFIER") {
            const auto& c = d.clauses;
            if (const auto syntax = find_mib_clause(c, "SYNTAX")) o.syntax = join_syntax(*syntax);
            const auto max_access = find_mib_clause(c, "MAX-ACCESS");
            // The SMIv2 keyword is tried first, then the SMIv1 one.
            const auto access = max_access ? max_access : find_mib_clause(c, "ACCESS");
            if (access && !access->empty() && is_word(access->front())) o.access = access->front().text;
            if (const auto units = find_mib_clause(c, "UNITS");
                units && !units->empty() && units->front().kind == TokenKind::quoted)
                o.units = units->front().text;
            if (const auto descr = find_mib_clause(c, "DESCRIPTION");
                descr && !descr->empty() && descr->front().kind == TokenKind::quoted)
                o.description = one_line(descr->front().text);
            o.index = collect_index_names(find_mib_clause(c, "INDEX"));
            augmented = collect_index_names(find_mib_clause(c, "AUGMENTS"));
        }
        // An object that is neither table nor row starts as a scalar; the later pass turns it into
        // a column if its parent is a row. The macros not handled here leave the kind at node.
        if (d.macro == "OBJECT-TYPE") {
            if (o.syntax && o.syntax->substr(0, 11) == "SEQUENCE OF")
                o.kind = MibObjectKind::table;
            else if (!o.index.empty() || !augmented.empty())
                o.kind = MibObjectKind::row;
            else
                o.kind = MibObjectKind::scalar;
        } else if (d.macro == "NOTIFICATION-TYPE" || d.macro == "TRAP-TYPE") {
            o.kind = MibObjectKind::notification;
        } else if (d.macro == "OBJECT-GROUP" || d.macro == "NOTIFICATION-GROUP" ||
                   d.macro == "MODULE-COMPLIANCE" || d.macro == "AGENT-CAPABILITIES") {
            o.kind = MibObjectKind::conformance;
        }
        if (!augmented.empty()) augments[o.name] = augmented.front();
        if (o.kind == MibObjectKind::row) rows[o.name] = o.index;
        parents.push_back(d.parent);
        out.objects.push_back(std::move(o));
    }
    // A row that augments another takes the index of the row at the end of its AUGMENTS chain.
    const auto own_rows = rows;
    // If ifXEntry augments ifEntry and ifEntry has INDEX { ifIndex }, ifXEntry gets ifIndex too.
    // The index is empty when the chain loops, which the 64 steps cut off, or ends at a row that
    // is not defined in the texts.
    for (const auto& [row, target] : augments) {
        std::string at = target;
        int steps = 0;
        while (augments.contains(at) && steps < 64) at = augments.at(at), ++steps;
        const auto found = own_rows.find(at);
        rows[row] =
            augments.contains(at) || found == own_rows.end() ? std::vector<std::string>{} : found->second;
    }
    for (std::size_t i = 0; i < out.objects.size(); ++i) {
        MibObject& o = out.objects[i];
        if (o.kind == MibObjectKind::row) o.index = rows[o.name];
        // Needs the complete set of rows, since a column may be defined before its row.
        if (o.kind == MibObjectKind::scalar && parents[i] && rows.contains(*parents[i]))
            o.kind = MibObjectKind::column;
    }
    std::vector<std::size_t> order(out.objects.size());
    for (std::size_t i = 0; i < order.size(); ++i) order[i] = i;
    std::vector<MibObjectOrder> keys;
    keys.reserve(order.size());
    // The keys hold views of the names in out.objects, so the objects may be moved only after the
    // sort is done.
    for (const MibObject& o : out.objects) keys.push_back(mib_object_order(o));
    std::stable_sort(order.begin(), order.end(),
                     [&](std::size_t a, std::size_t b) { return keys[a] < keys[b]; });
    std::vector<MibObject> sorted;
    sorted.reserve(order.size());
    for (std::size_t i : order) sorted.push_back(std::move(out.objects[i]));
    out.objects = std::move(sorted);
    return out;
}

}  // namespace cv::mib
