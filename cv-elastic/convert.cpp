// One Filebeat or Winlogbeat configuration as Elastic Agent instances, one output and the names of
// the Secrets that take the output's credentials.
#include <nlohmann/json.hpp>

#include "cv-elastic/import.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::elastic {

namespace {

using nlohmann::json;

// The output kinds that `convert_output` passes on; an enabled output of another kind gives a
// warning and no output.
constexpr std::string_view agent_outputs[] = {"elasticsearch", "logstash", "kafka"};
constexpr std::string_view data_stream_options[] = {"index", "indices", "template", "ilm"};
// Dotted entries are paths for `take_key_path`. Their order here is the order in which the Secrets
// are listed.
constexpr std::string_view credential_keys[] = {"password", "api_key", "ssl.key_passphrase", "sasl.password",
                                                "token"};
// Decides a warning and nothing else: an input of another type is still converted. "log" is absent
// because such inputs become filestream inputs in a branch of their own.
constexpr std::string_view plain_input_types[] = {
    "filestream",    "winlog",   "syslog", "journald", "tcp",    "udp",        "unix",
    "http_endpoint", "httpjson", "cel",    "kafka",    "aws-s3", "gcp-pubsub", "azure-eventhub"};

// The boolean options of the outputs and of the inputs that stay in the layer as they are written,
// each with the value the beat takes when it is not set.
constexpr KeptSwitch output_switches[] = {
    {"loadbalance", false}, {"ssl.enabled", true}, {"escape_html", false}};
// One list serves the input types other than log, since `read_kept_switches` passes over a path
// that an input does not have.
constexpr KeptSwitch input_switches[] = {{"fields_under_root", false},
                                         {"ssl.enabled", true},
                                         {"keep_null", false},
                                         {"close.on_state_change.renamed", false},
                                         {"close.on_state_change.removed", true},
                                         {"close.reader.on_eof", false},
                                         {"prospector.scanner.symlinks", false},
                                         {"prospector.scanner.recursive_glob", true},
                                         {"clean_removed", true}};
// The same of a log input, by the names it has before it becomes a filestream input.
constexpr KeptSwitch log_switches[] = {
    {"fields_under_root", false},     {"keep_null", false},   {"close_renamed", false},
    {"close_removed", true},          {"close_eof", false},   {"symlinks", false},
    {"recursive_glob.enabled", true}, {"clean_removed", true}};

bool is_one_of(std::string_view value, const auto& list) {
    for (std::string_view item : list)
        if (item == value) return true;
    return false;
}

// `from` is a set of characters, not a sequence: with "-." both the dash and the dot are replaced,
// one for one.
std::string replace_chars(std::string text, std::string_view from, char to) {
    for (char& c : text)
        if (from.find(c) != from.npos) c = to;
    return text;
}

// The file's name without its last extension; empty when there is nothing before the dot.
std::string file_stem(std::string_view name) {
    const std::size_t dot = name.rfind('.');
    return std::string(dot == name.npos || dot == 0 ? name : name.substr(0, dot));
}

// An input waiting for conversion, from whichever place it was read.
struct Input {
    // Names the source in warnings: the instance for an inline input, the path for one from an
    // input file.
    std::string label;
    // May be of any JSON kind; `convert_beats_config` skips what is not a table.
    json value;
};

// The outputs not switched off by their `enabled`, in key order.
std::vector<std::string> enabled_outputs(const json& output, const std::string& instance,
                                         std::vector<std::string>& warnings) {
    std::vector<std::string> enabled;
    for (const auto& [kind, value] : output.items()) {
        // An output whose value is not a table has no `enabled` to find, and so counts as switched
        // on.
        const auto it = value.is_object() ? value.find("enabled") : value.end();
        const std::optional<json> switch_value = it != value.end() ? std::optional<json>(*it) : std::nullopt;
        if (beat_switch(switch_value, true, instance, "output." + kind + ".enabled", warnings))
            enabled.push_back(kind);
    }
    return enabled;
}

// The `module` texts of a list of module entries.
std::vector<std::string> collect_module_names(const json& modules) {
    std::vector<std::string> names;
    // Entries without a text `module` are passed over. The contains() test has to come first,
    // because reading a missing key of a const json is not allowed.
    for (const json& entry : modules)
        if (entry.is_object() && entry.contains("module") && entry["module"].is_string())
            names.push_back(entry["module"].get<std::string>());
    return names;
}

// Step 3 and 4: the one output, its data-stream options dropped and its credentials moved.
std::optional<BeatOutput> convert_output(json& config, const std::string& instance,
                                         const std::string& output_name, std::vector<std::string>& secrets,
                                         std::vector<std::string>& warnings) {
    // Takes the whole "output" table out of `config`, so its settings are not reported again among
    // the leftovers in `convert_beats_config`.
    std::optional<json> output = take_key_path(config, "output");
    std::optional<BeatOutput> result;
    if (output && output->is_object()) {
        const std::vector<std::string> enabled = enabled_outputs(*output, instance, warnings);
        // The first in key order is kept, not the first in the text: with logstash written above
        // kafka, kafka is imported.
        if (enabled.size() > 1)
            warnings.push_back(instance + ": " + std::to_string(enabled.size()) + " enabled outputs; only " +
                               enabled[0] + " is imported");
        if (!enabled.empty()) {
            const std::string& kind = enabled[0];
            json& options = (*output)[kind];
            if (!is_one_of(kind, agent_outputs)) {
                warnings.push_back(instance + ": output." + kind +
                                   " is not an Elastic Agent output; not imported");
            } else if (options.is_object()) {
                // Already read by `enabled_outputs`, so it is removed rather than copied into the
                // options.
                take_key_path(options, "enabled");
                for (std::string_view option : data_stream_options)
                    if (take_key_path(options, option))
                        warnings.push_back(instance + ": output." + kind + "." + std::string(option) +
                                           " is not imported: Elastic Agent writes data streams");
                // The credentials leave `options` before it is copied into the result. The warning
                // says where a value came from but does not repeat the value.
                for (std::string_view key : credential_keys) {
                    std::optional<json> value = take_key_path(options, key);
                    if (!value) continue;
                    // For the output "imported-web", the key "ssl.key_passphrase" gives the Secret
                    // "imported_web_ssl_key_passphrase".
                    const std::string secret = replace_chars(output_name, "-.", '_') + "_" +
                                               replace_chars(std::string(key), ".", '_');
                    secrets.push_back(secret);
                    // Chooses the wording of the warning; a reference is replaced by a Secret just
                    // as a literal value is.
                    const bool reference = value->is_string() &&
                                           value->get_ref<const std::string&>().size() >= 2 &&
                                           value->get_ref<const std::string&>().starts_with("${");
                    warnings.push_back(
                        instance + ": output." + kind + "." + std::string(key) + " (" +
                        (reference ? "a keystore or environment reference" : "a value in the file") +
                        ") is now Secret " + secret + ": set its value");
                    // The Secret reference goes where the value stood. If taking the value emptied
                    // and removed a parent table such as "ssl", `set_key_path` makes it again.
                    set_key_path(options, key, json{{"secretRef", secret}});
                }
                read_kept_switches(options, output_switches, instance, "output." + kind + ".", warnings);
                json out = {{"type", kind}};
                for (auto& [key, value] : options.items()) out[key] = std::move(value);
                result = BeatOutput{output_name, std::move(out)};
            }
        }
    }
    // Reached alike when there is no output, when all are disabled, when the kind is not supported
    // and when its options are not a table. The inputs are still converted, without `use_output`.
    if (!result) warnings.push_back(instance + ": no output imported; attach a route to the layer");
    return result;
}

// Step 5: the processors every input gets.
json common_processors(json& config, const std::string& instance, std::vector<std::string>& warnings) {
    // The list order matters, since processors run in turn: added fields and tags come first, so
    // the configuration's own processors already find them on the event.
    json processors = json::array();
    if (auto fields = take_key_path(config, "fields"); fields && fields->is_object()) {
        // Taken only along with a table of fields. Without one it stays in `config` and is
        // reported there as not imported.
        const std::optional<json> under_root = take_key_path(config, "fields_under_root");
        // An empty target puts the fields at the root of the event; otherwise they go under
        // "fields".
        processors.push_back(
            json{{"add_fields",
                  {{"target",
                    beat_switch(under_root, false, instance, "fields_under_root", warnings) ? "" : "fields"},
                   {"fields", *fields}}}});
    }
    if (auto tags = take_key_path(config, "tags"); tags && tags->is_array())
        processors.push_back(json{{"add_tags", {{"tags", *tags}}}});
    if (auto own = take_key_path(config, "processors"); own && own->is_array())
        for (json& p : *own) processors.push_back(std::move(p));
    return processors;
}

// Step 6 for Filebeat: inline inputs, input files and the modules that are not imported.
void filebeat_inputs(json& config, const BeatInstance& instance, std::vector<Input>& inputs,
                     std::vector<std::string>& warnings) {
    // Inline inputs go in ahead of those from files. The entries are not checked here, because the
    // loop in `convert_beats_config` reports the ones that are not tables.
    if (auto list = take_key_path(config, "filebeat.inputs"); list && list->is_array())
        for (json& entry : *list) inputs.push_back({instance.name, std::move(entry)});
    // The whole table is taken, so the one warning below about its path stands for all its
    // settings.
    if (auto external = take_key_path(config, "filebeat.config.inputs"); external && external->is_object()) {
        const auto path = external->find("path");
        const std::string shown =
            path != external->end() && path->is_string() ? path->get<std::string>() : "?";
        // A switched-off directory is ignored even when its files were given; the missing files
        // are mentioned only for one that is on.
        if (!beat_switch(take_key_path(*external, "enabled"), true, instance.name,
                         "filebeat.config.inputs.enabled", warnings)) {
            warnings.push_back(instance.name + ": filebeat.config.inputs (" + shown +
                               ") are disabled; not imported");
        } else if (instance.input_files.empty()) {
            warnings.push_back(instance.name + ": filebeat.config.inputs (" + shown +
                               ") are not imported; import the directory");
        } else {
            for (const BeatInputFile& file : instance.input_files) {
                // The path serves as the label, so a parse error names this file. Nothing here
                // catches it, so it ends the whole conversion, whereas a file that parses but
                // holds no list is merely skipped.
                json value = parse_beats_yaml(file.path, file.text);
                if (!value.is_array()) {
                    warnings.push_back(file.path + ": not a list of inputs; skipped");
                    continue;
                }
                for (json& entry : value) inputs.push_back({file.path, std::move(entry)});
            }
        }
    }
    for (std::string_view path : {"filebeat.modules", "filebeat.config.modules"}) {
        std::optional<json> modules = take_key_path(config, path);
        if (!modules) continue;
        std::vector<std::string> names;
        // A list names its modules one by one, and an empty list gives no warning. Any other form
        // is named by its `path`, or by "modules.d" when it has no text there.
        if (modules->is_array()) {
            names = collect_module_names(*modules);
        } else {
            const bool has_path =
                modules->is_object() && modules->contains("path") && (*modules)["path"].is_string();
            names.push_back(has_path ? (*modules)["path"].get<std::string>() : "modules.d");
        }
        for (const std::string& name : names)
            warnings.push_back(instance.name + ": module " + name +
                               " needs its Elastic integration package; not imported");
    }
}

}  // namespace

// Works by emptying `config`: the output, the common processors and the inputs are taken out in
// turn, and whatever remains is reported as not imported. A new setting therefore has to be taken
// before that report. The collected inputs are then converted one by one, each becoming an
// instance with a single stream. Problems with a single input go to `warnings` and the rest goes
// on, while a file that cannot be parsed ends the conversion with an exception.
ConvertedBeat convert_beats_config(BeatKind beat, const BeatInstance& instance, bool name_inputs_by_file,
                                   std::vector<std::string>& warnings) {
    json config = parse_beats_yaml(instance.name, instance.text);
    // Without this check a list or scalar would pass quietly, as `take_key_path` finds nothing in
    // one.
    if (!config.is_object()) throw spec::ParseError(instance.name + ": the top level is not a table");
    std::string stem = file_stem(instance.name);
    // An instance without a name takes the beat's own, so that the output and the inputs still get
    // a usable prefix.
    if (stem.empty()) stem = std::string(spec::beat_kind_name(beat));
    const std::string file_slug = spec::slugify(stem);
    const std::string output_name = "imported-" + file_slug;

    ConvertedBeat result;
    result.output = convert_output(config, instance.name, output_name, result.secrets, warnings);
    // Built once, since taking the settings removes them from `config`; each input then gets a
    // copy.
    const json processors = common_processors(config, instance.name, warnings);

    std::vector<Input> inputs;
    if (beat == BeatKind::filebeat) {
        filebeat_inputs(config, instance, inputs, warnings);
    } else if (auto logs = take_key_path(config, "winlogbeat.event_logs"); logs && logs->is_array()) {
        for (json& entry : *logs) {
            // Set here because the loop below reads an entry without a type as a log input. An
            // entry that is not a table goes on unchanged and is reported there.
            if (entry.is_object()) entry["type"] = "winlog";
            inputs.push_back({instance.name, std::move(entry)});
        }
    }

    // Leftovers are named at most two levels deep: {"setup": {"kibana": {...}}} gives
    // "setup.kibana", and a scalar or empty table gives its key alone.
    for (const auto& [key, value] : config.items()) {
        if (value.is_object() && !value.empty()) {
            for (const auto& [inner, unused] : value.items())
                warnings.push_back(instance.name + ": " + key + "." + inner + " is not imported");
        } else {
            warnings.push_back(instance.name + ": " + key + " is not imported");
        }
    }

    std::size_t number = 0;
    for (Input& input : inputs) {
        // Counts skipped and disabled inputs too, so a generated name follows the input's position
        // in the list and does not shift when an earlier input is switched off.
        ++number;
        json& in = input.value;
        if (!in.is_object()) {
            warnings.push_back(input.label + ": input " + std::to_string(number) +
                               " is not a table; skipped");
            continue;
        }
        // Removed from the input because the type belongs to the options around the stream. An
        // input without a text type is read as a log input.
        const std::optional<json> type_value = take_key_path(in, "type");
        std::string type = type_value && type_value->is_string() ? type_value->get<std::string>() : "log";
        // `id` wins over `name` even when it is not text, in which case the name is generated. The
        // pointer leads into `in`, so it has to be read before the takes below change that table.
        const json* id = in.contains("id") ? &in["id"] : in.contains("name") ? &in["name"] : nullptr;
        std::string name = id && id->is_string() ? spec::slugify(id->get<std::string>()) : std::string();
        // Also covers an id whose slug is empty. The second input, of a type with the slug "udp",
        // becomes "udp-2".
        if (name.empty()) name = spec::slugify(type) + "-" + std::to_string(number);
        // Keeps inputs of different files apart: "web" from a file with the slug "prod" becomes
        // "prod-web".
        if (name_inputs_by_file) name = file_slug + "-" + name;
        const std::string label = input.label + ": input " + name;
        if (!beat_switch(take_key_path(in, "enabled"), true, label, "enabled", warnings)) {
            warnings.push_back(label + " is disabled; not imported");
            continue;
        }
        if (take_key_path(in, "index"))
            warnings.push_back(label + ": index is not imported: Elastic Agent writes data streams");
        // Has to run before the conversion to filestream, because `log_switches` holds the names a
        // log input uses before it.
        read_kept_switches(in, type == "log" ? std::span<const KeptSwitch>(log_switches) : input_switches,
                           label, "", warnings);
        json stream;
        if (type == "log") {
            stream = log_input_to_filestream(std::move(in), label, warnings);
            // Changed after the conversion, so the stream id and the options say filestream while
            // a generated name keeps the old type: "log-1" gets the stream id "filestream-log-1".
            type = "filestream";
        } else {
            if (type == "winlog")
                take_key_path(in, "id");
            else if (!is_one_of(type, plain_input_types))
                warnings.push_back(label + ": input type " + type +
                                   " kept as is; Elastic Agent may not run it");
            stream = std::move(in);
        }
        // Replaces an id the input still carries; a text id lives on through its slug in `name`.
        stream["id"] = type + "-" + name;
        json options = {{"type", type}, {"streams", json::array({std::move(stream)})}};
        // Copied, not moved, because the next input needs the list as well. Processors written in
        // the input itself stay in its stream.
        if (!processors.empty()) options["processors"] = processors;
        // Left out when no output was imported, so that no input points to an output that does not
        // exist.
        if (result.output) options["use_output"] = output_name;
        const std::string key = "inputs." + name;
        // Tested before the assignment, which would create the key. Two inputs with the same id
        // get the same key, and the second replaces the first.
        if (result.instances.contains(key))
            warnings.push_back(instance.name + ": " + key + " appears twice; the later one is kept");
        result.instances[key] = json{{"options", std::move(options)}};
    }
    return result;
}

}  // namespace cv::elastic
