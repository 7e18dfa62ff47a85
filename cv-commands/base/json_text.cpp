#include "cv-commands/base/json_text.hpp"

#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>

#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

using LibrarySerializer = nlohmann::detail::serializer<json>;

// How nlohmann's serializer would write a string: unchanged between its quotes when it holds no
// control character, no '"' or '\\' and only well-formed UTF-8; anything else is escaped or
// repaired by the library itself.
bool plain_json_string(std::string_view s) noexcept {
    bool ascii = true;
    for (const char ch : s) {
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x20 || c == '"' || c == '\\') return false;
        ascii = ascii && c < 0x80;
    }
    return ascii || is_valid_utf8(s);
}

// The library's pretty form (two-space indent, members in the object's key order, invalid UTF-8
// replaced by U+FFFD) written into one string: containers, integers, literals and strings that
// need no escaping are written here directly; the rest (escaped strings, floats, binary values)
// goes through the library's serializer into the same string, so the bytes are the library's.
//
// With a `spill` writer, the text written so far goes to it whenever it has grown past
// kSpillBytes at the end of a line, and the string is reused: a large value is written through a
// buffer of bounded size instead of one text as large as the value.
class PrettyJson {
  public:
    static constexpr std::size_t kSpillBytes = std::size_t{1} << 20;

    explicit PrettyJson(std::string& out, Writer* spill = nullptr) : out_(out), spill_(spill) {}

    void value(const json& v, std::size_t indent) {
        switch (v.type()) {
            case json::value_t::object: {
                const auto& members = v.get_ref<const json::object_t&>();
                if (members.empty()) {
                    out_.append("{}");
                    return;
                }
                out_.append("{\n");
                bool first = true;
                for (const auto& [key, item] : members) {
                    if (!first) next_line();
                    first = false;
                    out_.append(indent + 2, ' ');
                    string(key);
                    out_.append(": ");
                    value(item, indent + 2);
                }
                close('}', indent);
                return;
            }
            case json::value_t::array: {
                const auto& items = v.get_ref<const json::array_t&>();
                if (items.empty()) {
                    out_.append("[]");
                    return;
                }
                out_.append("[\n");
                bool first = true;
                for (const json& item : items) {
                    if (!first) next_line();
                    first = false;
                    out_.append(indent + 2, ' ');
                    value(item, indent + 2);
                }
                close(']', indent);
                return;
            }
            case json::value_t::string:
                string(v.get_ref<const std::string&>());
                return;
            case json::value_t::null:
                out_.append("null");
                return;
            case json::value_t::boolean:
                out_.append(v.get<bool>() ? "true" : "false");
                return;
            case json::value_t::number_integer:
                integer(v.get<json::number_integer_t>());
                return;
            case json::value_t::number_unsigned:
                integer(v.get<json::number_unsigned_t>());
                return;
            default:
                library().dump(v, true, false, 2, static_cast<unsigned>(indent));
                return;
        }
    }

  private:
    void next_line() {
        out_.append(",\n");
        if (spill_ != nullptr && out_.size() >= kSpillBytes) {
            spill_->write_all(out_);
            out_.clear();
        }
    }

    void close(char bracket, std::size_t indent) {
        out_.push_back('\n');
        out_.append(indent, ' ');
        out_.push_back(bracket);
    }

    void string(const std::string& s) {
        if (plain_json_string(s)) {
            out_.push_back('"');
            out_.append(s);
            out_.push_back('"');
        } else {
            library().dump(json(s), true, false, 2, 0);
        }
    }

    template <class Int>
    void integer(Int n) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        out_.append(digits, end);
    }

    LibrarySerializer& library() {
        if (!library_) {
            library_.emplace(nlohmann::detail::output_adapter<char, std::string>(out_), ' ',
                             json::error_handler_t::replace);
        }
        return *library_;
    }

    std::string& out_;
    Writer* spill_;
    std::optional<LibrarySerializer> library_;
};

}  // namespace

std::string json_pretty_text(const json& value) {
    std::string buffer;
    PrettyJson(buffer).value(value, 0);
    buffer.push_back('\n');
    return buffer;
}

void print_json_response(Writer& out, const json& value) {
    std::string buffer;
    PrettyJson(buffer, &out).value(value, 0);
    buffer.push_back('\n');
    out.write_all(buffer);
}

void print_json_response(const CommandContext& ctx, const json& value) {
    print_json_response(*ctx.out, value);
}

void append_pretty_json(const json& value, std::size_t indent, std::string& out) {
    PrettyJson(out).value(value, indent);
}

void append_json_string(std::string_view text, std::string& out) {
    if (plain_json_string(text)) {
        out.push_back('"');
        out.append(text);
        out.push_back('"');
    } else {
        PrettyJson(out).value(json(text), 0);
    }
}

}  // namespace cv::commands
