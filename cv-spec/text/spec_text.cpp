#include "cv-spec/text/spec_text.hpp"

#include <toml++/toml.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/text/fast_toml.hpp"

namespace cv::spec {

using nlohmann::json;

// ---------------------------------------------------------------------------------------------
// Nesting pre-scan. The TOML parser recurses over dotted keys and nested values without a bound
// of its own that we can rely on, so absurdly deep texts are refused before it runs.

namespace {

// Follows TOML's lexical states the way the parser does: comments run to the line end and hold
// nothing; the four string forms with their escapes and closing quote runs; keys of headers,
// dotted keys, arrays and inline tables. Where the text stops being TOML the parser stops too, so
// the scan does as well; where it is unsure it reads more leniently than the parser (any byte
// outside the delimiters may be part of a bare key or a scalar, inline tables may span lines),
// which can only find more nesting, never less.
class NestingScan {
  public:
    NestingScan(std::string_view text, std::size_t limit) : t_(text), limit_(limit) {}

    bool exceeds() {
        if (t_.starts_with("\xEF\xBB\xBF")) pos_ = 3;
        std::size_t base = 0;  // segments of the current table header
        while (true) {
            skip_space();
            if (eof()) return false;
            if (eat('[')) {
                skip_blanks();
                const bool table_array = eat('[');
                const auto k = key();
                if (!k) return false;
                base = *k;
                if (base > limit_) return true;
                skip_blanks();
                if (!eat(']')) return false;
                skip_blanks();
                if (table_array && !eat(']')) return false;
            } else {
                const auto k = key();
                skip_blanks();
                if (!k || !eat('=')) return false;
                switch (value(base + *k)) {
                    case Verdict::Deep:
                        return true;
                    case Verdict::Stop:
                        return false;
                    case Verdict::Fine:
                        break;
                }
            }
            // Blanks, a comment, then a line end or the end of the text.
            skip_blanks();
            if (peek() == '#') skip_comment();
            if (eof()) return false;
            if (!eat('\n')) return false;
        }
    }

  private:
    enum class Verdict { Fine, Deep, Stop };
    struct Frame {
        bool table;
        std::size_t depth;  // of the array or inline table itself
    };

    bool eof() const { return pos_ >= t_.size(); }
    char peek() const { return eof() ? '\0' : t_[pos_]; }
    bool at(std::string_view s) const { return t_.substr(pos_, s.size()) == s; }
    bool eat(char c) {
        if (eof() || t_[pos_] != c) return false;
        ++pos_;
        return true;
    }
    void skip_blanks() {
        while (!eof() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\r')) ++pos_;
    }
    void skip_comment() {
        while (!eof() && t_[pos_] != '\n') ++pos_;
    }
    // Blanks, line ends and comments.
    void skip_space() {
        while (!eof()) {
            const char c = t_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '#') {
                skip_comment();
            } else {
                break;
            }
        }
    }
    // Skips a string of any of the four forms, starting at its quote; false when it does not end
    // where TOML says (the parser stops there).
    bool string() {
        const char q = t_[pos_];
        const bool basic = q == '"';
        const std::string_view triple = basic ? "\"\"\"" : "'''";
        if (at(triple)) {
            pos_ += 3;
            while (!eof()) {
                if (basic && t_[pos_] == '\\') {
                    pos_ += 2;
                } else if (at(triple)) {
                    // A run of up to five quotes closes the string; the first ones are its text.
                    for (int run = 0; run < 5 && !eof() && t_[pos_] == q; ++run) ++pos_;
                    return true;
                } else {
                    ++pos_;
                }
            }
            return false;
        }
        ++pos_;
        while (!eof() && t_[pos_] != q && t_[pos_] != '\n') pos_ += (basic && t_[pos_] == '\\') ? 2 : 1;
        return eat(q);
    }
    static bool is_delimiter(char c) {
        switch (c) {
            case ' ':
            case '\t':
            case '\r':
            case '\n':
            case '.':
            case '=':
            case ']':
            case '[':
            case '{':
            case '}':
            case ',':
            case '#':
            case '"':
            case '\'':
                return true;
            default:
                return false;
        }
    }
    static bool is_scalar_end(char c) {
        return c == ',' || c == ']' || c == '}' || c == '\n' || c == '\r' || c == '#';
    }
    // A dotted key: its number of segments, or nothing when no key is there.
    std::optional<std::size_t> key() {
        std::size_t count = 0;
        while (true) {
            skip_blanks();
            if (eof()) return std::nullopt;
            if (t_[pos_] == '"' || t_[pos_] == '\'') {
                if (!string()) return std::nullopt;
            } else {
                const std::size_t start = pos_;
                while (!eof() && !is_delimiter(t_[pos_])) ++pos_;
                if (pos_ == start) return std::nullopt;
            }
            ++count;
            skip_blanks();
            if (!eat('.')) return count;
        }
    }

    // Scans the value after "=" (at `depth`) to its end, with a stack of the arrays and inline
    // tables it is inside rather than recursion.
    Verdict value(std::size_t depth) {
        if (depth > limit_) return Verdict::Deep;
        std::vector<Frame> stack;
        enum class Want { Value, After, Key } want = Want::Value;
        while (true) {
            if (stack.empty()) {
                skip_blanks();
            } else {
                skip_space();
            }
            if (eof()) return Verdict::Stop;
            const char c = t_[pos_];
            if (want == Want::Value) {
                if (c == '[' || c == '{') {
                    ++pos_;
                    stack.push_back({c == '{', depth});
                    if (c == '{') {
                        want = Want::Key;
                    } else if (++depth > limit_) {
                        return Verdict::Deep;
                    }
                } else if (c == ']' && !stack.empty() && !stack.back().table) {
                    ++pos_;  // an empty array, or a comma before the bracket
                    stack.pop_back();
                    want = Want::After;
                } else if (c == '"' || c == '\'') {
                    if (!string()) return Verdict::Stop;
                    want = Want::After;
                } else {
                    const std::size_t start = pos_;
                    while (!eof() && !is_scalar_end(t_[pos_])) ++pos_;
                    if (pos_ == start) return Verdict::Stop;
                    want = Want::After;
                }
            } else if (want == Want::Key) {
                if (c == '}') {
                    ++pos_;
                    stack.pop_back();
                    want = Want::After;
                } else {
                    const auto k = key();
                    skip_blanks();
                    if (!k || !eat('=')) return Verdict::Stop;
                    depth = stack.back().depth + *k;
                    if (depth > limit_) return Verdict::Deep;
                    want = Want::Value;
                }
            } else {
                if (stack.empty()) return Verdict::Fine;
                const Frame top = stack.back();
                if (c == ',') {
                    ++pos_;
                    want = top.table ? Want::Key : Want::Value;
                    depth = top.depth + 1;
                } else if (c == (top.table ? '}' : ']')) {
                    ++pos_;
                    stack.pop_back();
                } else {
                    return Verdict::Stop;
                }
            }
        }
    }

    std::string_view t_;
    std::size_t limit_;
    std::size_t pos_ = 0;
};

// Deep enough for any real spec file, shallow enough for the parser's recursion.
constexpr std::size_t prescan_limit = 128;

[[noreturn]] void fail(std::string message) {
    throw ParseError(std::move(message));
}

template <class T>
std::string toml_text(const T& value) {
    std::ostringstream os;
    os << value;
    return os.str();
}

json toml_to_json(toml::node& node, std::size_t depth, std::uint64_t& keys) {
    if (depth > max_spec_depth) fail("nesting deeper than " + std::to_string(max_spec_depth));
    switch (node.type()) {
        case toml::node_type::string: {
            std::string& s = node.as_string()->get();
            if (s.size() > max_spec_string_bytes) {
                fail("string of " + std::to_string(s.size()) + " bytes, the limit is " +
                     std::to_string(max_spec_string_bytes));
            }
            return json(std::move(s));
        }
        case toml::node_type::integer:
            return core::json_int(node.as_integer()->get());
        case toml::node_type::floating_point: {
            const double v = node.as_floating_point()->get();
            if (!std::isfinite(v)) fail("nan and inf are not allowed");
            return json(v);
        }
        case toml::node_type::boolean:
            return json(node.as_boolean()->get());
        case toml::node_type::date:
        case toml::node_type::time:
        case toml::node_type::date_time: {
            std::string text;
            if (auto* d = node.as_date()) text = toml_text(d->get());
            if (auto* t = node.as_time()) text = toml_text(t->get());
            if (auto* dt = node.as_date_time()) text = toml_text(dt->get());
            fail("datetime " + text + " is not supported; quote it as a string");
        }
        case toml::node_type::array: {
            json out = json::array();
            auto& items = out.get_ref<json::array_t&>();
            auto& arr = *node.as_array();
            items.reserve(arr.size());
            for (auto& element : arr) items.push_back(toml_to_json(element, depth + 1, keys));
            return out;
        }
        case toml::node_type::table: {
            json out = json::object();
            auto& members = out.get_ref<json::object_t&>();
            for (auto&& [key, value] : *node.as_table()) {
                if (++keys > max_spec_keys) fail("more than " + std::to_string(max_spec_keys) + " keys");
                members.emplace_hint(members.end(), key.str(), toml_to_json(value, depth + 1, keys));
            }
            return out;
        }
        default:
            fail("unsupported TOML value");
    }
}

}  // namespace

bool nesting_certainly_exceeds(std::string_view text, std::size_t limit) noexcept {
    try {
        return NestingScan(text, limit).exceeds();
    } catch (...) {
        return false;  // out of memory for the scan's stack: let the parser decide
    }
}

namespace {

// The limits checked before any reader sees the text.
void check_before_reading(std::string_view text) {
    if (text.size() > max_spec_text_bytes) {
        fail("file is " + std::to_string(text.size()) + " bytes, the limit is " +
             std::to_string(max_spec_text_bytes));
    }
    if (nesting_certainly_exceeds(text, prescan_limit)) {
        fail("nesting deeper than " + std::to_string(max_spec_depth));
    }
}

}  // namespace

json read_spec_toml(std::string_view text) {
    toml::table doc;
    try {
        doc = toml::parse(text);
    } catch (const toml::parse_error& err) {
        std::optional<std::uint32_t> line;
        if (err.source().begin.line > 0) line = err.source().begin.line;
        throw ParseError(std::string(err.description()), line);
    }
    std::uint64_t keys = 0;
    return toml_to_json(doc, 0, keys);
}

json parse_spec_text(std::string_view text) {
    check_before_reading(text);
    // Plain files within the limits take the quick reader; anything else, errors included, the
    // full one.
    if (auto fast = fast_read_toml(text)) return std::move(*fast);
    return read_spec_toml(text);
}

}  // namespace cv::spec
