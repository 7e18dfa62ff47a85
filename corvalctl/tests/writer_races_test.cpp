// Writers of a working copy that run beside others, through the program against the fake server: a
// slow download never puts an older revision over a newer one, readers answer at once while a writer
// waits on the server, and `test import-chrome` writes through the working copy's lock as its owner.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "corvalctl/tests/program.hpp"
#include "testing/change_set_server.hpp"
#include "testing/loop_disk.hpp"
#include "testing/strace.hpp"

namespace cv::e2e::writer_races {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using cv::testing::Reply;
using Files = SpecFiles;
using cv::testing::kStrace;
using nlohmann::json;

const Files kR6 = {{"layers/a.toml", "a = 6\n"}};
const Files kR7 = {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}};
const Files kR8 = {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 8\n"}, {"layers/n.toml", "n = 8\n"}};

class WriterRaces : public WorkingCopyRuns {
  protected:
    // Released when the test lets the held replies go (or ends).
    std::shared_ptr<std::atomic<bool>> released = std::make_shared<std::atomic<bool>>(false);

    void TearDown() override { *released = true; }

    // `reply` for `method` and `pattern`, held back until `release()`.
    void hold(const std::string& method, const std::string& pattern, Reply reply) {
        server.route(method, pattern, [gate = released, reply](const cv::testing::RecordedRequest&) {
            for (int i = 0; i < 2000 && !*gate; ++i)
                std::this_thread::sleep_for(std::chrono::milliseconds(10));
            return reply;
        });
    }
    void release() { *released = true; }

    // Waits until the server has received a request for `path` (no query); false after 10 s.
    bool received(const std::string& path) {
        for (int i = 0; i < 1000; ++i) {
            for (const auto& r : server.requests())
                if (r.path == path) return true;
            std::this_thread::sleep_for(std::chrono::milliseconds(10));
        }
        return false;
    }

    std::string pulled_line(int revision, std::size_t files) const {
        return fmt::format("r{}: {} files in {}\n", revision, files, wc.string());
    }
};

// Two pulls of the latest revision: the one that got r7 downloads slowly, while the other puts r8 in
// place. The slower one does not put r7 over r8: it starts over and ends at r8 too.
TEST_F(WriterRaces, TwoPullsOfTheLatestEndAtTheNewerRevision) {
    pull(6, kR6);
    serve(7, kR7);
    hold("GET", archive_path(7), archive_reply(kR7));
    auto slow = start({"spec", "pull"});
    ASSERT_TRUE(received(archive_path(7)));

    serve(8, kR8);
    const CliResult fast = run({"spec", "pull"});
    ASSERT_EQ(fast.status, 0) << fast.err;
    EXPECT_EQ(fast.out, pulled_line(8, 3));

    release();
    const CliResult late = slow->finish();
    EXPECT_EQ(late.status, 0) << late.err;
    EXPECT_EQ(late.out, pulled_line(8, 3));
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n");
}

// A working copy edited while a pull downloads is refused under the lock, looked at again beside the
// staging: the pull changes nothing, whether the edit is to a file the revision changes, to one it
// leaves alone, or a new file where the revision adds one.
TEST_F(WriterRaces, APullOfAWorkingCopyEditedDuringItsDownloadChangesNothing) {
    const Files r8 = {
        {"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 7\n"}, {"layers/n.toml", "n = 8\n"}};
    // With the stat cache filled before the pull, the look before the download vouches for the
    // files by their stamps, and the look again beside the staging takes the base files from it.
    for (const bool cached : {false, true})
        for (const std::string edited : {"layers/a.toml", "layers/b.toml", "layers/n.toml"}) {
            SCOPED_TRACE(edited + (cached ? ", cached" : ""));
            wc = home.path() / fmt::format("wc-{}{}", edited.substr(7, 1), cached ? "-cached" : "");
            *released = false;
            pull(7, kR7);
            if (cached) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ASSERT_EQ(run({"status"}).out, "base r7\nno changes\n");
            }
            server.clear_requests();
            serve(8, r8);
            hold("GET", archive_path(8), archive_reply(r8));
            auto slow = start({"spec", "pull"});
            ASSERT_TRUE(received(archive_path(8)));
            edit({{edited, "x = 'mine'\n"}});
            const SpecFiles before = working_copy_files(wc);
            release();
            const CliResult r = slow->finish();
            EXPECT_EQ(r.status, 2);
            EXPECT_EQ(
                r.err,
                "error: the working copy has 1 changed file(s); submit them, or use `corvalctl rebase`\n");
            EXPECT_EQ(working_copy_files(wc), before);
        }
}

// A base file changed behind the program while a pull downloads (a file the new revision keeps as it
// is, or one it changes) is never vouched for by the stat cache the pull leaves: what `status` shows
// with that cache is what it shows once the cache is gone.
TEST_F(WriterRaces, ABaseFileChangedDuringAPullsDownloadIsNotVouchedForAfterIt) {
    for (const std::string changed : {"layers/a.toml", "layers/b.toml"}) {
        SCOPED_TRACE(changed);
        wc = home.path() / fmt::format("wc-base-{}", changed.substr(7, 1));
        *released = false;
        pull(7, kR7);
        // A later pull that keeps b's text notes its base file's stamp and digest; then the cache
        // is filled, and the look before the next download vouches for the files by their stamps.
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        pull(8, {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 7\n"}});
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(run({"status"}).out, "base r8\nno changes\n");
        server.clear_requests();
        const Files r9 = {{"layers/a.toml", "a = 9\n"}, {"layers/b.toml", "b = 7\n"}};
        serve(9, r9);
        hold("GET", archive_path(9), archive_reply(r9));
        auto slow = start({"spec", "pull"});
        ASSERT_TRUE(received(archive_path(9)));
        home.write_file(fs::relative(wc / ".corvalith/base" / changed, home.path()), "x = 'behind'\n");
        release();
        // A pull that writes a file whose working file no longer holds its base file's text refuses.
        EXPECT_EQ(slow->finish().status, changed == "layers/a.toml" ? 2 : 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        const CliResult cached = run({"status"});
        fs::remove(wc / ".corvalith/stat-cache");
        const CliResult uncached = run({"status"});
        EXPECT_EQ(cached.out, uncached.out);
        EXPECT_EQ(cached.status, uncached.status);
    }
}

// A rebase that downloads r7 while a pull lands r8 does not take the working copy back to r7.
TEST_F(WriterRaces, ARebaseRacingAPullNeverGoesBack) {
    pull(6, kR6);
    serve(7, kR7);
    hold("GET", archive_path(7), archive_reply(kR7));
    auto rebase = start({"rebase"});
    ASSERT_TRUE(received(archive_path(7)));

    serve(8, kR8);
    const CliResult pulled = run({"spec", "pull"});
    ASSERT_EQ(pulled.status, 0) << pulled.err;

    release();
    const CliResult r = rebase->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "already at the latest revision r8\n");
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");
    EXPECT_TRUE(fs::exists(wc / "layers/n.toml"));
}

// While `changeset submit` waits on the validation, and while `restore` waits for its download, the
// working copy is not locked: `status` and `diff` answer at once instead of waiting and refusing.
TEST_F(WriterRaces, ReadersAnswerWhileAWriterWaitsOnTheServer) {
    pull(7, kR7);
    edit({{"layers/a.toml", "a = 'mine'\n"}});
    const auto readers_answer = [&] {
        const CliResult status = run({"status"});
        EXPECT_EQ(status.status, 0) << status.err;
        EXPECT_TRUE(status.out.starts_with("base r7")) << status.out;
        EXPECT_NE(status.out.find("\nM layers/a.toml"), std::string::npos) << status.out;
        const CliResult diff = run({"diff", "--stat"});
        EXPECT_EQ(diff.err, "");
    };

    cv::testing::ChangeSetServer cs;
    cs.route_on(server);
    server.route("POST", "/api/v1/change-sets/cs-40/validate",
                 Reply::json(200, json{{"id", "op-1"}, {"state", "running"}}.dump()));
    hold("GET", "/api/v1/operations/op-1",
         Reply::json(200, json{{"id", "op-1"}, {"state", "succeeded"}}.dump()));
    cv::testing::CliOptions o = options({"changeset", "submit", "-m", "T"});
    o.env["CORVALCTL_POLL_INTERVAL_MS"] = "10";
    auto submit = std::make_unique<cv::testing::CliProcess>(kProgram, std::move(o));
    ASSERT_TRUE(received("/api/v1/operations/op-1"));
    {
        SCOPED_TRACE("submit waiting on the validation");
        readers_answer();
    }
    release();
    CliResult r = submit->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(cv::testing::read_whole_file(wc / ".corvalith/base.json").find("cs-40"), std::string::npos);

    *released = false;
    serve_file(5, "layers/b.toml", "b = 5\n");
    hold("GET", "/api/v1/spec/revisions/5/files?path=layers%2Fb.toml", Reply::text(200, "b = 5\n"));
    auto restore = start({"restore", "--revision", "5", "layers/b.toml"});
    ASSERT_TRUE(received("/api/v1/spec/revisions/5/files"));
    {
        SCOPED_TRACE("restore downloading");
        readers_answer();
    }
    release();
    r = restore->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "restored layers/b.toml from r5\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml"), "b = 5\n");
}

constexpr std::string_view kRecording =
    R"({"title":"x","steps":[{"type":"navigate","url":"https://a.example/"},
    {"type":"click","selectors":[["aria/Buy"]]}]})";

// `test import-chrome` while a rebase writes: the rebase, slowed at its first rename under the lock,
// is waited for, so the imported file is not written over with the server's text.
TEST_F(WriterRaces, ImportChromeBesideARebaseIsNotLost) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull(7, kR7);
    Files r8 = kR8;
    r8["tests/shop.toml"] = "# the server's\n";
    serve(8, r8);
    home.write_file("rec.json", kRecording);

    auto rebase = std::make_unique<cv::testing::CliProcess>(
        kStrace, cv::testing::under_strace(
                     kProgram, options({"rebase"}),
                     {"--seccomp-bpf", "-e", "inject=rename,renameat,renameat2:delay_enter=1500000:when=1"}));
    // The rebase holds the lock once its lock file names it.
    for (int i = 0; i < 1000; ++i) {
        std::error_code ec;
        if (fs::file_size(wc / ".corvalith/lock", ec) > 0 && !ec) break;
        std::this_thread::sleep_for(std::chrono::milliseconds(5));
    }
    const CliResult imported = run({"test", "import-chrome", "shop", (home.path() / "rec.json").string()});
    EXPECT_EQ(imported.status, 0) << imported.err;
    const CliResult rebased = rebase->finish();
    EXPECT_EQ(rebased.status, 0) << rebased.err;

    const std::string text = cv::testing::read_whole_file(wc / "tests/shop.toml");
    EXPECT_NE(text.find("name = \"shop\""), std::string::npos) << text;
    EXPECT_EQ(run({"status"}).out.find("no changes"), std::string::npos);
}

// Edits made while a writer puts its change in place: the writer is paused right before one of its
// calls that rename, link or remove something in the working copy (the fault injector's pause), a
// file is edited, and the writer goes on. Whatever the call, the edit is never lost with status 0: the
// writer refuses and leaves the file as edited, or finishes and the edited text is in the file or in
// a file its note names as kept.
class EditsDuringAnApply : public WriterRaces {
  protected:
    fs::path pause = home.path() / "paused";
    fs::path calls = home.path() / "calls";

    void SetUp() override {
        if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    // `args` started with a pause before its `at`-th call among `pause_calls` naming `pause_name` (0:
    // no pause; the calls that count are then reported).
    std::unique_ptr<cv::testing::CliProcess> paused(const std::vector<std::string>& args, long at,
                                                    const std::string& pause_calls,
                                                    const std::string& pause_name = "", Fault fault = {}) {
        if (at == 0) fault.report = calls;
        cv::testing::CliOptions o = with_fault(options(args), wc, fault);
        o.env["CV_FAULT_PAUSE"] = pause.string();
        o.env["CV_FAULT_PAUSE_AT"] = std::to_string(at);
        o.env["CV_FAULT_PAUSE_CALLS"] = pause_calls;
        o.env["CV_FAULT_PAUSE_NAME"] = pause_name;
        if (at == 0) o.env["CV_FAULT_CALLS"] = pause_calls;
        return std::make_unique<cv::testing::CliProcess>(kProgram, std::move(o));
    }

    // Waits until the run pauses (true) or ends without pausing (false).
    bool reached(cv::testing::CliProcess& run) {
        for (int i = 0; i < 6000; ++i) {
            if (fs::exists(pause)) return true;
            if (run.ended()) return fs::exists(pause);
            std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        return false;
    }

    // `args` paused before the first of `calls` at which nothing is at `path`: the run has taken the
    // file out of the way and not yet given the name its new text. With `then`, the run is also failed
    // (or killed) at the call `then.at` after that one among `calls`. Null when no call comes so.
    struct Paused {
        std::unique_ptr<cv::testing::CliProcess> run;
        long at = 0;
    };
    Paused paused_while_free(const std::vector<std::string>& args, const std::string& calls,
                             const std::string& path, std::optional<Fault> then = {}) {
        for (long at = 1; at < 100; ++at) {
            reset();
            Fault fault;
            if (then) {
                fault = *then;
                fault.at += at;
                fault.calls = calls;
            }
            auto run = paused(args, at, calls, "", fault);
            if (!reached(*run)) {
                run->finish();
                return {};
            }
            if (!fs::exists(wc / path)) return {std::move(run), at};
            fs::remove(pause);
            run->finish();
        }
        return {};
    }

    // A rebase of layers/a.toml, edited here, onto r8, or a restore of it from r5: prepared, and the
    // working copy kept to go back to.
    const std::string mine = "a = 7\n\nx = 1\nmine = 1\n";
    void prepare(const std::string& command) {
        pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
        edit({{"layers/a.toml", mine}});
        if (command == "rebase") {
            serve(8, {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/b.toml", "b = 8\n"}});
        } else {
            serve_file(5, "layers/a.toml", "a = 5\n");
        }
        keep_pristine();
    }
    // `args` killed as it puts base.json in place: every working file holds its new text, and the
    // journal names the originals it took out of the way.
    CliResult killed_before_the_base_swap(const std::vector<std::string>& args) {
        return cv::testing::run_cli(
            kProgram,
            with_fault(options(args), wc, {.at = 1, .kill = true, .calls = "renameat", .name = "base.json"}));
    }

    static std::vector<std::string> args_of(const std::string& command) {
        return command == "rebase" ? std::vector<std::string>{"rebase"}
                                   : std::vector<std::string>{"restore", "--revision", "5", "layers/a.toml"};
    }

    // The text the user finds of the edit of `path` after `r`: the file's, or that of a file the note
    // names as kept that holds it.
    std::string kept_text(const CliResult& r, const std::string& path, const std::string& edited) {
        std::smatch kept;
        const std::regex note("kept the files edited since: ([^\n]*)\n");
        if (std::regex_search(r.err, kept, note)) {
            std::stringstream names(kept[1].str());
            for (std::string name; std::getline(names, name, ',');) {
                name.erase(0, name.find_first_not_of(' '));
                const fs::path file = wc / name;
                if (fs::exists(file) && cv::testing::read_whole_file(file) == edited) return edited;
            }
        }
        return fs::exists(wc / path) ? cv::testing::read_whole_file(wc / path) : "<missing>";
    }
};

// In place (the same size, so that no size tells it) or replaced by a rename, as editors save.
void edit_file(const fs::path& file, const std::string& text, bool in_place) {
    if (!in_place) {
        const fs::path temp = file.parent_path() / ".edit.tmp";
        std::ofstream(temp, std::ios::binary) << text;
        fs::rename(temp, file);
        return;
    }
    const int fd = ::open(file.c_str(), O_WRONLY | O_CLOEXEC);
    ASSERT_GE(fd, 0) << file;
    ASSERT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
    ::close(fd);
}

TEST_F(EditsDuringAnApply, AtEachStepTheEditIsKeptOrRefused) {
    const std::string kCalls = "renameat,linkat,unlinkat";
    const Files r7 = {
        {"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
    const Files r8 = {
        {"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 7\n"}, {"layers/n.toml", "n = 8\n"}};
    const struct {
        std::string name;
        std::function<void()> prepare;
        std::vector<std::string> args;
        std::string edited;  // the file edited while the run is paused, one the run replaces or removes
        std::string refusal;
        long from = 1;  // the first call paused at: a restore replaces what it finds when it looks
    } cases[] = {
        {"a later pull, a replaced file",
         [&] {
             pull(7, r7);
             serve(8, r8);
         },
         {"spec", "pull"},
         "layers/a.toml",
         "layers/a.toml: the working copy has 1 changed file(s); submit them, or use `corvalctl rebase`"},
        {"a later pull, a removed file",
         [&] {
             pull(7, r7);
             serve(8, r8);
         },
         {"spec", "pull"},
         "routes/r.toml",
         "routes/r.toml: the working copy has 1 changed file(s); submit them, or use `corvalctl rebase`"},
        {"a rebase",
         [&] {
             pull(7, r7);
             edit({{"layers/b.toml", "b = 'mine'\n"}});
             serve(8, r8);
         },
         {"rebase"},
         "layers/a.toml",
         "layers/a.toml was changed while `corvalctl rebase` wrote the working copy; nothing was changed"},
        {"a restore",
         [&] {
             pull(7, r7);
             serve_file(5, "layers/a.toml", "a = 5\n");
         },
         {"restore", "--revision", "5", "layers/a.toml"},
         "layers/a.toml",
         "layers/a.toml was changed while `corvalctl restore` wrote the working copy; nothing was changed",
         2},
    };
    // The pull's look beside its staging may be the first to see the edit.
    const std::string looked =
        "error: the working copy has 1 changed file(s); submit them, or use `corvalctl rebase`\n";
    for (const auto& c : cases) {
        fs::remove_all(wc);
        c.prepare();
        keep_pristine();
        // Each call that renames or removes something, up to the note of how many a whole run makes.
        const CliResult whole = paused(c.args, 0, kCalls)->finish();
        ASSERT_EQ(whole.status, 0) << c.name << ": " << whole.err;
        const long count = std::stol(cv::testing::read_whole_file(calls));
        for (long at = c.from; at <= count; ++at) {
            for (const bool in_place : {true, false}) {
                SCOPED_TRACE(fmt::format("{}: paused at call {}, edited {}", c.name, at,
                                         in_place ? "in place" : "by a rename"));
                reset();
                const std::string text = cv::testing::read_whole_file(wc / c.edited);
                const std::string edited = std::string(text.size() - 2, 'x') + "\n\n";
                auto run = paused(c.args, at, kCalls);
                // A removed file is edited only while it is there.
                const bool held = reached(*run) && fs::exists(wc / c.edited);
                if (held) edit_file(wc / c.edited, edited, in_place);
                fs::remove(pause);
                const CliResult r = run->finish();
                if (!held) continue;
                if (r.status != 0) {
                    // A pull shows the folder it was given, ".": the working copy's folder.
                    const fs::path root = c.args[0] == "spec" ? wc / "." : wc;
                    EXPECT_TRUE(r.err == "error: " + (root / c.refusal).string() + "\n" ||
                                (c.args[0] == "spec" && r.err == looked))
                        << r.err;
                    EXPECT_EQ(cv::testing::read_whole_file(wc / c.edited), edited);
                } else {
                    EXPECT_EQ(kept_text(r, c.edited, edited), edited) << r.err;
                }
            }
        }
    }
}

// An edit in place that a 1,000-file pull (500 of them changed) meets in the middle of its renames:
// one made before the file's turn stops the pull, which puts back what it had replaced. One written
// through a descriptor the editor held open, once the pull has taken the file out of the way, is
// kept beside it and named; killed right after its change is made, the pull is completed by the
// next run, which keeps the edit the same way.
TEST_F(EditsDuringAnApply, AnInPlaceEditInTheMiddleOfALargePull) {
    Files r7 = revision_files(7, 1000);
    Files r8 = r7;
    for (int i = 0; i < 1000; i += 2)
        r8[fmt::format("layers/f{:04}.toml", i)] = fmt::format("# r8\nf = {}\n", i);
    pull(7, r7);
    serve(8, r8);
    keep_pristine();
    const std::string target = "layers/f0600.toml";
    const std::string edited = "# r7\nf = 999\n";  // the size of r7's text
    // Paused before the `at`-th call `calls` naming `name`, the target edited through a descriptor
    // opened before the run.
    const auto pulled_with_edit = [&](const std::string& calls, const std::string& name, Fault fault = {}) {
        reset();
        const int fd = ::open((wc / target).c_str(), O_WRONLY | O_CLOEXEC);
        EXPECT_GE(fd, 0);
        auto run = paused({"spec", "pull"}, 1, calls, name, fault);
        EXPECT_TRUE(reached(*run));
        EXPECT_EQ(::pwrite(fd, edited.data(), edited.size(), 0), static_cast<ssize_t>(edited.size()));
        ::close(fd);
        fs::remove(pause);
        return run->finish();
    };
    // Before the 300th file is taken out of the way (its base copy's rename comes first).
    CliResult r = pulled_with_edit("renameat", "f0300.toml");
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err,
              "error: " + (wc / "." / target).string() +
                  ": the working copy has 1 changed file(s); submit them, or use `corvalctl rebase`\n");
    EXPECT_TRUE(run({"status"}).out.starts_with("base r7\nM " + target));

    // As its new text takes its name.
    r = pulled_with_edit("linkat", "f0600.toml");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "note: kept the files edited since: " + target + ".orig\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / (target + ".orig")), edited);
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");

    // The same, killed as it keeps the original aside: the next run does it.
    r = pulled_with_edit("linkat", "f0600.toml", {.at = 1, .kill = true, .calls = "linkat", .name = ".orig"});
    EXPECT_TRUE(r.signaled) << r.err;
    const CliResult settled = run({"status"});
    EXPECT_EQ(settled.err, "note: completed the interrupted `spec pull` in " + wc.string() +
                               "; kept the files edited since: " + target + ".orig\n");
    EXPECT_EQ(settled.out, "base r8\nno changes\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / (target + ".orig")), edited);
}

// A file made at the name of one the run has taken out of the way, before its new text takes the name
// (an append while the name is free: the shell makes a new file): the run stops, or is killed and the
// next run undoes it, and both texts stay, the original beside the new file as a.toml.orig, named.
TEST_F(EditsDuringAnApply, AnAppendWhileTheNameIsFreeKeepsTheOriginalBesideIt) {
    const std::string appended = "appended = 1\n";
    for (const std::string command : {"rebase", "restore"}) {
        for (const bool kill : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", command, kill ? ", killed" : ""));
            fs::remove_all(wc);
            prepare(command);
            Paused p = paused_while_free(args_of(command), "linkat", "layers/a.toml",
                                         kill ? std::optional(Fault{.kill = true}) : std::nullopt);
            ASSERT_TRUE(p.run);
            std::ofstream(wc / "layers/a.toml", std::ios::app | std::ios::binary) << appended;
            fs::remove(pause);
            const CliResult r = p.run->finish();
            // The original, a text found nowhere else now, comes first.
            const std::string kept = "kept the files edited since:\n  layers/a.toml.orig\n  layers/a.toml\n";
            if (kill) {
                EXPECT_TRUE(r.signaled) << r.err;
                const CliResult settled = run({"status"});
                EXPECT_TRUE(settled.err.starts_with(
                    fmt::format("note: undid the interrupted `{}` in {}; {}", command, wc.string(), kept)))
                    << settled.err;
            } else {
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, fmt::format("note: {}error: {} was changed while `corvalctl {}` wrote the "
                                             "working copy; nothing was changed\n",
                                             kept, (wc / "layers/a.toml").string(), command));
            }
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), appended);
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), mine);
        }
    }
}

// A killed rebase whose journal was then replaced by one of an earlier run (a backup put back): the
// journal names a run folder that is gone, and the file it says it moved is neither there nor at its
// name. No run acts on it, readers and writers alike: each says which file is missing and where it
// was to be, and the rebase writes no conflict over the missing file. Once the journal is removed by
// hand, the run folder that holds the file keeps writers back until the user has looked at it.
TEST_F(EditsDuringAnApply, AJournalNamingAnotherRunFolderIsNotActedOn) {
    prepare("rebase");
    Paused first = paused_while_free({"rebase"}, "linkat", "layers/a.toml", Fault{.kill = true});
    ASSERT_TRUE(first.run);
    fs::remove(pause);
    EXPECT_TRUE(first.run->finish().signaled);
    const fs::path journal = wc / ".corvalith/journal";
    const std::string earlier = cv::testing::read_whole_file(journal);
    const std::string earlier_folder = nlohmann::json::parse(earlier).at("staging").get<std::string>();
    EXPECT_EQ(run({"status"}).status, 0);
    ASSERT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), mine);

    const CliResult killed = cv::testing::run_cli(
        kProgram, with_fault(options({"rebase"}), wc, {.at = first.at, .kill = true, .calls = "linkat"}));
    ASSERT_TRUE(killed.signaled) << killed.err;
    ASSERT_FALSE(fs::exists(wc / "layers/a.toml"));
    home.write_file(fs::relative(journal, home.path()), earlier);

    const std::string refusal = fmt::format(
        "error: the interrupted `rebase` in {0} cannot be undone: {0}/layers/a.toml is neither at its name "
        "nor where the run moved it ({0}/{1}); nothing was changed: put the file back at its name, then "
        "remove {2} by hand\n",
        wc.string(), earlier_folder, journal.string());
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"diff"}, {"rebase"}}) {
        SCOPED_TRACE(args[0]);
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refusal);
        EXPECT_EQ(cv::testing::read_whole_file(journal), earlier);
        EXPECT_FALSE(fs::exists(wc / "layers/a.toml"));
    }
    std::vector<fs::path> holding;
    for (const auto& e : fs::recursive_directory_iterator(wc)) {
        if (e.is_regular_file() && cv::testing::read_whole_file(e.path()) == mine)
            holding.push_back(e.path());
    }
    // The file the run moved and its second name, in the run folder.
    ASSERT_FALSE(holding.empty()) << "the local edit is gone";
    const fs::path folder = holding.front().parent_path();
    EXPECT_EQ(folder.parent_path(), wc / ".corvalith");
    for (const fs::path& file : holding) EXPECT_EQ(file.parent_path(), folder);

    // The journal removed by hand: readers name the folder, writers refuse while it is there.
    fs::remove(journal);
    const std::string what =
        "an interrupted run moved files there that may be the only copy of a working file's text; check them";
    const CliResult read = run({"status"});
    EXPECT_EQ(read.status, 0);
    EXPECT_EQ(read.err, fmt::format("note: left {}: {}, then remove it by hand\n", folder.string(), what));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"rebase"},
                                                 {"spec", "pull"},
                                                 {"restore", "--revision", "7", "layers/b.toml"}}) {
        SCOPED_TRACE(args[0]);
        const CliResult r = run(args);
        EXPECT_EQ(r.status, 1);
        // A pull shows the folder it was given, ".".
        const fs::path shown = args[0] == "spec" ? wc / "." / fs::relative(folder, wc) : folder;
        EXPECT_EQ(r.err,
                  fmt::format("error: {}: {}, then remove it by hand: until then the working copy is not "
                              "changed\n",
                              shown.string(), what));
    }
    // Put back and removed, the rebase runs.
    fs::rename(holding.front(), wc / "layers/a.toml");
    fs::remove_all(folder);
    const CliResult rebased = run({"rebase"});
    EXPECT_EQ(rebased.status, 0) << rebased.err;
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n\nx = 1\nmine = 1\n");
}

// A rebase that merged a local edit, killed once the merged texts are in place; the user then
// replaces the file (an editor writing a new file, a checkout): the undo keeps the replacement and
// the text from before the run, which is found nowhere else, beside it, and names both, the original
// first.
TEST_F(EditsDuringAnApply, AnUndoKeepsAnOriginalItCannotPutBack) {
    prepare("rebase");
    const std::string replacement = "a = 'replaced'\n";
    for (const bool in_place : {false, true}) {
        // Written in place, the file is the one the run placed, which the run's staged text names too.
        SCOPED_TRACE(in_place ? "written in place" : "replaced by a rename");
        reset();
        const CliResult killed = killed_before_the_base_swap({"rebase"});
        ASSERT_TRUE(killed.signaled) << killed.err;
        ASSERT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n\nx = 1\nmine = 1\n");
        if (in_place) {
            std::ofstream(wc / "layers/a.toml", std::ios::binary | std::ios::trunc) << replacement;
        } else {
            edit_file(wc / "layers/a.toml", replacement, false);
        }
        const CliResult r = run({"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("base r7\n")) << r.out;
        EXPECT_EQ(r.err,
                  fmt::format("note: undid the interrupted `rebase` in {}; kept the files edited since:\n"
                              "  layers/a.toml.orig\n  layers/a.toml\n",
                              wc.string()));
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), replacement);
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), mine);
    }
}

// A recovery that is itself killed, after it let go of an original whose file the user had replaced
// since the crash: the original is then in the base copy (a pull's, the text the base copy holds), or
// kept beside its file (a rebase's, the user's edit from before the run). The next run finds it there
// and finishes the undo, whichever call the first was killed at.
TEST_F(EditsDuringAnApply, AnUndoCutShortIsFinishedByTheNextRun) {
    const std::string kCalls = "renameat,linkat,unlinkat";
    const std::string replacement = "a = 'replaced'\n";
    for (const std::string command : {"spec pull", "rebase"}) {
        SCOPED_TRACE(command);
        fs::remove_all(wc);
        if (command == "rebase") {
            prepare("rebase");
        } else {
            pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
            serve(8, {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/b.toml", "b = 8\n"}});
        }
        const std::vector<std::string> args = command == "rebase" ? std::vector<std::string>{"rebase"}
                                                                  : std::vector<std::string>{"spec", "pull"};
        const CliResult killed = killed_before_the_base_swap(args);
        ASSERT_TRUE(killed.signaled) << killed.err;
        edit_file(wc / "layers/a.toml", replacement, false);
        keep_pristine();
        int cut = 0;
        for (long at = 1;; ++at) {
            SCOPED_TRACE(fmt::format("the recovery killed at call {}", at));
            reset();
            const CliResult first = cv::testing::run_cli(
                kProgram, with_fault(options({"status"}), wc, {.at = at, .kill = true, .calls = kCalls}));
            if (!first.signaled) break;
            ++cut;
            const CliResult next = run({"status"});
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_TRUE(next.out.starts_with("base r7\n")) << next.out;
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), replacement);
            if (command == "rebase") {
                EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), mine);
            }
            EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
            ASSERT_LT(at, 60);
        }
        EXPECT_GT(cut, 2);
    }
}

// A write through a descriptor held open on a file that a pull replaces, made while the pull clears
// its run folder away: the original is looked at once no name leads to it, and the write is kept
// beside the file and named.
TEST_F(EditsDuringAnApply, AWriteHeldOpenAcrossTheClearingIsKept) {
    pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    keep_pristine();
    const std::string written = "a = 7\n\nx = 9\n";  // the size of r7's text
    bool paused_once = false;
    // Only a.toml is taken out of the way: the one "d{n}" of the run.
    for (int n = 0; n < 6 && !paused_once; ++n) {
        reset();
        const int fd = ::open((wc / "layers/a.toml").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto run = paused({"spec", "pull"}, 1, "unlinkat", fmt::format("d{}", n));
        paused_once = reached(*run);
        if (paused_once) {
            EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        }
        ::close(fd);
        fs::remove(pause);
        const CliResult r = run->finish();
        if (!paused_once) continue;
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "note: kept the files edited since: layers/a.toml.orig\n");
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), written);
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n\nx = 1\n");
    }
    EXPECT_TRUE(paused_once);
}

// A write through a descriptor held open, made right before the clearing removes the original's last
// name, then the run killed at each call that renames, links or removes something after that: the
// written text is on the disk beside its file before the clearing goes on, so the next run finds it
// there whichever call the kill came at.
TEST_F(EditsDuringAnApply, AWriteBeforeTheLastNameGoesIsOnTheDiskBeforeTheNextCall) {
    const std::string kCalls = "renameat,linkat,unlinkat";
    pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/b.toml", "b = 8\n"}});
    keep_pristine();
    const std::string written = "a = 7\n\nx = 9\n";  // the size of r7's text
    // The number of a.toml's staged files: the one "d{n}" of the run is its.
    std::string last;
    for (int n = 0; n < 8 && last.empty(); ++n) {
        reset();
        auto probe = paused({"spec", "pull"}, 1, "unlinkat", fmt::format("d{}", n));
        if (reached(*probe)) last = fmt::format("o{}", n);  // its second name goes after it
        fs::remove(pause);
        probe->finish();
    }
    ASSERT_FALSE(last.empty());
    reset();
    ASSERT_EQ(paused({"spec", "pull"}, 0, kCalls)->finish().status, 0);
    const long count = std::stol(cv::testing::read_whole_file(calls));
    int killed_after = 0;
    for (long at = count; at >= 1; --at) {
        SCOPED_TRACE(fmt::format("killed at call {}", at));
        reset();
        const int fd = ::open((wc / "layers/a.toml").c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        auto run_ = paused({"spec", "pull"}, 1, "unlinkat", last, {.at = at, .kill = true, .calls = kCalls});
        const bool held = reached(*run_);
        if (held) {
            EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        }
        ::close(fd);
        fs::remove(pause);
        const CliResult r = run_->finish();
        if (!held) break;  // killed before the last name went: every later position has had its turn
        ++killed_after;
        EXPECT_TRUE(r.signaled) << r.err;
        const CliResult settled = run({"status"});
        EXPECT_EQ(settled.status, 0) << settled.err;
        EXPECT_EQ(settled.out, "base r8\nno changes\n");
        ASSERT_TRUE(fs::exists(wc / "layers/a.toml.orig")) << settled.err;
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), written);
    }
    EXPECT_GT(killed_after, 1);
}

// Ctrl-C in a rebase of 5,000 files, then `git checkout -- .` (git puts back every file as committed):
// the next run undoes the rebase and names only what matters: the text a file held before the run
// that is found nowhere else (an edit the checkout dropped), kept beside it and named first, and that
// file. The originals whose texts stand at their names again go without a word.
TEST_F(EditsDuringAnApply, AnUndoAfterACheckoutNamesOnlyWhatItKept) {
    if (std::system("git --version >/dev/null 2>&1") != 0) GTEST_SKIP() << "needs git";
    Files r7;
    Files r8;
    for (int g = 0; g < 50; ++g) {
        for (int i = 0; i < 100; ++i) {
            const std::string path = fmt::format("routes/g{:02}/r{:02}{:02}.toml", g, g, i);
            r7[path] = fmt::format("r = {}\n\nx = 7\n", i);
            r8[path] = fmt::format("r = {}\n\nx = 8\n", i);
        }
    }
    pull(7, r7);
    home.write_file(fs::relative(wc / ".gitignore", home.path()), ".corvalith/\n");
    const std::string git = fmt::format("git -C {} -c user.name=u -c user.email=u@example.com ", wc.string());
    ASSERT_EQ(std::system((git + "init -q && " + git + "add -A && " + git + "commit -qm r7").c_str()), 0);
    const std::string edited = "r = 'mine'\n\nx = 7\n";
    edit({{"routes/g01/r0101.toml", edited}});
    serve(8, r8);
    // Interrupted halfway through taking the files out of the way.
    const CliResult killed = cv::testing::run_cli(
        kProgram, with_fault(options({"rebase"}), wc, {.at = 2600, .kill = true, .calls = "renameat"}));
    ASSERT_TRUE(killed.signaled) << killed.err;
    ASSERT_EQ(cv::testing::read_whole_file(wc / "routes/g01/r0101.toml"), "r = 'mine'\n\nx = 8\n");
    ASSERT_EQ(std::system((git + "checkout -q -- .").c_str()), 0);

    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fmt::format("note: undid the interrupted `rebase` in {}; kept the files edited since:\n"
                                 "  routes/g01/r0101.toml.orig\n  routes/g01/r0101.toml\n",
                                 wc.string()));
    EXPECT_EQ(r.out, "base r7\nno changes\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/g01/r0101.toml.orig"), edited);
    // Said once: the next run has nothing to say.
    EXPECT_EQ(run({"status"}).err, "");
}

// An undo that keeps more files than a screen shows gives their count and the first few, and lists
// them all in the state folder.
TEST_F(EditsDuringAnApply, ALongNoteGivesTheCountAndTheList) {
    const Files r7 = revision_files(7, 30);
    pull(7, r7);
    serve(8, revision_files(8, 30));
    const CliResult killed = killed_before_the_base_swap({"rebase"});
    ASSERT_TRUE(killed.signaled) << killed.err;
    Files edits;
    std::string listed;
    for (const auto& [path, text] : r7) {
        edits[path] = text + "mine = 1\n";
        listed += path + "\n";
    }
    edit(edits);
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path list = wc / ".corvalith/kept-files";
    std::string expected = fmt::format(
        "note: undid the interrupted `rebase` in {}; kept 30 files edited since (all listed in {}; the first "
        "10 here):\n",
        wc.string(), list.string());
    for (auto it = r7.begin(); it != std::next(r7.begin(), 10); ++it) expected += "  " + it->first + "\n";
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(cv::testing::read_whole_file(list), listed);
    EXPECT_EQ(working_copy_files(wc).size(),
              r7.size() * 2 + 2);  // the files, the base copy, base.json, the list
}

// Where hard links are refused (exFAT through FUSE, which takes no rename flags either): a file made at
// the free name before the new text is put there is not written over, and an undo puts back the file
// it took out of the way, with a write made into it through a descriptor held open, not the copy kept
// for the undo.
class EditsOnExfat : public EditsDuringAnApply {
  protected:
    void SetUp() override {
        EditsDuringAnApply::SetUp();
        if (IsSkipped()) return;
        if (const std::string why = cv::testing::fuse_exfat_unavailable(); !why.empty()) GTEST_SKIP() << why;
        images_.emplace();
        const fs::path image = images_->path() / "disk.img";
        try {
            cv::testing::make_exfat_image(image, 16);
            exfat_.emplace(image, home.path() / "mnt");
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no exFAT file system can be mounted here: " << e.what();
        }
        wc = home.path() / "mnt/wc";
    }
    void TearDown() override {
        EditsDuringAnApply::TearDown();
        exfat_.reset();
    }

  private:
    std::optional<cv::testing::ImageFolder> images_;
    std::optional<cv::testing::FuseExfatMount> exfat_;
};

TEST_F(EditsOnExfat, AFileMadeAtTheFreeNameIsNotWrittenOver) {
    prepare("rebase");
    Paused p = paused_while_free({"rebase"}, "renameat", "layers/a.toml");
    ASSERT_TRUE(p.run);
    std::ofstream(wc / "layers/a.toml", std::ios::app | std::ios::binary) << "appended = 1\n";
    fs::remove(pause);
    const CliResult r = p.run->finish();
    EXPECT_EQ(r.status, 1) << r.err;
    EXPECT_TRUE(r.err.ends_with(fmt::format(
        "error: {} was changed while `corvalctl rebase` wrote the working copy; nothing was changed\n",
        (wc / "layers/a.toml").string())))
        << r.err;
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "appended = 1\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), mine);
}

TEST_F(EditsOnExfat, AnUndoPutsBackTheFileItTookNotItsCopy) {
    pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    keep_pristine();
    const std::string written = "a = 7\n\nx = 9\n";
    // The call after the new text takes the name fails, or kills the run.
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "failed");
        Paused p =
            paused_while_free({"spec", "pull"}, "renameat", "layers/a.toml", Fault{.at = 1, .kill = kill});
        ASSERT_TRUE(p.run);
        // Written through a descriptor of the file the run has taken out of the way (as one held open
        // across the move writes), after the run's look at it.
        fs::path moved;
        for (const auto& e : fs::recursive_directory_iterator(wc / ".corvalith")) {
            const std::string name = e.path().filename().native();
            if (name.size() > 1 && name[0] == 'd' && name.find_first_not_of("0123456789", 1) == name.npos)
                moved = e.path();
        }
        ASSERT_FALSE(moved.empty());
        const int fd = ::open(moved.c_str(), O_WRONLY | O_CLOEXEC);
        ASSERT_GE(fd, 0);
        EXPECT_EQ(::pwrite(fd, written.data(), written.size(), 0), static_cast<ssize_t>(written.size()));
        ::close(fd);
        fs::remove(pause);
        const CliResult r = p.run->finish();
        if (kill) {
            EXPECT_TRUE(r.signaled) << r.err;
            EXPECT_EQ(run({"status"}).status, 0);
        } else {
            EXPECT_EQ(r.status, 1);
        }
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), written);
    }
}

// Run as root in a user's working copy, `test import-chrome` leaves the files it writes the user's, so
// the user's next rebase can replace them.
TEST_F(WriterRaces, ImportChromeAsRootLeavesTheFilesTheUsers) {
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own files as another user";
    constexpr uid_t kUser = 65533;
    pull(7, kR7);
    fs::permissions(home.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                     fs::perms::others_read | fs::perms::others_exec);
    cv::testing::chown_tree(wc, kUser);
    home.write_file("rec.json", kRecording);
    const CliResult r = run({"test", "import-chrome", "shop", (home.path() / "rec.json").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cv::testing::not_owned_by(wc, kUser), std::vector<std::string>{});

    Files r8 = kR8;
    r8["tests/other.toml"] = "# the server's\n";
    serve(8, r8);
    cv::testing::CliOptions o = options({"rebase"});
    o.run_as = std::pair{kUser, static_cast<gid_t>(kUser)};
    const CliResult rebased = cv::testing::run_cli(kProgram, std::move(o));
    EXPECT_EQ(rebased.status, 0) << rebased.err;
}

}  // namespace
}  // namespace cv::e2e::writer_races
