#include "cv-telegraf/import.hpp"

#include <cctype>
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-core/text.hpp"
#include "cv-spec/import/import_files.hpp"
#include "cv-spec/text/canonical_values.hpp"
#include "cv-spec/text/foreign.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::telegraf {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

constexpr std::string_view sections[] = {"aggregators", "inputs", "outputs", "processors", "secretstores"};

bool is_section(std::string_view key) {
    for (std::string_view s : sections)
        if (key == s) return true;
    return false;
}

bool is_plugin_name(std::string_view name) {
    if (name.empty()) return false;
    for (char c : name)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The first reference to the environment ($NAME or ${NAME}) on line `line` (1-based) of `text` that
// stands outside quotes and before a comment; none where there is none.
std::optional<std::string_view> reference_outside_quotes(std::string_view text, std::uint32_t line) {
    for (std::uint32_t n = 1; n < line; ++n) {
        const std::size_t end = text.find('\n');
        if (end == text.npos) return std::nullopt;
        text.remove_prefix(end + 1);
    }
    text = text.substr(0, text.find('\n'));
    char quote = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const char c = text[i];
        if (quote != 0) {
            if (c == '\\' && quote == '"')
                ++i;
            else if (c == quote)
                quote = 0;
        } else if (c == '"' || c == '\'') {
            quote = c;
        } else if (c == '#') {
            return std::nullopt;
        } else if (c == '$') {
            const bool braced = i + 1 < text.size() && text[i + 1] == '{';
            std::size_t stop = i + (braced ? 2 : 1);
            while (stop < text.size() &&
                   (std::isalnum(static_cast<unsigned char>(text[stop])) != 0 || text[stop] == '_'))
                ++stop;
            if (stop == i + (braced ? 2 : 1)) continue;  // no name
            if (braced) {
                const std::size_t close = text.find('}', stop);
                if (close == text.npos) continue;
                stop = close + 1;
            }
            return text.substr(i, stop - i);
        }
    }
    return std::nullopt;
}

// The configuration's TOML. Telegraf puts the environment in the text before it reads it, so that a
// reference may stand for a number outside quotes; the import reads the file as written, and a TOML
// error on a line with such a reference says that it is the cause.
json read_telegraf_toml(std::string_view source, std::string_view text) {
    try {
        return spec::read_foreign_toml(source, text);
    } catch (const spec::ParseError& e) {
        const std::optional<std::string_view> reference =
            e.line() ? reference_outside_quotes(text, *e.line()) : std::nullopt;
        if (!reference) throw;
        throw spec::ParseError(e.message() + " (" + std::string(*reference) +
                                   " stands outside quotes: Telegraf puts the variable's value there before "
                                   "reading the file, the import reads the file as written)",
                               e.line());
    }
}

}  // namespace

Error no_plugins_error(std::string_view source) {
    return Error(std::string(source) + ": no plugins, [agent] or [global_tags]");
}

spec::ImportedLayer convert_telegraf_plugins(std::string_view source, std::string_view name,
                                             std::string_view path, std::string_view text,
                                             const spec::ImportOptions& options) {
    spec::CredentialPass credentials(spec::OutsideReferences::dollar);
    return convert_telegraf_plugins(source, name, path, text, options, credentials);
}

spec::ImportedLayer convert_telegraf_plugins(std::string_view source, std::string_view name,
                                             std::string_view path, std::string_view text,
                                             const spec::ImportOptions& options,
                                             spec::CredentialPass& credentials) {
    json document = read_telegraf_toml(source, text);
    std::vector<std::string> warnings;
    std::map<std::string, json> instances;
    json tags = json::object();
    const auto skip_top = [&](const std::string& key) {
        warnings.push_back("top-level " + cv::quoted(key) + " is not imported");
    };
    for (auto& [key, value] : document.items()) {
        if (key == "agent" && value.is_object()) {
            instances["settings.agent"] = json{{"options", value}};
        } else if (key == "global_tags" && value.is_object()) {
            for (const auto& [tag, tag_value] : value.items())
                tags[tag] = tag_value.is_string() ? tag_value : json(spec::display_value_text(tag_value));
        } else if (is_section(key) && value.is_object()) {
            for (auto& [plugin, entry] : value.items()) {
                std::vector<json*> tables;
                if (entry.is_array()) {
                    for (json& item : entry)
                        if (item.is_object()) tables.push_back(&item);
                } else if (entry.is_object()) {
                    tables.push_back(&entry);
                } else {
                    warnings.push_back(key + "." + plugin + " is not a table; skipped");
                    continue;
                }
                if (!is_plugin_name(plugin)) {
                    warnings.push_back(key + "." + plugin + ": plugin name not supported; skipped");
                    continue;
                }
                const std::string base = key + "." + plugin;
                for (json* table : tables) {
                    std::optional<std::string> alias;
                    if (const auto it = table->find("alias"); it != table->end()) {
                        if (it->is_string()) alias = it->get<std::string>();
                        table->erase(it);
                    }
                    const std::string slug = alias ? spec::slugify(*alias, U"_") : std::string();
                    std::string instance_key = slug.empty() ? base : base + "." + slug;
                    const std::string head = alias ? base + "." + slug + "-" : base + ".";
                    for (int n = 2; instances.contains(instance_key); ++n)
                        instance_key = head + std::to_string(n);
                    if (alias && !instance_key.ends_with(slug))
                        warnings.push_back(instance_key + ": alias " + cv::quoted(*alias) +
                                           " was taken; renamed");
                    instances[instance_key] = json{{"options", std::move(*table)}};
                }
            }
        } else {
            skip_top(key);
        }
    }
    if (instances.empty() && tags.empty()) throw no_plugins_error(source);
    std::vector<std::string> secrets;
    std::vector<std::string> late;
    for (auto& [key, instance] : instances)
        credentials.move_credentials(name, key, instance["options"], secrets, late);
    warnings.insert(warnings.end(), late.begin(), late.end());
    spec::NewLayer layer{std::string(name),   std::string(path), std::string(source),
                         std::move(warnings), "telegraf",        {},
                         std::move(instances)};
    if (!tags.empty()) layer.spec.emplace("tags", std::move(tags));
    return spec::build_layer_with_secrets(layer, options, std::move(secrets));
}

spec::ImportedLayer convert_telegraf_file(std::string_view source, std::string_view text,
                                          const spec::ImportOptions& options) {
    spec::CredentialPass credentials(spec::OutsideReferences::dollar);
    return convert_telegraf_file(source, text, options, credentials);
}

spec::ImportedLayer convert_telegraf_file(std::string_view source, std::string_view text,
                                          const spec::ImportOptions& options,
                                          spec::CredentialPass& credentials) {
    const std::string name = spec::imported_name(source, "telegraf");
    return convert_telegraf_plugins(source, name, spec::imported_file_path(options, name), text, options,
                                    credentials);
}

std::vector<spec::ImportedLayer> import_telegraf_dir(const fs::path& path,
                                                     const spec::ImportOptions& options) {
    std::map<std::string, fs::path> files;
    const bool one_file = spec::is_named_import_file(path);
    if (one_file) {
        files.emplace(lossy_utf8(path.filename().native()), path);
    } else {
        for (const fs::path& dir : {path, path / "telegraf.d"}) {
            std::vector<fs::path> entries;
            try {
                entries = spec::list_import_dir(dir);
            } catch (const Error&) {
                continue;
            }
            for (const fs::path& entry : entries) {
                if (!spec::is_import_file(entry) || spec::file_extension(entry) != "conf") continue;
                const std::string name = lossy_utf8(entry.filename().native());
                files.emplace(dir == path ? name : "telegraf.d/" + name, entry);
            }
        }
    }
    if (files.empty()) throw Error("no *.conf files in " + path.string());
    std::vector<spec::ImportedLayer> layers;
    spec::CredentialPass credentials(spec::OutsideReferences::dollar);
    for (const auto& [key, file] : files) {
        const std::string text =
            one_file ? spec::read_named_import_file_or_fail(file) : spec::read_import_file_or_fail(file);
        layers.push_back(convert_telegraf_file(key, text, options, credentials));
    }
    spec::dedupe_import_paths(layers);
    return layers;
}

std::size_t warn_local_duplicates(std::vector<spec::ImportedLayer>& imported,
                                  const std::vector<spec::ImportedLayer>& local) {
    const auto plugin_of = [](std::string_view key) {
        const std::size_t first = key.find('.');
        const std::size_t second = first == key.npos ? key.npos : key.find('.', first + 1);
        return std::string(key.substr(0, second));
    };
    std::size_t count = 0;
    for (spec::ImportedLayer& layer : imported) {
        std::vector<std::string> added;
        for (const std::string& key : layer.instances) {
            if (!key.starts_with("inputs.")) continue;
            const std::string plugin = plugin_of(key);
            std::string sources;
            for (const spec::ImportedLayer& other : local) {
                const bool holds = std::any_of(other.instances.begin(), other.instances.end(),
                                               [&](const std::string& k) { return plugin_of(k) == plugin; });
                if (!holds) continue;
                if (!sources.empty()) sources += ", ";
                sources += other.source;
            }
            if (sources.empty()) continue;
            added.push_back(key + ": " + plugin + " is also in the local directory (" + sources +
                            "); side by side, Telegraf runs both");
        }
        count += added.size();
        layer.warnings.insert(layer.warnings.end(), added.begin(), added.end());
    }
    return count;
}

}  // namespace cv::telegraf
