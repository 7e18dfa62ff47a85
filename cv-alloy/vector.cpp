// The Vector import: every component of a Vector configuration (TOML, YAML or JSON, a file or a
// directory with component subdirectories) becomes one layer instance.
#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-alloy/import.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/import/credentials.hpp"
#include "cv-spec/import/import_files.hpp"
#include "cv-spec/text/foreign.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "cv-spec/text/yaml.hpp"

namespace cv::alloy {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Members of these top-level tables become components; a key in neither this list nor dropped is
// gathered into the global options instead.
constexpr std::string_view sections[] = {"enrichment_tables", "sinks", "sources", "transforms"};
// The assembled table keeps its keys sorted, so this order decides only which files are read, and
// so warned about, first.
constexpr std::string_view subdir_order[] = {"enrichment_tables", "sources", "transforms", "sinks"};
// Without this list these keys would fall through to the global options.
constexpr std::string_view dropped[] = {"api", "provider", "secret", "tests"};

bool is_one_of(std::string_view key, const auto& list) {
    return std::find(std::begin(list), std::end(list), key) != std::end(list);
}

// "{name}: {reference} at line {}, column {} is read as its default, {value}", or, for one without a
// default, "... has no default; kept as written".
std::string plain_reference_warning(std::string_view name, const spec::PlainReference& ref) {
    // The default is shown as JSON, so a text 5 appears as "5" and a number 5 without quotes.
    return std::string(name) + ": " + ref.text + " at line " + std::to_string(ref.line) + ", column " +
           std::to_string(ref.column) +
           (ref.value ? " is read as its default, " + ref.value->dump() : " has no default; kept as written");
}

// One file's configuration table; the plain references of a YAML file that Vector reads otherwise than
// as written are named in `warnings`.
json read_vector_files(std::string_view name, std::string_view text, std::vector<std::string>& warnings) {
    // The extension is taken from the last path part, so a dot in a directory name is ignored, and
    // a leading dot starts no extension: sinks/out.TOML gives toml, .toml gives none.
    std::string ext;
    const std::size_t slash = name.find_last_of('/');
    const std::string_view file = slash == name.npos ? name : name.substr(slash + 1);
    const std::size_t dot = file.rfind('.');
    if (dot != file.npos && dot != 0) ext = ascii_lower(file.substr(dot + 1));
    json value;
    if (ext == "toml")
        value = spec::read_foreign_toml(name, text);
    else if (ext == "json")
        value = spec::read_foreign_json(name, text);
    else {
        // A missing or unknown extension also ends up here. Only this reader reports references,
        // so the TOML and JSON branches add no warnings.
        std::vector<spec::PlainReference> references;
        value = spec::read_vector_yaml(name, text, references);
        for (const spec::PlainReference& ref : references)
            warnings.push_back(plain_reference_warning(name, ref));
    }
    // A null document counts as an empty table, while a list or scalar at the top level is an
    // error.
    if (value.is_null()) return json::object();
    if (!value.is_object()) throw spec::ParseError(std::string(name) + ": the top level is not a table");
    return value;
}

// An empty type passes this test, so the caller has to rule it out first. Refusing dots matters
// because the type becomes the middle piece of a dot-joined instance key.
bool is_vector_type(const std::string& type) {
    return std::all_of(type.begin(), type.end(),
                       [](char c) { return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_'; });
}

// A component between the two passes of the conversion: id is already the final one, and table
// still holds type and the inputs as written.
struct Component {
    std::string section;
    std::string id;
    json table;
};

// Vector's own credential-free form of one configuration table as one layer.
spec::ImportedLayer convert_vector_components(std::string_view source, const json& table,
                                              const spec::ImportOptions& options,
                                              spec::CredentialPass& credentials,
                                              std::vector<std::string> warnings) {
    const std::string name = spec::imported_name(source, "vector");
    // Components are collected first and converted in a second loop, because inputs can be
    // rewritten only once every rename is known: sinks sort before sources, so a sink is met
    // before the source it names.
    std::vector<Component> components;
    std::map<std::string, std::string> ids;  // id as read to its final id
    std::set<std::string> taken;             // ids handed out, across all sections
    json globals = json::object();
    for (const auto& [key, value] : table.items()) {
        if (is_one_of(key, sections)) {
            if (!value.is_object()) {
                // A malformed section or component costs only itself: it is reported and the rest
                // of the table is still imported.
                warnings.push_back(key + " is not a table; skipped");
                continue;
            }
            for (const auto& [id, component] : value.items()) {
                if (!component.is_object()) {
                    warnings.push_back(key + "." + id + " is not a table; skipped");
                    continue;
                }
                std::string base = spec::slugify(id, U"_");
                // An id that slugifies to nothing becomes c_, and a reserved one such as
                // corvalith_x becomes c_corvalith_x.
                if (base.empty() || base.starts_with("corvalith")) base = "c_" + base;
                std::string final_id = base;
                // The set spans all sections, so a source sharing the id out with a sink, which
                // sorts first, becomes out_2; the number grows until the id is free.
                for (int n = 2; taken.contains(final_id); ++n) final_id = base + "_" + std::to_string(n);
                taken.insert(final_id);
                if (final_id != id) {
                    warnings.push_back(key + "." + id + ": renamed to " + final_id +
                                       " (component ids are [a-z0-9_-]; corvalith* is reserved)");
                    // Only changed ids are recorded, so an empty map means that no input needs
                    // rewriting.
                    ids.emplace(id, final_id);
                }
                components.push_back({key, final_id, component});
            }
        } else if (is_one_of(key, dropped)) {
            warnings.push_back("top-level " + key + " is not imported");
        } else {
            globals[key] = value;
        }
    }
    std::vector<std::string> secrets;
    std::vector<std::string> late;  // credential warnings, after the conversion's own
    // Keys cannot clash, since each ends in a final id that is unique across the sections.
    std::map<std::string, json> instances;
    for (Component& c : components) {
        // The type is a piece of the instance key: an empty one would leave a key the working copy
        // cannot read, so it counts as no type.
        const auto type = c.table.find("type");
        if (type == c.table.end() || !type->is_string() || type->get_ref<const std::string&>().empty()) {
            warnings.push_back(c.section + "." + c.id + " has no type; skipped");
            continue;
        }
        // The text is copied because erasing type below invalidates the iterator. The type lives
        // on in the instance key and not in the options.
        const std::string type_text = type->get<std::string>();
        if (!is_vector_type(type_text)) {
            warnings.push_back(c.section + "." + c.id + ": type " + type_text + " not supported; skipped");
            continue;
        }
        c.table.erase("type");
        if (auto inputs = c.table.find("inputs"); inputs != c.table.end()) {
            // A single input given as a string is turned into a one-element array, whether or not
            // anything was renamed, so the loop below handles one shape.
            if (inputs->is_string()) *inputs = json::array({*inputs});
            if (inputs->is_array() && !ids.empty()) {
                for (json& input : *inputs) {
                    if (!input.is_string()) continue;
                    const std::string text = input.get<std::string>();
                    const std::size_t dot = text.find('.');
                    // The part before the first dot is looked up as the component id and the part
                    // after it is kept: with In renamed to in, the input In.errors becomes
                    // in.errors. Inputs with no match, and items that are not strings, stay as
                    // written.
                    const auto found = ids.find(dot == text.npos ? text : text.substr(0, dot));
                    if (found == ids.end()) continue;
                    input = dot == text.npos ? found->second : found->second + "." + text.substr(dot + 1);
                }
            }
        }
        const std::string key = c.section + "." + type_text + "." + c.id;
        // This has to come before the table is moved into its instance on the next line.
        credentials.move_credentials(name, key, c.table, secrets, late);
        instances[key] = json{{"options", std::move(c.table)}};
    }
    // Component keys start with a section name, so settings.global cannot collide with one.
    if (!globals.empty()) {
        credentials.move_credentials(name, "settings.global", globals, secrets, late);
        instances["settings.global"] = json{{"options", std::move(globals)}};
    }
    // Skipped components do not count, so a table whose components were all skipped fails here
    // too. The error is not caught in import_vector_config, so one such file ends the import of a
    // whole directory.
    if (instances.empty()) throw Error(std::string(source) + ": no components or global options");
    warnings.insert(warnings.end(), late.begin(), late.end());
    spec::NewLayer layer{name,
                         spec::imported_file_path(options, name),
                         std::string(source),
                         std::move(warnings),
                         "vector",
                         {},
                         std::move(instances)};
    return spec::build_layer_with_secrets(layer, options, std::move(secrets));
}

// This filters directory listings only; a file named directly by the user is read whatever its
// extension.
bool is_vector_config_file(const fs::path& path) {
    if (!spec::is_import_file(path)) return false;
    const std::string ext = spec::file_extension(path);
    return ext == "toml" || ext == "yaml" || ext == "yml" || ext == "json";
}

std::string file_name_text(const fs::path& path) {
    return lossy_utf8(path.filename().native());
}

}  // namespace

std::vector<spec::ImportedLayer> import_vector_config(const fs::path& path,
                                                      const spec::ImportOptions& options) {
    // One pass object is shared by every layer of the import, so it must outlive all the
    // conversions below.
    spec::CredentialPass credentials;
    if (spec::is_named_import_file(path)) {
        const std::string name = file_name_text(path);
        std::vector<std::string> warnings;
        const json table = read_vector_files(name, spec::read_named_import_file_or_fail(path), warnings);
        return {convert_vector_components(name, table, options, credentials, std::move(warnings))};
    }
    const std::vector<fs::path> entries = spec::list_import_dir_or_fail(path);
    std::vector<spec::ImportedLayer> layers;
    // Each config file directly in the directory becomes a layer of its own, unlike the files in
    // the component subdirectories, which are merged into one.
    for (const fs::path& entry : entries) {
        if (!is_vector_config_file(entry)) continue;
        const std::string name = file_name_text(entry);
        std::vector<std::string> warnings;
        const json table = read_vector_files(name, spec::read_import_file_or_fail(entry), warnings);
        layers.push_back(convert_vector_components(name, table, options, credentials, std::move(warnings)));
    }
    // Each subdirectory file holds the table of one component: sinks/out.toml is stored under
    // sinks, then out, giving the same shape as a single config file so that the same conversion
    // can take it.
    json assembled = json::object();
    std::vector<std::string> warnings;
    for (std::string_view sub : subdir_order) {
        std::vector<fs::path> files;
        try {
            // A subdirectory that cannot be listed is passed over, since a configuration need not
            // have all four; a failure to list the top directory is not caught.
            files = spec::list_import_dir(path / sub);
        } catch (const Error&) {
            continue;
        }
        std::map<std::string, std::string> read_from;  // id to the message name it was read from
        for (const fs::path& file : files) {
            if (!is_vector_config_file(file)) continue;
            const std::string message_name = std::string(sub) + "/" + file_name_text(file);
            json table = read_vector_files(message_name, spec::read_import_file_or_fail(file), warnings);
            std::string id = file_name_text(file);
            // Only the last extension goes, so out.v2.toml yields out.v2, which the conversion
            // then slugifies.
            id = id.substr(0, id.rfind('.'));
            // Files such as out.toml and out.yaml share one id; the later in the listing wins, and
            // the warning names the one it replaces.
            if (const auto earlier = read_from.find(id); earlier != read_from.end())
                warnings.push_back(message_name + ": replaces the component read from " + earlier->second);
            read_from[id] = message_name;
            assembled[std::string(sub)][id] = std::move(table);
        }
    }
    if (!assembled.empty()) {
        // A path ending in a slash has an empty file name, so /etc/vector/ is first cut back to
        // /etc/vector, giving the source vector.d. The loop stops at the root, which has no
        // relative part left.
        fs::path trimmed = path;
        while (trimmed.has_relative_path() && !trimmed.has_filename()) trimmed = trimmed.parent_path();
        const std::string source = file_name_text(trimmed) + ".d";
        layers.push_back(
            convert_vector_components(source, assembled, options, credentials, std::move(warnings)));
    }
    if (layers.empty()) throw Error("no Vector config files in " + path.string());
    // Paths are compared across layers, so this waits until the assembled layer has been added.
    spec::dedupe_import_paths(layers);
    return layers;
}

}  // namespace cv::alloy
