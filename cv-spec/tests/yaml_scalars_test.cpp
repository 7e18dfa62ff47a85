#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-spec/text/yaml.hpp"
#include "testing/error_text.hpp"

namespace cv::spec {
namespace {

using nlohmann::json;

// One plain scalar as each set of rules types it: the core schema, the beats' YAML 1.1 and
// Puppet's. Quoted scalars and keys stay texts under every set.
TEST(YamlScalars, EachAgentTypesPlainScalarsItsWay) {
    const struct {
        std::string scalar;
        json core, beats, puppet;
    } cases[] = {
        {"true", true, true, true},
        {"FALSE", false, false, false},
        {"yes", "yes", true, true},
        {"Yes", "Yes", true, true},
        {"ON", "ON", true, true},
        {"off", "off", false, false},
        {"No", "No", false, false},
        {"y", "y", true, "y"},
        {"N", "N", false, "N"},
        {"yEs", "yEs", "yEs", "yEs"},
        {"0777", 777, 511, 511},
        {"-0_17", "-0_17", -15, -15},
        {"+0b101", "+0b101", 5, 5},
        {"0b102", "0b102", "0b102", "0b102"},
        {"1_000", "1_000", 1000, 1000},
        {"1_000.5", "1_000.5", 1000.5, 1000.5},
        {"-0x1F", "-0x1F", -31, -31},
        {"0x_ff", "0x_ff", 255, 255},
        {"0o17", 15, 15, 15},
        {"09", 9, 9.0, 9},
        {"0", 0, 0, 0},
        {"1_", "1_", 1, 1},
        {"_1", "_1", "_1", "_1"},
        {"2024_q1", "2024_q1", "2024_q1", "2024_q1"},
        {"0b1111111111111111111111111111111111111111111111111111111111111111",
         "0b1111111111111111111111111111111111111111111111111111111111111111", 18446744073709551615u,
         18446744073709551615u},
        {"-01000000000000000000000", -1e21, std::numeric_limits<std::int64_t>::min(),
         std::numeric_limits<std::int64_t>::min()},
        {"02000000000000000000000", 2e21, "02000000000000000000000", "02000000000000000000000"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.scalar);
        const std::string text = "v: " + c.scalar + "\nq: '" + c.scalar + "'\n" + c.scalar + ": k\n";
        for (const auto& [scalars, expected] : {std::pair{YamlScalars::core, c.core},
                                                {YamlScalars::beats, c.beats},
                                                {YamlScalars::puppet, c.puppet}}) {
            const json value = read_yaml("t.yaml", text, scalars);
            EXPECT_EQ(value["v"], expected) << static_cast<int>(scalars);
            EXPECT_EQ(value["q"], c.scalar);
            EXPECT_EQ(value[c.scalar], "k");
        }
    }
    // The rules change no error.
    for (const YamlScalars scalars : {YamlScalars::core, YamlScalars::beats, YamlScalars::puppet})
        EXPECT_EQ(testing::error_text([&] { read_yaml("t.yaml", "a: yes\na: no\n", scalars); }),
                  "t.yaml: not valid YAML: repeated key \"a\" at line 2, column 1");
}

// The beats' tagged scalars as yaml.v2 reads them: a digit string no base takes (018) is a float,
// which a !!int refuses, and a !!float holds a number, never a null.
TEST(YamlScalars, BeatsTagsRefuseWhatYamlV2Refuses) {
    const json plain = read_yaml("t.yaml", "a: 018\nb: -0_19\nc: 017\nd: !!float 018\n", YamlScalars::beats);
    EXPECT_TRUE(plain["a"].is_number_float()) << plain.dump();
    EXPECT_EQ(plain["a"], 18.0);
    EXPECT_TRUE(plain["b"].is_number_float()) << plain.dump();
    EXPECT_EQ(plain["b"], -19.0);
    EXPECT_EQ(plain["c"], 15);
    EXPECT_TRUE(plain["c"].is_number_integer());
    EXPECT_EQ(plain["d"], 18.0);
    const std::pair<std::string, std::string> refused[] = {
        {"v: !!float ~\n", "a !!float cannot hold \"~\" at line 1, column 4"},
        {"v: !!float ''\n", "a !!float cannot hold \"\" at line 1, column 4"},
        {"v: !!float\nw: 1\n", "a !!float cannot hold \"\" at line 1, column 4"},
        {"v: !!float null\n", "a !!float cannot hold \"null\" at line 1, column 4"},
        {"v: !!int 018\n", "a !!int cannot hold \"018\" at line 1, column 4"},
    };
    for (const auto& [text, reason] : refused) {
        EXPECT_EQ(testing::error_text([&] { read_yaml("t.yaml", text, YamlScalars::beats); }),
                  "t.yaml: not valid YAML: " + reason)
            << text;
    }
    // A null tagged !!null is a null, as a plain one is.
    EXPECT_TRUE(read_yaml("t.yaml", "v: !!null ~\n", YamlScalars::beats)["v"].is_null());
}

}  // namespace
}  // namespace cv::spec
