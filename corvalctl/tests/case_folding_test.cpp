// A working copy on a file system that takes two names differing only in case as one (exFAT, as on a
// stick or a Windows disk; SMB shares and /mnt/c under WSL alike): a revision that holds two such names
// is refused before anything changes, naming both, and a file renamed only by case between revisions
// is placed under its new name, never taken for a change of the user's.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/loop_disk.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::case_folding {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using Files = SpecFiles;

class CaseFolding : public WorkingCopyRuns {
  protected:
    void SetUp() override {
        why_ = cv::testing::fuse_exfat_unavailable();
        if (!why_.empty()) GTEST_SKIP() << why_;
        try {
            const fs::path image = images_.path() / "disk.img";
            cv::testing::make_exfat_image(image, 16);
            fs::create_directories(wc);
            mount_.emplace(image, wc);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no exFAT file system can be mounted here: " << e.what();
        }
    }
    void TearDown() override { mount_.reset(); }

    Files spec_files() {
        Files out = cv::testing::list_tree(wc);
        std::erase_if(out,
                      [](const auto& e) { return e.first.starts_with(".corvalith") || e.second == "<dir>"; });
        return out;
    }

  private:
    std::string why_;
    cv::testing::ImageFolder images_;
    std::optional<cv::testing::FuseExfatMount> mount_;
};

TEST_F(CaseFolding, TwoNamesTheFolderTakesAsOneAreRefusedNamingBoth) {
    // A first pull and a later one.
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "later pull" : "first pull");
        if (later) pull(7, {{"layers/c.toml", "c = 7\n"}});
        const Files before = spec_files();
        serve(8, {{"layers/A.toml", "a = 'upper'\n"},
                  {"layers/a.toml", "a = 'lower'\n"},
                  {"layers/c.toml", "c = 8\n"}});
        const CliResult r = run({"spec", "pull"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err,
                  fmt::format("error: layers/A.toml and layers/a.toml are one name in {}, whose file system "
                              "does not tell them apart; `corvalctl spec pull` changed nothing\n",
                              (wc / "layers").native()));
        EXPECT_EQ(spec_files(), before);
        EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    }
}

// A first pull refused so leaves nothing behind: no state folder, and none of the folders it made for
// the working copy, though the file system keeps the removed lock file while it is open.
TEST_F(CaseFolding, ARefusedFirstPullLeavesNothing) {
    serve(8, {{"layers/A.toml", "a = 'upper'\n"}, {"layers/a.toml", "a = 'lower'\n"}});
    for (const std::string dir : {"new/folder", "."}) {
        SCOPED_TRACE(dir);
        const CliResult r = run({"spec", "pull", dir});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("`corvalctl spec pull` changed nothing"), std::string::npos) << r.err;
        EXPECT_EQ(cv::testing::list_tree(wc), Files{});
    }
}

TEST_F(CaseFolding, AFileRenamedOnlyByCaseIsPlacedUnderItsNewName) {
    pull(7, {{"layers/b.toml", "b = 7\n"}, {"layers/c.toml", "c = 7\n"}});
    const Files r8 = {{"layers/B.toml", "b = 7\n"}, {"layers/c.toml", "c = 8\n"}};
    serve(8, r8);
    const CliResult r = run({"spec", "pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(spec_files(), r8);
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");
    EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
}

}  // namespace
}  // namespace cv::e2e::case_folding
