// Every change to a working copy is whole or not at all: readers while a change runs, two changes
// at once, and file systems that refuse the flags of renameat2.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/tar_gz.hpp"
#include "testing/temp_home.hpp"

namespace cv::e2e::transactions {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliProcess;
using cv::testing::CliResult;
using cv::testing::FakeServer;
using cv::testing::Reply;
using cv::testing::TempHome;

using cv::e2e::kProgram;
using Files = std::map<std::string, std::string>;

const fs::path kStrace = "/usr/bin/strace";

// Every file below `dir` with its bytes, links as "-> {target}"; the lock file aside (it stays, as
// a lock must). Folders are left out: one emptied by a change stays when removing it fails.
Files snapshot(const fs::path& dir) {
    Files out;
    std::error_code ec;
    for (fs::recursive_directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string rel = fs::relative(it->path(), dir).string();
        if (rel == ".corvalith/lock" || (it->is_directory() && !it->is_symlink())) continue;
        out[rel] = it->is_symlink() ? "-> " + fs::read_symlink(it->path()).string()
                                    : cv::testing::read_whole_file(it->path());
    }
    return out;
}

class Transactions : public WorkingCopyRuns {
  protected:
    fs::path log = home.path() / "strace.log";

    // The run under strace, tracing `syscalls` and injecting `inject` into them.
    CliResult traced(const std::vector<std::string>& args, const std::string& syscalls,
                     const std::string& inject) {
        std::vector<std::string> all = {"-f", "--seccomp-bpf",    "-qq", "-o", log.string(),
                                        "-e", "trace=" + syscalls};
        if (!inject.empty()) all.insert(all.end(), {"-e", "inject=" + syscalls + ":" + inject});
        all.push_back(kProgram.string());
        all.insert(all.end(), args.begin(), args.end());
        return cv::testing::run_cli(kStrace, options(std::move(all)));
    }

    void serve(std::int64_t n, const Files& files) {
        std::vector<cv::testing::TarEntry> entries;
        for (const auto& [p, t] : files) entries.push_back({p, t});
        server.route("GET", "/api/v1/spec/revisions/latest",
                     Reply::json(200, nlohmann::json{{"revision", n}}.dump()));
        Reply archive =
            Reply::json(200, cv::testing::make_tar_gz(entries, cv::testing::TarFormat::pax, true));
        archive.content_type = "application/gzip";
        server.route("GET", "/api/v1/spec/revisions/" + std::to_string(n) + "/archive", archive);
    }
    void pull(std::int64_t n, const Files& files) {
        serve(n, files);
        const CliResult r = run({"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void edit(const Files& edits) {
        for (const auto& [path, text] : edits) {
            fs::create_directories((wc / path).parent_path());
            std::ofstream(wc / path, std::ios::binary | std::ios::trunc) << text;
        }
    }
    fs::path pristine() const { return home.path() / "pristine"; }
    void keep_pristine() {
        fs::remove_all(pristine());
        fs::copy(wc, pristine(), fs::copy_options::recursive);
    }
    void reset() {
        fs::remove_all(wc);
        fs::copy(pristine(), wc, fs::copy_options::recursive);
    }
};

const Files kR7 = {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
// b changed, r gone, n new.
const Files kR8 = {
    {"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 8\n"}, {"layers/sub/n.toml", "n = 8\n"}};

// `n` files of revision `rev`, every one different from the other revisions'.
Files many(int rev, int n) {
    Files out;
    for (int i = 0; i < n; ++i)
        out.emplace(fmt::format("layers/f{:04}.toml", i), fmt::format("# r{}\nf = {}\n", rev, i));
    return out;
}

// `status` while a large pull runs: it waits for the pull or shows one revision with no change,
// never the new files over the old state.
TEST_F(Transactions, ReadersNeverSeeAChangeHalfMade) {
    pull(7, many(7, 2000));
    serve(8, many(8, 2000));
    auto writer = start({"spec", "pull"});
    for (int i = 0; i < 6; ++i) {
        const CliResult r = run({"status"});
        if (r.status != 0) {
            // Refused after waiting a few seconds, in one line.
            EXPECT_EQ(r.err,
                      "error: the working copy " + wc.string() + " is in use by another corvalctl run\n");
            continue;
        }
        EXPECT_TRUE(r.out == "base r7\nno changes\n" || r.out == "base r8\nno changes\n")
            << r.out.substr(0, 200);
    }
    const CliResult done = writer->finish();
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");
    EXPECT_EQ(run({"diff", "--stat"}).status, 0);
}

// Two first pulls into one empty folder at once: one makes the working copy, the other refuses or
// finds it made; the folder holds one whole revision.
TEST_F(Transactions, TwoFirstPullsAtOnce) {
    serve(7, many(7, 300));
    for (int trial = 0; trial < 3; ++trial) {
        fs::remove_all(wc);
        auto a = start({"spec", "pull"});
        auto b = start({"spec", "pull"});
        const CliResult ra = a->finish();
        const CliResult rb = b->finish();
        EXPECT_TRUE(ra.status == 0 || rb.status == 0) << ra.err << rb.err;
        for (const CliResult* r : {&ra, &rb}) {
            if (r->status == 0) continue;
            EXPECT_TRUE(r->err == "error: the working copy " + wc.string() +
                                      "/. is in use by another corvalctl run\n" ||
                        r->err == "error: " + wc.string() + "/. already contains spec files\n")
                << r->err;
        }
        EXPECT_EQ(run({"status"}).out, "base r7\nno changes\n");
    }
}

// Where the file system refuses the flags of renameat2 (NFS, some FUSE), pulls and rebases work
// the same: they need only plain renames.
TEST_F(Transactions, RenameFlagsRefused) {
    if (!fs::exists(kStrace)) GTEST_SKIP() << "strace is not installed";
    serve(7, kR7);
    CliResult r = traced({"spec", "pull"}, "renameat2", "error=EINVAL");
    ASSERT_EQ(r.status, 0) << r.err;
    edit({{"layers/a.toml", "a = 7\nlocal = 1\n"}});
    serve(8, kR8);
    r = traced({"rebase"}, "renameat2", "error=EINVAL");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 7\nlocal = 1\n");
    EXPECT_EQ(run({"status"}).out, "base r8\nM layers/a.toml  (1 syntax error(s))\n");
    edit({{"layers/a.toml", "a = 7\n"}});
    serve(9, kR7);
    r = traced({"spec", "pull"}, "renameat2", "error=EINVAL");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(snapshot(wc).count("layers/sub/n.toml"), 0u);
    EXPECT_EQ(run({"status"}).out, "base r9\nno changes\n");
}

}  // namespace
}  // namespace cv::e2e::transactions
