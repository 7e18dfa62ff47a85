/*
 * Pins down how Beats configuration text becomes JSON and how old log inputs turn into filestream
 * inputs. The first three tests cover the YAML side: expansion of dotted keys, reading and writing
 * by key path, and the refusals with their exact wording and limits. The last one feeds JSON
 * settings to the converter and compares both the resulting stream and the warnings it appends.
 * Expected texts are compared literally, so a change of wording or of warning order in the
 * importer shows up here.
 */
#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>

#include "cv-elastic/import.hpp"
#include "testing/error_text.hpp"

namespace cv::elastic {
namespace {

using json = nlohmann::json;

// Merging joins the maps that meet at the dotted path, but goes no deeper. With a.b: {x: 1} and a:
// {b: {y: 2}} both x and y survive under b, while two maps under the same y are not joined: {p: 1}
// stays and {q: 2} is lost. A scalar in the way gives place to the map, so a: 5 with a.b: 2 ends
// as {a: {b: 2}}. Empty segments are real keys, as "a..b" shows.
TEST(BeatsYaml, DottedKeysExpandWithOneLevelOfMerging) {
    const std::vector<std::pair<std::string, json>> cases = {
        {"filebeat.inputs: [1]\n", json{{"filebeat", {{"inputs", {1}}}}}},
        {"filebeat:\n  inputs: [1]\n", json{{"filebeat", {{"inputs", {1}}}}}},
        {"- paths.a: 1\n", json::array({{{"paths", {{"a", 1}}}}})},
        {"a.b: {x: 1}\na: {b: {y: 2}}\n", json{{"a", {{"b", {{"x", 1}, {"y", 2}}}}}}},
        {"a.b: {y: {p: 1}}\na: {b: {y: {q: 2}}}\n", json{{"a", {{"b", {{"y", {{"p", 1}}}}}}}}},
        {"a: {x: 1}\na.b: 2\n", json{{"a", {{"x", 1}, {"b", 2}}}}},
        {"a: 5\na.b: 2\n", json{{"a", {{"b", 2}}}}},
        {"a.: 1\n", json{{"a", {{"", 1}}}}},
        {"a..b: 1\n", json{{"a", {{"", {{"b", 1}}}}}}},
        {"version: \"5\"\nn: 5.0\nt: ~\n", json{{"version", "5"}, {"n", 5.0}, {"t", nullptr}}},
    };
    for (const auto& [yaml, expected] : cases) EXPECT_EQ(parse_beats_yaml("f.yml", yaml), expected) << yaml;
}

TEST(BeatsYaml, KeyPaths) {
    // Taking the only leaf also removes each parent it empties, so four levels collapse to an
    // empty object.
    json doc = {{"filebeat", {{"config", {{"inputs", {{"path", "x"}}}}}}}};
    EXPECT_EQ(take_key_path(doc, "filebeat.config.inputs.path"), json("x"));
    EXPECT_EQ(doc, json::object());

    // A path that runs into a scalar finds nothing and leaves the document alone.
    json s = {{"a", "text"}};
    EXPECT_EQ(take_key_path(s, "a.b"), std::nullopt);
    EXPECT_EQ(s, (json{{"a", "text"}}));
    // Even a miss tidies up: the empty map at "a" is removed although "a.b" was not there, and the
    // sibling "b" stays.
    json e = {{"a", json::object()}, {"b", 1}};
    EXPECT_EQ(take_key_path(e, "a.b"), std::nullopt);
    EXPECT_EQ(e, (json{{"b", 1}}));

    json t = json::object();
    set_key_path(t, "a.b.c", 1);
    EXPECT_EQ(t, (json{{"a", {{"b", {{"c", 1}}}}}}));
    // A scalar on the way blocks the write without an error, whereas a scalar at the last segment
    // is overwritten, as the next call shows.
    json n = {{"a", 5}};
    set_key_path(n, "a.b.c", 1);
    EXPECT_EQ(n, (json{{"a", 5}}));
    set_key_path(n, "a", 6);
    EXPECT_EQ(n, (json{{"a", 6}}));
}

// A YAML file the fuzzer found.
std::string yaml_finding(const std::string& name) {
    // Binary mode keeps the bytes as stored, which matters because these inputs depend on NUL
    // characters at exact columns. A file that can't be opened reads as an empty string.
    std::ifstream in(std::string(CV_SOURCE_DIR) + "/fuzz/findings/yaml/" + name, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

TEST(BeatsYaml, ErrorsAndLimits) {
    std::string dotted = "a";
    for (int i = 0; i < 100000; ++i) dotted += ".a";
    std::string deep;
    // The brackets are never closed, so the depth limit has to be reported before the missing ends
    // are.
    for (int i = 0; i < 100000; ++i) deep += "[";
    // Each of the ten names b to k lists the one before it four times, so k alone expands to 10 *
    // 4^10 = 10,485,760 values from a text of a few hundred bytes.
    std::string bomb = "a: &a [x, x, x, x, x, x, x, x, x, x]\n";
    for (char c = 'b'; c <= 'k'; ++c) {
        const std::string name(1, c), prev = "*" + std::string(1, char(c - 1));
        bomb += name + ": &" + name + " [" + prev + ", " + prev + ", " + prev + ", " + prev + "]\n";
    }
    std::string near = "a";  // 200 segments, then a value nested 100 deeper
    for (int i = 0; i < 199; ++i) near += ".a";
    // Neither part passes 256 by itself, but 200 + 100 = 300 does, so key segments and value
    // nesting must count towards one limit.
    near += ": " + std::string(100, '[') + std::string(100, ']') + "\n";
    // The second text is only the start of the expected message. The unclosed "a: [" case uses
    // this to leave the parser's own wording open.
    const std::vector<std::pair<std::string, std::string>> cases = {
        {"? " + dotted + "\n: 1\n", "f.yml: not valid YAML: nesting deeper than 256 levels"},
        {deep, "f.yml: not valid YAML: nesting deeper than 256 levels"},
        {bomb, "f.yml: not valid YAML: more than 1000000 values after expanding aliases"},
        {near, "f.yml: not valid YAML: nesting deeper than 256 levels"},
        {"a: 1\na: 2\n", "f.yml: not valid YAML: repeated key \"a\" at line 2, column 1"},
        {"a: [\n", "f.yml: not valid YAML: "},
        // Texts that are not UTF-8, or hold a NUL (on which yaml-cpp guesses UTF-16), are refused
        // before yaml-cpp reads them; the escapes \N and \_ come back from it as single bytes.
        {"a: \xFF\n", "f.yml: not valid YAML: invalid UTF-8 at line 1, column 4"},
        {"a: 1\nb: \xC3\xA9\xC3\n", "f.yml: not valid YAML: invalid UTF-8 at line 2, column 5"},
        {yaml_finding("nul-then-n.yaml"), "f.yml: not valid YAML: a NUL character at line 1, column 3"},
        {yaml_finding("utf16-guess.yaml"), "f.yml: not valid YAML: a NUL character at line 1, column 2"},
        {"a: \"x\\N\"\n", "f.yml: not valid YAML: a text that is not UTF-8 at line 1, column 4"},
        {"- {\"\\_\": 1}\n", "f.yml: not valid YAML: a text that is not UTF-8 at line 1, column 4"},
    };
    // The printed input is cut to 80 bytes because the dotted key alone is over 200,000 characters
    // long.
    for (const auto& [yaml, error] : cases)
        EXPECT_TRUE(
            testing::error_text([&, &yaml = yaml] { parse_beats_yaml("f.yml", yaml); }).starts_with(error))
            << yaml.substr(0, 80);
}

TEST(LogInput, ConvertsToFilestream) {
    std::vector<std::string> warnings;
    // The input mixes options that move, options with no counterpart and unknown names.
    // recursive_glob disappears without a warning here.
    const json stream = log_input_to_filestream(
        json::parse(R"({"close_inactive": "5m", "backoff": "1s", "max_backoff": "10s", "tail_files": true,
            "backoff_factor": 2, "recursive_glob": {"enabled": false}, "paths": ["/var/log/*.log"],
            "json": {"keys_under_root": true, "add_error_key": true, "odd": 1},
            "multiline": {"pattern": "^\\s", "negate": false, "extra": 1},
            "name": "web", "prospector": "mine", "id": "x"})"),
        "f.yml: input web", warnings);
    // keys_under_root becomes an empty ndjson target, and the old scalar "backoff" becomes the
    // "init" member of a new map with the same name.
    EXPECT_EQ(stream, json::parse(R"({
        "parsers": [{"ndjson": {"target": "", "add_error_key": true}},
                    {"multiline": {"type": "pattern", "pattern": "^\\s", "negate": false}}],
        "close": {"on_state_change": {"inactive": "5m"}},
        "backoff": {"init": "1s", "max": "10s"},
        "prospector": "mine", "paths": ["/var/log/*.log"], "id": "x", "name": "web"})"));
    // Order counts in this comparison: the conversion notice, then parser options, then dropped
    // options, then unknown ones that are kept.
    EXPECT_EQ(
        warnings,
        (std::vector<std::string>{
            "f.yml: input web: log converted to filestream; files are read again from the start unless their "
            "state is migrated",
            "f.yml: input web: json.odd has no ndjson parser equivalent; not imported",
            "f.yml: input web: multiline.extra has no multiline parser equivalent; not imported",
            "f.yml: input web: backoff_factor has no filestream equivalent; not imported",
            "f.yml: input web: tail_files has no filestream equivalent (ignore_inactive comes closest); not "
            "imported",
            "f.yml: input web: name is not a known log option; kept as is, check it",
            "f.yml: input web: prospector is not a known log option; kept as is, check it",
        }));

    // A json or multiline setting that is not a map yields no parser, and a false tail_files
    // vanishes too; a single warning covers the whole input.
    warnings.clear();
    EXPECT_EQ(
        log_input_to_filestream(
            json{{"paths", {"a"}}, {"json", 1}, {"multiline", "x"}, {"tail_files", false}}, "l", warnings),
        (json{{"paths", {"a"}}}));
    EXPECT_EQ(warnings.size(), 1u);
    warnings.clear();
    // Without keys_under_root the parsed fields go under "json", and an empty json map is still
    // enough to create the parser.
    EXPECT_EQ(log_input_to_filestream(json{{"json", json::object()}}, "l", warnings),
              (json{{"parsers", {{{"ndjson", {{"target", "json"}}}}}}}));
}

}  // namespace
}  // namespace cv::elastic
