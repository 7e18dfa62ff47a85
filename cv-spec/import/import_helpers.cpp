#include "cv-spec/import/import_helpers.hpp"

#include <toml++/toml.h>
#include <unicode/uchar.h>
#include <unicode/ustring.h>

#include <algorithm>
#include <limits>
#include <set>
#include <sstream>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/canonical_values.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {

namespace {

using nlohmann::json;

}  // namespace

std::optional<std::string_view> path_last_component(std::string_view path) {
    for (;;) {
        while (!path.empty() && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
        const std::size_t cut = path.find_last_of("/\\");
        const std::string_view last = cut == path.npos ? path : path.substr(cut + 1);
        if (last != "." || cut == path.npos) {
            if (last.empty() || last == ".." || last == ".") return std::nullopt;
            return last;
        }
        path = path.substr(0, cut);
    }
}

namespace {

// The stem of a file name: without the part from its last "."; a name whose only "." is its first
// character keeps it (".conf").
std::string_view file_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    if (dot == name.npos || dot == 0) return name;
    return name.substr(0, dot);
}

// toml++ writes a key that holds a tab, a line feed or an apostrophe bare, which no reader takes
// back. A document with such a key is written with every key replaced by a stand-in that sorts the
// same way (a marker, then the key's bytes in hex); each stand-in is then replaced in the text by
// its key written as a basic string.
bool toml_writes_key_bare_wrongly(std::string_view key) {
    return key.find_first_of("\t\n'") != std::string_view::npos;
}

// toml++ writes a text with a line feed between triple quotes as it is: a text holding ''' or
// ending with an apostrophe ends the literal string early, and a leading line feed is dropped by
// every reader. Such a text is written as a stand-in string (a marker, then its bytes in hex),
// which is then replaced in the text by the text's canonical form (a basic string with escapes).
bool toml_writes_string_wrongly(std::string_view text) {
    return text.find('\n') != std::string_view::npos &&
           (text.front() == '\n' || text.back() == '\'' || text.find("'''") != std::string_view::npos);
}

// The markers of a document's stand-ins; empty where none is needed.
struct StandIns {
    std::string key;
    std::string text;
};

bool has_key_written_wrongly(const json& value) {
    if (value.is_object()) {
        for (const auto& entry : value.items())
            if (toml_writes_key_bare_wrongly(entry.key()) || has_key_written_wrongly(entry.value()))
                return true;
    } else if (value.is_array()) {
        for (const json& item : value)
            if (has_key_written_wrongly(item)) return true;
    }
    return false;
}

bool has_string_written_wrongly(const json& value) {
    if (value.is_string()) return toml_writes_string_wrongly(value.get_ref<const std::string&>());
    if (value.is_object() || value.is_array()) {
        for (const json& item : value)
            if (has_string_written_wrongly(item)) return true;
    }
    return false;
}

// Whether `text` occurs in a key or a string of `value`.
bool holds_text(const json& value, std::string_view text) {
    if (value.is_string()) return value.get_ref<const std::string&>().find(text) != std::string::npos;
    if (value.is_object()) {
        for (const auto& entry : value.items())
            if (entry.key().find(text) != std::string::npos || holds_text(entry.value(), text)) return true;
    } else if (value.is_array()) {
        for (const json& item : value)
            if (holds_text(item, text)) return true;
    }
    return false;
}

// `base`, lengthened until the document holds it nowhere and it does not overlap `other`.
std::string free_marker(const json& document, std::string base, std::string_view other) {
    while (holds_text(document, base) ||
           (!other.empty() && (other.find(base) != other.npos || base.find(other) != base.npos)))
        base += 'x';
    return base;
}

constexpr std::string_view hex_digits = "0123456789abcdef";

std::string stand_in(std::string_view marker, std::string_view bytes) {
    std::string out(marker);
    for (const char c : bytes) {
        const auto b = static_cast<unsigned char>(c);
        out += hex_digits[b >> 4];
        out += hex_digits[b & 0xF];
    }
    return out;
}

// `text` with each stand-in (`quote`, the marker, the hex, `quote`) replaced by `write` of its bytes.
std::string restore_stand_ins(std::string_view text, std::string_view quote, std::string_view marker,
                              void (*write)(std::string&, std::string_view)) {
    const std::string start = std::string(quote) + std::string(marker);
    std::string out;
    out.reserve(text.size());
    for (std::size_t from = 0;;) {
        const std::size_t at = text.find(start, from);
        out.append(text.substr(from, at == text.npos ? text.npos : at - from));
        if (at == text.npos) return out;
        std::size_t end = at + start.size();
        std::string bytes;
        while (end + 1 < text.size() && hex_digits.find(text[end]) != hex_digits.npos &&
               hex_digits.find(text[end + 1]) != hex_digits.npos) {
            bytes += static_cast<char>(hex_digits.find(text[end]) * 16 + hex_digits.find(text[end + 1]));
            end += 2;
        }
        write(out, bytes);
        from = text.substr(end).starts_with(quote) ? end + quote.size() : end;
    }
}

toml::array json_array_to_toml(const json& value, const std::string& at, const StandIns& markers);

toml::table json_table_to_toml(const json& value, const std::string& at, const StandIns& markers);

// `markers.key` is empty, or the marker of the stand-ins that replace every key; `markers.text` is
// empty, or the marker of the stand-ins of the strings toml++ would write wrongly.
void insert_value(const json& value, const std::string& at, const StandIns& markers, auto&& put) {
    switch (value.type()) {
        case json::value_t::object:
            put(json_table_to_toml(value, at, markers));
            break;
        case json::value_t::array:
            put(json_array_to_toml(value, at, markers));
            break;
        case json::value_t::string: {
            const auto& text = value.get_ref<const std::string&>();
            const bool replace = !markers.text.empty() && toml_writes_string_wrongly(text);
            put(replace ? stand_in(markers.text, text) : text);
            break;
        }
        case json::value_t::boolean:
            put(value.get<bool>());
            break;
        case json::value_t::number_integer:
            put(value.get<std::int64_t>());
            break;
        case json::value_t::number_unsigned: {
            const auto u = value.get<std::uint64_t>();
            if (u > static_cast<std::uint64_t>(INT64_MAX))
                throw Error("not representable as TOML: " + at + ": " + std::to_string(u) + " is too large");
            put(static_cast<std::int64_t>(u));
            break;
        }
        case json::value_t::number_float:
            put(value.get<double>());
            break;
        default:
            throw Error("not representable as TOML: " + (at.empty() ? std::string("value") : at) +
                        " is null");
    }
}

toml::array json_array_to_toml(const json& value, const std::string& at, const StandIns& markers) {
    toml::array out;
    std::size_t i = 0;
    for (const json& item : value) {
        insert_value(item, at + "[" + std::to_string(i++) + "]", markers,
                     [&](auto&& v) { out.push_back(std::move(v)); });
    }
    return out;
}

toml::table json_table_to_toml(const json& value, const std::string& at, const StandIns& markers) {
    toml::table out;
    for (const auto& entry : value.items()) {
        // Named, not bound: clang 14 refuses a lambda that captures a structured binding.
        const std::string& key = entry.key();
        const json& item = entry.value();
        const std::string here = at.empty() ? key : at + "." + key;
        const std::string written = markers.key.empty() ? key : stand_in(markers.key, key);
        insert_value(item, here, markers, [&](auto&& v) { out.insert_or_assign(written, std::move(v)); });
    }
    return out;
}

std::string json_type_text(const json& value) {
    switch (value.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return "boolean `" + value.dump() + "`";
        case json::value_t::string:
            return "string " + cv::quoted(value.get_ref<const std::string&>());
        case json::value_t::array:
            return "sequence";
        case json::value_t::number_float:
            return "floating point `" + value.dump() + "`";
        case json::value_t::number_integer:
            return "integer `" + value.dump() + "`";
        case json::value_t::number_unsigned:
            return "integer `" + value.dump() + "`";
        default:
            return "map";
    }
}

}  // namespace

std::string slugify(std::string_view text, std::u32string_view extra) {
    std::u32string lowered;
    lowered.reserve(text.size());
    const std::string valid = is_valid_utf8(text) ? std::string(text) : lossy_utf8(text);
    for (std::size_t pos = 0; pos < valid.size();) append_unicode_lower(lowered, next_code_point(valid, pos));
    std::string out;
    out.reserve(lowered.size());
    for (char32_t c : lowered) {
        const bool keep = (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || extra.find(c) != extra.npos;
        if (keep)
            append_utf8(out, c);
        else if (out.empty() || out.back() != '-')
            out.push_back('-');
    }
    const std::size_t first = out.find_first_not_of('-');
    if (first == out.npos) return {};
    const std::size_t last = out.find_last_not_of('-');
    return out.substr(first, last - first + 1);
}

std::string imported_name(std::string_view source_path, std::string_view fallback) {
    const std::string valid = lossy_utf8(source_path);
    const auto last = path_last_component(valid);
    const std::string stem = last ? std::string(file_stem(*last)) : std::string(fallback);
    return "imported-" + slugify(stem, U".");
}

std::string imported_file_path(const ImportOptions& options, std::string_view name) {
    std::string_view prefix = options.prefix;
    while (!prefix.empty() && prefix.back() == '/') prefix.remove_suffix(1);
    while (name.starts_with("imported-")) name.remove_prefix(9);
    std::string out;
    if (!prefix.empty()) {
        out += prefix;
        out += '/';
    }
    out += name;
    out += ".toml";
    return out;
}

json strip_nulls(const json& value) {
    if (value.is_object()) {
        json out = json::object();
        for (const auto& [key, item] : value.items())
            if (!item.is_null()) out[key] = strip_nulls(item);
        return out;
    }
    if (value.is_array()) {
        json out = json::array();
        for (const json& item : value) {
            if (item.is_null()) continue;
            if (item.is_object() && item.size() == 1 && item.begin()->is_null())
                out.push_back(json{{item.begin().key(), json::object()}});
            else
                out.push_back(strip_nulls(item));
        }
        return out;
    }
    return value;
}

std::string write_toml_text(const json& table) {
    StandIns markers;
    if (has_key_written_wrongly(table)) markers.key = free_marker(table, "cvkey", {});
    if (has_string_written_wrongly(table)) markers.text = free_marker(table, "cvtext", markers.key);
    const toml::table t = json_table_to_toml(table, "", markers);
    std::ostringstream out;
    out << toml::toml_formatter{t};
    std::string text = std::move(out).str();
    // toml++ writes a string of letters and digits alone between apostrophes.
    if (!markers.text.empty())
        text = restore_stand_ins(text, "'", markers.text,
                                 [](std::string& to, std::string_view s) { to += toml_string_text(s); });
    if (!markers.key.empty()) text = restore_stand_ins(text, "", markers.key, append_toml_key);
    if (!text.empty() && text.back() != '\n') text += '\n';
    return text;
}

namespace {

// Whether `read` holds the values of `written`: the same tables, arrays, texts and booleans, and
// numbers of the same kind (integer or float) and value.
bool same_values(const json& written, const json& read) {
    if (written.is_number_float() != read.is_number_float()) return false;
    if (written.is_object() && read.is_object()) {
        if (written.size() != read.size()) return false;
        for (auto w = written.begin(), r = read.begin(); w != written.end(); ++w, ++r)
            if (w.key() != r.key() || !same_values(*w, *r)) return false;
        return true;
    }
    if (written.is_array() && read.is_array()) {
        if (written.size() != read.size()) return false;
        for (std::size_t i = 0; i < written.size(); ++i)
            if (!same_values(written[i], read[i])) return false;
        return true;
    }
    return written == read;
}

// A file the working copy cannot read (nested too deep, a string too long, more keys than allowed)
// would break every later command on it, and one that reads back other values would change the
// configuration: either stops the import before anything is written.
void require_reads_back(std::string_view path, std::string_view text, const json& document) {
    json read;
    try {
        read = parse_spec_text(text);
    } catch (const ParseError& e) {
        // A syntax error is the writer's own fault; the other refusals are the reader's limits.
        if (e.line()) throw Error(std::string(path) + ": the written TOML does not read back: " + e.what());
        throw Error(std::string(path) + ": the imported file would not be readable: " + e.what());
    }
    if (!same_values(document, read))
        throw Error(std::string(path) + ": the written TOML does not read back to the imported values");
}

}  // namespace

std::optional<nlohmann::json> read_octal_integer(std::string_view text, std::string_view agent,
                                                 std::string_view where, std::vector<std::string>& warnings) {
    const bool negative = text.starts_with('-');
    const std::string_view digits = text.substr(negative ? 1 : 0);
    if (digits.size() < 2 || digits.front() != '0' ||
        !std::all_of(digits.begin(), digits.end(), [](char c) { return c >= '0' && c <= '7'; }))
        return std::nullopt;
    // Beyond the signed 64-bit range the value is a float, as a decimal one is.
    constexpr auto int_max = static_cast<std::uint64_t>(std::numeric_limits<std::int64_t>::max());
    std::uint64_t magnitude = 0;
    bool fits = true;
    double approximate = 0;
    for (char c : digits) {
        fits = fits && magnitude <= int_max / 4;
        magnitude = magnitude * 8 + static_cast<std::uint64_t>(c - '0');
        approximate = approximate * 8 + (c - '0');
    }
    nlohmann::json value;
    if (fits && magnitude <= int_max + (negative ? 1 : 0))
        value = static_cast<std::int64_t>(negative ? 0 - magnitude : magnitude);
    else
        value = negative ? -approximate : approximate;
    const std::size_t significant = std::min(digits.find_first_not_of('0'), digits.size() - 1);
    const std::string_view decimal = digits.substr(significant);
    const bool same =
        value.is_number_integer() && std::to_string(value.get<std::int64_t>()) ==
                                         (negative && decimal != "0" ? "-" : "") + std::string(decimal);
    if (!same)
        warnings.push_back(std::string(where) + ": " + std::string(text) + " is octal to " +
                           std::string(agent) + ": " + value.dump() + ", not " + (negative ? "-" : "") +
                           std::string(decimal));
    return value;
}

void require_import_path(std::string_view path) {
    if (!check_spec_path(path))
        throw Error("invalid spec path " + cv::quoted(path) +
                    ": the working copy would never read this file");
}

RenderedObject render_imported_object(std::string_view path, const json& document,
                                      std::vector<std::string>& warnings) {
    require_import_path(path);
    const json stripped = strip_nulls(document);
    if (!stripped.is_object()) throw Error("invalid type: " + json_type_text(stripped) + ", expected a map");
    const std::string text = write_toml_text(stripped);
    require_reads_back(path, text, stripped);
    auto checked = check_spec_file(path, text);
    if (auto* ok = std::get_if<CheckedSpecFile>(&checked))
        return {std::string(path), std::move(ok->canonical_text)};
    for (const core::Diagnostic& d : std::get<std::vector<core::Diagnostic>>(checked))
        warnings.push_back(d.path.value_or(std::string()) + ": " + d.message);
    return {std::string(path), text};
}

ImportedLayer build_imported_layer(const NewLayer& layer, const ImportOptions& options) {
    std::vector<std::string> instance_keys;
    json instances = json::object();
    for (const auto& [key, value] : layer.instances) {
        instance_keys.push_back(key);
        instances[key] = value;
    }
    json spec = json::object();
    for (const auto& [key, value] : layer.spec) spec[key] = value;
    spec["precedence"] = options.precedence;
    spec["agentKind"] = layer.agent_kind;
    spec["selector"] = options.selector.value_or(json::object());
    spec["instances"] = std::move(instances);
    json document = {
        {"apiVersion", "v1"},
        {"kind", "Layer"},
        {"metadata",
         {{"name", layer.name}, {"owner", options.owner}, {"description", "Imported from " + layer.source}}},
        {"spec", std::move(spec)},
    };
    ImportedLayer out;
    out.warnings = layer.warnings;
    RenderedObject rendered = render_imported_object(layer.path, document, out.warnings);
    out.source = layer.source;
    out.path = std::move(rendered.path);
    out.text = std::move(rendered.text);
    out.instances = std::move(instance_keys);
    return out;
}

void dedupe_import_paths(std::vector<ImportedLayer>& layers) {
    std::set<std::string> taken;
    for (ImportedLayer& layer : layers) {
        while (taken.contains(layer.path)) {
            std::string_view base = layer.path;
            if (base.ends_with(".toml")) base.remove_suffix(5);
            layer.path = std::string(base) + "-2.toml";
        }
        taken.insert(layer.path);
    }
}

TomlErrorText toml_error_message(std::string_view name, std::string_view text,
                                 std::string_view reader_message, std::optional<std::size_t> offset) {
    if (!offset)
        return {std::string(name) + ": not valid TOML: " + std::string(reader_message), std::nullopt};
    const std::string_view before = text.substr(0, std::min(*offset, text.size()));
    std::uint32_t line = 1;
    std::size_t line_start = 0;
    for (std::size_t i = 0; i < before.size(); ++i)
        if (before[i] == '\n') ++line, line_start = i + 1;
    const auto column = static_cast<std::uint32_t>(code_point_count(before.substr(line_start)) + 1);
    return toml_error_message_at(name, reader_message, line, column);
}

TomlErrorText toml_error_message_at(std::string_view name, std::string_view reader_message,
                                    std::uint32_t line, std::uint32_t column) {
    return {std::string(name) + ": not valid TOML at line " + std::to_string(line) + ", column " +
                std::to_string(column) + ": " + std::string(reader_message),
            line};
}

}  // namespace cv::spec
