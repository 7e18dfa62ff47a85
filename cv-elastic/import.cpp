// Finding and reading the configuration files of a beat and building its Elastic Agent layer.
#include "cv-elastic/import.hpp"

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/import/credentials.hpp"
#include "cv-spec/import/import_files.hpp"

namespace cv::elastic {

namespace {

using nlohmann::json;
namespace fs = std::filesystem;

// Every file name that goes into a message or a layer passes through here, so the rest of the code
// handles text and not native path bytes.
std::string path_text(const fs::path& path) {
    return lossy_utf8(path.native());
}

// The components of a path the way they are compared: empty pieces and inner "." dropped.
std::vector<std::string> components(const fs::path& path) {
    std::vector<std::string> out;
    for (const fs::path& piece : path) {
        const std::string& s = piece.native();
        // A trailing slash yields an empty last piece, so "inputs.d/" and "inputs.d" compare
        // equal. A leading "." stays: "./a/./b" gives ".", "a", "b".
        if (s.empty() || (s == "." && !out.empty())) continue;
        out.push_back(s);
    }
    return out;
}

// `path` relative to `base` when `base` is a beginning of it; else `path` whole. "/" separators.
std::string relative_text(const fs::path& path, const fs::path& base) {
    const std::vector<std::string> p = components(path);
    const std::vector<std::string> b = components(base);
    std::string out;
    // Whole components are compared, not characters, so "/etc/beat" is not a beginning of
    // "/etc/beats/a.yml". With base "web01", "web01/inputs.d/a.yml" becomes "inputs.d/a.yml". The
    // size test has to come first, or std::equal would read past the end of a shorter `p`.
    if (b.size() <= p.size() && std::equal(b.begin(), b.end(), p.begin())) {
        for (std::size_t i = b.size(); i < p.size(); ++i) {
            if (!out.empty()) out += '/';
            out += lossy_utf8(p[i]);
        }
    } else {
        out = path_text(path);
    }
    std::replace(out.begin(), out.end(), '\\', '/');
    return out;
}

// The input files that filebeat.config.inputs.path names, when the text parses and they are not
// switched off (the conversion says so).
std::vector<BeatInputFile> input_files(const std::string& text, const fs::path& config_dir) {
    json document;
    try {
        document = parse_beats_yaml("config", text);
    } catch (const Error&) {
        // The conversion parses the same text again and throws the error under the instance's
        // name, so nothing is reported here.
        return {};
    }
    if (!document.is_object()) return {};
    std::optional<json> inputs = take_key_path(document, "filebeat.config.inputs");
    if (!inputs || !inputs->is_object()) return {};
    std::vector<std::string> said_by_the_conversion;
    // A missing `enabled` counts as on. Warnings about a variable reference go into a vector that
    // is dropped, or the user would read them twice.
    if (!beat_switch(take_key_path(*inputs, "enabled"), true, "", "", said_by_the_conversion)) return {};
    const std::optional<json> value = take_key_path(*inputs, "path");
    if (!value || !value->is_string()) return {};
    std::string pattern = value->get<std::string>();
    for (std::size_t at; (at = pattern.find("${path.config}/")) != pattern.npos;) pattern.erase(at, 15);
    std::string dir_part = ".";
    if (const std::size_t slash = pattern.rfind('/'); slash != pattern.npos) {
        dir_part = pattern.substr(0, slash);
        pattern.erase(0, slash + 1);
    }
    // Leading stars are stripped and the rest is compared as a plain ending: "*.yml" gives ".yml",
    // which b.yaml does not match. For a pattern of stars alone the size is used, because substr
    // throws on npos; the empty suffix then matches every entry.
    const std::string suffix = pattern.substr(
        pattern.find_first_not_of('*') == pattern.npos ? pattern.size() : pattern.find_first_not_of('*'));
    const fs::path dir = fs::path(dir_part).is_absolute() ? fs::path(dir_part) : config_dir / dir_part;
    std::vector<fs::path> entries;
    try {
        entries = spec::list_import_dir(dir);
    } catch (const Error&) {
        // A directory that cannot be listed counts as holding no input files, so the rest of the
        // configuration is still converted.
        return {};
    }
    std::vector<BeatInputFile> out;
    for (const fs::path& entry : entries) {
        if (!spec::is_import_file(entry) || !path_text(entry).ends_with(suffix)) continue;
        // This read is outside the try above, so an Error here ends the import instead of quietly
        // leaving out the file's inputs.
        out.push_back({relative_text(entry, config_dir), spec::read_import_file_or_fail(entry)});
    }
    return out;
}

// The output's options are written out as they stand, so their credentials must have been replaced
// by references before this is called. The owner is also the one team that may use the route.
json route_document(const BeatOutput& output, const std::string& source, const spec::ImportOptions& options) {
    return {
        {"apiVersion", "v1"},
        {"kind", "Route"},
        {"metadata",
         {{"name", output.name},
          {"owner", options.owner},
          {"description", "Output imported from " + source}}},
        {"spec",
         {{"agentKind", "elastic-agent"},
          {"usableBy", {{"teams", json::array({options.owner})}}},
          {"output", output.options}}},
    };
}

}  // namespace

// The order of the steps matters: convert and merge the instances, replace credentials in place,
// render the layer, then append the Route and Secret files. Rendering any earlier would write
// credentials in clear text.
spec::ImportedLayer build_elastic_agent_layer(BeatKind beat, std::string_view source_name,
                                              const std::vector<BeatInstance>& instances,
                                              const spec::ImportOptions& options) {
    std::vector<std::string> warnings;
    std::map<std::string, json> merged;
    std::vector<BeatOutput> outputs;
    std::vector<std::string> output_secrets;
    for (const BeatInstance& instance : instances) {
        // With two or more files the input names carry the file's slug, so the id "same" in a.yml
        // and b.yaml gives "inputs.a-same" and "inputs.b-same". One file alone gives
        // "inputs.same".
        ConvertedBeat converted = convert_beats_config(beat, instance, instances.size() >= 2, warnings);
        for (auto& [key, value] : converted.instances) {
            // This catches a name that two files share; a repeat inside one file is already
            // reported by the conversion.
            if (merged.contains(key))
                warnings.push_back(instance.name + ": " + key + " appears twice; the later one is kept");
            merged[key] = std::move(value);
        }
        if (converted.output) outputs.push_back(std::move(*converted.output));
        output_secrets.insert(output_secrets.end(), converted.secrets.begin(), converted.secrets.end());
    }
    // An output alone does not make a layer: a file with "filebeat.inputs: []" stops here whatever
    // output it has.
    if (merged.empty()) throw Error(std::string(source_name) + ": no inputs to import");

    const std::string name = "imported-" + spec::slugify(source_name);
    std::string source;
    for (const BeatInstance& instance : instances) source += (source.empty() ? "" : ", ") + instance.name;

    // Credentials the output pass leaves (inputs' options, the rest of an output) become Secrets too.
    spec::CredentialPass credentials;
    for (const std::string& secret : output_secrets) credentials.secret_name({secret});
    std::vector<std::string> secrets;
    for (auto& [key, instance] : merged)
        credentials.move_credentials(name, key, instance["options"], secrets, warnings);
    for (BeatOutput& output : outputs)
        credentials.move_credentials(std::vector<std::string>{output.name}, output.name, output.options,
                                     secrets, warnings);

    // `warnings` and `merged` are moved away here, so a later warning has to go to `out.warnings`,
    // as the Route rendering below does.
    spec::NewLayer layer{name,
                         spec::imported_file_path(options, name),
                         source,
                         std::move(warnings),
                         "elastic-agent",
                         {},
                         std::move(merged)};
    // Without an output the layer gets no `routes` key at all; the conversion has then warned that
    // a route must be attached.
    if (!outputs.empty()) {
        json routes = json::array();
        for (const BeatOutput& output : outputs) routes.push_back(output.name);
        layer.spec.emplace("routes", std::move(routes));
    }
    spec::ImportedLayer out = spec::build_imported_layer(layer, options);
    for (const BeatOutput& output : outputs) {
        spec::RenderedObject route = spec::render_imported_object(
            "routes/" + output.name + ".toml", route_document(output, out.source, options), out.warnings);
        out.files.emplace_back(std::move(route.path), std::move(route.text));
    }
    spec::add_secret_files(out, options, output_secrets, "Output credential imported from ");
    spec::add_secret_files(out, options, secrets, "Credential imported from ");
    // Moved only now because add_secret_files above still reads the names. The list keeps the
    // order of the Secret files: the conversion's first, then those of the credential pass.
    out.secrets = std::move(output_secrets);
    out.secrets.insert(out.secrets.end(), secrets.begin(), secrets.end());
    return out;
}

spec::ImportedLayer import_beats_config(BeatKind beat, const fs::path& path,
                                        const spec::ImportOptions& options) {
    const std::string beat_name(spec::beat_kind_name(beat));
    std::vector<fs::path> candidates;
    fs::path config_dir;
    std::string source_name;
    const bool one_file = spec::is_named_import_file(path);
    if (one_file) {
        // A bare "filebeat.yml" has an empty parent path; "." gives its input directories
        // something to be resolved against.
        config_dir = path.has_parent_path() ? path.parent_path() : fs::path(".");
        const std::string file = path_text(path.filename());
        const std::size_t dot = file.rfind('.');
        // "filebeat.example.yml" gives "filebeat.example". A name whose last dot is its first
        // character is kept whole.
        source_name = dot == file.npos || dot == 0 ? file : file.substr(0, dot);
        candidates.push_back(path);
    } else {
        for (const fs::path& entry : spec::list_import_dir_or_fail(path)) {
            const std::string ext = spec::file_extension(entry);
            // The tests on extension and leading dot apply to directory entries; a file named
            // directly is taken without them.
            if (!spec::is_import_file(entry) || (ext != "yml" && ext != "yaml")) continue;
            if (entry.filename().native().starts_with(".")) continue;
            candidates.push_back(entry);
        }
        config_dir = path;
        source_name = std::string(spec::path_last_component(path_text(path)).value_or(""));
    }
    std::vector<BeatInstance> instances;
    for (const fs::path& candidate : candidates) {
        std::string text = one_file ? spec::read_named_import_file_or_fail(candidate)
                                    : spec::read_import_file_or_fail(candidate);
        // The raw text is searched before any parsing, so another beat's file in the directory is
        // passed over even when it is not valid YAML. A single named file is tested too and then
        // ends in the error below.
        if (text.find(beat_name + ".") == text.npos && text.find(beat_name + ":") == text.npos) continue;
        std::vector<BeatInputFile> files = input_files(text, config_dir);
        // The text is moved here, so input_files has to read it first.
        instances.push_back({path_text(candidate.filename()), std::move(text), std::move(files)});
    }
    if (instances.empty()) throw Error("no " + beat_name + " config in " + path.string());
    return build_elastic_agent_layer(beat, source_name, instances, options);
}

}  // namespace cv::elastic
