#include "cv-spec/text/yaml.hpp"

#include <yaml-cpp/depthguard.h>
#include <yaml-cpp/eventhandler.h>
#include <yaml-cpp/yaml.h>

#include <algorithm>
#include <cctype>
#include <cmath>
#include <limits>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <sstream>

#include "cv-core/text.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {

namespace {

using nlohmann::json;

constexpr std::size_t max_depth = 256;
constexpr std::size_t max_values = 1000000;

struct Failure {
    std::string reason;
};

bool all_of(std::string_view s, auto&& pred) {
    if (s.empty()) return false;
    for (char c : s)
        if (!pred(c)) return false;
    return true;
}

bool is_dec(char c) {
    return c >= '0' && c <= '9';
}

// The core-schema value of a plain scalar.
json plain_scalar(const std::string& s) {
    if (s.empty() || s == "~" || s == "null" || s == "Null" || s == "NULL") return nullptr;
    if (s == "true" || s == "True" || s == "TRUE") return true;
    if (s == "false" || s == "False" || s == "FALSE") return false;
    std::string_view body = s;
    const bool negative = body.front() == '-';
    if (body.front() == '-' || body.front() == '+') body.remove_prefix(1);
    if (all_of(body, is_dec)) {
        if (const auto v = parse_i64(s.front() == '+' ? std::string_view(s).substr(1) : std::string_view(s)))
            return *v;
        if (!negative)
            if (const auto u = parse_u64(body)) return *u;
        return std::strtod(s.c_str(), nullptr);
    }
    const std::string_view whole = s;
    const auto radix = [&](std::string_view prefix, int base, auto&& digit) -> std::optional<json> {
        if (!whole.starts_with(prefix) || !all_of(whole.substr(2), digit)) return std::nullopt;
        errno = 0;
        const unsigned long long v = std::strtoull(s.c_str() + 2, nullptr, base);
        if (errno == ERANGE) return std::nullopt;
        if (v <= static_cast<unsigned long long>(std::numeric_limits<std::int64_t>::max()))
            return json(static_cast<std::int64_t>(v));
        return json(static_cast<std::uint64_t>(v));
    };
    if (auto v = radix("0x", 16, [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; }))
        return *v;
    if (auto v = radix("0o", 8, [](char c) { return c >= '0' && c <= '7'; })) return *v;
    if (body == ".inf" || body == ".Inf" || body == ".INF")
        return negative ? -std::numeric_limits<double>::infinity() : std::numeric_limits<double>::infinity();
    if (s == ".nan" || s == ".NaN" || s == ".NAN") return std::numeric_limits<double>::quiet_NaN();
    // [-+]? ( \. [0-9]+ | [0-9]+ ( \. [0-9]* )? ) ( [eE] [-+]? [0-9]+ )?
    std::size_t i = 0;
    const std::size_t int_start = i;
    while (i < body.size() && is_dec(body[i])) ++i;
    const bool int_digits = i > int_start;
    bool frac_digits = false;
    if (i < body.size() && body[i] == '.') {
        ++i;
        const std::size_t f = i;
        while (i < body.size() && is_dec(body[i])) ++i;
        frac_digits = i > f;
    }
    if (!int_digits && !frac_digits) return s;
    if (i < body.size() && (body[i] == 'e' || body[i] == 'E')) {
        ++i;
        if (i < body.size() && (body[i] == '+' || body[i] == '-')) ++i;
        const std::size_t e = i;
        while (i < body.size() && is_dec(body[i])) ++i;
        if (i == e) return s;
    }
    if (i != body.size()) return s;
    return std::strtod(s.c_str(), nullptr);
}

// The integer of `digits` (no sign, no "_") in `base`, negated when `negative`; a text too large
// for 64 bits stays the text `as_written`.
json radix_integer(std::string_view digits, int base, bool negative, const std::string& as_written) {
    std::uint64_t magnitude = 0;
    for (char c : digits) {
        const int d = is_dec(c) ? c - '0' : 10 + (std::tolower(static_cast<unsigned char>(c)) - 'a');
        if (magnitude > (std::numeric_limits<std::uint64_t>::max() - static_cast<std::uint64_t>(d)) /
                            static_cast<std::uint64_t>(base))
            return as_written;
        magnitude = magnitude * static_cast<std::uint64_t>(base) + static_cast<std::uint64_t>(d);
    }
    constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    if (!negative) return magnitude <= int_max ? json(static_cast<std::int64_t>(magnitude)) : json(magnitude);
    if (magnitude <= int_max) return -static_cast<std::int64_t>(magnitude);
    if (magnitude == int_max + 1) return std::numeric_limits<std::int64_t>::min();
    return as_written;
}

bool one_of(std::string_view s, std::initializer_list<std::string_view> list) {
    return std::find(list.begin(), list.end(), s) != list.end();
}

// Whether every "," of `number` stands between two decimal digits, as Puppet's reader takes
// thousands separators (10,000), before any "." or exponent.
bool commas_between_digits(std::string_view number) {
    const std::size_t end = std::min(number.find('.'), number.find_first_of("eE"));
    for (std::size_t i = 0; i < number.size(); ++i) {
        if (number[i] != ',') continue;
        if (i == 0 || i + 1 >= number.size() || i >= end || !is_dec(number[i - 1]) || !is_dec(number[i + 1]))
            return false;
    }
    return true;
}

// Whether every "_" of a float written from "." on stands between two digits, as Go's ParseFloat,
// which yaml.v2 calls for such a scalar, requires (.2_5 but not ._25 or .25_).
bool underscores_between_digits(std::string_view number) {
    for (std::size_t i = 0; i < number.size(); ++i)
        if (number[i] == '_' &&
            (i == 0 || i + 1 >= number.size() || !is_dec(number[i - 1]) || !is_dec(number[i + 1])))
            return false;
    return true;
}

// The value of a plain scalar where YAML 1.1, as `scalars` reads it, differs from the core schema:
// the further booleans, octal 0777, binary 0b101, hexadecimal with a sign, and numbers with "_"
// between their digits. The beats (yaml.v2 through Go's number parsing) also take a float from "."
// on with "_" between its digits (.2_5) and the prefixes in capitals (0X40, 0B101, 0O17); Puppet
// takes "," between the digits of a decimal number (10,000). Nothing where the core schema's value
// stands.
std::optional<json> yaml11_scalar(const std::string& s, YamlScalars scalars) {
    const bool beats = scalars == YamlScalars::beats;
    if (one_of(s, {"yes", "Yes", "YES", "on", "On", "ON"}) || (beats && one_of(s, {"y", "Y"}))) return true;
    if (one_of(s, {"no", "No", "NO", "off", "Off", "OFF"}) || (beats && one_of(s, {"n", "N"}))) return false;
    std::string_view body = s;
    const bool negative = !body.empty() && body.front() == '-';
    if (!body.empty() && (body.front() == '-' || body.front() == '+')) body.remove_prefix(1);
    if (body.empty()) return std::nullopt;
    const bool from_point = beats && body.front() == '.' && body.size() == s.size();
    if (!is_dec(body.front()) && !(beats && body.front() == '.')) return std::nullopt;
    if (from_point && !underscores_between_digits(body)) return std::nullopt;
    const bool commas = scalars == YamlScalars::puppet && body.find(',') != body.npos;
    if (commas && !commas_between_digits(body)) return std::nullopt;
    std::string digits;
    for (char c : body)
        if (c != '_' && !(commas && c == ',')) digits += c;
    if (beats && digits.size() > 2 && digits[0] == '0') {
        // Go reads the prefix letter in either case.
        const char letter = static_cast<char>(std::tolower(static_cast<unsigned char>(digits[1])));
        if (letter == 'x' || letter == 'b' || letter == 'o') digits[1] = letter;
    }
    const std::string_view d = digits;
    const auto is_hex = [](char c) { return std::isxdigit(static_cast<unsigned char>(c)) != 0; };
    const auto is_oct = [](char c) { return c >= '0' && c <= '7'; };
    if (d.starts_with("0b") && all_of(d.substr(2), [](char c) { return c == '0' || c == '1'; }))
        return radix_integer(d.substr(2), 2, negative, s);
    if (d.starts_with("0x") && all_of(d.substr(2), is_hex))
        return radix_integer(d.substr(2), 16, negative, s);
    if (beats && d.starts_with("0o") && all_of(d.substr(2), is_oct))
        return radix_integer(d.substr(2), 8, negative, s);
    if (d.size() > 1 && d.front() == '0' && all_of(d.substr(1), is_oct))
        return radix_integer(d.substr(1), 8, negative, s);
    // Go reads 018 as no integer of any base, then as the float 18.
    if (beats && d.size() > 1 && d.front() == '0' && all_of(d, is_dec)) {
        const double magnitude = std::strtod(digits.c_str(), nullptr);
        return negative ? -magnitude : magnitude;
    }
    if (digits.size() == body.size() && d == body) return std::nullopt;
    json number = plain_scalar(s.substr(0, s.size() - body.size()) + digits);
    if (number.is_number()) return number;
    return std::nullopt;
}

// The value of a plain scalar under `scalars`.
json plain_value(const std::string& s, YamlScalars scalars) {
    if (scalars != YamlScalars::core)
        if (auto value = yaml11_scalar(s, scalars)) return *value;
    return plain_scalar(s);
}

std::string at_text(const YAML::Node& node) {
    const YAML::Mark m = node.Mark();
    if (m.is_null()) return {};
    return " at line " + std::to_string(m.line + 1) + ", column " + std::to_string(m.column + 1);
}

constexpr std::string_view core_tag = "tag:yaml.org,2002:";
constexpr std::string_view merge_tag = "tag:yaml.org,2002:merge";

// The value of a scalar tagged !!bool, !!int, !!float or !!null as the agent's reader resolves it;
// nothing for any other tag (the scalar stays a text). The beats' reader (yaml.v2) types the scalar
// as a plain one and refuses a value of another type, an integer under !!float aside, which becomes
// a float; Ruby's reader, for Puppet, types it as a plain one under any of the four tags and
// refuses under !!float only what is no number.
std::optional<json> tagged_scalar(const YAML::Node& node, YamlScalars scalars) {
    std::string_view tag = node.Tag();
    if (!tag.starts_with(core_tag)) return std::nullopt;
    tag.remove_prefix(core_tag.size());
    if (!one_of(tag, {"bool", "int", "float", "null"})) return std::nullopt;
    json value = plain_value(node.Scalar(), scalars);
    if (tag == "float" && value.is_number()) return value.get<double>();
    // A !!float that holds no number (a null among them: ~, '' or nothing) is refused as any other.
    const bool fits = tag == "bool"   ? value.is_boolean()
                      : tag == "int"  ? value.is_number_integer()
                      : tag == "null" ? value.is_null()
                                      : false;
    if (fits || (scalars == YamlScalars::puppet && tag != "float")) return value;
    throw Failure{"a !!" + std::string(tag) + " cannot hold " + cv::quoted(node.Scalar()) + at_text(node)};
}

// " at line {}, column {}" of byte `offset` of `text` (columns count characters).
std::string offset_at_text(std::string_view text, std::size_t offset) {
    const std::string_view before = text.substr(0, offset);
    const std::size_t line_start = before.rfind('\n') == before.npos ? 0 : before.rfind('\n') + 1;
    const std::size_t line = 1 + static_cast<std::size_t>(std::count(before.begin(), before.end(), '\n'));
    return " at line " + std::to_string(line) + ", column " +
           std::to_string(code_point_count(before.substr(line_start)) + 1);
}

// yaml-cpp guesses UTF-16 or UTF-32 from a NUL among the first bytes, and hands back bytes that
// are not UTF-8 for some texts (a lone surrogate, the escapes \N and \_ as single bytes). YAML
// allows no NUL in a stream: the text must be UTF-8 without NUL before yaml-cpp reads it, and every
// text it gives back is checked again.
std::optional<std::string> unreadable_text_reason(std::string_view text) {
    const std::size_t valid = valid_utf8_prefix(text);
    const std::size_t nul = text.substr(0, valid).find('\0');
    if (nul != text.npos) return "a NUL character" + offset_at_text(text, nul);
    if (valid != text.size()) return "invalid UTF-8" + offset_at_text(text, valid);
    return std::nullopt;
}

void require_utf8(const std::string& text, const YAML::Node& node) {
    if (!is_valid_utf8(text)) throw Failure{"a text that is not UTF-8" + at_text(node)};
}

// yaml-cpp's parser meets a token that no node takes (a "," outside brackets) by starting an
// empty document there without reading past it, again and again, so LoadAll never returns and
// its list of documents grows without bound. This pass over the events stops at the second
// document that starts where the one before it started, and gives that place.
class StuckDocumentFinder : public YAML::EventHandler {
  public:
    static std::optional<YAML::Mark> find(const std::string& text) {
        std::istringstream in(text);
        YAML::Parser parser(in);
        StuckDocumentFinder finder;
        while (!finder.stuck_ && parser.HandleNextDocument(finder)) {
        }
        return finder.stuck_;
    }

    void OnDocumentStart(const YAML::Mark& mark) override {
        if (last_ && last_->pos == mark.pos) stuck_ = mark;
        last_ = mark;
    }
    void OnDocumentEnd() override {}
    void OnNull(const YAML::Mark&, YAML::anchor_t) override {}
    void OnAlias(const YAML::Mark&, YAML::anchor_t) override {}
    void OnScalar(const YAML::Mark&, const std::string&, YAML::anchor_t, const std::string&) override {}
    void OnSequenceStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                         YAML::EmitterStyle::value) override {}
    void OnSequenceEnd() override {}
    void OnMapStart(const YAML::Mark&, const std::string&, YAML::anchor_t,
                    YAML::EmitterStyle::value) override {}
    void OnMapEnd() override {}

  private:
    std::optional<YAML::Mark> last_;
    std::optional<YAML::Mark> stuck_;
};

bool is_word_char(char c) {
    return std::isalnum(static_cast<unsigned char>(c)) != 0 || c == '_';
}

// What Vector puts in place of `text` when it is one whole reference to an environment variable and
// the variable is not set: its default (the text after ":-" or "-"), or nothing where it has none
// (${NAME}, $NAME, ${NAME:?message}, ${NAME?message}). Not a whole reference: nothing in the outer
// optional.
std::optional<std::optional<std::string_view>> vector_reference_default(std::string_view text) {
    if (!text.starts_with('$') || text.size() < 2) return std::nullopt;
    if (text[1] != '{') {
        if (!std::all_of(text.begin() + 1, text.end(), is_word_char)) return std::nullopt;
        return std::optional<std::string_view>();
    }
    if (!text.ends_with('}')) return std::nullopt;
    std::string_view inner = text.substr(2, text.size() - 3);
    const std::size_t name_end =
        static_cast<std::size_t>(std::find_if_not(inner.begin(), inner.end(), is_word_char) - inner.begin());
    if (name_end == 0) return std::nullopt;
    std::string_view rest = inner.substr(name_end);
    if (rest.find('}') != rest.npos) return std::nullopt;
    if (rest.empty()) return std::optional<std::string_view>();
    if (rest.starts_with(':')) rest.remove_prefix(1);
    if (rest.starts_with('?')) return std::optional<std::string_view>();
    if (!rest.starts_with('-')) return std::nullopt;
    return std::optional<std::string_view>(rest.substr(1));
}

class Converter {
  public:
    explicit Converter(YamlScalars scalars, std::vector<PlainReference>* references = nullptr)
        : scalars_(scalars), references_(references) {}

    json convert(const YAML::Node& node, std::size_t depth) {
        if (++values_ > max_values) throw Failure{"more than 1000000 values after expanding aliases"};
        if (depth > max_depth) throw Failure{"nesting deeper than 256 levels"};
        switch (node.Type()) {
            case YAML::NodeType::Undefined:
            case YAML::NodeType::Null:
                return nullptr;
            case YAML::NodeType::Scalar:
                require_utf8(node.Scalar(), node);
                if (node.Tag() == "?") {
                    if (references_ != nullptr)
                        if (auto value = vector_reference(node)) return *value;
                    return plain_value(node.Scalar(), scalars_);
                }
                if (scalars_ != YamlScalars::core)
                    if (auto value = tagged_scalar(node, scalars_)) return *value;
                return node.Scalar();
            case YAML::NodeType::Sequence: {
                json out = json::array();
                for (const YAML::Node& item : node) out.push_back(convert(item, depth + 1));
                return out;
            }
            case YAML::NodeType::Map:
                break;
        }
        return scalars_ == YamlScalars::core ? core_map(node, depth) : agent_map(node, depth);
    }

  private:
    // A map whose "<<" entries merge their maps into it after its own keys, which win whatever
    // their place; of a list of maps, the first to hold a key gives it.
    json core_map(const YAML::Node& node, std::size_t depth) {
        json out = json::object();
        std::vector<YAML::Node> merges;
        for (const auto& entry : node) {
            const std::string& k = key_text(entry.first);
            if (k == "<<" && entry.first.Tag() == "?") {
                merges.push_back(entry.second);
                continue;
            }
            if (out.contains(k)) throw Failure{"repeated key " + cv::quoted(k) + at_text(entry.first)};
            out[k] = convert(entry.second, depth + 1);
        }
        for (const YAML::Node& merge : merges) {
            const MergeSources sources = merge_sources(merge);
            if (sources.not_a_map) throw merge_failure(*sources.not_a_map);
            for (const YAML::Node& src : sources.maps) {
                json merged = convert(src, depth + 1);
                for (auto& [mk, mv] : merged.items())
                    if (!out.contains(mk)) out[mk] = std::move(mv);
            }
        }
        return out;
    }

    // A map read entry by entry as yaml.v2 and Ruby's reader read one: a "<<" entry sets the keys
    // of its maps where it stands, replacing a key written before it, and a key written after it
    // replaces the merged one; of a list of maps, the first to hold a key gives it. The beats take
    // a plain "<<" (or one tagged !!merge) and refuse a value that is no map or list of maps;
    // Puppet takes any "<<" not tagged !!str and keeps such a value under the key "<<".
    json agent_map(const YAML::Node& node, std::size_t depth) {
        json out = json::object();
        std::set<std::string, std::less<>> written;
        for (const auto& entry : node) {
            const std::string& k = key_text(entry.first);
            const std::string& tag = entry.first.Tag();
            const bool merge =
                k == "<<" && (scalars_ == YamlScalars::puppet ? tag != "tag:yaml.org,2002:str"
                                                              : tag == "?" || tag == merge_tag);
            if (merge) {
                const MergeSources sources = merge_sources(entry.second);
                if (!sources.not_a_map) {
                    json merged = json::object();
                    for (auto src = sources.maps.rbegin(); src != sources.maps.rend(); ++src) {
                        json one = convert(*src, depth + 1);
                        for (auto& [mk, mv] : one.items()) merged[mk] = std::move(mv);
                    }
                    for (auto& [mk, mv] : merged.items()) out[mk] = std::move(mv);
                    continue;
                }
                if (scalars_ == YamlScalars::beats) throw merge_failure(*sources.not_a_map);
            }
            if (!written.insert(k).second)
                throw Failure{"repeated key " + cv::quoted(k) + at_text(entry.first)};
            out[k] = convert(entry.second, depth + 1);
        }
        return out;
    }

    // The maps a "<<" entry merges, or the first node in their place that is no map.
    struct MergeSources {
        std::vector<YAML::Node> maps;
        std::optional<YAML::Node> not_a_map;
    };
    static MergeSources merge_sources(const YAML::Node& merge) {
        if (merge.IsMap()) return {{merge}, std::nullopt};
        if (!merge.IsSequence()) return {{}, merge};
        MergeSources sources;
        for (const YAML::Node& item : merge) {
            if (!item.IsMap()) return {{}, item};
            sources.maps.push_back(item);
        }
        return sources;
    }

    static Failure merge_failure(const YAML::Node& not_a_map) {
        return Failure{"a merge key needs a map or a list of maps" + at_text(not_a_map)};
    }

    static const std::string& key_text(const YAML::Node& key) {
        if (!key.IsScalar()) throw Failure{"a mapping key is not a scalar" + at_text(key)};
        require_utf8(key.Scalar(), key);
        return key.Scalar();
    }

    // The value Vector reads for a plain scalar that is one whole reference (see PlainReference), noted
    // once for its place; nothing where it reads the scalar as it is.
    std::optional<json> vector_reference(const YAML::Node& node) {
        const std::string& text = node.Scalar();
        const auto by_default = vector_reference_default(text);
        if (!by_default) return std::nullopt;
        std::optional<json> value;
        if (*by_default) {
            json typed = plain_value(std::string(**by_default), YamlScalars::core);
            if (!typed.is_number() && !typed.is_boolean()) return std::nullopt;
            value = std::move(typed);
        }
        const YAML::Mark m = node.Mark();
        if (noted_.insert(m.pos).second)
            references_->push_back(
                {text, value, static_cast<std::size_t>(m.line + 1), static_cast<std::size_t>(m.column + 1)});
        return value;
    }

  private:
    YamlScalars scalars_;
    std::vector<PlainReference>* references_;
    std::set<int> noted_;  // the places of the references noted
    std::size_t values_ = 0;
};

}  // namespace

namespace {

json read_yaml_with(std::string_view name, std::string_view text, YamlScalars scalars,
                    std::vector<PlainReference>* references) {
    const auto fail = [&](const std::string& reason) {
        return ParseError(std::string(name) + ": not valid YAML: " + reason);
    };
    if (const auto reason = unreadable_text_reason(text)) throw fail(*reason);
    std::vector<YAML::Node> documents;
    try {
        const std::string copy(text);
        if (const auto stuck = StuckDocumentFinder::find(copy)) {
            const std::string_view token = text.substr(std::min<std::size_t>(stuck->pos, text.size()), 1);
            throw fail("unexpected " + cv::quoted(token) + " at line " + std::to_string(stuck->line + 1) +
                       ", column " + std::to_string(stuck->column + 1));
        }
        documents = YAML::LoadAll(copy);
    } catch (const YAML::DeepRecursion&) {
        throw fail("nesting deeper than 256 levels");
    } catch (const YAML::Exception& e) {
        throw fail(e.what());
    }
    const YAML::Node* chosen = nullptr;
    for (const YAML::Node& doc : documents) {
        if (!doc.IsDefined() || doc.IsNull()) continue;
        if (chosen) throw fail("a second document" + at_text(doc) + "; one document is read");
        chosen = &doc;
    }
    if (!chosen) return nullptr;
    try {
        return Converter(scalars, references).convert(*chosen, 0);
    } catch (const Failure& f) {
        throw fail(f.reason);
    } catch (const YAML::Exception& e) {
        throw fail(e.what());
    }
}

}  // namespace

json read_yaml(std::string_view name, std::string_view text, YamlScalars scalars) {
    return read_yaml_with(name, text, scalars, nullptr);
}

json read_vector_yaml(std::string_view name, std::string_view text, std::vector<PlainReference>& references) {
    return read_yaml_with(name, text, YamlScalars::core, &references);
}

}  // namespace cv::spec
