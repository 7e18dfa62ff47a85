/*
 * Checks the beat import at three depths. The conversion tests feed YAML text straight to
 * convert_beats_config and compare the whole list of warnings, so both wording and order are
 * fixed. The import tests write small directories below a temporary home and follow them through
 * file selection, naming, credentials and the rendered files. The last test runs real
 * configurations where the machine has them and is skipped elsewhere. The tests share one set of
 * import options and no other state.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-elastic/import.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "testing/error_text.hpp"
#include "testing/real_configs.hpp"
#include "testing/temp_home.hpp"

namespace cv::elastic {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

// "platform" is the owner, which comes back as the route's team, and "layers" is the directory at
// the head of the layer's path.
const spec::ImportOptions options{"platform", "layers", std::nullopt, 10};

// The conversion appends its warnings to a vector of the caller's; this keeps them next to the
// result they belong to.
struct Converted {
    ConvertedBeat beat;
    std::vector<std::string> warnings;
};

// The instance is called "filebeat.yml" whatever the beat, which is why the Winlogbeat warnings
// below carry that name too and the output is "imported-filebeat".
Converted convert(std::string_view text, BeatKind beat = BeatKind::filebeat, bool by_file = false,
                  std::vector<BeatInputFile> files = {}) {
    Converted out;
    out.beat = convert_beats_config(beat, {"filebeat.yml", std::string(text), std::move(files)}, by_file,
                                    out.warnings);
    return out;
}

TEST(BeatsConvert, OutputAndItsCredentials) {
    // The sample mixes a variable reference, a plain password and a numeric passphrase, 1234,
    // since all three have to become Secrets. The disabled console output must not count as a
    // second output.
    const Converted c = convert(
        "output.kafka:\n  hosts: [k:9092]\n  index: x\n  enabled: true\n  password: \"${KAFKA_PASS}\"\n"
        "  sasl: {mechanism: PLAIN, password: plain-secret}\n  ssl.key_passphrase: 1234\n"
        "output.console: {enabled: false}\n"
        "filebeat.inputs:\n- type: filestream\n  paths: [/a]\n");
    ASSERT_TRUE(c.beat.output);
    EXPECT_EQ(c.beat.output->name, "imported-filebeat");
    EXPECT_EQ(c.beat.output->options, json::parse(R"({"type": "kafka", "hosts": ["k:9092"],
        "password": {"secretRef": "imported_filebeat_password"},
        "sasl": {"mechanism": "PLAIN", "password": {"secretRef": "imported_filebeat_sasl_password"}},
        "ssl": {"key_passphrase": {"secretRef": "imported_filebeat_ssl_key_passphrase"}}})"));
    // The order is not that of the file: the `ssl` passphrase comes before the `sasl` password
    // although it is written after it.
    EXPECT_EQ(c.beat.secrets,
              (std::vector<std::string>{"imported_filebeat_password", "imported_filebeat_ssl_key_passphrase",
                                        "imported_filebeat_sasl_password"}));
    // Comparing the full list also shows what is silent: `enabled` and the disabled console output
    // leave no warning, while the dropped `index` does.
    EXPECT_EQ(c.warnings,
              (std::vector<std::string>{
                  "filebeat.yml: output.kafka.index is not imported: Elastic Agent writes data streams",
                  "filebeat.yml: output.kafka.password (a keystore or environment reference) is now Secret "
                  "imported_filebeat_password: set its value",
                  "filebeat.yml: output.kafka.ssl.key_passphrase (a value in the file) is now Secret "
                  "imported_filebeat_ssl_key_passphrase: set its value",
                  "filebeat.yml: output.kafka.sasl.password (a value in the file) is now Secret "
                  "imported_filebeat_sasl_password: set its value",
              }));
    // The input names its output, so the two stay connected once they are separate objects.
    EXPECT_EQ(c.beat.instances.at("inputs.filestream-1")["options"]["use_output"], "imported-filebeat");
}

TEST(BeatsConvert, RefusedOutputs) {
    // In the first case console is picked out of two enabled outputs and then refused, so nothing
    // is imported. An output that is not a table counts as none. In the last case the disabled
    // elasticsearch leaves logstash as the single output, with nothing to warn about.
    const std::vector<std::pair<std::string, std::vector<std::string>>> cases = {
        {"output: {console: {}, elasticsearch: {}}\n",
         {"filebeat.yml: 2 enabled outputs; only console is imported",
          "filebeat.yml: output.console is not an Elastic Agent output; not imported",
          "filebeat.yml: no output imported; attach a route to the layer"}},
        {"output: {elasticsearch: 5}\n", {"filebeat.yml: no output imported; attach a route to the layer"}},
        {"output: 5\n", {"filebeat.yml: no output imported; attach a route to the layer"}},
        {"output: {elasticsearch: {enabled: false}, logstash: {hosts: [l]}}\n", {}},
    };
    for (const auto& [yaml, warnings] : cases) {
        const Converted c = convert(yaml);
        EXPECT_EQ(c.warnings, warnings) << yaml;
        // One column serves both checks, because in these cases an output is imported exactly when
        // there is no warning. A case with an output and a warning would need its own expectation.
        EXPECT_EQ(c.beat.output.has_value(), warnings.empty()) << yaml;
    }
}

TEST(BeatsConvert, InputsProcessorsAndLeftovers) {
    // The seven list entries cover a missing type, an id to be slugged, an entry that is no table,
    // a disabled input, an id without usable characters and a repeated id. Names without a usable
    // id take the position in the list, counted from 1 with skipped entries included, hence
    // "log-4" and "udp-5".
    const Converted c = convert(
        "fields: {env: prod}\nfields_under_root: true\ntags: [a]\nprocessors: [{drop_event: {}}]\n"
        "setup: {ilm: {}, template: {}}\nlogging.level: info\nname: x\n"
        "filebeat.modules: [{module: system}, {module: kafka}, 3]\nfilebeat.config.modules: {}\n"
        "filebeat.config.inputs: {path: inputs.d/*.yml}\n"
        "filebeat.inputs:\n"
        "- paths: [/var/log/a]\n"
        "- type: stdin\n  id: Web Logs\n  index: idx\n"
        "- just text\n"
        "- {type: log, enabled: false}\n"
        "- {type: udp, id: '!!', name: n}\n"
        "- {type: tcp, id: dup}\n- {type: udp, id: dup}\n");
    EXPECT_EQ(
        c.warnings,
        (std::vector<std::string>{
            "filebeat.yml: no output imported; attach a route to the layer",
            "filebeat.yml: filebeat.config.inputs (inputs.d/*.yml) are not imported; import the directory",
            "filebeat.yml: module system needs its Elastic integration package; not imported",
            "filebeat.yml: module kafka needs its Elastic integration package; not imported",
            "filebeat.yml: module modules.d needs its Elastic integration package; not imported",
            "filebeat.yml: logging.level is not imported",
            "filebeat.yml: name is not imported",
            "filebeat.yml: setup.ilm is not imported",
            "filebeat.yml: setup.template is not imported",
            "filebeat.yml: input log-1: log converted to filestream; files are read again from the start "
            "unless their state is migrated",
            "filebeat.yml: input web-logs: index is not imported: Elastic Agent writes data streams",
            "filebeat.yml: input web-logs: input type stdin kept as is; Elastic Agent may not run it",
            "filebeat.yml: input 3 is not a table; skipped",
            "filebeat.yml: input log-4 is disabled; not imported",
            "filebeat.yml: inputs.dup appears twice; the later one is kept",
        }));
    // The general fields and tags become processors placed ahead of the configured ones, so
    // drop_event comes last.
    const json processors = json::parse(R"([{"add_fields": {"target": "", "fields": {"env": "prod"}}},
        {"add_tags": {"tags": ["a"]}}, {"drop_event": {}}])");
    // The instance keeps the name "log-1" from the type in the file, while the stream id is built
    // from the converted type: "filestream-log-1". The processors sit beside the streams, not
    // inside them.
    EXPECT_EQ(c.beat.instances.at("inputs.log-1"),
              (json{{"options",
                     {{"type", "filestream"},
                      {"processors", processors},
                      {"streams", {{{"id", "filestream-log-1"}, {"paths", {"/var/log/a"}}}}}}}}));
    // Nothing but the id is left in the stream, since `type` and `index` are taken out. "Web Logs"
    // becomes "web-logs", with the type in front.
    EXPECT_EQ(c.beat.instances.at("inputs.web-logs")["options"]["streams"][0],
              (json{{"id", "stdin-web-logs"}}));
    // The id "!!" gives no usable name, so the fallback "udp-5" is used and the stream id puts the
    // type in front once more.
    EXPECT_EQ(c.beat.instances.at("inputs.udp-5")["options"]["streams"][0]["id"], "udp-udp-5");
    EXPECT_EQ(c.beat.instances.at("inputs.dup")["options"]["type"], "udp");
    // Seven entries, less the text, the disabled log and one of the two "dup" entries, make four.
    EXPECT_EQ(c.beat.instances.size(), 4u);

    // The same kind of input named by file: the slug "filebeat" goes in front of "log-1". Without
    // `fields_under_root` the fields are added under "fields".
    const Converted by_file =
        convert("filebeat.inputs: [{paths: [/a]}]\nfields: {a: 1}\n", BeatKind::filebeat, true);
    EXPECT_EQ(by_file.beat.instances.at("inputs.filebeat-log-1")["options"]["streams"][0]["id"],
              "filestream-filebeat-log-1");
    EXPECT_EQ(by_file.beat.instances.at(
                  "inputs.filebeat-log-1")["options"]["processors"][0]["add_fields"]["target"],
              "fields");

    // The input files are handed over directly, so the path "x" is not looked up. A file that
    // holds a table instead of a list is skipped with a warning, and the other file is still
    // imported.
    const Converted files = convert("filebeat.config.inputs: {path: x}\n", BeatKind::filebeat, false,
                                    {{"inputs.d/a.yml", "- {type: tcp}\n"}, {"inputs.d/b.yml", "a: 1\n"}});
    EXPECT_EQ(files.warnings.back(), "inputs.d/b.yml: not a list of inputs; skipped");
    EXPECT_TRUE(files.beat.instances.contains("inputs.tcp-1"));
    // Broken YAML in an input file throws, under that file's own path. The text is cut to 30
    // characters, up to "yaml-", so the parser's own wording is not tested.
    EXPECT_EQ(
        testing::error_text([&] {
            convert("filebeat.config.inputs: {path: x}\n", BeatKind::filebeat, false, {{"i/a.yml", "a: ["}});
        }).substr(0, 30),
        "i/a.yml: not valid YAML: yaml-");
}

TEST(BeatsConvert, WinlogbeatAndErrors) {
    // Event logs become "winlog" whatever type they state, as the entry with "type: x" shows. The
    // name serves as id where none is given, and `filebeat.inputs` is left out for this beat.
    const Converted c = convert(
        "winlogbeat.event_logs:\n- name: Application\n- {name: Security, id: sec, type: x}\n- text\n"
        "filebeat.inputs: [{paths: [/a]}]\n",
        BeatKind::winlogbeat);
    EXPECT_EQ(
        c.beat.instances.at("inputs.application")["options"],
        (json{{"type", "winlog"}, {"streams", {{{"id", "winlog-application"}, {"name", "Application"}}}}}));
    EXPECT_EQ(c.beat.instances.at("inputs.sec")["options"]["streams"][0],
              (json{{"id", "winlog-sec"}, {"name", "Security"}}));
    EXPECT_EQ(c.warnings,
              (std::vector<std::string>{"filebeat.yml: no output imported; attach a route to the layer",
                                        "filebeat.yml: filebeat.inputs is not imported",
                                        "filebeat.yml: input 3 is not a table; skipped"}));
    EXPECT_EQ(testing::error_text([] { convert("- a\n"); }), "filebeat.yml: the top level is not a table");
    EXPECT_EQ(testing::error_text([] { convert("a: b: c\n"); }).substr(0, 38),
              "filebeat.yml: not valid YAML: yaml-cpp");
}

// One of these files is a configuration to import, and inputs.d/a.yml is the one input file its
// pattern matches. The others are decoys for one rule each: b.yaml fails the ".yml" ending, then
// come a hidden file, a wrong extension, another beat's file and a subdirectory.
TEST(BeatsImport, FindsConfigurationsAndBuildsTheLayer) {
    testing::TempHome home;
    home.write_file("web01/filebeat.yml",
                    "filebeat.config.inputs:\n  path: ${path.config}/inputs.d/*.yml\n"
                    "output.elasticsearch:\n  hosts: [\"https://elastic:changeme@es:9200\"]\n"
                    "  password: hunter2\n  username: elastic\n");
    home.write_file("web01/inputs.d/a.yml",
                    "- type: httpjson\n  id: api\n  auth.basic.password: pw-in-input\n");
    home.write_file("web01/inputs.d/b.yaml", "- {type: tcp}\n");
    home.write_file("web01/.hidden.yml", "filebeat.inputs: [{type: tcp}]\n");
    home.write_file("web01/notes.txt", "filebeat.inputs: [{type: tcp}]\n");
    home.write_file("web01/other.yml", "# winlogbeat only\nwinlogbeat.event_logs: [{name: App}]\n");
    home.write_file("web01/sub/filebeat.yml", "filebeat.inputs: [{type: tcp}]\n");
    const spec::ImportedLayer layer = import_beats_config(BeatKind::filebeat, home.path() / "web01", options);
    EXPECT_EQ(layer.source, "filebeat.yml");
    EXPECT_EQ(layer.path, "layers/web01.toml");
    // Any decoy let in would add a tcp input here. The name also has no file prefix, which shows
    // that a single configuration was found.
    EXPECT_EQ(layer.instances, std::vector<std::string>{"inputs.api"});
    // "changeme" sits inside a host URL and not under a password key, so it also tests the later
    // credential pass. Route and Secret files are searched as well as the layer.
    for (const std::string clear : {"hunter2", "pw-in-input", "changeme"}) {
        EXPECT_EQ(layer.text.find(clear), std::string::npos);
        for (const auto& [path, text] : layer.files) EXPECT_EQ(text.find(clear), std::string::npos) << path;
    }
    const json document = spec::parse_spec_text(layer.text);
    EXPECT_EQ(document["metadata"]["name"], "imported-web01");
    EXPECT_EQ(document["spec"]["routes"], json::array({"imported-filebeat"}));
    // The Secret's name is the layer, the instance and the key path joined by underscores, list
    // position included: "streams_0" is the first stream.
    EXPECT_EQ(
        document["spec"]["instances"]["inputs.api"]["options"]["streams"][0]["auth"]["basic"]["password"],
        (json{{"secretRef", "imported_web01_inputs_api_streams_0_auth_basic_password"}}));
    // The conversion's output secret comes first, then the input's, then the host that the
    // credential pass found in the rest of the output.
    EXPECT_EQ(layer.secrets,
              (std::vector<std::string>{"imported_filebeat_password",
                                        "imported_web01_inputs_api_streams_0_auth_basic_password",
                                        "imported_filebeat_hosts_0"}));
    std::vector<std::string> paths;
    for (const auto& [path, text] : layer.files) paths.push_back(path);
    // The Route comes before the Secrets, and the Secrets follow the order of `layer.secrets`. The
    // checks below pick files by index and depend on this.
    EXPECT_EQ(paths, (std::vector<std::string>{
                         "routes/imported-filebeat.toml", "secrets/imported_filebeat_password.toml",
                         "secrets/imported_web01_inputs_api_streams_0_auth_basic_password.toml",
                         "secrets/imported_filebeat_hosts_0.toml"}));
    const json route = spec::parse_spec_text(layer.files[0].second);
    EXPECT_EQ(route["spec"]["usableBy"], (json{{"teams", {"platform"}}}));
    EXPECT_EQ(route["spec"]["output"]["hosts"][0], (json{{"secretRef", "imported_filebeat_hosts_0"}}));
    // The wording shows which step found the credential: "Output credential" is for those the
    // conversion moved, "Credential" for those of the later pass.
    EXPECT_EQ(spec::parse_spec_text(layer.files[1].second)["metadata"]["description"],
              "Output credential imported from filebeat.yml");
    EXPECT_EQ(spec::parse_spec_text(layer.files[2].second)["metadata"]["description"],
              "Credential imported from filebeat.yml");
    // One warning for each of the three Secrets; a fourth would mean that a credential had been
    // moved twice.
    EXPECT_EQ(
        std::count_if(layer.warnings.begin(), layer.warnings.end(),
                      [](const std::string& w) { return w.find("is now Secret") != std::string::npos; }),
        3);
    // Warnings of the credential pass start with the output's name, where those of the conversion
    // start with the file's name.
    EXPECT_NE(
        std::find(layer.warnings.begin(), layer.warnings.end(),
                  "imported-filebeat: hosts.0 (a value in the file) is now Secret imported_filebeat_hosts_0: "
                  "set its value"),
        layer.warnings.end());
}

TEST(BeatsImport, InstancesOfOneHost) {
    testing::TempHome home;
    // Both files use the id "same", so without the file prefix one input would replace the other.
    // Only a.yml has an output, and the layer gets its one route from there.
    home.write_file("h/a.yml", "filebeat.inputs: [{type: tcp, id: same}]\noutput.logstash: {hosts: [l]}\n");
    home.write_file("h/b.yaml", "filebeat.inputs: [{type: udp, id: same}, {type: tcp}]\n");
    const spec::ImportedLayer layer = import_beats_config(BeatKind::filebeat, home.path() / "h", options);
    EXPECT_EQ(layer.source, "a.yml, b.yaml");
    // The tcp input has no id and is second in its list, hence "b-tcp-2".
    EXPECT_EQ(layer.instances,
              (std::vector<std::string>{"inputs.a-same", "inputs.b-same", "inputs.b-tcp-2"}));
    EXPECT_EQ(spec::parse_spec_text(layer.text)["spec"]["routes"], json::array({"imported-a"}));

    home.write_file("d/a.yml", "filebeat.inputs: [{type: tcp, id: same}]\n");
    home.write_file("d/c/x", "");
    // Naming one file leaves out its neighbour a.yml although it lies in the same directory, and
    // with one instance the name has no prefix.
    const fs::path single = home.write_file("d/b.yml", "filebeat.inputs: [{type: udp, id: same}]\n");
    EXPECT_EQ(import_beats_config(BeatKind::filebeat, single, options).instances,
              std::vector<std::string>{"inputs.same"});

    // Three ways to fail: no file that mentions the beat, a path that does not exist, and a
    // configuration without inputs. The last error names the source "filebeat" without its
    // extension.
    const std::vector<std::pair<fs::path, std::string>> errors = {
        {home.path() / "h", "no winlogbeat config in " + (home.path() / "h").string()},
        {home.path() / "missing",
         "reading " + (home.path() / "missing").string() + ": No such file or directory"},
        {home.write_file("e/filebeat.yml", "filebeat.inputs: []\n"), "filebeat: no inputs to import"},
    };
    for (const auto& [path, error] : errors) {
        // The beat is read off the expected text, so a new Winlogbeat case with another error
        // would need a different way to choose it.
        const BeatKind beat = error.starts_with("no winlogbeat") ? BeatKind::winlogbeat : BeatKind::filebeat;
        EXPECT_EQ(testing::error_text([&, &path = path] { import_beats_config(beat, path, options); }),
                  error);
    }
}

TEST(BeatsImport, RealConfigs) {
    const fs::path root = testing::real_configs_dir();
    if (root.empty()) GTEST_SKIP() << "no real configurations on this machine";
    // Case to the start of its expected error.
    const std::map<std::string, std::string> failures = {
        {"filebeat/wazuh-docker", "filebeat: no inputs to import"},
        {"filebeat/os-custom-geonetwork", "filebeat: no inputs to import"},
        {"filebeat/docker-elk", "filebeat: no inputs to import"},
        {"filebeat/elastic-examples-reference", "filebeat.example: no inputs to import"},
        {"filebeat/elastic-examples-kafka-monitoring", "filebeat: no inputs to import"},
        {"filebeat/elastic-examples-secrepo", "filebeat_secrepo: no inputs to import"},
        {"filebeat/docker-elk-0x5c0f-duplicate-key",
         "filebeat.yml: not valid YAML: repeated key \"processors\""},
        {"filebeat/docklands", "filebeat: no inputs to import"},
    };
    const std::vector<std::string> credentials = {
        "changeme",           "Lt+7*iQvfmPLqDT24B7", "NET_AGENT_SECRET_PLACEHOLDER",
        "elastic-passphrase", "<<SHIPPING_TOKEN>>",  "YOUR INGEST TOKEN"};
    std::size_t imported = 0;
    for (const auto& [beat, kind] :
         {std::pair{"filebeat", BeatKind::filebeat}, {"winlogbeat", BeatKind::winlogbeat}}) {
        // Directory entries come in no fixed order, so each case is checked by itself and messages
        // carry its name.
        for (const auto& entry : fs::directory_iterator(root / beat)) {
            const std::string name = std::string(beat) + "/" + entry.path().filename().string();
            std::vector<fs::path> inputs = testing::files_below(entry.path());
            // Files below a case are imported one at a time, but this case is given to the import
            // as a directory.
            if (name == "filebeat/helk-configs-filebeat") inputs = {entry.path()};
            for (const fs::path& input : inputs) {
                std::vector<spec::ImportedLayer> layers;
                const std::string error = testing::error_text(
                    [&, &kind = kind] { layers.push_back(import_beats_config(kind, input, options)); });
                // Every file below a listed case has to fail with that beginning, and none of them
                // adds to `imported`.
                if (const auto it = failures.find(name); it != failures.end()) {
                    EXPECT_TRUE(error.starts_with(it->second)) << name << ": " << error;
                    continue;
                }
                // error_text returns "(no error)" when nothing was thrown. The assertion ends the
                // test at the first unexpected error, so the layers are not examined after a
                // failed import.
                ASSERT_EQ(error, "(no error)") << name;
                EXPECT_EQ(testing::imported_layer_faults(layers, credentials), std::vector<std::string>{})
                    << name;
                ++imported;
            }
        }
    }
    // The loops would also pass with no files to read, so the count proves that the cases were
    // really imported. It has to change whenever a case is added or removed.
    EXPECT_EQ(imported, 15u);
}

}  // namespace
}  // namespace cv::elastic
