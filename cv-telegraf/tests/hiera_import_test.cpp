#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "cv-spec/text/spec_text.hpp"
#include "cv-telegraf/hiera.hpp"
#include "testing/error_text.hpp"
#include "testing/real_configs.hpp"
#include "testing/temp_home.hpp"

namespace cv::telegraf {
namespace {

using json = nlohmann::json;
namespace fs = std::filesystem;
using Captures = std::vector<std::pair<std::string, std::string>>;

const spec::HieraOptions hiera_options{"platform", "layers/hiera/", {{"datacenter", "dc"}}};

TEST(HieraPatterns, ParseAndMatch) {
    EXPECT_EQ(parse_path_pattern("nodes/%{trusted.certname}.yaml%{x"),
              (std::vector<PathPiece>{{false, "nodes/"}, {true, "trusted.certname"}, {false, ".yaml%{x"}}));
    EXPECT_EQ(parse_path_pattern("%{}a"), (std::vector<PathPiece>{{true, ""}, {false, "a"}}));
    struct Case {
        std::string pattern, text;
        bool matches;
        Captures captures;
    };
    const std::vector<Case> cases = {
        {"nodes/%{trusted.certname}.yaml", "nodes/web01.yaml", true, {{"trusted.certname", "web01"}}},
        {"*.yaml", "common.yaml", true, {}},
        {"*.yaml", "a/common.yaml", false, {}},
        {"%{a}-%{b}.yaml", "x-y-z.yaml", true, {{"a", "x"}, {"b", "y-z"}}},
        {"%{a}.yaml", ".yaml", false, {}},
        {"*/x.yaml", "a/x.yaml", true, {}},
        {"os/%{facts.os.family}.yaml", "os/Ünïcödé.yaml", true, {{"facts.os.family", "Ünïcödé"}}},
        {"%{a}%{b}", "éü", true, {{"a", "é"}, {"b", "ü"}}},
        {"a*b*c", "aXbYbZc", true, {}},
        {"a*b", "a/b", false, {}},
    };
    for (const Case& c : cases) {
        Captures got;
        EXPECT_EQ(match_path_pattern(parse_path_pattern(c.pattern), c.text, got), c.matches)
            << c.pattern << " " << c.text;
        EXPECT_EQ(got, c.captures) << c.pattern;
    }
    // Ten wildcards against 200 characters that never match: without remembering failed states
    // this would not end in the test's lifetime.
    Captures none;
    EXPECT_FALSE(
        match_path_pattern(parse_path_pattern("*a*a*a*a*a%{v}*a*a*a*b"), std::string(200, 'a'), none));
    EXPECT_TRUE(none.empty());
}

void write_hierarchy(const testing::TempHome& home) {
    home.write_file("h/hiera.yaml",
                    "version: 5\ndefaults: {datadir: data}\nhierarchy:\n"
                    "- {name: Per-node data, path: 'nodes/%{trusted.certname}.yaml'}\n"
                    "- {name: Remote, uri: 'http://x'}\n"
                    "- {name: Per-OS, paths: ['os/%{facts.OS}-x.yaml', 'os/%{facts.os.family}.yaml'], globs: "
                    "['os/*.yaml']}\n"
                    "- {name: Common data, path: common.yaml}\n");
    home.write_file("h/data/nodes/web01.yaml",
                    "telegraf::inputs: {cpu: [{percpu: true}], snmp: {community: s3cr3t}}\n"
                    "telegraf::interval: 10s\ntelegraf::ensure: present\nother::x: 1\n");
    home.write_file("h/data/nodes/web02.yaml",
                    "telegraf::inputs: {mem: {}}\ntelegraf::outputs: {file: {}}\n");
    home.write_file("h/data/os/Debian.yaml", "telegraf::global_tags: {os: debian}\n");
    home.write_file("h/data/os/bad-x.yaml", "telegraf::outputs: {file: {}}\n");
    home.write_file("h/data/common.yaml",
                    "telegraf::inputs: {disk: {}}\ntelegraf::global_tags: {env: prod}\n"
                    "lookup_options: {telegraf::outputs: {merge: {strategy: deep}}}\n");
    home.write_file("h/data/empty.yaml", "profile::x: 1\n");
}

TEST(HieraImport, LevelsFilesLabelsAndWarnings) {
    testing::TempHome home;
    write_hierarchy(home);
    const HieraImport result = convert_hiera(home.path() / "h", hiera_options);
    std::vector<std::tuple<std::string, std::string, std::string>> got;
    for (const auto& layer : result.layers) {
        const json document = spec::parse_spec_text(layer.text);
        got.emplace_back(layer.path, document["metadata"]["name"].get<std::string>(),
                         document["spec"]["precedence"].dump() + " " + document["spec"]["selector"].dump());
    }
    EXPECT_EQ(got, (std::vector<std::tuple<std::string, std::string, std::string>>{
                       {"layers/hiera/per-node-data/web01.toml", "hiera-per-node-data-web01",
                        "400 {\"matchLabels\":{\"host.name\":\"web01\"}}"},
                       {"layers/hiera/per-node-data/web02.toml", "hiera-per-node-data-web02",
                        "400 {\"matchLabels\":{\"host.name\":\"web02\"}}"},
                       {"layers/hiera/per-os/debian.toml", "hiera-per-os-debian",
                        "200 {\"matchLabels\":{\"os.family\":\"Debian\"}}"},
                       {"layers/hiera/common-data/common.toml", "hiera-common-data-common", "100 {}"},
                   }));
    EXPECT_EQ(
        result.warnings,
        (std::vector<std::string>{
            "level \"Remote\": only yaml_data with path, paths, glob or globs is imported; skipped",
            "data/os/bad-x.yaml: %{facts.OS} has no label key (use --fact facts.OS=LABEL); skipped",
            "telegraf::inputs is set at 2 levels with first-found lookup: in Puppet the most specific one "
            "replaces the others, as layers they add up; remove instances a more specific level drops with "
            "ensure = \"absent\"",
        }));
    const spec::ImportedLayer& web01 = result.layers[0];
    EXPECT_EQ(web01.source, "data/nodes/web01.yaml");
    EXPECT_EQ(web01.text.find("s3cr3t"), std::string::npos);
    for (const auto& [path, text] : web01.files) EXPECT_EQ(text.find("s3cr3t"), std::string::npos) << path;
    EXPECT_EQ(web01.warnings.at(0),
              "inputs.snmp: community (a value in the file) is now Secret "
              "hiera_per_node_data_web01_inputs_snmp_community: set its value");
    EXPECT_EQ(web01.secrets, std::vector<std::string>{"hiera_per_node_data_web01_inputs_snmp_community"});
    EXPECT_EQ(spec::parse_spec_text(web01.files.at(0).second)["spec"]["grant"],
              (json{{"matchLabels", {{"host.name", "web01"}}}}));
    EXPECT_EQ(web01.warnings.back(),
              "telegraf::ensure is not a Telegraf setting the import knows; not imported");
    const json spec = spec::parse_spec_text(web01.text)["spec"];
    EXPECT_EQ(spec["instances"]["settings.agent"]["options"], (json{{"interval", "10s"}}));
    EXPECT_EQ(spec["instances"]["inputs.cpu"]["options"], (json{{"percpu", true}}));
}

TEST(HieraImport, LabelKeysFromVariables) {
    testing::TempHome home;
    home.write_file(
        "h/hiera.yaml",
        "version: 5\nhierarchy:\n- {name: L, path: '%{::environment}/%{trusted.extensions.pp_role}/"
        "%{facts.networking.fqdn}/%{datacenter}/%{::datacenter}/%{ facts.x }.yaml'}\n");
    home.write_file("h/data/prod/web/w1.example/ams/ams2/y.yaml", "telegraf::inputs: {cpu: {}}\n");
    const HieraImport result = convert_hiera(home.path() / "h", hiera_options);
    ASSERT_EQ(result.layers.size(), 1u);
    EXPECT_EQ(spec::parse_spec_text(result.layers[0].text)["spec"]["selector"],
              (json{{"matchLabels",
                     {{"environment", "prod"},
                      {"pp_role", "web"},
                      {"host.name", "w1.example"},
                      {"dc", "ams2"},
                      {"x", "y"}}}}));
    EXPECT_EQ(result.layers[0].path, "layers/hiera/l/prod-web-w1.example-ams-ams2-y.toml");
}

TEST(HieraImport, Errors) {
    testing::TempHome home;
    const auto run = [&](const std::string& hiera, const std::string& data = "") {
        fs::remove_all(home.path() / "h");
        home.write_file("h/hiera.yaml", hiera);
        if (!data.empty()) home.write_file("h/data/common.yaml", data);
        return testing::error_text([&] { convert_hiera(home.path() / "h", hiera_options); });
    };
    const std::string dir = (home.path() / "h").string();
    const std::string level = "hierarchy: [{path: common.yaml}]\n";
    EXPECT_EQ(run("version: '5'\n" + level), "hiera.yaml: only Hiera 5 hierarchies are imported");
    EXPECT_EQ(run("version: 5.0\n" + level), "hiera.yaml: only Hiera 5 hierarchies are imported");
    EXPECT_EQ(run("version: 5\nhierarchy: []\n"), "hiera.yaml: no hierarchy");
    EXPECT_EQ(run("version: 5\n"), "hiera.yaml: no hierarchy");
    EXPECT_TRUE(run("version: [5\n").starts_with("hiera.yaml: not valid YAML: "));
    EXPECT_EQ(run("version: 5\n" + level, "a: 1\n"),
              "no data file of " + dir + "/hiera.yaml sets telegraf::*");
    EXPECT_EQ(run("version: 5\n" + level, "telegraf::inputs: {}\n"),
              "data/common.yaml: no plugins, [agent] or [global_tags]");
    EXPECT_TRUE(run("version: 5\n" + level, "telegraf::inputs: {cpu: {a: ~}}\n")
                    .starts_with("not representable as TOML"));
    EXPECT_TRUE(run("version: 5\n" + level, "a: [\n").starts_with("data/common.yaml: not valid YAML: "));
    fs::remove_all(home.path() / "h");
    EXPECT_EQ(testing::error_text([&] { convert_hiera(home.path() / "h", hiera_options); }),
              "reading " + dir + "/hiera.yaml: No such file or directory");
}

TEST(HieraImport, WalkEndsInLinkLoops) {
    testing::TempHome home;
    home.write_file("d/a/x.yaml", "");
    home.write_file("d/b.yml", "");
    home.write_file("d/c.txt", "");
    fs::create_directory_symlink("..", home.path() / "d/a/up");
    std::vector<fs::path> files;
    collect_yaml_files(home.path() / "d", home.path() / "d", files);
    EXPECT_EQ(files, (std::vector<fs::path>{"a/x.yaml", "b.yml"}));
}

TEST(HieraImport, RealConfigs) {
    const fs::path root = testing::real_configs_dir();
    if (root.empty()) GTEST_SKIP() << "no real configurations on this machine";
    const std::map<std::string, std::string> failures = {
        {"puppet-telegraf-module", "no data file of "},
        {"puppet-telegraf-spec-hiera3", "hiera.yaml: only Hiera 5 hierarchies are imported"},
    };
    std::size_t layers_seen = 0;
    for (const auto& entry : fs::directory_iterator(root / "hiera")) {
        const std::string name = entry.path().filename().string();
        HieraImport result;
        const std::string error =
            testing::error_text([&] { result = convert_hiera(entry.path(), hiera_options); });
        if (const auto it = failures.find(name); it != failures.end()) {
            EXPECT_TRUE(error.starts_with(it->second)) << name << ": " << error;
            continue;
        }
        ASSERT_EQ(error, "(no error)") << name;
        EXPECT_EQ(testing::imported_layer_faults(result.layers, {"password = \"telegraf\""}),
                  std::vector<std::string>{})
            << name;
        layers_seen += result.layers.size();
    }
    EXPECT_EQ(layers_seen, 4u);
}

}  // namespace
}  // namespace cv::telegraf
