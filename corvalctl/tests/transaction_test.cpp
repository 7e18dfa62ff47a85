// Every change to a working copy is whole or not at all: readers while a change runs, two changes
// at once, and file systems that refuse the flags of renameat2.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>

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

    void pull(std::int64_t n, const Files& files) {
        serve(n, files);
        const CliResult r = run({"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    void edit(const Files& edits) {
        for (const auto& [path, text] : edits) home.write_file(fs::path("wc") / path, text);
    }
    void keep_pristine() {
        fs::remove_all(pristine());
        fs::copy(wc, pristine(), fs::copy_options::recursive);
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
            EXPECT_EQ(r.err, "error: the working copy " + wc.string() +
                                 " is in use by another corvalctl run (process " + std::to_string(writer->pid()) +
                                 ", `corvalctl spec pull`); run the command again once that run ends\n");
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
            const pid_t other = r == &ra ? b->pid() : a->pid();
            EXPECT_TRUE(r->err == "error: the working copy " + wc.string() +
                                      "/. is in use by another corvalctl run (process " + std::to_string(other) +
                                      ", `corvalctl spec pull`); run the command again once that run ends\n" ||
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

// The fault sweep: one small run of each writer, failed with an error and killed at every call it
// makes that changes something in the working copy, one position per run. After each, the working
// copy is the one from before the run or the one a whole run makes, byte for byte, with no
// temporary left, once the next `status` has settled what the run left (and `status` shows that
// one). A failed run says so in one `error: ` line; one that succeeds made its whole change.
#if defined(__SANITIZE_ADDRESS__)
#define CV_SANITIZED 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_SANITIZED 1
#endif
#endif

const fs::path kFaultShim = CV_FAULT_SHIM;

// What a user finds: the files, staged folders included, and what `status` says (without its note
// of a settled run).
struct Seen {
    Files files;
    int status = 0;
    std::string out;
    std::string err;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "status " << s.status << ": " << s.out << s.err;
    for (const auto& [path, text] : s.files) os << "  " << path << " = " << text.substr(0, 60) << "\n";
    return os;
}

// Whether `err` ends in one line "error: ..." and says nothing else but lines a whole run says too.
bool one_error_line(std::string_view err, std::string_view whole) {
    const std::size_t last = err.rfind('\n', err.size() >= 2 ? err.size() - 2 : 0);
    const std::string_view error = last == err.npos ? err : err.substr(last + 1);
    const std::string_view said = err.substr(0, err.size() - error.size());
    return error.starts_with("error: ") && error.find('\n') + 1 == error.size() && whole.starts_with(said);
}

struct SweepCase {
    std::string name;
    std::function<void()> prepare;  // makes the working copy and serves what the run asks for
    std::vector<std::string> args;
    int status = 0;  // of a whole run
    // A run that stops after the change set is created leaves the working copy as before or with the
    // change set recorded, and the next run goes on with that change set.
    bool goes_on = false;
};

class FaultSweep : public Transactions {
  protected:
    fs::path count_file = home.path() / "calls";
    std::set<std::string> creation_keys;  // the idempotency keys of change-set creations

    void SetUp() override {
#ifdef CV_SANITIZED
        GTEST_SKIP() << "the fault injector is preloaded, which AddressSanitizer does not allow";
#endif
    }

    // `args` from the pristine working copy with the fault injector, which fails its call number
    // `at` (0: none; the calls are then counted) or kills the run there.
    CliResult faulted(const std::vector<std::string>& args, long at, bool kill) {
        reset();
        cv::testing::CliOptions o = options(args);
        o.env["LD_PRELOAD"] = kFaultShim.string();
        o.env["CV_FAULT_ROOT"] = wc.string();
        o.env["CV_FAULT_AT"] = std::to_string(at);
        o.env["CV_FAULT_ERRNO"] = std::array{"ENOSPC", "EIO", "EINTR"}[at % 3];
        if (kill) o.env["CV_FAULT_KILL"] = "1";
        if (at == 0) o.env["CV_FAULT_REPORT"] = count_file.string();
        return cv::testing::run_cli(kProgram, std::move(o));
    }

    Files files() {
        Files out = snapshot(wc);
        for (const auto& e : fs::recursive_directory_iterator(wc)) {
            if (e.is_directory() && e.path().filename().string().starts_with(".corvalith."))
                out[fs::relative(e.path(), wc).string()] = "<staged folder>";
        }
        // A change set's creation is kept until it is recorded: the next submit goes on with it.
        out.erase(".corvalith/submit-create.json");
        return out;
    }

    // The working copy after the next `status`.
    Seen settled() {
        CliResult r = run({"status"});
        if (r.err.starts_with("note: ")) r.err.erase(0, r.err.find('\n') + 1);
        return {files(), r.status, r.out, r.err};
    }

    void serve_change_sets() {
        server.route("POST", "/api/v1/change-sets", [this](const cv::testing::RecordedRequest& r) {
            creation_keys.insert(r.header("idempotency-key").value_or(""));
            return Reply::json(201, R"({"id":"cs-40","number":40,"state":"draft","files_changed":1})");
        });
        server.route("POST", "/api/v1/change-sets/cs-40/validate",
                     Reply::json(200, R"({"id":"op-1","state":"succeeded"})"));
        server.route("GET", "/api/v1/change-sets/cs-40",
                     Reply::json(200, R"({"id":"cs-40","number":40,"state":"draft","base_revision":7,)"
                                      R"("title":"T","files_changed":1,"validation":{"ok":true},)"
                                      R"("validated":true,"digest":"d"})"));
        // The next run after one that created the change set brings it up to date.
        server.route("GET", "/api/v1/change-sets/cs-40/files", Reply::json(200, R"({"items":[]})"));
        server.route("PATCH", "/api/v1/change-sets/cs-40/files", Reply::json(200, "{}"));
        server.route("POST", "/api/v1/change-sets/cs-40/submit",
                     Reply::json(200, R"({"id":"cs-40","number":40,"state":"in_review"})"));
    }

    void sweep(const SweepCase& c) {
        SCOPED_TRACE(c.name);
        fs::remove_all(wc);
        fs::create_directories(wc);
        c.prepare();
        keep_pristine();
        const Seen before = settled();
        const CliResult whole = faulted(c.args, 0, false);
        ASSERT_EQ(whole.status, c.status) << whole.err;
        const Seen after = settled();
        ASSERT_NE(before, after);
        const long calls = std::stol(cv::testing::read_whole_file(count_file));
        ASSERT_GT(calls, 0) << "the fault injector saw no call in the working copy";

        for (long at = 1; at <= calls; ++at) {
            for (const bool kill : {false, true}) {
                const std::string where =
                    fmt::format("{}, call {} {}", c.name, at, kill ? "killed" : "failed");
                creation_keys.clear();
                const CliResult r = faulted(c.args, at, kill);
                const bool made = !kill && r.status == whole.status && r.err == whole.err;
                if (kill) {
                    EXPECT_TRUE(r.signaled) << where;
                } else if (!made) {
                    EXPECT_NE(r.status, 0) << where;
                    EXPECT_TRUE(one_error_line(r.err, whole.err)) << where << ": " << r.err;
                }
                // A working copy exactly as before or after shows what it did before or after; any
                // other is settled by the next run first.
                const Files left = files();
                const Seen now = left == before.files ? before : left == after.files ? after : settled();
                // A failed run undid its change before it said so: the next run has nothing to settle.
                if (!kill && !made) {
                    EXPECT_EQ(left, now.files) << where;
                }
                if (made) {
                    EXPECT_EQ(now, after) << where;
                } else if (!c.goes_on) {
                    EXPECT_TRUE(now == before || now == after) << where << "\n" << now;
                } else if (now != after) {
                    Files kept = now.files;
                    kept[".corvalith/base.json"] = before.files.at(".corvalith/base.json");
                    EXPECT_EQ(kept, before.files) << where;
                    const CliResult again = run(c.args);
                    EXPECT_EQ(again.status, c.status) << where << ": " << again.err;
                    EXPECT_EQ(settled(), after) << where;
                    EXPECT_LE(creation_keys.size(), 1u) << where << ": a second change set";
                }
            }
        }
    }
};

TEST_F(FaultSweep, EveryCallOfEachWriterFailedOrKilled) {
    // a changes and r goes upstream; n comes in a new folder.
    const Files r7 = {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"routes/r.toml", "r = 7\n"}};
    const Files r8 = {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/sub/n.toml", "n = 8\n"}};
    const fs::path telegraf = home.path() / "telegraf";
    for (const char* name : {"t1", "t2"})
        home.write_file(fs::path("telegraf") / (std::string(name) + ".conf"), "[[inputs.cpu]]\n");
    const auto pulled_then = [&](Files edits, std::function<void()> serve_next) {
        return [=, this] {
            pull(7, r7);
            edit(edits);
            serve_next();
        };
    };
    const auto r8_next = [&] { serve(8, r8); };
    const SweepCase cases[] = {
        {"first pull", [&] { serve(7, r7); }, {"spec", "pull"}},
        {"later pull", pulled_then({}, r8_next), {"spec", "pull"}},
        {"clean rebase", pulled_then({{"layers/a.toml", "a = 7\n\nx = 'mine'\n"}}, r8_next), {"rebase"}},
        {"conflicting rebase",
         pulled_then({{"layers/a.toml", "a = 'mine'\n\nx = 1\n"}}, r8_next),
         {"rebase"},
         3},
        {"restore",
         pulled_then({{"layers/a.toml", "a = 'mine'\n"}},
                     [&] {
                         server.route("GET", "/api/v1/spec/revisions/5/files?path=layers%2Fa.toml",
                                      Reply::text(200, "a = 5\n"));
                         server.route("GET", "/api/v1/spec/revisions/5",
                                      Reply::json(200, R"({"revision":5})"));
                     }),
         {"restore", "--revision", "5", "layers/a.toml", "routes/r.toml"}},
        {"import",
         pulled_then({{"layers/imported/t1.toml", "mine = 1\n"}}, [] {}),
         {"import", "telegraf", telegraf.string()}},
        {"submit",
         pulled_then({{"layers/a.toml", "a = 'mine'\n"}}, [&] { serve_change_sets(); }),
         {"changeset", "submit", "-m", "T"},
         0,
         true},
    };
    for (const SweepCase& c : cases) sweep(c);
}

}  // namespace
}  // namespace cv::e2e::transactions
