// Beat configurations as YAML read the way the beat reads it, with dotted keys in nested form, and
// the key-path operations the conversion works with.
#include <nlohmann/json.hpp>

#include "cv-core/text.hpp"
#include "cv-elastic/import.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "cv-spec/text/yaml.hpp"

namespace cv::elastic {

namespace {

using nlohmann::json;

// The deepest level at which a value may stand in the expanded result, the top being 0. The
// segments of a dotted key count as levels, since each becomes a table. The message in
// `parse_beats_yaml` spells the number out, so change both together.
constexpr std::size_t max_depth = 256;

// Carries no text because `expand` does not know the document's label; `parse_beats_yaml` catches
// it and throws a ParseError that does.
struct TooDeep {};

// The segments are views into `key`, which has to outlive them. The result holds at least one
// segment, so callers take back() without a check: "" gives one empty segment, and "a..b" gives
// "a", "" and "b".
std::vector<std::string_view> split_dots(std::string_view key) {
    std::vector<std::string_view> out;
    for (;;) {
        const std::size_t dot = key.find('.');
        out.push_back(key.substr(0, dot));
        if (dot == key.npos) return out;
        key.remove_prefix(dot + 1);
    }
}

// `value`, standing at `depth` of the result, expanded.
json expand(const json& value, std::size_t depth) {
    // Stops the recursion through lists, which add one level per item. Line by line nesting in
    // tables is caught earlier, before the item is expanded.
    if (depth > max_depth) throw TooDeep{};
    if (value.is_array()) {
        json out = json::array();
        for (const json& item : value) out.push_back(expand(item, depth + 1));
        return out;
    }
    if (!value.is_object()) return value;
    json out = json::object();
    // json keeps its keys sorted, so "a" is handled before "a.b" whatever their order in the text,
    // and the dotted key wins a clash.
    for (const auto& [key, item] : value.items()) {
        const std::vector<std::string_view> segments = split_dots(key);
        if (depth + segments.size() > max_depth) throw TooDeep{};
        // The item is expanded for the level it will stand at: the table under "a.b" at depth 0
        // has its own keys expanded from depth 2.
        json expanded = expand(item, depth + segments.size());
        json* table = &out;
        for (std::size_t i = 0; i + 1 < segments.size(); ++i) {
            json& next = (*table)[std::string(segments[i])];
            // A missing key comes back as null and becomes a table here. A scalar or list already
            // standing there is replaced too: "a: 1" with "a.b: 2" gives {"a": {"b": 2}}.
            if (!next.is_object()) next = json::object();
            table = &next;
        }
        json& leaf = (*table)[std::string(segments.back())];
        // Two tables for one path are merged one level deep, the later key replacing the earlier
        // one whole. With "a: {b: {c: {x: 1}}}" and "a.b: {c: {y: 2}}", a.b.c ends as {"y": 2}.
        if (leaf.is_object() && expanded.is_object()) {
            for (auto& [k, v] : expanded.items()) leaf[k] = std::move(v);
        } else {
            leaf = std::move(expanded);
        }
    }
    return out;
}

}  // namespace

// Nesting the dotted keys here is what lets `take_key_path` and `set_key_path` walk one table per
// segment.
json parse_beats_yaml(std::string_view label, std::string_view text) {
    const json value = spec::read_yaml(label, text, spec::YamlScalars::beats);
    try {
        return expand(value, 0);
    } catch (const TooDeep&) {
        throw spec::ParseError(std::string(label) + ": not valid YAML: nesting deeper than 256 levels");
    }
}

// The match is exact and case-sensitive, so "tRUE" gives nothing, and neither does a number, even
// 1.
std::optional<bool> beat_boolean(const json& value) {
    if (value.is_boolean()) return value.get<bool>();
    if (!value.is_string()) return std::nullopt;
    const std::string& text = value.get_ref<const std::string&>();
    for (std::string_view t : {"1", "t", "T", "true", "True", "TRUE"})
        if (text == t) return true;
    for (std::string_view f : {"0", "f", "F", "false", "False", "FALSE"})
        if (text == f) return false;
    return std::nullopt;
}

namespace {

// The default a value that is one whole environment or keystore reference gives: the text after
// the variable's ":" in ${VAR:default}; nothing for ${VAR} and ${VAR:?message}, which give none.
// Not a reference: nothing in the outer optional.
std::optional<std::optional<std::string_view>> reference_default(std::string_view text) {
    if (!text.starts_with("${")) return std::nullopt;
    std::size_t depth = 0;
    std::size_t close = text.npos;
    // Only "${" opens a level, and its two characters are stepped over together. `depth` is at
    // least 1 at the first "}" because the text starts with "${", and the loop ends once it
    // returns to 0, so it cannot wrap.
    for (std::size_t i = 0; i < text.size() && close == text.npos; ++i) {
        if (text.substr(i, 2) == "${") {
            ++depth;
            ++i;
        } else if (text[i] == '}' && --depth == 0) {
            close = i;
        }
    }
    // Rejects text after the closing brace, and an unclosed reference as well: npos + 1 is 0,
    // which cannot be the size here. "${A:${B:on}}" has its close at 11 and size 12, so the
    // default is "${B:on}".
    if (close + 1 != text.size()) return std::nullopt;
    const std::string_view inner = text.substr(2, close - 2);
    const std::size_t colon = inner.find(':');
    if (colon == inner.npos || inner.substr(colon + 1).starts_with('?'))
        return std::optional<std::string_view>();
    return std::optional<std::string_view>(inner.substr(colon + 1));
}

// A reference's default as the beat reads the text it resolves to: trimmed, a quoted text by Go's
// booleans (those of `beat_boolean`), a plain one by the configuration reader's (t, T, true, True,
// TRUE, on, ON; f, F, false, False, FALSE, off, OFF); a default that is itself a reference by its own
// default. Nothing when it gives no boolean.
std::optional<bool> default_boolean(std::string_view text) {
    text = trim_unicode(text);
    // A nested default is shorter than the text around it, so the recursion ends.
    if (const auto inner = reference_default(text)) return *inner ? default_boolean(**inner) : std::nullopt;
    // Quotes change which words count: "'1'" is true where a plain 1 gives nothing, and "'on'"
    // gives nothing where a plain on is true.
    if (text.size() >= 2 && (text.front() == '\'' || text.front() == '"') && text.back() == text.front())
        return beat_boolean(json(std::string(text.substr(1, text.size() - 2))));
    for (std::string_view t : {"t", "T", "true", "True", "TRUE", "on", "ON"})
        if (text == t) return true;
    for (std::string_view f : {"f", "F", "false", "False", "FALSE", "off", "OFF"})
        if (text == f) return false;
    return std::nullopt;
}

}  // namespace

bool beat_switch(const std::optional<json>& value, bool fallback, std::string_view label,
                 std::string_view key, std::vector<std::string>& warnings) {
    if (!value) return fallback;
    if (const auto b = beat_boolean(*value)) return *b;
    if (!value->is_string()) return fallback;
    const std::string& text = value->get_ref<const std::string&>();
    const auto reference = reference_default(text);
    if (!reference) return fallback;
    const std::string head = std::string(label) + ": " + std::string(key) + ": " + text;
    // With a fallback of true, "${TLS:off}" gives false, while "${TLS}" gives true and a warning
    // that it has no boolean default.
    const std::optional<bool> by_default = *reference ? default_boolean(**reference) : std::nullopt;
    const bool read = by_default.value_or(fallback);
    warnings.push_back(head +
                       (by_default ? " is read as its default, " : " has no boolean default; read as ") +
                       (read ? "true" : "false") + (by_default ? "" : ", as when it is not set"));
    return read;
}

void read_kept_switches(json& table, std::span<const KeptSwitch> switches, std::string_view label,
                        std::string_view key_head, std::vector<std::string>& warnings) {
    for (const KeptSwitch& kept : switches) {
        json* value = &table;
        for (const std::string_view segment : split_dots(kept.path)) {
            const auto it = value->is_object() ? value->find(segment) : json::iterator();
            // The object test comes first so that the default-made iterator is not compared with
            // end(). Nothing is created for a path that is absent.
            if (!value->is_object() || it == value->end()) {
                value = nullptr;
                break;
            }
            value = &*it;
        }
        // Literal values stay as they are written; a reference is replaced by the boolean
        // `beat_switch` reads from it.
        if (value == nullptr || !value->is_string() ||
            !reference_default(value->get_ref<const std::string&>()))
            continue;
        *value =
            beat_switch(*value, kept.usual, label, std::string(key_head) + std::string(kept.path), warnings);
    }
}

// Taking removes the value, so what a caller leaves in the table is what nobody has read.
std::optional<json> take_key_path(json& table, std::string_view path) {
    if (!table.is_object()) return std::nullopt;
    const std::size_t dot = path.find('.');
    if (dot == path.npos) {
        const auto it = table.find(path);
        if (it == table.end()) return std::nullopt;
        // Moved out before the erase, which destroys the element.
        json out = std::move(*it);
        table.erase(it);
        return out;
    }
    const auto it = table.find(path.substr(0, dot));
    if (it == table.end() || !it->is_object()) return std::nullopt;
    std::optional<json> out = take_key_path(*it, path.substr(dot + 1));
    // Drops a table emptied by the taking, so that it does not show up later as an unread setting.
    if (it->empty()) table.erase(it);
    return out;
}

void set_key_path(json& table, std::string_view path, json value) {
    const std::size_t dot = path.find('.');
    if (dot == path.npos) {
        table[std::string(path)] = std::move(value);
        return;
    }
    const std::string head(path.substr(0, dot));
    auto it = table.find(head);
    if (it == table.end()) it = table.emplace(head, json::object()).first;
    // A scalar or list in the middle of the path is left alone, and `value` is then dropped.
    if (it->is_object()) set_key_path(*it, path.substr(dot + 1), std::move(value));
}

}  // namespace cv::elastic
