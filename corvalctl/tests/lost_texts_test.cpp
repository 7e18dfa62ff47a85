// A change whose staged texts are lost after its commit (its run folder removed by a clean-up or
// skipped by a backup, a staged text missing from a copy of the working copy) is completed from what
// can be proven: each text placed where its name holds it, made again from what the journal names
// (the revision fetched again, the same text elsewhere, a rebase's merge made again) where it has the
// journal's digest, and the rest left as it stands and named. Whatever is lost, the working copy ends
// where one whole run of the writer ends: nothing reverted as if the user had changed it, no conflict
// merged twice.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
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

// Files whose staged texts are lost and that the user edited since stay as the user left them, each
// named once with the way to see how it differs from the new base; more than a screenful is given as the
// count and the first ten, all of them listed in the state folder.
TEST_F(LostTexts, EditedFilesWhoseTextsAreLostAreNamedAScreenfulAtMost) {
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
    ASSERT_TRUE(faulted(w.args, {.at = commit + 1, .kill = true, .calls = "renameat"}).signaled);
    const nlohmann::json j = nlohmann::json::parse(cv::testing::read_whole_file(journal()));
    Files edited;
    for (const auto& f : j.at("files")) {
        const std::string path = f.at("path");
        if (path.starts_with(".corvalith/")) continue;
        fs::remove(wc / f.at("temp").get<std::string>());
        edited[path] = "mine = 1\n";
    }
    ASSERT_EQ(edited.size(), 30u);
    edit(edited);
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path list = wc / ".corvalith/unplaced-files";
    EXPECT_NE(r.err.find(
                  fmt::format("note: the texts the change staged for 30 files are lost and could not be made "
                              "again; each stays as it stands (all listed in {}; the first 10 here):\n",
                              list.native())),
              std::string::npos)
        << r.err;
    EXPECT_NE(r.err.find("\n  layers/f00.toml (its text is gone with "), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("; `corvalctl diff` shows how it differs from r8)\n"), std::string::npos) << r.err;
    EXPECT_EQ(r.err.find("layers/f10.toml"), std::string::npos) << r.err;
    const std::string listed = cv::testing::read_whole_file(list);
    EXPECT_EQ(std::count(listed.begin(), listed.end(), '\n'), 30);
    for (const auto& [path, text] : edited) EXPECT_EQ(cv::testing::read_whole_file(wc / path), text) << path;
    EXPECT_TRUE(r.out.starts_with("base r8\n")) << r.out;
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

}  // namespace
}  // namespace cv::e2e::lost_texts
