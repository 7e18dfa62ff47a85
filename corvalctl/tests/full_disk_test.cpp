// A writer on a disk that fills up while it works: a small tmpfs filled at each step of a pull and a
// rebase. Whatever the run says is true: success only where its whole change was made, otherwise one
// error line; `status` works on the full disk, and once space is freed the next run finishes.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::full_disk {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;

// Each file large enough that a few of them fill what the disk has left.
std::string text_of(const std::string& key, int revision) {
    return fmt::format("{} = {}\n\nx = '{}'\n", key, revision, std::string(20000, 'x'));
}

class FullDisk : public WorkingCopyRuns {
  protected:
    fs::path disk = home.path() / "disk";
    fs::path filler = disk / "filler";
    fs::path pause = home.path() / "pause";
    bool mounted = false;

    void SetUp() override {
        if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
        if (::geteuid() != 0) GTEST_SKIP() << "needs root to mount a small tmpfs";
        fs::create_directories(disk);
        if (::mount("tmpfs", disk.c_str(), "tmpfs", 0, "size=1m") != 0)
            GTEST_SKIP() << "cannot mount a tmpfs: " << std::strerror(errno);
        mounted = true;
        wc = disk / "wc";
    }
    void TearDown() override {
        if (mounted) ::umount2(disk.c_str(), MNT_DETACH);
    }

    // Writes the filler until the disk has no room left.
    void fill() {
        std::ofstream out(filler, std::ios::binary | std::ios::app);
        const std::string block(4096, 'f');
        while (out.write(block.data(), static_cast<std::streamsize>(block.size())) && out.flush()) {
        }
    }

    // The spec files of the working copy and of its base copy, and the revision base.json names.
    SpecFiles state() {
        SpecFiles out;
        for (auto& [path, text] : cv::testing::list_tree(wc, {.folders = false})) {
            if (!path.starts_with(".corvalith/") || path.starts_with(".corvalith/base"))
                out.emplace(path, std::move(text));
        }
        return out;
    }

    // `args` paused right before its `at`-th call that changes the working copy, the disk filled
    // there, then let go; none when the run ends before.
    std::optional<CliResult> filled_at(const std::vector<std::string>& args, long at) {
        cv::testing::CliOptions o = with_fault(options(args), wc, {.pause = pause, .pause_at = at});
        cv::testing::CliProcess run(kProgram, std::move(o));
        if (!reached_pause(run, pause, std::chrono::seconds(10))) {
            if (!run.ended()) {
                ADD_FAILURE() << "the run neither reached call " << at << " nor ended within 10 s";
                return std::nullopt;
            }
            run.finish();
            return std::nullopt;
        }
        fill();
        fs::remove(pause);
        return run.finish();
    }
};

TEST_F(FullDisk, NothingIsReportedDoneThatWasNot) {
    const SpecFiles r7 = {{"layers/a.toml", text_of("a", 7)},
                          {"layers/b.toml", text_of("b", 7)},
                          {"routes/r.toml", text_of("r", 7)}};
    const SpecFiles r8 = {{"layers/a.toml", text_of("a", 8)},
                          {"layers/b.toml", text_of("b", 8)},
                          {"layers/sub/n.toml", text_of("n", 8)}};
    for (const Writer& w : writers(r7, r8)) {
        if (w.name != "later pull" && w.name != "conflicting rebase") continue;
        SCOPED_TRACE(w.name);
        fs::remove_all(wc);
        fs::remove(filler);
        w.prepare();
        keep_pristine();
        const fs::path count = home.path() / "calls";
        const CliResult whole =
            cv::testing::run_cli(kProgram, with_fault(options(w.args), wc, {.report = count}));
        ASSERT_EQ(whole.status, w.status) << whole.err;
        const SpecFiles after = state();
        const long calls = std::stol(cv::testing::read_whole_file(count));
        ASSERT_GT(calls, 10);
        int refused = 0;  // runs the full disk stopped
        for (long at = 1; at <= calls; ++at) {
            const std::string where = fmt::format("disk filled at call {}", at);
            reset();
            fs::remove(filler);
            const std::optional<CliResult> r = filled_at(w.args, at);
            if (!r) break;
            if (r->status == w.status) {
                EXPECT_EQ(state(), after) << where << ": reported done\n" << r->err;
            } else {
                ++refused;
                EXPECT_EQ(r->err.find('\n'), r->err.size() - 1) << where << ": " << r->err;
                EXPECT_TRUE(r->err.starts_with("error: ")) << where << ": " << r->err;
            }
            // A reader works on the full disk and shows one revision or the other.
            const CliResult full = run({"status"});
            EXPECT_EQ(full.status, 0) << where << ": " << full.err;
            EXPECT_TRUE(full.out.starts_with("base r7\n") || full.out.starts_with("base r8\n"))
                << where << ": " << full.out << full.err;
            // Space freed, the next run finishes.
            fs::remove(filler);
            const CliResult next = run(w.args);
            const SpecFiles now = state();
            if (now == after) continue;  // the change was made, or completed by this run
            EXPECT_EQ(next.status, w.status) << where << ": " << next.err;
            EXPECT_EQ(now, after) << where;
        }
        fs::remove(filler);
        EXPECT_GT(refused, 0) << "the disk filled at no step that needed room";
    }
}

}  // namespace
}  // namespace cv::e2e::full_disk
