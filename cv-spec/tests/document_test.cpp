/*
 * Checks how parsed TOML text becomes a typed spec object, and how it is turned back into JSON.
 * One test pairs bad documents with the exact message each must give, which also fixes the order
 * in which the reader checks things. The other reads good documents, including metadata given as
 * an array, and compares the fields and the JSON written from them.
 */
#include "cv-spec/schema/document.hpp"

#include <gtest/gtest.h>

#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;

// Only `Error` is turned into text; any other exception escapes and fails the test. A document
// that reads without trouble gives a marker that matches none of the expected messages.
std::string document_failure(std::string_view toml) {
    try {
        (void)parse_spec_document(parse_spec_text(toml));
    } catch (const Error& e) {
        return e.what();
    }
    return "(read fine)";
}

constexpr std::string_view env_head = "apiVersion = \"v1\"\nkind = \"Environment\"\n";
// Opens the `[metadata]` table, so a bare key added after it would belong to that table. This is
// why one case puts `spec = "x"` before it.
const std::string meta = "[metadata]\nname = \"dev\"\nowner = \"team\"\n";

// Messages are compared whole, so a change of wording or of check order shows up here. Unknown
// top-level keys come first, then `apiVersion`, `kind` and the metadata. With `zeta` and `beta`
// both unknown, `beta` is named, because the JSON object holds its keys sorted. An `apiVersion`
// that is not a string counts as missing. Within the metadata table, an unknown field is reported
// before a missing one: `title` is named although `owner` is absent too. In the array form, a
// wrong type in the first element is reported before the short length.
TEST(Document, Refusals) {
    const struct {
        std::string toml;
        std::string message;
    } cases[] = {
        {"zeta = 1\nbeta = 2", "unknown top-level key \"beta\""},
        {"apiVersion = 1", "missing apiVersion"},
        {"apiVersion = \"V1\"", "unsupported apiVersion \"V1\", expected \"v1\""},
        {"apiVersion = \"v1\"", "missing kind"},
        {"apiVersion = \"v1\"\nkind = \"Widget\"", "unknown SpecKind \"Widget\""},
        {std::string(env_head), "missing [metadata]"},
        {std::string(env_head) + "metadata = \"x\"",
         "metadata: invalid type: string \"x\", expected struct Metadata"},
        {std::string(env_head) + "[metadata]\nname = \"a\"\ntitle = \"t\"",
         "metadata: unknown field `title`, expected one of `name`, `owner`, `description`, `labels`"},
        {std::string(env_head) + "[metadata]\nzone = \"z\"\nname = \"a\"",
         "metadata: unknown field `zone`, expected one of `name`, `owner`, `description`, `labels`"},
        {std::string(env_head) + "[metadata]\nowner = \"o\"", "metadata: missing field `name`"},
        {std::string(env_head) + "[metadata]\nname = \"a\"", "metadata: missing field `owner`"},
        {std::string(env_head) + "[metadata]\nname = \"a\"\nowner = \"o\"\nlabels = \"x\"",
         "metadata: invalid type: string \"x\", expected a map"},
        {std::string(env_head) + "[metadata]\nname = \"a\"\nowner = \"o\"\nlabels = { a = true }",
         "metadata: invalid type: boolean `true`, expected a string"},
        {std::string(env_head) + "[metadata]\nname = \"a\"\nowner = \"o\"\ndescription = 5",
         "metadata: invalid type: integer `5`, expected a string"},
        {std::string(env_head) + "metadata = [\"web\"]",
         "metadata: invalid length 1, expected struct Metadata with 4 elements"},
        {std::string(env_head) + "metadata = []",
         "metadata: invalid length 0, expected struct Metadata with 4 elements"},
        {std::string(env_head) + "metadata = [\"a\", \"b\", \"c\", {}, 5]",
         "metadata: invalid length 5, expected fewer elements in array"},
        {std::string(env_head) + "metadata = [1, \"b\"]",
         "metadata: invalid type: integer `1`, expected a string"},
        {std::string(env_head) + meta + "[spec]\nvalues = 5",
         "spec: values: invalid type: integer `5`, expected a map"},
        {std::string(env_head) + "spec = \"x\"\n" + meta,
         "spec: invalid type: string \"x\", expected struct Environment"},
        {"apiVersion = \"v1\"\nkind = \"TestModule\"\n" + meta, "spec: missing field `script`"},
        {"apiVersion = \"v1\"\nkind = \"Settings\"\n" + meta,
         "spec: unknown Settings object \"dev\"; expected one of telegraf, elastic-agent, vector, logstash, "
         "alloy, "
         "tests, usage, retention, assistant, alerting"},
        {"apiVersion = \"v1\"\nkind = \"Test\"\n" + meta +
             "[spec]\ntimeout = \"1m\"\nscript = \"s\"\n[[spec.browser.cookies]]\nname = 1\nvalue = \"v\"",
         "spec: browser.cookies[0].name: invalid type: integer `1`, expected a string"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        EXPECT_EQ(document_failure(c.toml), c.message);
    }
}

TEST(Document, ReadsAndWritesBack) {
    // `spec` comes first and `kind` before `apiVersion`, so reading must not depend on the order
    // of the top-level keys.
    const SpecObject o = parse_spec_document(
        parse_spec_text("spec = { values = { b = 1 } }\nkind = \"Environment\"\napiVersion = "
                        "\"v1\"\n[metadata]\nname = \"dev\"\n"
                        "owner = \"team\"\ndescription = \"\"\nlabels = {}"));
    EXPECT_EQ(o.kind, SpecKind::Environment);
    // An empty description is a value of its own, distinct from none, and is written back. Empty
    // labels are left out of the JSON below.
    EXPECT_EQ(o.metadata.description, "");
    EXPECT_EQ(
        spec_object_to_json(o),
        json::parse(R"({"apiVersion":"v1","kind":"Environment","metadata":{"description":"","name":"dev",)"
                    R"("owner":"team"},"spec":{"values":{"b":1}}})"));
    // Leaving out the empty labels must lose nothing: reading the written JSON gives an equal
    // object.
    EXPECT_EQ(parse_spec_document(spec_object_to_json(o)), o);

    // Metadata as an array is read by position: name, then owner. Two elements are enough, though
    // the error for a single one speaks of four. The name has to be `tests` or another known
    // Settings object.
    const SpecObject arr = parse_spec_document(
        parse_spec_text("apiVersion = \"v1\"\nkind = \"Settings\"\nmetadata = [\"tests\", \"platform\"]"));
    EXPECT_EQ(arr.metadata.name, "tests");
    EXPECT_EQ(arr.metadata.owner, "platform");
    EXPECT_FALSE(arr.metadata.description.has_value());
    EXPECT_TRUE(std::holds_alternative<SettingsSpec>(arr.spec));
    // The text has no `spec` at all, yet the written form holds an empty object for it.
    EXPECT_EQ(spec_object_to_json(arr)["spec"], json::object());
    EXPECT_EQ(spec_object_to_json(arr)["metadata"], json::parse(R"({"name":"tests","owner":"platform"})"));

    // TOML has no null, so this array is built as JSON and read directly. The null fills the third
    // place so that the labels can stand in the fourth.
    const Metadata m = read_metadata(json::array({"a", "b", nullptr, json{{"k", "v"}}}));
    EXPECT_EQ(m.labels.at("k"), "v");
}

}  // namespace
}  // namespace cv::spec
