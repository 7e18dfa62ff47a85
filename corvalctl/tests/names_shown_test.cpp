// Names that are not UTF-8 are shown with those bytes escaped, so two such names are never shown, nor
// counted, as one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <string>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"

namespace cv::e2e::names_shown {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;

class NamesShown : public WorkingCopyRuns {};

TEST_F(NamesShown, NamesDifferingInBytesThatAreNotUtf8AreTwoFiles) {
    pull(7, {{"layers/a.toml", "a = 7\n"}});
    std::ofstream(wc / "layers" / "x\xff.toml", std::ios::binary) << "x = 1\n";
    std::ofstream(wc / "layers" / "x\xfe.toml", std::ios::binary) << "x = 2\n";
    const CliResult status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(
        status.out,
        "base r7\nA layers/x\\xfe.toml  (1 syntax error(s))\nA layers/x\\xff.toml  (1 syntax error(s))\n");
    const CliResult diff = run({"diff", "--stat"});
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_NE(diff.out.find("layers/x\\xfe.toml | +1 -0 (added)"), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find("layers/x\\xff.toml | +1 -0 (added)"), std::string::npos) << diff.out;
    EXPECT_NE(diff.out.find("2 file(s) changed"), std::string::npos) << diff.out;
}

// A file whose name holds a backslash is no spec file, whatever follows the backslash: its name never
// reads as that of a file whose name is not UTF-8, nor as a character that is not one.
TEST_F(NamesShown, NamesWithABackslashAreNoSpecFiles) {
    pull(7, {{"layers/a.toml", "a = 7\n"}});
    std::ofstream(wc / "layers" / "x\xff.toml", std::ios::binary) << "x = 1\n";
    std::ofstream(wc / "layers" / "x\\xff.toml", std::ios::binary) << "x = 2\n";
    std::ofstream(wc / "layers" / "a\\xzz.toml", std::ios::binary) << "x = 3\n";
    std::ofstream(wc / "layers" / "b\\q.toml", std::ios::binary) << "x = 4\n";
    const CliResult status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "base r7\nA layers/x\\xff.toml  (1 syntax error(s))\n");
    const CliResult diff = run({"diff"});
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_NE(diff.out.find("+x = 1"), std::string::npos) << diff.out;
    for (const char* other : {"x = 2", "x = 3", "x = 4"})
        EXPECT_EQ(diff.out.find(other), std::string::npos) << diff.out;
}

// A change whose file's name is not UTF-8 is refused before anything reaches the server, naming the
// file as `status` shows it.
TEST_F(NamesShown, NamesThatAreNotUtf8AreNeverSent) {
    pull(7, {{"layers/a.toml", "a = 7\n"}});
    std::ofstream(wc / "layers" / "a.toml", std::ios::binary) << "a = 8\n";
    std::ofstream(wc / "layers" / "x\xff.toml", std::ios::binary) << "x = 1\n";
    server.clear_requests();
    for (const std::vector<std::string>& args :
         {std::vector<std::string>{"validate"}, {"changeset", "submit", "-m", "T"}, {"render", "h"}}) {
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 1) << args[0] << ": " << r.err;
        EXPECT_EQ(
            r.err,
            "error: layers/x\\xff.toml: the name is not UTF-8, which the server does not take; rename the "
            "file\n")
            << args[0];
        EXPECT_EQ(server.request_count(), 0u) << args[0];
    }
    // A backslash spelt in the name is no escape: that file is no spec file and is not sent.
    fs::remove(wc / "layers" / "x\xff.toml");
    std::ofstream(wc / "layers" / "x\\xff.toml", std::ios::binary) << "x = 1\n";
    server.route("POST", "/api/v1/preview/validate",
                 cv::testing::Reply::json(200, R"({"ok":true,"diagnostics":[]})"));
    const CliResult validated = run({"validate"});
    EXPECT_EQ(validated.status, 0) << validated.err;
    ASSERT_EQ(server.request_count(), 1u);
    const nlohmann::json sent = nlohmann::json::parse(server.requests()[0].body);
    EXPECT_EQ(sent["changes"], nlohmann::json::parse(R"([{"content":"a = 8\n","path":"layers/a.toml"}])"));
}

}  // namespace
}  // namespace cv::e2e::names_shown
