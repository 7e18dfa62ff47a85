#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-spec/text/spec_text.hpp"
#include "cv-telegraf/import.hpp"
#include "testing/error_text.hpp"
#include "testing/real_configs.hpp"
#include "testing/temp_home.hpp"

namespace cv::telegraf {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;

const spec::ImportOptions options{"platform", "layers/", std::nullopt, 10};

json spec_of(const spec::ImportedLayer& layer) {
    return spec::parse_spec_text(layer.text).at("spec");
}

std::vector<std::string> keys_of(const spec::ImportedLayer& layer) {
    return layer.instances;
}

TEST(TelegrafImport, InstanceKeysFromPluginNamesAndAliases) {
    struct Case {
        std::string toml;
        std::vector<std::string> keys;
        std::vector<std::string> warnings;
    };
    const std::vector<Case> cases = {
        {"[[inputs.cpu]]\n[[inputs.cpu]]\n[[inputs.cpu]]\n",
         {"inputs.cpu", "inputs.cpu.2", "inputs.cpu.3"},
         {}},
        {"[[inputs.cpu]]\nalias = \"Fast CPU\"\n[[inputs.cpu]]\nalias = \"Fast CPU\"\n",
         {"inputs.cpu.fast-cpu", "inputs.cpu.fast-cpu-2"},
         {"inputs.cpu.fast-cpu-2: alias \"Fast CPU\" was taken; renamed"}},
        {"[[inputs.cpu]]\n[[inputs.cpu]]\nalias = \"2\"\n[[inputs.cpu]]\n",
         {"inputs.cpu", "inputs.cpu.2", "inputs.cpu.3"},
         {}},
        {"[[inputs.cpu]]\nalias = 7\npercpu = true\n", {"inputs.cpu"}, {}},
        {"[[inputs.cpu]]\nalias = \"!!\"\n[[inputs.cpu]]\nalias = \"??\"\n",
         {"inputs.cpu", "inputs.cpu.-2"},
         {}},
        {"[[inputs.Cpu]]\n[inputs.cpu-x]\n[inputs]\ncpu = 5\n[[outputs.file]]\n",
         {"outputs.file"},
         {"inputs.Cpu: plugin name not supported; skipped", "inputs.cpu is not a table; skipped",
          "inputs.cpu-x: plugin name not supported; skipped"}},
        {"inputs = 5\n[[agent]]\n[\"we\\\"ird\"]\n[outputs.file]\n",
         {"outputs.file"},
         {"top-level \"agent\" is not imported", "top-level \"inputs\" is not imported",
          "top-level \"we\\\"ird\" is not imported"}},
        {"[agent]\n", {"settings.agent"}, {}},
    };
    for (const Case& c : cases) {
        const spec::ImportedLayer layer = convert_telegraf_file("telegraf.conf", c.toml, options);
        EXPECT_EQ(keys_of(layer), c.keys) << c.toml;
        EXPECT_EQ(layer.warnings, c.warnings) << c.toml;
    }
    const json in = spec_of(convert_telegraf_file("t.conf", cases[3].toml, options))["instances"];
    EXPECT_EQ(in["inputs.cpu"]["options"], (json{{"percpu", true}}));
}

TEST(TelegrafImport, LayerDocumentAndGlobalTags) {
    const spec::ImportedLayer layer = convert_telegraf_file(
        "telegraf.d/cpu.conf",
        "[global_tags]\ndc = \"eu\"\nrack = 12\nlist = [1, 2]\nmix = [\"a\", 1.5]\nt = { a = 1 }\n"
        "e = {}\nbig = 1e16\nnum = nan\n"
        "[agent]\ninterval = \"10s\"\n[[inputs.cpu]]\npercpu = true\n[inputs.cpu.tags]\nx = \"y\"\n"
        "[[inputs.file]]\nwhen = 1979-05-27T07:32:00Z\n",
        options);
    EXPECT_EQ(layer.source, "telegraf.d/cpu.conf");
    EXPECT_EQ(layer.path, "layers/cpu.toml");
    const json document = spec::parse_spec_text(layer.text);
    EXPECT_EQ(document["metadata"], (json{{"name", "imported-cpu"},
                                          {"owner", "platform"},
                                          {"description", "Imported from telegraf.d/cpu.conf"}}));
    const json& s = document["spec"];
    EXPECT_EQ(s["agentKind"], "telegraf");
    EXPECT_EQ(s["precedence"], 10);
    EXPECT_EQ(s["tags"], (json{{"dc", "eu"},
                               {"rack", "12"},
                               {"list", "[1, 2]"},
                               {"mix", "[\"a\", 1.5]"},
                               {"t", "{ a = 1 }"},
                               {"e", "{}"},
                               {"big", "1e16"},
                               {"num", "nan"}}));
    EXPECT_EQ(s["instances"]["settings.agent"]["options"], (json{{"interval", "10s"}}));
    EXPECT_EQ(s["instances"]["inputs.cpu"]["options"], (json{{"percpu", true}, {"tags", {{"x", "y"}}}}));
    EXPECT_EQ(s["instances"]["inputs.file"]["options"]["when"], "1979-05-27T07:32:00Z");
    EXPECT_EQ(layer.warnings, std::vector<std::string>{});
}

TEST(TelegrafImport, Errors) {
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"# only comments\n", "t.conf: no plugins, [agent] or [global_tags]"},
        {"[global_tags]\n[[inputs.Cpu]]\n", "t.conf: no plugins, [agent] or [global_tags]"},
        {"[inputs.cpu]\na = 1\na = 2\n", "t.conf: not valid TOML at line 3, column "},
        {"a = " + std::string(100000, '[') + std::string(100000, ']'),
         "t.conf: not valid TOML: nesting deeper than 256 levels"},
        {"[" +
             [] {
                 std::string s = "a";
                 for (int i = 0; i < 100000; ++i) s += ".a";
                 return s;
             }() +
             "]\n",
         "t.conf: not valid TOML: nesting deeper than 256 levels"},
    };
    for (const auto& [toml, error] : cases) {
        const std::string got =
            testing::error_text([&, &toml = toml] { convert_telegraf_file("t.conf", toml, options); });
        EXPECT_TRUE(got.starts_with(error)) << got;
    }
}

// Telegraf puts the environment in the text before reading it; the import reads the file as written,
// so a reference outside quotes is refused, and the error says it is the cause.
TEST(TelegrafImport, AReferenceOutsideQuotesIsNamedAsTheCause) {
    const std::string cause =
        " stands outside quotes: Telegraf puts the variable's value there before reading the file, the "
        "import reads the file as written)";
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"[agent]\ninterval = \"10s\"\n[[inputs.mem]]\n  name_suffix = \"${S}\"  # \"$X\"\n"
         "[[outputs.influxdb]]\n  urls = [\"http://x:${PORT}\"]\n  tagpass = { a = [\"${A}\"], b = ${B_TAGS} "
         "}\n",
         "(${B_TAGS}" + cause},
        {"[[inputs.net]]\nport = $PORT\n", "($PORT" + cause},
    };
    for (const auto& [toml, tail] : cases) {
        const std::string got =
            testing::error_text([&, &toml = toml] { convert_telegraf_file("t.conf", toml, options); });
        EXPECT_TRUE(got.starts_with("t.conf: not valid TOML at line ")) << got;
        EXPECT_TRUE(got.ends_with(tail)) << got;
    }
    // An error on a line whose references are all quoted, or in a comment, names none.
    for (const std::string toml :
         {"[[inputs.net]]\nport = \"${PORT}\" x\n", "[[inputs.net]]\nport = # ${PORT}\n"}) {
        const std::string got = testing::error_text([&] { convert_telegraf_file("t.conf", toml, options); });
        EXPECT_TRUE(got.starts_with("t.conf: not valid TOML at line 2")) << got;
        EXPECT_EQ(got.find("outside quotes"), std::string::npos) << got;
    }
}

TEST(TelegrafImport, CredentialsBecomeSecrets) {
    const spec::ImportOptions with_selector{"platform", "layers", json{{"matchLabels", {{"env", "prod"}}}},
                                            0};
    const spec::ImportedLayer layer = convert_telegraf_file(
        "telegraf.conf",
        "[[inputs.snmp]]\nagents = [\"udp://10.0.0.1:161\"]\ncommunity = \"s3cr3t-community\"\n"
        "[[outputs.influxdb]]\nurls = [\"http://admin:hunter2@influx:8086\"]\npassword = \"${INFLUX_PASS}\"\n"
        "[[outputs.influxdb_v2]]\ntoken = \"tok-123456\"\n[outputs.influxdb_v2.auth]\napi_key = 42\n"
        "token = \"\"\n",
        with_selector);
    for (const std::string clear : {"s3cr3t-community", "hunter2", "tok-123456", "INFLUX_PASS"}) {
        EXPECT_EQ(layer.text.find(clear), std::string::npos) << clear;
        for (const auto& [path, text] : layer.files) EXPECT_EQ(text.find(clear), std::string::npos) << path;
    }
    const std::vector<std::string> names = {
        "imported_telegraf_inputs_snmp_community",     "imported_telegraf_outputs_influxdb_password",
        "imported_telegraf_outputs_influxdb_urls_0",   "imported_telegraf_outputs_influxdb_v2_auth_api_key",
        "imported_telegraf_outputs_influxdb_v2_token",
    };
    EXPECT_EQ(layer.secrets, names);
    EXPECT_EQ(layer.warnings,
              (std::vector<std::string>{
                  "inputs.snmp: community (a value in the file) is now Secret "
                  "imported_telegraf_inputs_snmp_community: set its value",
                  "outputs.influxdb: password (a keystore or environment reference) is now Secret "
                  "imported_telegraf_outputs_influxdb_password: set its value",
                  "outputs.influxdb: urls.0 (a value in the file) is now Secret "
                  "imported_telegraf_outputs_influxdb_urls_0: set its value",
                  "outputs.influxdb_v2: auth.api_key (a value in the file) is now Secret "
                  "imported_telegraf_outputs_influxdb_v2_auth_api_key: set its value",
                  "outputs.influxdb_v2: token (a value in the file) is now Secret "
                  "imported_telegraf_outputs_influxdb_v2_token: set its value",
              }));
    const json in = spec_of(layer)["instances"];
    EXPECT_EQ(in["inputs.snmp"]["options"]["community"],
              (json{{"secretRef", "imported_telegraf_inputs_snmp_community"}}));
    EXPECT_EQ(in["outputs.influxdb_v2"]["options"]["auth"]["token"], "");
    ASSERT_EQ(layer.files.size(), names.size());
    EXPECT_EQ(layer.files[0].first, "secrets/imported_telegraf_inputs_snmp_community.toml");
    const json secret = spec::parse_spec_text(layer.files[0].second);
    EXPECT_EQ(secret["metadata"]["description"], "Credential imported from telegraf.conf");
    EXPECT_EQ(secret["spec"]["grant"], (json{{"matchLabels", {{"env", "prod"}}}}));
}

TEST(TelegrafImport, DirectoryWalk) {
    testing::TempHome home;
    home.write_file("conf/telegraf.conf", "[[outputs.file]]\n");
    home.write_file("conf/cpu.conf", "[[inputs.cpu]]\n");
    home.write_file("conf/telegraf.d/cpu.conf", "[[inputs.cpu]]\ntotalcpu = true\n");
    home.write_file("conf/telegraf.d/Mem.conf", "[[inputs.mem]]\n");
    home.write_file("conf/telegraf.d/deeper/disk.conf", "[[inputs.disk]]\n");
    home.write_file("conf/app.CONF", "[[inputs.x]]\n");
    home.write_file("conf/app.conf.bak", "[[inputs.x]]\n");
    home.write_file("conf/x.conf/inner.conf", "[[inputs.x]]\n");
    std::vector<spec::ImportedLayer> layers = import_telegraf_dir(home.path() / "conf", options);
    std::vector<std::pair<std::string, std::string>> got;
    for (const auto& layer : layers) got.emplace_back(layer.source, layer.path);
    EXPECT_EQ(got, (std::vector<std::pair<std::string, std::string>>{
                       {"cpu.conf", "layers/cpu.toml"},
                       {"telegraf.conf", "layers/telegraf.toml"},
                       {"telegraf.d/Mem.conf", "layers/mem.toml"},
                       {"telegraf.d/cpu.conf", "layers/cpu-2.toml"},
                   }));

    home.write_file("only/telegraf.d/a.conf", "[[inputs.cpu]]\n");
    EXPECT_EQ(import_telegraf_dir(home.path() / "only", options).at(0).source, "telegraf.d/a.conf");
    const fs::path single = home.write_file("single/telegraf.toml", "[[inputs.cpu]]\n");
    EXPECT_EQ(import_telegraf_dir(single, options).at(0).source, "telegraf.toml");
    EXPECT_EQ(testing::error_text([&] { import_telegraf_dir(home.path() / "missing", options); }),
              "no *.conf files in " + (home.path() / "missing").string());
    home.write_file("bad/a.conf", "\xff\xfe");
    EXPECT_EQ(testing::error_text([&] { import_telegraf_dir(home.path() / "bad", options); }),
              "reading " + (home.path() / "bad/a.conf").string() + ": stream did not contain valid UTF-8");

    // Secret names stay unique across the files of one import.
    home.write_file("creds/a.conf", "[[outputs.x]]\npassword = \"p1\"\n");
    home.write_file("creds/telegraf.d/a.conf", "[[outputs.x]]\npassword = \"p2\"\n");
    layers = import_telegraf_dir(home.path() / "creds", options);
    EXPECT_EQ(layers[0].secrets, std::vector<std::string>{"imported_a_outputs_x_password"});
    EXPECT_EQ(layers[1].secrets, std::vector<std::string>{"imported_a_outputs_x_password_2"});
}

TEST(TelegrafImport, LocalDuplicatesWarnForInputsOnly) {
    std::vector<spec::ImportedLayer> imported = {
        convert_telegraf_file("a.conf",
                              "[[inputs.cpu]]\n[[inputs.cpu]]\nalias = \"fast\"\n[[inputs.mem]]\n"
                              "[[outputs.file]]\n",
                              options)};
    const std::vector<spec::ImportedLayer> local = {
        convert_telegraf_file("l1.conf", "[[inputs.cpu]]\n[[outputs.file]]\n", options),
        convert_telegraf_file("l2.conf", "[[inputs.cpu]]\nalias = \"x\"\n", options),
        convert_telegraf_file("l3.conf", "[[inputs.disk]]\n", options),
    };
    EXPECT_EQ(warn_local_duplicates(imported, local), 2u);
    EXPECT_EQ(imported[0].warnings,
              (std::vector<std::string>{
                  "inputs.cpu: inputs.cpu is also in the local directory (l1.conf, l2.conf); side by side, "
                  "Telegraf runs both",
                  "inputs.cpu.fast: inputs.cpu is also in the local directory (l1.conf, l2.conf); side by "
                  "side, Telegraf runs both",
              }));
}

TEST(TelegrafImport, RealConfigs) {
    const fs::path root = testing::real_configs_dir();
    if (root.empty()) GTEST_SKIP() << "no real configurations on this machine";
    std::vector<fs::path> cases;
    for (const auto& entry : fs::directory_iterator(root / "telegraf")) cases.push_back(entry.path());
    std::sort(cases.begin(), cases.end());
    std::size_t layers_seen = 0;
    for (const fs::path& dir : cases) {
        std::vector<fs::path> inputs;
        if (fs::exists(dir / "telegraf.d"))
            inputs.push_back(dir);
        else
            for (const fs::path& file : testing::files_below(dir)) inputs.push_back(file);
        for (const fs::path& input : inputs) {
            std::vector<spec::ImportedLayer> layers;
            const std::string error =
                testing::error_text([&] { layers = import_telegraf_dir(input, options); });
            ASSERT_EQ(error, "(no error)") << input;
            EXPECT_EQ(testing::imported_layer_faults(layers, {"ciscodisco"}), std::vector<std::string>{})
                << input;
            layers_seen += layers.size();
        }
    }
    EXPECT_GT(layers_seen, 25u);
}

}  // namespace
}  // namespace cv::telegraf
