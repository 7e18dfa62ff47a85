// The working-copy writers of `import` and `changeset submit` under faults, end to end through the
// program: an import while a pull downloads, a rename that fails in the middle of an
// import, a change set whose record in base.json cannot be written, and runs as root in a working
// copy that belongs to another user.
#include <fmt/format.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <functional>
#include <future>
#include <map>
#include <thread>

#include "corvalctl/tests/delivery_support.hpp"
#include "testing/change_set_server.hpp"
#include "testing/strace.hpp"
#include "testing/tar_gz.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::delivery_test {
namespace {

using cv::testing::CliProcess;
using cv::testing::RecordedRequest;

constexpr uid_t kUser = 65533;  // the owner of the working copy where the test runs as root
const std::string kTelegraf = "[[inputs.cpu]]\n";

// The files and folders below `dir` with their texts; the working copy's lock file, which any run
// that writes may leave, is not part of what a run changes.
std::map<std::string, std::string> tree(const fs::path& dir) {
    return cv::testing::list_tree(dir, {.left_out = {".corvalith/lock", ".corvalith/stat-cache"}});
}

// The temporaries a writer leaves when it does not finish: names beginning with "." and ending
// ".tmp".
std::vector<std::string> temporaries(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::recursive_directory_iterator(dir)) {
        const std::string name = e.path().filename().native();
        if (name.starts_with(".") && name.ends_with(".tmp")) out.push_back(e.path().native());
    }
    return out;
}

class WriterFaultsTest : public DeliveryTest {
  protected:
    // Another user acting in the working copy must reach it through the temporary home.
    void SetUp() override { ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0); }

    // Three Telegraf files, each imported as layers/imported/tN.toml.
    fs::path telegraf_dir() {
        for (const char* name : {"t1", "t2", "t3"})
            home.write_file(fs::path("tg") / (std::string(name) + ".conf"), kTelegraf);
        return home.path() / "tg";
    }
};

TEST_F(WriterFaultsTest, AnImportNeverMixesWithAPullInFlight) {
    make_working_copy(1, {{"layers/imported/t1.toml", "r1\n"}}, {{"layers/imported/t1.toml", "r1\n"}});
    const fs::path tg = telegraf_dir();
    server.route("GET", "/api/v1/spec/revisions/latest", ok({{"revision", 2}}));
    std::promise<void> release;
    std::shared_future<void> released = release.get_future().share();
    std::atomic<bool> downloading{false};
    Reply archive = Reply::json(200, cv::testing::make_tar_gz({{"layers/imported/t1.toml", "r2\n"}}));
    archive.content_type = "application/gzip";
    server.route("GET", "/api/v1/spec/revisions/2/archive", [&](const RecordedRequest&) {
        downloading = true;
        released.wait();
        return archive;
    });

    CliProcess pull(CORVALCTL_BIN, options_in_wc({"spec", "pull"}));
    for (int i = 0; i < 1000 && !downloading; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
    ASSERT_TRUE(downloading);
    CliProcess import(CORVALCTL_BIN, options_in_wc({"import", "telegraf", tg.native()}));
    // The pull locks the working copy only once it has downloaded: the import neither waits for it
    // nor is refused, and ends while the pull is still downloading.
    for (int i = 0; i < 500 && !import.ended(); ++i)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    EXPECT_TRUE(import.ended()) << "the import waited for the pull";
    release.set_value();
    const CliResult imported = import.finish();
    const CliResult pulled = pull.finish();

    EXPECT_EQ(imported.status, 0) << imported.err;
    for (const char* name : {"t1", "t2", "t3"}) {
        const std::string text =
            cv::testing::read_whole_file(wc / "layers/imported" / (std::string(name) + ".toml"));
        EXPECT_NE(text.find("Layer"), std::string::npos) << name << ": " << text;
    }
    // The imported files are local changes, which the pull then refuses to overwrite: the working
    // copy stays at revision 1 with the import in it.
    EXPECT_EQ(pulled.status, 2);
    EXPECT_EQ(pulled.err,
              "error: the working copy has 3 changed file(s); submit them, or use `corvalctl rebase`\n");
    EXPECT_EQ(base_json()["revision"], 1);
}

// An import whose rename fails: one of its journal's before it says the change is committed
// (`renameat`) changes nothing; one that places an imported file (`renameat2`, after the commit), or
// keeps what placing it displaced in the run folder (`renameat`), leaves the journal, and the next run
// completes the import. Either way the run exits with one line naming the file it was writing.
TEST_F(WriterFaultsTest, AnImportWhoseRenameFailsChangesNothing) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    make_working_copy(1, {{"routes/r.toml", "r\n"}}, {{"routes/r.toml", "r edited\n"}});
    const fs::path tg = telegraf_dir();
    const std::vector<std::string> import{"import", "telegraf", tg.native()};
    // All three layers new (in folders the import makes), or t2's replacing a file of the user's.
    for (const bool replace : {false, true}) {
        const auto prepare = [&] {
            fs::remove_all(wc / "layers");
            fs::remove_all(wc / ".corvalith/journal");
            if (replace) write("layers/imported/t2.toml", "mine\n");
        };
        // The working copy after a whole import.
        prepare();
        const auto before = tree(wc);
        ASSERT_EQ(run_in_wc(import).status, 0);
        const auto imported = tree(wc);
        ASSERT_NE(imported, before);
        for (const std::string call : {"renameat", "renameat2"}) {
            long failed = 0;
            for (int when = 1;; ++when) {
                SCOPED_TRACE(fmt::format("{} {} fails{}", call, when, replace ? ", t2 replaced" : ""));
                ASSERT_LE(when, 10) << "an import of three files renames more often than it could need";
                prepare();
                const CliResult r =
                    cv::testing::run_cli(cv::testing::kStrace,
                                         cv::testing::under_strace(
                                             CORVALCTL_BIN, options_in_wc(import),
                                             {"-e", fmt::format("inject={}:error=EIO:when={}", call, when)}));
                if (r.status == 0) {
                    // The run makes fewer such calls: none failed.
                    EXPECT_EQ(tree(wc), imported);
                    break;
                }
                ++failed;
                EXPECT_EQ(r.status, 1) << r.err;
                // Every placing is after the commit; a rename of the journal's is before it.
                const bool committed = fs::exists(wc / ".corvalith/journal");
                if (call == "renameat2") {
                    EXPECT_TRUE(committed);
                }
                // A failure after the commit says the change will be completed.
                const std::string recorded =
                    committed ? "error: the change of `corvalctl import` is recorded, and the next corvalctl "
                                "command in " +
                                    wc.native() + " completes it: writing "
                              : "error: writing ";
                EXPECT_TRUE(r.err.starts_with(recorded)) << r.err;
                EXPECT_NE(r.err.find("Input/output error"), std::string::npos) << r.err;
                EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
                EXPECT_EQ(r.out, "");
                if (!committed) {
                    EXPECT_EQ(tree(wc), before);
                    continue;
                }
                const json journal = json::parse(cv::testing::read_whole_file(wc / ".corvalith/journal"));
                EXPECT_EQ(journal.at("phase"), "committed");
                const CliResult next = run_in_wc({"status"});
                EXPECT_EQ(next.status, 0) << next.err;
                EXPECT_EQ(next.err, "note: completed the `import` that failed in " + wc.native() + "\n");
                EXPECT_EQ(tree(wc), imported);
            }
            // The journal is renamed into place at least twice, and each of the three files placed.
            EXPECT_GE(failed, call == "renameat2" ? 3 : 2);
        }
    }
    const CliResult again = run_in_wc(import);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_NE(cv::testing::read_whole_file(wc / "layers/imported/t2.toml").find("Layer"), std::string::npos);
    EXPECT_EQ(temporaries(wc), std::vector<std::string>{});
}

TEST_F(WriterFaultsTest, AChangeSetThatCouldNotBeRecordedIsTakenUpByTheNextRun) {
    // A state folder that cannot be written stops root only when root acts as the owner: run as the
    // owner where this test can, as this user otherwise.
    const bool as_other = cv::testing::can_run_as_other_user();
    make_working_copy(7, {{"routes/r.toml", "r\n"}}, {{"routes/r.toml", "r2\n"}});
    if (as_other) cv::testing::chown_tree(wc, kUser);
    const fs::path state = wc / ".corvalith";
    cv::testing::ChangeSetServer cs;
    cs.after_create = [&] { ASSERT_EQ(::chmod(state.c_str(), 0555), 0); };
    cs.route_on(server);
    auto submit = [&] {
        CliOptions o = options_in_wc({"changeset", "submit", "-m", "T"});
        if (as_other) o.run_as = std::pair{kUser, static_cast<gid_t>(kUser)};
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    };

    CliResult r = submit();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "error: CS-40 (id cs-40) is on the server but could not be recorded in the working copy; "
              "the next `corvalctl changeset submit` goes on with it: writing " +
                  (state / "base.json").native() + ": Permission denied\n");
    EXPECT_FALSE(base_json().contains("change_set"));

    // Still read-only: the same creation is sent again, and the error names the same change set.
    r = submit();
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: CS-40 (id cs-40) is on the server")) << r.err;

    ASSERT_EQ(::chmod(state.c_str(), 0755), 0);
    server.clear_requests();
    r = submit();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent(), (V{"POST /api/v1/change-sets", "POST /api/v1/change-sets/cs-40/validate",
                         "GET /api/v1/change-sets/cs-40", "POST /api/v1/change-sets/cs-40/submit"}));
    ASSERT_EQ(cs.keys.size(), 3u);
    EXPECT_EQ(cs.keys[1], cs.keys[0]);
    EXPECT_EQ(cs.keys[2], cs.keys[0]);
    EXPECT_EQ(cs.made.size(), 1u) << "one change set";
    EXPECT_EQ(base_json()["change_set"], (json{{"id", "cs-40"}, {"number", 40}, {"state", "in_review"}}));
    EXPECT_EQ(temporaries(wc), std::vector<std::string>{});
    EXPECT_FALSE(fs::exists(state / "submit-create.json"));

    // A creation the server refuses is not kept: the next run sends a new one.
    fs::remove_all(wc);
    make_working_copy(7, {{"routes/r.toml", "r\n"}}, {{"routes/r.toml", "r2\n"}});
    if (as_other) cv::testing::chown_tree(wc, kUser);
    server.route("POST", "/api/v1/change-sets", Reply::json(422, R"({"title":"bad"})"));
    EXPECT_EQ(submit().status, 3);
    EXPECT_FALSE(fs::exists(state / "submit-create.json"));
    cs.route_on(server);
    cs.after_create = nullptr;
    submit();
    EXPECT_EQ(cs.made.size(), 2u);
    EXPECT_NE(cs.keys.back(), cs.keys.front());
    EXPECT_EQ(base_json()["change_set"]["id"], "cs-41");
}

TEST_F(WriterFaultsTest, RootInAUsersWorkingCopyLeavesEveryFileTheUsers) {
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own files as another user";
    make_working_copy(7, {{"routes/r.toml", "r\n"}}, {{"routes/r.toml", "r2\n"}});
    cv::testing::chown_tree(wc, kUser);
    ASSERT_EQ(::chmod(wc.c_str(), 0700), 0);
    const fs::path tg = telegraf_dir();
    // The importer reads its input with root's rights: a file only root may read.
    ASSERT_EQ(::chmod((tg / "t1.conf").c_str(), 0600), 0);

    cv::testing::ChangeSetServer cs;
    cs.route_on(server);

    CliResult r = run_in_wc({"import", "telegraf", tg.native()});
    ASSERT_EQ(r.status, 0) << r.err;
    r = run_in_wc({"changeset", "submit", "-m", "T"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(base_json()["change_set"]["id"], "cs-40");
    EXPECT_EQ(cv::testing::not_owned_by(wc, kUser, kUser), V{});

    // The user goes on with it.
    CliOptions o = options_in_wc({"import", "telegraf", (home.path() / "tg2").native()});
    home.write_file("tg2/t1.conf", kTelegraf);
    o.run_as = std::pair{kUser, static_cast<gid_t>(kUser)};
    r = cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(WriterFaultsTest, RootPullingAndRebasingInAUsersWorkingCopyLeavesEveryFileTheUsers) {
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own files as another user";
    make_working_copy(7, {{"routes/r.toml", "r\n"}}, {{"routes/r.toml", "r\n"}});
    cv::testing::chown_tree(wc, kUser);
    const auto serve = [&](std::int64_t n, const std::vector<cv::testing::TarEntry>& entries) {
        server.route("GET", "/api/v1/spec/revisions/latest", ok({{"revision", n}}));
        Reply archive = Reply::json(200, cv::testing::make_tar_gz(entries));
        archive.content_type = "application/gzip";
        server.route("GET", "/api/v1/spec/revisions/" + std::to_string(n) + "/archive", archive);
    };

    serve(8, {{"routes/r.toml", "r8\n"}, {"new/n.toml", "n8\n"}});
    CliResult r = run_in_wc({"spec", "pull"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cv::testing::not_owned_by(wc, kUser), V{});

    home.write_file(fs::relative(wc / "routes/r.toml", home.path()), "r8 edited\n");
    ASSERT_EQ(::chown((wc / "routes/r.toml").c_str(), kUser, kUser), 0);
    serve(9, {{"routes/r.toml", "r8\n"}, {"new/n.toml", "n9\n"}, {"more/m.toml", "m9\n"}});
    r = run_in_wc({"rebase"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cv::testing::not_owned_by(wc, kUser), V{});
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/r.toml"), "r8 edited\n");
}

}  // namespace
}  // namespace cv::e2e::delivery_test
