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
#include <functional>
#include <memory>
#include <nlohmann/json.hpp>
#include <regex>
#include <sstream>
#include <string>
#include <thread>

#include "corvalctl/tests/program.hpp"
#include "corvalctl/tests/test_files.hpp"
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

// What happens in the working copy during the download and leaves its spec files as they were lets
// the pull go on: a file the walk does not look at (a name that begins with a dot, a file not named
// *.toml), an edit put back, an empty folder made. A spec file added in a folder made meanwhile still
// refuses it.
TEST_F(WriterRaces, APullGoesOnWhenNothingItLooksAtChangedDuringItsDownload) {
    const Files r8 = {
        {"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 7\n"}, {"layers/n.toml", "n = 8\n"}};
    const auto write = [](const fs::path& path, const char* text) { std::ofstream(path) << text; };
    struct Case {
        const char* name;
        std::function<void(const fs::path& layers)> act;
        bool refused;
    };
    const Case cases[] = {
        {"notes", [&](const fs::path& d) { write(d / "notes.txt", "x\n"); }, false},
        {"swap", [&](const fs::path& d) { write(d / ".b.toml.swp", "x\n"); }, false},
        {"put-back",
         [&](const fs::path& d) {
             write(d / "b.toml", "b = 'mine'\n");
             write(d / "b.toml", "b = 7\n");
         },
         false},
        {"folder", [](const fs::path& d) { fs::create_directory(d / "new"); }, false},
        {"added",
         [&](const fs::path& d) {
             fs::create_directory(d / "new");
             write(d / "new/x.toml", "x = 1\n");
         },
         true},
    };
    for (const bool cached : {false, true})
        for (const Case& c : cases) {
            SCOPED_TRACE(std::string(c.name) + (cached ? ", cached" : ""));
            wc = home.path() / fmt::format("wc-{}{}", c.name, cached ? "-cached" : "");
            *released = false;
            pull(7, kR7);
            if (cached) {
                std::this_thread::sleep_for(std::chrono::milliseconds(30));
                ASSERT_EQ(run({"status"}).out, "base r7\nno changes\n");
            }
            serve(8, r8);
            hold("GET", archive_path(8), archive_reply(r8));
            auto slow = start({"spec", "pull"});
            ASSERT_TRUE(received(archive_path(8)));
            c.act(wc / "layers");
            release();
            const CliResult r = slow->finish();
            if (c.refused) {
                EXPECT_EQ(r.status, 2);
                EXPECT_EQ(r.err,
                          "error: the working copy has 1 changed file(s); submit them, or use `corvalctl "
                          "rebase`\n");
                EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 7\n");
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n");
                EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/n.toml"), "n = 8\n");
                EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");
            }
            server.clear_requests();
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

// `test import-chrome` while a rebase writes: the rebase, slowed at its first rename under the lock
// (its journal's), is waited for, so the imported file is not written over with the server's text.
TEST_F(WriterRaces, ImportChromeBesideARebaseIsNotLost) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull(7, kR7);
    Files r8 = kR8;
    r8["tests/shop.toml"] = "# the server's\n";
    serve(8, r8);
    home.write_file("rec.json", kRecording);

    auto rebase = std::make_unique<cv::testing::CliProcess>(
        kStrace,
        cv::testing::under_strace(kProgram, options({"rebase"}),
                                  {"--seccomp-bpf", "-e", "inject=renameat:delay_enter=1500000:when=1"}));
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
// file is edited, and the writer goes on. Whatever the call, the edit is never lost with status 0:
// made before the writer's look at the working copy, it stops the writer, which leaves the file as
// edited; made after it, the edit is in its file, or kept beside it as NAME.orig and named.
class EditsDuringAnApply : public WriterRaces {
  protected:
    fs::path pause = home.path() / "paused";
    fs::path calls = home.path() / "calls";
    // What the file system refuses, as the fault injector's CV_FAULT_NO_RENAME_FLAGS says: "1" the
    // flags of renameat2 (NFS, SMB, 9p, sshfs); empty nothing.
    std::string no_rename_flags;

    // A pull, a rebase and a restore paused at each call that renames, links or removes, with a file
    // edited there in place and by a rename: see `AtEachStepTheEditIsKeptOrRefused`.
    void edit_at_each_step();

    void SetUp() override {
        if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    // `args` started with a pause before its `at`-th call among `pause_calls` naming `pause_name` (0:
    // no pause; the calls that count are then reported).
    std::unique_ptr<cv::testing::CliProcess> paused(const std::vector<std::string>& args, long at,
                                                    const std::string& pause_calls,
                                                    const std::string& pause_name = "", Fault fault = {}) {
        if (at == 0) fault.report = calls;
        fault.pause = pause;
        fault.pause_at = at;
        fault.pause_calls = pause_calls;
        fault.pause_name = pause_name;
        cv::testing::CliOptions o = with_fault(options(args), wc, fault);
        if (!no_rename_flags.empty()) o.env["CV_FAULT_NO_RENAME_FLAGS"] = no_rename_flags;
        if (at == 0) o.env["CV_FAULT_CALLS"] = pause_calls;
        return std::make_unique<cv::testing::CliProcess>(kProgram, std::move(o));
    }

    // Waits until the run pauses (true) or ends without pausing (false).
    bool reached(cv::testing::CliProcess& run) { return reached_pause(run, pause); }

    // Lets a paused run go on, and waits for its end.
    CliResult go_on(cv::testing::CliProcess& run) {
        fs::remove(pause);
        return run.finish();
    }

    // `args` run with `fault` (the calls it counts reported to `calls`).
    CliResult faulted(const std::vector<std::string>& args, Fault fault) {
        return cv::testing::run_cli(kProgram, with_fault(options(args), wc, fault));
    }
    long counted() const { return std::stol(cv::testing::read_whole_file(calls)); }

    // The phase the working copy's journal is in: "staging" until the change is committed, then
    // "committed"; empty without a journal.
    std::string journal_phase() const {
        const fs::path journal = wc / ".corvalith/journal";
        if (!fs::exists(journal)) return "";
        return json::parse(cv::testing::read_whole_file(journal)).at("phase").get<std::string>();
    }

    // How many renames naming the journal a whole run of `args` makes from the kept working copy: the
    // last of them commits its change.
    long journal_renames(const std::vector<std::string>& args) {
        reset();
        const CliResult whole = faulted(args, {.calls = "renameat", .name = "journal", .report = calls});
        EXPECT_TRUE(whole.status == 0 || whole.status == 3) << whole.err;
        return counted() - 1;  // the last says the change is placed
    }

    // `args` from the kept working copy, killed at the rename that would commit its change: the
    // journal says it is being staged, and nothing the user sees has changed.
    CliResult killed_before_the_commit(const std::vector<std::string>& args) {
        const long commit = journal_renames(args);
        reset();
        CliResult r = faulted(args, {.at = commit, .kill = true, .calls = "renameat", .name = "journal"});
        EXPECT_EQ(journal_phase(), "staging");
        return r;
    }

    // `args` from the kept working copy, killed at its first rename after the commit: the journal
    // says the change is committed, and no file has its new text yet.
    CliResult killed_after_the_commit(const std::vector<std::string>& args) {
        const long commit = journal_renames(args);
        for (long at = commit + 1; at <= commit + 10; ++at) {
            reset();
            CliResult r = faulted(args, {.at = at, .kill = true, .calls = "renameat"});
            if (journal_phase() == "committed") return r;
        }
        ADD_FAILURE() << "no rename comes after the commit";
        return {};
    }

    // `args` paused right before its `nth` rename naming `name`, with `fault` done too; the change is
    // committed by then.
    std::unique_ptr<cv::testing::CliProcess> paused_at(const std::vector<std::string>& args,
                                                       const std::string& name, long nth = 1,
                                                       Fault fault = {}) {
        auto run = paused(args, nth, "renameat", name, fault);
        EXPECT_TRUE(reached(*run)) << name;
        EXPECT_EQ(journal_phase(), "committed") << name;
        return run;
    }

    // The run folders left in the working copy: the state folder's "run.*", and the folders a run
    // makes for itself elsewhere (".corvalith.run.*", ".corvalith.*.new").
    std::vector<std::string> run_folders_left() const {
        std::vector<std::string> left;
        for (const auto& e : fs::recursive_directory_iterator(wc)) {
            const std::string name = e.path().filename().native();
            if (e.is_directory() && (name.starts_with("run.") || name.starts_with(".corvalith.")))
                left.push_back(fs::relative(e.path(), wc).native());
        }
        return left;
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
    // The text `prepare(command)`'s run gives layers/a.toml.
    static std::string new_text_of(const std::string& command) {
        return command == "rebase" ? "a = 8\n\nx = 1\nmine = 1\n" : "a = 5\n";
    }

    static std::vector<std::string> args_of(const std::string& command) {
        return command == "rebase" ? std::vector<std::string>{"rebase"}
                                   : std::vector<std::string>{"restore", "--revision", "5", "layers/a.toml"};
    }

    // A working file a note names as kept, with the NAME.orig beside it that holds what stood at its
    // name (empty: the file itself was kept, at its name).
    struct Kept {
        std::string path;
        std::string orig;
    };
    // The files the notes in `err` name as kept: on the note's line, ", " between them, or each on a
    // line of its own below it.
    static std::vector<Kept> kept_in(const std::string& err) {
        std::vector<Kept> out;
        const auto add = [&](const std::string& entry) {
            static const std::regex beside(R"((.*) \((.*) beside it\))");
            std::smatch m;
            if (std::regex_match(entry, m, beside)) {
                out.push_back({m[1].str(), m[2].str()});
            } else {
                out.push_back({entry, {}});
            }
        };
        std::istringstream lines(err);
        bool listing = false;
        for (std::string line; std::getline(lines, line);) {
            if (listing && line.starts_with("  ")) {
                add(line.substr(2));
                continue;
            }
            const std::size_t since = line.find(" edited since");
            listing = line.starts_with("note: ") && since != std::string::npos;
            if (!listing) continue;
            std::string rest = line.substr(line.find(':', since) + 1);
            if (!rest.starts_with(' ')) continue;
            for (std::size_t at = 1;;) {
                const std::size_t comma = rest.find(", ", at);
                add(rest.substr(at, comma - at));
                if (comma == std::string::npos) break;
                at = comma + 2;
            }
        }
        return out;
    }

    // The text the user finds of the edit of `path` after a run that said `err`: `edited` when the
    // file or a NAME.orig a note names beside it holds it, else the file's.
    std::string kept_text(const std::string& err, const std::string& path, const std::string& edited) {
        for (const Kept& k : kept_in(err)) {
            const fs::path file = wc / (k.orig.empty() ? k.path : k.orig);
            if (k.path == path && fs::exists(file) && cv::testing::read_whole_file(file) == edited)
                return edited;
        }
        return fs::exists(wc / path) ? cv::testing::read_whole_file(wc / path) : "<missing>";
    }

    // Where the line `line` of an edit of `path` is after runs that said `err`: the file itself, or a
    // NAME.orig beside it that a note names; empty when in neither.
    std::string holder_of(const std::string& err, const std::string& path, const std::string& line) {
        const auto holds = [&](const std::string& rel) {
            return fs::is_regular_file(wc / rel) &&
                   cv::testing::read_whole_file(wc / rel).find(line) != std::string::npos;
        };
        if (holds(path)) return path;
        for (const Kept& k : kept_in(err)) {
            if (k.path == path && !k.orig.empty() && holds(k.orig)) return k.orig;
        }
        return "";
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

// Writes `text` at the start of the file open as `fd`, a descriptor opened before the run (one an
// editor holds open).
void write_through(int fd, const std::string& text) {
    ASSERT_GE(fd, 0);
    EXPECT_EQ(::pwrite(fd, text.data(), text.size(), 0), static_cast<ssize_t>(text.size()));
}

TEST_F(EditsDuringAnApply, AtEachStepTheEditIsKeptOrRefused) {
    edit_at_each_step();
}

// The same where renameat2 takes no flags: a file the change replaces moves into the run folder
// before its name takes the new text, and is looked at there; no edit is written over.
TEST_F(EditsDuringAnApply, AtEachStepTheEditIsKeptWhereRenamesTakeNoFlags) {
    no_rename_flags = "1";
    edit_at_each_step();
}

void EditsDuringAnApply::edit_at_each_step() {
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
                const std::string phase = held ? journal_phase() : "";
                if (held) edit_file(wc / c.edited, edited, in_place);
                fs::remove(pause);
                const CliResult r = run->finish();
                if (!held) continue;
                if (r.status != 0) {
                    // Once committed, a change is made whatever the user does.
                    EXPECT_NE(phase, "committed") << r.err;
                    EXPECT_TRUE(r.err == "error: " + (wc / c.refusal).string() + "\n" ||
                                (c.args[0] == "spec" && r.err == looked))
                        << r.err;
                    EXPECT_EQ(cv::testing::read_whole_file(wc / c.edited), edited);
                } else {
                    EXPECT_EQ(kept_text(r.err, c.edited, edited), edited) << r.err;
                }
            }
        }
    }
}

// An edit in place that a 1,000-file pull (500 of them changed) meets: one made before the pull has
// looked at the working copy stops it, and the pull changes nothing. One written through a
// descriptor the editor held open, once the pull is committed and before the file's turn, is kept
// beside the file and named; one written once the file has its new text reaches the text the pull
// replaced, which no name leads to. Killed between such an edit and its keeping, the pull is
// completed by the next run, which keeps the edit the same way.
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
    // Paused before the `nth` rename naming `name`, the target edited through a descriptor opened
    // before the run; the journal's phase at the pause.
    std::string phase;
    const auto pulled_with_edit = [&](const std::string& name, long nth, Fault fault = {}) {
        reset();
        const int fd = ::open((wc / target).c_str(), O_WRONLY | O_CLOEXEC);
        auto run = paused({"spec", "pull"}, nth, "renameat", name, fault);
        EXPECT_TRUE(reached(*run)) << name;
        phase = journal_phase();
        write_through(fd, edited);
        ::close(fd);
        return go_on(*run);
    };
    const std::string kept = target + " (" + target + ".orig beside it)";

    // Before the look: as the journal first names the run folder, before anything is staged.
    CliResult r = pulled_with_edit("journal", 1);
    EXPECT_EQ(phase, "");
    EXPECT_EQ(r.status, 2);
    const std::string refusal =
        "the working copy has 1 changed file(s); submit them, or use `corvalctl rebase`\n";
    EXPECT_TRUE(r.err == "error: " + refusal || r.err == "error: " + (wc / target).string() + ": " + refusal)
        << r.err;
    EXPECT_TRUE(run({"status"}).out.starts_with("base r7\nM " + target));
    EXPECT_EQ(cv::testing::read_whole_file(wc / target), edited);
    EXPECT_FALSE(fs::exists(wc / (target + ".orig")));

    // Committed, before the file's turn: as the 300th file takes its new text.
    r = pulled_with_edit("f0300.toml", 1);
    EXPECT_EQ(phase, "committed");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "note: kept the files edited since: " + kept + "\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / (target + ".orig")), edited);
    EXPECT_EQ(cv::testing::read_whole_file(wc / target), r8.at(target));
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");

    // Once every file has its new text: as base.json takes its own.
    r = pulled_with_edit("base.json", 1);
    EXPECT_EQ(phase, "committed");
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_FALSE(fs::exists(wc / (target + ".orig")));
    EXPECT_EQ(cv::testing::read_whole_file(wc / target), r8.at(target));
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");

    // Edited before the file's turn, then killed at each rename naming it that comes after: right
    // before its base copy file or the file takes the new text, or before the text the file held
    // takes the name beside it. The next run does it.
    int killed = 0;
    for (long at = 1;; ++at) {
        SCOPED_TRACE(fmt::format("killed at rename {} naming the file", at));
        r = pulled_with_edit("f0300.toml", 1,
                             {.at = at, .kill = true, .calls = "renameat,linkat", .name = "f0600.toml"});
        if (!r.signaled) break;
        ++killed;
        const CliResult settled = run({"status"});
        EXPECT_EQ(settled.err, "note: completed the interrupted `spec pull` in " + wc.string() +
                                   "; kept the files edited since: " + kept + "\n");
        EXPECT_EQ(settled.out, "base r8\nno changes\n");
        EXPECT_EQ(cv::testing::read_whole_file(wc / (target + ".orig")), edited);
        EXPECT_EQ(cv::testing::read_whole_file(wc / target), r8.at(target));
        ASSERT_LT(at, 10);
    }
    EXPECT_GE(killed, 3);
}

// An append to a file made once the run is committed, before the file's turn (the shell opens the
// file by its name): the run goes on, or is killed there and the next run completes it; either way
// the file takes its new text and what the user made of it, the append included, is kept beside it
// as a.toml.orig, named.
TEST_F(EditsDuringAnApply, AnAppendAfterTheCommitIsKeptBesideTheNewText) {
    const std::string appended = "appended = 1\n";
    for (const std::string command : {"rebase", "restore"}) {
        for (const bool kill : {false, true}) {
            SCOPED_TRACE(fmt::format("{}{}", command, kill ? ", killed" : ""));
            fs::remove_all(wc);
            prepare(command);
            const Fault killed{.at = 1, .kill = true, .calls = "renameat", .name = "a.toml"};
            auto run_ = paused_at(args_of(command), "a.toml", 1, kill ? killed : Fault{});
            ASSERT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), mine);
            std::ofstream(wc / "layers/a.toml", std::ios::app | std::ios::binary) << appended;
            const CliResult r = go_on(*run_);
            const std::string kept =
                "kept the files edited since: layers/a.toml (layers/a.toml.orig beside it)\n";
            if (kill) {
                EXPECT_TRUE(r.signaled) << r.err;
                const CliResult settled = run({"status"});
                EXPECT_EQ(settled.status, 0) << settled.err;
                EXPECT_EQ(settled.err, fmt::format("note: completed the interrupted `{}` in {}; {}", command,
                                                   wc.string(), kept));
            } else {
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err, "note: " + kept);
            }
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), new_text_of(command));
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), mine + appended);
            EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
        }
    }
}

// A killed rebase whose journal was then replaced by that of an earlier run, committed and completed
// since (a backup put back): the journal names a run folder that is gone, and the run folder the
// killed rebase left is named by no journal. Whichever command comes first, a reader or a writer,
// completes the earlier change, which changes nothing, and removes the left folder (it holds copies
// only), saying each once; nothing is refused.
TEST_F(EditsDuringAnApply, AJournalNamingAGoneRunFolderChangesNothing) {
    pull(7, {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 8\n"}});
    keep_pristine();
    ASSERT_TRUE(killed_after_the_commit({"rebase"}).signaled);
    const fs::path journal = wc / ".corvalith/journal";
    const std::string earlier = cv::testing::read_whole_file(journal);
    const CliResult completed = run({"status"});
    ASSERT_EQ(completed.out, "base r8\nno changes\n") << completed.err;

    serve(9, {{"layers/a.toml", "a = 9\n"}, {"layers/b.toml", "b = 9\n"}});
    keep_pristine();
    ASSERT_TRUE(killed_after_the_commit({"rebase"}).signaled);
    const fs::path left =
        wc / json::parse(cv::testing::read_whole_file(journal)).at("staging").get<std::string>();
    ASSERT_TRUE(fs::is_directory(left));
    home.write_file(fs::relative(journal, home.path()), earlier);
    Files before = working_copy_files(wc);
    // The working copy as the killed rebase left it, without its run folder, its journal, and the
    // temporary it was writing.
    std::erase_if(before, [&](const auto& entry) {
        const std::string& path = entry.first;
        return path == ".corvalith/journal" || path.starts_with(fs::relative(left, wc).native() + "/") ||
               (path.starts_with(".corvalith/.") && path.ends_with(".tmp"));
    });
    keep_pristine();

    const auto notes = [&](const fs::path& root) {
        return fmt::format(
            "note: completed the interrupted `rebase` in {}\nnote: removed {}, which an interrupted run left "
            "(it "
            "held copies only)\n",
            root.string(), (root / fs::relative(left, wc)).string());
    };
    const struct {
        std::vector<std::string> args;
        std::string out;
        Files changed;  // what the command itself changes
    } cases[] = {
        {{"status"}, "base r8\nno changes\n", {}},
        {{"diff"}, "", {}},
        {{"rebase"},
         "rebased:       r8 \u2192 r9\nfiles updated: 2\n",
         {{"layers/a.toml", "a = 9\n"}, {"layers/b.toml", "b = 9\n"}}},
        {{"spec", "pull"}, pulled_line(9, 2), {{"layers/a.toml", "a = 9\n"}, {"layers/b.toml", "b = 9\n"}}},
        {{"restore", "--revision", "7", "layers/b.toml"},
         "restored layers/b.toml from r7\n",
         {{"layers/b.toml", "b = 7\n"}}},
    };
    serve_file(7, "layers/b.toml", "b = 7\n");
    for (const auto& c : cases) {
        SCOPED_TRACE(c.args[0]);
        reset();
        const CliResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, notes(wc));
        EXPECT_EQ(r.out, c.out);
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(run_folders_left(), std::vector<std::string>{});
        Files now = working_copy_files(wc);
        for (const auto& [path, text] : c.changed) {
            EXPECT_EQ(now[path], text) << path;
        }
        if (c.changed.empty()) {
            EXPECT_EQ(now, before);
        }
        // Said once: the next run has nothing to say.
        EXPECT_EQ(run({"status"}).err, "");
    }
}

// A rebase killed past its commit whose completion keeps failing (every rename refused, as on a file
// system gone read-only): `status` and `diff` say in one line what stops it and read the working copy
// as it is; a writer refuses with the same words. Once renames work, the next command completes it.
TEST_F(EditsDuringAnApply, ReadersGoOnPastACompletionThatFails) {
    prepare("rebase");
    const CliResult killed = killed_after_the_commit({"rebase"});
    ASSERT_TRUE(killed.signaled) << killed.err;
    const std::string stopped =
        "the `corvalctl rebase` recorded in " + wc.string() + " cannot be completed (";
    const std::string mended =
        "Input/output error); once that is mended, any corvalctl command there completes it\n";
    const Fault refused{.at = 1, .calls = "renameat", .on = true};
    for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"diff"}}) {
        SCOPED_TRACE(args.front());
        const CliResult r = faulted(args, refused);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.err.starts_with("note: " + stopped)) << r.err;
        EXPECT_TRUE(r.err.ends_with(mended)) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
        EXPECT_EQ(journal_phase(), "committed");
    }
    EXPECT_TRUE(faulted({"status"}, refused).out.starts_with("base r")) << "status shows the working copy";
    {
        // `test try` looks at the working copy twice (the test file, then its environment): one note.
        const fs::path tests = wc / "tests";
        fs::create_directories(tests);
        std::ofstream(tests / "t.toml") << cv::e2e::test_toml("web", "", cv::e2e::kBrowserTail);
        std::ofstream(tests / "staging.toml") << cv::e2e::environment_toml("staging", "host = \"a\"\n");
        const CliResult r = faulted({"test", "try", "tests/t.toml", "--env", "staging"}, refused);
        std::size_t notes = 0;
        for (std::size_t at = r.err.find("note: " + stopped); at != std::string::npos;
             at = r.err.find("note: " + stopped, at + 1))
            ++notes;
        EXPECT_EQ(notes, 1u) << r.err;
        fs::remove_all(tests);
    }
    const CliResult writer = faulted({"rebase"}, refused);
    EXPECT_EQ(writer.status, 1);
    EXPECT_TRUE(writer.err.starts_with("error: " + stopped)) << writer.err;
    EXPECT_TRUE(writer.err.ends_with(mended)) << writer.err;
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.err.starts_with("note: completed the interrupted `rebase` in " + wc.string())) << r.err;
    EXPECT_TRUE(r.out.starts_with("base r8\n")) << r.out;
    EXPECT_EQ(journal_phase(), "");
}

// A pull and a rebase cut short past their commit, the working copy then copied (`cp -a`) or moved to
// another file system, which gives every file and folder new ids: `status` in the copy completes the
// change as in the original, and both end with the same files and base.
TEST_F(EditsDuringAnApply, ACopyMadeAfterTheCommitIsCompletedAsTheOriginal) {
    const fs::path original = wc;
    const fs::path elsewhere = fs::path("/dev/shm") / fmt::format("cv-moved-{}", ::getpid());
    for (const std::string command : {"spec pull", "rebase"}) {
        SCOPED_TRACE(command);
        wc = original;
        fs::remove_all(wc);
        if (command == "rebase") {
            prepare("rebase");
        } else {
            pull(7,
                 {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}});
            serve(
                8,
                {{"layers/a.toml", "a = 8\n"}, {"layers/n/c.toml", "c = 8\n"}, {"routes/r.toml", "r = 7\n"}});
            keep_pristine();
        }
        const std::vector<std::string> args = command == "rebase" ? std::vector<std::string>{"rebase"}
                                                                  : std::vector<std::string>{"spec", "pull"};
        ASSERT_TRUE(killed_after_the_commit(args).signaled);
        const fs::path copy = home.path() / "copy";
        const fs::path moving = home.path() / "moving";
        fs::remove_all(copy);
        fs::remove_all(elsewhere);
        ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}' && cp -a '{}' '{}' && mv '{}' '{}'", wc.native(),
                                          copy.native(), wc.native(), moving.native(), moving.native(),
                                          elsewhere.native())
                                  .c_str()),
                  0);
        const CliResult settled = run({"status"});
        ASSERT_EQ(settled.status, 0) << settled.err;
        const Files files = working_copy_files(wc);
        for (const fs::path& there : {copy, elsewhere}) {
            SCOPED_TRACE(there.native());
            wc = there;
            const CliResult r = run({"status"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "note: completed the interrupted `" + command + "` in " + there.native() + "\n");
            EXPECT_EQ(r.out, settled.out);
            EXPECT_EQ(working_copy_files(there), files);
        }
        fs::remove_all(elsewhere);
        // A copy whose staged texts differ from those its journal records places none of them: the base
        // cannot be completed, and the copy stays on its base as it stands, said once, its journal gone.
        // What is staged for a file the change replaces is the user's only where its mark shows its
        // exchange begun (the run was killed at it): that is kept beside its name, named; any other is a
        // staged text, neither kept nor named.
        wc = home.path() / "altered";
        fs::remove_all(wc);
        reset();
        ASSERT_TRUE(killed_after_the_commit(args).signaled);
        const fs::path altered = home.path() / "altered2";
        fs::remove_all(altered);
        ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", wc.native(), altered.native()).c_str()), 0);
        wc = altered;
        for (const auto& e : fs::recursive_directory_iterator(wc / ".corvalith")) {
            if (e.path().parent_path().filename().native().starts_with("run.") &&
                e.path().filename().native().starts_with("t"))
                std::ofstream(e.path(), std::ios::binary | std::ios::trunc) << "altered\n";
        }
        // The working files as they stand, and the run folder the journal names.
        const auto working = [&] {
            Files out = working_copy_files(wc);
            std::erase_if(out, [](const auto& e) { return e.first.starts_with(".corvalith/"); });
            return out;
        };
        Files before = working();
        const nlohmann::json doc =
            nlohmann::json::parse(cv::testing::read_whole_file(wc / ".corvalith/journal"));
        const std::string run_folder = doc.at("staging");
        // a.toml's mark: the run was killed at its exchange.
        bool marked = false;
        for (const auto& f : doc.at("files")) {
            const std::string staged = f.at("temp");
            if (f.at("path") == "layers/a.toml")
                marked = fs::exists(wc / fs::path(staged).parent_path() /
                                    ("m" + fs::path(staged).filename().native().substr(1)));
        }
        if (marked) before["layers/a.toml.orig"] = "altered\n";
        const CliResult r = run({"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err,
                  fmt::format("note: the interrupted `{}` in {} cannot be completed: the texts it staged in "
                              "{} are not there; the working copy stays on its base as it stands (`status` "
                              "shows what differs from it); run `corvalctl {}` again\n{}",
                              command, wc.native(), (wc / run_folder).native(), command,
                              marked ? "note: kept the files edited since: layers/a.toml (layers/a.toml.orig "
                                       "beside it)\n"
                                     : ""));
        EXPECT_TRUE(
            r.out.starts_with(command == "rebase" ? "base r7\nM layers/a.toml" : "base r7\nno changes\n"))
            << r.out;
        EXPECT_EQ(working(), before);
        EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
        EXPECT_EQ(run({"status"}).err, "");
    }
}

// A committed change whose run folder is then gone (a backup that skipped it, a clean-up by hand) is
// never taken as placed. A pull killed right after its commit places nothing from it: the working copy
// stays at r7 as it stands, said once, and the pull it says to run again brings r8. So does a restore
// killed there: it removes nothing either, and run again, it restores both files. `status` is right
// after each.
TEST_F(EditsDuringAnApply, ARunFolderGoneBeforeItsTextsWerePlacedPlacesNothingFromIt) {
    const fs::path journal = wc / ".corvalith/journal";
    const auto run_folder_removed = [&] {
        const fs::path run_folder =
            wc / json::parse(cv::testing::read_whole_file(journal)).at("staging").get<std::string>();
        EXPECT_TRUE(fs::is_directory(run_folder));
        fs::remove_all(run_folder);
        return run_folder;
    };
    const auto spec_files = [&] {
        Files out = working_copy_files(wc);
        std::erase_if(out, [](const auto& e) { return e.first.starts_with(".corvalith/."); });
        return out;
    };
    const Files r7 = {
        {"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
    const Files r8 = {
        {"layers/a.toml", "a = 8\n"}, {"layers/n/c.toml", "c = 8\n"}, {"routes/r.toml", "r = 7\n"}};
    pull(7, r7);
    serve(8, r8);
    keep_pristine();
    const Files at_r7 = spec_files();
    ASSERT_TRUE(killed_after_the_commit({"spec", "pull"}).signaled);
    fs::path gone = run_folder_removed();
    CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(
        r.err,
        fmt::format("note: the interrupted `spec pull` in {} cannot be completed: the texts it staged in {} "
                    "are not there; the working copy stays on its base as it stands (`status` shows "
                    "what differs from it); run `corvalctl spec pull` again\n",
                    wc.native(), gone.native()));
    EXPECT_EQ(r.out, "base r7\nno changes\n");
    EXPECT_EQ(spec_files(), at_r7);
    // The folders it made for the new files go while empty, as those of a change cleared away.
    EXPECT_FALSE(fs::exists(wc / "layers/n"));
    EXPECT_FALSE(fs::exists(wc / ".corvalith/base/layers/n"));
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(run({"status"}).err, "");
    r = run({"spec", "pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = run({"status"});
    EXPECT_EQ(r.out, "base r8\nno changes\n") << r.err;
    for (const auto& [path, text] : r8) {
        EXPECT_EQ(cv::testing::read_whole_file(wc / path), text) << path;
        EXPECT_EQ(cv::testing::read_whole_file(wc / ".corvalith/base" / path), text) << path;
    }

    fs::remove_all(wc);
    pull(7, r7);
    edit({{"layers/a.toml", "a = 'mine'\n"}});
    serve_file(5, "layers/a.toml", "a = 5\n");
    keep_pristine();
    const std::vector<std::string> restore = {"restore", "--revision", "5", "layers/a.toml", "routes/r.toml"};
    ASSERT_TRUE(killed_after_the_commit(restore).signaled);
    gone = run_folder_removed();
    r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              fmt::format("note: the interrupted `restore` in {} cannot be completed: the texts it staged "
                          "in {} are not there; the working copy stays on its base as it stands "
                          "(`status` shows what differs from it); run `corvalctl restore` again\n",
                          wc.native(), gone.native()));
    EXPECT_EQ(r.out, "base r7\nM layers/a.toml  (1 syntax error(s))\n");
    EXPECT_TRUE(fs::exists(wc / "routes/r.toml"));
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 'mine'\n");
    EXPECT_FALSE(fs::exists(journal));
    r = run(restore);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 5\n");
    EXPECT_EQ(run({"status"}).out, "base r7\nM layers/a.toml  (1 syntax error(s))\nD routes/r.toml\n");
}

// A rebase killed once it removed a base file and placed the merged file, before it placed that file's
// base text (the second rename naming a.toml), its run folder then gone: the base copy holds part of
// the change, and the text it lacks is nowhere in the working copy. A reader says so and reads the
// working copy as it is; a writer that talks to the server fetches the revision's texts again and
// completes the change with those that have the journal's digests. Where the server now gives others,
// nothing is taken from them: the base file stays as it was, named, the change is completed without
// it, and no writer is locked out. Completed, `status` reads base.json, the base copy and the working
// files alike.
TEST_F(EditsDuringAnApply, ABaseCopyHalfPlacedWithoutItsRunFolderIsCompletedFromTheRevisionFetchedAgain) {
    const Files r8 = {{"layers/a.toml", "a = 8\n\nx = 1\n"}};
    const auto torn = [&] {
        fs::remove_all(wc);
        pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"routes/r.toml", "r = 7\n"}});
        edit({{"layers/a.toml", "a = 'mine'\n\nx = 1\n"}});
        serve(8, r8);
        keep_pristine();
        EXPECT_TRUE(
            faulted({"rebase"}, {.at = 2, .kill = true, .calls = "renameat", .name = "a.toml"}).signaled);
        EXPECT_EQ(journal_phase(), "committed");
        EXPECT_FALSE(fs::exists(wc / ".corvalith/base/routes/r.toml"));
        const fs::path run_folder = wc / json::parse(cv::testing::read_whole_file(wc / ".corvalith/journal"))
                                             .at("staging")
                                             .get<std::string>();
        fs::remove_all(run_folder);
        return run_folder;
    };
    const auto torn_text = [&](const fs::path& run_folder, const std::string& way_on) {
        return fmt::format(
            "the interrupted `rebase` in {} cannot be completed: the texts it staged in {} are not there, "
            "and "
            "its base copy holds some of them already; {}\n",
            wc.native(), run_folder.native(), way_on);
    };

    fs::path run_folder = torn();
    // The merged text, with its conflict, placed already.
    const std::string merged = cv::testing::read_whole_file(wc / "layers/a.toml");
    EXPECT_NE(merged.find("<<<<<<<"), std::string::npos) << merged;
    const CliResult read = run({"status"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err, "note: " + torn_text(run_folder,
                                             "`corvalctl rebase` fetches r8's texts again and completes it"));
    EXPECT_TRUE(read.out.starts_with("base r7\n")) << read.out;
    // The way on it gives.
    CliResult write = run({"rebase"});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(write.err,
              fmt::format("note: completed the interrupted `rebase` in {}\nnote: it left 1 file(s) "
                          "with conflict markers:\n  layers/a.toml\n",
                          wc.native()));
    EXPECT_EQ(write.out, "already at the latest revision r8\n");
    EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    EXPECT_EQ(working_copy_files(wc / ".corvalith/base"), r8);
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), merged);
    EXPECT_FALSE(fs::exists(wc / "routes/r.toml"));
    CliResult r = run({"status"});
    EXPECT_EQ(r.out, "base r8\nM layers/a.toml  (1 syntax error(s))\n") << r.err;
    EXPECT_EQ(r.err, "");

    // The server's r8 is not what the rebase staged: nothing is taken from it.
    run_folder = torn();
    serve(8, {{"layers/a.toml", "a = 'other'\n"}});
    const Files base_before = working_copy_files(wc / ".corvalith/base");
    write = run({"rebase"});
    EXPECT_EQ(write.status, 0) << write.err;
    EXPECT_EQ(
        write.err,
        fmt::format("note: the interrupted `rebase` in {0} is completed without the texts it cannot make "
                    "again (the texts of r8 the server gives now are not those it staged): the files "
                    "named below stay as they stand; pull into an empty folder (`corvalctl spec pull "
                    "DIR`) and copy the files you changed there\nnote: completed the interrupted `rebase` "
                    "in {0}\nnote: the base copy's texts of these files could not be made again; each "
                    "stays as it was:\n  layers/a.toml\nnote: it left 1 file(s) with conflict "
                    "markers:\n  layers/a.toml\n",
                    wc.native()));
    EXPECT_EQ(working_copy_files(wc / ".corvalith/base"), base_before);
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), merged);
    EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    EXPECT_EQ(run({"rebase"}).err, "");
    wc = home.path() / "fresh";
    EXPECT_EQ(run({"spec", "pull", "--revision", "8"}).status, 0);
    const CliResult fresh = run({"status"});
    EXPECT_EQ(fresh.out, "base r8\nno changes\n") << fresh.err;
}

// A rebase that leaves conflicts, killed once committed: the run that completes it names the files
// with conflict markers as the rebase itself would have.
TEST_F(EditsDuringAnApply, ACompletedRebaseNamesItsConflicts) {
    pull(7, {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"layers/c.toml", "c = 7\n"}});
    edit({{"layers/a.toml", "a = 'mine'\n"}, {"layers/c.toml", "c = 'mine'\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 8\n"}, {"layers/c.toml", "c = 8\n"}});
    keep_pristine();
    const CliResult whole = run({"rebase"});
    ASSERT_EQ(whole.status, 3) << whole.err;
    EXPECT_NE(whole.out.find("conflict: layers/a.toml\nconflict: layers/c.toml\n"), std::string::npos)
        << whole.out;
    const CliResult killed = killed_after_the_commit({"rebase"});
    ASSERT_TRUE(killed.signaled) << killed.err;
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fmt::format(
                         "note: completed the interrupted `rebase` in {}\n"
                         "note: it left 2 file(s) with conflict markers:\n  layers/a.toml\n  layers/c.toml\n",
                         wc.string()));
    EXPECT_NE(cv::testing::read_whole_file(wc / "layers/a.toml").find("<<<<<<<"), std::string::npos);
    EXPECT_EQ(run({"status"}).err, "");
}

// A rebase that merged a local edit, killed once committed; the user then replaces the file (an
// editor writing a new file, a checkout) or writes into it. The next run completes the rebase: the
// merged text takes the name, and the user's text, found nowhere else, is kept beside it as
// a.toml.orig and named. Killed once the file has its merged text, the user's edit is made to that
// text, and stays in the file.
TEST_F(EditsDuringAnApply, AnEditAfterAKillIsKeptByTheCompletion) {
    prepare("rebase");
    const std::string merged = new_text_of("rebase");
    const std::string replacement = "a = 'replaced'\n";
    const struct {
        std::string name;
        long at;            // the rename naming a.toml killed at: its turn, or its base copy file's after it
        std::string holds;  // what a.toml holds when the user edits it
        std::string note;
    } cases[] = {
        {"before the file's turn", 1, mine,
         "; kept the files edited since: layers/a.toml (layers/a.toml.orig beside it)"},
        {"once the file has its merged text", 2, merged, ""},
    };
    for (const auto& c : cases) {
        for (const bool in_place : {false, true}) {
            SCOPED_TRACE(
                fmt::format("killed {}, {}", c.name, in_place ? "written in place" : "replaced by a rename"));
            reset();
            const CliResult killed =
                faulted({"rebase"}, {.at = c.at, .kill = true, .calls = "renameat", .name = "a.toml"});
            ASSERT_TRUE(killed.signaled) << killed.err;
            ASSERT_EQ(journal_phase(), "committed");
            ASSERT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), c.holds);
            if (in_place) {
                std::ofstream(wc / "layers/a.toml", std::ios::binary | std::ios::trunc) << replacement;
            } else {
                edit_file(wc / "layers/a.toml", replacement, false);
            }
            const CliResult r = run({"status"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with("base r8\n")) << r.out;
            EXPECT_EQ(r.err,
                      fmt::format("note: completed the interrupted `rebase` in {}{}\n", wc.string(), c.note));
            if (c.note.empty()) {
                EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), replacement);
                EXPECT_FALSE(fs::exists(wc / "layers/a.toml.orig"));
            } else {
                EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), merged);
                EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), replacement);
            }
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml"), "b = 8\n");
        }
    }
}

// A completion that is itself killed, after a kill right after the commit and a file the user
// replaced since: whichever call the completion was killed at, the next run finishes it, the new
// text at the file's name and the replacement beside it as a.toml.orig, named.
TEST_F(EditsDuringAnApply, ACompletionCutShortIsFinishedByTheNextRun) {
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
            keep_pristine();
        }
        const std::vector<std::string> args = command == "rebase" ? std::vector<std::string>{"rebase"}
                                                                  : std::vector<std::string>{"spec", "pull"};
        const std::string placed = command == "rebase" ? new_text_of("rebase") : "a = 8\n\nx = 1\n";
        int cut = 0;
        for (long at = 1;; ++at) {
            SCOPED_TRACE(fmt::format("the completion killed at call {}", at));
            const CliResult killed = killed_after_the_commit(args);
            ASSERT_TRUE(killed.signaled) << killed.err;
            edit_file(wc / "layers/a.toml", replacement, false);
            const CliResult first = faulted({"status"}, {.at = at, .kill = true, .calls = kCalls});
            if (!first.signaled) break;
            ++cut;
            const CliResult next = run({"status"});
            EXPECT_EQ(next.status, 0) << next.err;
            EXPECT_TRUE(next.out.starts_with("base r8\n")) << next.out;
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), placed);
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), replacement);
            EXPECT_EQ(holder_of(first.err + next.err, "layers/a.toml", replacement), "layers/a.toml.orig")
                << next.err;
            EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
            EXPECT_EQ(run_folders_left(), std::vector<std::string>{});
            ASSERT_LT(at, 60);
        }
        EXPECT_GT(cut, 2);
    }
}

// A write through a descriptor held open on a file a pull replaces: made before the file's turn, it
// is in the text the file held, which is kept beside it and named; made once the file has its new
// text, it reaches the text the pull replaced, which no name leads to, as with any editor's save.
TEST_F(EditsDuringAnApply, AWriteHeldOpenAcrossTheExchangeReachesNoName) {
    pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    keep_pristine();
    const std::string written = "a = 7\n\nx = 9\n";  // the size of r7's text
    const struct {
        std::string name;
        std::string paused_at;  // the first rename naming it: the file's turn, or that of base.json, the last
        std::string err;
    } cases[] = {
        {"before the file's turn", "a.toml",
         "note: kept the files edited since: layers/a.toml (layers/a.toml.orig beside it)\n"},
        {"once the file has its new text", "base.json", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        reset();
        const int fd = ::open((wc / "layers/a.toml").c_str(), O_WRONLY | O_CLOEXEC);
        auto run_ = paused_at({"spec", "pull"}, c.paused_at);
        write_through(fd, written);
        ::close(fd);
        const CliResult r = go_on(*run_);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n\nx = 1\n");
        EXPECT_EQ(fs::exists(wc / "layers/a.toml.orig"), !c.err.empty());
        if (!c.err.empty()) {
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml.orig"), written);
        }
        EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");
    }
}

// A write through a descriptor held open, made once the file has its new text, then the run killed
// at each later call that renames, links or removes something: the next run completes the change,
// and the write, in a file no name leads to, is nowhere: no NAME.orig, the file holds the new text.
TEST_F(EditsDuringAnApply, AWriteAfterTheExchangeThenAKillLeavesTheNewRevision) {
    const std::string kCalls = "renameat,linkat,unlinkat";
    pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/b.toml", "b = 8\n"}});
    keep_pristine();
    const std::string written = "a = 7\n\nx = 9\n";  // the size of r7's text
    reset();
    ASSERT_EQ(paused({"spec", "pull"}, 0, kCalls)->finish().status, 0);
    const long count = counted();
    int killed_after = 0;
    for (long at = count; at >= 1; --at) {
        SCOPED_TRACE(fmt::format("killed at call {}", at));
        reset();
        const int fd = ::open((wc / "layers/a.toml").c_str(), O_WRONLY | O_CLOEXEC);
        // Paused as base.json takes its text, the last of the change.
        auto run_ =
            paused({"spec", "pull"}, 1, "renameat", "base.json", {.at = at, .kill = true, .calls = kCalls});
        const bool held = reached(*run_);
        if (held) {
            EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n\nx = 1\n");
            write_through(fd, written);
        }
        ::close(fd);
        const CliResult r = go_on(*run_);
        if (!held) break;  // killed before the write: every later position has had its turn
        ++killed_after;
        EXPECT_TRUE(r.signaled) << r.err;
        const CliResult settled = run({"status"});
        EXPECT_EQ(settled.status, 0) << settled.err;
        EXPECT_EQ(settled.out, "base r8\nno changes\n");
        EXPECT_EQ(settled.err.find("kept"), std::string::npos) << settled.err;
        EXPECT_EQ(settled.err.find("error"), std::string::npos) << settled.err;
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n\nx = 1\n");
        EXPECT_FALSE(fs::exists(wc / "layers/a.toml.orig"));
        EXPECT_EQ(run_folders_left(), std::vector<std::string>{});
    }
    EXPECT_GT(killed_after, 1);
}

// Ctrl-C in a rebase of 5,000 files right after its commit, then `git checkout -- .` (git puts back
// the file the user had edited as committed): the next run completes the rebase and names only what
// it kept: the text the checkout put there, beside the file, and the file. The files whose texts are
// as the rebase found them take their new texts without a word.
TEST_F(EditsDuringAnApply, ACompletionAfterACheckoutNamesOnlyWhatItKept) {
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
    keep_pristine();
    const CliResult killed = killed_after_the_commit({"rebase"});
    ASSERT_TRUE(killed.signaled) << killed.err;
    ASSERT_EQ(cv::testing::read_whole_file(wc / "routes/g01/r0101.toml"), edited);
    ASSERT_EQ(std::system((git + "checkout -q -- .").c_str()), 0);
    const std::string checked_out = r7.at("routes/g01/r0101.toml");

    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              fmt::format("note: completed the interrupted `rebase` in {}; kept the files edited since: "
                          "routes/g01/r0101.toml (routes/g01/r0101.toml.orig beside it)\n",
                          wc.string()));
    EXPECT_TRUE(r.out.starts_with("base r8\nM routes/g01/r0101.toml")) << r.out;
    EXPECT_EQ(r.out.find("\nM routes/g", 10), std::string::npos) << r.out;
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/g01/r0101.toml"), "r = 'mine'\n\nx = 8\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/g01/r0101.toml.orig"), checked_out);
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/g30/r3030.toml"), r8.at("routes/g30/r3030.toml"));
    // Said once: the next run has nothing to say.
    EXPECT_EQ(run({"status"}).err, "");
}

// A completion that keeps more files than a screen shows gives their count and the first few, each
// with its NAME.orig, and lists them all in the state folder.
TEST_F(EditsDuringAnApply, ALongNoteGivesTheCountAndTheList) {
    const Files r7 = revision_files(7, 30);
    pull(7, r7);
    const Files r8 = revision_files(8, 30);
    serve(8, r8);
    keep_pristine();
    const CliResult killed = killed_after_the_commit({"rebase"});
    ASSERT_TRUE(killed.signaled) << killed.err;
    Files edits;
    std::vector<std::string> entries;
    for (const auto& [path, text] : r7) {
        edits[path] = text + "mine = 1\n";
        entries.push_back(fmt::format("{} ({}.orig beside it)", path, path));
    }
    edit(edits);
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path list = wc / ".corvalith/kept-files";
    std::string expected = fmt::format(
        "note: completed the interrupted `rebase` in {}; kept 30 files edited since (all listed in {}; the "
        "first 10 here):\n",
        wc.string(), list.string());
    std::string listed;
    for (std::size_t i = 0; i < entries.size(); ++i) {
        if (i < 10) expected += "  " + entries[i] + "\n";
        listed += entries[i] + "\n";
    }
    EXPECT_EQ(r.err, expected);
    EXPECT_EQ(cv::testing::read_whole_file(list), listed);
    for (const auto& [path, text] : edits) {
        EXPECT_EQ(cv::testing::read_whole_file(wc / path), r8.at(path));
        EXPECT_EQ(cv::testing::read_whole_file(wc / (path + ".orig")), text);
    }
    EXPECT_EQ(working_copy_files(wc).size(),
              r7.size() * 3 + 2);  // the files, what was kept of them, the base copy, base.json, the list
}

// A rebase killed (Ctrl-C) at each of its renames, before its commit and after it; the user appends to
// the file the rebase merges, before the next command, whose recovery is killed at each of its calls,
// or once that recovery was killed. Then `status` and `rebase` succeed, refusing nothing, no journal
// nor run folder is left, and each edit is in its file or in a NAME.orig beside it that a note named.
// (Each case is made afresh: a run folder copied elsewhere is no longer the one its journal names.)
TEST_F(EditsDuringAnApply, AKilledRebaseAndAKilledRecoveryLoseNoEdit) {
    prepare("rebase");
    const std::string appended = "appended = 1\n";
    reset();
    ASSERT_EQ(faulted({"rebase"}, {.calls = "renameat", .report = calls}).status, 0);
    const long renames = counted();
    int recoveries_cut = 0;
    for (long killed_at = 1; killed_at <= renames; ++killed_at) {
        for (const bool append_first : {true, false}) {
            const std::string where =
                fmt::format("the rebase killed at rename {}, {}", killed_at,
                            append_first ? "then the append" : "the append after the recovery");
            const auto append = [&] {
                std::ofstream(wc / "layers/a.toml", std::ios::app | std::ios::binary) << appended;
            };
            // The rebase killed, and the append when it comes first.
            const auto interrupted = [&] {
                reset();
                ASSERT_TRUE(
                    faulted({"rebase"}, {.at = killed_at, .kill = true, .calls = "renameat"}).signaled)
                    << where;
                if (append_first) append();
            };
            // Every call of the recovery that a `status` makes from there.
            interrupted();
            ASSERT_EQ(faulted({"status"}, {.report = calls}).status, 0) << where;
            const long recovery_calls = counted();
            for (long at = 1; at <= recovery_calls; ++at) {
                SCOPED_TRACE(
                    fmt::format("{}, the recovery killed at call {} of {}", where, at, recovery_calls));
                interrupted();
                const CliResult cut = faulted({"status"}, {.at = at, .kill = true});
                recoveries_cut += cut.signaled ? 1 : 0;
                if (!append_first) append();
                const CliResult status = run({"status"});
                EXPECT_EQ(status.status, 0) << status.err;
                EXPECT_EQ(status.err.find("error"), std::string::npos) << status.err;
                const CliResult rebased = run({"rebase"});
                EXPECT_TRUE(rebased.status == 0 || rebased.status == 3) << rebased.err;
                EXPECT_EQ(rebased.err.find("error"), std::string::npos) << rebased.err;
                EXPECT_TRUE(run({"status"}).out.starts_with("base r8\n"));
                const std::string notes = cut.err + status.err + rebased.err;
                // The user's edit from before the rebase, and the append.
                EXPECT_NE(holder_of(notes, "layers/a.toml", "mine = 1\n"), "") << notes;
                EXPECT_NE(holder_of(notes, "layers/a.toml", appended), "") << notes;
                EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
                EXPECT_EQ(run_folders_left(), std::vector<std::string>{});
            }
        }
    }
    EXPECT_GT(recoveries_cut, 0);
}

// Where hard links are refused (exFAT through FUSE, which takes no rename flags either): a file made
// where the change creates one, once the change is committed, is not written over; a replaced file
// takes its new text by a plain rename, so that a write through a descriptor held open on it reaches
// a file no name leads to, and a change cut after its commit is completed by the next run.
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

TEST_F(EditsOnExfat, AFileMadeWhereTheChangeCreatesOneIsNotWrittenOver) {
    pull(7, {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 7\n"}, {"layers/n.toml", "n = 8\n"}});
    keep_pristine();
    const std::string made = "n = 'mine'\n";
    // Paused before the new file's first placing call, after the look that found nothing there.
    auto run_ = paused_at({"spec", "pull"}, "n.toml");
    ASSERT_FALSE(fs::exists(wc / "layers/n.toml"));
    std::ofstream(wc / "layers/n.toml", std::ios::binary) << made;
    const CliResult r = go_on(*run_);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "note: kept the files edited since: layers/n.toml (layers/n.toml.orig beside it)\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/n.toml"), "n = 8\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/n.toml.orig"), made);
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n");
}

TEST_F(EditsOnExfat, AChangeCutAfterTheCommitIsCompletedWithoutAHeldWrite) {
    pull(7, {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    serve(8, {{"layers/a.toml", "a = 8\n\nx = 1\n"}, {"layers/b.toml", "b = 7\n"}});
    keep_pristine();
    const std::string written = "a = 7\n\nx = 9\n";
    for (const bool kill : {false, true}) {
        SCOPED_TRACE(kill ? "killed" : "failed");
        reset();
        const int fd = ::open((wc / "layers/a.toml").c_str(), O_WRONLY | O_CLOEXEC);
        // Paused as base.json takes its text, after a.toml took its own; that rename fails or kills.
        auto run_ = paused_at({"spec", "pull"}, "base.json", 1,
                              Fault{.at = 1, .kill = kill, .calls = "renameat", .name = "base.json"});
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n\nx = 1\n");
        // Written through a descriptor of the file the rename replaced, as one held open across it.
        write_through(fd, written);
        ::close(fd);
        const CliResult r = go_on(*run_);
        if (kill) {
            EXPECT_TRUE(r.signaled) << r.err;
        } else {
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        }
        EXPECT_EQ(journal_phase(), "committed");
        const CliResult settled = run({"status"});
        EXPECT_EQ(settled.status, 0) << settled.err;
        // A run that failed said so, and so does the one that completes it.
        EXPECT_EQ(settled.err,
                  kill ? fmt::format("note: completed the interrupted `spec pull` in {}\n", wc.string())
                       : fmt::format("note: completed the `spec pull` that failed in {}\n", wc.string()));
        EXPECT_EQ(settled.out, "base r8\nno changes\n");
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n\nx = 1\n");
        EXPECT_FALSE(fs::exists(wc / "layers/a.toml.orig"));
        EXPECT_EQ(run_folders_left(), std::vector<std::string>{});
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
