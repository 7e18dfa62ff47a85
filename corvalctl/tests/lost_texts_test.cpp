// A change whose staged texts are lost after its commit (its run folder removed by a clean-up or
// skipped by a backup, a staged text missing from a copy of the working copy) is completed from what
// can be proven: each text placed where its name holds it, made again from what the journal names
// (the revision fetched again, the same text elsewhere, a rebase's merge made again) where it has the
// journal's digest, and the rest left as it stands and named. Whatever is lost, the working copy ends
// where one whole run of the writer ends: nothing reverted as if the user had changed it, no conflict
// merged twice.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::lost_texts {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using Files = SpecFiles;

// a changes, r goes and a folder takes its name, n comes in a new folder.
const Files kR7 = {{"layers/a.toml", "a = 7\n\nx = 1\n"}, {"routes/r.toml", "r = 7\n"}};
const Files kR8 = {{"layers/a.toml", "a = 8\n\nx = 1\n"},
                   {"layers/sub/n.toml", "n = 8\n"},
                   {"routes/r.toml/t.toml", "t = 8\n"}};

class LostTexts : public WorkingCopyRuns {
  protected:
    void SetUp() override {
        if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    }

    fs::path journal() const { return wc / ".corvalith/journal"; }

    // The working copy: its files, the base copy and base.json, without what a run keeps for itself.
    Files files(const fs::path& at) const {
        return cv::testing::list_tree(
            at, {.left_out = {".corvalith/lock", ".corvalith/stat-cache", ".corvalith/kept-files",
                              ".corvalith/unplaced-files"}});
    }

    CliResult faulted(const std::vector<std::string>& args, const Fault& f) {
        return cv::testing::run_cli(kProgram, with_fault(options(args), wc, f));
    }

    // The renames a whole run of `w` makes, and the number of the one that commits its change (the
    // journal's last rename but one: the last says it is placed); the working copy is left as it was.
    std::pair<long, long> renames(const Writer& w) {
        const fs::path all = home.path() / "renames";
        const fs::path of_journal = home.path() / "journal-renames";
        reset();
        faulted(w.args, {.calls = "renameat", .report = all});
        reset();
        faulted(w.args, {.calls = "renameat", .name = "journal", .report = of_journal});
        reset();
        return {std::stol(cv::testing::read_whole_file(all)),
                std::stol(cv::testing::read_whole_file(of_journal)) - 1};
    }

    // What one whole run of `w` leaves, and what `status` then says.
    std::pair<Files, std::string> whole_run(const Writer& w) {
        reset();
        const CliResult r = run(w.args);
        EXPECT_EQ(r.status, w.status) << r.err;
        const std::string status = run({"status"}).out;
        return {files(wc), status};
    }

    Writer prepared(const std::string& name) {
        for (Writer& w : writers(kR7, kR8)) {
            if (w.name != name) continue;
            fs::remove_all(wc);
            fs::create_directories(wc);
            w.prepare();
            // A restore's texts made again come from its revision's archive.
            if (name == "restore") serve_archive(5, {{"layers/a.toml", "a = 5\n"}});
            keep_pristine();
            return w;
        }
        ADD_FAILURE() << "no writer " << name;
        return {};
    }

    void serve_archive(std::int64_t n, const Files& texts) {
        server.route("GET", archive_path(n), archive_reply(texts));
    }

    // The run folders of the change in the working copy `at` go, as a clean-up by hand or a backup
    // that skipped them would have it.
    static void lose_run_folders(const fs::path& at) {
        for (const auto& e : fs::directory_iterator(at / ".corvalith")) {
            if (e.path().filename().native().starts_with("run.")) fs::remove_all(e.path());
        }
    }

    // The staged name the journal gives the file `path`, root-relative.
    std::string staged_of(const std::string& path) const {
        const nlohmann::json j = nlohmann::json::parse(cv::testing::read_whole_file(journal()));
        for (const auto& f : j.at("files")) {
            if (f.at("path") == path) return f.at("temp");
        }
        ADD_FAILURE() << "no " << path << " in the journal";
        return {};
    }

    // `w` killed at the `at`-th rename (past its commit where `at` is), from the pristine working copy.
    bool killed_at(const Writer& w, long at) {
        reset();
        return faulted(w.args, {.at = at, .kill = true, .calls = "renameat"}).signaled;
    }

    // `w`, from the pristine working copy, paused at the `at`-th call that `pause` selects while an
    // editor saves `text` at `path` (a new file renamed over the name): what the run said once it went
    // on; none where it ended without pausing there.
    std::optional<CliResult> saved_while_paused(const Writer& w, Fault pause, long at,
                                                const std::string& path, const std::string& text) {
        reset();
        pause.pause = home.path() / "paused";
        pause.pause_at = at;
        fs::remove(pause.pause);
        cv::testing::CliProcess p(kProgram, with_fault(options(w.args), wc, pause));
        if (!reached_pause(p, pause.pause)) {
            p.finish();
            return std::nullopt;
        }
        home.write_file("saved.toml", text);
        fs::rename(home.path() / "saved.toml", wc / path);
        fs::remove(pause.pause);
        return p.finish();
    }

    // `then` run on what `w` leaves killed at each rename past its commit, from the `first`-th on,
    // that leaves its change committed; given where it was killed. The number of such kills.
    int after_each_kill(const Writer& w, long first, const std::function<void(const std::string&)>& then) {
        const auto [calls, commit] = renames(w);
        int killed = 0;
        for (long at = commit + first; at <= calls; ++at) {
            const std::string where = fmt::format("{} killed at rename {}", w.name, at);
            EXPECT_TRUE(killed_at(w, at)) << where;
            if (!fs::exists(journal())) continue;
            ++killed;
            then(where);
        }
        return killed;
    }
};

// No file of `files` is a copy an interrupted change kept beside its name, and none holds conflict
// blocks inside conflict blocks.
void expect_nothing_kept_or_merged_twice(const Files& files, const std::string& where) {
    for (const auto& [path, text] : files) {
        EXPECT_FALSE(path.ends_with(".orig")) << where << ": " << path;
        std::size_t opened = 0;
        for (std::size_t at = 0; (at = text.find("<<<<<<<", at)) != std::string::npos; ++at) ++opened;
        EXPECT_LE(opened, 1u) << where << ": " << path << "\n" << text;
    }
}

// The run folder removed after the writer was killed at each rename past its commit: a reader then
// completes the change or says which command will, and the writer run again ends where one whole run
// ends, with nothing reverted, nothing kept, no conflict merged twice.
TEST_F(LostTexts, ARunFolderLostAfterTheCommitIsCompletedFromTheRevisionFetchedAgain) {
    for (const std::string name : {"later pull", "conflicting rebase", "restore"}) {
        SCOPED_TRACE(name);
        const Writer w = prepared(name);
        const Files before = files(wc);
        const std::string before_status = run({"status"}).out;
        const auto [whole, whole_status] = whole_run(w);
        const auto [calls, commit] = renames(w);
        ASSERT_GT(calls, commit);
        int lost = 0;
        for (long at = commit + 1; at <= calls; ++at) {
            const std::string where = fmt::format("{} killed at rename {}", name, at);
            reset();
            ASSERT_TRUE(faulted(w.args, {.at = at, .kill = true, .calls = "renameat"}).signaled) << where;
            if (!fs::exists(journal())) continue;
            for (const auto& e : fs::directory_iterator(wc / ".corvalith")) {
                if (e.path().filename().native().starts_with("run.")) fs::remove_all(e.path());
            }
            ++lost;
            // A reader completes the change, or leaves it for a command that fetches its texts again, or,
            // where none of it was placed, ends it with the working copy as it was.
            const CliResult read = run({"status"});
            EXPECT_EQ(read.status, 0) << where << ": " << read.err;
            if (fs::exists(journal())) {
                EXPECT_NE(read.err.find("fetches r"), std::string::npos) << where << ": " << read.err;
            } else if (read.err.find("stays on its base as it stands") != std::string::npos) {
                EXPECT_EQ(read.out, before_status) << where;
                EXPECT_EQ(files(wc), before) << where;
            } else {
                EXPECT_EQ(read.out, whole_status) << where << ": " << read.err;
            }
            const CliResult again = run(w.args);
            EXPECT_EQ(again.err.find("error:"), std::string::npos) << where << ": " << again.err;
            EXPECT_EQ(again.err.find("stays as it stands"), std::string::npos) << where << ": " << again.err;
            EXPECT_FALSE(fs::exists(journal())) << where;
            const Files now = files(wc);
            expect_nothing_kept_or_merged_twice(now, where);
            EXPECT_EQ(now, whole) << where;
            EXPECT_EQ(run({"status"}).out, whole_status) << where;
        }
        EXPECT_GT(lost, 0) << "no kill left a committed change";
    }
}

// A copy of the working copy taken while a pull placed its texts (`cp -a`), which missed the staged
// text of a file of the base copy, or of a working file: the copy completes the pull from the texts
// it can prove, never takes the missing text for placed, and ends where the pull ends.
TEST_F(LostTexts, ACopyThatMissedAStagedTextEndsWhereThePullEnds) {
    const Writer w = prepared("later pull");
    const auto [whole, whole_status] = whole_run(w);
    const auto [calls, commit] = renames(w);
    const fs::path copy = home.path() / "copy";
    int tried = 0;
    for (long at = commit + 1; at <= calls; ++at) {
        for (const bool base : {true, false}) {
            const std::string where = fmt::format("killed at rename {}, the copy without a staged {} text",
                                                  at, base ? "base" : "working");
            reset();
            ASSERT_TRUE(faulted(w.args, {.at = at, .kill = true, .calls = "renameat"}).signaled) << where;
            if (!fs::exists(journal())) continue;
            fs::remove_all(copy);
            ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", wc.native(), copy.native()).c_str()), 0);
            // The staged text the journal gives for a.toml, still in the run folder.
            const nlohmann::json j =
                nlohmann::json::parse(cv::testing::read_whole_file(copy / ".corvalith/journal"));
            bool removed = false;
            for (const auto& f : j.at("files")) {
                const std::string path = f.at("path");
                if (path != (base ? ".corvalith/base/layers/a.toml" : "layers/a.toml")) continue;
                removed = fs::remove(copy / f.at("temp").get<std::string>());
            }
            if (!removed) continue;
            ++tried;
            const fs::path original = wc;
            wc = copy;
            const CliResult read = run({"status"});
            EXPECT_EQ(read.status, 0) << where << ": " << read.err;
            // Completed from the texts at hand (the base copy's and the working file's are one), or
            // left for the pull.
            if (!fs::exists(journal())) {
                EXPECT_EQ(read.out, whole_status) << where << ": " << read.err;
            }
            const CliResult again = run(w.args);
            EXPECT_EQ(again.status, 0) << where << ": " << again.err;
            EXPECT_EQ(files(copy), whole) << where;
            EXPECT_EQ(run({"status"}).out, whole_status) << where;
            wc = original;
        }
    }
    EXPECT_GT(tried, 0) << "no kill left a staged text to remove";
}

// A copy taken across the commit, as a backup reads a tree while the change is placed: the working
// files and the base copy read at one kill point past the commit, the run folder and the journal at the
// last one (and the reverse). The copy ends where one whole run of the writer ends, once the writer runs
// there, whatever a reader did first.
TEST_F(LostTexts, ACopyReadAcrossTheCommitEndsWhereTheWriterEnds) {
    const fs::path snapshots = home.path() / "snapshots";
    const fs::path copy = home.path() / "copy";
    // The tree `from` with the run folders and journal of `change_from`.
    const auto mixed = [&](const fs::path& from, const fs::path& change_from) {
        fs::remove_all(copy);
        fs::copy(from, copy, fs::copy_options::recursive);
        for (const fs::path& at : {copy, change_from}) {
            for (const auto& e : fs::directory_iterator(at / ".corvalith")) {
                const std::string name = e.path().filename();
                if (!name.starts_with("run.") && name != "journal") continue;
                if (at == copy) {
                    fs::remove_all(e.path());
                } else {
                    fs::copy(e.path(), copy / ".corvalith" / name, fs::copy_options::recursive);
                }
            }
        }
    };
    for (const std::string name : {"later pull", "conflicting rebase", "restore"}) {
        SCOPED_TRACE(name);
        const Writer w = prepared(name);
        const auto [whole, whole_status] = whole_run(w);
        const auto [calls, commit] = renames(w);
        std::vector<fs::path> points;
        fs::remove_all(snapshots);
        for (long at = commit + 1; at <= calls; ++at) {
            reset();
            ASSERT_TRUE(faulted(w.args, {.at = at, .kill = true, .calls = "renameat"}).signaled);
            if (!fs::exists(journal())) continue;
            points.push_back(snapshots / std::to_string(at));
            fs::create_directories(points.back().parent_path());
            ASSERT_EQ(
                std::system(fmt::format("cp -a '{}' '{}'", wc.native(), points.back().native()).c_str()), 0);
        }
        ASSERT_FALSE(points.empty());
        const fs::path original = wc;
        for (const fs::path& point : points) {
            for (const bool files_first : {true, false}) {
                const std::string where =
                    fmt::format("files at {}, run folder at {}",
                                (files_first ? point : points.back()).filename().native(),
                                (files_first ? points.back() : point).filename().native());
                mixed(files_first ? point : points.back(), files_first ? points.back() : point);
                wc = copy;
                const CliResult read = run({"status"});
                EXPECT_EQ(read.status, 0) << where << ": " << read.err;
                const CliResult again = run(w.args);
                EXPECT_EQ(again.err.find("error:"), std::string::npos) << where << ": " << again.err;
                const Files now = files(copy);
                expect_nothing_kept_or_merged_twice(now, where);
                EXPECT_EQ(now, whole) << where << "\n" << read.err << again.err;
                EXPECT_EQ(run({"status"}).out, whole_status) << where;
                wc = original;
            }
        }
    }
}

// Files whose staged texts are lost and that the user edited since are files edited while the change
// is placed: each takes the revision's text, made again, and the edit is kept beside it and named; more
// than a screenful is given as the count and the first ten, all of them listed in the state folder.
// `status` then shows no change that would undo the revision.
TEST_F(LostTexts, FilesEditedAfterTheirTextsWereLostTakeTheRevisionAndKeepTheEditsBeside) {
    Files r7;
    Files r8;
    for (int i = 0; i < 30; ++i) {
        r7[fmt::format("layers/f{:02}.toml", i)] = fmt::format("f = {}\n", i);
        r8[fmt::format("layers/f{:02}.toml", i)] = fmt::format("f = {}\nr = 8\n", i);
    }
    pull(7, r7);
    serve(8, r8);
    keep_pristine();
    const Writer w{.name = "pull", .args = {"spec", "pull"}};
    const auto [calls, commit] = renames(w);
    ASSERT_TRUE(killed_at(w, commit + 1));
    Files edited;
    for (const auto& [path, text] : r8) {
        fs::remove(wc / staged_of(path));
        edited[path] = "mine = 1\n";
    }
    edit(edited);
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.err.find(fmt::format("kept 30 files edited since (all listed in {}; the first 10 here):\n",
                                     (wc / ".corvalith/kept-files").native())),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n  layers/f00.toml (layers/f00.toml.orig beside it)"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("submit"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("lost"), std::string::npos) << r.err;
    for (const auto& [path, text] : r8) {
        EXPECT_EQ(cv::testing::read_whole_file(wc / path), text) << path;
        EXPECT_EQ(cv::testing::read_whole_file(wc / (path + ".orig")), "mine = 1\n") << path;
    }
    EXPECT_EQ(r.out, run({"status"}).out);
    EXPECT_EQ(r.out.find("layers/"), std::string::npos) << r.out;
    EXPECT_FALSE(fs::exists(journal()));
}

// A rebase's merges whose texts are lost after files were edited again cannot be made again: each file
// stays as it stands, named once under the run folder, with the way to carry the edit onto the
// revision rather than submit it; more than a screenful is given as the count and the first ten, all of
// them listed in the state folder.
TEST_F(LostTexts, MergesThatCannotBeMadeAgainAreNamedWithTheWayOn) {
    Files r7;
    Files r8;
    Files mine;
    for (int i = 0; i < 60; ++i) {
        const std::string path = fmt::format("layers/f{:02}.toml", i);
        r7[path] = fmt::format("a = {}\n\nx = 1\n", i);
        r8[path] = fmt::format("a = {}8\n\nx = 1\n", i);
        mine[path] = fmt::format("a = {}\n\nx = 'mine'\n", i);
    }
    pull(7, r7);
    edit(mine);
    serve(8, r8);
    keep_pristine();
    const Writer w{.name = "rebase", .args = {"rebase"}};
    const auto [calls, commit] = renames(w);
    // Killed once a merge was placed: those not placed yet are lost, and edited again.
    ASSERT_TRUE(killed_at(w, commit + 2));
    ASSERT_TRUE(fs::exists(journal()));
    const std::string folder = (wc / fs::path(staged_of("layers/f00.toml")).parent_path()).native();
    Files again;
    for (const auto& [path, text] : mine) {
        if (cv::testing::read_whole_file(wc / path) != text) continue;  // placed
        fs::remove(wc / staged_of(path));
        again[path] = "again = 1\n";
    }
    ASSERT_GT(again.size(), 20u);
    edit(again);
    const CliResult r = run({"rebase"});
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path list = wc / ".corvalith/unplaced-files";
    EXPECT_NE(
        r.err.find(fmt::format(
            "note: the texts the change staged in {} for {} files are lost and could not be made again; "
            "each stays as it stands, as it was before r8 with any edit of yours (submitted so, it would "
            "undo r8's changes to it: copy it aside, take r8's text with `corvalctl restore --revision 8 "
            "FILE`, then carry your edits onto it) (all listed in {}; the first 10 here):\n",
            folder, again.size(), list.native())),
        std::string::npos)
        << r.err;
    // The run folder is named once, on the note's line.
    EXPECT_EQ(r.err.find(folder), r.err.rfind(folder)) << r.err;
    EXPECT_EQ(r.err.find("conflict markers"), std::string::npos) << r.err;
    const std::string listed = cv::testing::read_whole_file(list);
    EXPECT_EQ(static_cast<std::size_t>(std::count(listed.begin(), listed.end(), '\n')), again.size());
    for (const auto& [path, text] : again) EXPECT_EQ(cv::testing::read_whole_file(wc / path), text) << path;
    EXPECT_FALSE(fs::exists(journal()));
    EXPECT_EQ(run({"rebase"}).err.find("interrupted"), std::string::npos);
}

// In a copy of a working copy whose pull was cut short, a folder of the user's put at the name of the
// copied run folder (the copy moved aside by a team member, a folder of data put there) is not the
// run's: nothing in it is placed, emptied or removed, and it is named.
TEST_F(LostTexts, AFolderOfTheUsersAtACopiedRunFoldersNameIsLeft) {
    const Writer w = prepared("later pull");
    const auto [whole, whole_status] = whole_run(w);
    const auto [calls, commit] = renames(w);
    reset();
    ASSERT_TRUE(faulted(w.args, {.at = commit + 1, .kill = true, .calls = "renameat"}).signaled);
    ASSERT_TRUE(fs::exists(journal()));
    const fs::path copy = home.path() / "copy";
    ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", wc.native(), copy.native()).c_str()), 0);
    const std::string staging =
        nlohmann::json::parse(cv::testing::read_whole_file(copy / ".corvalith/journal")).at("staging");
    fs::rename(copy / staging, home.path() / "aside");
    fs::create_directory(copy / staging);
    std::ofstream(copy / staging / "data.toml") << "mine = 1\n";
    std::ofstream(copy / staging / "t0") << "mine = 2\n";
    wc = copy;
    const CliResult read = run({"status"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_NE(read.err.find(fmt::format("note: left {} as it stands", (copy / staging).native())),
              std::string::npos)
        << read.err;
    const CliResult again = run(w.args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(cv::testing::read_whole_file(copy / staging / "data.toml"), "mine = 1\n");
    EXPECT_EQ(cv::testing::read_whole_file(copy / staging / "t0"), "mine = 2\n");
    Files now = files(copy);
    std::erase_if(now, [&](const auto& e) { return e.first.starts_with(staging); });
    EXPECT_EQ(now, whole);
}

// A completion that makes lost texts again stages them in the run folder as every text is: killed at
// any call it makes, it leaves nothing beside the working files, and the next run ends where one whole
// run of the writer ends.
TEST_F(LostTexts, AKillWhileTextsAreMadeAgainLeavesNothingBesideTheFiles) {
    for (const std::string name : {"conflicting rebase", "later pull"}) {
        SCOPED_TRACE(name);
        const Writer w = prepared(name);
        const auto [whole, whole_status] = whole_run(w);
        const auto [calls, commit] = renames(w);
        // Killed after some of the change was placed, its run folder then lost.
        ASSERT_TRUE(killed_at(w, commit + 2));
        ASSERT_TRUE(fs::exists(journal()));
        lose_run_folders(wc);
        keep_pristine();
        const fs::path counted = home.path() / "completion-calls";
        reset();
        faulted(w.args, {.report = counted});
        const long completion = std::stol(cv::testing::read_whole_file(counted));
        ASSERT_GT(completion, 3);
        for (long at = 1; at <= completion; ++at) {
            const std::string where = fmt::format("{} completed, killed at call {}", name, at);
            reset();
            ASSERT_TRUE(faulted(w.args, {.at = at, .kill = true}).signaled) << where;
            const CliResult again = run(w.args);
            EXPECT_EQ(again.err.find("error:"), std::string::npos) << where << ": " << again.err;
            EXPECT_EQ(files(wc), whole) << where;
        }
    }
}

// An edit saved by rename at any moment of a completion that makes a text again (paused at each call
// naming the file) is kept: at its name, or beside it and named.
TEST_F(LostTexts, AnEditSavedWhileATextIsMadeAgainIsKept) {
    const Writer w = prepared("later pull");
    const auto [calls, commit] = renames(w);
    ASSERT_TRUE(killed_at(w, commit + 2));
    lose_run_folders(wc);
    keep_pristine();
    const std::string mine = "a = 'saved meanwhile'\n";
    int paused = 0;
    for (long at = 1;; ++at) {
        const std::string where = fmt::format("paused at call {} naming a.toml", at);
        ASSERT_LE(at, 60) << where;
        const std::optional<CliResult> saved =
            saved_while_paused(w, {.pause_name = "a.toml", .pause_reads = true}, at, "layers/a.toml", mine);
        if (!saved) break;
        ++paused;
        // Saved once the change is complete, the edit is one the pull then refuses to overwrite.
        const CliResult& r = *saved;
        EXPECT_TRUE(r.status == 0 || r.status == 2) << where << ": " << r.err;
        const bool at_name = cv::testing::read_whole_file(wc / "layers/a.toml") == mine;
        const bool beside = fs::exists(wc / "layers/a.toml.orig") &&
                            cv::testing::read_whole_file(wc / "layers/a.toml.orig") == mine;
        EXPECT_TRUE(at_name || beside) << where << ": " << r.err;
        if (beside) {
            EXPECT_NE(r.err.find("layers/a.toml.orig beside it"), std::string::npos) << where << r.err;
        }
    }
    EXPECT_GT(paused, 3);
}

// A new file the change placed, then removed or edited by the user before the change ended, is the
// user's: it stays as the user left it, and no note calls it lost.
TEST_F(LostTexts, APlacedNewFileTheUserRemovedOrEditedStaysSo) {
    const Writer w = prepared("later pull");
    const fs::path n = wc / "layers/sub/n.toml";
    int tried = 0;
    for (const bool removed : {true, false}) {
        after_each_kill(w, 1, [&](const std::string& killed) {
            if (!fs::exists(n)) return;
            const std::string where = killed + (removed ? ", n.toml removed" : ", n.toml edited");
            ++tried;
            if (removed) {
                fs::remove(n);
            } else {
                edit({{"layers/sub/n.toml", "n = 'mine'\n"}});
            }
            const CliResult r = run({"status"});
            EXPECT_EQ(r.status, 0) << where << ": " << r.err;
            EXPECT_EQ(r.err.find("lost"), std::string::npos) << where << ": " << r.err;
            EXPECT_EQ(r.err.find("n.toml"), std::string::npos) << where << ": " << r.err;
            if (removed) {
                EXPECT_FALSE(fs::exists(n)) << where;
            } else {
                EXPECT_EQ(cv::testing::read_whole_file(n), "n = 'mine'\n") << where;
            }
            EXPECT_FALSE(fs::exists(journal())) << where;
        });
    }
    EXPECT_GT(tried, 0);
}

// A conflicting rebase completed after its run folder was lost names as left with conflict markers
// only the files it placed its merge in; a file the user edited since stays as it stands, named once.
TEST_F(LostTexts, AConflictListNamesOnlyFilesWithMarkers) {
    const Writer w = prepared("conflicting rebase");
    int left = 0;
    after_each_kill(w, 1, [&](const std::string& where) {
        lose_run_folders(wc);
        edit({{"layers/a.toml", "a = 'edited again'\n"}});
        const CliResult r = run(w.args);
        EXPECT_EQ(r.err.find("error:"), std::string::npos) << where << ": " << r.err;
        const std::size_t list = r.err.find("file(s) with conflict markers:");
        if (list != std::string::npos) {
            std::size_t at_line = r.err.find('\n', list);
            while (at_line != std::string::npos && r.err.compare(at_line + 1, 2, "  ") == 0) {
                const std::size_t end = r.err.find('\n', at_line + 1);
                const std::string path = r.err.substr(at_line + 3, end - at_line - 3);
                EXPECT_NE(cv::testing::read_whole_file(wc / path).find("<<<<<<<"), std::string::npos)
                    << where << ": " << path << "\n"
                    << r.err;
                at_line = end;
            }
        }
        if (cv::testing::read_whole_file(wc / "layers/a.toml") == "a = 'edited again'\n") {
            ++left;
            const std::string shown = "layers/a.toml";
            EXPECT_NE(r.err.find("\n  " + shown), std::string::npos) << where << ": " << r.err;
            EXPECT_EQ(r.err.find("\n  " + shown), r.err.rfind("\n  " + shown)) << where << ": " << r.err;
        }
    });
    EXPECT_GT(left, 0) << "no kill left the edited file as it stands";
}

// What an exchange displaces that is the new text itself (saved there by the user a moment before) is
// no edit: neither kept beside nor named. A copy's staged text caught while it was written is not the
// user's either.
TEST_F(LostTexts, NeitherADisplacedCopyOfTheNewTextNorACutShortStagedTextIsNamed) {
    const Writer w = prepared("later pull");
    const auto [whole, whole_status] = whole_run(w);
    for (long at = 1;; ++at) {
        const std::string where = fmt::format("paused at call {} naming layers/a.toml", at);
        ASSERT_LE(at, 40) << where;
        const std::optional<CliResult> saved =
            saved_while_paused(w, {.pause_calls = "renameat", .pause_name = "a.toml"}, at, "layers/a.toml",
                               kR8.at("layers/a.toml"));
        if (!saved) break;
        const CliResult& r = *saved;
        EXPECT_EQ(r.status, 0) << where << ": " << r.err;
        EXPECT_EQ(r.err.find("kept"), std::string::npos) << where << ": " << r.err;
        EXPECT_EQ(files(wc), whole) << where;
    }
    // A copy taken after the commit whose staged text for a.toml was caught empty.
    const auto [calls, commit] = renames(w);
    ASSERT_TRUE(killed_at(w, commit + 1));
    const fs::path copy = home.path() / "copy";
    ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", wc.native(), copy.native()).c_str()), 0);
    std::ofstream(copy / staged_of("layers/a.toml"), std::ios::trunc).close();
    const fs::path original = wc;
    wc = copy;
    const CliResult read = run({"status"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err.find("kept"), std::string::npos) << read.err;
    EXPECT_FALSE(fs::exists(copy / "layers/a.toml.orig"));
    const CliResult again = run(w.args);
    EXPECT_EQ(again.status, 0) << again.err;
    EXPECT_EQ(files(copy), whole);
    wc = original;
}

// The revision's texts fetched again answered by a 404 (the server restored from an older backup) or a
// 500: the writer ends the change, naming it, the revision and the way on, leaving what it cannot make
// as it stands; no writer is locked out after.
TEST_F(LostTexts, ARefetchThatFailsEndsTheChangeAndLocksNoWriterOut) {
    const Writer w = prepared("later pull");
    int tried = 0;
    for (const int status : {404, 500}) {
        after_each_kill(w, 2, [&](const std::string& killed) {
            const std::string where = fmt::format("{}, {} on the refetch", killed, status);
            lose_run_folders(wc);
            server.route("GET", archive_path(8),
                         cv::testing::Reply::json(status, R"({"title":"no revision 8","code":"not_found"})"));
            // The pull itself may then fail on the revision the server lacks: the change is ended first.
            const CliResult r = run(w.args);
            serve(8, kR8);
            // Completed from what is at hand, with nothing to fetch.
            if (r.err.find("is completed without") == std::string::npos) return;
            ++tried;
            EXPECT_NE(
                r.err.find("note: the interrupted `spec pull` in " + wc.native() + " is completed without"),
                std::string::npos)
                << where << ": " << r.err;
            EXPECT_NE(r.err.find("r8"), std::string::npos) << where << ": " << r.err;
            EXPECT_FALSE(fs::exists(journal())) << where;
            for (const std::vector<std::string>& writer :
                 {std::vector<std::string>{"spec", "pull"}, {"rebase"}}) {
                const CliResult next = run(writer);
                EXPECT_EQ(next.err.find("interrupted"), std::string::npos) << where << ": " << next.err;
            }
        });
    }
    EXPECT_GT(tried, 0);
}

// A journal of the version before (no revision named for the working files' texts, nor for a rebase's
// base) met after an upgrade: the revision fetched for the base copy serves the working files too, so a
// file the revision adds is made again.
TEST_F(LostTexts, AJournalOfTheVersionBeforeMakesAnAddedFileAgain) {
    int tried = 0;
    for (const std::string name : {"later pull", "clean rebase"}) {
        const Writer w = prepared(name);
        const auto [whole, whole_status] = whole_run(w);
        after_each_kill(w, 1, [&](const std::string& where) {
            lose_run_folders(wc);
            nlohmann::json j = nlohmann::json::parse(cv::testing::read_whole_file(journal()));
            j.erase("texts");
            j.erase("from_base");
            std::ofstream(journal(), std::ios::trunc) << j.dump();
            ++tried;
            const CliResult read = run({"status"});
            EXPECT_EQ(read.status, 0) << where << ": " << read.err;
            const CliResult again = run(w.args);
            EXPECT_EQ(again.err.find("error:"), std::string::npos) << where << ": " << again.err;
            const Files now = files(wc);
            // The files the revision adds are the revision's texts, in the working copy as in the base.
            for (const char* added : {"layers/sub/n.toml", "routes/r.toml/t.toml"}) {
                EXPECT_EQ(now.at(added), whole.at(added)) << where << ": " << added << "\n" << again.err;
            }
            // Where the journal names no base to merge from, a rebase's merge lost cannot be made again;
            // a pull's texts all can.
            if (name == "later pull") {
                EXPECT_EQ(again.err.find("stays as it stands"), std::string::npos)
                    << where << ": " << again.err;
                EXPECT_EQ(now, whole) << where;
                EXPECT_EQ(run({"status"}).out, whole_status) << where;
            }
        });
    }
    EXPECT_GT(tried, 0);
}

// In a copy of a working copy whose change was cut short, staged texts another user owns, or that
// another name links to (a team member's files put in a copied run folder), are never placed as they
// are: the copy completes with files of the user's own that no other name links to.
TEST_F(LostTexts, ACopysStagedTextsThatAreNotTheUsersAloneAreStagedAfresh) {
    const Writer w = prepared("later pull");
    const auto [whole, whole_status] = whole_run(w);
    const auto [calls, commit] = renames(w);
    ASSERT_TRUE(killed_at(w, commit + 1));
    const fs::path copy = home.path() / "copy";
    ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", wc.native(), copy.native()).c_str()), 0);
    // a.toml's staged text given to another user (where this test may), n.toml's linked from elsewhere.
    std::map<std::string, ino_t> planted;
    const fs::path a = copy / staged_of("layers/a.toml");
    const fs::path n = copy / staged_of("layers/sub/n.toml");
    if (::geteuid() == 0) {
        ASSERT_EQ(::chown(a.c_str(), 4242, 4242), 0);
        struct stat st {};
        ASSERT_EQ(::stat(a.c_str(), &st), 0);
        planted["layers/a.toml"] = st.st_ino;
    }
    const fs::path elsewhere = home.path() / "member-n.toml";
    fs::rename(n, elsewhere);
    fs::create_hard_link(elsewhere, n);
    struct stat linked {};
    ASSERT_EQ(::stat(n.c_str(), &linked), 0);
    planted["layers/sub/n.toml"] = linked.st_ino;
    const fs::path original = wc;
    wc = copy;
    const CliResult read = run({"status"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.out, whole_status) << read.err;
    for (const auto& [path, ino] : planted) {
        struct stat st {};
        ASSERT_EQ(::lstat((copy / path).c_str(), &st), 0) << path;
        EXPECT_NE(st.st_ino, ino) << path;
        EXPECT_EQ(st.st_uid, ::geteuid()) << path;
        EXPECT_EQ(st.st_nlink, 1u) << path;
    }
    EXPECT_EQ(files(copy), whole);
    // What was linked from elsewhere is left as it was.
    EXPECT_EQ(cv::testing::read_whole_file(elsewhere), kR8.at("layers/sub/n.toml"));
    wc = original;
}

}  // namespace
}  // namespace cv::e2e::lost_texts
