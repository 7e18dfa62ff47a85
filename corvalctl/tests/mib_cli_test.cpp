// `mib` end to end through the program: MIB files of the working directory, the table, JSON and
// Telegraf outputs, the unresolved lines and the order of its errors.
#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::e2e {
namespace {

using cv::testing::CliResult;
using nlohmann::json;
using V = std::vector<std::string>;

// testCount resolves to 1.3.6.1.4.1.99999.1, since testRoot is 99999 under enterprises
// (1.3.6.1.4.1). The parent of orphan is neither defined nor imported here, so it has no number
// and must be reported as unresolved.
constexpr std::string_view kMib = R"(TEST-MIB DEFINITIONS ::= BEGIN
IMPORTS enterprises, OBJECT-TYPE, Integer32 FROM SNMPv2-SMI;
testRoot OBJECT IDENTIFIER ::= { enterprises 99999 }
testCount OBJECT-TYPE
    SYNTAX Integer32
    UNITS "packets"
    MAX-ACCESS read-only
    STATUS current
    DESCRIPTION "A count."
    ::= { testRoot 1 }
orphan OBJECT IDENTIFIER ::= { nowhere 3 }
END
)";

class MibTest : public ServerCliTest {
  protected:
    void SetUp() override { home.write_file("TEST-MIB.txt", kMib); }
};

TEST_F(MibTest, TableJsonAndTelegraf) {
    CliResult r = run({"mib", "TEST-MIB.txt"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("NAME")) << r.out;
    EXPECT_NE(r.out.find("1.3.6.1.4.1.99999.1"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("packets"), std::string::npos) << r.out;
    // Compared whole: an unresolved name leaves the status at 0, and nothing else may be written
    // to the error stream.
    EXPECT_EQ(r.err, "unresolved: orphan (TEST-MIB) is under nowhere, which no given file defines\n");

    CliResult j = run_json({"mib", "--object", "testCount", "--telegraf", "TEST-MIB.txt"});
    ASSERT_EQ(j.status, 0) << j.err;
    const json value = json::parse(j.out);
    EXPECT_EQ(value["objects"].size(), 1u);
    EXPECT_EQ(value["objects"][0]["kind"], "scalar");
    EXPECT_TRUE(value["telegraf"].is_string());
    // The orphan is still listed although --object asks for testCount alone, so the filter narrows
    // the objects and not the unresolved entries.
    EXPECT_EQ(value["unresolved"][0]["parent"], "nowhere");

    CliResult t =
        run({"mib", "--object", "testCount", "--telegraf", "--instance", "inputs.snmp.x", "TEST-MIB.txt"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_NE(t.out.find("1.3.6.1.4.1.99999.1"), std::string::npos) << t.out;
}

TEST_F(MibTest, ErrorsInTheirOrder) {
    // The first row also lacks --object, yet must fail on the missing file with status 1, so
    // reading the files comes before that check. The second must name both unknown objects in one
    // line, in the order given.
    const struct {
        V args;
        int status;
        std::string err;
    } cases[] = {
        {{"mib", "--telegraf", "missing.txt"}, 1, "error: " + (home.path() / "missing.txt").string() + ": "},
        {{"mib", "--object", "nope", "--object", "neither", "--telegraf", "TEST-MIB.txt"},
         2,
         "error: unknown object(s): nope, neither\n"},
        {{"mib", "--telegraf", "TEST-MIB.txt"}, 2, "error: --telegraf needs --object NAME\n"},
        {{"mib"}, 2, ""},
    };
    for (const auto& c : cases) {
        CliResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << r.err;
        // Only the start is compared, as the first row's text stops before the reason; the empty
        // text of the last row matches anything, leaving its status and empty output as the
        // checks.
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(r.out, "");
    }
}

}  // namespace
}  // namespace cv::e2e
