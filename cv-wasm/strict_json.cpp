// The strict JSON reader: a recursive-descent parser that keeps positions and repeated keys, and
// the typed accessors the reply records are read with.
#include "cv-wasm/strict_json.hpp"

#include <charconv>
#include <cmath>
#include <nlohmann/json.hpp>

#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::wasm::strict_json {

namespace {

std::string at_text(uint32_t line, uint32_t column) {
    return " at line " + std::to_string(line) + " column " + std::to_string(column);
}

class Parser {
  public:
    explicit Parser(std::string_view s) : s_(s) {}

    Node document() {
        ws();
        if (pos_ >= s_.size()) error("EOF while parsing a value");
        Node n = value(1);
        ws();
        if (pos_ != s_.size()) {
            advance();
            error("trailing characters");
        }
        return n;
    }

  private:
    [[noreturn]] void error(const std::string& msg) const { throw JsonError(msg + at_text(line_, col_)); }
    void advance() {
        if (s_[pos_] == '\n') {
            ++line_;
            col_ = 0;
        } else {
            ++col_;
        }
        ++pos_;
    }
    void ws() {
        while (pos_ < s_.size() &&
               (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r'))
            advance();
    }
    char peek() const { return pos_ < s_.size() ? s_[pos_] : '\0'; }
    void expect_word(std::string_view w) {
        for (char c : w) {
            if (pos_ >= s_.size()) error("EOF while parsing a value");
            if (s_[pos_] != c) {
                advance();
                error("expected ident");
            }
            advance();
        }
    }

    // Reads one value, its arrays and objects through a list of open containers rather than by
    // recursion: a reply may nest skipped values thousands of levels deep.
    Node value(uint32_t depth) {
        std::vector<Node> open;       // the arrays and objects being read, outermost first
        std::vector<Member> pending;  // of each open object, the member whose value is being read
        for (;;) {
            if (depth + open.size() > max_parse_depth) error("recursion limit exceeded");
            Node n;
            n.line = line_;
            n.column = col_ + 1;
            if (pos_ >= s_.size()) error("EOF while parsing a value");
            bool finished = true;
            switch (s_[pos_]) {
                case 'n':
                    expect_word("null");
                    break;
                case 't':
                    expect_word("true");
                    n.type = Node::Type::Bool;
                    n.boolean = true;
                    break;
                case 'f':
                    expect_word("false");
                    n.type = Node::Type::Bool;
                    break;
                case '"':
                    n.type = Node::Type::String;
                    n.text = string();
                    break;
                case '[':
                    n.type = Node::Type::Array;
                    advance();
                    ws();
                    if (peek() == ']') {
                        advance();
                        break;
                    }
                    open.push_back(std::move(n));
                    ws();
                    finished = false;
                    break;
                case '{':
                    n.type = Node::Type::Object;
                    advance();
                    ws();
                    if (peek() == '}') {
                        advance();
                        break;
                    }
                    open.push_back(std::move(n));
                    pending.push_back(member_key());
                    finished = false;
                    break;
                default:
                    if (s_[pos_] == '-' || (s_[pos_] >= '0' && s_[pos_] <= '9')) {
                        number(n);
                    } else {
                        advance();
                        error("expected value");
                    }
            }
            if (!finished) continue;
            // Hand the finished value to its container; a container closed by it is finished in turn.
            for (;;) {
                n.end_line = line_;
                n.end_column = col_;
                if (open.empty()) return n;
                Node& parent = open.back();
                const bool array = parent.type == Node::Type::Array;
                if (array) {
                    parent.items.push_back(std::move(n));
                } else {
                    pending.back().value = std::move(n);
                    parent.members.push_back(std::move(pending.back()));
                    pending.pop_back();
                }
                ws();
                if (pos_ >= s_.size())
                    error(array ? "EOF while parsing a list" : "EOF while parsing an object");
                const char c = s_[pos_];
                advance();
                if (c == (array ? ']' : '}')) {
                    n = std::move(parent);
                    open.pop_back();
                    continue;
                }
                if (c != ',') error(array ? "expected `,` or `]`" : "expected `,` or `}`");
                if (array)
                    ws();
                else
                    pending.push_back(member_key());
                break;
            }
        }
    }

    // An object member up to its value: the key, the ":" and the blanks after it.
    Member member_key() {
        ws();
        if (pos_ >= s_.size()) error("EOF while parsing an object");
        if (s_[pos_] != '"') {
            advance();
            error("key must be a string");
        }
        Member m;
        m.line = line_;
        m.column = col_ + 1;
        m.key = string();
        ws();
        if (pos_ >= s_.size()) error("EOF while parsing an object");
        if (s_[pos_] != ':') {
            advance();
            error("expected `:`");
        }
        advance();
        ws();
        return m;
    }

    void number(Node& n) {
        const size_t start = pos_;
        bool integer = true;
        if (peek() == '-') advance();
        if (peek() == '0') {
            advance();
        } else if (peek() >= '1' && peek() <= '9') {
            while (peek() >= '0' && peek() <= '9') advance();
        } else {
            error("invalid number");
        }
        if (peek() == '.') {
            integer = false;
            advance();
            if (!(peek() >= '0' && peek() <= '9')) error("invalid number");
            while (peek() >= '0' && peek() <= '9') advance();
        }
        if (peek() == 'e' || peek() == 'E') {
            integer = false;
            advance();
            if (peek() == '+' || peek() == '-') advance();
            if (!(peek() >= '0' && peek() <= '9')) error("invalid number");
            while (peek() >= '0' && peek() <= '9') advance();
        }
        n.text = std::string(s_.substr(start, pos_ - start));
        const char* b = n.text.data();
        const char* e = b + n.text.size();
        if (integer) {
            if (n.text[0] != '-') {
                if (std::from_chars(b, e, n.uint).ec == std::errc()) {
                    n.type = Node::Type::UInt;
                    return;
                }
            } else if (std::from_chars(b, e, n.sint).ec == std::errc()) {
                n.type = Node::Type::Int;
                return;
            }
        }
        n.type = Node::Type::Float;
        auto r = std::from_chars(b, e, n.number);
        if (r.ec == std::errc::result_out_of_range && !integer) error("number out of range");
        if (r.ec == std::errc::result_out_of_range) n.number = std::strtod(n.text.c_str(), nullptr);
    }

    uint32_t hex4() {
        uint32_t v = 0;
        for (int i = 0; i < 4; ++i) {
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            const char c = s_[pos_];
            advance();
            v <<= 4;
            if (c >= '0' && c <= '9')
                v |= static_cast<uint32_t>(c - '0');
            else if (c >= 'a' && c <= 'f')
                v |= static_cast<uint32_t>(c - 'a' + 10);
            else if (c >= 'A' && c <= 'F')
                v |= static_cast<uint32_t>(c - 'A' + 10);
            else
                error("invalid escape");
        }
        return v;
    }

    std::string string() {
        advance();  // the opening quote
        std::string out;
        for (;;) {
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            const char c = s_[pos_];
            if (c == '"') {
                advance();
                break;
            }
            if (static_cast<unsigned char>(c) < 0x20) {
                advance();
                error("control character (\\u0000-\\u001F) found while parsing a string");
            }
            if (c != '\\') {
                out += c;
                advance();
                continue;
            }
            advance();
            if (pos_ >= s_.size()) error("EOF while parsing a string");
            const char e = s_[pos_];
            advance();
            if (const auto plain = cv::one_char_escape(e, "\"\\/bfnrt")) {
                out += *plain;
                continue;
            }
            if (e != 'u') error("invalid escape");
            uint32_t cp = hex4();
            if (cp >= 0xD800 && cp <= 0xDBFF) {
                if (pos_ + 1 >= s_.size() || s_[pos_] != '\\' || s_[pos_ + 1] != 'u')
                    error("unexpected end of hex escape");
                advance();
                advance();
                const uint32_t lo = hex4();
                if (lo < 0xDC00 || lo > 0xDFFF) error("lone leading surrogate in hex escape");
                cp = 0x10000 + ((cp - 0xD800) << 10) + (lo - 0xDC00);
            } else if (cp >= 0xDC00 && cp <= 0xDFFF) {
                error("lone trailing surrogate in hex escape");
            }
            cv::append_utf8(out, static_cast<char32_t>(cp));
        }
        if (!cv::is_valid_utf8(out)) error("invalid unicode code point");
        return out;
    }

    std::string_view s_;
    size_t pos_ = 0;
    uint32_t line_ = 1, col_ = 0;
};

std::string describe(const Node& n) {
    switch (n.type) {
        case Node::Type::Null:
            return "null";
        case Node::Type::Bool:
            return std::string("boolean `") + (n.boolean ? "true" : "false") + "`";
        case Node::Type::UInt:
        case Node::Type::Int:
            return "integer `" + n.text + "`";
        case Node::Type::Float:
            return "floating point `" + n.text + "`";
        case Node::Type::String:
            return "string " + cv::quoted(n.text);
        case Node::Type::Array:
            return "sequence";
        case Node::Type::Object:
            return "map";
    }
    return "?";
}

[[noreturn]] void type_error(const Node& n, const char* expected) {
    fail_end(n, "invalid type: " + describe(n) + ", expected " + expected);
}

void check_depth(const Node& n, uint32_t depth) {
    if (depth > max_read_depth) fail(n, "recursion limit exceeded");
}

}  // namespace

Node::~Node() {
    if (items.empty() && members.empty()) return;
    std::vector<Node> children;
    const auto take_children = [&children](Node& n) {
        for (Node& item : n.items) children.push_back(std::move(item));
        for (Member& m : n.members) children.push_back(std::move(m.value));
        n.items.clear();
        n.members.clear();
    };
    take_children(*this);
    while (!children.empty()) {
        Node child = std::move(children.back());
        children.pop_back();
        take_children(child);
    }
}

Node parse(std::string_view text) {
    return Parser(text).document();
}

void fail(const Node& at, const std::string& message) {
    throw JsonError(message + at_text(at.line, at.column));
}

void fail_end(const Node& at, const std::string& message) {
    throw JsonError(message + at_text(at.end_line, at.end_column));
}

Record::Record(const Node& node, uint32_t depth, std::string name, std::initializer_list<const char*> fields,
               size_t min_positions)
    : node_(node), depth_(depth), fields_(fields), values_(fields.size(), nullptr) {
    if (node.type == Node::Type::Object) {
        check_depth(node, depth);
        for (const Member& m : node.members) {
            for (size_t i = 0; i < fields_.size(); ++i) {
                if (m.key != fields_[i]) continue;
                if (values_[i]) {
                    throw JsonError("duplicate field `" + m.key + "`" + at_text(m.line, m.column + 1));
                }
                values_[i] = &m.value;
            }
        }
        return;
    }
    if (node.type == Node::Type::Array) {
        check_depth(node, depth);
        const size_t n = node.items.size();
        const std::string expected = name + " with " + std::to_string(fields_.size()) + " elements";
        if (n < min_positions || n > fields_.size())
            fail_end(node, "invalid length " + std::to_string(n) + ", expected " + expected);
        for (size_t i = 0; i < n; ++i) values_[i] = &node.items[i];
        return;
    }
    type_error(node, name.c_str());
}

const Node& Record::required(size_t i) const {
    if (!values_[i]) fail_end(node_, std::string("missing field `") + fields_[i] + "`");
    return *values_[i];
}

std::string as_string(const Node& n) {
    if (n.type != Node::Type::String) type_error(n, "a string");
    return n.text;
}

bool as_bool(const Node& n) {
    if (n.type != Node::Type::Bool) type_error(n, "a boolean");
    return n.boolean;
}

uint32_t as_u32(const Node& n) {
    if (n.type == Node::Type::UInt && n.uint <= UINT32_MAX) return static_cast<uint32_t>(n.uint);
    if (n.type == Node::Type::UInt || n.type == Node::Type::Int)
        fail_end(n, "invalid value: integer `" + n.text + "`, expected u32");
    type_error(n, "u32");
}

uint64_t as_u64(const Node& n) {
    if (n.type == Node::Type::UInt) return n.uint;
    if (n.type == Node::Type::Int) fail_end(n, "invalid value: integer `" + n.text + "`, expected u64");
    type_error(n, "u64");
}

const std::vector<Node>& as_array(const Node& n, uint32_t depth) {
    if (n.type != Node::Type::Array) type_error(n, "a sequence");
    check_depth(n, depth);
    return n.items;
}

nlohmann::json as_value(const Node& n, uint32_t depth) {
    switch (n.type) {
        case Node::Type::Null:
            return nullptr;
        case Node::Type::Bool:
            return n.boolean;
        case Node::Type::UInt:
            return n.uint;
        case Node::Type::Int:
            return n.sint;
        case Node::Type::Float:
            return n.number;
        case Node::Type::String:
            return n.text;
        case Node::Type::Array: {
            check_depth(n, depth);
            nlohmann::json a = nlohmann::json::array();
            for (const Node& item : n.items) a.push_back(as_value(item, depth + 1));
            return a;
        }
        case Node::Type::Object: {
            check_depth(n, depth);
            nlohmann::json o = nlohmann::json::object();
            for (const Member& m : n.members) o[m.key] = as_value(m.value, depth + 1);
            return o;
        }
    }
    return nullptr;
}

std::string quote(std::string_view s) {
    if (!cv::is_valid_utf8(s)) throw cv::Error("text is not valid UTF-8");
    return cv::core::json_string_literal(s);
}

}  // namespace cv::wasm::strict_json
