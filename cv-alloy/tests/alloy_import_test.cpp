/*
 * Runs short Alloy texts through the importer and the writer and compares the results with exact
 * expected values. The conversion cases pass a literal to convert_alloy_config, then read
 * warnings, instances and secrets from the returned layer and the options from its text, parsed
 * back into JSON. Failing input is checked through the message of the thrown error. The directory
 * case needs real files and makes them in a temporary folder. The last case bypasses layers: it
 * parses a document and writes it out again.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-alloy/import.hpp"
#include "cv-alloy/writer.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_home.hpp"

namespace cv::alloy {
namespace {

using json = nlohmann::json;

spec::ImportOptions opts() {
    return {"platform", "layers", std::nullopt, 10};
}

// at() throws on a missing key, so a layer without spec.instances ends the test with an exception
// instead of comparing as null.
json instances_of(const spec::ImportedLayer& layer) {
    return spec::parse_spec_text(layer.text).at("spec").at("instances");
}

// Labels are settled in source order, and the first to reach a name keeps it. Default is lowered
// to default, so the later default, valid by itself, becomes default_2. The leading U+00DC is two
// bytes in UTF-8 but turns into one underscore, giving _x.
TEST(AlloyImport, KeysAndTopLevelWarnings) {
    const auto layer = convert_alloy_config("cfg.alloy",
                                            "x = 1\n"
                                            "logging { level = \"info\" }\n"
                                            "import.file \"m\" { filename = \"a\" }\n"
                                            "foo \"x\" { }\n"
                                            "prometheus.scrape \"Default\" { }\n"
                                            "prometheus.scrape \"default\" { }\n"
                                            "prometheus.scrape \"corvalith_main\" { }\n"
                                            "prometheus.scrape \"\u00dcx\" { }\n",
                                            opts());
    // The list is compared whole, so order counts and an extra warning fails the test. The block
    // foo "x" is neither here nor among the instances: it is dropped without a message.
    EXPECT_EQ(
        layer.warnings,
        (std::vector<std::string>{
            "top-level attribute x: not imported",
            "logging block: local config, not imported",
            "import.file.m: modules and local config are not imported",
            "prometheus.scrape.Default: renamed to prometheus.scrape.default (labels of instance keys are "
            "[a-z_][a-z0-9_]*, corvalith* is reserved)",
            "prometheus.scrape.default: renamed to prometheus.scrape.default_2 (labels of instance keys are "
            "[a-z_][a-z0-9_]*, corvalith* is reserved)",
            "prometheus.scrape.corvalith_main: renamed to prometheus.scrape.c_corvalith_main (labels of "
            "instance keys are [a-z_][a-z0-9_]*, corvalith* is reserved)",
            "prometheus.scrape.\u00dcx: renamed to prometheus.scrape._x (labels of instance keys are "
            "[a-z_][a-z0-9_]*, corvalith* is reserved)",
        }));
    // Instances come in byte order, not source order: "_" (0x5F) sorts before "c", so the block
    // written last is listed first.
    EXPECT_EQ(layer.instances,
              (std::vector<std::string>{"prometheus.scrape._x", "prometheus.scrape.c_corvalith_main",
                                        "prometheus.scrape.default", "prometheus.scrape.default_2"}));
    EXPECT_EQ(layer.path, "layers/cfg.toml");
    const json doc = spec::parse_spec_text(layer.text);
    EXPECT_EQ(doc["metadata"]["name"], "imported-cfg");
    EXPECT_EQ(doc["spec"]["agentKind"], "alloy");
}

// A declare block labelled corvalith supplies the instances from its body: x.y "in" is kept, while
// a.b "top" outside it is not. The warnings still name the declare block.
TEST(AlloyImport, DeclareCorvalithAndNothingToImport) {
    const auto layer = convert_alloy_config(
        "c.alloy", "a.b \"top\" { }\ndeclare \"corvalith\" {\n  x.y \"in\" { v = 1 }\n}\n", opts());
    EXPECT_EQ(layer.instances, std::vector<std::string>{"x.y.in"});
    EXPECT_EQ(layer.warnings,
              std::vector<std::string>{"declare.corvalith: modules and local config are not imported"});
    EXPECT_EQ(testing::error_text([] { convert_alloy_config("c.alloy", "// only\n", opts()); }),
              "c.alloy: no components to import");
    // Columns count from 1, so 7 is the b, the token that should have begun a new line.
    EXPECT_EQ(testing::error_text([] { convert_alloy_config("c.alloy", "a = 1 b = 2", opts()); }),
              "c.alloy: 1:7: expected a newline between statements");
    // error_text gives just a message, so the exception is caught here to check its type and
    // line(). The input ends on its third line, inside the open block.
    try {
        convert_alloy_config("c.alloy", "\n\na {", opts());
        FAIL();
    } catch (const spec::ParseError& e) {
        EXPECT_EQ(e.line(), 3u);
    }
}

// An object given as an attribute is wrapped in literal, which keeps it apart from a block: obj =
// { k = 1 } gives {"literal": {"k": 1}}, while the block deep gives a bare table.
TEST(AlloyImport, Options) {
    const auto layer = convert_alloy_config(
        "c.alloy",
        "loki.write \"Main\" { }\n"
        "prometheus.remote_write \"default\" { }\n"
        "otel.x \"a\" {\n"
        "  obj = { k = 1 }\n"
        "  objs = [{ k = 1 }, 2]\n"
        "  nested = [[{ k = 1 }]]\n"
        "  refs = [loki.write.Main.receiver, prometheus.remote_write.default.receiver, sys.env]\n"
        "  nums = [42, -7, 1.5e3, 9223372036854775808]\n"
        "  s = \"text\"\n"
        "  s = \"later\"\n"
        "  deep {\n    b { }\n    a { }\n  }\n"
        "  inner { z = 1 }\n"
        "  inner { z = 2 }\n"
        "}\n",
        opts());
    const json o = instances_of(layer)["otel.x.a"]["options"];
    EXPECT_EQ(o["obj"], (json{{"literal", {{"k", 1}}}}));
    // An array that holds an object directly is wrapped as a whole, the plain 2 included. With the
    // object one level further down, as in nested, there is no wrapper.
    EXPECT_EQ(o["objs"], (json{{"literal", json::array({{{"k", 1}}, 2})}}));
    EXPECT_EQ(o["nested"], json::array({json::array({{{"k", 1}}})}));
    // References follow renames: the label Main became main, so its receiver is rewritten. sys.env
    // matches no block of the text and is still taken as a reference, unchanged.
    EXPECT_EQ(o["refs"], json::array({{{"ref", "loki.write.main.receiver"}},
                                      {{"ref", "prometheus.remote_write.default.receiver"}},
                                      {{"ref", "sys.env"}}}));
    // The last number is 2^63, one more than a signed 64-bit integer holds, so a double is
    // expected for it.
    EXPECT_EQ(o["nums"], json::array({42, -7, 1500.0, 9223372036854775808.0}));
    EXPECT_EQ(o["s"], "later");
    // A block name that occurs twice gives a list in source order; deep, which occurs once, gives
    // a single table.
    EXPECT_EQ(o["inner"], json::array({{{"z", 1}}, {{"z", 2}}}));
    EXPECT_EQ(o["deep"], (json{{"a", json::object()}, {"b", json::object()}}));
    // The source has b before a inside deep. As table keys they are sorted, so that order is lost
    // and the warning tells the user.
    EXPECT_EQ(layer.warnings.back(),
              "otel.x.a: the blocks inside deep change order when sorted; check the imported order");
}

TEST(AlloyImport, BlockOrderAndRaw) {
    const auto layer = convert_alloy_config("c.alloy",
                                            "loki.write \"Main\" { }\n"
                                            "loki.process \"p\" {\n"
                                            "  forward_to = [loki.write.Main.receiver]\n"
                                            "  stage.b { x = 1 }\n"
                                            "  stage.a { x = 2 }\n"
                                            "  n = null\n"
                                            "  e = env(\"A\") + loki.write.Main.x\n"
                                            "  rule {\n    when = sys.env(\"X\")\n  }\n"
                                            "  other = loki.write.Main.y\n"
                                            "}\n",
                                            opts());
    const json p = instances_of(layer)["loki.process.p"];
    EXPECT_EQ(p["options"]["blocks"], json::array({{{"stage.b", {{"x", 1}}}}, {{"stage.a", {{"x", 2}}}}}));
    EXPECT_EQ(p["options"]["forward_to"], json::array({{{"ref", "loki.write.main.receiver"}}}));
    // raw keeps the source spelling of names: it still says Main although the component is now
    // main, hence the warning below. The plain reference in forward_to was rewritten.
    EXPECT_EQ(p["raw"],
              "n = null\ne = env(\"A\") + loki.write.Main.x\n\nrule {\n  when = sys.env(\"X\")\n}\n");
    EXPECT_EQ(std::count(layer.warnings.begin(), layer.warnings.end(),
                         "loki.process.p: raw refers to a renamed component; update the reference"),
              1);
}

// The values are calls, which the options do not hold, so their text lands in raw and can be
// compared byte for byte.
TEST(AlloyImport, TabsInRawText) {
    // Layout TABs become two blanks; TABs inside copied string literals stay.
    const struct {
        std::string attribute;
        std::string raw;
    } cases[] = {
        {"e = f(\"a\tb\")", "e = f(\"a\tb\")\n"},
        {"e = f(`a\tb`)", "e = f(`a\tb`)\n"},
        {"e = f(1,\t2)", "e = f(1,  2)\n"},
        {"e = f(1, /*\t*/ 2)", "e = f(1, /*  */ 2)\n"},
        {"e = f(\"q\\\"\t\")", "e = f(\"q\\\"\t\")\n"},
    };
    // A TAB inside a comment counts as layout. In the last row the escaped quote does not close
    // the string, so the TAB after it is still literal text.
    for (const auto& c : cases) {
        const auto layer = convert_alloy_config("c.alloy", "a.b \"c\" {\n" + c.attribute + "\n}\n", opts());
        EXPECT_EQ(instances_of(layer)["a.b.c"]["raw"], c.raw) << c.attribute;
    }
    // Indentation is rebuilt from the nesting, two blanks a level: v stands three blanks deep in
    // the source and four in raw.
    const auto nested =
        convert_alloy_config("c.alloy", "a.b \"c\" {\n r {\n  s {\n   v = f(\"\t\")\n  }\n }\n}\n", opts());
    EXPECT_EQ(instances_of(nested)["a.b.c"]["raw"], "r {\n  s {\n    v = f(\"\t\")\n  }\n}\n");
}

// A credential among the options moves to a secret file and leaves a secretRef behind. One inside
// raw text is emptied instead, and a warning names it.
TEST(AlloyImport, Credentials) {
    const auto layer =
        convert_alloy_config("vault.alloy",
                             "prometheus.remote_write \"default\" {\n"
                             "  endpoint {\n"
                             "    url = \"https://u:pw@host/push\"\n"
                             "    basic_auth {\n      username = \"u\"\n      password = \"hunter2\"\n    }\n"
                             "  }\n"
                             "}\n"
                             "loki.write \"l\" {\n"
                             "  endpoint {\n    url = env(\"U\")\n    bearer_token = \"tok\"\n  }\n"
                             "}\n",
                             opts());
    EXPECT_EQ(layer.text.find("hunter2"), std::string::npos);
    EXPECT_EQ(layer.text.find("pw@"), std::string::npos);
    // The closing quote is part of the search because the name bearer_token itself contains tok.
    EXPECT_EQ(layer.text.find("tok\""), std::string::npos);
    const json o = instances_of(layer)["prometheus.remote_write.default"]["options"]["endpoint"];
    // The secret's name joins the file stem, the instance key and the option path, with dots
    // turned into underscores.
    EXPECT_EQ(
        o["basic_auth"]["password"],
        (json{{"secretRef", "imported_vault_prometheus_remote_write_default_endpoint_basic_auth_password"}}));
    // A user and password inside the URL make the whole URL a secret; the separate username stays
    // readable.
    EXPECT_EQ(o["url"], (json{{"secretRef", "imported_vault_prometheus_remote_write_default_endpoint_url"}}));
    EXPECT_EQ(o["basic_auth"]["username"], "u");
    EXPECT_EQ(layer.secrets.size(), 2u);
    // Stops the test before files[0] is read from a list that is too short. The password file
    // comes first although url stands earlier in the source.
    ASSERT_EQ(layer.files.size(), 2u);
    EXPECT_EQ(layer.files[0].first,
              "secrets/imported_vault_prometheus_remote_write_default_endpoint_basic_auth_password.toml");
    EXPECT_NE(layer.files[0].second.find("Credential imported from vault.alloy"), std::string::npos);
    EXPECT_EQ(instances_of(layer)["loki.write.l"]["raw"],
              "endpoint {\n  url = env(\"U\")\n  bearer_token = \"\"\n}\n");
    const std::vector<std::string> expected_tail = {
        "loki.write.l: raw endpoint.bearer_token held a credential; it is written empty, set it from a "
        "secret",
    };
    EXPECT_NE(std::find(layer.warnings.begin(), layer.warnings.end(), expected_tail[0]),
              layer.warnings.end());
    EXPECT_NE(
        std::find(
            layer.warnings.begin(), layer.warnings.end(),
            "prometheus.remote_write.default: endpoint.basic_auth.password (a value in the file) is now "
            "Secret imported_vault_prometheus_remote_write_default_endpoint_basic_auth_password: set its "
            "value"),
        layer.warnings.end());
}

// The files to be skipped hold a lone "{", a syntax error, so reading one would make the import
// throw. The suffix is matched by case, which rules out x.ALLOY. a.alloy and A.alloy must be two
// files, so the test needs a case-sensitive file system.
TEST(AlloyImport, Directory) {
    testing::TempHome home;
    home.write_file("prod/b.alloy", "b.c \"b\" { }");
    home.write_file("prod/a.alloy", "a.c \"a\" { }");
    home.write_file("prod/A.alloy", "x.c \"A\" { v = \"first\" }");
    home.write_file("prod/x.ALLOY", "{");
    home.write_file("prod/.alloy", "{");
    home.write_file("prod/notes.txt", "{");
    const auto layer = import_alloy_config(home.path() / "prod", opts());
    EXPECT_EQ(layer.source, "prod.alloy");
    EXPECT_EQ(layer.instances, (std::vector<std::string>{"a.c.a", "b.c.b", "x.c.a"}));
    home.write_file("empty/notes.txt", "");
    EXPECT_EQ(testing::error_text([&] { import_alloy_config(home.path() / "empty", opts()); }),
              (home.path() / "empty").string() + ": no .alloy files");
    EXPECT_EQ(testing::error_text([&] { import_alloy_config(home.path() / "missing.alloy", opts()); }),
              (home.path() / "missing.alloy").string() + ": No such file or directory");
    // The byte 0xFF occurs in no valid UTF-8 text, and the error speaks of the encoding, not of
    // syntax.
    home.write_file("bad.alloy", "a = \"\xff\"");
    EXPECT_EQ(testing::error_text([&] { import_alloy_config(home.path() / "bad.alloy", opts()); }),
              (home.path() / "bad.alloy").string() + ": stream did not contain valid UTF-8");
}

// In the second row the first block's token is a call and not a string, so the search goes on to
// the next block.
TEST(AlloyImport, RemotecfgBearerToken) {
    const struct {
        std::string text;
        std::optional<std::string> token;
    } cases[] = {
        {"remotecfg {\n  bearer_token = \"abc\"\n}\n", "abc"},
        {"remotecfg {\n  bearer_token = env(\"T\")\n}\nremotecfg {\n  bearer_token = \"later\"\n}\n",
         "later"},
        {"remotecfg {\n  bearer_token = env(\"T\")\n}\n", std::nullopt},
        {"x { remotecfg { bearer_token = \"in\" } }", std::nullopt},
        {"remotecfg {", std::nullopt},
    };
    for (const auto& c : cases) EXPECT_EQ(alloy_remotecfg_bearer_token(c.text), c.token) << c.text;
}

// Blank lines set blocks apart from attributes, and a comment stays with the block below it. Keys
// that are no identifiers are quoted: "true" is a keyword, my-key has a hyphen. Cyrillic letters
// need no quotes. An array that holds arrays or objects is written one item a line.
TEST(AlloyWriter, Layout) {
    const AlloyDocument doc = parse_alloy(
        "a = 1\nb = \"x\"\n// note\n//\nblk \"l\" { }\nc = [\"a\", \"b\"]\nd = { a = 1, b = \"x\" }\n"
        "e = { \"true\" = 1, \"my-key\" = 2, \"\" = 3, my_key = 4, \u043a\u043b\u044e\u0447 = 5 }\n"
        "f = [[1], {}]\n");
    std::string out;
    write_alloy_statements(out, doc.body(), 0);
    EXPECT_EQ(
        out,
        "a = 1\nb = \"x\"\n\n// note\n//\nblk \"l\" { }\n\nc = [\"a\", \"b\"]\nd = { a = 1, b = \"x\" }\n"
        "e = { \"true\" = 1, \"my-key\" = 2, \"\" = 3, my_key = 4, \u043a\u043b\u044e\u0447 = 5 }\n"
        "f = [\n\t[1],\n\t{},\n]\n");
    // 100 bytes fit on one line, 101 do not.
    const auto strings = [](std::size_t total) {
        // Two brackets and two quotes take 4 bytes, so a total of 100 leaves 96 for the x's.
        const std::string text(total - 4, 'x');
        const AlloyValue item = AlloyValue::string(text);
        std::string s;
        write_alloy_value(s, AlloyValue::array({&item, 1}), 0);
        return s;
    };
    EXPECT_EQ(strings(100).find('\n'), std::string::npos);
    EXPECT_NE(strings(101).find('\n'), std::string::npos);
    EXPECT_EQ(quote_alloy_string("a\"\n\t\\\x07\x1b\u0085\u2028\ufeff\u00e9"),
              "\"a\\\"\\n\\t\\\\\\x07\\x1b\\u0085\\u2028\\ufeff\u00e9\"");
}

}  // namespace
}  // namespace cv::alloy
