// How the working copy is read: as its owner when root runs, through folder descriptors, within
// bounds, and under a lock held no longer than the reading or writing needs.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/file.h>
#include <sys/inotify.h>
#include <sys/stat.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <filesystem>
#include <map>
#include <regex>
#include <string>
#include <thread>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/strace.hpp"
#include "testing/tar_gz.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::readers {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using cv::testing::Reply;
using Files = std::map<std::string, std::string>;

constexpr uid_t kOwner = 65533;  // the owner of the working copy where the test runs as root

using Readers = WorkingCopyRuns;

const Files kR7 = {{"layers/a.toml", "a = 7\n"}, {"routes/r.toml", "r = 7\n"}};

// Root in a user's working copy reads it as that user: a read-only `status` leaves no lock file of
// root's behind, so the owner's next writer still works.
TEST_F(Readers, RootReadsAUsersWorkingCopyAsItsOwner) {
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own files as another user";
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);  // the owner reaches the working copy
    pull(7, kR7);
    cv::testing::chown_tree(wc, kOwner);
    fs::remove(wc / ".corvalith/lock");
    for (const char* command : {"status", "diff"}) {
        const CliResult r = run({command});
        EXPECT_EQ(r.status, 0) << command << ": " << r.err;
        struct stat st {};
        if (::lstat((wc / ".corvalith/lock").c_str(), &st) == 0) {
            EXPECT_EQ(st.st_uid, kOwner) << command;
        }
    }
    cv::testing::CliOptions o = options({"rebase"});
    o.run_as = std::pair{kOwner, static_cast<gid_t>(kOwner)};
    const CliResult owners = cv::testing::run_cli(kProgram, std::move(o));
    EXPECT_EQ(owners.status, 0) << owners.err;
    EXPECT_EQ(owners.out, "already at the latest revision r7\n");
}

// The owner swaps a folder for a link to another place just after the reader has listed the top
// folder (while it reads the top folder's files): the reader never follows it there.
TEST_F(Readers, AFolderSwappedForALinkWhileReadIsNotFollowed) {
    Files files{{"z/x.toml", "x = 1\n"}};
    for (int i = 0; i < 1500; ++i) files[fmt::format("f{:04}.toml", i)] = fmt::format("f = {}\n", i);
    pull(7, files);
    const fs::path secret = home.path() / "secret";
    home.write_file("secret/secret.toml", "token = \"crv_secret\"\n");

    const int watch = ::inotify_init1(IN_CLOEXEC | IN_NONBLOCK);
    ASSERT_GE(watch, 0);
    ASSERT_GE(::inotify_add_watch(watch, wc.c_str(), IN_OPEN), 0);
    std::atomic<bool> swapped = false;
    std::thread swapper([&] {
        alignas(inotify_event) char buf[8192];
        pollfd p{watch, POLLIN, 0};
        while (::poll(&p, 1, 20000) > 0) {
            const ssize_t n = ::read(watch, buf, sizeof buf);
            for (ssize_t at = 0; at < n;) {
                const auto* e = reinterpret_cast<const inotify_event*>(buf + at);
                at += static_cast<ssize_t>(sizeof(inotify_event) + e->len);
                // The first top-level spec file opened: the top folder is listed.
                if (e->len > 0 && std::string_view(e->name).ends_with(".toml")) {
                    fs::rename(wc / "z", home.path() / "z-moved");
                    fs::create_directory_symlink(secret, wc / "z");
                    swapped = true;
                    return;
                }
            }
        }
    });
    const CliResult r = run({"status"});
    swapper.join();
    ::close(watch);
    ASSERT_TRUE(swapped);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out.find("secret"), std::string::npos) << r.out;
}

// State files are read to their end and within bounds; working files larger than a spec text may be
// are named, never read whole.
TEST_F(Readers, StateAndWorkingFilesAreReadWithinBounds) {
    pull(7, kR7);
    const fs::path base_json = wc / ".corvalith/base.json";
    const std::string kept = cv::testing::read_whole_file(base_json);
    struct Case {
        const char* what;
        std::string base_json;  // empty: the pulled one
        std::string big_at;     // a file of 1 MiB and one byte there (below the working copy); empty: none
        std::vector<std::vector<std::string>> commands;
        std::string err;
    };
    const std::string base_err = "error: reading " + base_json.string() + ": ";
    const Case cases[] = {
        {"base.json past its bound",
         "{\"revision\": 7}" + std::string(5 << 20, ' '),
         "",
         {{"status"}},
         base_err +
             "the file is larger than 4194304 bytes, far more than corvalctl writes there; pull the revision "
             "into an empty folder and copy your changed files there\n"},
        {"a NUL in base.json is no end",
         std::string("{\"revision\": \0 7}", 17),
         "",
         {{"status"}},
         base_err + "expected value at line 1 column 14\n"},
        {"a working file over 1 MiB",
         "",
         "layers/big.toml",
         {{"changeset", "submit", "-m", "T"}},
         "error: reading " + (wc / "layers/big.toml").string() +
             ": file is 1048577 bytes, the limit is 1048576\n"},
        {"a base-copy file over 1 MiB",
         "",
         ".corvalith/base/layers/big.toml",
         {{"status"}, {"diff"}},
         "error: reading " + (wc / ".corvalith/base/layers/big.toml").string() +
             ": file is 1048577 bytes, the limit is 1048576\n"},
    };
    for (const Case& c : cases) {
        home.write_file("wc/.corvalith/base.json", c.base_json.empty() ? kept : c.base_json);
        fs::remove(wc / "layers/big.toml");
        fs::remove(wc / ".corvalith/base/layers/big.toml");
        if (!c.big_at.empty()) home.write_file(fs::path("wc") / c.big_at, std::string(1048577, '#'));
        for (const std::vector<std::string>& command : c.commands) {
            const CliResult r = run(command);
            EXPECT_EQ(r.status, 1) << c.what << " / " << command[0];
            EXPECT_EQ(r.err, c.err) << c.what << " / " << command[0];
        }
    }
}

// A working file larger than a spec text may be is one finding, named with its size and the limit,
// beside every other change: `status` lists it in its place, `diff` and `validate` show the other
// changes (`validate` sends them without it) and name it on standard error; each ends with status 1.
TEST_F(Readers, AnOversizedWorkingFileIsOneFindingBesideTheOtherChanges) {
    pull(7, kR7);
    edit({{"layers/a.toml", std::string(1048577, '#')},
          {"routes/r.toml", "r = 8\n"},
          {"routes/s.toml", "s = 1\n"}});
    const std::string finding = "error: layers/a.toml: file is 1048577 bytes, the limit is 1048576\n";
    server.route("POST", "/api/v1/preview/validate",
                 Reply::json(200, R"({"ok":true,"diagnostics":[],"checked":{"files":2,"artifacts":0}})"));
    struct Case {
        std::vector<std::string> command;
        std::string out;  // empty: only `has` is looked for
        std::string has;
        std::string err;
    };
    const Case cases[] = {
        {{"status"},
         "base r7\nM layers/a.toml  (file is 1048577 bytes, the limit is 1048576)\n"
         "M routes/r.toml  (1 syntax error(s))\nA routes/s.toml  (1 syntax error(s))\n",
         "",
         ""},
        {{"status", "-o", "json"},
         "",
         R"("files": [
    {
      "change": "modified",
      "path": "layers/a.toml"
    },
    {
      "change": "modified",
      "path": "routes/r.toml"
    },)",
         finding},
        {{"diff"}, "", "+r = 8\n", finding},
        {{"diff", "--stat"}, "", "routes/s.toml", finding},
        {{"diff", "layers"}, "", "", finding},
        {{"validate"}, "failed: 2 file(s) changed, 0 artifact(s) rendered\n", "", finding},
    };
    for (const Case& c : cases) {
        const CliResult r = run(c.command);
        EXPECT_EQ(r.status, 1) << c.command[0];
        if (!c.out.empty()) {
            EXPECT_EQ(r.out, c.out) << c.command[0];
        }
        EXPECT_NE(r.out.find(c.has), std::string::npos) << r.out;
        EXPECT_EQ(r.err, c.err) << c.command[0];
    }
    // Outside the paths asked for, `diff` has nothing to say of it.
    const CliResult routes = run({"diff", "routes"});
    EXPECT_EQ(routes.status, 0) << routes.err;
    EXPECT_EQ(routes.err, "");
    // The preview carried the other changes, not the oversized file.
    const auto requests = server.requests();
    ASSERT_FALSE(requests.empty());
    const auto body = nlohmann::json::parse(requests.back().body);
    ASSERT_EQ(body["changes"].size(), 2u) << body.dump();
    EXPECT_EQ(body["changes"][0]["path"], "routes/r.toml");
    EXPECT_EQ(body["changes"][1]["path"], "routes/s.toml");
}

// The holder's name in the lock file is read only in the form a run writes it: a process id with a
// leading zero names no process.
TEST_F(Readers, TheLockHoldersPidIsReadOnlyInItsPlainForm) {
    pull(7, kR7);
    const std::string pid = std::to_string(::getpid());
    const std::string in_use =
        "error: the working copy " + wc.string() + " is in use by another corvalctl run";
    const std::pair<std::string, std::string> cases[] = {
        {pid + " spec pull\n", in_use + " (process " + pid +
                                   ", `corvalctl spec pull`); run the command again once that run ends\n"},
        {"0" + pid + " spec pull\n", in_use + "; run the command again once that run ends\n"},
    };
    for (const auto& [holder, err] : cases) {
        const int fd = ::open((wc / ".corvalith/lock").c_str(), O_RDWR | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        ASSERT_EQ(::flock(fd, LOCK_EX), 0);
        ASSERT_EQ(::ftruncate(fd, 0), 0);
        ASSERT_EQ(::pwrite(fd, holder.data(), holder.size(), 0), static_cast<ssize_t>(holder.size()));
        const CliResult r = run({"status"});
        ::close(fd);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, err);
    }
}

// A shell standing in a folder that was removed (a first pull undone, then the folder made again):
// a command that uses the current folder says so in one line; the others run.
TEST_F(Readers, ARemovedCurrentFolderStopsOnlyTheCommandsThatUseIt) {
    serve(7, kR7);
    server.route("GET", "/api/v1/hosts", Reply::json(200, R"({"items":[]})"));
    const fs::path gone = wc / "gone";
    const fs::path elsewhere = home.path() / "elsewhere";
    const std::string removed = "error: the current folder was removed; cd to it again\n";
    const std::pair<std::string, std::string> cases[] = {
        {"hosts", ""},       {"context list", ""},   {"spec pull " + elsewhere.native(), ""},
        {"status", removed}, {"spec pull", removed},
    };
    for (const auto& [command, err] : cases) {
        SCOPED_TRACE(command);
        auto o = options({"-c",
                          fmt::format("mkdir {0} && cd {0} && rmdir {0} && mkdir {0} && \"$0\" {1}; s=$?; "
                                      "rmdir {0}; exit $s",
                                      gone.native(), command),
                          kProgram});
        const CliResult r = cv::testing::run_cli("/bin/bash", std::move(o));
        EXPECT_EQ(r.status, err.empty() ? 0 : 1);
        EXPECT_EQ(r.err, err);
    }
    EXPECT_EQ(cv::testing::read_whole_file(elsewhere / "layers/a.toml"), "a = 7\n");
}

// An archive with a file and another below it ("a.toml" and "a.toml/b.toml") is refused by its
// entries, before anything is written.
TEST_F(Readers, AnArchiveWithAFileBelowAFileIsRefusedByItsEntries) {
    serve(7, {{"a.toml", "a = 1\n"}, {"a.toml/b.toml", "b = 1\n"}});
    const CliResult r = run({"spec", "pull"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: archive contains both the file \"a.toml\" and the file \"a.toml/b.toml\" below it\n");
    EXPECT_FALSE(fs::exists(wc / ".corvalith"));
}

// A pull holds no lock while it downloads: `status` in another terminal answers at once.
TEST_F(Readers, APullDownloadsBeforeItLocks) {
    pull(7, kR7);
    serve(8, {{"layers/a.toml", "a = 8\n"}});
    const std::string archive = cv::testing::gzip_bytes(
        cv::testing::make_tar_gz({{"layers/a.toml", "a = 8\n"}}, cv::testing::TarFormat::pax, false), -1);
    std::atomic<bool> asked = false;
    server.route("GET", "/api/v1/spec/revisions/8/archive", [&](const cv::testing::RecordedRequest&) {
        asked = true;
        std::this_thread::sleep_for(std::chrono::seconds(5));
        Reply reply = Reply::json(200, archive);
        reply.content_type = "application/gzip";
        return reply;
    });
    auto puller = start({"spec", "pull"});
    while (!asked) std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const CliResult status = run({"status"});
    EXPECT_EQ(status.status, 0) << status.err;
    EXPECT_EQ(status.out, "base r7\nno changes\n");
    const CliResult pulled = puller->finish();
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");
}

// A reader lets go of its lock before it prints: a `diff` whose reader does not read (a pager left
// open) holds back no writer.
TEST_F(Readers, AReaderThatPrintsHoldsNoLock) {
    pull(7, kR7);
    std::string big;
    for (int i = 0; i < 4000; ++i) big += fmt::format("line{} = {}\n", i, i);
    home.write_file("wc/layers/a.toml", big);  // a diff far larger than a pipe holds
    auto pager = start({"diff"});              // its output is not read until the end
    std::this_thread::sleep_for(std::chrono::milliseconds(1000));
    const CliResult rebase = run({"rebase"});
    EXPECT_EQ(rebase.status, 0) << rebase.err;
    EXPECT_EQ(rebase.out, "already at the latest revision r7\n");
    const CliResult diff = pager->finish();
    EXPECT_EQ(diff.status, 0) << diff.err;
    EXPECT_NE(diff.out.find("+line3999 = 3999"), std::string::npos);
}

// A run that finds the working copy locked names the run that holds it and says it passes.
TEST_F(Readers, TheInUseLineNamesTheHolder) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull(7, kR7);
    serve(8, {{"layers/a.toml", "a = 8\n"}});
    // The pull is held for a few seconds just after it wrote its name into the lock file it holds.
    cv::testing::CliProcess writer(cv::testing::kStrace,
                                   cv::testing::under_strace(kProgram, options({"spec", "pull"}),
                                                             {"-e", "trace=pwrite64", "-e",
                                                              "inject=pwrite64:delay_exit=5000000:when=1"}));
    const fs::path lock = wc / ".corvalith/lock";
    for (int i = 0; i < 200 && (!fs::exists(lock) || fs::file_size(lock) == 0); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(std::regex_match(
        r.err, std::regex("error: the working copy " +
                          std::regex_replace(wc.string(), std::regex("[.^$|()\\[\\]{}*+?\\\\/]"), "\\$&") +
                          " is in use by another corvalctl run \\(process [0-9]+, "
                          "`corvalctl spec pull`\\); run the command again once that "
                          "run ends\n")))
        << r.err;
    EXPECT_EQ(writer.finish().status, 0);
}

}  // namespace
}  // namespace cv::e2e::readers
