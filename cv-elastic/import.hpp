// The Filebeat and Winlogbeat import: the configuration of one beat (a file, or a directory with
// the configurations of several instances on one host) as one Elastic Agent layer with a Route
// per imported output and a Secret per credential.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-spec/import/import_helpers.hpp"

namespace cv::elastic {

using spec::BeatKind;

// One input file a configuration names through filebeat.config.inputs.path.
struct BeatInputFile {
    std::string path;  // relative to the configuration's directory, "/" separators
    std::string text;
};

// One beat configuration file.
struct BeatInstance {
    std::string name;  // the file's own name
    std::string text;
    std::vector<BeatInputFile> input_files;
};

// The one output a configuration imports.
struct BeatOutput {
    std::string name;        // "imported-{file slug}"
    nlohmann::json options;  // the Elastic Agent output's options, credentials as { secretRef }
};

// One configuration converted.
struct ConvertedBeat {
    std::map<std::string, nlohmann::json> instances;  // "inputs.{name}" to { options = ... }
    std::optional<BeatOutput> output;
    std::vector<std::string> secrets;  // the Secrets now holding the output's credentials
};

// The configuration at `path` as one layer. Throws cv::Error: "reading {path}", "no {beat} config
// in {path}", "{source}: no inputs to import", or a conversion's error.
spec::ImportedLayer import_beats_config(BeatKind beat, const std::filesystem::path& path,
                                        const spec::ImportOptions& options);

// The layer of the given instances (not empty), with its Route and Secret files.
spec::ImportedLayer build_elastic_agent_layer(BeatKind beat, std::string_view source_name,
                                              const std::vector<BeatInstance>& instances,
                                              const spec::ImportOptions& options);

// One configuration's inputs, output and output credentials; warnings are appended. Throws
// "{name}: not valid YAML: {reason}" and "{name}: the top level is not a table".
ConvertedBeat convert_beats_config(BeatKind beat, const BeatInstance& instance, bool name_inputs_by_file,
                                   std::vector<std::string>& warnings);

// A log input (its type, enabled and index taken) as a filestream stream; warnings are appended.
nlohmann::json log_input_to_filestream(nlohmann::json input, std::string_view label,
                                       std::vector<std::string>& warnings);

// A value where the beat reads a boolean option, as the beat reads it: a boolean, or a text it
// takes for one (1, t, T, true, True, TRUE; 0, f, F, false, False, FALSE); nothing for any other.
std::optional<bool> beat_boolean(const nlohmann::json& value);

// A boolean option as the beat reads it: its value when `beat_boolean` takes it, `fallback` when it is
// missing or holds another value. A value that is one whole reference is read as the beat resolves
// it where the variable is not set, with one warning "{label}: {key}: ${VAR:false} is read as its
// default, false", or, where it gives no boolean default (${VAR}, ${VAR:?message}, ${VAR:maybe}),
// as `fallback` with "{label}: {key}: ${VAR} has no boolean default; read as true, as when it is
// not set".
bool beat_switch(const std::optional<nlohmann::json>& value, bool fallback, std::string_view label,
                 std::string_view key, std::vector<std::string>& warnings);

// A boolean option the conversion keeps, at its key path, and the value the beat takes when it is
// not set.
struct KeptSwitch {
    std::string_view path;
    bool usual = false;
};

// Each of `switches` in `table` that holds one whole reference, read as `beat_switch` reads it (with
// its warning, the key written after `key_head`) and kept as the boolean it gives.
void read_kept_switches(nlohmann::json& table, std::span<const KeptSwitch> switches, std::string_view label,
                        std::string_view key_head, std::vector<std::string>& warnings);

// YAML text, its plain scalars typed as the beat types them (YAML 1.1), with every dotted key in
// nested form (every table rebuilt with its dotted keys as nested tables, one level of merging where
// a key meets an existing table). Throws "{label}: not valid YAML: {reason}" (also for nesting
// deeper than 256 levels once the keys are expanded).
nlohmann::json parse_beats_yaml(std::string_view label, std::string_view text);

// Removes and returns the value at a dotted key path; tables the removal empties go too.
std::optional<nlohmann::json> take_key_path(nlohmann::json& table, std::string_view path);

// Stores a value at a dotted key path, creating missing tables; a non-table on the way drops it.
void set_key_path(nlohmann::json& table, std::string_view path, nlohmann::json value);

}  // namespace cv::elastic
