/*
 * Checks how a layer's instances table is read from TOML and written back as JSON. Refusals go
 * through instances_failure, which turns a thrown error into a message that can be compared. The
 * round-trip tests parse a text, compare the written JSON with a fixed string, then parse that
 * JSON again and expect an equal map. Template instances take the same path through their own pair
 * of functions, with an optional loop on an instance.
 */
#include "cv-spec/schema/instances.hpp"

#include <gtest/gtest.h>

#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;

// The message of reading the TOML text as a layer's `instances` table, or "(read fine)".
std::string instances_failure(std::string_view toml) {
    // Parsed outside the try, so a row whose TOML is itself malformed ends the test with that
    // exception instead of passing for a refusal by parse_instances.
    const json value = parse_spec_text(toml);
    try {
        (void)parse_instances(&value);
    } catch (const Error& e) {
        return e.what();
    }
    return "(read fine)";
}

// Reading stops at the first refusal: in the last row both a and b are wrong, and only the message
// for a comes back.
TEST(Instances, Refusals) {
    // For a table path the hint joins the nested table names: [web.prod.tls] suggests web.prod.tls
    // even when notes stands beside tls, while the string ca adds nothing to the name.
    const struct {
        std::string toml;
        std::string message;
    } rows[] = {
        {"web = 5", "instances.\"web\": expected a table"},
        {"web = { ensure = true }", "instances.\"web\".ensure must be \"present\" or \"absent\""},
        {"web = { ensure = \"Absent\" }", "instances.\"web\".ensure must be \"present\" or \"absent\""},
        {"web = { options = 5 }", "instances.\"web\".options must be a table"},
        {"web = { merge = 5 }", "instances.\"web\".merge must be a table"},
        {"web = { merge = { a = \"Append\" } }",
         "instances.\"web\".merge.\"a\": the only directive is append"},
        {"web = { merge = { \"x\\\"y\" = 1 } }",
         "instances.\"web\".merge.\"x\\\"y\": the only directive is append"},
        {"web = { raw = 1 }", "instances.\"web\".raw must be a string"},
        {"web = { notes = [] }", "instances.\"web\".notes must be a string"},
        // A dotted name written as a table path gets the hint to quote it.
        {"[web.prod]\nraw = \"x\"",
         "instances.\"web\": unknown field \"prod\"; instance keys are one quoted key: "
         "[spec.instances.\"web.prod\"]"},
        {"[web.prod]\n",
         "instances.\"web\": unknown field \"prod\"; instance keys are one quoted key: "
         "[spec.instances.\"web.prod\"]"},
        {"[web.prod.tls]\nca = \"x\"",
         "instances.\"web\": unknown field \"prod\"; instance keys are one quoted key: "
         "[spec.instances.\"web.prod.tls\"]"},
        {"[web.prod]\nnotes = \"n\"\n[web.prod.tls]\nca = \"x\"",
         "instances.\"web\": unknown field \"prod\"; instance keys are one quoted key: "
         "[spec.instances.\"web.prod.tls\"]"},
        // No hint: the name holds a dot, or the first key's value is not a table.
        {"[\"web.prod\".x]\ny = 1", "instances.\"web.prod\": unknown field \"x\""},
        {"web = { notes = \"n\", zzz = 1 }", "instances.\"web\": unknown field \"zzz\""},
        {"a = { raw = 1 }\nb = { zzz = 1 }", "instances.\"a\".raw must be a string"},
    };
    for (const auto& row : rows) EXPECT_EQ(instances_failure(row.toml), row.message) << row.toml;

    // The path a..b has an empty middle part. Only the prefix naming the instance and field is
    // compared, so the wording after it may change without touching this test.
    const std::string bad_path = instances_failure("web = { merge = { \"a..b\" = \"append\" } }");
    EXPECT_TRUE(bad_path.starts_with("instances.\"web\".merge: ")) << bad_path;
    // Built by hand because the root of a TOML document is always a table, so no text could give
    // an array here.
    const json not_table = json::array();
    EXPECT_THROW(
        {
            try {
                (void)parse_instances(&not_table);
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "instances must be a table");
                // Rethrown so that EXPECT_THROW sees the error; swallowed here, it would count as
                // nothing thrown.
                throw;
            }
        },
        Error);
    // A null pointer reads as an empty map, not as a refusal.
    EXPECT_TRUE(parse_instances(nullptr).empty());
    EXPECT_TRUE(parse_template_instances(nullptr).empty());
}

// The writer leaves out defaults: ensure "present", empty options and empty merge all come back as
// {}. Keys come out in byte order because json objects are sorted, so a precedes b whatever the
// text says, and a key starting with a quote precedes a.b.
TEST(Instances, ReadAndWrittenBack) {
    const struct {
        std::string toml;
        std::string json;
    } rows[] = {
        {"web = {}", R"({"web":{}})"},
        {"web = { ensure = \"present\", options = {}, merge = {} }", R"({"web":{}})"},
        {"web = { ensure = \"absent\" }", R"({"web":{"ensure":"absent"}})"},
        {"\"web.prod\" = { raw = \"r\", notes = \"n\" }", R"({"web.prod":{"notes":"n","raw":"r"}})"},
        // Two spellings of one path are one merge path, written as join_key_path writes it.
        {"web.merge = { \"a.b\" = \"append\", '\"a\".b' = \"append\", '\"x.y\".z' = \"append\" }",
         R"({"web":{"merge":{"\"x.y\".z":"append","a.b":"append"}}})"},
        {"b.options = { urls = [\"u\"], n = 5, sub = { k = -1 } }\na = {}",
         R"({"a":{},"b":{"options":{"n":5,"sub":{"k":-1},"urls":["u"]}}})"},
    };
    for (const auto& row : rows) {
        const json value = parse_spec_text(row.toml);
        const InstanceMap instances = parse_instances(&value);
        const json written = instances_to_json(instances);
        EXPECT_EQ(written.dump(), row.json) << row.toml;
        EXPECT_EQ(parse_instances(&written), instances) << row.toml;
    }
    const json merged = parse_spec_text("web.merge = { \"a.b\" = \"append\", '\"a\".b' = \"append\" }");
    EXPECT_EQ(parse_instances(&merged).at("web").merge, (std::set<MergePath>{{"a", "b"}}));
}

TEST(Instances, TemplateInstancesKeepTheirLoops) {
    const json value =
        parse_spec_text("a = { forEach = { param = \"hosts\" }, options = { x = 1 } }\nb = {}");
    const TemplateInstanceMap instances = parse_template_instances(&value);
    ASSERT_EQ(instances.size(), 2u);
    EXPECT_EQ(instances.at("a").for_each, (ForEach{"hosts", std::nullopt}));
    EXPECT_EQ(instances.at("a").instance.options, json::parse(R"({"x":1})"));
    EXPECT_FALSE(instances.at("b").for_each);
    const json written = template_instances_to_json(instances);
    EXPECT_EQ(written.dump(), R"({"a":{"forEach":{"param":"hosts"},"options":{"x":1}},"b":{}})");
    EXPECT_EQ(parse_template_instances(&written), instances);
}

}  // namespace
}  // namespace cv::spec
