/*
 * Turns Logstash pipeline text into layers: a plugin becomes an instance named section.plugin.key
 * whose JSON options hold its settings, and the `if` clauses around it become a `when` string. A
 * file goes through parse_lscl, convert_logstash_items walks the resulting tree, and
 * convert_logstash_plugin converts the plugins it meets. One LogstashImportState lives for the
 * whole import, so keys and filter order run on from file to file, while a LogstashConversion
 * gathers the results of a single file. Files must therefore be converted in pipeline order.
 */
#include "cv-lscl/import.hpp"

#include <cmath>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-lscl/parse.hpp"
#include "cv-spec/import/credentials.hpp"
#include "cv-spec/import/import_files.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::lscl {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Shared by all files of one import. A key taken in the first file gets a suffix in the second,
// and the filter count carries on, so the second file's `order` values start after those of the
// first.
struct LogstashImportState {
    std::set<std::string> used_keys;
    std::uint64_t filter_count = 0;
    spec::CredentialPass credentials;
};

// One enclosing clause of a plugin. `negated` marks an earlier clause of the same branch, which
// must have failed for the plugin to be reached.
struct LogstashCondition {
    bool negated = false;
    std::string text;
};

// What one file yields. The credential warnings are kept apart until the file is done, so that
// they follow the other warnings in the layer.
struct LogstashConversion {
    std::vector<std::string> warnings;
    std::map<std::string, json> instances;
    bool escapes = false;
    std::string layer_name;
    std::vector<std::string> secrets;
    std::vector<std::string> credential_warnings;
};

// What reading a plugin's settings needs beside their values: the escapes flag, and the warnings
// on numbers Logstash reads as octal, each beginning with the setting's path (the plugin's instance
// key, not known yet, goes before it).
struct SettingReading {
    bool escapes = false;
    std::vector<std::string> octal_warnings;
};

json lscl_value_to_json(const LsclValue& value, SettingReading& reading, const std::string& path);

// Joins two values given for one setting. Arrays are extended, so ["a"] then ["b"] gives
// ["a","b"]; hashes are merged key by key under the same rules; two equal scalars stay one value,
// and two different ones become a pair, 1 then 2 giving [1,2].
json merge_repeated_setting(json earlier, json later) {
    if (earlier.is_array()) {
        if (later.is_array())
            for (json& item : later) earlier.push_back(std::move(item));
        else
            earlier.push_back(std::move(later));
        return earlier;
    }
    if (earlier.is_object() && later.is_object()) {
        for (auto& [key, value] : later.items()) {
            auto it = earlier.find(key);
            if (it != earlier.end())
                *it = merge_repeated_setting(std::move(*it), std::move(value));
            else
                earlier[key] = std::move(value);
        }
        return earlier;
    }
    // nlohmann's == compares numbers across types, so 1 == 1.0 holds. Without the kind check an
    // integer and a float would collapse into one value.
    const bool same_kind = (core::json_is_integer(earlier) && core::json_is_integer(later)) ||
                           (core::json_is_float(earlier) && core::json_is_float(later)) ||
                           (!earlier.is_number() && earlier.type() == later.type());
    if (same_kind && earlier == later) return earlier;
    return json::array({std::move(earlier), std::move(later)});
}

// `at` is the path of the settings below the plugin's options ("" for the plugin's own).
json lscl_attributes_to_json(const std::vector<LsclAttribute>& attributes, SettingReading& reading,
                             const std::string& at) {
    json out = json::object();
    for (const LsclAttribute& a : attributes) {
        // For the plugin's own settings the path is just the key. Inside `codec => json { charset
        // => ... }`, `at` is "codec.json." and the path becomes codec.json.charset.
        json value = lscl_value_to_json(a.value, reading, at + a.key);
        // A plain assignment would drop the earlier value when a setting is written twice.
        auto it = out.find(a.key);
        if (it != out.end())
            *it = merge_repeated_setting(std::move(*it), std::move(value));
        else
            out[a.key] = std::move(value);
    }
    return out;
}

// Gives an integer when the text is one and fits in 64 bits, else a float, else the text itself.
// -7 stays an integer, "5." (which the parser accepts) becomes 5.0, and 9223372036854775808, one
// past the largest signed 64-bit value, ends up as a float.
json number_to_json(const std::string& text, SettingReading& reading, const std::string& path) {
    // Logstash reads an integer as Ruby's Integer() does: 0514 is 332.
    if (auto octal = spec::read_octal_integer(text, "Logstash", path, reading.octal_warnings))
        return std::move(*octal);
    std::string_view digits = text;
    if (!digits.empty() && (digits.front() == '+' || digits.front() == '-')) digits.remove_prefix(1);
    const bool integral = !digits.empty() && std::all_of(digits.begin(), digits.end(),
                                                         [](char c) { return c >= '0' && c <= '9'; });
    if (integral) {
        // The minus sign stays in what is parsed, while a plus sign is cut off first. No result
        // means the digits do not fit, and the text goes on to strtod.
        if (const auto v =
                parse_i64(text.front() == '+' ? std::string_view(text).substr(1) : std::string_view(text)))
            return core::json_int(*v);
    }
    char* end = nullptr;
    const double d = std::strtod(text.c_str(), &end);
    // The end check refuses text that strtod read only in part. isfinite refuses a number too
    // large for a double, since JSON cannot write infinity.
    if (!text.empty() && end == text.c_str() + text.size() && std::isfinite(d)) return d;
    return text;
}

// Converts a value and all it contains. `path` serves the octal warnings alone; it does not affect
// the result.
json lscl_value_to_json(const LsclValue& value, SettingReading& reading, const std::string& path) {
    const bool escapes = reading.escapes;
    switch (value.kind) {
        case LsclValue::Kind::Bareword:
            // Just the bare words true and false become booleans; a quoted "true" stays a string.
            if (value.text == "true") return true;
            if (value.text == "false") return false;
            return value.text;
        case LsclValue::Kind::String:
            return unescape_lscl_string(value.string.content, escapes);
        case LsclValue::Kind::Number:
            return number_to_json(value.text, reading, path);
        case LsclValue::Kind::Array: {
            json out = json::array();
            // out.size() is read before the push, so it is the index of the item being added: the
            // second item of `ports` has the path ports.1.
            for (const LsclValue& item : value.items)
                out.push_back(lscl_value_to_json(item, reading, path + "." + std::to_string(out.size())));
            return out;
        }
        case LsclValue::Kind::Hash: {
            json out = json::object();
            for (const LsclHashEntry& e : value.entries) {
                const std::string key = e.key.kind == LsclHashKey::Kind::String
                                            ? unescape_lscl_string(e.key.string.content, escapes)
                                            : e.key.text;
                // A key repeated inside one hash keeps its last value; there is no merge here as
                // there is for a repeated setting.
                out[key] = lscl_value_to_json(e.value, reading, path + "." + key);
            }
            return out;
        }
        case LsclValue::Kind::Plugin:
            // A nested plugin becomes an object with its name as the single key: json { charset =>
            // "x" } gives {"json":{"charset":"x"}}.
            return json{{value.plugin->name, lscl_attributes_to_json(value.plugin->attributes, reading,
                                                                     path + "." + value.plugin->name + ".")}};
    }
    return nullptr;
}

// A lone plain condition is kept as written. Otherwise each one is put in parentheses, so that an
// `or` inside it cannot regroup with the joining `and`: a plugin under `else if [b]` after `if
// [a]` gets "!([a]) and ([b])".
std::string join_logstash_conditions(const std::vector<LogstashCondition>& conditions) {
    if (conditions.size() == 1 && !conditions[0].negated) return conditions[0].text;
    std::string out;
    for (const LogstashCondition& c : conditions) {
        if (!out.empty()) out += " and ";
        out += (c.negated ? "!(" : "(") + c.text + ")";
    }
    return out;
}

// Narrower than the parser's names, which may also hold capitals, hyphens or, for a quoted name,
// the quotes. No dot gets through, so the plugin part cannot blur the dots of an instance name.
bool is_plugin_key_name(std::string_view name) {
    return !name.empty() && std::all_of(name.begin(), name.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_';
    });
}

// Converts one plugin and files it under its instance name. The steps build on each other: `id` is
// taken out of the options, the key is made from it, and the octal warnings and the credential
// pass need the finished instance name.
void convert_logstash_plugin(LogstashConversion& conv, LogstashImportState& state, const LsclPlugin& plugin,
                             LsclSectionKind section, const std::vector<LogstashCondition>& conditions) {
    const std::string sec(section_name(section));
    if (!is_plugin_key_name(plugin.name)) {
        conv.warnings.push_back(sec + " plugin " + plugin.name +
                                ": not a plugin name Corvalith keys; skipped");
        return;
    }
    SettingReading reading{conv.escapes, {}};
    json options = lscl_attributes_to_json(plugin.attributes, reading, "");
    std::optional<std::string> id;
    if (auto it = options.find("id"); it != options.end()) {
        // An id that is not a string is used in its JSON form, so `id => 12` gives the text 12.
        // Erasing it keeps it from being listed among the instance's options as well.
        id = it->is_string() ? it->get<std::string>() : it->dump();
        options.erase(it);
    }
    std::string candidate = id ? spec::slugify(*id, U"_") : std::string();
    // Without an id, or with one whose slug is empty, the plugin's name serves as the key.
    if (candidate.empty()) candidate = plugin.name;
    if (candidate.starts_with("corvalith")) candidate = "c_" + candidate;
    std::string key = candidate;
    // The first `mutate` keeps its name and the next ones become mutate-2 and mutate-3. The
    // sections share used_keys, so an input and an output of the same name get different keys too.
    for (int n = 2; state.used_keys.contains(key); ++n) key = candidate + "-" + std::to_string(n);
    // A key made from the plugin's name may get a suffix without a warning, as the user chose no
    // id that could be lost.
    if (id && key != *id)
        conv.warnings.push_back(sec + " " + plugin.name + " id " + *id + ": renamed to " + key +
                                " (ids are [a-z0-9_-], unique; corvalith* is reserved)");
    state.used_keys.insert(key);
    if (!conditions.empty()) {
        const std::string joined = join_logstash_conditions(conditions);
        // The input itself is still imported; the warning quotes the condition it loses.
        if (section == LsclSectionKind::Input)
            conv.warnings.push_back("input." + plugin.name + "." + key + ": inputs take no condition; " +
                                    joined + " dropped");
        else
            options["when"] = joined;
    }
    // Filters get 0, 10, 20 and so on in the order they are met. A plugin skipped for its name has
    // returned before this and uses up no number.
    if (section == LsclSectionKind::Filter)
        options["order"] = core::json_int(static_cast<std::int64_t>(10 * state.filter_count++));
    const std::string instance = sec + "." + plugin.name + "." + key;
    for (const std::string& octal : reading.octal_warnings)
        conv.warnings.push_back(instance + ": option " + octal);
    // Done before move_credentials receives the options, so a match is text that stood in the
    // pipeline file.
    for (const auto& [name, value] : options.items()) {
        if (value.is_string() && value.get_ref<const std::string&>().find("@{corvalith") != std::string::npos)
            conv.warnings.push_back(instance + ": option " + name + " holds the reserved text @{corvalith");
    }
    state.credentials.move_credentials(conv.layer_name, instance, options, conv.secrets,
                                       conv.credential_warnings);
    // Has to come last, as it moves the options away. The key is unique, so no earlier instance is
    // replaced.
    conv.instances[instance] = json{{"options", std::move(options)}};
}

// Walks a section body depth first in file order, which key suffixes and filter numbers then
// follow. `conditions` holds the clauses around `items`, outermost first.
void convert_logstash_items(LogstashConversion& conv, LogstashImportState& state,
                            const std::vector<LsclItem>& items, LsclSectionKind section,
                            const std::vector<LogstashCondition>& conditions) {
    for (const LsclItem& item : items) {
        if (item.plugin) {
            convert_logstash_plugin(conv, state, *item.plugin, section, conditions);
            continue;
        }
        std::vector<LogstashCondition> negated;
        // A clause is reached only when those before it failed, so it carries their negations.
        // With `if A`, `else if B` and `else`, the three bodies get A, then not A and B, then not
        // A and not B.
        for (const LsclClause& clause : item.branch->clauses) {
            std::vector<LogstashCondition> inner = conditions;
            inner.insert(inner.end(), negated.begin(), negated.end());
            inner.push_back({false, clause.condition});
            convert_logstash_items(conv, state, clause.body, section, inner);
            negated.push_back({true, clause.condition});
        }
        if (item.branch->else_body) {
            std::vector<LogstashCondition> inner = conditions;
            inner.insert(inner.end(), negated.begin(), negated.end());
            convert_logstash_items(conv, state, *item.branch->else_body, section, inner);
        }
    }
}

spec::ImportedLayer convert_logstash_pipeline(LogstashImportState& state, const std::string& source,
                                              std::string_view text, const spec::ImportOptions& options,
                                              bool escapes) {
    LsclConfig config;
    try {
        config = parse_lscl(text, escapes);
    } catch (const LsclParseError& e) {
        // Puts the file name in front and passes the line on as a number; the column is carried by
        // the message text alone.
        throw spec::ParseError(source + ": " + e.what(), static_cast<std::uint32_t>(e.line()));
    }
    LogstashConversion conv;
    conv.escapes = escapes;
    // Needed before the walk, because each converted plugin hands it to the credential pass.
    conv.layer_name = spec::imported_name(source, "logstash");
    for (const LsclSection& section : config.sections)
        convert_logstash_items(conv, state, section.body, section.kind, {});
    // Also reached when the file has plugins but every one was skipped for its name.
    if (conv.instances.empty()) throw Error(source + ": no plugins");
    // Must precede the building of the layer, which moves the warnings out of `conv`.
    conv.warnings.insert(conv.warnings.end(), conv.credential_warnings.begin(),
                         conv.credential_warnings.end());
    spec::NewLayer layer{conv.layer_name,
                         spec::imported_file_path(options, conv.layer_name),
                         source,
                         std::move(conv.warnings),
                         "logstash",
                         {},
                         std::move(conv.instances)};
    return spec::build_layer_with_secrets(layer, options, std::move(conv.secrets));
}

// Applied to directory entries only; a path that names a single file is not put through this test.
bool is_logstash_config_file(const fs::path& path) {
    return spec::is_import_file(path) && !path.filename().native().ends_with("~");
}

}  // namespace

std::vector<spec::ImportedLayer> import_logstash_path(const fs::path& path,
                                                      const spec::ImportOptions& options, bool escapes) {
    // Lives across the loop below. A fresh state per file would let two files produce the same
    // instance name and would restart the filter order at 0.
    LogstashImportState state;
    if (spec::is_named_import_file(path)) {
        const std::string text = spec::read_named_import_file_or_fail(path);
        return {
            convert_logstash_pipeline(state, lossy_utf8(path.filename().native()), text, options, escapes)};
    }
    const std::vector<fs::path> entries = spec::list_import_dir_or_fail(path);
    std::vector<spec::ImportedLayer> layers;
    // The listing order decides the filter order and which of two equal keys gets the suffix. One
    // file that does not parse or holds no plugins ends the whole import.
    for (const fs::path& entry : entries) {
        if (!is_logstash_config_file(entry)) continue;
        const std::string text = spec::read_import_file_or_fail(entry);
        layers.push_back(
            convert_logstash_pipeline(state, lossy_utf8(entry.filename().native()), text, options, escapes));
    }
    if (layers.empty()) throw Error(path.string() + ": no config files");
    // Runs once all layers exist, since a clash of paths shows only between them.
    spec::dedupe_import_paths(layers);
    return layers;
}

}  // namespace cv::lscl
