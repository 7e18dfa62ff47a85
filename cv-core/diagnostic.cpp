/*
 * Converts diagnostics from JSON and renders them as text. Reading goes from
 * deserialize_diagnostic through read_field, which picks a reader by field number, and each reader
 * throws cv::Error naming the type or value it met. The name tables tie it together: their
 * positions serve as enum values, as field numbers and as places in the array form, so table, enum
 * and switch must change together. The two text forms at the end use the same severity and level
 * names.
 */
#include "cv-core/diagnostic.hpp"

#include <fmt/format.h>

#include <array>
#include <limits>
#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"

namespace cv::core {

namespace {

using nlohmann::json;

// Positions must follow the enumerators of Severity, and those of kLevelNames the enumerators of
// Level, because indexes are cast to the enums and back.
constexpr std::array<std::string_view, 3> kSeverityNames = {"error", "warning", "info"};
constexpr std::array<std::string_view, 4> kLevelNames = {"syntax", "spec", "schema", "sandbox"};
// In the order of the cases in read_field, with the required fields first.
constexpr std::array<std::string_view, 12> kFieldNames = {
    "level", "severity", "code",       "message",       "file",          "path",
    "line",  "host",     "agent_kind", "agent_version", "artifact_hash", "secret"};

// The short description of a value's type in reading failures: `string "x"`, `integer 5`, `map`.
std::string unexpected(const json& v) {
    switch (v.type()) {
        case json::value_t::null:
            return "null";
        case json::value_t::boolean:
            return fmt::format("boolean `{}`", v.get<bool>());
        case json::value_t::number_integer:
            return fmt::format("integer `{}`", v.get<std::int64_t>());
        case json::value_t::number_unsigned:
            return fmt::format("integer `{}`", v.get<std::uint64_t>());
        case json::value_t::number_float:
            // dump() keeps the JSON spelling, so 1.0 is shown as "1.0" where fmt would print "1".
            return fmt::format("floating point `{}`", v.dump());
        case json::value_t::string:
            // With the default handler dump() throws on invalid UTF-8; replacing the bad bytes
            // lets the real failure be reported.
            return fmt::format("string {}", v.dump(-1, ' ', false, json::error_handler_t::replace));
        case json::value_t::array:
            return "sequence";
        case json::value_t::object:
            return "map";
        default:
            return "value";
    }
}

[[noreturn]] void invalid_type(const json& v, std::string_view expected) {
    throw Error(fmt::format("invalid type: {}, expected {}", unexpected(v), expected));
}

// Returns the index of the name in `names`, which the caller casts to its enum. Accepts "warning"
// as well as {"warning": null}; in the second form the name is checked before its value, so an
// unknown name is the fault reported.
template <std::size_t N>
std::size_t read_enum(const json& v, const std::array<std::string_view, N>& names) {
    auto lookup = [&](std::string_view name) -> std::size_t {
        for (std::size_t i = 0; i < N; ++i) {
            if (names[i] == name) return i;
        }
        std::string expected;
        for (std::size_t i = 0; i < N; ++i) {
            // Joins the names with commas and a final "or": for severities, "`error`, `warning` or
            // `info`".
            expected += fmt::format("{}`{}`", i == 0 ? "" : i + 1 == N ? " or " : ", ", names[i]);
        }
        throw Error(fmt::format("unknown variant `{}`, expected one of {}", name, expected));
    };
    if (v.is_string()) return lookup(v.get_ref<const std::string&>());
    if (v.is_object()) {
        if (v.size() != 1) throw Error("invalid value: map, expected map with a single key");
        const auto it = v.begin();
        const std::size_t index = lookup(it.key());
        if (!it.value().is_null()) invalid_type(it.value(), "unit variant");
        return index;
    }
    invalid_type(v, "string or map");
}

std::string read_string(const json& v) {
    if (!v.is_string()) invalid_type(v, "a string");
    return v.get<std::string>();
}

std::optional<std::string> read_optional_string(const json& v) {
    if (v.is_null()) return std::nullopt;
    return read_string(v);
}

std::optional<std::uint32_t> read_line(const json& v) {
    if (v.is_null()) return std::nullopt;
    constexpr auto kMax = std::numeric_limits<std::uint32_t>::max();
    // is_number_integer() is true for unsigned numbers too, so these are taken first; read as
    // int64, a very large one would turn negative and be misreported. The signed branch also
    // serves non-negative values, since JSON values built in code from a plain int are stored as
    // signed.
    if (v.is_number_unsigned()) {
        const auto n = v.get<std::uint64_t>();
        if (n > kMax) throw Error(fmt::format("invalid value: integer `{}`, expected u32", n));
        return static_cast<std::uint32_t>(n);
    }
    if (v.is_number_integer()) {
        const auto n = v.get<std::int64_t>();
        if (n < 0 || static_cast<std::uint64_t>(n) > kMax) {
            throw Error(fmt::format("invalid value: integer `{}`, expected u32", n));
        }
        return static_cast<std::uint32_t>(n);
    }
    invalid_type(v, "u32");
}

// Reads field number `index` (declaration order) from `v` into `d`.
void read_field(Diagnostic& d, std::size_t index, const json& v) {
    // The numbers are positions in kFieldNames. An index beyond the last is ignored without an
    // error, so callers keep within the table.
    switch (index) {
        case 0:
            d.level = static_cast<Level>(read_enum(v, kLevelNames));
            break;
        case 1:
            d.severity = static_cast<Severity>(read_enum(v, kSeverityNames));
            break;
        case 2:
            d.code = read_string(v);
            break;
        case 3:
            d.message = read_string(v);
            break;
        case 4:
            d.file = read_optional_string(v);
            break;
        case 5:
            d.path = read_optional_string(v);
            break;
        case 6:
            d.line = read_line(v);
            break;
        case 7:
            d.host = read_optional_string(v);
            break;
        case 8:
            d.agent_kind = read_optional_string(v);
            break;
        case 9:
            d.agent_version = read_optional_string(v);
            break;
        case 10:
            d.artifact_hash = read_optional_string(v);
            break;
        case 11:
            d.secret = read_optional_string(v);
            break;
        default:
            break;
    }
}

// The first four names of kFieldNames: level, severity, code and message. Moving a field across
// this boundary changes what both input forms demand.
constexpr std::size_t kRequiredFields = 4;

std::string debug_string(const std::optional<std::string>& s) {
    return s ? fmt::format("Some({})", json(*s).dump(-1, ' ', false, json::error_handler_t::replace))
             : "None";
}

// Expects a lower-case ASCII first letter, as the names in the tables have: "spec" becomes "Spec".
std::string capitalised(std::string_view name) {
    std::string s(name);
    if (!s.empty()) s[0] = static_cast<char>(s[0] - 'a' + 'A');
    return s;
}

}  // namespace

std::string_view severity_name(Severity s) noexcept {
    // The index is unchecked, so `s` must be one of the declared enumerators.
    return kSeverityNames[static_cast<std::size_t>(s)];
}
std::string_view level_name(Level l) noexcept {
    return kLevelNames[static_cast<std::size_t>(l)];
}

Diagnostic deserialize_diagnostic(const json& value) {
    Diagnostic d;
    if (value.is_object()) {
        std::array<bool, kRequiredFields> seen{};
        // nlohmann::json keeps object members sorted by key, so with several bad members the
        // failure reported is that of the first key in sorted order, not in the order of the text.
        for (const auto& [key, member] : value.items()) {
            for (std::size_t i = 0; i < kFieldNames.size(); ++i) {
                if (kFieldNames[i] != key) continue;
                read_field(d, i, member);
                if (i < kRequiredFields) seen[i] = true;
                break;
            }
        }
        // Runs after all members are read, so a bad value is reported ahead of a missing field.
        // Missing ones are checked in table order: an empty object gives "missing field `level`".
        for (std::size_t i = 0; i < kRequiredFields; ++i) {
            if (!seen[i]) throw Error(fmt::format("missing field `{}`", kFieldNames[i]));
        }
        return d;
    }
    if (value.is_array()) {
        const std::size_t n = value.size();
        // Checked before reading, because read_field would silently drop the surplus elements.
        if (n > kFieldNames.size()) {
            throw Error(fmt::format("invalid length {}, expected fewer elements in array", n));
        }
        // Elements are read before the lower bound is checked: a two-element array with a bad
        // level fails on the level, and one with two good elements fails on its length. Optional
        // fields past the end stay absent.
        for (std::size_t i = 0; i < n; ++i) read_field(d, i, value[i]);
        if (n < kRequiredFields) {
            throw Error(fmt::format("invalid length {}, expected struct Diagnostic with 12 elements", n));
        }
        return d;
    }
    invalid_type(value, "struct Diagnostic");
}

std::optional<Diagnostic> diagnostic_from_json(const json& value) {
    try {
        // Only cv::Error becomes nullopt; other exceptions, such as std::bad_alloc, still reach
        // the caller.
        return deserialize_diagnostic(value);
    } catch (const Error&) {
        return std::nullopt;
    }
}

std::vector<Diagnostic> diagnostics_from_json_array(const json& value) {
    if (!value.is_array()) invalid_type(value, "a sequence");
    std::vector<Diagnostic> out;
    out.reserve(value.size());
    for (const auto& element : value) out.push_back(deserialize_diagnostic(element));
    return out;
}

std::string diagnostic_line(const Diagnostic& d) {
    std::string location;
    if (d.file) {
        location += *d.file;
        if (d.line) location += fmt::format(":{}", *d.line);
    }
    if (d.path) {
        if (!location.empty()) location += ' ';
        location += *d.path;
    }
    if (d.host) location += fmt::format(" [{}]", *d.host);
    if (d.agent_kind && d.agent_version) location += fmt::format(" [{} {}]", *d.agent_kind, *d.agent_version);
    if (location.empty()) {
        return fmt::format("{} [{}] {} ({})", severity_name(d.severity), level_name(d.level), d.message,
                           d.code);
    }
    return fmt::format("{} [{}] {}: {} ({})", severity_name(d.severity), level_name(d.level), location,
                       d.message, d.code);
}

std::string diagnostic_debug_text(const Diagnostic& d) {
    auto quoted_json = [](const std::string& s) {
        return json(s).dump(-1, ' ', false, json::error_handler_t::replace);
    };
    // Doubled braces are fmt's escape for literal ones. Required texts appear as JSON strings,
    // while optional ones go through debug_string and appear as Some("...") or None, which keeps
    // an empty string distinct from an absent one.
    return fmt::format(
        "Diagnostic {{ level: {}, severity: {}, code: {}, message: {}, file: {}, path: {}, line: {}, host: "
        "{}, "
        "agent_kind: {}, agent_version: {}, artifact_hash: {}, secret: {} }}",
        capitalised(level_name(d.level)), capitalised(severity_name(d.severity)), quoted_json(d.code),
        quoted_json(d.message), debug_string(d.file), debug_string(d.path),
        d.line ? fmt::format("Some({})", *d.line) : std::string("None"), debug_string(d.host),
        debug_string(d.agent_kind), debug_string(d.agent_version), debug_string(d.artifact_hash),
        debug_string(d.secret));
}

}  // namespace cv::core
