// The evidence downloads and the working copy's Environment lookup, over the real HTTP transport
// and real directories.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "corvalctl/tests/test_files.hpp"
#include "corvalctl/transport.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "testing/error_text.hpp"
#include "testing/fake_server.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;
using testing::error_text;
using testing::Reply;
namespace fs = std::filesystem;

// Calls the functions behind evidence downloads and Environment lookup directly, without starting
// the program. The first tests check how an evidence item gets its file name and how that name is
// kept below a directory; the download tests then expect the same names on disk.
// DownloadEvidenceTest supplies a context whose transport points at the fake server, and its
// routes must be registered before the download starts. The lookup tests need only a current
// folder in the context. Failures are compared as text through `error_text`.
TEST(EvidenceFileName, NamesByKindAndMediaType) {
    const std::pair<std::string_view, std::string_view> cases[] = {
        {R"({"idx":7,"kind":"frame","media_type":"image/png"})", "frames/0007.png"},
        {R"({"idx":12345,"kind":"frame","media_type":"image/jpeg"})", "frames/12345.jpg"},
        {R"({"idx":3,"kind":"screenshot","media_type":"image/jpeg"})", "3-screenshot.jpg"},
        {R"({"idx":1,"kind":"trace","media_type":"application/zip"})", "trace.bin"},
        {R"({"idx":1,"kind":"console","media_type":"text/plain"})", "console.txt"},
        {R"({"idx":2,"kind":"network","media_type":"application/json"})", "network.json"},
        {R"({"idx":4,"kind":"dom","media_type":"text/html"})", "4-dom.html"},
        {R"({})", "0-evidence.bin"},
        {R"({"idx":3.0,"kind":5,"media_type":"IMAGE/PNG"})", "0-evidence.bin"},
        {R"({"idx":5,"kind":"x","media_type":"image/png; q=1"})", "5-x.bin"},
        // Server texts never become paths: separators, drive colons and controls turn into "_".
        {R"({"idx":3,"kind":"../../x"})", "3-.._.._x.bin"},
        {R"({"idx":3,"kind":"a/b"})", "3-a_b.bin"},
        {R"({"idx":3,"kind":"C:x"})", "3-C_x.bin"},
        {R"({"idx":3,"kind":"a\\b\nc"})", "3-a_b_c.bin"},
        {R"({"idx":-2,"kind":".."})", "-2-...bin"},
    };
    for (const auto& [item, name] : cases)
        EXPECT_EQ(evidence_file_name(AsRecord(json::parse(item))), name) << item;
}

// These names are judged as paths alone; the test creates nothing at the directory.
TEST(ContainedPath, StaysBelowItsDirectory) {
    const fs::path dir = "/tmp/ev";
    EXPECT_EQ(contained_path(dir, "3-x.bin"), fs::path("/tmp/ev/3-x.bin"));
    EXPECT_EQ(contained_path(dir, "frames/0001.png"), fs::path("/tmp/ev/frames/0001.png"));
    // A ".." is allowed as long as the resolved path still lies below the directory.
    EXPECT_EQ(contained_path(dir, "a/../b.png"), fs::path("/tmp/ev/b.png"));
    // "", "." and "frames/.." resolve to the directory itself, which is no place for a file, so
    // they are refused like the ones that climb out. "/etc/passwd" matters because joining an
    // absolute path with `/` discards the left side.
    for (std::string_view bad : {"", ".", "..", "../x", "a/../../x", "/etc/passwd", "frames/.."}) {
        EXPECT_EQ(error_text([&] { contained_path(dir, bad); }),
                  fmt::format("evidence file {} would be written outside /tmp/ev", bad))
            << bad;
    }
}

// Members are destroyed in reverse order, so `ctx` with its transport goes before the server it
// talks to, and the server before the home.
struct DownloadEvidenceTest : ::testing::Test {
    testing::TempHome home;
    testing::FakeServer server;
    CommandContext ctx;

    DownloadEvidenceTest() {
        ctx.cwd = home.path();
        ctx.api = shell::build_http_transport(server.base_url(), "crv_t", std::nullopt);
    }
};

TEST_F(DownloadEvidenceTest, WritesEachItemInsideTheDirectoryOverOneConnection) {
    server.route("GET", "/api/v1/test-runs/run%2F1/evidence/0", Reply::text(200, "trace bytes"));
    // The length is given because the last of the five bytes is a NUL, at which a plain literal
    // would end. The later comparison uses the same length and so proves that binary content
    // arrives whole.
    server.route("GET", "/api/v1/test-runs/run%2F1/evidence/7",
                 Reply::text(200, std::string("\x89PNG\0", 5)));
    server.route("GET", "/api/v1/test-runs/run%2F1/evidence/3", Reply::text(200, "hostile"));
    const fs::path dir = home.path() / "out/ev";
    // The directory exists and is not empty, which the download has to accept.
    home.write_file("out/ev/trace.zip", "old");
    const json run = json::parse(R"({"evidence":[
        {"idx":0,"kind":"trace","media_type":"application/zip"},
        {"idx":7,"kind":"frame","media_type":"image/png"},
        {"idx":3,"kind":"../../x"}]})");

    const auto paths = download_evidence(ctx, "run/1", AsRecord(run), dir);

    EXPECT_EQ(paths,
              (std::vector<fs::path>{dir / "trace.bin", dir / "frames/0007.png", dir / "3-.._.._x.bin"}));
    EXPECT_EQ(testing::read_whole_file(dir / "trace.bin"), "trace bytes");
    EXPECT_EQ(testing::read_whole_file(dir / "frames/0007.png"), std::string("\x89PNG\0", 5));
    EXPECT_EQ(testing::read_whole_file(dir / "3-.._.._x.bin"), "hostile");
    EXPECT_FALSE(fs::exists(home.path() / "x.bin"));
    const auto requests = server.requests();
    ASSERT_EQ(requests.size(), 3u);
    // Equal client ports on the first and the last request show that one connection served them
    // all.
    EXPECT_EQ(requests[0].remote_port, requests[2].remote_port);
}

TEST_F(DownloadEvidenceTest, NoEvidenceCreatesTheDirectoryOnly) {
    const fs::path dir = home.path() / "empty";
    // `evidence` is a string here instead of a list; it counts as no items, not as an error.
    EXPECT_TRUE(download_evidence(ctx, "r", AsRecord(json::parse(R"({"evidence":"x"})")), dir).empty());
    EXPECT_TRUE(fs::is_directory(dir));
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(DownloadEvidenceTest, TheFirstFailureEndsItAndKeepsEarlierFiles) {
    server.route("GET", "/api/v1/test-runs/r/evidence/1", Reply::text(200, "one"));
    server.route("GET", "/api/v1/test-runs/r/evidence/2",
                 Reply::json(404, R"({"title":"Not Found","detail":"no evidence 2"})"));
    const fs::path dir = home.path() / "ev";
    // The third item has no route. A count of two requests shows that it was never asked for once
    // the second had failed.
    const json run = json::parse(R"({"evidence":[{"idx":1,"kind":"a"},{"idx":2,"kind":"b"},{"idx":3}]})");
    EXPECT_EQ(error_text([&] { download_evidence(ctx, "r", AsRecord(run), dir); }), "404 no evidence 2");
    EXPECT_EQ(testing::read_whole_file(dir / "1-a.bin"), "one");
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(LoadWorkingCopyEnvironments, FindsTheFirstCheckedEnvironmentOfThatName) {
    testing::TempHome home;
    CommandContext ctx;
    // The folder lies two levels below `wc`, so the lookup has to climb to find the root.
    ctx.cwd = home.path() / "wc/tests/deep";
    fs::create_directories(ctx.cwd);
    // Outside a working copy there is nothing to find.
    EXPECT_FALSE(load_working_copy_environments(ctx, "staging").has_value());

    e2e::make_working_copy(home, "wc");
    EXPECT_FALSE(load_working_copy_environments(ctx, "staging").has_value());  // no environments/
    // Files are tried in path order. a.toml is passed over without an error, b.toml differs in
    // case, and c/staging.toml comes before d.toml, so the text with x = 2 wins. The hidden file
    // would sort ahead of them all and win with x = 4 if it were not skipped.
    home.write_file("wc/environments/a.toml", "not toml [");                   // fails its check
    home.write_file("wc/environments/b.toml", e2e::environment_toml("Staging", "x = 1\n"));
    home.write_file("wc/environments/c/staging.toml", e2e::environment_toml("staging", "x = 2\n"));
    home.write_file("wc/environments/d.toml", e2e::environment_toml("staging", "x = 3\n"));
    home.write_file("wc/environments/.hidden.toml", e2e::environment_toml("staging", "x = 4\n"));

    const auto found = load_working_copy_environments(ctx, "staging");
    ASSERT_TRUE(found.has_value());
    EXPECT_EQ(found->path, "environments/c/staging.toml");
    EXPECT_EQ(found->text, e2e::environment_toml("staging", "x = 2\n"));
    // The beginning of a name is not enough for a match.
    EXPECT_FALSE(load_working_copy_environments(ctx, "stag").has_value());
}

TEST(LoadWorkingCopyEnvironments, UnreadableFilesFail) {
    testing::TempHome home;
    CommandContext ctx;
    ctx.cwd = e2e::make_working_copy(home, "wc");
    // The byte 0xff can never occur in UTF-8. Such a file ends the lookup with an error, unlike
    // a.toml above, which is readable text but not valid TOML and is merely skipped.
    home.write_file("wc/environments/bad.toml", "name = \"\xff\"");
    EXPECT_NE(error_text([&] { load_working_copy_environments(ctx, "x"); }).find("reading "),
              std::string::npos);
}

}  // namespace
}  // namespace cv::commands
