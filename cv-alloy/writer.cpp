/*
 * Turns a tree of statements and values into Alloy text, appended to a string the caller owns.
 * Statements are walked in order, block bodies recursing one level deeper, and each attribute
 * passes its value to the value writer. That one recurses through arrays and objects, trying a
 * single line first and falling back to one element per line. Nothing is remembered between calls,
 * so the layout depends only on the tree and the depth passed in.
 */
#include "cv-alloy/writer.hpp"

#include "cv-core/text.hpp"

namespace cv::alloy {

namespace {

void indent(std::string& out, std::size_t depth) {
    out.append(depth, '\t');
}

// References count as scalars. Raw text does not, so an array or object holding it is always
// spread over several lines.
bool is_scalar(const AlloyValue& v) {
    return v.kind() != AlloyValue::Kind::Array && v.kind() != AlloyValue::Kind::Object &&
           v.kind() != AlloyValue::Kind::Raw;
}

void append_hex(std::string& out, char32_t c, int digits) {
    static constexpr char hex[] = "0123456789abcdef";
    // Digits come out from the highest four bits down and are zero-padded: 0x1B with two digits
    // starts at shift 4 and gives 1b.
    for (int shift = (digits - 1) * 4; shift >= 0; shift -= 4) out += hex[(c >> shift) & 0xF];
}

// The one-line texts of `count` scalar items, or nothing when an item is no scalar or the line
// would pass the limit.
template <class Item>
bool one_line(std::span<const Item> items, auto&& text_of, std::vector<std::string>& texts) {
    std::size_t sum = 0;
    for (const Item& item : items) {
        std::string t;
        if (!text_of(item, t)) return false;
        // The 2 stands for the separator, or for the brackets around the last item. Ten texts of 8
        // bytes reach exactly 100 and still fit; one byte more does not. Indentation and the
        // attribute name are not counted.
        sum += t.size() + 2;
        // On failure texts may be partly filled, so callers must ignore it and write the items
        // afresh.
        if (sum > alloy_line_limit) return false;
        texts.push_back(std::move(t));
    }
    return true;
}

}  // namespace

std::string quote_alloy_string(std::string_view text) {
    std::string out = "\"";
    out.reserve(text.size() + 2);
    for (std::size_t pos = 0; pos < text.size();) {
        // Reads a whole code point and moves pos past it, which is why the loop header has no
        // increment.
        const char32_t c = next_code_point(text, pos);
        switch (c) {
            case '\t':
                out += "\\t";
                // This continues the for loop, not the switch, so the escape checks below are
                // skipped.
                continue;
            case '\n':
                out += "\\n";
                continue;
            case '\r':
                out += "\\r";
                continue;
            case '"':
                out += "\\\"";
                continue;
            case '\\':
                out += "\\\\";
                continue;
            default:
                break;
        }
        // Other control characters would be invisible in the output, so they are written as two
        // hex digits.
        if (c < 0x20 || c == 0x7F) {
            out += "\\x";
            append_hex(out, c, 2);
        } else if ((c >= 0x80 && c <= 0x9F) || c == 0x2028 || c == 0x2029 || c == 0xFEFF) {
            out += "\\u";
            append_hex(out, c, 4);
        } else {
            append_utf8(out, c);
        }
    }
    out += '"';
    return out;
}

std::string write_alloy_key(std::string_view key) {
    // The three excluded words would pass as identifiers but read as literals, so they are quoted.
    if (is_valid_identifier(key) && key != "null" && key != "true" && key != "false") return std::string(key);
    return quote_alloy_string(key);
}

// No line end is added after the value. The first line is not indented either, as it continues the
// caller's line; depth matters only for the lines that follow.
void write_alloy_value(std::string& out, const AlloyValue& value, std::size_t depth) {
    switch (value.kind()) {
        case AlloyValue::Kind::Null:
            out += "null";
            return;
        case AlloyValue::Kind::Bool:
            out += value.boolean() ? "true" : "false";
            return;
        case AlloyValue::Kind::Number:
        case AlloyValue::Kind::Raw:
            out += value.text();
            return;
        case AlloyValue::Kind::String:
            out += quote_alloy_string(value.text());
            return;
        case AlloyValue::Kind::Ref:
            for (std::size_t i = 0; i < value.path().size(); ++i) {
                if (i > 0) out += '.';
                out += value.path()[i];
            }
            return;
        case AlloyValue::Kind::Array: {
            if (value.items().empty()) {
                out += "[]";
                return;
            }
            std::vector<std::string> texts;
            const auto scalar_text = [](const AlloyValue& v, std::string& t) {
                if (!is_scalar(v)) return false;
                // Depth 0 is harmless here because a scalar never starts a new line.
                write_alloy_value(t, v, 0);
                return true;
            };
            if (one_line(value.items(), scalar_text, texts)) {
                out += '[';
                for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
                out += ']';
                return;
            }
            out += "[\n";
            for (const AlloyValue& item : value.items()) {
                indent(out, depth + 1);
                write_alloy_value(out, item, depth + 1);
                // The last element gets a comma too, which the multi-line form needs before a
                // closing bracket on its own line.
                out += ",\n";
            }
            indent(out, depth);
            out += ']';
            return;
        }
        case AlloyValue::Kind::Object: {
            if (value.entries().empty()) {
                out += "{}";
                return;
            }
            std::vector<std::string> texts;
            const auto member_text = [](const AlloyEntry& m, std::string& t) {
                if (!is_scalar(m.value)) return false;
                // The key and equals sign are part of the measured text, so long keys also push an
                // object onto several lines.
                t = write_alloy_key(m.key) + " = ";
                write_alloy_value(t, m.value, 0);
                return true;
            };
            if (one_line(value.entries(), member_text, texts)) {
                out += "{ ";
                for (std::size_t i = 0; i < texts.size(); ++i) out += (i ? ", " : "") + texts[i];
                out += " }";
                return;
            }
            out += "{\n";
            for (const auto& [key, item] : value.entries()) {
                indent(out, depth + 1);
                out += write_alloy_key(key);
                out += " = ";
                write_alloy_value(out, item, depth + 1);
                out += ",\n";
            }
            indent(out, depth);
            out += '}';
            return;
        }
    }
}

void write_alloy_statements(std::string& out, std::span<const AlloyStatement> statements, std::size_t depth) {
    for (std::size_t i = 0; i < statements.size(); ++i) {
        const AlloyStatement& st = statements[i];
        if (!st.is_block()) {
            // Consecutive attributes stay together; a blank line appears only where one follows a
            // block.
            if (i > 0 && statements[i - 1].is_block()) out += '\n';
            indent(out, depth);
            out += st.name();
            out += " = ";
            write_alloy_value(out, st.value(), depth);
            out += '\n';
            continue;
        }
        // A block is set off from whatever precedes it, but the first statement of a body gets no
        // blank line.
        if (i > 0) out += '\n';
        for (const std::string_view comment : st.comments()) {
            indent(out, depth);
            // An empty comment line is written without the space, so no line ends in a blank.
            out += comment.empty() ? "//" : "// ";
            out += comment;
            out += '\n';
        }
        indent(out, depth);
        for (std::size_t k = 0; k < st.block_name().size(); ++k) {
            if (k > 0) out += '.';
            out += st.block_name()[k];
        }
        if (st.label()) out += " " + quote_alloy_string(*st.label());
        if (st.body().empty()) {
            out += " { }\n";
            continue;
        }
        out += " {\n";
        write_alloy_statements(out, st.body(), depth + 1);
        indent(out, depth);
        out += "}\n";
    }
}

}  // namespace cv::alloy
