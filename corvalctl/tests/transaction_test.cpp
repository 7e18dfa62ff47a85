// Every change to a working copy is whole or not at all: readers while a change runs, two changes
// at once, and file systems that refuse the flags of renameat2.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <ostream>
#include <set>
#include <sstream>

#include "corvalctl/tests/program.hpp"
#include "cv-core/sha256.hpp"
#include "testing/change_set_server.hpp"
#include "testing/cli_runner.hpp"
#include "testing/strace.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::transactions {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;

using cv::e2e::kProgram;
using cv::testing::kStrace;
using Files = SpecFiles;

class Transactions : public WorkingCopyRuns {
  protected:
    fs::path log = home.path() / "strace.log";

    // The run under strace, tracing `syscalls` and injecting `inject` into them.
    CliResult traced(const std::vector<std::string>& args, const std::string& syscalls,
                     const std::string& inject) {
        std::vector<std::string> strace_args = {"-y", "--seccomp-bpf", "-e", "trace=" + syscalls};
        if (!inject.empty())
            strace_args.insert(strace_args.end(), {"-e", "inject=" + syscalls + ":" + inject});
        return cv::testing::run_cli(kStrace,
                                    cv::testing::under_strace(kProgram, options(args), strace_args, log));
    }
};

const Files kR7 = {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
// b changed, r gone, n new.
const Files kR8 = {
    {"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 8\n"}, {"layers/sub/n.toml", "n = 8\n"}};

// `status` while a large pull runs: it waits for the pull or shows one revision with no change,
// never the new files over the old state.
TEST_F(Transactions, ReadersNeverSeeAChangeHalfMade) {
    pull(7, revision_files(7, 2000));
    serve(8, revision_files(8, 2000));
    auto writer = start({"spec", "pull"});
    for (int i = 0; i < 6; ++i) {
        const CliResult r = run({"status"});
        if (r.status != 0) {
            // Refused after waiting a few seconds, in one line.
            EXPECT_EQ(r.err, "error: the working copy " + wc.string() +
                                 " is in use by another corvalctl run (process " +
                                 std::to_string(writer->pid()) +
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
    serve(7, revision_files(7, 300));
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
            EXPECT_TRUE(r->err ==
                            "error: the working copy " + wc.string() +
                                "/. is in use by another corvalctl run (process " + std::to_string(other) +
                                ", `corvalctl spec pull`); run the command again once that run ends\n" ||
                        r->err == "error: " + wc.string() + "/. already contains spec files\n")
                << r->err;
        }
        EXPECT_EQ(run({"status"}).out, "base r7\nno changes\n");
    }
}

// A first pull killed right before its commit: the next command clears it away, and its state folder
// with it, and goes on as in a folder that was never pulled into; killed right after it, the next
// command completes it.
TEST_F(Transactions, AKilledFirstPullIsUndoneByTheNextCommand) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    serve(7, kR7);
    const auto killed_pull = [&](bool after_commit) {
        // A first pull renames its journal in three times: staging, the folders it makes named, and
        // committed; no other rename comes before its commit.
        fs::remove_all(wc);
        const CliResult r = cv::testing::run_cli(
            kProgram,
            with_fault(options({"spec", "pull"}), wc,
                       after_commit ? Fault{.at = 4, .kill = true, .calls = "renameat"}
                                    : Fault{.at = 3, .kill = true, .calls = "renameat", .name = "journal"}));
        ASSERT_TRUE(r.signaled) << r.err;
    };
    ASSERT_NO_FATAL_FAILURE(killed_pull(true));
    CliResult done = run({"status"});
    EXPECT_EQ(done.status, 0) << done.err;
    EXPECT_EQ(done.err, "note: completed the interrupted `spec pull` in " + wc.string() + "\n");
    EXPECT_EQ(done.out, "base r7\nno changes\n");
    EXPECT_EQ(cv::testing::list_tree(wc / ".corvalith/base", {.folders = false}), kR7);
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml"), "b = 7\n");

    ASSERT_NO_FATAL_FAILURE(killed_pull(false));
    EXPECT_TRUE(fs::exists(wc / ".corvalith/journal"));
    Files placed = working_copy_files(wc);
    std::erase_if(placed, [](const auto& e) { return e.first.starts_with(".corvalith/"); });
    EXPECT_EQ(placed, Files{});
    CliResult r = run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "note: cleared the interrupted `spec pull` in " + wc.string() +
                         "; nothing of yours had changed\nerror: not in a working copy (run `corvalctl spec "
                         "pull` first)\n");
    EXPECT_FALSE(fs::exists(wc / ".corvalith"));

    ASSERT_NO_FATAL_FAILURE(killed_pull(false));
    r = run({"spec", "pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(run({"status"}).out, "base r7\nno changes\n");
}

// Where the file system refuses the flags of renameat2 (NFS, some FUSE), pulls and rebases work
// the same: they need only plain renames.
TEST_F(Transactions, RenameFlagsRefused) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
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
    EXPECT_EQ(working_copy_files(wc).count("layers/sub/n.toml"), 0u);
    EXPECT_EQ(run({"status"}).out, "base r9\nno changes\n");
}

// A tree of many folders under the usual limit of open files (1024, or less): a first pull, a later
// pull changing every file, `status` and a rebase all work, each holding a bounded number of folders
// open at once.
TEST_F(Transactions, WideTreesWithinTheLimitOfOpenFiles) {
    const auto wide = [](int rev, int folders) {
        Files out;
        for (int i = 0; i < folders; ++i)
            out.emplace(fmt::format("g{:04}/r.toml", i), fmt::format("r = {}\n", rev));
        return out;
    };
    const auto limited = [&](int limit, std::vector<std::string> args) {
        cv::testing::CliOptions o = options(std::move(args));
        o.args.insert(o.args.begin(),
                      {"-c", fmt::format("ulimit -n {} && exec \"$0\" \"$@\"", limit), kProgram});
        return cv::testing::run_cli("/bin/sh", std::move(o));
    };
    for (const auto& [folders, limit] : {std::pair{1000, 1024}, std::pair{50, 256}}) {
        SCOPED_TRACE(fmt::format("{} folders under ulimit -n {}", folders, limit));
        fs::remove_all(wc);
        serve(7, wide(7, folders));
        CliResult r = limited(limit, {"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
        serve(8, wide(8, folders));
        r = limited(limit, {"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        edit({{"g0003/r.toml", "r = 'mine'\n"}});
        r = limited(limit, {"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("base r8\nM g0003/r.toml")) << r.out;
        serve(9, wide(9, folders));
        r = limited(limit, {"rebase"});
        EXPECT_EQ(r.status, 3) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(cv::testing::read_whole_file(wc / "g0004/r.toml"), "r = 9\n");
        EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    }
}

// Where the file system refuses both the flags of renameat2 and hard links (some FUSE and network
// file systems), a new file takes its free name by a plain rename right after a look, and the change
// and its completion work the same.
TEST_F(Transactions, HardLinksRefused) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull(7, kR7);
    edit({{"layers/a.toml", "a = 7\nlocal = 1\n"}});
    serve(8, kR8);
    const std::vector<std::string> refused = {"--seccomp-bpf", "-e", "inject=linkat:error=EPERM", "-e",
                                              "inject=renameat2:error=EINVAL"};
    CliResult r =
        cv::testing::run_cli(kStrace, cv::testing::under_strace(kProgram, options({"rebase"}), refused));
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 7\nlocal = 1\n");
    EXPECT_EQ(run({"status"}).out, "base r8\nM layers/a.toml  (1 syntax error(s))\n");
    // Killed at each rename, a pull is cleared away or completed by the next run, which finds no file
    // edited.
    edit({{"layers/a.toml", "a = 7\n"}});
    keep_pristine();
    const Files before = working_copy_files(wc);
    serve(9, kR7);
    for (int at = 1;; ++at) {
        SCOPED_TRACE(fmt::format("killed at rename {}", at));
        reset();
        r = cv::testing::run_cli(
            kStrace, cv::testing::under_strace(kProgram, options({"spec", "pull"}),
                                               {"--seccomp-bpf", "-e", "inject=linkat:error=EPERM", "-e",
                                                "inject=renameat2:error=EINVAL", "-e",
                                                fmt::format("inject=renameat:signal=KILL:when={}", at)}));
        if (r.status == 0) break;
        const CliResult settled = run({"status"});
        EXPECT_EQ(settled.err.find("kept the files"), std::string::npos) << settled.err;
        EXPECT_TRUE(settled.out == "base r8\nno changes\n" || settled.out == "base r9\nno changes\n")
            << settled.out << settled.err;
        if (settled.out.starts_with("base r8")) {
            EXPECT_EQ(working_copy_files(wc), before);
        }
        ASSERT_LT(at, 60);
    }
}

// Recoveries: what the next run does with a change a killed run left, when that run fails or is
// killed itself, when the user edited files since, and when the journal is damaged or not this
// program's own.
class Recovery : public Transactions {
  protected:
    fs::path journal = wc / ".corvalith/journal";

    CliResult faulted(std::vector<std::string> args, const Fault& f) {
        return cv::testing::run_cli(kProgram, with_fault(options(std::move(args)), wc, f));
    }

    // How many times a whole run of `args` from the working copy as it is renames its journal in up to
    // its commit (the last rename says the change is placed, the one before commits it). The working
    // copy is left as it was.
    long journal_renames(const std::vector<std::string>& args) {
        keep_pristine();
        const fs::path count = home.path() / "journal-renames";
        faulted(args, {.calls = "renameat", .name = "journal", .report = count});
        reset();
        return std::stol(cv::testing::read_whole_file(count)) - 1;
    }

    // A run of `args` killed right before its commit (nothing of the working copy changed but new
    // empty folders), or right after it, before its first rename of a file into place.
    CliResult killed_at_the_commit(const std::vector<std::string>& args, bool after) {
        const long commit = journal_renames(args);
        return faulted(args, after
                                 ? Fault{.at = commit + 1, .kill = true, .calls = "renameat"}
                                 : Fault{.at = commit, .kill = true, .calls = "renameat", .name = "journal"});
    }

    // A later pull from r7 to r8 killed right after its commit: the journal says the change is made,
    // and no working file has its new text yet.
    void pull_killed_after_the_commit() {
        pull(7, kR7);
        serve(8, kR8);
        const CliResult r = killed_at_the_commit({"spec", "pull"}, true);
        ASSERT_TRUE(r.signaled) << r.err;
        ASSERT_TRUE(fs::exists(journal));
        ASSERT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml"), "b = 7\n");
    }
};

// A settle that fails part way leaves everything the next one needs: a rebase killed at each rename,
// its settle failed at its first rename, then two more runs: the local edit of e2 is there, on the
// revision base.json names.
TEST_F(Recovery, AFailedRecoveryIsFinishedByTheNextRun) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const Files r7 = {{"layers/e1.toml", "e1 = 7\n\nx = 1\n"}, {"layers/e2.toml", "e2 = 7\n\nx = 1\n"}};
    const Files r8 = {{"layers/e1.toml", "e1 = 8\n\nx = 1\n"}, {"layers/e2.toml", "e2 = 8\n\nx = 1\n"}};
    pull(7, r7);
    edit({{"layers/e2.toml", "e2 = 7\n\nx = 'mine'\n"}});
    serve(8, r8);
    keep_pristine();
    const Files undone = working_copy_files(wc);
    for (long at = 1; at <= 40; ++at) {
        SCOPED_TRACE(fmt::format("rebase killed at rename {}", at));
        reset();
        const CliResult killed = faulted({"rebase"}, {.at = at, .kill = true, .calls = "renameat"});
        if (!killed.signaled) break;  // every rename of the rebase has had its turn
        const CliResult failed = faulted({"status"}, {.at = 1, .calls = "renameat"});
        for (int i = 0; i < 2; ++i) run({"status"});
        const CliResult now = run({"status"});
        EXPECT_EQ(now.err, "");
        const std::string e2 = fs::exists(wc / "layers/e2.toml")
                                   ? cv::testing::read_whole_file(wc / "layers/e2.toml")
                                   : "<missing>";
        if (now.out.starts_with("base r7")) {
            EXPECT_EQ(working_copy_files(wc), undone) << failed.err;
        } else {
            EXPECT_EQ(now.out, "base r8\nM layers/e2.toml  (1 syntax error(s))\n") << failed.err;
            EXPECT_EQ(e2, "e2 = 8\n\nx = 'mine'\n");
        }
    }
}

// A run that reports success has ended its change, or says that it could not: a rebase whose journal
// cannot be removed (the journal says the change is placed) says so in a note beside its conflicts,
// and the next command ends it without a word, neither completing it again nor listing its conflicts a
// second time.
TEST_F(Recovery, ASuccessThatCannotEndItsChangeSaysSo) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull(7, {{"layers/e.toml", "e = 7\n"}});
    edit({{"layers/e.toml", "e = 'mine'\n"}});
    serve(8, {{"layers/e.toml", "e = 8\n"}});
    const CliResult r = faulted({"rebase"}, {.at = 1, .calls = "unlinkat", .name = "journal"});
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_NE(r.err.find(
                  fmt::format("note: the change of `corvalctl rebase` is made, but its end could not be "
                              "recorded ({}: Input/output error); the next corvalctl command in {} ends it\n",
                              journal.string(), wc.string())),
              std::string::npos)
        << r.err;
    ASSERT_TRUE(fs::exists(journal));
    EXPECT_EQ(nlohmann::json::parse(cv::testing::read_whole_file(journal)).at("phase"), "placed");
    const CliResult next = run({"status"});
    EXPECT_EQ(next.err, "");
    EXPECT_EQ(next.out, "base r8\nM layers/e.toml  (1 syntax error(s))\n");
    EXPECT_FALSE(fs::exists(journal));
}

// Files the user edited or made after a crash are theirs: the completion of the interrupted pull
// keeps each beside its file as "{name}.orig" and names them; a file the pull removes that the user
// edited stays, named.
TEST_F(Recovery, EditsMadeAfterACrashAreKeptByTheCompletion) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull_killed_after_the_commit();
    edit({{"layers/b.toml", "b = 7\nmine = 1\n"},
          {"layers/sub/n.toml", "n = 'mine'\n"},
          {"routes/r.toml", "r = 'mine'\n"}});
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "note: completed the interrupted `spec pull` in " + wc.string() +
                         "; kept the files edited since:\n"
                         "  routes/r.toml\n"
                         "  layers/b.toml (layers/b.toml.orig beside it)\n"
                         "  layers/sub/n.toml (layers/sub/n.toml.orig beside it)\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml"), "b = 8\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml.orig"), "b = 7\nmine = 1\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/sub/n.toml"), "n = 8\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/sub/n.toml.orig"), "n = 'mine'\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/r.toml"), "r = 'mine'\n");
    EXPECT_EQ(r.out, "base r8\nA routes/r.toml  (1 syntax error(s))\n");
    EXPECT_FALSE(fs::exists(journal));
}

// A journal that is damaged or names files that are not the run's own changes nothing: one error
// line names it and says what to do.
TEST_F(Recovery, AJournalThatIsNotOursChangesNothing) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull_killed_after_the_commit();
    edit({{"notes.txt", "my notes\n"}, {"layers/mine.toml", "mine = 1\n"}});
    keep_pristine();
    const std::string real = cv::testing::read_whole_file(journal);
    // The first working file the run replaces (it has a staged text and the digest of its original).
    const auto with_file = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json j = nlohmann::json::parse(real);
        for (nlohmann::json& f : j.at("files")) {
            if (!f.at("old").get<bool>() || !f.at("write").get<bool>()) continue;
            change(f);
            break;
        }
        return j.dump();
    };
    const auto with = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json j = nlohmann::json::parse(real);
        change(j);
        return j.dump();
    };
    const std::string big = real + std::string(40 << 20, ' ');
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"a temporary naming a file of the user's", with_file([](auto& f) { f["temp"] = "notes.txt"; })},
        {"a removal moving a file of the user's", with([](auto& j) {
             for (nlohmann::json& f : j.at("files")) {
                 if (!f.at("write").get<bool>() && !f.at("temp").get<std::string>().empty())
                     f["temp"] = "layers/mine.toml";
             }
         })},
        {"a run folder without its ids", with([](auto& j) { j["run"] = "here"; })},
        {"a temporary of another run", with_file([](auto& f) {
             std::string t = f["temp"];
             t.replace(t.rfind('-'), 1, "9-");
             f["temp"] = t;
         })},
        {"a temporary outside its run folder", with_file([](auto& f) {
             std::string t = f["temp"];
             f["temp"] = t.substr(t.rfind('/') + 1);
         })},
        {"a temporary beside its file",
         with_file([](auto& f) { f["temp"] = fmt::format(".{}.1-0.tmp", std::string(f["path"])); })},
        {"a path leaving the working copy", with_file([](auto& f) { f["path"] = "../x.toml"; })},
        {"a field of the wrong type", with_file([](auto& f) { f["was"] = 7; })},
        {"a new text without its digest", with_file([](auto& f) { f["digest"] = ""; })},
        {"garbage after a NUL", real.substr(0, real.rfind('}')) + std::string(1, '\0') + "garbage}"},
        {"not JSON", "{\"command\": "},
        {"larger than any journal of the program", big},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        home.write_file(fs::relative(journal, home.path()), c.text);
        const Files before = working_copy_files(wc);
        const CliResult r = run({"status"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(r.err.starts_with("error: the journal " + journal.string() + " "))
            << r.err.substr(0, 300);
        EXPECT_TRUE(
            r.err.ends_with("; nothing was changed: pull into an empty folder (`corvalctl spec pull "
                            "DIR`) and copy the files you changed there\n"))
            << r.err.substr(0, 300);
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err.substr(0, 300);
        EXPECT_EQ(r.err.find("json"), std::string::npos) << r.err.substr(0, 300);
        EXPECT_EQ(working_copy_files(wc), before);
    }
}

// A journal of another format (one an earlier build left, its originals moved aside into the run
// folder as "d{n}" with a second name "o{n}") is refused in one line naming it, whatever its phase,
// and nothing is changed: its folder stays for the user to look into.
TEST_F(Recovery, AJournalOfAnotherFormatIsRefused) {
    const auto digest = [](std::string_view text) {
        cv::core::Sha256 sum;
        sum.add(text);
        return sum.finish_hex();
    };
    for (const std::string phase : {"staging", "applying", "committed"}) {
        SCOPED_TRACE(phase);
        fs::remove_all(wc);
        pull(7, kR7);
        const fs::path run_folder = wc / ".corvalith/run.4242-0";
        fs::create_directories(run_folder);
        home.write_file(fs::relative(run_folder / "d0", home.path()), "a = 'mine'\n");
        fs::create_hard_link(run_folder / "d0", run_folder / "o0");
        home.write_file(fs::relative(run_folder / "t2", home.path()), "n = 8\n");
        edit({{"layers/a.toml", "a = 8\n"}});
        const nlohmann::json files = nlohmann::json::array({{{"path", "layers/a.toml"},
                                                             {"write", true},
                                                             {"old", true},
                                                             {"temp", ".corvalith/run.4242-0/t9"},
                                                             {"save", ".corvalith/run.4242-0/o0"},
                                                             {"digest", digest("a = 8\n")},
                                                             {"size", 6},
                                                             {"was", digest("a = 'mine'\n")}},
                                                            {{"path", "layers/sub/n.toml"},
                                                             {"write", true},
                                                             {"old", false},
                                                             {"temp", ".corvalith/run.4242-0/t2"},
                                                             {"save", ""},
                                                             {"digest", digest("n = 8\n")},
                                                             {"size", 6}}});
        for (const int format : {1, 2, 3, 4, 6}) {
            SCOPED_TRACE(format);
            nlohmann::json j = {{"format", format},
                                {"command", "rebase"},
                                {"phase", phase},
                                {"pid", 4242},
                                {"staging", ".corvalith/run.4242-0"},
                                {"fresh", false},
                                {"revision", 8},
                                {"root_folders", nlohmann::json::array()},
                                {"dirs", {"layers/sub"}},
                                {"gone_dirs", nlohmann::json::array()},
                                {"files", files}};
            if (format == 1) j.erase("format");
            home.write_file(fs::relative(journal, home.path()), j.dump());
            const Files before = working_copy_files(wc);
            for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"rebase"}}) {
                const CliResult r = run(args);
                EXPECT_EQ(r.status, 1);
                const std::string why =
                    format == 1 ? "its field \"format\" is missing or not a whole number"
                                : "its format " + std::to_string(format) + " is not one this program writes";
                EXPECT_EQ(r.err,
                          "error: the journal " + journal.string() + " is not one this program wrote (" +
                              why +
                              "); nothing was changed: pull into an empty folder (`corvalctl spec pull "
                              "DIR`) and copy the files you changed there\n");
                EXPECT_EQ(working_copy_files(wc), before);
            }
        }
        // The way on the line gives: the revision pulled into an empty folder, where `status` is right.
        const fs::path original = wc;
        wc = home.path() / "fresh";
        fs::remove_all(wc);
        EXPECT_EQ(run({"spec", "pull", "--revision", "7"}).status, 0);
        const CliResult r = run({"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "base r7\nno changes\n");
        wc = original;
    }
}

// The folders a first pull made above its root go when it is cleared away only while they are still
// the folders it made, empty, and the user's: a journal claiming more leaves root's folders.
TEST_F(Recovery, RootKeepsFoldersAJournalClaims) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to act as another user";
    constexpr uid_t kUser = 65533;
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    const fs::path top = home.path() / "top";
    const fs::path shared = top / "shared";
    fs::create_directories(shared);
    ASSERT_EQ(::chmod(shared.c_str(), 01777), 0);
    wc = shared / "wc";
    journal = wc / ".corvalith/journal";
    serve(7, kR7);
    cv::testing::CliOptions o = options({});
    fs::remove(wc);
    o.cwd = shared;
    o.args = {"spec", "pull", "wc"};
    o.run_as = std::pair{kUser, static_cast<gid_t>(kUser)};
    // Killed right before its commit (its third journal): the state folder holds the lock, the journal
    // and the run folder.
    o = with_fault(std::move(o), shared, {.at = 3, .kill = true, .calls = "renameat", .name = "journal"});
    ASSERT_TRUE(cv::testing::run_cli(kProgram, std::move(o)).signaled);
    ASSERT_TRUE(fs::exists(journal));

    // The user claims the two folders above the working copy as made by the pull.
    nlohmann::json j = nlohmann::json::parse(cv::testing::read_whole_file(journal));
    ASSERT_EQ(j.at("phase"), "staging");
    j["fresh"] = true;
    nlohmann::json made = nlohmann::json::array();
    for (const fs::path& dir : {wc, shared, top}) {
        struct stat st {};
        ASSERT_EQ(::stat(dir.c_str(), &st), 0);
        made.push_back({{"dev", st.st_dev}, {"ino", st.st_ino}});
    }
    j["root_folders"] = made;
    const fs::path mine = home.path() / "mine.json";
    home.write_file("mine.json", j.dump());
    ASSERT_EQ(::chown(mine.c_str(), kUser, kUser), 0);
    fs::rename(mine, journal);

    const CliResult r = run({"status"});
    EXPECT_TRUE(fs::is_directory(shared)) << r.err;
    EXPECT_TRUE(fs::is_directory(top)) << r.err;
}

// Nothing is named before it is on the disk: each phase of the journal is synced under its temporary
// name before it is renamed in, and its folder after; each staged text before the commit, and so
// before the rename that puts it in place; nothing is put in place before the commit; the folders the
// renames changed before the journal goes. Only the files and folders of the run are synced, never
// the whole file system.
TEST_F(Recovery, SyncsComeBeforeTheStepsThatNeedThem) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    for (const bool first : {true, false}) {
        SCOPED_TRACE(first ? "first pull" : "later pull");
        fs::remove_all(wc);
        if (!first) pull(7, kR7);
        serve(8, kR8);
        const CliResult r =
            traced({"spec", "pull"}, "sync,syncfs,fsync,fdatasync,renameat,renameat2,linkat,unlinkat", "");
        ASSERT_EQ(r.status, 0) << r.err;
        std::vector<std::string> calls;
        std::istringstream lines(cv::testing::read_whole_file(log));
        for (std::string line; std::getline(lines, line);) {
            if (line.find("resumed>") == std::string::npos) calls.push_back(line);
        }
        const std::string state = (wc / ".corvalith").string();
        const auto synced_between = [&](std::size_t from, std::size_t to, const std::string& path) {
            for (std::size_t i = from; i < to; ++i) {
                if ((calls[i].find("fsync(") != std::string::npos ||
                     calls[i].find("fdatasync(") != std::string::npos) &&
                    calls[i].find("<" + path + ">") != std::string::npos)
                    return true;
            }
            return false;
        };
        // renameat(3</dir>, "name", 4</dir>, "name") = 0, and linkat and unlinkat the same
        const auto quoted = [](const std::string& c, std::size_t n) {
            std::size_t at = 0;
            for (std::size_t k = 0; k <= n; ++k) at = c.find('"', at) + 1;
            return c.substr(at, c.find('"', at) - at);
        };
        const auto folder = [](const std::string& c, std::size_t n) {
            std::size_t at = 0;
            for (std::size_t k = 0; k <= n; ++k) at = c.find('<', at) + 1;
            return c.substr(at, c.find('>', at) - at);
        };
        int journal_phases = 0;
        int placed = 0;
        std::size_t commit = 0;
        std::size_t last_placed = 0;
        std::size_t journal_gone = 0;
        std::size_t placed_mark = 0;
        for (std::size_t i = 0; i < calls.size(); ++i) {
            const std::string& c = calls[i];
            EXPECT_EQ(c.find("syncfs("), std::string::npos) << c;
            if (c.find("unlinkat(") != std::string::npos) {
                if (folder(c, 0) == state && quoted(c, 0) == "journal") journal_gone = i;
                continue;
            }
            if (c.find("renameat") == std::string::npos && c.find("linkat(") == std::string::npos) continue;
            const std::string from = folder(c, 0) + "/" + quoted(c, 0);
            const std::string to = folder(c, 1) + "/" + quoted(c, 2);
            // The stat cache is no part of the change and never a source of content: written once the
            // change is made, by a plain rename (one a power cut damages is ignored).
            if (to == state + "/stat-cache") continue;
            // A text staged with no name, in the folder of its working file, takes its name in the run
            // folder: staging, no part of the user's files.
            if (c.find("linkat(") != std::string::npos && quoted(c, 0).starts_with("/proc/self/fd/"))
                continue;
            // A working file removed moves into the run folder to be looked at: the user's file, not a
            // text of the run's.
            EXPECT_TRUE(to.find("/.corvalith/run.") == std::string::npos || commit != 0) << c;
            if (to.find("/.corvalith/run.") != std::string::npos) continue;
            EXPECT_TRUE(synced_between(0, i, from)) << "placed unsynced: " << c;
            if (to == state + "/journal") {
                ++journal_phases;
                // Its folder is synced before any later rename.
                for (std::size_t k = i + 1; k < calls.size(); ++k) {
                    if (calls[k].find("fsync(") != std::string::npos &&
                        calls[k].find("<" + state + ">") != std::string::npos)
                        break;
                    EXPECT_EQ(calls[k].find("renameat"), std::string::npos)
                        << "before the folder's sync: " << calls[k];
                }
                if (journal_phases == 4) placed_mark = i;
                if (journal_phases == 3) {
                    commit = i;
                    EXPECT_EQ(placed, 0) << "put in place before the commit";
                    // The run folder and the folders made for the new files are on the disk.
                    EXPECT_TRUE(synced_between(0, i, state)) << "the run folder's name not synced";
                    EXPECT_TRUE(synced_between(0, i, (wc / "layers").string()))
                        << "the folder made in layers not synced before the commit";
                }
            } else if (from.find("/.corvalith/run.") != std::string::npos) {
                ++placed;
                last_placed = i;
            }
        }
        EXPECT_EQ(journal_phases, 4);  // staging, the folders it makes, committed, placed
        // The journal says the change is placed once every name is, and on the disk, before it goes.
        ASSERT_GT(placed_mark, last_placed);
        ASSERT_GT(journal_gone, placed_mark);
        for (const std::string dir : {"layers", "layers/sub", ".corvalith/base/layers"}) {
            EXPECT_TRUE(synced_between(last_placed, placed_mark, (wc / dir).string()))
                << dir << " not synced before the journal said the change is placed";
        }
        // Only what changes: the later pull puts b, n, their base copies and base.json in place.
        if (!first) {
            EXPECT_EQ(placed, 5);
        }
    }
}

// Every name a revision may have is pulled, rebased, restored, cleared away and kept beside its file:
// the run's own names are short, whatever the length of the file's.
TEST_F(Recovery, NamesOfAnyLengthAFileMayHave) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string name = "layers/" + std::string(245, 'n') + ".toml";  // a name of 250 bytes
    pull(7, {{name, "n = 7\n"}, {"layers/a.toml", "a = 7\n"}});
    EXPECT_EQ(cv::testing::read_whole_file(wc / name), "n = 7\n");
    serve(8, {{name, "n = 8\n"}, {"layers/a.toml", "a = 7\n"}});
    keep_pristine();
    // Killed after its commit, with the file edited since: its edit is kept under a short name.
    ASSERT_TRUE(killed_at_the_commit({"spec", "pull"}, true).signaled);
    edit({{name, "n = 'edited'\n"}});
    const CliResult completed = run({"status"});
    EXPECT_EQ(completed.out, "base r8\nno changes\n") << completed.err;
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/edited.orig"), "n = 'edited'\n");
    EXPECT_NE(completed.err.find("layers/edited.orig beside it"), std::string::npos) << completed.err;
    reset();
    const CliResult killed = killed_at_the_commit({"spec", "pull"}, false);
    ASSERT_TRUE(killed.signaled) << killed.err;
    const CliResult undone = run({"status"});
    EXPECT_EQ(undone.out, "base r7\nno changes\n") << undone.err;
    EXPECT_EQ(cv::testing::read_whole_file(wc / name), "n = 7\n");
    edit({{name, "n = 'mine'\n"}});
    const CliResult rebased = run({"rebase"});
    EXPECT_EQ(rebased.status, 3) << rebased.err;
    EXPECT_NE(cv::testing::read_whole_file(wc / name).find("'mine'"), std::string::npos);
    serve_file(8, name, "n = 8\n");
    const CliResult restored = run({"restore", "--revision", "8", name});
    EXPECT_EQ(restored.status, 0) << restored.err;
    EXPECT_EQ(cv::testing::read_whole_file(wc / name), "n = 8\n");
    // A name longer than the file system takes is one error naming it.
    serve(9, {{"layers/" + std::string(251, 'x') + ".toml", "x = 9\n"}});
    fs::remove_all(wc);
    const CliResult refused = run({"spec", "pull"});
    EXPECT_EQ(refused.status, 1);
    EXPECT_NE(refused.err.find(std::string(251, 'x') + ".toml: File name too long"), std::string::npos)
        << refused.err;
    EXPECT_EQ(refused.err.find('\n'), refused.err.size() - 1) << refused.err;
}

// A file and a folder trade places, in both directions, by pull and by rebase, and a pull killed at
// any step is cleared away or completed.
TEST_F(Recovery, AFileAndAFolderTradePlaces) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const Files as_file = {{"layers/x.toml", "x = 1\n"}, {"layers/a.toml", "a = 1\n"}};
    const Files as_folder = {{"layers/x.toml/y.toml", "y = 2\n"}, {"layers/a.toml", "a = 1\n"}};
    for (const bool to_folder : {true, false}) {
        const Files& from = to_folder ? as_file : as_folder;
        const Files& to = to_folder ? as_folder : as_file;
        for (const std::string command : {"spec pull", "rebase"}) {
            SCOPED_TRACE(fmt::format("{} to a {}", command, to_folder ? "folder" : "file"));
            fs::remove_all(wc);
            pull(7, from);
            edit({{"layers/mine.toml", "mine = 1\n"}});
            if (command == "spec pull") fs::remove(wc / "layers/mine.toml");
            serve(8, to);
            keep_pristine();
            const Files before = working_copy_files(wc);
            const std::vector<std::string> args = command == "spec pull"
                                                      ? std::vector<std::string>{"spec", "pull"}
                                                      : std::vector<std::string>{"rebase"};
            // Killed at each step that changes a name (the rebase's steps are swept with the other
            // writers').
            for (long at = 1; command == "spec pull"; ++at) {
                reset();
                const CliResult killed =
                    faulted(args, {.at = at, .kill = true, .calls = "renameat,unlinkat,mkdirat"});
                if (!killed.signaled) break;
                const CliResult settled = run({"status"});
                EXPECT_EQ(settled.status, 0) << at << ": " << settled.err;
                if (settled.out.starts_with("base r7")) {
                    EXPECT_EQ(working_copy_files(wc), before) << "killed at call " << at;
                }
                ASSERT_LT(at, 40);
            }
            reset();
            const CliResult r = run(args);
            EXPECT_EQ(r.status, 0) << r.err;
            Files expected = to;
            if (command == "rebase") expected["layers/mine.toml"] = "mine = 1\n";
            Files now = working_copy_files(wc);
            std::erase_if(now, [](const auto& e) { return e.first.starts_with(".corvalith"); });
            EXPECT_EQ(now, expected);
            EXPECT_EQ(cv::testing::list_tree(wc / ".corvalith/base", {.folders = false}), to);
            EXPECT_TRUE(run({"status"})
                            .out.starts_with(command == "rebase" ? "base r8\nA layers/mine.toml"
                                                                 : "base r8\nno changes\n"));
        }
    }
}

// The clean-up of what killed runs left removes only folders named exactly as a run names them, and
// of those only the ones holding nothing but what a run stages there (or nothing): a folder of the
// user's under such a name that holds anything else (a file of another name, a folder) is left as it
// stands, named by each writer and, once a run, by a reader.
TEST_F(Recovery, FoldersOfTheUserThatLookLikeARunsAreLeft) {
    pull(7, kR7);
    home.write_file(fs::relative(wc / ".corvalith.mine.new/notes.txt", home.path()), "mine\n");
    home.write_file(fs::relative(wc / ".corvalith.1-x.new/notes.txt", home.path()), "mine\n");
    home.write_file(fs::relative(wc / ".corvalith.123-4.new/t0", home.path()), "a = 8\n");
    home.write_file(fs::relative(wc / ".corvalith.123-4.new/r1", home.path()), "a = 7\n");
    fs::create_directories(wc / ".corvalith/run.123-4");
    home.write_file(fs::relative(wc / ".corvalith.5-0.new/draft.md", home.path()), "mine\n");
    fs::create_directories(wc / ".corvalith/run.5-0/t0");
    const auto left = [&](const std::string& rel) {
        return fmt::format(
            "note: left {} as it stands: it has the name of a folder corvalctl stages copies "
            "in, but holds more than copies\n",
            (wc / rel).string());
    };
    const std::string named = left(".corvalith.5-0.new") + left(".corvalith/run.5-0");
    serve(8, kR8);
    CliResult r = run({"spec", "pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              fmt::format("note: removed {}, which an interrupted run left (it held copies only)\n",
                          (wc / ".corvalith.123-4.new").string()) +
                  fmt::format("note: removed {}, which an interrupted run left (it held copies only)\n",
                              (wc / ".corvalith/run.123-4").string()) +
                  named);
    EXPECT_TRUE(fs::exists(wc / ".corvalith.mine.new/notes.txt"));
    EXPECT_TRUE(fs::exists(wc / ".corvalith.1-x.new/notes.txt"));
    EXPECT_FALSE(fs::exists(wc / ".corvalith.123-4.new"));
    EXPECT_FALSE(fs::exists(wc / ".corvalith/run.123-4"));
    r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, named);
    EXPECT_EQ(r.out, "base r8\nno changes\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / ".corvalith.5-0.new/draft.md"), "mine\n");
    EXPECT_TRUE(fs::is_directory(wc / ".corvalith/run.5-0/t0"));
}

// A pull writes only the files whose text changes: the others, in the working tree and in the base
// copy, keep their times, and the base copy is exactly the revision's texts.
TEST_F(Recovery, FilesAPullLeavesKeepTheirTimes) {
    pull(7, kR7);
    const auto old_time = fs::file_time_type::clock::now() - std::chrono::hours(48);
    for (const auto& e : fs::recursive_directory_iterator(wc)) {
        if (e.is_regular_file()) fs::last_write_time(e.path(), old_time);
    }
    serve(8, kR8);
    ASSERT_EQ(run({"spec", "pull"}).status, 0);
    EXPECT_EQ(fs::last_write_time(wc / "layers/a.toml"), old_time);
    EXPECT_EQ(fs::last_write_time(wc / ".corvalith/base/layers/a.toml"), old_time);
    EXPECT_NE(fs::last_write_time(wc / "layers/b.toml"), old_time);
    EXPECT_EQ(cv::testing::list_tree(wc / ".corvalith/base", {.folders = false}), kR8);
}

// The fault sweep: one small run of each writer, failed with an error and killed at every call it
// makes that changes something in the working copy, one position per run. After each, the working
// copy is the one from before the run or the one a whole run makes, byte for byte, with no
// temporary left, once the next `status` has settled what the run left (and `status` shows that
// one): before its commit a run changes nothing the user sees, after it the next run completes the
// change. A failed run says so in one `error: ` line; one that succeeds made its whole change.
// The settle of what a killed run left is swept in turn: failed or killed at each of its calls, the
// run after it leaves the working copy from before or after, with no journal, and the same writer
// after it is never refused and leaves no run folder.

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

// `err` without the note of a run that made its change but could not record that the change ended
// (the next run ends it).
std::string without_end_note(std::string err) {
    const std::size_t at = err.find("note: the change of `corvalctl ");
    const std::size_t end = err.find('\n', at);
    if (at != err.npos && end != err.npos &&
        err.substr(at, end - at).find("is made, but its end could not be recorded (") != err.npos)
        err.erase(at, end + 1 - at);
    return err;
}

class FaultSweep : public Transactions {
  protected:
    fs::path count_file = home.path() / "calls";
    cv::testing::ChangeSetServer change_sets;

    void SetUp() override {
        if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    // `args` with the fault injector, which fails its call number `at` (0: none; the calls are then
    // counted) or kills the run there.
    CliResult shimmed(const std::vector<std::string>& args, long at, bool kill) {
        return cv::testing::run_cli(kProgram,
                                    with_fault(options(args), wc,
                                               {.at = at,
                                                .kill = kill,
                                                .error = std::array{"ENOSPC", "EIO", "EINTR"}[at % 3],
                                                .report = at == 0 ? count_file : fs::path()}));
    }

    // `shimmed` from the pristine working copy, with a server that has made no change set yet.
    CliResult faulted(const std::vector<std::string>& args, long at, bool kill) {
        reset();
        change_sets.keys.clear();
        change_sets.made.clear();
        return shimmed(args, at, kill);
    }

    long counted_calls() { return std::stol(cv::testing::read_whole_file(count_file)); }

    // The working copy's files with its staged folders. A change set's creation is left out: it is
    // kept until it is recorded, and the next submit goes on with it.
    Files files() {
        Files out = cv::testing::list_tree(
            wc, {.left_out = {".corvalith/lock", ".corvalith/submit-create.json", ".corvalith/stat-cache"}});
        std::erase_if(out, [](const auto& entry) {
            const auto& [path, text] = entry;
            const std::string name = fs::path(path).filename().native();
            return text == "<dir>" && !name.starts_with(".corvalith.") &&
                   !(path.starts_with(".corvalith/run.") && name.starts_with("run."));
        });
        for (auto& [path, text] : out) {
            if (text == "<dir>") text = "<staged folder>";
        }
        return out;
    }

    // The working copy after the next `status`.
    Seen settled() {
        CliResult r = run({"status"});
        while (r.err.starts_with("note: ") || r.err.starts_with("  ")) r.err.erase(0, r.err.find('\n') + 1);
        return {files(), r.status, r.out, r.err};
    }

    // The working copy copied as a user rescuing a machine copies it (`cp -a`, or through `tar`: every
    // file and folder gets new ids) to `to`, replacing what is there.
    void copy_working_copy(const fs::path& to, bool through_tar = false) {
        fs::remove_all(to);
        const std::string command =
            through_tar ? fmt::format("mkdir '{1}' && tar -cf - -C '{0}' . | tar -xpf - -C '{1}'",
                                      wc.native(), to.native())
                        : fmt::format("cp -a '{}' '{}'", wc.native(), to.native());
        ASSERT_EQ(std::system(command.c_str()), 0);
    }

    // What the next `status` in the working copy at `at` leaves and says.
    Seen settled_in(const fs::path& at) {
        const fs::path original = wc;
        wc = at;
        Seen out = settled();
        wc = original;
        return out;
    }

    // The writer killed at each of its calls, its working copy then copied (by `cp -a` and by `tar` in
    // turn): `status` in the copy
    // completes (or clears away) its change as in the original, and so it does where a placed file
    // was edited before the copy was taken. At the middlemost kill after the commit, the copy's own
    // completion fails or is killed at each of its calls, and the next run ends as the original.
    void sweep_copies(const Writer& c);

    // After a kill at sampled positions of the writer, its settle failed or killed at each call, then
    // a third run.
    void sweep_settles(const Writer& c, const Seen& before, const Seen& after,
                       const std::vector<long>& unsettled);

    void sweep(const Writer& c) {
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
        const long calls = counted_calls();
        std::vector<long> unsettled;  // the positions where a killed run leaves a journal
        ASSERT_GT(calls, 0) << "the fault injector saw no call in the working copy";

        for (long at = 1; at <= calls; ++at) {
            for (const bool kill : {false, true}) {
                const std::string where =
                    fmt::format("{}, call {} {}", c.name, at, kill ? "killed" : "failed");
                const CliResult r = faulted(c.args, at, kill);
                // A run that made its change but could not end it says so, and the next run ends it.
                const bool made = !kill && r.status == whole.status && without_end_note(r.err) == whole.err;
                if (kill) {
                    EXPECT_TRUE(r.signaled) << where;
                } else if (!made) {
                    EXPECT_NE(r.status, 0) << where;
                    EXPECT_TRUE(one_error_line(r.err, whole.err)) << where << ": " << r.err;
                }
                // A working copy exactly as before or after shows what it did before or after; any
                // other is settled by the next run first.
                const Files left = files();
                if (kill && left.contains(".corvalith/journal")) unsettled.push_back(at);
                const Seen now = left == before.files ? before : left == after.files ? after : settled();
                // A run that failed before its commit changed nothing the next run has to settle; one
                // that failed after it left its journal, and the next run completes the change.
                if (!kill && !made) {
                    if (left.contains(".corvalith/journal")) {
                        EXPECT_TRUE(now == after || c.goes_on) << where << "\n" << now;
                    } else {
                        EXPECT_EQ(left, now.files) << where;
                    }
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
                    EXPECT_LE(change_sets.made.size(), 1u) << where << ": a second change set";
                }
            }
        }
        sweep_settles(c, before, after, unsettled);
    }
};

// Copies the tree `from` to `to` (replacing it), files that share an inode sharing it in the copy too.
void copy_linked(const fs::path& from, const fs::path& to) {
    fs::remove_all(to);
    fs::create_directories(to);
    std::map<std::pair<dev_t, ino_t>, fs::path> seen;
    for (const auto& e : fs::recursive_directory_iterator(from)) {
        const fs::path target = to / fs::relative(e.path(), from);
        struct stat st {};
        ASSERT_EQ(::lstat(e.path().c_str(), &st), 0) << e.path();
        if (S_ISDIR(st.st_mode)) {
            fs::create_directory(target);
            fs::permissions(target, fs::status(e.path()).permissions());
            continue;
        }
        const auto [first, added] = seen.emplace(std::pair{st.st_dev, st.st_ino}, target);
        if (added || !S_ISREG(st.st_mode)) {
            fs::copy(e.path(), target, fs::copy_options::copy_symlinks);
        } else {
            fs::create_hard_link(first->second, target);
        }
    }
}

// How many of the positions where a killed writer leaves a journal have their settle swept: evenly
// spread from the first to the last, which is the one nearest the commit.
constexpr std::size_t kSettledSamples = 3;

void FaultSweep::sweep_settles(const Writer& c, const Seen& before, const Seen& after,
                               const std::vector<long>& unsettled) {
    const fs::path left = home.path() / "left";
    std::set<long> picked;
    for (std::size_t i = 0; i < kSettledSamples && !unsettled.empty(); ++i)
        picked.insert(unsettled[i * (unsettled.size() - 1) / (kSettledSamples - 1)]);
    for (const long killed_at : picked) {
        ASSERT_TRUE(faulted(c.args, killed_at, true).signaled);
        copy_linked(wc, left);
        shimmed({"status"}, 0, false);
        const long calls = counted_calls();
        for (long at = 1; at <= calls; ++at) {
            for (const bool kill : {false, true}) {
                const std::string where = fmt::format("{} killed at call {}, its settle at call {} {}",
                                                      c.name, killed_at, at, kill ? "killed" : "failed");
                copy_linked(left, wc);
                const CliResult r = shimmed({"status"}, at, kill);
                if (kill) {
                    EXPECT_TRUE(r.signaled) << where;
                }
                const Seen now = settled();
                EXPECT_FALSE(now.files.contains(".corvalith/journal")) << where;
                if (now != before && now != after) {
                    EXPECT_TRUE(c.goes_on) << where << "\n" << now;
                    Files kept = now.files;
                    kept[".corvalith/base.json"] = before.files.at(".corvalith/base.json");
                    EXPECT_EQ(kept, before.files) << where;
                }
                // After a kill in the settle, the next writer is never refused, and leaves no run
                // folder.
                if (!kill) continue;
                copy_linked(left, wc);
                shimmed({"status"}, at, kill);
                const CliResult next = run(c.args);
                EXPECT_TRUE(next.status == 0 || next.status == c.status) << where << ": " << next.err;
                EXPECT_EQ(next.err.find("error: "), std::string::npos) << where << ": " << next.err;
                for (const auto& [path, text] : files()) {
                    EXPECT_EQ(text == "<staged folder>", false) << where << ": " << path << " left";
                }
            }
        }
    }
}

void FaultSweep::sweep_copies(const Writer& c) {
    SCOPED_TRACE(c.name);
    fs::remove_all(wc);
    fs::create_directories(wc);
    c.prepare();
    keep_pristine();
    ASSERT_EQ(faulted(c.args, 0, false).status, c.status);
    const long calls = counted_calls();
    const fs::path copy = home.path() / "copy";
    const fs::path edited_copy = home.path() / "edited-copy";
    std::vector<long> committed;
    for (long at = 1; at <= calls; ++at) {
        const std::string where = fmt::format("{}, killed at call {}", c.name, at);
        ASSERT_TRUE(faulted(c.args, at, true).signaled) << where;
        const fs::path journal = wc / ".corvalith/journal";
        if (!fs::exists(journal)) continue;
        const bool placing =
            nlohmann::json::parse(cv::testing::read_whole_file(journal)).at("phase") == "committed";
        if (placing) committed.push_back(at);
        copy_working_copy(copy, at % 2 == 1);
        // A placed file edited, then the copy taken: the edit is the user's in both.
        if (placing && fs::exists(wc / "layers/a.toml")) {
            const fs::path plain = home.path() / "plain";
            copy_working_copy(plain);
            edit({{"layers/a.toml", "a = 'edited'\n"}});
            copy_working_copy(edited_copy);
            const Seen original = settled();
            EXPECT_EQ(settled_in(edited_copy), original) << where << ", a.toml edited";
            fs::remove_all(wc);
            fs::rename(plain, wc);
        }
        const Seen original = settled();
        EXPECT_EQ(settled_in(copy), original) << where;
    }
    ASSERT_FALSE(committed.empty()) << "no kill left a committed change";
    // The copy's own completion killed at each of its calls.
    ASSERT_TRUE(faulted(c.args, committed[committed.size() / 2], true).signaled);
    const fs::path left = home.path() / "left";
    copy_working_copy(left);
    const Seen original = settled();
    const fs::path original_wc = wc;
    wc = copy;
    const auto copy_left = [&] {
        fs::remove_all(copy);
        ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", left.native(), copy.native()).c_str()), 0);
    };
    copy_left();
    shimmed({"status"}, 0, false);
    const long settle_calls = counted_calls();
    for (long at = 1; at <= settle_calls; ++at) {
        for (const bool kill : {false, true}) {
            const std::string where =
                fmt::format("{}: the copy's settle {} at call {}", c.name, kill ? "killed" : "failed", at);
            copy_left();
            const CliResult r = shimmed({"status"}, at, kill);
            EXPECT_TRUE(!kill || r.signaled) << where;
            EXPECT_EQ(settled(), original) << where;
        }
    }
    wc = original_wc;
}

// A copy (`cp -a`, tar) of a working copy whose pull, conflicting rebase or restore was killed at any of
// its calls, taken as it was left, with a placed file edited first, and with its own completion failed or
// killed: `status` in the copy ends where the original ends.
TEST_F(FaultSweep, ACopyTakenAtAnyCallIsCompletedAsTheOriginal) {
    const Files r7 = {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"routes/r.toml", "r = 7\n"}};
    const Files r8 = {{"layers/a.toml", "a = 8\n\nx = 1\n"},
                      {"layers/sub/n.toml", "n = 8\n"},
                      {"routes/r.toml/t.toml", "t = 8\n"}};
    for (const Writer& w : writers(r7, r8)) {
        if (w.name == "later pull" || w.name == "conflicting rebase" || w.name == "restore") sweep_copies(w);
    }
}

TEST_F(FaultSweep, EveryCallOfEachWriterFailedOrKilled) {
    // a changes and r goes upstream, a folder taking its name; n comes in a new folder.
    const Files r7 = {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"routes/r.toml", "r = 7\n"}};
    const Files r8 = {{"layers/a.toml", "a = 8\n\nx = 1\n"},
                      {"layers/sub/n.toml", "n = 8\n"},
                      {"routes/r.toml/t.toml", "t = 8\n"}};
    std::vector<Writer> writers = this->writers(r7, r8);
    writers.push_back({"submit",
                       [this, r7] {
                           pull(7, r7);
                           edit({{"layers/a.toml", "a = 'mine'\n"}});
                           change_sets.route_on(server);
                       },
                       {"changeset", "submit", "-m", "T"},
                       0,
                       true});
    for (const Writer& w : writers) sweep(w);
}

}  // namespace
}  // namespace cv::e2e::transactions
