// `catalog search` and `catalog show` end to end through the program against the fake server, and
// the order of catalog versions.
#include "corvalctl/tests/server_cli_test.hpp"
#include "cv-commands/cmds/tools/catalog.hpp"

namespace cv::e2e {
namespace {

using cv::testing::CliResult;
using cv::testing::Reply;
using nlohmann::json;
using V = std::vector<std::string>;

class CatalogTest : public ServerCliTest {
  protected:
    // `items` is the text of a JSON array, brackets included; it is spliced in as it stands, so a
    // test can also list malformed bundles.
    void bundles(const std::string& items) {
        server.route("GET", "/api/v1/catalog/bundles", Reply::json(200, R"({"items":)" + items + "}"));
    }
};

TEST(CatalogVersions, SemverPrecedenceBuildTieBreakAndByteOrder) {
    // Each pair is lower, then higher. Numeric parts compare as numbers (9 before 10), a
    // pre-release comes before its release, and a numeric identifier before an alphabetic one.
    // Build metadata, which semver precedence ignores, breaks the tie. `v1.10` and `01.0.0` are
    // not valid semver, so bytes decide: in `v1.10` against `v1.9` the `1` sorts before the `9`,
    // the reverse of the numeric order.
    const std::pair<const char*, const char*> ascending[] = {
        {"1.9.0", "1.10.0"},      {"1.30.0-rc.1", "1.30.0"}, {"1.0.0-alpha", "1.0.0-alpha.1"},
        {"1.0.0-2", "1.0.0-10"},  {"1.0.0-9", "1.0.0-a"},    {"1.0.0", "1.0.0+1"},
        {"1.0.0+2", "1.0.0+10"},  {"1.0.0+01", "1.0.0+001"}, {"1.0.0+9", "1.0.0+a"},
        {"1.0.0+a", "1.0.0+a.1"}, {"v1.10", "v1.9"},         {"01.0.0", "1.0.0"},
    };
    for (const auto& [low, high] : ascending) {
        // Both directions are checked, since a comparison that held in only one would give a sort
        // or a maximum that depends on input order.
        EXPECT_TRUE(commands::compare_catalog_versions(low, high) < 0) << low << " < " << high;
        EXPECT_TRUE(commands::compare_catalog_versions(high, low) > 0) << high << " > " << low;
    }
    EXPECT_TRUE(commands::compare_catalog_versions("1.0.0+b", "1.0.0+b") == 0);
}

TEST_F(CatalogTest, SearchTakesTheHighestBundleAndEncodesTheQuery) {
    // Without --kind the search is for telegraf, so vector's 9.0.0 must not win although it is the
    // highest number. 1.10.0 must beat 1.9.0, which byte order would reverse. The entry without a
    // version and the bare string must be passed over without failing the command.
    bundles(R"([{"agent_kind":"telegraf","version":"1.9.0"},{"agent_kind":"telegraf","version":"1.10.0"},
               {"agent_kind":"vector","version":"9.0.0"},{"agent_kind":"telegraf"},"x"])");
    server.route("GET", "/api/v1/catalog/telegraf/1.10.0/plugins?q=disk+io",
                 Reply::json(200, R"({"items":[{"section":"inputs","plugin":"diskio","since":"1.0",
                   "deprecated":null,"description":"Disk IO"}]})"));
    CliResult r = run({"catalog", "search", "disk io"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent(),
              (V{"GET /api/v1/catalog/bundles", "GET /api/v1/catalog/telegraf/1.10.0/plugins?q=disk+io"}));
    EXPECT_NE(r.out.find("inputs   diskio"), std::string::npos) << r.out;

    // --kind and --version: one request, the version as one segment; the root's --version is apart.
    server.clear_requests();
    server.route("GET", "/api/v1/catalog/vector/release%2F1/plugins?q=x",
                 Reply::json(200, R"({"items":[]})"));
    CliResult one = run_json({"catalog", "search", "x", "--kind", "vector", "--version", "release/1"});
    EXPECT_EQ(one.status, 0) << one.err;
    EXPECT_EQ(sent(), V{"GET /api/v1/catalog/vector/release%2F1/plugins?q=x"});
    EXPECT_EQ(json::parse(one.out), json::parse(R"({"items":[]})"));

    // A kind that is accepted but has no bundle in the list fails with status 1; a kind spelled
    // with a capital is a usage error, status 2.
    CliResult none = run({"catalog", "search", "x", "--kind", "alloy"});
    EXPECT_EQ(none.status, 1);
    EXPECT_EQ(none.err, "error: no catalog bundle for alloy\n");
    CliResult kind = run({"catalog", "search", "x", "--kind", "Telegraf"});
    EXPECT_EQ(kind.status, 2);
}

TEST_F(CatalogTest, ShowSplitsThePluginAtItsFirstDot) {
    // The release candidate is listed last and is the longer string, so taking the last entry or
    // the greatest by bytes would pick it over 1.30.0.
    bundles(
        R"([{"agent_kind":"telegraf","version":"1.30.0"},{"agent_kind":"telegraf","version":"1.30.0-rc.1"}])");
    // Split at the first dot, `inputs.cpu.extra` gives section `inputs` and plugin `cpu.extra`; a
    // split at the last would ask for `inputs.cpu/extra`.
    server.route(
        "GET", "/api/v1/catalog/telegraf/1.30.0/plugins/inputs/cpu.extra",
        Reply::json(200, R"({"section":"inputs","plugin":"cpu.extra","description":"CPU","since":"1.0",
                   "schema":{"properties":{"percpu":{"type":"boolean","default":true,"description":"Per CPU"}}},
                   "sample":"[[inputs.cpu]]\n"})"));
    CliResult r = run({"catalog", "show", "telegraf", "inputs.cpu.extra"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("plugin:")) << r.out;
    EXPECT_NE(r.out.find("inputs.cpu.extra (telegraf 1.30.0)"), std::string::npos) << r.out;
    EXPECT_NE(r.out.find("sample:\n[[inputs.cpu]]\n"), std::string::npos) << r.out;

    server.clear_requests();
    // A leading dot leaves the section empty, and the request still goes out with an empty path
    // segment. The 409 reply becomes exit status 3.
    server.route("GET", "/api/v1/catalog/telegraf/2/plugins//cpu", Reply::json(409, R"({"title":"busy"})"));
    EXPECT_EQ(run({"catalog", "show", "telegraf", ".cpu", "--version", "2"}).status, 3);
    EXPECT_EQ(sent(), V{"GET /api/v1/catalog/telegraf/2/plugins//cpu"});

    // With no dot there is nothing to split, so the argument is refused before any request is
    // sent.
    server.clear_requests();
    CliResult bad = run({"catalog", "show", "telegraf", "inputs"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "error: expected SECTION.PLUGIN, e.g. inputs.cpu\n");
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(run({"catalog"}).status, 2);
    CliResult version = run({"--version"});
    EXPECT_EQ(version.status, 0);
    EXPECT_TRUE(version.out.starts_with("corvalctl ")) << version.out;
}

}  // namespace
}  // namespace cv::e2e
