/*
 * Writes JSON values as TOML text with one recursive writer, put_value, a template over where its
 * output goes: StringSink appends to the caller's string, CountSink adds up lengths, so measured
 * and written text come from the same code. The sink also carries the display flag, which decides
 * whether a null or an out-of-range number is refused or spelled out. Tables take the order of
 * their entries from ordered_keys. check_toml_representable writes nothing: it walks a value and
 * reports the path of the first offending place.
 */
#include "cv-spec/text/canonical_values.hpp"

#include <array>
#include <charconv>
#include <cmath>
#include <cstdint>
#include <nlohmann/json.hpp>

#include "cv-core/key_path.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {

using nlohmann::json;

namespace {

// Kept in static storage, because inline_order_of returns spans over these arrays that are used
// after it returns.
constexpr std::array<std::string_view, 3> param_ref_order = {"param", "each", "format"};
constexpr std::array<std::string_view, 3> targets_ref_order = {"targets", "where", "format"};

// Where the text goes: into a string, or only counted (stopping once past a cap).
struct StringSink {
    std::string& out;
    // The display form: a null is written as an empty string, every integer in full and a NaN or
    // infinite float as TOML spells it, so that no value is refused (a spec file would not read such text
    // back; a display has no reader).
    bool display = false;
    void put(std::string_view s) { out.append(s); }
    void put(char c) { out.push_back(c); }
    bool full() const { return false; }
};

// The comparison in full() is strict, so text of exactly cap bytes still fits. The walk stops at
// the first check after n passes cap, so n may end anywhere above it.
struct CountSink {
    std::size_t cap;
    std::size_t n = 0;
    bool display = false;
    void put(std::string_view s) { n += s.size(); }
    void put(char) { ++n; }
    bool full() const { return n > cap; }
};

bool is_bare_key(std::string_view key) noexcept {
    return core::is_bare_key_segment(key);
}

template <class Sink>
void put_basic_string(Sink& out, std::string_view s) {
    static constexpr char hex[] = "0123456789ABCDEF";
    out.put('"');
    std::size_t plain = 0;  // start of the run of bytes copied as they are
    const auto flush = [&](std::size_t end) {
        if (end > plain) out.put(s.substr(plain, end - plain));
    };
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        std::string_view esc;
        unsigned code = 0;
        std::size_t width = 1;
        switch (b) {
            case 0x08:
                esc = "\\b";
                break;
            case 0x09:
                esc = "\\t";
                break;
            case 0x0A:
                esc = "\\n";
                break;
            case 0x0C:
                esc = "\\f";
                break;
            case 0x0D:
                esc = "\\r";
                break;
            case '"':
                esc = "\\\"";
                break;
            case '\\':
                esc = "\\\\";
                break;
            default:
                if (b < 0x20 || b == 0x7F) {
                    code = b;
                } else if (b == 0xC2 && i + 1 < s.size()) {
                    const auto next = static_cast<unsigned char>(s[i + 1]);
                    if (next >= 0x80 && next <= 0x9F) {
                        code = next;  // U+0080..U+009F
                        width = 2;
                    }
                }
                break;
        }
        // A NUL byte has code 0, the same as "no escape needed", hence the separate test on b;
        // without it the NUL would be copied raw.
        if (esc.empty() && code == 0 && !(b == 0)) continue;
        flush(i);
        if (!esc.empty()) {
            out.put(esc);
        } else {
            const char u[6] = {'\\', 'u', '0', '0', hex[(code >> 4) & 0xF], hex[code & 0xF]};
            out.put(std::string_view(u, 6));
        }
        i += width - 1;
        plain = i + 1;
        if (out.full()) return;
    }
    flush(s.size());
    out.put('"');
}

bool fits_multiline_literal(std::string_view s) noexcept {
    // Returns for an empty string too, which keeps s.back() below from being called on one.
    if (s.find('\n') == std::string_view::npos) return false;
    if (s.find("'''") != std::string_view::npos) return false;
    if (s.back() == '\'') return false;
    for (std::size_t i = 0; i < s.size(); ++i) {
        const auto b = static_cast<unsigned char>(s[i]);
        // A literal string has no escapes, so one such control character sends the whole text to
        // the basic form. A carriage return counts: text with \r\n line ends is written escaped.
        if ((b < 0x20 && b != '\t' && b != '\n') || b == 0x7F) return false;
        if (b == 0xC2 && i + 1 < s.size()) {
            const auto next = static_cast<unsigned char>(s[i + 1]);
            if (next >= 0x80 && next <= 0x9F) return false;
        }
    }
    return true;
}

template <class Sink>
void put_string(Sink& out, std::string_view s) {
    if (fits_multiline_literal(s)) {
        // TOML drops a newline directly after the opening quotes. Writing one here means a text
        // that itself begins with a newline keeps it when read back.
        out.put("'''\n");
        out.put(s);
        out.put("'''");
    } else {
        put_basic_string(out, s);
    }
}

template <class Sink>
void put_key(Sink& out, std::string_view key) {
    if (is_bare_key(key)) {
        out.put(key);
    } else {
        put_basic_string(out, key);
    }
}

// Takes the shortest digits that read back to the same double and lays them out in TOML form.
// 1234.5 arrives as 1.2345e+03, giving digits 12345 and exponent 3, so four digits go before the
// point. Zero and magnitudes from 1e-4 to just below 1e16 are written without an exponent.
void put_float(std::string& out, double x) {
    if (!std::isfinite(x)) throw NotToml("float " + std::string(std::isnan(x) ? "nan" : "inf"));
    char buf[64];
    const auto res = std::to_chars(buf, buf + sizeof buf, x, std::chars_format::scientific);
    std::string_view sci(buf, static_cast<std::size_t>(res.ptr - buf));
    // sci: [-]d[.ddd]e(+|-)XX
    const bool negative = !sci.empty() && sci.front() == '-';
    if (negative) sci.remove_prefix(1);
    const std::size_t e = sci.find('e');
    std::string digits;
    digits += sci[0];
    if (e > 1) digits.append(sci.substr(2, e - 2));
    int exponent = 0;
    std::from_chars(sci.data() + e + 1 + (sci[e + 1] == '+' ? 1 : 0), sci.data() + sci.size(), exponent);
    // The sign is taken from the text and not from a comparison with 0, so negative zero keeps it
    // and becomes -0.0.
    if (negative) out += '-';
    const double mag = std::fabs(x);
    if (mag >= 1e16 || (mag != 0 && mag < 1e-4)) {
        out += digits[0];
        if (digits.size() > 1) {
            out += '.';
            out.append(digits, 1);
        }
        out += 'e';
        out += std::to_string(exponent);
        return;
    }
    if (mag == 0) {
        out += "0.0";
        return;
    }
    // 300.0 has digits 3 and exponent 2: int_digits is 3, two zeros pad it to 300, and the ".0"
    // keeps it from reading back as an integer.
    if (exponent >= 0) {
        const auto int_digits = static_cast<std::size_t>(exponent) + 1;
        if (digits.size() <= int_digits) {
            out += digits;
            out.append(int_digits - digits.size(), '0');
            out += ".0";
        } else {
            out.append(digits, 0, int_digits);
            out += '.';
            out.append(digits, int_digits);
        }
    } else {
        // 0.00012 has digits 12 and exponent -4, so three zeros come between the point and the
        // digits.
        out += "0.";
        out.append(static_cast<std::size_t>(-exponent - 1), '0');
        out += digits;
    }
}

// "param" and "each" count whatever they hold and are tested first, while "targets" must hold a
// string. Other tables get an empty order, which means plain byte order.
KeyOrder inline_order_of(const json& table) {
    if (table.contains("param") || table.contains("each")) return param_ref_order;
    const auto it = table.find("targets");
    if (it != table.end() && it->is_string()) return targets_ref_order;
    return {};
}

template <class Sink>
void put_value(Sink& out, const json& v);

// The given order applies to this table alone; a table nested in it gets its own from
// inline_order_of, by way of put_value.
template <class Sink>
void put_inline_table(Sink& out, const json& table, KeyOrder order) {
    out.put("{ ");
    bool first = true;
    for (const auto& [key, item] : ordered_keys(table, order)) {
        if (!first) out.put(", ");
        first = false;
        put_key(out, key);
        out.put(" = ");
        put_value(out, *item);
        if (out.full()) return;
    }
    out.put(" }");
}

template <class Sink>
void put_value(Sink& out, const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            if (!out.display) throw NotToml("null");
            out.put("\"\"");
            return;
        case json::value_t::boolean:
            out.put(v.get<bool>() ? std::string_view("true") : std::string_view("false"));
            return;
        case json::value_t::number_unsigned: {
            const auto u = v.get<std::uint64_t>();
            if (!out.display && u > static_cast<std::uint64_t>(INT64_MAX))
                throw NotToml("integer " + std::to_string(u));
            char buf[24];
            const auto res = std::to_chars(buf, buf + sizeof buf, u);
            out.put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
            return;
        }
        case json::value_t::number_integer: {
            char buf[24];
            const auto res = std::to_chars(buf, buf + sizeof buf, v.get<std::int64_t>());
            out.put(std::string_view(buf, static_cast<std::size_t>(res.ptr - buf)));
            return;
        }
        case json::value_t::number_float: {
            const double x = v.get<double>();
            if (out.display && !std::isfinite(x)) {
                out.put(std::isnan(x) ? std::string_view("nan") : x < 0 ? std::string_view("-inf") : "inf");
                return;
            }
            std::string text;
            put_float(text, x);
            out.put(text);
            return;
        }
        case json::value_t::string:
            put_string(out, *v.get_ptr<const std::string*>());
            return;
        case json::value_t::array: {
            out.put('[');
            bool first = true;
            for (const auto& item : v) {
                if (!first) out.put(", ");
                first = false;
                put_value(out, item);
                if (out.full()) return;
            }
            out.put(']');
            return;
        }
        case json::value_t::object:
            if (v.empty()) {
                out.put("{}");
            } else {
                put_inline_table(out, v, inline_order_of(v));
            }
            return;
        default:
            throw NotToml("binary value");
    }
}

// Answers without building any path, so a valid document costs no string work. Its limits must
// stay equal to those in check_at, which does the throwing: a value refused here but accepted
// there would pass without an error.
bool representable(const json& v) noexcept {
    switch (v.type()) {
        case json::value_t::null:
            return false;
        case json::value_t::number_unsigned:
            return v.get<std::uint64_t>() <= static_cast<std::uint64_t>(INT64_MAX);
        case json::value_t::number_float:
            return std::isfinite(v.get<double>());
        case json::value_t::array:
            for (const auto& item : v.get_ref<const json::array_t&>()) {
                if (!representable(item)) return false;
            }
            return true;
        case json::value_t::object:
            for (const auto& [key, item] : v.get_ref<const json::object_t&>()) {
                if (!representable(item)) return false;
            }
            return true;
        default:
            return true;
    }
}

// path is one buffer shared by the whole recursion: a part is appended for the child and cut off
// again at mark. A null as the third item of "steps" in "spec" is reported as "spec.steps[2]:
// null".
void check_at(const json& v, std::string& path) {
    const auto here = [&] { return path.empty() ? std::string() : path + ": "; };
    switch (v.type()) {
        case json::value_t::null:
            throw NotToml(here() + "null");
        case json::value_t::number_unsigned:
            if (v.get<std::uint64_t>() > static_cast<std::uint64_t>(INT64_MAX)) {
                throw NotToml(here() + "integer " + std::to_string(v.get<std::uint64_t>()));
            }
            return;
        case json::value_t::number_float:
            if (!std::isfinite(v.get<double>())) {
                throw NotToml(here() + "float " + std::string(std::isnan(v.get<double>()) ? "nan" : "inf"));
            }
            return;
        case json::value_t::array: {
            const std::size_t mark = path.size();
            for (std::size_t i = 0; i < v.size(); ++i) {
                path += '[' + std::to_string(i) + ']';
                check_at(v[i], path);
                path.resize(mark);
            }
            return;
        }
        case json::value_t::object: {
            const std::size_t mark = path.size();
            for (const auto& [key, item] : v.items()) {
                if (!path.empty()) path += '.';
                path += core::is_bare_key_segment(key) ? key : cv::quoted(key);
                check_at(item, path);
                path.resize(mark);
            }
            return;
        }
        default:
            return;
    }
}

}  // namespace

// The views and pointers refer into table, so they hold while it lives unchanged. Anything but an
// object gives an empty list. A key repeated in order would come out twice, so an order must name
// its keys once.
std::vector<std::pair<std::string_view, const json*>> ordered_keys(const json& table, KeyOrder order) {
    std::vector<std::pair<std::string_view, const json*>> out;
    if (!table.is_object()) return out;
    const auto& members = table.get_ref<const json::object_t&>();
    out.reserve(members.size());
    for (const auto key : order) {
        const auto it = members.find(key);
        if (it != members.end()) out.emplace_back(it->first, &it->second);
    }
    const std::size_t fixed = out.size();
    for (const auto& [key, item] : members) {
        if (fixed > 0) {
            bool listed = false;
            for (const auto k : order) listed = listed || k == key;
            if (listed) continue;
        }
        out.emplace_back(key, &item);
    }
    return out;
}

// Text is appended as the walk goes, so when NotToml is thrown out keeps the part already written:
// [1, null] leaves "[1, " behind.
void append_canonical_value(std::string& out, const json& value) {
    StringSink sink{out};
    put_value(sink, value);
}

void append_display_value(std::string& out, const json& value) {
    StringSink sink{out, true};
    put_value(sink, value);
}

std::string display_value_text(const json& value) {
    std::string out;
    append_display_value(out, value);
    return out;
}

// Values past the stopping point are not looked at. For [10, null] a cap of 2 returns 3, since
// "[10" already exceeds it, while a cap of 3 goes on to the null and throws NotToml.
std::size_t canonical_value_length(const json& value, std::size_t cap) {
    CountSink sink{cap};
    put_value(sink, value);
    return sink.n;
}

void append_inline_table(std::string& out, const json& table, KeyOrder order) {
    StringSink sink{out};
    put_inline_table(sink, table, order);
}

void append_toml_key(std::string& out, std::string_view key) {
    StringSink sink{out};
    put_key(sink, key);
}

std::string basic_string_text(std::string_view text) {
    std::string out;
    StringSink sink{out};
    put_basic_string(sink, text);
    return out;
}

std::string toml_string_text(std::string_view text) {
    std::string out;
    StringSink sink{out};
    put_string(sink, text);
    return out;
}

std::string float_text(double value) {
    std::string out;
    put_float(out, value);
    return out;
}

void check_toml_representable(const json& value, std::string_view at) {
    if (representable(value)) return;
    std::string path(at);  // walk again, naming the place
    check_at(value, path);
}

}  // namespace cv::spec
