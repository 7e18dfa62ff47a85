// Each import reads a value as the agent whose file it is reads it: YAML 1.1 scalars (yes/no/on/off,
// 0777, 0b101, 1_000), a quoted text taken as a boolean where a beat reads a boolean option, Hiera
// interpolation in a data value named; input files and switches as the beats read them, merge keys
// and explicit tags as the beats' and Puppet's YAML readers apply them, references to the
// environment as Telegraf reads them, and numbers with a leading 0 as Logstash and Alloy read them.
// Through the program, in a temporary working copy.
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <tuple>

#include "corvalctl/tests/program.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::e2e {
namespace {

using cv::testing::CliResult;
using nlohmann::json;
using SpecFiles = std::map<std::string, std::string>;
using V = std::vector<std::string>;

class ImportAsTheAgentReads : public ::testing::Test {
  protected:
    void SetUp() override { home.write_file(".corvalith/base.json", "{\"revision\": 1}\n"); }

    // The one JSON report of an import that succeeded.
    json import_json(V args) {
        args.insert(args.begin(), {"-o", "json", "import"});
        const CliResult r = corvalctl(home, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        return r.status == 0 ? json::parse(r.out)["items"] : json::array();
    }
    // Imports a hierarchy of one level whose one data file, data/common.yaml, holds `common`; its
    // layer is written to layers/hiera/common/common.toml.
    json import_common_data(const std::string& common) {
        home.write_file("h/hiera.yaml", "version: 5\nhierarchy:\n- {name: Common, path: common.yaml}\n");
        home.write_file("h/data/common.yaml", common);
        return import_json({"hiera", "h"});
    }
    json spec_file(const std::string& rel) const {
        return spec::parse_spec_text(cv::testing::read_whole_file(home.path() / rel));
    }
    bool warned(const json& item, const std::string& text) const {
        for (const json& w : item["warnings"])
            if (w == text) return true;
        return false;
    }

    // One configuration of an agent, imported by `import {kind}` from a folder of its own, and what
    // the import makes of it.
    struct Case {
        std::string name;
        SpecFiles files;                // the configuration's files, by their path in the case's folder
        std::string input;              // what the command names, in the case's folder ("" names the folder)
        std::string error;              // the import's error, or "" when it succeeds
        std::optional<json> instances;  // the first layer's instance keys, when given
        std::vector<std::string> warnings;  // the first layer gives each of these
        // Values the import writes: (the file, the first layer's when empty; a JSON pointer; the value).
        std::vector<std::tuple<std::string, std::string, json>> values;
    };

    void import_each(const std::string& kind, const std::vector<Case>& cases) {
        for (const Case& c : cases) {
            SCOPED_TRACE(c.name);
            const std::string dir = kind + "-" + std::to_string(++imports_);
            for (const auto& [rel, text] : c.files) home.write_file(dir + "/" + rel, text);
            const V args{
                "-o",       "json",         "import", kind, c.input.empty() ? dir : dir + "/" + c.input,
                "--prefix", "layers/" + dir};
            const CliResult r = corvalctl(home, args);
            if (!c.error.empty()) {
                EXPECT_EQ(r.status, 1) << r.out;
                EXPECT_EQ(r.err, "error: " + c.error + "\n");
                continue;
            }
            EXPECT_EQ(r.status, 0) << r.err;
            if (r.status != 0) continue;
            const json item = json::parse(r.out)["items"][0];
            if (c.instances) {
                EXPECT_EQ(item["instances"], *c.instances);
            }
            for (const std::string& w : c.warnings)
                EXPECT_TRUE(warned(item, w)) << w << "\n" << item["warnings"];
            for (const auto& [file, pointer, value] : c.values)
                EXPECT_EQ(spec_file(file.empty() ? item["path"].get<std::string>() : file)
                              .value(json::json_pointer(pointer), json()),
                          value)
                    << file << pointer;
        }
    }

    cv::testing::TempHome home;
    int imports_ = 0;
};

// An input and an output switched off by every spelling the beat takes for false: the input is not
// imported and the other output is the route. Spellings of true keep both running, and a text that
// is no boolean to the beat leaves the switch as it was.
TEST_F(ImportAsTheAgentReads, BeatsSwitchedOffByEverySpelling) {
    const struct {
        std::string spelling;
        bool off;
    } cases[] = {
        {"n", true},       {"N", true},         {"no", true},    {"No", true},      {"NO", true},
        {"false", true},   {"False", true},     {"FALSE", true}, {"off", true},     {"Off", true},
        {"OFF", true},     {"'0'", true},       {"'f'", true},   {"\"F\"", true},   {"'false'", true},
        {"'False'", true}, {"\"FALSE\"", true}, {"y", false},    {"Yes", false},    {"ON", false},
        {"true", false},   {"'1'", false},      {"'t'", false},  {"'TRUE'", false}, {"'no'", false},
        {"'off'", false},  {"'nope'", false},
    };
    int n = 0;
    for (const auto& c : cases) {
        SCOPED_TRACE("enabled: " + c.spelling);
        const std::string dir = "fb" + std::to_string(++n);
        home.write_file(dir + "/filebeat.yml",
                        "filebeat.inputs:\n"
                        "- {type: filestream, id: switched, enabled: " +
                            c.spelling +
                            ", paths: [/var/log/old.log]}\n"
                            "- {type: filestream, id: kept, paths: [/var/log/app.log]}\n"
                            "output.elasticsearch:\n  enabled: " +
                            c.spelling +
                            "\n  hosts: ['https://old-cluster:9200']\n"
                            "output.logstash:\n  hosts: ['ls:5044']\n");
        const json items = import_json({"filebeat", dir + "/filebeat.yml", "--prefix", "layers/" + dir});
        ASSERT_EQ(items.size(), 1u);
        const json& item = items[0];
        EXPECT_EQ(item["instances"],
                  c.off ? json({"inputs.kept"}) : json({"inputs.kept", "inputs.switched"}));
        EXPECT_EQ(warned(item, "filebeat.yml: input switched is disabled; not imported"), c.off) << item;
        EXPECT_EQ(warned(item, "filebeat.yml: 2 enabled outputs; only elasticsearch is imported"), !c.off)
            << item;
        const json route = spec_file("routes/imported-filebeat.toml")["spec"]["output"];
        EXPECT_EQ(route["type"], std::string(c.off ? "logstash" : "elasticsearch")) << route;
        EXPECT_EQ(route["hosts"], c.off ? json({"ls:5044"}) : json({"https://old-cluster:9200"}));
        EXPECT_FALSE(route.contains("enabled"));
    }

    // Winlogbeat reads its event logs' switch the same way.
    home.write_file("wlb/winlogbeat.yml",
                    "winlogbeat.event_logs:\n- {name: Application, enabled: no}\n"
                    "- {name: Security, enabled: 'F'}\n- {name: System, enabled: on}\n");
    const json items = import_json({"winlogbeat", "wlb/winlogbeat.yml", "--prefix", "layers/wlb"});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["instances"], json({"inputs.system"}));
    EXPECT_TRUE(warned(items[0], "winlogbeat.yml: input application is disabled; not imported"));
    EXPECT_TRUE(warned(items[0], "winlogbeat.yml: input security is disabled; not imported"));
}

// The other options the beat reads as booleans take a quoted text the way it does; a text option
// keeps its text, and numbers are read as the beat reads them.
TEST_F(ImportAsTheAgentReads, BeatsOptionsAndNumbers) {
    home.write_file("fb/filebeat.yml",
                    "fields: {mode: 'off', answer: 'yes', level: no}\nfields_under_root: 'true'\n"
                    "tags: ['no']\n"
                    "filebeat.inputs:\n"
                    "- type: log\n  id: app\n  paths: [/var/log/app.log]\n  tail_files: 'T'\n"
                    "  json: {keys_under_root: yes, overwrite_keys: 'yes'}\n"
                    "  max_bytes: 10_485_760\n  harvester_limit: 0b1010\n  close_eof: Y\n"
                    "  encoding: '0777'\n  harvester_buffer_size: 0777\n");
    const json items = import_json({"filebeat", "fb/filebeat.yml", "--prefix", "layers/fb"});
    ASSERT_EQ(items.size(), 1u);
    EXPECT_TRUE(warned(items[0],
                       "filebeat.yml: input app: tail_files has no filestream equivalent (ignore_inactive "
                       "comes closest); not imported"))
        << items[0];
    const json options = spec_file("layers/fb/filebeat.toml")["spec"]["instances"]["inputs.app"]["options"];
    EXPECT_EQ(options["processors"],
              json::parse(R"([{"add_fields": {"target": "", "fields": {"mode": "off", "answer": "yes",
                  "level": false}}}, {"add_tags": {"tags": ["no"]}}])"));
    const json& stream = options["streams"][0];
    EXPECT_EQ(stream["parsers"], json::parse(R"([{"ndjson": {"target": "", "overwrite_keys": "yes"}}])"));
    EXPECT_EQ(stream["message_max_bytes"], 10485760);
    EXPECT_EQ(stream["harvester_limit"], 10);
    EXPECT_EQ(stream["buffer_size"], 511);
    EXPECT_EQ(stream["encoding"], "0777");
    EXPECT_EQ(stream["close"], json::parse(R"({"reader": {"on_eof": true}})"));
}

// Hiera data as Puppet reads it: yes/on/no/off are booleans, 0777 octal, 0b101 binary, 1_000 a
// thousand, so the layer holds what Telegraf would get from Puppet; y, n and quoted texts stay
// texts.
TEST_F(ImportAsTheAgentReads, HieraScalarsAsPuppetReadsThem) {
    const json items = import_common_data(
        "telegraf::metric_batch_size: 1_000\n"
        "telegraf::round_interval: Yes\n"
        "telegraf::inputs:\n"
        "  cpu: {percpu: yes, totalcpu: on, report_active: no, collect_cpu_time: OFF}\n"
        "  filecount: {directories: [/srv], size: 0b101, mtime: '0777', recursive: 'yes'}\n"
        "  exec: {commands: [y, n], timeout: -0_777}\n"
        "telegraf::outputs:\n  file: {files: [stdout], rotation_max_archives: 0777}\n");
    ASSERT_EQ(items.size(), 1u);
    EXPECT_EQ(items[0]["path"], "layers/hiera/common/common.toml");
    const json instances = spec_file("layers/hiera/common/common.toml")["spec"]["instances"];
    EXPECT_EQ(instances["settings.agent"]["options"],
              json::parse(R"({"metric_batch_size": 1000, "round_interval": true})"));
    EXPECT_EQ(instances["inputs.cpu"]["options"],
              json::parse(R"({"percpu": true, "totalcpu": true, "report_active": false,
                  "collect_cpu_time": false})"));
    EXPECT_EQ(instances["inputs.filecount"]["options"],
              json::parse(R"({"directories": ["/srv"], "size": 5, "mtime": "0777", "recursive": "yes"})"));
    EXPECT_EQ(instances["inputs.exec"]["options"],
              json::parse(R"({"commands": ["y", "n"], "timeout": -511})"));
    EXPECT_EQ(instances["outputs.file"]["options"]["rotation_max_archives"], 511);
}

// A data value holding Hiera interpolation is written as it stands and named once per key, however
// many interpolations it holds; a credential's value goes to its Secret instead, and a value that
// only looks alike is no interpolation.
TEST_F(ImportAsTheAgentReads, HieraInterpolationIsNamed) {
    const json items = import_common_data(
        "telegraf::global_tags: {dc: '%{facts.dc}', role: web, pct: '100%', brace: '%{open'}\n"
        "telegraf::hostname: '%{trusted.certname}'\n"
        "telegraf::inputs:\n"
        "  exec: {commands: ['/opt/%{facts.role}/%{::dc}.sh', /bin/true]}\n"
        "  http: {urls: ['https://x'], password: \"%{lookup('http_pw')}\"}\n"
        "telegraf::unknown: '%{facts.x}'\n");
    ASSERT_EQ(items.size(), 1u);
    std::vector<std::string> interpolation;
    for (const json& w : items[0]["warnings"])
        if (w.get<std::string>().find("Hiera interpolation") != std::string::npos)
            interpolation.push_back(w.get<std::string>());
    EXPECT_EQ(
        interpolation,
        (V{"data/common.yaml: telegraf::global_tags.dc: \"%{facts.dc}\" is Hiera interpolation; written "
           "as it stands",
           "data/common.yaml: telegraf::hostname: \"%{trusted.certname}\" is Hiera interpolation; written "
           "as it stands",
           "data/common.yaml: telegraf::inputs.exec.commands.0: \"/opt/%{facts.role}/%{::dc}.sh\" is "
           "Hiera interpolation; written as it stands"}))
        << items[0]["warnings"];
    const json spec = spec_file("layers/hiera/common/common.toml")["spec"];
    EXPECT_EQ(spec["tags"], json::parse(R"({"dc": "%{facts.dc}", "role": "web", "pct": "100%",
        "brace": "%{open"})"));
    EXPECT_EQ(spec["instances"]["settings.agent"]["options"]["hostname"], "%{trusted.certname}");
    EXPECT_EQ(spec["instances"]["inputs.exec"]["options"]["commands"][0], "/opt/%{facts.role}/%{::dc}.sh");
    EXPECT_TRUE(spec["instances"]["inputs.http"]["options"]["password"].contains("secretRef"));
}

// Filebeat reads its input files, switches, merge keys, tags and numbers as the beat does: input
// files switched off are not loaded, a switch given by a reference to an unset variable takes its
// default, "<<" merges where it stands, tagged scalars are typed by their tag or refused, and Go's
// number forms are numbers.
TEST_F(ImportAsTheAgentReads, BeatsInputFilesSwitchesMergesTagsAndNumbers) {
    const std::string kept = "- {type: filestream, id: kept, paths: [/var/log/kept.log]}\n";
    const std::string output = "output.logstash: {hosts: ['ls:5044']}\n";
    const std::string route = "routes/imported-filebeat.toml";
    const std::vector<Case> cases = {
        {"input files switched off",
         {{"filebeat.yml",
           "filebeat.config.inputs: {enabled: false, path: inputs.d/*.yml}\nfilebeat.inputs:\n" + kept +
               output},
          {"inputs.d/nginx.yml", "- {type: filestream, id: nginx, paths: [/var/log/nginx/*.log]}\n"}},
         "filebeat.yml",
         "",
         json({"inputs.kept"}),
         {"filebeat.yml: filebeat.config.inputs (inputs.d/*.yml) are disabled; not imported"},
         {}},
        {"input files switched off by no are not read at all",
         {{"filebeat.yml",
           "filebeat.config:\n  inputs:\n    enabled: no\n    path: ${path.config}/inputs.d/*.yml\n"
           "filebeat.inputs:\n" +
               kept + output},
          {"inputs.d/broken.yml", "- {type: filestream, id: [\n"}},
         "filebeat.yml",
         "",
         json({"inputs.kept"}),
         {"filebeat.yml: filebeat.config.inputs (${path.config}/inputs.d/*.yml) are disabled; not imported"},
         {}},
        {"an input switched off by the default of its reference",
         {{"filebeat.yml",
           "filebeat.inputs:\n" + kept +
               "- {type: filestream, id: nginx, enabled: '${ENABLE_NGINX:false}', paths: [/n]}\n" + output}},
         "filebeat.yml",
         "",
         json({"inputs.kept"}),
         {"filebeat.yml: input nginx: enabled: ${ENABLE_NGINX:false} is read as its default, false",
          "filebeat.yml: input nginx is disabled; not imported"},
         {}},
        {"an input switched by a reference without a default runs, as without the switch",
         {{"filebeat.yml",
           "filebeat.inputs:\n- {type: filestream, id: nginx, enabled: '${ENABLE_NGINX}', "
           "paths: [/n]}\n" +
               output}},
         "filebeat.yml",
         "",
         json({"inputs.nginx"}),
         {"filebeat.yml: input nginx: enabled: ${ENABLE_NGINX} has no boolean default; read as true, as when "
          "it is not set"},
         {}},
        {"an output switched off by the default of its reference is no route",
         {{"filebeat.yml",
           "filebeat.inputs:\n" + kept +
               "output.elasticsearch:\n  enabled: ${ES_OUTPUT:false}\n  hosts: ['https://es:9200']\n" +
               output}},
         "filebeat.yml",
         "",
         json({"inputs.kept"}),
         {"filebeat.yml: output.elasticsearch.enabled: ${ES_OUTPUT:false} is read as its default, false"},
         {{route, "/spec/output/type", "logstash"}}},
        {"the other switches read by the defaults of their references",
         {{"filebeat.yml",
           "fields: {env: prod}\nfields_under_root: ${ROOT:'true'}\nfilebeat.inputs:\n"
           "- {type: log, id: app, paths: [/a], tail_files: '${TAIL:on}',\n"
           "   json: {keys_under_root: '${FLAT:${FLAT_DEFAULT:T}}'}}\n" +
               output}},
         "filebeat.yml",
         "",
         json({"inputs.app"}),
         {"filebeat.yml: fields_under_root: ${ROOT:'true'} is read as its default, true",
          "filebeat.yml: input app: tail_files: ${TAIL:on} is read as its default, true",
          "filebeat.yml: input app: json.keys_under_root: ${FLAT:${FLAT_DEFAULT:T}} is read as its default, "
          "true"},
         {{"", "/spec/instances/inputs.app/options/processors/0/add_fields/target", ""},
          {"", "/spec/instances/inputs.app/options/streams/0/parsers/0/ndjson/target", ""}}},
        {"a merge key replaces the keys written before it, the keys after it replace the merged ones",
         {{"filebeat.yml",
           "filebeat.inputs:\n"
           "- &on {type: filestream, id: template, enabled: true, paths: [/t]}\n"
           "- enabled: false\n  paths: [/m]\n  <<: *on\n  id: merged\n" +
               output}},
         "filebeat.yml",
         "",
         json({"inputs.merged", "inputs.template"}),
         {},
         {{"", "/spec/instances/inputs.merged/options/streams/0/paths", json({"/t"})}}},
        {"the switches kept in the layer read by the defaults of their references",
         {{"filebeat.yml",
           "filebeat.inputs:\n"
           "- {type: filestream, id: fs, paths: [/a], fields_under_root: '${ROOT:true}',\n"
           "   close.on_state_change: {removed: '${GONE:false}', renamed: '${MOVED}'}}\n"
           "- {type: log, id: app, paths: [/b], close_renamed: '${MOVED:true}'}\n"
           "- {type: tcp, id: net, host: 'localhost:9000', ssl: {enabled: '${TLS:off}'}}\n"
           "output.logstash: {hosts: ['ls:5044'], loadbalance: '${LB:true}', ssl.enabled: "
           "'${LS_TLS:false}'}\n"}},
         "filebeat.yml",
         "",
         json({"inputs.app", "inputs.fs", "inputs.net"}),
         {"filebeat.yml: output.logstash.loadbalance: ${LB:true} is read as its default, true",
          "filebeat.yml: output.logstash.ssl.enabled: ${LS_TLS:false} is read as its default, false",
          "filebeat.yml: input fs: fields_under_root: ${ROOT:true} is read as its default, true",
          "filebeat.yml: input fs: close.on_state_change.removed: ${GONE:false} is read as its default, "
          "false",
          "filebeat.yml: input fs: close.on_state_change.renamed: ${MOVED} has no boolean default; read as "
          "false, as when it is not set",
          "filebeat.yml: input app: close_renamed: ${MOVED:true} is read as its default, true",
          "filebeat.yml: input net: ssl.enabled: ${TLS:off} is read as its default, false"},
         {{route, "/spec/output/loadbalance", true},
          {route, "/spec/output/ssl/enabled", false},
          {"", "/spec/instances/inputs.fs/options/streams/0/fields_under_root", true},
          {"", "/spec/instances/inputs.fs/options/streams/0/close/on_state_change/removed", false},
          {"", "/spec/instances/inputs.fs/options/streams/0/close/on_state_change/renamed", false},
          {"", "/spec/instances/inputs.app/options/streams/0/close/on_state_change/renamed", true},
          {"", "/spec/instances/inputs.net/options/streams/0/ssl/enabled", false}}},
        {"tagged scalars and Go's number forms",
         {{"filebeat.yml",
           "filebeat.inputs:\n" + kept +
               "- {type: filestream, id: tagged, enabled: !!bool no, paths: [/t]}\n"
               "output.logstash: {hosts: ['ls:5044'], bulk_max_size: 0X40, worker: !!int '2', slow_start: "
               "!!bool 'yes',\n  ttl: !!float 3, timeout: .2_5, pipelining: 0O7}\n"}},
         "filebeat.yml",
         "",
         json({"inputs.kept"}),
         {"filebeat.yml: input tagged is disabled; not imported"},
         {{route, "/spec/output/bulk_max_size", 64},
          {route, "/spec/output/worker", 2},
          {route, "/spec/output/slow_start", true},
          {route, "/spec/output/ttl", 3.0},
          {route, "/spec/output/timeout", 0.25},
          {route, "/spec/output/pipelining", 7}}},
        {"a value its tag cannot take is refused",
         {{"filebeat.yml", "filebeat.inputs:\n- {type: filestream, enabled: !!bool 1}\n"}},
         "filebeat.yml",
         "filebeat.yml: not valid YAML: a !!bool cannot hold \"1\" at line 2, column 31",
         {},
         {},
         {}},
        {"a !!float holding a null is refused, not dropped",
         {{"filebeat.yml",
           "filebeat.inputs: []\noutput.logstash: {hosts: ['ls:5044'], timeout: !!float ~}\n"}},
         "filebeat.yml",
         "filebeat.yml: not valid YAML: a !!float cannot hold \"~\" at line 2, column 48",
         {},
         {},
         {}},
        {"a !!int holding what yaml.v2 reads as a float is refused",
         {{"filebeat.yml",
           "filebeat.inputs: []\noutput.logstash: {hosts: ['ls:5044'], worker: !!int 018}\n"}},
         "filebeat.yml",
         "filebeat.yml: not valid YAML: a !!int cannot hold \"018\" at line 2, column 47",
         {},
         {},
         {}},
    };
    import_each("filebeat", cases);
}

// Hiera data as Puppet's YAML reader gives it: "<<" merges where it stands, tagged scalars are
// typed as plain ones (a !!float refuses what is no number), "," may stand between the digits of a
// number, and a Telegraf reference to the environment is named as one.
TEST_F(ImportAsTheAgentReads, HieraMergesTagsCommasAndReferences) {
    const std::string hiera = "version: 5\nhierarchy:\n- {name: Common, path: common.yaml}\n";
    const std::string agent = "/spec/instances/settings.agent/options/";
    const std::string cpu = "/spec/instances/inputs.cpu/options/";
    const std::vector<Case> cases = {
        {"a merge key replaces the keys written before it",
         {{"hiera.yaml", hiera},
          {"data/common.yaml",
           "cpu_defaults: &cpu_defaults {percpu: true, totalcpu: true}\n"
           "telegraf::inputs:\n  cpu:\n    percpu: false\n    <<: *cpu_defaults\n"
           "    totalcpu: false\n"}},
         "",
         "",
         json({"inputs.cpu"}),
         {},
         {{"", cpu + "percpu", true}, {"", cpu + "totalcpu", false}}},
        {"a merge key whose value is no map is a key like any other",
         {{"hiera.yaml", hiera}, {"data/common.yaml", "telegraf::inputs:\n  cpu: {<<: 5, percpu: true}\n"}},
         "",
         "",
         json({"inputs.cpu"}),
         {},
         {{"", cpu + "<<", 5}}},
        {"tagged scalars and numbers with commas",
         {{"hiera.yaml", hiera},
          {"data/common.yaml",
           "telegraf::metric_buffer_limit: !!int \"10000\"\ntelegraf::metric_batch_size: 1,000\n"
           "telegraf::inputs:\n  cpu:\n    percpu: !!bool no\n    totalcpu: !!bool 'On'\n"
           "    report_active: !!int maybe\n"
           "  disk:\n    interval_ms: !!float 10,5\n    mount_points: [!!float 1]\n"}},
         "",
         "",
         json({"inputs.cpu", "inputs.disk", "settings.agent"}),
         {},
         {{"", agent + "metric_buffer_limit", 10000},
          {"", agent + "metric_batch_size", 1000},
          {"", cpu + "percpu", false},
          {"", cpu + "totalcpu", true},
          {"", cpu + "report_active", "maybe"},
          {"", "/spec/instances/inputs.disk/options/interval_ms", 105.0},
          {"", "/spec/instances/inputs.disk/options/mount_points", json({1.0})}}},
        {"a !!float that is no number is refused",
         {{"hiera.yaml", hiera}, {"data/common.yaml", "telegraf::interval: !!float 10s\n"}},
         "",
         "data/common.yaml: not valid YAML: a !!float cannot hold \"10s\" at line 1, column 21",
         {},
         {},
         {}},
        {"a credential given as $VAR is a reference to the environment",
         {{"hiera.yaml", hiera},
          {"data/common.yaml",
           "telegraf::outputs:\n  influxdb_v2: {urls: ['http://influx:8086'], "
           "token: $INFLUX_TOKEN}\n"}},
         "",
         "",
         json({"outputs.influxdb_v2"}),
         {"outputs.influxdb_v2: token (a keystore or environment reference) is now Secret "
          "hiera_common_common_outputs_influxdb_v2_token: set its value"},
         {}},
    };
    import_each("hiera", cases);
}

// Telegraf takes $VAR and ${VAR} from the environment: a credential written so is a reference,
// not a value in the file; "$$" stands for a "$" of the value.
TEST_F(ImportAsTheAgentReads, TelegrafEnvironmentReferences) {
    const std::vector<Case> cases = {
        {"$VAR",
         {{"telegraf.conf",
           "[[outputs.influxdb_v2]]\nurls = [\"http://influx:8086\"]\ntoken = \"$INFLUX_TOKEN\"\n"
           "[[inputs.mqtt_consumer]]\nservers = [\"tcp://mq:1883\"]\ntopics = [\"t\"]\n"
           "password = \"$_mqtt_pw\"\n"}},
         "telegraf.conf",
         "",
         json({"inputs.mqtt_consumer", "outputs.influxdb_v2"}),
         {"inputs.mqtt_consumer: password (a keystore or environment reference) is now Secret "
          "imported_telegraf_inputs_mqtt_consumer_password: set its value",
          "outputs.influxdb_v2: token (a keystore or environment reference) is now Secret "
          "imported_telegraf_outputs_influxdb_v2_token: set its value"},
         {}},
    };
    import_each("telegraf", cases);
}

// Logstash reads an integer with a leading 0 as Ruby's Integer() does, as octal, and the import
// says so where the author may have meant a decimal number.
TEST_F(ImportAsTheAgentReads, LogstashOctalNumbers) {
    const std::vector<Case> cases = {
        {"a setting",
         {{"syslog.conf", "input { tcp { port => 0514 } }\noutput { stdout {} }\n"}},
         "syslog.conf",
         "",
         json({"input.tcp.tcp", "output.stdout.stdout"}),
         {"input.tcp.tcp: option port: 0514 is octal to Logstash: 332, not 514"},
         {{"", "/spec/instances/input.tcp.tcp/options/port", 332}}},
        {"inside hashes, arrays and codecs, and negative",
         {{"pipe.conf",
           "filter { mutate { id => \"m\" add_field => { \"n\" => -010 } } }\n"
           "output { file { path => \"/x\" codec => line { x => [07, 0100] } } }\n"}},
         "pipe.conf",
         "",
         json({"filter.mutate.m", "output.file.file"}),
         {"filter.mutate.m: option add_field.n: -010 is octal to Logstash: -8, not -10",
          "output.file.file: option codec.line.x.1: 0100 is octal to Logstash: 64, not 100"},
         {{"", "/spec/instances/filter.mutate.m/options/add_field/n", -8},
          {"", "/spec/instances/output.file.file/options/codec/line/x", json({7, 64})}}},
    };
    import_each("logstash", cases);
}

// Alloy reads an integer with a leading 0 as Go's ParseInt with base 0 does, as octal, and passes
// over a byte-order mark that begins a file (as a Windows editor writes it).
TEST_F(ImportAsTheAgentReads, AlloyOctalNumbersAndByteOrderMarks) {
    const std::string scrape = "prometheus.scrape \"default\" {\n  targets = []\n  forward_to = []\n";
    const std::string bom = "\xEF\xBB\xBF";
    const std::vector<Case> cases = {
        {"an attribute",
         {{"config.alloy", scrape + "  sample_limit = 0100\n  scrape_timeout_s = 010.5\n}\n"}},
         "config.alloy",
         "",
         json({"prometheus.scrape.default"}),
         {"prometheus.scrape.default: sample_limit: 0100 is octal to Alloy: 64, not 100"},
         {{"", "/spec/instances/prometheus.scrape.default/options/sample_limit", 64},
          {"", "/spec/instances/prometheus.scrape.default/options/scrape_timeout_s", 10.5}}},
        {"inside blocks, arrays and objects, and negative",
         {{"config.alloy",
           "prometheus.remote_write \"x\" {\n  endpoint {\n    url = \"http://m\"\n"
           "    queue_config {\n      capacity = -010\n    }\n    headers = {a = [07, 0017]}\n"
           "  }\n}\n"}},
         "config.alloy",
         "",
         json({"prometheus.remote_write.x"}),
         {"prometheus.remote_write.x: endpoint.queue_config.capacity: -010 is octal to Alloy: -8, not -10",
          "prometheus.remote_write.x: endpoint.headers.a.1: 0017 is octal to Alloy: 15, not 17"},
         {{"", "/spec/instances/prometheus.remote_write.x/options/endpoint/queue_config/capacity", -8},
          {"", "/spec/instances/prometheus.remote_write.x/options/endpoint/headers/literal/a",
           json({7, 15})}}},
        {"a file that begins with a byte-order mark",
         {{"config.alloy", bom + scrape + "}\n"}},
         "config.alloy",
         "",
         json({"prometheus.scrape.default"}),
         {},
         {}},
        {"every file of a folder that begins with one",
         {{"a.alloy", bom + scrape + "}\r\n"}, {"b.alloy", bom + "prometheus.scrape \"b\" {\r\n}\r\n"}},
         "",
         "",
         json({"prometheus.scrape.b", "prometheus.scrape.default"}),
         {},
         {}},
    };
    import_each("alloy", cases);
}

}  // namespace
}  // namespace cv::e2e
