// Every download that lands in a file (a diagnostics bundle, a suite report, test evidence, a plug-in
// module, a revision archive) is written as its body arrives: a body cut short leaves the file that
// was there whole and nothing beside it, and a try after a broken one starts the file over.
#include <algorithm>
#include <filesystem>

#include "corvalctl/tests/server_cli_test.hpp"
#include "cv-wasm/sandbox.hpp"
#include "testing/tar_gz.hpp"
#include "testing/wasm_build.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using cv::testing::Reply;
using V = std::vector<std::string>;

using NamedTexts = std::vector<std::pair<std::string, std::string>>;

// One kind of download: the route of its body, the command that fetches it, the file it lands in
// (relative to the home), the bytes served and what the file then holds.
struct StreamedCase {
    std::string name;
    std::string route;
    V args;
    std::string file;
    std::string body;
    std::string landed;
    NamedTexts routes;  // other replies the command needs: path and body
    NamedTexts inputs;  // files the command reads: path and text
    V setup;            // a command run first that leaves the old file ("old"); none: written here
};

std::vector<StreamedCase> streamed_cases() {
    std::string bundle(3u << 20, '\0');
    for (std::size_t i = 0; i < bundle.size(); ++i) bundle[i] = static_cast<char>(i * 13 % 251);
    const auto& plugin_module = cv::testing::protocol_plugin();
    const std::string plugin(plugin_module.begin(), plugin_module.end());
    const std::string module_file =
        ".cache/corvalctl/wasm/" + wasm::module_id_of(cv::testing::protocol_plugin()).hex() + ".wasm";
    std::string layer;
    for (int i = 0; i < 20000; ++i) layer += "k" + std::to_string(i) + " = " + std::to_string(i * 7) + "\n";
    const std::string archive = cv::testing::make_tar_gz({{"layers/a.toml", layer}});
    const std::string vrl_reply =
        R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,
        "diagnostics":[],"diagnostics_text":"","results":[]})";
    return {
        {"bundle",
         "/api/v1/agents/e1/diagnostics/d1/bundle",
         {"agent", "diagnostics", "download", "ea", "d1", "--out", "b.zip"},
         "b.zip",
         bundle,
         bundle,
         {{"/api/v1/hosts/ea", R"({"agents":[{"id":"e1","kind":"elastic-agent"}]})"},
          {"/api/v1/agents/e1/diagnostics", R"({"items":[{"action_id":"d1"}]})"}}},
        {"suite report",
         "/api/v1/suite-runs/R1/junit",
         {"suite", "run-show", "R1", "--junit", "reports/junit.xml"},
         "reports/junit.xml",
         bundle,
         bundle,
         {{"/api/v1/suite-runs/R1",
           R"({"id":"R1","suite":"s","state":"finished","result":"passed","cases":[]})"}}},
        {"test evidence",
         "/api/v1/test-runs/r1/evidence/3",
         {"test", "run-show", "r1", "--evidence", "ev"},
         "ev/trace.bin",
         bundle,
         bundle,
         {{"/api/v1/test-runs/r1", R"({"id":"r1","evidence":[{"idx":3,"kind":"trace"}]})"}}},
        {"plug-in module",
         "/api/v1/catalog/vector/0.40.0/wasm/vrl",
         {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"},
         module_file,
         plugin,
         plugin,
         {},
         {{"events.json", "[{\"a\":1}]"}, {"prog.vrl", "mode-json:" + vrl_reply}}},
        {"revision archive",
         "/api/v1/spec/revisions/8/archive",
         {"spec", "pull", "wc", "--revision", "8"},
         "wc/layers/a.toml",
         archive,
         layer,
         {{"/api/v1/spec/revisions/7/archive", cv::testing::make_tar_gz({{"layers/a.toml", "old"}})}},
         {},
         {"spec", "pull", "wc", "--revision", "7"}},
    };
}

Reply streamed_reply(const StreamedCase& d, bool cut) {
    Reply r = Reply::text(200, cut ? d.body.substr(0, d.body.size() / 2) : d.body);
    r.content_type = "application/octet-stream";
    r.break_body = cut;
    return r;
}

class StreamedDownloads : public ServerCliTest {
  protected:
    // The replies and files the command needs, and the old file in place.
    void prepare(const StreamedCase& d) {
        for (const auto& [path, body] : d.routes) server.route("GET", path, Reply::json(200, body));
        for (const auto& [path, text] : d.inputs) home.write_file(path, text);
        if (d.setup.empty()) {
            home.write_file(d.file, "old");
        } else {
            ASSERT_EQ(run(d.setup).status, 0);
        }
    }

    // Every entry below the home, folders included.
    V entries() const { return cv::testing::paths_below(home.path()); }
};

TEST_F(StreamedDownloads, ABodyCutShortLeavesTheOldFileWholeAndNothingBeside) {
    for (const StreamedCase& d : streamed_cases()) {
        SCOPED_TRACE(d.name);
        prepare(d);
        server.route("GET", d.route, streamed_reply(d, true));
        const V before = entries();
        const CliResult r = run(d.args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(cv::testing::read_whole_file(home.path() / d.file), "old");
        EXPECT_EQ(entries(), before);
    }
}

TEST_F(StreamedDownloads, ATryAfterABrokenOneStartsTheFileOver) {
    Reply busy = Reply::json(503, "{}");
    busy.headers = {{"Retry-After", "0"}};
    for (const StreamedCase& d : streamed_cases()) {
        SCOPED_TRACE(d.name);
        prepare(d);
        server.route("GET", d.route,
                     std::vector<Reply>{streamed_reply(d, true), busy, streamed_reply(d, false)});
        server.clear_requests();
        const CliResult r = run(d.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(cv::testing::read_whole_file(home.path() / d.file) == d.landed);
        const V requests = sent();
        EXPECT_EQ(std::count(requests.begin(), requests.end(), "GET " + d.route), 3);
    }
}

}  // namespace
}  // namespace cv::e2e
