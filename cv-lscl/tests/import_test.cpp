/*
 * Runs the Logstash importer on small configurations and checks the layers it returns: instance
 * keys, options, warnings, secrets and errors. The text is first written to a temporary home and
 * imported from disk, so file names and directory listing take part in the result. The produced
 * layer text is then parsed back to JSON, which means the option checks cover what a reader of the
 * layer would get. Tests share no state, as each creates its own home.
 */
#include "cv-lscl/import.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-spec/text/spec_text.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_home.hpp"

namespace cv::lscl {
namespace {

using json = nlohmann::json;

spec::ImportOptions opts() {
    return {"platform", "layers", std::nullopt, 0};
}

// at() throws when a level is absent, so a layer without instances fails the test instead of
// yielding null. The result is a copy because the parsed document is a temporary.
json instances_of(const spec::ImportedLayer& layer) {
    return spec::parse_spec_text(layer.text).at("spec").at("instances");
}

// The name matters beyond the write: errors begin with it ("bad.conf: ...") and its stem becomes
// part of Secret names (out.conf gives imported_out_...).
std::vector<spec::ImportedLayer> import_text(const testing::TempHome& home, std::string name,
                                             std::string text, bool escapes = false) {
    return import_logstash_path(home.write_file(name, text), opts(), escapes);
}

TEST(LogstashImport, KeysConditionsAndOrder) {
    testing::TempHome home;
    // The ids cover each way a key is settled. The first grok has no id and takes its plugin name,
    // so the explicit id "grok" after it collides and becomes grok-2. "My Grok!" is reduced to
    // my-grok, the reserved corvalith-main gets the prefix c_, and "***" has no usable character
    // left, so the plugin name mutate stands in.
    const auto layers = import_text(
        home, "p.conf",
        "input { file { path => \"/a\" } if [x] { tcp { port => 1 } } }\n"
        "filter {\n"
        "  grok { match => { \"message\" => \"%{X}\" } }\n"
        "  grok { id => grok }\n"
        "  if [type] == 1 { mutate { id => \"My Grok!\" } } else if [b] { x_1 { } } else { drop { } }\n"
        "  mutate { id => \"corvalith-main\" }\n"
        "  mutate { id => \"***\" }\n"
        "  Bad-Name { }\n"
        "}\n"
        "output { file { path => \"/b\" when => \"old\" } }\n");
    // Must stop the test here, since layers[0] below would be out of bounds on an empty result.
    ASSERT_EQ(layers.size(), 1u);
    const auto& layer = layers[0];
    EXPECT_EQ(
        layer.warnings,
        (std::vector<std::string>{
            "input.tcp.tcp: inputs take no condition; [x] dropped",
            "filter grok id grok: renamed to grok-2 (ids are [a-z0-9_-], unique; corvalith* is reserved)",
            "filter mutate id My Grok!: renamed to my-grok (ids are [a-z0-9_-], unique; corvalith* is "
            "reserved)",
            "filter mutate id corvalith-main: renamed to c_corvalith-main (ids are [a-z0-9_-], unique; "
            "corvalith* is reserved)",
            "filter mutate id ***: renamed to mutate (ids are [a-z0-9_-], unique; corvalith* is reserved)",
            "filter plugin Bad-Name: not a plugin name Corvalith keys; skipped",
        }));
    const json in = instances_of(layer);
    EXPECT_EQ(in["input.file.file"]["options"], (json{{"path", "/a"}}));
    // Ids are unique across sections: the file input already holds "file", so the file output
    // becomes file-2. Its options are compared whole, which also shows that outputs carry no order
    // and that a plugin's own "when" option passes through.
    EXPECT_EQ(in["output.file.file-2"]["options"], (json{{"path", "/b"}, {"when", "old"}}));
    EXPECT_EQ(in["filter.grok.grok"]["options"]["order"], 0);
    // Filter order rises in steps of 10 in source order and keeps counting inside branches: grok
    // 0, grok-2 10, my-grok 20, x_1 30.
    EXPECT_EQ(in["filter.grok.grok-2"]["options"]["order"], 10);
    EXPECT_EQ(in["filter.mutate.my-grok"]["options"], (json{{"order", 20}, {"when", "[type] == 1"}}));
    // Branches are flattened, so a later clause must carry the negation of the earlier ones to
    // stay exclusive. The else has only negations. Each condition is put in parentheses so that
    // its own operators cannot regroup with the added "and".
    EXPECT_EQ(in["filter.x_1.x_1"]["options"], (json{{"order", 30}, {"when", "!([type] == 1) and ([b])"}}));
    EXPECT_EQ(in["filter.drop.drop"]["options"]["when"], "!([type] == 1) and !([b])");
    EXPECT_TRUE(in.contains("filter.mutate.c_corvalith-main"));
    EXPECT_TRUE(in.contains("filter.mutate.mutate"));
}

TEST(LogstashImport, Values) {
    testing::TempHome home;
    // Repeated options are folded into one value according to the kind of the first: two strings
    // make an array, an array takes the later string as an item, and a string followed by an array
    // keeps that array nested. Hashes merge their keys, and an equal repeat collapses to a single
    // value.
    const auto layers = import_text(home, "v.conf",
                                    "filter { x1 {\n"
                                    "  add_tag => \"a\" add_tag => \"b\"\n"
                                    "  arr => [\"a\"] arr => \"b\"\n"
                                    "  str => \"a\" str => [\"b\"]\n"
                                    "  same => \"a\" same => \"a\"\n"
                                    "  n1 => 1 n1 => 1.0\n"
                                    "  h => { a1 => 1 } h => { b1 => 2 }\n"
                                    "  codec => json { charset => \"UTF-8\" }\n"
                                    "  nums => [7, -3, 2.50, 99999999999999999999, -0]\n"
                                    "  flags => [true, false, True]\n"
                                    "  esc => \"a\\nb\"\n"
                                    "  note => \"x @{corvalith.y}\"\n"
                                    "} }\n");
    const json o = instances_of(layers[0])["filter.x1.x1"]["options"];
    EXPECT_EQ(o["add_tag"], json::array({"a", "b"}));
    EXPECT_EQ(o["arr"], json::array({"a", "b"}));
    EXPECT_EQ(o["str"], json::array({"a", json::array({"b"})}));
    EXPECT_EQ(o["same"], "a");
    // Numbers are told apart by more than their value here: 1 and 1.0 are kept as two items and
    // not folded like the equal strings above.
    EXPECT_EQ(o["n1"], json::array({1, 1.0}));
    EXPECT_EQ(o["h"], (json{{"a1", 1}, {"b1", 2}}));
    EXPECT_EQ(o["codec"], (json{{"json", {{"charset", "UTF-8"}}}}));
    // 99999999999999999999 does not fit in 64 bits, so it arrives as the floating-point value
    // 1e20. JSON numbers compare by value, so this check does not tell an integer 0 from a
    // floating one.
    EXPECT_EQ(o["nums"], json::array({7, -3, 2.5, 1e20, 0}));
    // Only the lowercase words become booleans; "True" stays a string.
    EXPECT_EQ(o["flags"], json::array({true, false, "True"}));
    // Without escapes the backslash and the n remain two characters; the import with escapes below
    // turns them into one line feed, and unescapes hash keys as well.
    EXPECT_EQ(o["esc"], "a\\nb");
    EXPECT_EQ(layers[0].warnings,
              std::vector<std::string>{"filter.x1.x1: option note holds the reserved text @{corvalith"});
    const auto escaped =
        import_text(home, "e.conf", "filter { x1 { esc => \"a\\nb\" h => { \"k\\\"k\" => 1 } } }", true);
    const json e = instances_of(escaped[0])["filter.x1.x1"]["options"];
    EXPECT_EQ(e["esc"], "a\nb");
    EXPECT_TRUE(e["h"].contains("k\"k"));
}

TEST(LogstashImport, DirectoryAndErrors) {
    testing::TempHome home;
    // The two garbage files would fail to parse if they were read, so the import succeeding proves
    // that names ending in "~" and subdirectories are passed over. The extension is no filter:
    // a.txt is imported too.
    home.write_file("d/a.conf", "filter { mutate { } }");
    home.write_file("d/b.conf", "filter { mutate { } }");
    home.write_file("d/a.txt", "output { stdout { } }");
    home.write_file("d/c.conf~", "garbage");
    home.write_file("d/sub/x.conf", "garbage");
    const auto layers = import_logstash_path(home.path() / "d", opts(), false);
    ASSERT_EQ(layers.size(), 3u);
    EXPECT_EQ(layers[0].source, "a.conf");
    EXPECT_EQ(layers[1].source, "a.txt");
    EXPECT_EQ(layers[2].source, "b.conf");
    EXPECT_EQ(layers[0].path, "layers/a.toml");
    EXPECT_EQ(layers[1].path, "layers/a-2.toml");  // same stem: made unique
    // Ids and filter order run on across the files of a directory: a.conf took mutate and order 0,
    // so the same plugin in b.conf gets mutate-2 and 10.
    EXPECT_EQ(instances_of(layers[2])["filter.mutate.mutate-2"]["options"]["order"], 10);

    // A file with only a comment parses, yet it is refused because it would give a layer without
    // instances.
    home.write_file("e/only.conf", "# nothing\n");
    EXPECT_EQ(testing::error_text([&] { import_logstash_path(home.path() / "e", opts(), false); }),
              "only.conf: no plugins");
    home.write_file("f/x~", "");
    EXPECT_EQ(testing::error_text([&] { import_logstash_path(home.path() / "f", opts(), false); }),
              (home.path() / "f").string() + ": no config files");
    EXPECT_EQ(testing::error_text([&] { import_logstash_path(home.path() / "nope", opts(), false); }),
              "reading " + (home.path() / "nope").string() + ": No such file or directory");
    try {
        import_text(home, "bad.conf", "input {\n  x { a => b }\n}");
        FAIL();
    } catch (const spec::ParseError& e) {
        // The parser's error reaches the caller as spec::ParseError with its line kept and the
        // file name put in front. The value b fails because a bareword needs more than one
        // character.
        EXPECT_EQ(e.line(), 2u);
        EXPECT_TRUE(std::string(e.what()).starts_with("bad.conf: Expected one of ")) << e.what();
    }
}

TEST(LogstashImport, Credentials) {
    testing::TempHome home;
    const auto layers =
        import_text(home, "out.conf",
                    "output { elasticsearch { user => \"elastic\" password => \"changeme\"\n"
                    "  hosts => [\"https://elastic:changeme@es:9200\"] ssl_key_passphrase => \"${P}\" } }");
    const auto& layer = layers[0];
    // Searches the whole text, so a copy of the password left in any option, including the one
    // inside the hosts URL, would be found.
    EXPECT_EQ(layer.text.find("changeme"), std::string::npos);
    const json o = instances_of(layer)["output.elasticsearch.elasticsearch"]["options"];
    EXPECT_EQ(o["password"],
              (json{{"secretRef", "imported_out_output_elasticsearch_elasticsearch_password"}}));
    // Array items are replaced one by one, with the index closing the name: file stem, section,
    // plugin, id, option, then 0.
    EXPECT_EQ(o["hosts"][0],
              (json{{"secretRef", "imported_out_output_elasticsearch_elasticsearch_hosts_0"}}));
    EXPECT_EQ(o["user"], "elastic");
    // Three values moved out: password, hosts item 0 and ssl_key_passphrase. The last held only
    // the reference ${P}, so the warning below asks for its value to be set.
    EXPECT_EQ(layer.secrets.size(), 3u);
    EXPECT_EQ(layer.files.size(), 3u);
    EXPECT_NE(
        std::find(
            layer.warnings.begin(), layer.warnings.end(),
            "output.elasticsearch.elasticsearch: ssl_key_passphrase (a keystore or environment reference) "
            "is now Secret imported_out_output_elasticsearch_elasticsearch_ssl_key_passphrase: set its "
            "value"),
        layer.warnings.end());
}

}  // namespace
}  // namespace cv::lscl
