#include "cv-spec/import/import_helpers.hpp"

#include <gtest/gtest.h>

#include "cv-core/error.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/foreign.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;

TEST(ImportHelpers, Slugify) {
    const struct {
        std::string text;
        std::u32string extra;
        std::string expected;
    } cases[] = {
        {"My Pipeline (new).conf", U".", "my-pipeline-new-.conf"},
        {"My Pipeline (new).conf", U"", "my-pipeline-new-conf"},
        {"__x__", U"", "x"},
        {"__x__", U"_", "__x__"},
        {"\u0130stanbul", U"", "i-stanbul"},        // U+0130 lower-cases to "i" + U+0307
        {"\u212Aelvin", U"", "kelvin"},             // KELVIN SIGN lower-cases to "k"
        {"Caf\u00e9 \u00c9t\u00e9", U"", "caf-t"},  // other letters are runs of "other"
        {"!!!", U"", ""},
        {"", U"", ""},
        {"a\xff"
         "b",
         U"", "a-b"},
    };
    for (const auto& c : cases) EXPECT_EQ(slugify(c.text, c.extra), c.expected) << c.text;
}

TEST(ImportHelpers, ImportedName) {
    const struct {
        std::string path;
        std::string expected;
    } cases[] = {
        {"conf.d/nginx.conf", "imported-nginx"}, {"a.b.conf", "imported-a.b"},
        {"dir/.conf", "imported-.conf"},         {"/etc/Telegraf/", "imported-telegraf"},
        {"..", "imported-fallback-name"},        {"/", "imported-fallback-name"},
        {".", "imported-fallback-name"},         {"conf/nginx.conf/.", "imported-nginx"},
        {"", "imported-fallback-name"},          {"conf.d/!!!.conf", "imported-"},
    };
    for (const auto& c : cases) EXPECT_EQ(imported_name(c.path, "Fallback Name"), c.expected) << c.path;
}

TEST(ImportHelpers, ImportedFilePath) {
    ImportOptions o;
    o.prefix = "layers//";
    EXPECT_EQ(imported_file_path(o, "imported-imported-x"), "layers/x.toml");
    o.prefix = "layers/imported/";
    EXPECT_EQ(imported_file_path(o, "imported-nginx"), "layers/imported/nginx.toml");
    // An empty or all-"/" prefix places the file at the working-copy root, never at "/".
    o.prefix = "";
    EXPECT_EQ(imported_file_path(o, "imported-nginx"), "nginx.toml");
    o.prefix = "///";
    EXPECT_EQ(imported_file_path(o, "imported-nginx"), "nginx.toml");
}

TEST(ImportHelpers, StripNulls) {
    const json in = json::parse(
        R"({"a": {"b": null}, "c": null, "d": [null, {"drop": null}, {"x": null, "y": 1}, [null, 2]], "e": 1})");
    EXPECT_EQ(strip_nulls(in), json::parse(R"({"a": {}, "d": [{"drop": {}}, {"y": 1}, [2]], "e": 1})"));
    EXPECT_EQ(strip_nulls(json(3)), json(3));
}

TEST(ImportHelpers, DedupePaths) {
    std::vector<ImportedLayer> layers(4);
    layers[0].path = "layers/a.toml";
    layers[1].path = "layers/a.toml";
    layers[2].path = "layers/a.toml";
    layers[3].path = "layers/a";
    layers[3].text = "kept";
    std::vector<ImportedLayer> with_bare = {layers[3], layers[3]};
    dedupe_import_paths(layers);
    EXPECT_EQ(layers[0].path, "layers/a.toml");
    EXPECT_EQ(layers[1].path, "layers/a-2.toml");
    EXPECT_EQ(layers[2].path, "layers/a-2-2.toml");
    EXPECT_EQ(layers[3].path, "layers/a");
    dedupe_import_paths(with_bare);
    EXPECT_EQ(with_bare[1].path, "layers/a-2.toml");
    EXPECT_EQ(with_bare[1].text, "kept");
}

TEST(ImportHelpers, TomlErrorMessage) {
    const std::string text = "a = 1\nb = 2\nc";
    auto at_third = toml_error_message("input.toml", text, "expected '='", text.find('c'));
    EXPECT_EQ(at_third.message, "input.toml: not valid TOML at line 3, column 1: expected '='");
    EXPECT_EQ(at_third.line, 3u);

    const std::string wide = "x = \"\u00e9\" y";
    auto counted = toml_error_message("f", wide, "m", wide.find('y'));
    EXPECT_EQ(counted.message, "f: not valid TOML at line 1, column 9: m");

    auto no_position = toml_error_message("f", text, "m", std::nullopt);
    EXPECT_EQ(no_position.message, "f: not valid TOML: m");
    EXPECT_FALSE(no_position.line);

    EXPECT_EQ(toml_error_message("f", text, "m", 1000).line, 3u);
}

NewLayer telegraf_layer() {
    NewLayer layer;
    layer.name = imported_name("conf.d/nginx.conf", "x");
    layer.path = "layers/imported/nginx.toml";
    layer.source = "conf.d/nginx.conf";
    layer.warnings = {"skipped inputs.foo"};
    layer.agent_kind = "telegraf";
    layer.spec = {{"precedence", 1}, {"routes", json::array({"prom"})}, {"tags", json{{"env", nullptr}}}};
    layer.instances = {{"inputs.nginx", json{{"options", {{"urls", {"http://localhost/status"}}}}}},
                       {"inputs.cpu", json::object()}};
    return layer;
}

// A key holding a tab, a line feed or an apostrophe cannot be bare: it is quoted wherever it stands,
// keys keep their byte order, and a string that looks like the writer's stand-ins stays as it is.
// A number beyond a double is refused at its own line, not at an earlier copy of its digits in a
// string.
TEST(ImportHelpers, ForeignJsonNumberOverflowNamesItsLine) {
    try {
        read_foreign_json("v.json", "{\"a\": \"1e400\",\n \"b\":\n 1e400}");
        ADD_FAILURE() << "no error";
    } catch (const ParseError& e) {
        EXPECT_EQ(e.message(), "v.json: not valid JSON: number overflow parsing '1e400'");
        EXPECT_EQ(e.line(), 3u);
    }
}

TEST(ImportHelpers, TomlTextQuotesKeysThatCannotBeBare) {
    const struct {
        json table;
        std::string text;
    } cases[] = {
        {{{"a\tb", 1}, {"b", "x"}}, "\"a\\tb\" = 1\nb = 'x'\n"},
        {{{"ok", {{"x\ty", {{"z", 1}}}}}, {"q'k", "cvkey"}}, "\"q'k\" = 'cvkey'\n\n[ok.\"x\\ty\"]\nz = 1\n"},
        {{{"arr", json::array({{{"n\nk", 1}}, {{"m", json::array({{{"a b", 1}, {"'", 2}}})}}})}},
         "[[arr]]\n\"n\\nk\" = 1\n\n[[arr]]\n\n    [[arr.m]]\n    \"'\" = 2\n    \"a b\" = 1\n"},
        {{{"plain", {{"a b", 1}}}}, "[plain]\n'a b' = 1\n"},
    };
    for (const auto& c : cases) EXPECT_EQ(write_toml_text(c.table), c.text) << c.table.dump();
}

// Every text reads back as it was, with both readers: toml++ writes a text with a line feed
// between ''' as it is, which the texts below would end early or lose a line feed of; those are
// written in their canonical form instead, wherever they stand.
TEST(ImportHelpers, TomlTextHoldsEveryText) {
    const std::string texts[] = {
        "def apply(metric):\n    '''Adds nothing.'''\n    return metric\n",
        ".a = '''x'''\n.b = 1\n",
        "a\n'''b",
        "ends with\n'",
        "ends with\n''",
        "'starts with\nan apostrophe",
        "\nstarts with a line feed",
        "\n\ntwo",
        "tab\tand\nline",
        "carriage\r\nreturn",
        "quote \"\"\" and\nbackslash \\",
        "control\x01\nchar",
        "no line feed, '''",
        "plain\nlines\n",
        "cvtext00\n'''",
    };
    for (const std::string& text : texts) {
        const json table = {{"s", text}, {"in", {{"list", json::array({text, "x"})}}}};
        const std::string written = write_toml_text(table);
        EXPECT_EQ(read_spec_toml(written), table) << written;
        EXPECT_EQ(parse_spec_text(written), table) << written;
    }
    // Texts toml++ writes soundly keep its layout; the others get the canonical basic string.
    EXPECT_EQ(write_toml_text({{"s", "plain\nlines\n"}}), "s = '''plain\nlines\n'''\n");
    EXPECT_EQ(write_toml_text({{"s", "a\n'''b"}, {"t", "x'y"}}), "s = \"a\\n'''b\"\nt = \"x'y\"\n");
}

TEST(ImportHelpers, BuildImportedLayerPasses) {
    ImportOptions o;
    o.owner = "web";
    o.prefix = "layers/imported";
    o.precedence = 40;
    const ImportedLayer out = build_imported_layer(telegraf_layer(), o);
    EXPECT_EQ(out.source, "conf.d/nginx.conf");
    EXPECT_EQ(out.path, "layers/imported/nginx.toml");
    EXPECT_EQ(out.instances, (std::vector<std::string>{"inputs.cpu", "inputs.nginx"}));
    EXPECT_EQ(out.warnings, std::vector<std::string>{"skipped inputs.foo"});
    EXPECT_TRUE(out.files.empty());
    EXPECT_TRUE(out.secrets.empty());
    // The text is the canonical text of the checked file.
    auto again = canonicalize_spec_file(out.path, out.text);
    ASSERT_TRUE(std::holds_alternative<std::string>(again));
    EXPECT_EQ(std::get<std::string>(again), out.text);
    auto checked = std::get<CheckedSpecFile>(check_spec_file(out.path, out.text));
    const auto& spec = std::get<LayerSpec>(checked.object.spec);
    EXPECT_EQ(spec.precedence, 40);
    EXPECT_TRUE(spec.selector.empty());
    EXPECT_EQ(spec.routes, std::vector<std::string>{"prom"});
    EXPECT_EQ(checked.object.metadata.description, "Imported from conf.d/nginx.conf");
    EXPECT_EQ(checked.object.metadata.name, "imported-nginx");
}

TEST(ImportHelpers, RuleFindingsBecomeWarnings) {
    ImportOptions o;
    o.owner = "Web Team";  // not a slug
    NewLayer layer = telegraf_layer();
    layer.instances = {{"input.cpu", json::object()}};
    const ImportedLayer out = build_imported_layer(layer, o);
    EXPECT_EQ(out.warnings, (std::vector<std::string>{
                                "skipped inputs.foo",
                                "spec.instances.\"input.cpu\": instance key \"input.cpu\": section must be "
                                "one of inputs, outputs, "
                                "processors, aggregators, secretstores, settings",
                                "metadata.owner: owner \"Web Team\" is not a team slug",
                            }));
    // The writer's text, not the canonical one, still reads as a document.
    EXPECT_NE(out.text.find("input.cpu"), std::string::npos);

    std::vector<std::string> warnings;
    json route = {{"apiVersion", "v1"},
                  {"kind", "Route"},
                  {"metadata", {{"name", "r"}, {"owner", "ops"}}},
                  {"spec", {{"agentKind", "telegraf"}, {"output", {{"plugin", "outputs.file"}}}}}};
    auto rendered = render_imported_object("layers/r.toml", route, warnings);
    EXPECT_EQ(rendered.path, "layers/r.toml");
    EXPECT_EQ(warnings, std::vector<std::string>{": a Route must live under routes/"});
}

TEST(ImportHelpers, RefusedRenders) {
    std::vector<std::string> warnings;
    EXPECT_THROW(render_imported_object("layers/x.toml", json::array({1}), warnings), Error);
    try {
        render_imported_object("layers/x.toml", json("text"), warnings);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "invalid type: string \"text\", expected a map");
    }
    // A path the working copy would never read is an error of the import, nothing is written.
    ImportOptions o;
    o.owner = "web";
    o.prefix = "layers/imported";
    NewLayer layer = telegraf_layer();
    layer.path = imported_file_path(o, imported_name("!!!.conf", "x"));
    EXPECT_EQ(layer.path, "layers/imported/.toml");
    EXPECT_THROW(build_imported_layer(layer, o), Error);
    layer.path = "layers/CON.toml";
    EXPECT_THROW(build_imported_layer(layer, o), Error);
    // An integer TOML cannot hold is a writer error.
    layer.path = "layers/x.toml";
    layer.spec = {{"big", json(std::uint64_t{1} << 63)}};
    EXPECT_THROW(build_imported_layer(layer, o), Error);
    // A file the working copy could not read is never written with warnings: the import stops.
    json deep = json::object();
    for (int i = 0; i < 30; ++i) deep = json{{"", std::move(deep)}};
    layer.spec = {};
    layer.instances = {{"inputs.cpu", {{"options", deep}}}};
    try {
        build_imported_layer(layer, o);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "layers/x.toml: the imported file would not be readable: nesting deeper than 32");
    }
}

}  // namespace
}  // namespace cv::spec
