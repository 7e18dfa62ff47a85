// Commands within the limits a host may set: on open files (`ulimit -n`, soft and hard alike, as a
// shared host or a container sets them), whatever the width or depth of the working copy's tree, and
// on the address space (`ulimit -v`), where a run that runs short ends with one `error:` line, never a
// signal, and leaves the working copy as it was or to be completed by the next run. End to end
// through the program, started by a real shell.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <iterator>
#include <map>
#include <memory>
#include <string>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"

namespace cv::e2e::bounded_runs {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliOptions;
using cv::testing::CliProcess;
using cv::testing::CliResult;
using cv::testing::Reply;

// `n` folders with one file each, every text naming `rev`.
SpecFiles wide_tree(int rev, int n) {
    SpecFiles out;
    for (int i = 0; i < n; ++i)
        out.emplace(fmt::format("routes/g{:05}/r.toml", i), fmt::format("r = {}\n", rev));
    return out;
}

// A tree `levels` folders deep with a file at each level, every text naming `rev`.
SpecFiles deep_tree(int rev, int levels) {
    SpecFiles out;
    std::string dir = "layers/";
    for (int i = 0; i < levels; ++i, dir += "d/")
        out.emplace(fmt::format("{}f{}.toml", dir, i), fmt::format("f = {}\n", rev));
    return out;
}

// `o` run by bash with both limits of open files set to `limit` (the program raises only its soft limit,
// up to the hard one), or `kib` KiB of address space (where not negative).
CliOptions in_bash(CliOptions o, const std::string& limits) {
    o.args.insert(o.args.begin(), {"-c", limits + " && exec \"$0\" \"$@\"", kProgram.native()});
    return o;
}
std::string open_files(int limit) {
    return fmt::format("ulimit -S -H -n {}", limit);
}
std::string address_space(long kib) {
    return fmt::format("ulimit -v {}", kib);
}

// Why the program cannot run under an address-space limit here, or empty when it can.
std::string address_limit_unavailable() {
#ifdef CV_E2E_ADDRESS_SANITIZER
    return "AddressSanitizer reserves more address space than any limit here";
#else
    return {};
#endif
}

// A tree and its revisions 7, 8 and 9 (each changing every file), their archives made once for all
// the runs of the suite.
struct Tree {
    std::string name;
    std::map<int, SpecFiles> revisions;
    std::map<int, Reply> archives;
    std::string edited;  // the file a user edits between the pulls and the rebase
};

class BoundedRuns : public WorkingCopyRuns {
  protected:
    static std::map<std::string, Tree>* trees;

    static void SetUpTestSuite() {
        trees = new std::map<std::string, Tree>;
        const auto add = [](std::string name, SpecFiles (*make)(int, int), int n) {
            Tree t{name, {}, {}, {}};
            for (int rev : {7, 8, 9}) {
                t.revisions[rev] = make(rev, n);
                t.archives.emplace(rev, archive_reply(t.revisions[rev]));
            }
            t.edited = std::next(t.revisions[7].begin(), n / 2)->first;
            trees->emplace(std::move(name), std::move(t));
        };
        add("10,000 folders", wide_tree, 10000);
        add("1,000 folders", wide_tree, 1000);
        add("a 200-level tree", deep_tree, 200);
    }
    static void TearDownTestSuite() {
        delete trees;
        trees = nullptr;
    }

    // Revision `rev` of `tree` served as the latest.
    void serve_tree(const Tree& tree, int rev) {
        server.route("GET", "/api/v1/spec/revisions/latest",
                     Reply::json(200, nlohmann::json{{"revision", rev}}.dump()));
        server.route("GET", archive_path(rev), tree.archives.at(rev));
    }
    CliResult run_limited(const std::string& limits, std::vector<std::string> args) {
        return cv::testing::run_cli("/bin/bash", in_bash(options(std::move(args)), limits));
    }
};

std::map<std::string, Tree>* BoundedRuns::trees = nullptr;

// A first pull, a later pull that changes every file, `status`, `diff` and a rebase that changes every
// file again, each under a hard limit of open files far below the number of folders, or below the
// depth of the tree: each holds a bounded number of folders open.
TEST_F(BoundedRuns, EveryCommandWithinTheLimitOfOpenFilesWhateverTheTree) {
    const struct {
        const char* tree;
        int limit;
    } cases[] = {
        {"10,000 folders", 1024},
        {"1,000 folders", 256},
        {"1,000 folders", 64},
        {"a 200-level tree", 64},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(fmt::format("{} under ulimit -n {}", c.tree, c.limit));
        const Tree& tree = trees->at(c.tree);
        const std::string limit = open_files(c.limit);
        fs::remove_all(wc);
        serve_tree(tree, 7);
        CliResult r = run_limited(limit, {"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
        serve_tree(tree, 8);
        r = run_limited(limit, {"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        for (const auto& [path, text] : tree.revisions.at(8))
            ASSERT_EQ(cv::testing::read_whole_file(wc / path), text) << path;
        edit({{tree.edited, "mine = 1\n"}});
        r = run_limited(limit, {"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("base r8\nM " + tree.edited + "  (")) << r.out;
        r = run_limited(limit, {"diff"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_NE(r.out.find("\n+mine = 1\n"), std::string::npos) << r.out;
        serve_tree(tree, 9);
        r = run_limited(limit, {"rebase"});
        EXPECT_EQ(r.status, 3) << r.err;  // the edited file's conflict
        EXPECT_EQ(r.err, "");
        for (const auto& [path, text] : tree.revisions.at(9)) {
            if (path == tree.edited) continue;
            ASSERT_EQ(cv::testing::read_whole_file(wc / path), text) << path;
        }
        EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
        r = run_limited(limit, {"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("base r9\nM " + tree.edited + "  (")) << r.out;
    }
}

// Under every limit of address space from below what the program takes to be loaded to above what
// `--version` needs, in steps of a few pages, it prints its version, says in one `error:` line that it
// is out of memory, or the system refuses to start it (the loader or the shell says why): it never
// ends by a signal.
TEST(AddressSpaceBounds, VersionNeverAbortsUnderAnyLimit) {
    if (const std::string why = address_limit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    cv::testing::TempHome home;
    std::vector<long> limits;
    for (long kib = 11000; kib <= 13000; kib += 16) limits.push_back(kib);
    std::vector<std::unique_ptr<CliProcess>> runs;
    for (const long kib : limits) {
        CliOptions o;
        o.args = {"--version"};
        o.env = home.env();
        o.cwd = home.path();
        runs.push_back(std::make_unique<CliProcess>("/bin/bash", in_bash(std::move(o), address_space(kib))));
    }
    int printed = 0;
    for (std::size_t i = 0; i < runs.size(); ++i) {
        SCOPED_TRACE(std::to_string(limits[i]) + " KiB");
        const CliResult r = runs[i]->finish();
        ASSERT_FALSE(r.signaled) << "status " << r.status << ": " << r.err;
        if (r.status == 0) {
            ++printed;
            EXPECT_TRUE(r.out.starts_with("corvalctl ")) << r.out;
        } else if (r.err.starts_with("error: ")) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: out of memory\n");
        } else {
            // Refused before the program's own code runs: the loader's status (127) or the shell's.
            EXPECT_GE(r.status, 126) << r.err;
            EXPECT_EQ(r.err.find("terminate"), std::string::npos) << r.err;
        }
    }
    EXPECT_GT(printed, 0) << "13,000 KiB is enough to print the version";
}

// A first pull of 20,000 files and a rebase of them that changes every file fit in 200 MB of address
// space.
TEST_F(BoundedRuns, TwentyThousandFilesPulledAndRebasedUnderTwoHundredMegabytes) {
    if (const std::string why = address_limit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    SpecFiles r7, r8;
    for (int i = 0; i < 20000; ++i) {
        const std::string path = fmt::format("layers/g{:02}/f{:05}.toml", i % 100, i);
        r7.emplace(path, fmt::format("f = {}\nrev = 7\n", i));
        r8.emplace(path, fmt::format("f = {}\nrev = 8\n", i));
    }
    const std::string limit = address_space(200000);
    serve(7, r7);
    CliResult r = run_limited(limit, {"spec", "pull"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    edit({{"layers/g05/f00005.toml", "mine = 1\nf = 5\nrev = 7\n"}});
    serve(8, r8);
    r = run_limited(limit, {"rebase"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/g05/f00005.toml"), "mine = 1\nf = 5\nrev = 8\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/g99/f19999.toml"), "f = 19999\nrev = 8\n");
    EXPECT_EQ(run({"status"}).out, "base r8\nM layers/g05/f00005.toml  (1 syntax error(s))\n");
}

// A rebase short of memory at any point of its work, on any of its threads (limits on the address
// space a megabyte and a half apart, below the least in which the rebase fits, each run on a copy of the same
// working copy): it ends with one `error:` line, never by a signal; a run that failed changed nothing,
// or the next command completes what it committed.
TEST_F(BoundedRuns, ARebaseShortOfMemoryChangesNothingOrIsCompleted) {
    if (const std::string why = address_limit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    SpecFiles r7, r8;
    for (int i = 0; i < 3000; ++i) {
        const std::string path = fmt::format("layers/g{:02}/f{:04}.toml", i % 60, i);
        r7.emplace(path, fmt::format("f = {}\nrev = 7\n", i));
        r8.emplace(path, fmt::format("f = {}\nrev = 8\n", i));
    }
    pull(7, r7);
    edit({{"layers/g05/f0005.toml", "mine = 1\nf = 5\nrev = 7\n"}});
    serve(8, r8);
    const SpecFiles before = working_copy_files(wc);
    int copies = 0;
    // A rebase of a copy of the working copy under `kib` KiB (none: no limit), started.
    const auto start = [&](long kib) {
        const fs::path copy = home.path() / ("copy-" + std::to_string(++copies));
        fs::copy(wc, copy, fs::copy_options::recursive);
        CliOptions o = options({"rebase"});
        if (kib > 0) o = in_bash(std::move(o), address_space(kib));
        o.cwd = copy;
        return std::pair{copy, std::make_unique<CliProcess>(kib > 0 ? fs::path("/bin/bash") : kProgram, o)};
    };
    auto [whole, unlimited] = start(0);
    ASSERT_EQ(unlimited->finish().status, 0);
    const SpecFiles after = working_copy_files(whole);
    // The least limit in which it fits, to a megabyte. A run that says it succeeded has ended its
    // change, however little room it had left for that.
    long fails = 40000, fits = 300000;
    while (fits - fails > 1000) {
        const long mid = (fails + fits) / 2;
        auto [copy, run] = start(mid);
        const bool fit = run->finish().status == 0;
        if (fit) {
            EXPECT_FALSE(fs::exists(copy / ".corvalith/journal")) << mid << " KiB";
        }
        (fit ? fits : fails) = mid;
    }
    std::vector<std::pair<long, std::pair<fs::path, std::unique_ptr<CliProcess>>>> runs;
    for (long kib = fits - 1000; kib > fits - 16000; kib -= 1500) runs.emplace_back(kib, start(kib));
    for (auto& [kib, run] : runs) {
        SCOPED_TRACE(std::to_string(kib) + " KiB");
        const fs::path& copy = run.first;
        const CliResult r = run.second->finish();
        ASSERT_FALSE(r.signaled) << "status " << r.status << ": " << r.err;
        if (r.status == 0) {
            EXPECT_EQ(working_copy_files(copy), after);
            continue;
        }
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        if (!fs::exists(copy / ".corvalith/journal")) {
            EXPECT_EQ(working_copy_files(copy), before);
            continue;
        }
        // Left to the next run: it clears the change away, or completes it.
        CliOptions next = options({"status"});
        next.cwd = copy;
        const CliResult settled = cv::testing::run_cli(kProgram, next);
        EXPECT_EQ(settled.status, 0) << settled.err;
        const SpecFiles now = working_copy_files(copy);
        EXPECT_TRUE(now == before || now == after) << settled.err;
    }
}

}  // namespace
}  // namespace cv::e2e::bounded_runs
