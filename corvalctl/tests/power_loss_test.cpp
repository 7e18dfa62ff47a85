// What a working copy holds when the machine loses power during or just after a writer: the
// working copy lies on a small ext4 file system (ordered data, delayed allocation) in an image
// mounted through a loop device; the writer runs to its end or is stopped at a chosen call; the
// disk as it is at that moment is copied and mounted (its journal replayed, as at the next boot),
// and `status`, then the same writer again, run there. Every file must then be the one from before
// the run or from a whole run, whole, local edits included, and `status` must say so.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/loop_disk.hpp"
#include "testing/temp_home.hpp"

namespace cv::e2e::power_loss {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using Files = SpecFiles;

constexpr unsigned kImageMib = 32;

// What a user finds after the next `status`: what it says (without its note of a settled run) and
// every file below the working copy with its bytes, the lock file aside.
struct Seen {
    int status = 0;
    std::string out;
    std::string err;
    Files files;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "status " << s.status << ": " << s.out << s.err;
    for (const auto& [path, text] : s.files)
        os << "  " << path << " (" << text.size() << " bytes) = " << text.substr(0, 60) << "\n";
    return os;
}

class PowerLoss : public WorkingCopyRuns {
  protected:
    fs::path disk = home.path() / "disk";  // where each image is mounted in turn
    fs::path prepared = home.path() / "prepared.img";
    fs::path running = home.path() / "running.img";
    fs::path after_cut = home.path() / "after-cut.img";
    fs::path count_file = home.path() / "calls";
    std::optional<cv::testing::LoopMount> mounted;

    void SetUp() override {
        if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
        const std::string unavailable = cv::testing::loop_disk_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        wc = disk / "wc";
        try {
            cv::testing::make_ext4_image(prepared, kImageMib);
            mount(prepared);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no ext4 image can be mounted here: " << e.what();
        }
        mounted.reset();
    }
    void TearDown() override { mounted.reset(); }

    void mount(const fs::path& image) {
        mounted.reset();
        mounted.emplace(image, disk);
    }

    // The image of the working copy ready for the writer, mounted afresh.
    void mount_prepared() {
        cv::testing::copy_image(prepared, running);
        mount(running);
    }

    Seen settled() {
        CliResult r = run({"status"});
        if (r.err.starts_with("note: ")) r.err.erase(0, r.err.find('\n') + 1);
        return {r.status, r.out, r.err, working_copy_files(wc)};
    }

    // `args` killed on entry to its call number `at` that changes the working copy, counting only
    // the calls named in `calls` when given ("renameat"); 0 runs it whole and counts those calls
    // into `count_file`.
    CliResult stopped_at(const std::vector<std::string>& args, long at, const std::string& calls = {}) {
        return cv::testing::run_cli(
            kProgram,
            with_fault(
                options(args), wc,
                {.at = at, .kill = true, .calls = calls, .report = at == 0 ? count_file : fs::path()}));
    }
    long counted() { return std::stol(cv::testing::read_whole_file(count_file)); }

    // Power lost just after a whole run of `w` and with `w` stopped at a few of its calls: spread
    // over the run, and at its first, middle and last rename, where the working copy changes; after
    // each, `status` and the same command again.
    void cut_power(const Writer& w) {
        SCOPED_TRACE(w.name);
        cv::testing::make_ext4_image(prepared, kImageMib);
        mount(prepared);
        fs::create_directories(wc);
        w.prepare();
        const Seen before = settled();
        mounted.reset();  // unmounted: all of it on the disk, as a working copy left for a while is

        // Without a power cut: what a whole run leaves, and what the same command then does.
        mount_prepared();
        const CliResult whole = stopped_at(w.args, 0);
        ASSERT_EQ(whole.status, w.status) << whole.err;
        const Seen after = settled();
        ASSERT_NE(after, before);
        const CliResult again = run(w.args);
        const Seen after_again = settled();
        const long calls = counted();
        mount_prepared();
        ASSERT_EQ(stopped_at(w.args, 0, "renameat").status, w.status);
        const long renames = counted();
        ASSERT_GT(renames, 0) << "the fault injector saw no rename in the working copy";

        // Which calls count (none: a whole run), and the one the run is stopped at.
        const std::set<std::pair<std::string, long>> cuts = {
            {"", 0},         {"all", std::max(1L, calls / 3)}, {"all", std::max(1L, calls * 2 / 3)},
            {"renameat", 1}, {"renameat", renames / 2 + 1},    {"renameat", renames}};
        for (const auto& [counting, at] : cuts) {
            const std::string where =
                at == 0 ? "power lost just after the run"
                        : fmt::format("power lost at {} {} of {}", counting == "all" ? "call" : "rename", at,
                                      counting == "all" ? calls : renames);
            mount_prepared();
            const CliResult r =
                at == 0 ? run(w.args) : stopped_at(w.args, at, counting == "all" ? "" : counting);
            if (at == 0) {
                EXPECT_EQ(r.status, w.status) << where << ": " << r.err;
            } else {
                EXPECT_TRUE(r.signaled) << where << ": " << r.err;
            }
            mounted->cut_power(after_cut);
            mount(after_cut);
            const Seen now = settled();
            if (at == 0) {
                EXPECT_EQ(now, after) << where << "\n" << now;
            } else {
                EXPECT_TRUE(now == before || now == after) << where << "\n" << now;
            }
            if (now != before && now != after) continue;
            // The same command again goes on as it does from a working copy no power cut touched.
            const CliResult next = run(w.args);
            const bool from_before = now == before;
            EXPECT_EQ(next.status, from_before ? whole.status : again.status) << where << ": " << next.err;
            EXPECT_EQ(settled(), from_before ? after : after_again) << where;
        }
    }
};

// Five files at r7; at r8 a and b change, r goes, n comes in a new folder, c and d stay.
const Files kR7 = {{"layers/a.toml", "a = 7\n\nx = 1\n"},
                   {"layers/b.toml", "b = 7\n"},
                   {"layers/c.toml", "c = 7\n"},
                   {"layers/d.toml", "d = 7\n"},
                   {"routes/r.toml", "r = 7\n"}};
const Files kR8 = {{"layers/a.toml", "a = 8\n\nx = 1\n"},
                   {"layers/b.toml", "b = 8\n"},
                   {"layers/c.toml", "c = 7\n"},
                   {"layers/d.toml", "d = 7\n"},
                   {"layers/sub/n.toml", "n = 8\n"}};

class EachWriter : public PowerLoss, public ::testing::WithParamInterface<std::string> {
  protected:
    // The writer named `name`.
    Writer writer(const std::string& name) {
        for (Writer& w : writers(kR7, kR8)) {
            if (w.name == name) return std::move(w);
        }
        throw std::invalid_argument("no writer " + name);
    }
};

TEST_P(EachWriter, KeepsEveryFileWholeThroughAPowerCut) {
    cut_power(writer(GetParam()));
}

INSTANTIATE_TEST_SUITE_P(PowerLoss, EachWriter,
                         ::testing::Values("first pull", "later pull", "clean rebase", "conflicting rebase",
                                           "restore", "import"),
                         [](const ::testing::TestParamInfo<std::string>& info) {
                             std::string name = info.param;
                             std::replace(name.begin(), name.end(), ' ', '_');
                             return name;
                         });

}  // namespace
}  // namespace cv::e2e::power_loss
