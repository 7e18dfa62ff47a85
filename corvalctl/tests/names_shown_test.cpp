// Names that are not UTF-8 are shown with those bytes escaped, so two such names are never shown, nor
// counted, as one.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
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

}  // namespace
}  // namespace cv::e2e::names_shown
