// The writers and readers of a working copy under the other limits a shared host or a container sets:
// the fewest open files a run can start with (`ulimit -n`), a limit on the size of a file (`ulimit
// -f`) and a small stack (`ulimit -s`). Each run does its work, or ends with one `error:` line naming
// the cause, never with a signal, and leaves the working copy as it was or to be completed by the next
// run. End to end through the program, started by a real shell.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"

namespace cv::e2e::host_limits {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliOptions;
using cv::testing::CliResult;

// 2,000 files in 200 folders, every text naming `rev`.
SpecFiles routes(int rev) {
    SpecFiles out;
    for (int i = 0; i < 2000; ++i)
        out.emplace(fmt::format("routes/g{:03}/r{:05}.toml", i / 10, i),
                    fmt::format("r = {}\nrev = {}\n", i, rev));
    return out;
}

// A writer of the working copy, started from an empty folder (`first`) or from revision 7 pulled with a
// few files edited, revision 8 served.
struct Command {
    std::string name;
    std::vector<std::string> args;
    bool first = false;
};

class HostLimits : public WorkingCopyRuns {
  protected:
    const SpecFiles r7 = routes(7);
    const SpecFiles r8 = routes(8);
    // Restored from revision 8: the files of the first 40 folders.
    std::vector<std::string> restored;
    std::optional<bool> prepared_for_first_;

    std::vector<Command> commands() {
        std::vector<std::string> restore = {"restore", "--revision", "8"};
        for (int i = 0; i < 400; ++i) restored.push_back(fmt::format("routes/g{:03}/r{:05}.toml", i / 10, i));
        restore.insert(restore.end(), restored.begin(), restored.end());
        return {{"first pull", {"spec", "pull"}, true}, {"rebase", {"rebase"}}, {"restore", restore}};
    }

    // The working copy made ready for `c`, and kept aside as it is; put back as it was kept when the
    // last command started from the same.
    void prepare(const Command& c) {
        if (prepared_for_first_ == c.first) {
            reset();
            return;
        }
        prepared_for_first_ = c.first;
        fs::remove_all(wc);
        fs::create_directories(wc);
        if (c.first) {
            serve(7, r7);
        } else {
            pull(7, r7);
            for (const char* path :
                 {"routes/g000/r00001.toml", "routes/g050/r00500.toml", "routes/g199/r01999.toml"})
                edit({{path, r7.at(path) + "mine = 1\n"}});
            serve(8, r8);
            for (const std::string& path : restored) serve_file(8, path, r8.at(path));
        }
        keep_pristine();
    }

    // `args` run by bash after `limits` (each a `ulimit` command).
    CliResult run_limited(const std::string& limits, std::vector<std::string> args) {
        CliOptions o = options(std::move(args));
        o.args.insert(o.args.begin(), {"-c", limits + " && exec \"$0\" \"$@\"", kProgram.native()});
        return cv::testing::run_cli("/bin/bash", std::move(o));
    }

    // The files of the working copy (the state folder's too, with `state`), as a list of paths, each
    // with a digest of its text: short enough to show where two differ.
    std::string files(bool state = true) const {
        std::string out;
        for (const auto& [path, text] : working_copy_files(wc)) {
            if (state || !path.starts_with(".corvalith/"))
                out += fmt::format("{} {:x}\n", path, std::hash<std::string>{}(text));
        }
        return out;
    }

    // The working copy's files whole, and without the state folder.
    struct Snapshot {
        std::string all;
        std::string working;
    };
    Snapshot snapshot() const { return {files(), files(false)}; }

    // What a run of `c` under a limit that ended as `r` must leave: one `error:` line holding `cause`
    // when it failed, else the status of the whole run `whole`, with the change made (`after`). A run
    // that failed leaves the working files as they were (`before`) unless it says that its change is
    // recorded; the next command (for a first pull, the next pull) clears away what it staged or
    // completes what it recorded.
    void expect_one_line_or_whole(const Command& c, const CliResult& r, const CliResult& whole,
                                  const std::string& cause, const Snapshot& before,
                                  const std::string& after) {
        ASSERT_FALSE(r.signaled) << "status " << r.status << ": " << r.err;
        if (r.status != 1 || whole.status == 1) {
            EXPECT_EQ(r.status, whole.status) << r.err;
            EXPECT_EQ(files(), after);
            return;
        }
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_NE(r.err.find(cause), std::string::npos) << r.err;
        const bool recorded = r.err.find(" is recorded, and the next corvalctl command") != std::string::npos;
        if (!recorded) {
            EXPECT_EQ(files(false), before.working);
        }
        const CliResult next = run(c.first ? c.args : std::vector<std::string>{"status"});
        EXPECT_EQ(next.status, c.first ? whole.status : 0) << next.err;
        EXPECT_EQ(files(), c.first || recorded ? after : before.all);
    }
};

// A first pull, a rebase and a restore of 2,000 files under the fewest open files they start with:
// one that runs out of them says so ("Too many open files", naming the file or folder), never that a
// file was changed meanwhile nor that a folder it made itself is taken.
TEST_F(HostLimits, RunningOutOfOpenFilesIsSaidAsSuch) {
    for (const Command& c : commands()) {
        prepare(c);
        const Snapshot before = snapshot();
        const CliResult whole = run(c.args);
        ASSERT_TRUE(whole.status == 0 || whole.status == 3) << c.name << ": " << whole.err;
        const std::string after = files();
        for (const int limit : {12, 16, 20, 24}) {
            SCOPED_TRACE(fmt::format("{} under ulimit -n {}", c.name, limit));
            reset();
            const CliResult r = run_limited(fmt::format("ulimit -S -H -n {}", limit), c.args);
            expect_one_line_or_whole(c, r, whole, "Too many open files", before, after);
        }
    }
}

// Under a limit on the size of a file below what the journal of 2,000 files or the stat cache takes,
// and under a stack of 64 KiB, each writer and reader does its work or says in one line which limit
// stopped it; none is ended by a signal (SIGXFSZ, SIGSEGV).
TEST_F(HostLimits, FileSizeAndStackLimitsEndInOneLine) {
    std::vector<Command> all = commands();
    all.insert(all.begin() + 1, {{"status", {"status"}}, {"diff", {"diff"}}});
    for (const Command& c : all) {
        prepare(c);
        const Snapshot before = snapshot();
        const CliResult whole = run(c.args);
        const std::string after = files();
        for (const std::string limit : {"ulimit -f 10", "ulimit -f 100", "ulimit -f 400", "ulimit -s 64"}) {
            SCOPED_TRACE(fmt::format("{} under {}", c.name, limit));
            reset();
            const CliResult r = run_limited(limit, c.args);
            // Only a file may be too large: every run fits in a small stack.
            const std::string cause =
                limit.starts_with("ulimit -f")
                    ? fmt::format("File too large for the limit on file size ({})", limit)
                    : "no failure";
            expect_one_line_or_whole(c, r, whole, cause, before, after);
            // The file the limit stopped is named (the download's, kept without a name, by its folder).
            if (r.status != 0 && limit.starts_with("ulimit -f")) {
                EXPECT_NE(r.err.substr(0, r.err.find(cause)).find('/'), std::string::npos)
                    << "no file named: " << r.err;
            }
            if (c.name == "status" || c.name == "diff") {
                EXPECT_EQ(r.out, whole.out);
            }
        }
    }
}

// A request under so few open files that no socket can be made says that the limit stopped it, not
// only that the server could not be reached.
TEST_F(HostLimits, ASocketThatCannotBeMadeNamesTheLimit) {
    serve(7, {{"layers/a.toml", "a = 1\n"}});
    bool no_socket = false;
    for (int limit = 5; limit <= 8; ++limit) {  // fewer: the loader cannot start the program
        SCOPED_TRACE(fmt::format("ulimit -n {}", limit));
        fs::remove_all(wc);
        const CliResult r = run_limited(fmt::format("ulimit -S -H -n {}", limit), {"spec", "pull"});
        ASSERT_FALSE(r.signaled) << r.err;
        if (r.status == 0) continue;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        EXPECT_NE(r.err.find("Too many open files"), std::string::npos) << r.err;
        if (r.err.find("Couldn't connect to server") == std::string::npos) continue;
        EXPECT_NE(r.err.find("Couldn't connect to server: making a socket: Too many open files"),
                  std::string::npos)
            << r.err;
        no_socket = true;
    }
    EXPECT_TRUE(no_socket) << "no run was stopped making its socket";
}

}  // namespace
}  // namespace cv::e2e::host_limits
