/*
 * Writes small Vector configurations to a temporary folder, imports them and compares the layers
 * with exact expected values. import_vector_config takes a path, so even a one-file case goes
 * through disk and its file suffix takes part in the test. Component options are checked by
 * parsing the layer text back into JSON; warnings, instance keys, sources and paths are read from
 * the layer itself. Input that must fail is compared by error message. The cases lead from a
 * single file, through id rewriting and details of the text formats, to a directory with component
 * subdirectories.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-alloy/import.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_home.hpp"

namespace cv::alloy {
namespace {

using json = nlohmann::json;

spec::ImportOptions vector_opts() {
    return {"platform", "layers", std::nullopt, 0};
}

// Goes through the layer's text, so the tests see what survives being written and parsed back.
json vector_instances_of(const spec::ImportedLayer& layer) {
    return spec::parse_spec_text(layer.text).at("spec").at("instances");
}

// Within a kind, components are taken in byte order of their names, not in file order: ---, A, My
// Logs, a, corvalith. A therefore reaches the id a first, and the source really called a becomes
// a_2. Hyphens are allowed in ids, yet a name of nothing but hyphens ends as c_.
TEST(VectorImport, ComponentsIdsAndInputs) {
    testing::TempHome home;
    const auto layers =
        import_vector_config(home.write_file("vector.toml",
                                             "data_dir = \"/var/lib/vector\"\n"
                                             "[api]\nenabled = true\n"
                                             "[sources.\"My Logs\"]\ntype = \"file\"\n"
                                             "[sources.A]\ntype = \"file\"\n"
                                             "[sources.a]\ntype = \"file\"\n"
                                             "[sources.corvalith]\ntype = \"stdin\"\n"
                                             "[sources.\"---\"]\ntype = \"stdin\"\n"
                                             "[transforms.t]\ntype = \"remap\"\ninputs = \"My Logs\"\n"
                                             "[transforms.u]\ntype = \"Remap\"\n"
                                             "[transforms.v]\ntype = 5\n"
                                             "[sinks.s]\ntype = \"console\"\n"
                                             "inputs = [\"A\", \"a\", \"My Logs.errors\", \"route.x\", 3]\n"
                                             "when = 1979-05-27T07:32:00Z\n"),
                             vector_opts());
    ASSERT_EQ(layers.size(), 1u);
    // Types are matched by case, so Remap is unknown, and a type that is the number 5 counts as
    // none.
    EXPECT_EQ(
        layers[0].warnings,
        (std::vector<std::string>{
            "top-level api is not imported",
            "sources.---: renamed to c_ (component ids are [a-z0-9_-]; corvalith* is reserved)",
            "sources.A: renamed to a (component ids are [a-z0-9_-]; corvalith* is reserved)",
            "sources.My Logs: renamed to my-logs (component ids are [a-z0-9_-]; corvalith* is reserved)",
            "sources.a: renamed to a_2 (component ids are [a-z0-9_-]; corvalith* is reserved)",
            "sources.corvalith: renamed to c_corvalith (component ids are [a-z0-9_-]; corvalith* is "
            "reserved)",
            "transforms.u: type Remap not supported; skipped",
            "transforms.v has no type; skipped",
        }));
    const json in = vector_instances_of(layers[0]);
    // Equality on the whole table shows that data_dir alone was taken and nothing of api.
    EXPECT_EQ(in["settings.global"]["options"], (json{{"data_dir", "/var/lib/vector"}}));
    EXPECT_TRUE(in.contains("sources.file.a") && in.contains("sources.file.a_2") &&
                in.contains("sources.file.my-logs"));
    EXPECT_TRUE(in.contains("sources.stdin.c_") && in.contains("sources.stdin.c_corvalith"));
    // A single string in inputs becomes a one-item list, and it follows the rename of its source.
    EXPECT_EQ(in["transforms.remap.t"]["options"]["inputs"], json::array({"my-logs"}));
    // In "My Logs.errors" just the part that names the component is rewritten; the output name
    // after the dot stays. route matches no component and 3 is no string, so both pass through
    // unchanged.
    EXPECT_EQ(in["sinks.console.s"]["options"]["inputs"],
              json::array({"a", "a_2", "my-logs.errors", "route.x", 3}));
    // TOML has a date-time type and JSON has none, so the value arrives as a string.
    EXPECT_EQ(in["sinks.console.s"]["options"]["when"], "1979-05-27T07:32:00Z");
    EXPECT_EQ(layers[0].path, "layers/vector.toml");
}

// The third row puts the clash across kinds. inputs name a component by its id alone, so a source
// and a transform cannot share one: the source keeps a and the transform becomes a_2.
TEST(VectorImport, IdsMadeUnique) {
    // Ids that sanitise alike keep both components; references follow each to its own final id.
    testing::TempHome home;
    const struct {
        std::string components;
        std::vector<std::string> keys;
        json inputs;
    } cases[] = {
        {"[sources.A]\ntype = \"file\"\n[sources.a]\ntype = \"file\"\n",
         {"sinks.console.out", "sources.file.a", "sources.file.a_2"},
         json::array({"a", "a_2"})},
        {"[sources.\"x y\"]\ntype = \"file\"\n[sources.x-y]\ntype = \"file\"\n",
         {"sinks.console.out", "sources.file.x-y", "sources.file.x-y_2"},
         json::array({"x-y", "x-y_2"})},
        {"[sources.A]\ntype = \"file\"\n[transforms.a]\ntype = \"remap\"\n",
         {"sinks.console.out", "sources.file.a", "transforms.remap.a_2"},
         json::array({"a", "a_2"})},
    };
    for (const auto& c : cases) {
        // The ids as the file spells them are worked out from the expected result: x-y marks the
        // second row, whose sources are "x y" and "x-y"; the other rows use A and a. A new row
        // with other ids needs a change here.
        const std::string first = c.inputs[0] == "x-y" ? "x y" : "A";
        const std::string second = c.inputs[0] == "x-y" ? "x-y" : "a";
        const auto layers = import_vector_config(
            home.write_file("ids.toml", c.components + "[sinks.out]\ntype = \"console\"\ninputs = [\"" +
                                            first + "\", \"" + second + "\"]\n"),
            vector_opts());
        EXPECT_EQ(layers[0].instances, c.keys) << c.components;
        EXPECT_EQ(vector_instances_of(layers[0])["sinks.console.out"]["options"]["inputs"], c.inputs)
            << c.components;
    }
}

// !!str with nothing after it is an empty string and not null, so b tests the same rule as the
// quoted "" of a.
TEST(VectorImport, AnEmptyTypeIsNoType) {
    // The type is a piece of the instance key; an empty one would give a key such as "sources..a".
    testing::TempHome home;
    const auto layers = import_vector_config(home.write_file("v.yaml",
                                                             "sources:\n  a:\n    type: \"\"\n"
                                                             "  b:\n    type: !!str\n"
                                                             "sinks:\n  c:\n    type: console\n"
                                                             "    inputs: [a, b]\n"),
                                             vector_opts());
    ASSERT_EQ(layers.size(), 1u);
    EXPECT_EQ(layers[0].warnings,
              (std::vector<std::string>{"sources.a has no type; skipped", "sources.b has no type; skipped"}));
    // The sink is kept although both components in its inputs were skipped.
    EXPECT_EQ(layers[0].instances, std::vector<std::string>{"sinks.console.c"});
    // With its one component skipped nothing is left to import, and that is an error, not an empty
    // layer.
    EXPECT_EQ(testing::error_text([&] {
                  import_vector_config(home.write_file("only.yaml", "sources:\n  a:\n    type: ''\n"),
                                       vector_opts());
              }),
              "only.yaml: no components or global options");
}

// The first two rows show that a .conf file may hold YAML and that the case of the suffix does not
// matter. The rows with 100000 brackets guard the depth limit: without one, a recursive parser
// could use up the stack and end the whole test program.
TEST(VectorImport, Formats) {
    testing::TempHome home;
    const struct {
        std::string name;
        std::string text;
        std::string result;  // "(no error)" or the error
    } cases[] = {
        {"vector.conf", "sources:\n  in:\n    type: stdin\n", "(no error)"},
        {"Vector.TOML", "[sources.in]\ntype = \"stdin\"\n", "(no error)"},
        {"v.json", "{\"sources\": {\"in\": {\"type\": \"stdin\"}}}", "(no error)"},
        {"v.json", "[1]", "v.json: the top level is not a table"},
        {"v.yaml", "# only\n", "v.yaml: no components or global options"},
        {"v.yaml", "a: 1\na: 2\n", "v.yaml: not valid YAML: repeated key \"a\" at line 2, column 1"},
        {"v.yaml", "a: 1\n---\nb: 2\n",
         "v.yaml: not valid YAML: a second document at line 3, column 1; one document is read"},
        // A "," no node takes: the YAML library would start empty documents there for ever.
        {"v.yaml", ",", "v.yaml: not valid YAML: unexpected \",\" at line 1, column 1"},
        {"v.yaml", "- in\n,\n", "v.yaml: not valid YAML: unexpected \",\" at line 2, column 1"},
        {"v.yaml", "--- ,", "v.yaml: not valid YAML: unexpected \",\" at line 1, column 5"},
        {"v.toml", "a = \n", "v.toml: not valid TOML at line 1, column 5: "},
        {"v.json", "{\"a\": }", "v.json: not valid JSON: "},
        // A number beyond a double is refused as the rest of bad JSON is, not thrown past the reader.
        {"v.json", "{\"a\":\n 1e400}", "v.json: not valid JSON: number overflow parsing '1e400'"},
        {"v.yaml", std::string(100000, '[') + std::string(100000, ']'),
         "v.yaml: not valid YAML: nesting deeper than 256 levels"},
        {"v.json", std::string(100000, '[') + std::string(100000, ']'),
         "v.json: not valid JSON: nesting deeper than 256 levels"},
        {"v.toml", "a = " + std::string(100000, '[') + std::string(100000, ']'),
         "v.toml: not valid TOML: nesting deeper than 256 levels"},
    };
    for (const auto& c : cases) {
        const auto path = home.write_file("f/" + c.name, c.text);
        const std::string got = testing::error_text([&] { import_vector_config(path, vector_opts()); });
        // Compares the start only, so rows that end in a colon leave the rest of the message, the
        // parser's own wording, open.
        EXPECT_TRUE(got.starts_with(c.result)) << c.name << ": " << got;
        // Several rows share a name such as v.yaml; removing the file lets the next row start
        // without it.
        std::filesystem::remove(path);
    }
}

// In x its own key beats the merged one, so n is 2 and not the 1 of base, while q comes over still
// as a string. y merges the same table through a list of one alias.
TEST(VectorImport, Yaml) {
    testing::TempHome home;
    const auto layers = import_vector_config(
        home.write_file("v.yml",
                        "base: &b\n  type: file\n  n: 1\n  q: '1'\n"
                        "sources:\n  x:\n    <<: *b\n    n: 2\n"
                        "  y:\n    <<: [*b]\n    include: [true, 0x1F, 0o17, 1.5, !!str 3, \"4\", null]\n"),
        vector_opts());
    const json in = vector_instances_of(layers[0]);
    // type is absent from the options because it has become the middle part of the key.
    EXPECT_EQ(in["sources.file.x"]["options"], (json{{"n", 2}, {"q", "1"}}));
    // base is no component kind, so the table that carries the anchor ends up among the global
    // options, with type as an ordinary value.
    EXPECT_EQ(in["settings.global"]["options"]["base"], (json{{"n", 1}, {"q", "1"}, {"type", "file"}}));
    // 0x1F is 31 and 0o17 is 15. The !!str tag makes the bare 3 a string, and null is left out of
    // the list, since TOML has no null.
    EXPECT_EQ(in["sources.file.y"]["options"]["include"], json::array({true, 31, 15, 1.5, "3", "4"}));
    // Every value that TOML cannot hold is a warning of the layer's check, never a crash.
    std::string laughs = "a0: &a0 [x, x, x, x, x, x, x, x, x, x]\n";
    // Every new list holds ten aliases of the one before, so sizes grow tenfold: a0 stands for 10
    // scalars, a1 for 100 and a7 for 100000000. The text itself stays below a kilobyte. a5 alone
    // expands to 1000000 scalars, so the limit is passed long before a7 would fill the memory.
    for (int i = 1; i < 8; ++i)
        laughs += "a" + std::to_string(i) + ": &a" + std::to_string(i) + " [*a" + std::to_string(i - 1) +
                  ", *a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" +
                  std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) +
                  ", *a" + std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + ", *a" +
                  std::to_string(i - 1) + ", *a" + std::to_string(i - 1) + "]\n";
    EXPECT_EQ(
        testing::error_text([&] { import_vector_config(home.write_file("l.yaml", laughs), vector_opts()); }),
        "l.yaml: not valid YAML: more than 1000000 values after expanding aliases");
}

// Vector puts the environment in the text before it reads YAML: a plain option that is one whole
// reference reads as its default where that is a number or a switch, and a warning names it; one with
// no default is kept as written with a warning; a quoted one, or one whose default is a text, stays
// as written without a word.
TEST(VectorImport, PlainReferencesReadAsVectorReadsThem) {
    testing::TempHome home;
    home.write_file("conf/sinks/out.yaml",
                    "type: kafka\ninputs: [in]\nbatch:\n  max_events: ${MAX_EVENTS:-500}\n"
                    "acknowledgements:\n  enabled: ${ACKS:-true}\nratio: ${RATIO-0.5}\n"
                    "topic: ${TOPIC}\nkey: '${KEY:-7}'\nhost: ${HOST:-kafka:9092}\n");
    const auto layers = import_vector_config(home.path() / "conf", vector_opts());
    ASSERT_EQ(layers.size(), 1u);
    const json out = vector_instances_of(layers[0])["sinks.kafka.out"]["options"];
    // Compared as a number: had the default stayed the string "500", this would not be equal.
    EXPECT_EQ(out["batch"]["max_events"], 500);
    EXPECT_EQ(out["acknowledgements"]["enabled"], true);
    // This default follows "-" and not ":-"; both forms are read.
    EXPECT_EQ(out["ratio"], 0.5);
    EXPECT_EQ(out["topic"], "${TOPIC}");
    EXPECT_EQ(out["key"], "${KEY:-7}");
    EXPECT_EQ(out["host"], "${HOST:-kafka:9092}");
    const std::vector<std::string> named = {
        "sinks/out.yaml: ${MAX_EVENTS:-500} at line 4, column 15 is read as its default, 500",
        "sinks/out.yaml: ${ACKS:-true} at line 6, column 12 is read as its default, true",
        "sinks/out.yaml: ${RATIO-0.5} at line 7, column 8 is read as its default, 0.5",
        "sinks/out.yaml: ${TOPIC} at line 8, column 8 has no default; kept as written"};
    // Looks the warnings up one by one, which leaves their order open, and prints the whole list
    // when one is absent.
    for (const std::string& warning : named)
        EXPECT_NE(std::find(layers[0].warnings.begin(), layers[0].warnings.end(), warning),
                  layers[0].warnings.end())
            << warning << "\n"
            << json(layers[0].warnings).dump(1);
    // The lookups above would not notice extra warnings, so this loop makes sure that the quoted
    // KEY and the text default of HOST go unmentioned.
    for (const std::string& warning : layers[0].warnings) {
        EXPECT_EQ(warning.find("KEY"), std::string::npos) << warning;
        EXPECT_EQ(warning.find("HOST"), std::string::npos) << warning;
    }
}

// Top-level files give one layer apiece, and the components of all subdirectories share one more,
// named conf.d after the folder. notes.toml.bak and .toml hold a lone x, which is not valid TOML,
// so reading either as such would fail the import.
TEST(VectorImport, Directory) {
    testing::TempHome home;
    home.write_file("conf/conf.toml", "[sources.in]\ntype = \"stdin\"\n");
    home.write_file("conf/B.yaml", "data_dir: /x\n");
    home.write_file("conf/notes.toml.bak", "x");
    home.write_file("conf/.toml", "x");
    home.write_file("conf/sources/app.toml", "type = \"file\"\n");
    home.write_file("conf/sources/app.yaml", "type: stdin\n");
    home.write_file("conf/sources/x.yaml", "");
    home.write_file("conf/sinks/out.json", "{\"type\": \"console\", \"inputs\": [\"app\"]}");
    const auto layers = import_vector_config(home.path() / "conf", vector_opts());
    // The checks below index up to layers[2], so a wrong count has to stop the test here.
    ASSERT_EQ(layers.size(), 3u);
    // A capital letter sorts before the small ones in byte order. B.yaml has no component; its
    // global option is enough to make a layer.
    EXPECT_EQ(layers[0].source, "B.yaml");
    EXPECT_EQ(layers[1].source, "conf.toml");
    EXPECT_EQ(layers[2].source, "conf.d");
    EXPECT_EQ(layers[1].path, "layers/conf.toml");
    // conf.toml has already taken layers/conf.toml, so the layer of the subdirectories, whose stem
    // is conf as well, gets the suffix -2.
    EXPECT_EQ(layers[2].path, "layers/conf-2.toml");
    // Both app files stand for the id app. app.toml is read first and app.yaml then replaces it,
    // which is why the key below says stdin and not file. The empty x.yaml counts as a component
    // without a type: it costs a warning, not the import.
    EXPECT_EQ(layers[2].warnings,
              (std::vector<std::string>{"sources/app.yaml: replaces the component read from sources/app.toml",
                                        "sources.x has no type; skipped"}));
    const json in = vector_instances_of(layers[2]);
    EXPECT_TRUE(in.contains("sources.stdin.app"));
    EXPECT_TRUE(in.contains("sinks.console.out"));
    // The last suffix is .bak, so the folder counts as having no configuration. A path that does
    // not exist gives a different error, below.
    home.write_file("empty/a.toml.bak", "");
    EXPECT_EQ(testing::error_text([&] { import_vector_config(home.path() / "empty", vector_opts()); }),
              "no Vector config files in " + (home.path() / "empty").string());
    EXPECT_EQ(testing::error_text([&] { import_vector_config(home.path() / "none", vector_opts()); }),
              "reading " + (home.path() / "none").string() + ": No such file or directory");
}

}  // namespace
}  // namespace cv::alloy
