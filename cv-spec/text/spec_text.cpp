#include "cv-spec/text/spec_text.hpp"

#include <toml++/toml.h>

#include <cmath>
#include <nlohmann/json.hpp>
#include <sstream>
#include <string>
#include <vector>

#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/text/fast_toml.hpp"

namespace cv::spec {

using nlohmann::json;

std::string ParseError::debug_text() const {
    return "ParseError { line: " + (line_ ? std::to_string(*line_) : std::string("none")) +
           ", message: " + cv::quoted(message()) + " }";
}

std::string NotToml::debug_text() const {
    return "NotToml(" + cv::quoted(detail_) + ")";
}

// ---------------------------------------------------------------------------------------------
// Nesting pre-scan. The TOML parser recurses over dotted keys and nested values without a bound
// of its own that we can rely on, so absurdly deep texts are refused before it runs.

namespace {

class NestingScan {
  public:
    NestingScan(std::string_view text, std::size_t limit) : t_(text), limit_(limit) {}

    bool exceeds() {
        std::size_t base = 0;  // segments of the current table header
        while (pos_ < t_.size()) {
            skip_blanks();
            if (pos_ >= t_.size()) break;
            const char c = t_[pos_];
            if (c == '\n' || c == '#') {
                skip_line();
                continue;
            }
            if (c == '[') {
                ++pos_;
                if (pos_ < t_.size() && t_[pos_] == '[') ++pos_;
                base = key_segments();
                if (base > limit_) return true;
                skip_line();
                continue;
            }
            const std::size_t start = pos_;
            const std::size_t k = key_segments();
            skip_blanks();
            if (pos_ < t_.size() && t_[pos_] == '=') {
                ++pos_;
                if (base + k > limit_ || value_exceeds(base + k)) return true;
            } else if (pos_ == start) {
                ++pos_;  // not a key: move on
            }
            skip_line();
        }
        return false;
    }

  private:
    struct Frame {
        bool table;
        std::size_t depth;
    };

    void skip_blanks() {
        while (pos_ < t_.size() && (t_[pos_] == ' ' || t_[pos_] == '\t' || t_[pos_] == '\r')) ++pos_;
    }
    // Blanks, line ends and comments (inside arrays).
    void skip_space() {
        while (pos_ < t_.size()) {
            const char c = t_[pos_];
            if (c == ' ' || c == '\t' || c == '\r' || c == '\n') {
                ++pos_;
            } else if (c == '#') {
                while (pos_ < t_.size() && t_[pos_] != '\n') ++pos_;
            } else {
                break;
            }
        }
    }
    void skip_line() {
        while (pos_ < t_.size() && t_[pos_] != '\n') {
            if (t_[pos_] == '"' || t_[pos_] == '\'') {
                skip_string();
            } else {
                ++pos_;
            }
        }
        if (pos_ < t_.size()) ++pos_;
    }
    bool at(std::string_view s) const { return t_.substr(pos_, s.size()) == s; }
    // Skips any of the four string forms starting at pos_ (a quote).
    void skip_string() {
        const char q = t_[pos_];
        const bool basic = q == '"';
        if (at(basic ? "\"\"\"" : "'''")) {
            pos_ += 3;
            const std::string_view close = basic ? "\"\"\"" : "'''";
            while (pos_ < t_.size() && !at(close)) pos_ += (basic && t_[pos_] == '\\') ? 2 : 1;
            pos_ = std::min(pos_ + 3, t_.size());
            for (int extra = 0; extra < 2 && pos_ < t_.size() && t_[pos_] == q; ++extra) ++pos_;
            return;
        }
        ++pos_;
        while (pos_ < t_.size() && t_[pos_] != q && t_[pos_] != '\n')
            pos_ += (basic && t_[pos_] == '\\') ? 2 : 1;
        if (pos_ < t_.size() && t_[pos_] == q) ++pos_;
        pos_ = std::min(pos_, t_.size());
    }
    // Reads a dotted key; gives its number of segments (0 when nothing key-like was there).
    std::size_t key_segments() {
        std::size_t count = 0;
        while (pos_ < t_.size()) {
            skip_blanks();
            if (pos_ >= t_.size()) break;
            const char c = t_[pos_];
            if (c == '"' || c == '\'') {
                skip_string();
            } else {
                const std::size_t start = pos_;
                while (pos_ < t_.size() && !is_key_end(t_[pos_])) ++pos_;
                if (pos_ == start) break;
            }
            ++count;
            skip_blanks();
            if (pos_ < t_.size() && t_[pos_] == '.') {
                ++pos_;
                continue;
            }
            break;
        }
        return count;
    }
    static bool is_key_end(char c) {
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
        return c == ',' || c == ']' || c == '}' || c == '\n' || c == '#' || c == '[' || c == '{';
    }

    // Scans one value whose depth is `depth`; true when something inside it is too deep.
    bool value_exceeds(std::size_t depth) {
        std::vector<Frame> stack;
        bool need_value = true;  // else: after a value, or at a key inside an inline table
        std::size_t value_depth = depth;
        while (pos_ < t_.size()) {
            if (need_value) {
                if (stack.empty()) {
                    skip_blanks();
                } else {
                    skip_space();
                }
                if (pos_ >= t_.size()) return false;
                const char c = t_[pos_];
                if (c == '[' || c == '{') {
                    ++pos_;
                    stack.push_back({c == '{', value_depth});
                    if (value_depth + 1 > limit_) return true;
                    if (c == '{') {
                        if (inline_key(stack.back(), value_depth)) return true;
                        if (stack.empty() || pos_ >= t_.size()) return false;
                        // inline_key leaves us at a value, or after a closed empty table
                        need_value = !closed_;
                        if (closed_) {
                            closed_ = false;
                            stack.pop_back();
                        }
                    } else {
                        value_depth += 1;
                        skip_space();
                        if (pos_ < t_.size() && t_[pos_] == ']') {
                            ++pos_;
                            stack.pop_back();
                            need_value = false;
                        }
                    }
                    continue;
                }
                if (c == '"' || c == '\'') {
                    skip_string();
                } else {
                    const std::size_t start = pos_;
                    while (pos_ < t_.size() && !is_scalar_end(t_[pos_])) ++pos_;
                    if (pos_ == start && stack.empty()) return false;
                    if (pos_ == start) ++pos_;
                }
                need_value = false;
                continue;
            }
            // After a value.
            if (stack.empty()) return false;
            Frame& top = stack.back();
            if (top.table) {
                skip_blanks();
            } else {
                skip_space();
            }
            if (pos_ >= t_.size()) return false;
            const char c = t_[pos_];
            if (c == ',') {
                ++pos_;
                if (top.table) {
                    if (inline_key(top, value_depth)) return true;
                    if (closed_) {
                        closed_ = false;
                        stack.pop_back();
                        need_value = false;
                    } else {
                        need_value = true;
                    }
                } else {
                    value_depth = top.depth + 1;
                    skip_space();
                    if (pos_ < t_.size() && t_[pos_] == ']') {
                        ++pos_;
                        stack.pop_back();
                    } else {
                        need_value = true;
                    }
                }
            } else if ((c == ']' && !top.table) || (c == '}' && top.table)) {
                ++pos_;
                stack.pop_back();
            } else if (c == '\n' && top.table) {
                return false;  // an inline table cannot span lines; leave it to the parser
            } else {
                ++pos_;  // something unexpected: skip it
            }
        }
        return false;
    }

    // Inside an inline table: reads "key =" and sets `value_depth` for the value that follows, or
    // notes in closed_ that the table ended ("}"). True when the key alone is too deep.
    bool inline_key(const Frame& table, std::size_t& value_depth) {
        closed_ = false;
        skip_blanks();
        if (pos_ < t_.size() && t_[pos_] == '}') {
            ++pos_;
            closed_ = true;
            return false;
        }
        const std::size_t k = key_segments();
        skip_blanks();
        if (pos_ < t_.size() && t_[pos_] == '=') ++pos_;
        value_depth = table.depth + std::max<std::size_t>(k, 1);
        return value_depth > limit_;
    }

    std::string_view t_;
    std::size_t limit_;
    std::size_t pos_ = 0;
    bool closed_ = false;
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

json parse_spec_text(std::string_view text) {
    if (text.size() > max_spec_text_bytes) {
        fail("file is " + std::to_string(text.size()) + " bytes, the limit is " +
             std::to_string(max_spec_text_bytes));
    }
    if (nesting_certainly_exceeds(text, prescan_limit)) {
        fail("nesting deeper than " + std::to_string(max_spec_depth));
    }
    // Plain files within the limits take the quick reader; anything else, errors included, the
    // full one below.
    if (auto fast = fast_read_toml(text)) return std::move(*fast);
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

}  // namespace cv::spec
