#include "cv-spec/text/fast_toml.hpp"

#include <charconv>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {

using nlohmann::json;

namespace {

// Thrown inside the reader when it declines the text; never leaves this file.
struct Decline {};

[[noreturn]] void decline() {
    throw Decline{};
}

// How a table or array came to be, which decides what may later extend it. Inline tables, static
// arrays and everything inside them are not recorded: reaching them again means declining.
enum class Origin : std::uint8_t {
    Implicit,    // created on the way to a [header]; may still be defined once by its own header
    Header,      // defined by its own [header]
    Dotted,      // created by a dotted key; extended only by more dotted keys of the same section
    TableArray,  // an array of tables from [[header]]
};

// Length of the strict UTF-8 sequence starting at p (lead byte >= 0x80), or 0 when it is invalid.
std::size_t utf8_sequence(const char* p, const char* end) {
    const auto b = [&](std::size_t i) { return static_cast<unsigned char>(p[i]); };
    const auto avail = static_cast<std::size_t>(end - p);
    const unsigned char c = b(0);
    const auto cont = [&](std::size_t i) { return i < avail && (b(i) & 0xC0) == 0x80; };
    if (c >= 0xC2 && c <= 0xDF) return cont(1) ? 2 : 0;
    if (c >= 0xE0 && c <= 0xEF) {
        if (avail < 3 || !cont(1) || !cont(2)) return 0;
        if (c == 0xE0 && b(1) < 0xA0) return 0;
        if (c == 0xED && b(1) > 0x9F) return 0;
        return 3;
    }
    if (c >= 0xF0 && c <= 0xF4) {
        if (avail < 4 || !cont(1) || !cont(2) || !cont(3)) return 0;
        if (c == 0xF0 && b(1) < 0x90) return 0;
        if (c == 0xF4 && b(1) > 0x8F) return 0;
        return 4;
    }
    return 0;
}

bool is_bare_key_char(char c) {
    return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '_' || c == '-';
}

bool is_digit(char c) {
    return c >= '0' && c <= '9';
}

// Plain text inside a string: printable ASCII other than the quote and backslash.
bool is_plain(char c, char quote) {
    const auto u = static_cast<unsigned char>(c);
    return u >= 0x20 && u < 0x7F && c != quote && c != '\\';
}

class Reader {
  public:
    explicit Reader(std::string_view text) : p_(text.data()), end_(text.data() + text.size()) {}

    json read() {
        if (end_ - p_ >= 3 && std::string_view(p_, 3) == "\xEF\xBB\xBF") p_ += 3;
        json root = json::object();
        json* table = &root;
        std::size_t depth = 0;  // of `table`
        while (true) {
            skip_blanks();
            if (p_ == end_) break;
            const char c = *p_;
            if (c == '#' || c == '\n' || c == '\r') {
                end_of_line();
                continue;
            }
            if (c == '[') {
                table = header(root, depth);
                end_of_line();
                continue;
            }
            read_key(segments_);
            skip_blanks();
            expect('=');
            skip_blanks();
            std::size_t value_depth = depth;
            json& slot = place(*table, value_depth);
            read_value(slot, value_depth);
            end_of_line();
        }
        return root;
    }

  private:
    // ---- layout -------------------------------------------------------------------------------

    void skip_blanks() {
        while (p_ != end_ && (*p_ == ' ' || *p_ == '\t')) ++p_;
    }

    void expect(char c) {
        if (p_ == end_ || *p_ != c) decline();
        ++p_;
    }

    // A comment: '#' then tabs, printable ASCII or valid UTF-8 up to the line end (not consumed).
    void skip_comment() {
        ++p_;
        while (p_ != end_) {
            const char c = *p_;
            const auto u = static_cast<unsigned char>(c);
            if (c == '\n' || c == '\r') return;
            if (u >= 0x80) {
                const std::size_t n = utf8_sequence(p_, end_);
                if (n == 0) decline();
                p_ += n;
            } else if (u >= 0x20 ? u == 0x7F : c != '\t') {
                decline();
            } else {
                ++p_;
            }
        }
    }

    // Optional blanks and comment, then a line end or the end of the text.
    void end_of_line() {
        skip_blanks();
        if (p_ != end_ && *p_ == '#') skip_comment();
        if (p_ == end_) return;
        if (*p_ == '\r') {
            ++p_;
            if (p_ == end_ || *p_ != '\n') decline();
        }
        if (*p_ != '\n') decline();
        ++p_;
    }

    // Blanks, line ends and comments between array items.
    void skip_array_space() {
        while (p_ != end_) {
            const char c = *p_;
            if (c == ' ' || c == '\t' || c == '\n') {
                ++p_;
            } else if (c == '\r') {
                ++p_;
                if (p_ == end_ || *p_ != '\n') decline();
            } else if (c == '#') {
                skip_comment();
            } else {
                return;
            }
        }
    }

    // ---- keys and tables ----------------------------------------------------------------------

    // A dotted key into `out` (segments, decoded); leaves p_ after its last segment.
    void read_key(std::vector<std::string>& out) {
        out.clear();
        while (true) {
            skip_blanks();
            if (p_ == end_) decline();
            std::string& seg = out.emplace_back();
            const char c = *p_;
            if (c == '"') {
                if (end_ - p_ >= 3 && p_[1] == '"' && p_[2] == '"') decline();
                basic_string(seg);
            } else if (c == '\'') {
                if (end_ - p_ >= 3 && p_[1] == '\'' && p_[2] == '\'') decline();
                literal_string(seg);
            } else {
                const char* start = p_;
                while (p_ != end_ && is_bare_key_char(*p_)) ++p_;
                seg.assign(start, p_);
            }
            if (seg.empty()) decline();
            skip_blanks();
            if (p_ != end_ && *p_ == '.') {
                ++p_;
                continue;
            }
            return;
        }
    }

    Origin* origin_of(const json* node) {
        for (auto& [n, o] : origins_) {
            if (n == node) return &o;
        }
        return nullptr;
    }

    void note(const json* node, Origin origin) {
        if (origins_.size() >= max_recorded) decline();
        origins_.emplace_back(node, origin);
    }

    void count_key(std::size_t depth) {
        if (++keys_ > max_spec_keys || depth > max_spec_depth) decline();
    }

    // A new member `key` of `table`, whose depth is `depth`; declines when it exists already.
    json& add_member(json& table, std::string&& key, std::size_t depth) {
        auto& members = table.get_ref<json::object_t&>();
        auto [it, inserted] = members.try_emplace(std::move(key));
        if (!inserted) decline();
        count_key(depth);
        return it->second;
    }

    // A new table or array member recorded with its origin.
    json& create(json& table, std::string&& key, std::size_t depth, json value, Origin origin) {
        json& created = add_member(table, std::move(key), depth);
        created = std::move(value);
        note(&created, origin);
        return created;
    }

    // The slot of a key/value line's dotted key within `table`; `depth` goes from the table's depth
    // to the value's. Intermediate tables are created (or were created) by dotted keys.
    json& place(json& table, std::size_t& depth) {
        json* current = &table;
        for (std::size_t i = 0; i + 1 < segments_.size(); ++i) {
            ++depth;
            auto& members = current->get_ref<json::object_t&>();
            auto it = members.find(segments_[i]);
            if (it == members.end()) {
                json& created =
                    create(*current, std::move(segments_[i]), depth, json::object(), Origin::Dotted);
                current = &created;
            } else {
                const Origin* origin = origin_of(&it->second);
                if (!origin || *origin != Origin::Dotted) decline();
                current = &it->second;
            }
        }
        ++depth;
        return add_member(*current, std::move(segments_.back()), depth);
    }

    // A [table] or [[array of tables]] header; gives the table its lines go to and its depth.
    json* header(json& root, std::size_t& depth) {
        ++p_;
        const bool array = p_ != end_ && *p_ == '[';
        if (array) ++p_;
        read_key(segments_);
        expect(']');
        if (array) expect(']');
        json* current = &root;
        depth = 0;
        for (std::size_t i = 0; i + 1 < segments_.size(); ++i) {
            ++depth;
            auto& members = current->get_ref<json::object_t&>();
            auto it = members.find(segments_[i]);
            if (it == members.end()) {
                json& created =
                    create(*current, std::move(segments_[i]), depth, json::object(), Origin::Implicit);
                current = &created;
                continue;
            }
            const Origin* origin = origin_of(&it->second);
            if (!origin || *origin == Origin::Dotted) decline();
            if (*origin == Origin::TableArray) {
                ++depth;
                current = &it->second.back();
            } else {
                current = &it->second;
            }
        }
        ++depth;
        auto& members = current->get_ref<json::object_t&>();
        auto it = members.find(segments_.back());
        if (array) {
            if (it == members.end()) {
                json& created =
                    create(*current, std::move(segments_.back()), depth, json::array(), Origin::TableArray);
                current = &created;
            } else {
                const Origin* origin = origin_of(&it->second);
                if (!origin || *origin != Origin::TableArray) decline();
                current = &it->second;
            }
            ++depth;
            if (depth > max_spec_depth) decline();
            auto& items = current->get_ref<json::array_t&>();
            items.emplace_back(json::object());
            return &items.back();
        }
        if (it == members.end()) {
            json& created =
                create(*current, std::move(segments_.back()), depth, json::object(), Origin::Header);
            return &created;
        }
        Origin* origin = origin_of(&it->second);
        if (!origin || *origin != Origin::Implicit) decline();
        *origin = Origin::Header;
        return &it->second;
    }

    // ---- values -------------------------------------------------------------------------------

    // Reads the value at p_ into `slot` (a null), which sits at `depth`.
    void read_value(json& slot, std::size_t depth) {
        if (depth > max_spec_depth || p_ == end_) decline();
        const char c = *p_;
        switch (c) {
            case '"':
            case '\'': {
                std::string s;
                if (end_ - p_ >= 3 && p_[1] == c && p_[2] == c) {
                    multiline_string(s, c);
                } else if (c == '"') {
                    basic_string(s);
                } else {
                    literal_string(s);
                }
                if (s.size() > max_spec_string_bytes) decline();
                slot = std::move(s);
                return;
            }
            case 't':
                word("true");
                slot = true;
                return;
            case 'f':
                word("false");
                slot = false;
                return;
            case '[':
                array(slot, depth);
                return;
            case '{':
                inline_table(slot, depth);
                return;
            default:
                number(slot);
                return;
        }
    }

    // After a scalar: something that may follow a value.
    void expect_value_end() {
        if (p_ == end_) return;
        switch (*p_) {
            case ' ':
            case '\t':
            case '\n':
            case '\r':
            case ',':
            case ']':
            case '}':
            case '#':
                return;
            default:
                decline();
        }
    }

    void word(std::string_view w) {
        if (static_cast<std::size_t>(end_ - p_) < w.size() || std::string_view(p_, w.size()) != w) decline();
        p_ += w.size();
        expect_value_end();
    }

    void array(json& slot, std::size_t depth) {
        ++p_;
        slot = json::array();
        auto& items = slot.get_ref<json::array_t&>();
        while (true) {
            skip_array_space();
            if (p_ == end_) decline();
            if (*p_ == ']') break;
            read_value(items.emplace_back(), depth + 1);
            skip_array_space();
            if (p_ == end_) decline();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            if (*p_ != ']') decline();
            break;
        }
        ++p_;
    }

    void inline_table(json& slot, std::size_t depth) {
        ++p_;
        slot = json::object();
        skip_blanks();
        if (p_ != end_ && *p_ == '}') {
            ++p_;
            return;
        }
        while (true) {
            read_key(segments_);
            skip_blanks();
            expect('=');
            skip_blanks();
            std::size_t value_depth = depth;
            json& member = place(slot, value_depth);
            read_value(member, value_depth);
            skip_blanks();
            if (p_ == end_) decline();
            if (*p_ == ',') {
                ++p_;
                continue;
            }
            expect('}');
            return;
        }
    }

    // ---- strings ------------------------------------------------------------------------------

    // One escape after a backslash (p_ at the character after it) into `out`.
    void escape(std::string& out) {
        if (p_ == end_) decline();
        const char c = *p_++;
        switch (c) {
            case 'b':
                out += '\b';
                return;
            case 't':
                out += '\t';
                return;
            case 'n':
                out += '\n';
                return;
            case 'f':
                out += '\f';
                return;
            case 'r':
                out += '\r';
                return;
            case '"':
                out += '"';
                return;
            case '\\':
                out += '\\';
                return;
            case 'u':
            case 'U': {
                const int digits = c == 'u' ? 4 : 8;
                if (end_ - p_ < digits) decline();
                std::uint32_t cp = 0;
                for (int i = 0; i < digits; ++i) {
                    const char h = *p_++;
                    std::uint32_t v;
                    if (h >= '0' && h <= '9') {
                        v = static_cast<std::uint32_t>(h - '0');
                    } else if (h >= 'a' && h <= 'f') {
                        v = static_cast<std::uint32_t>(h - 'a' + 10);
                    } else if (h >= 'A' && h <= 'F') {
                        v = static_cast<std::uint32_t>(h - 'A' + 10);
                    } else {
                        decline();
                    }
                    cp = cp * 16 + v;
                }
                if (cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) decline();
                cv::append_utf8(out, static_cast<char32_t>(cp));
                return;
            }
            default:
                decline();
        }
    }

    // Copies one non-ASCII UTF-8 sequence, or a tab; declines on any other control character.
    void other_char(std::string& out) {
        const auto u = static_cast<unsigned char>(*p_);
        if (u >= 0x80) {
            const std::size_t n = utf8_sequence(p_, end_);
            if (n == 0) decline();
            out.append(p_, n);
            p_ += n;
        } else if (*p_ == '\t') {
            out += '\t';
            ++p_;
        } else {
            decline();
        }
    }

    void basic_string(std::string& out) {
        ++p_;
        while (true) {
            const char* run = p_;
            while (p_ != end_ && is_plain(*p_, '"')) ++p_;
            out.append(run, p_);
            if (p_ == end_) decline();
            if (*p_ == '"') {
                ++p_;
                break;
            }
            if (*p_ == '\\') {
                ++p_;
                escape(out);
            } else {
                other_char(out);
            }
        }
        expect_value_end_or_key();
    }

    void literal_string(std::string& out) {
        ++p_;
        while (true) {
            const char* run = p_;
            while (p_ != end_ && (is_plain(*p_, '\'') || *p_ == '\\')) ++p_;
            out.append(run, p_);
            if (p_ == end_) decline();
            if (*p_ == '\'') {
                ++p_;
                break;
            }
            other_char(out);
        }
        expect_value_end_or_key();
    }

    // After a single-line string, which may be a key (followed by '.', '=' or ']') or a value.
    void expect_value_end_or_key() {
        if (p_ != end_ && (*p_ == '.' || *p_ == '=')) return;
        expect_value_end();
    }

    // """...""" or '''...''' (p_ at the first of the three quotes). Declines on carriage returns.
    void multiline_string(std::string& out, char quote) {
        p_ += 3;
        if (p_ != end_ && *p_ == '\n') ++p_;
        const bool basic = quote == '"';
        while (true) {
            const char* run = p_;
            while (p_ != end_ && (is_plain(*p_, quote) || (!basic && *p_ == '\\') || *p_ == '\n')) ++p_;
            out.append(run, p_);
            if (p_ == end_) decline();
            const char c = *p_;
            if (c == quote) {
                std::size_t n = 0;
                while (p_ != end_ && *p_ == quote) ++p_, ++n;
                if (n < 3) {
                    out.append(n, quote);
                    continue;
                }
                if (n > 5) decline();
                out.append(n - 3, quote);
                break;
            }
            if (c == '\\' && basic) {
                ++p_;
                if (line_ending_backslash()) continue;
                escape(out);
                continue;
            }
            other_char(out);
        }
        expect_value_end();
    }

    // After a backslash in a multi-line basic string: when only blanks follow it on its line,
    // skips them, the line end and all blanks and line ends after it, and says so.
    bool line_ending_backslash() {
        const char* q = p_;
        while (q != end_ && (*q == ' ' || *q == '\t')) ++q;
        if (q == end_ || *q != '\n') return false;
        while (q != end_ && (*q == ' ' || *q == '\t' || *q == '\n')) ++q;
        // The full reader trims Unicode blanks here too (U+00A0, U+FEFF, ...), TOML only spaces
        // and tabs: what follows must not depend on the reader, so the full one decides.
        if (q != end_ && static_cast<unsigned char>(*q) >= 0x80) decline();
        p_ = q;
        return true;
    }

    // ---- numbers ------------------------------------------------------------------------------

    // Digits of `base` with single underscores between them; gives the digit characters.
    void digits(std::string& out, int base) {
        bool want_digit = true;
        while (p_ != end_) {
            const char c = *p_;
            bool ok;
            if (base == 16) {
                ok = is_digit(c) || (c >= 'a' && c <= 'f') || (c >= 'A' && c <= 'F');
            } else {
                ok = c >= '0' && c < static_cast<char>('0' + base);
            }
            if (ok) {
                out += c;
                want_digit = false;
            } else if (c == '_' && !want_digit) {
                want_digit = true;
            } else {
                break;
            }
            ++p_;
        }
        if (want_digit) decline();  // empty, or ends with an underscore
        // The full reader refuses numbers beyond 128 characters; long ones are left to it.
        if (out.size() > max_number_chars) decline();
    }

    void number(json& slot) {
        bool negative = false;
        bool signed_ = false;
        if (*p_ == '+' || *p_ == '-') {
            negative = *p_ == '-';
            signed_ = true;
            ++p_;
        }
        if (p_ == end_ || !is_digit(*p_)) decline();
        std::string& buf = number_buf_;
        buf.clear();
        if (!signed_ && *p_ == '0' && end_ - p_ >= 2 && (p_[1] == 'x' || p_[1] == 'o' || p_[1] == 'b')) {
            const int base = p_[1] == 'x' ? 16 : p_[1] == 'o' ? 8 : 2;
            p_ += 2;
            digits(buf, base);
            expect_value_end();
            std::uint64_t value = 0;
            const auto [ptr, ec] = std::from_chars(buf.data(), buf.data() + buf.size(), value, base);
            if (ec != std::errc() || ptr != buf.data() + buf.size() ||
                value > static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max())) {
                decline();
            }
            slot = value;
            return;
        }
        if (negative) buf += '-';
        const std::size_t int_start = buf.size();
        digits(buf, 10);
        if (buf[int_start] == '0' && buf.size() - int_start > 1) decline();  // leading zero
        bool is_float = false;
        if (p_ != end_ && *p_ == '.') {
            ++p_;
            buf += '.';
            digits(buf, 10);
            is_float = true;
        }
        if (p_ != end_ && (*p_ == 'e' || *p_ == 'E')) {
            ++p_;
            buf += 'e';
            if (p_ != end_ && (*p_ == '+' || *p_ == '-')) buf += *p_++;
            const std::size_t exp_start = buf.size();
            const char* exp_text = p_;
            digits(buf, 10);
            // Leading zeros and underscores in exponents are left to the full reader.
            if (static_cast<std::size_t>(p_ - exp_text) != buf.size() - exp_start) decline();
            if (buf[exp_start] == '0' && buf.size() - exp_start > 1) decline();
            is_float = true;
        }
        expect_value_end();
        const char* first = buf.data();
        const char* last = buf.data() + buf.size();
        if (!is_float) {
            std::int64_t value = 0;
            const auto [ptr, ec] = std::from_chars(first, last, value);
            if (ec != std::errc() || ptr != last) decline();
            slot = core::json_int(value);
            return;
        }
        double value = 0;
        const auto [ptr, ec] = std::from_chars(first, last, value);
        if (ec != std::errc() || ptr != last || !std::isfinite(value)) decline();
        // Underflow to zero or to a subnormal: left to the full reader.
        if (value == 0) {
            const std::size_t mantissa_end = buf.find('e');
            if (buf.find_first_of("123456789") < mantissa_end) decline();
        } else if (std::fabs(value) < std::numeric_limits<double>::min()) {
            decline();
        }
        slot = value;
    }

    static constexpr std::size_t max_recorded = 4096;
    static constexpr std::size_t max_number_chars = 64;

    const char* p_;
    const char* end_;
    std::uint64_t keys_ = 0;
    std::vector<std::string> segments_;
    std::string number_buf_;
    std::vector<std::pair<const json*, Origin>> origins_;
};

}  // namespace

std::optional<json> fast_read_toml(std::string_view text) {
    try {
        return Reader(text).read();
    } catch (const Decline&) {
        return std::nullopt;
    }
}

bool same_document(const json& a, const json& b) {
    if (a.type() != b.type()) return false;
    switch (a.type()) {
        case json::value_t::number_float: {
            const double x = a.get<double>(), y = b.get<double>();
            return std::memcmp(&x, &y, sizeof x) == 0;
        }
        case json::value_t::array:
            if (a.size() != b.size()) return false;
            for (std::size_t i = 0; i < a.size(); ++i)
                if (!same_document(a[i], b[i])) return false;
            return true;
        case json::value_t::object: {
            if (a.size() != b.size()) return false;
            for (auto i = a.begin(), j = b.begin(); i != a.end(); ++i, ++j)
                if (i.key() != j.key() || !same_document(*i, *j)) return false;
            return true;
        }
        default:
            return a == b;
    }
}

}  // namespace cv::spec
