// What a writer says of the files it could not write or read: when writing its staged copies fails (a
// full disk, a failing one), only the staged copy was being written, so the message names the working
// copy and says nothing was changed, rather than naming a working file as if it were being written;
// a working file it displaced and could not read is kept beside its name and named as unread, not as
// edited. End to end through the program, with the fault injector.
#include <gtest/gtest.h>

#include <string>

#include "corvalctl/tests/program.hpp"

namespace cv::e2e::change_messages {
namespace {

class ChangeMessages : public WorkingCopyRuns {};

TEST_F(ChangeMessages, AFailedStagedCopyNamesTheWorkingCopyAndChangesNothing) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const SpecFiles r7 = {{"layers/a.toml", "a = 7\n"}, {"routes/r.toml", "r = 7\n"}};
    const SpecFiles r8 = {{"layers/a.toml", "a = 8\n"}, {"routes/r.toml", "r = 8\n"}};
    for (const char* error : {"ENOSPC", "EIO"}) {
        for (const char* command : {"spec pull", "rebase"}) {
            SCOPED_TRACE(std::string(command) + ", " + error);
            std::filesystem::remove_all(wc);
            pull(7, r7);
            serve(8, r8);
            const SpecFiles before = working_copy_files(wc);
            const std::vector<std::string> args = std::string(command) == "rebase"
                                                      ? std::vector<std::string>{"rebase"}
                                                      : std::vector<std::string>{"spec", "pull"};
            // The first write of a staged copy: a pull's first is the base copy's file, in the run's
            // folder; a rebase's, the working file's, made with no name in its own folder.
            const bool rebase = std::string(command) == "rebase";
            const std::string name = rebase ? (wc / "layers/").native() : "/run.";
            const cv::testing::CliResult r = cv::testing::run_cli(
                kProgram,
                with_fault(options(args), wc, {.at = 1, .calls = "write", .name = name, .error = error}));
            EXPECT_EQ(r.status, 1);
            const std::string why =
                std::string(error) == "EIO" ? "Input/output error" : "No space left on device";
            const std::string staged = rebase ? "layers/a.toml" : ".corvalith/base/layers/a.toml";
            EXPECT_EQ(r.err, "error: writing the staged copy of " + staged + " in the working copy " +
                                 wc.native() + ": " + why + "; `corvalctl " + command +
                                 "` changed nothing\n");
            EXPECT_EQ(working_copy_files(wc), before);
        }
    }
}

// The text a rebase displaces from a working file (to look at it before it is dropped) cannot be
// read: it is kept as NAME.orig, as an edit would be, and the note says it was not read.
TEST_F(ChangeMessages, ADisplacedTextThatCannotBeReadIsKeptAndNamedAsUnread) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull(7, {{"layers/a.toml", "a = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n"}});
    // The first read in the run's folder: the text the exchange displaced from layers/a.toml.
    const cv::testing::CliResult r = cv::testing::run_cli(
        kProgram,
        with_fault(options({"rebase"}), wc, {.at = 1, .calls = "read", .name = "/run.", .error = "EIO"}));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "note: kept the files edited since or unread: layers/a.toml (layers/a.toml.orig beside it, "
              "unread: an I/O error)\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), "a = 7\n");
}

}  // namespace
}  // namespace cv::e2e::change_messages
