// A working copy on a file system that takes two names differing only in case as one (exFAT, as on a
// stick or a Windows disk; SMB shares and /mnt/c under WSL alike), in ASCII or beyond it, for a file
// or a folder on the way to it: a change that would place two such names, or one beside a name the
// working copy keeps, is refused before anything changes, naming both; a file or folder renamed only
// by case between revisions is placed under its new name, never taken for a change of the user's; a
// rebase over the user's own rename by case goes on or is refused before anything, naming both names
// and what to rename, never blaming an edit that did not happen.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <memory>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/loop_disk.hpp"
#include "testing/temp_home.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::case_folding {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using Files = SpecFiles;

// One exFAT file system for the whole run; each working copy is a folder of its own on it.
class CaseFolding : public WorkingCopyRuns {
  protected:
    static void SetUpTestSuite() {
        why_ = cv::testing::fuse_exfat_unavailable();
        if (!why_.empty()) return;
        try {
            images_ = std::make_unique<cv::testing::ImageFolder>();
            const fs::path image = images_->path() / "disk.img";
            cv::testing::make_exfat_image(image, 64);
            mount_.emplace(image, images_->path() / "mnt");
        } catch (const std::exception& e) {
            why_ = std::string("no exFAT file system can be mounted here: ") + e.what();
        }
    }
    static void TearDownTestSuite() {
        mount_.reset();
        images_.reset();
    }
    void SetUp() override {
        if (!why_.empty()) GTEST_SKIP() << why_;
        fresh_copy();
    }
    void TearDown() override {
        std::error_code ec;
        if (why_.empty()) fs::remove_all(wc, ec);
    }

    // A new, empty working copy folder on the file system.
    void fresh_copy() {
        std::error_code ec;
        if (copies_ > 0) fs::remove_all(wc, ec);
        wc = images_->path() / "mnt" / fmt::format("wc{}", copies_++);
        fs::create_directories(wc);
    }

    // The files below the working copy with their texts, its state aside.
    Files spec_files() {
        Files out = cv::testing::list_tree(wc);
        std::erase_if(out,
                      [](const auto& e) { return e.first.starts_with(".corvalith") || e.second == "<dir>"; });
        return out;
    }
    void write(const Files& files) {
        for (const auto& [path, text] : files) {
            fs::create_directories((wc / path).parent_path());
            std::ofstream(wc / path, std::ios::binary) << text;
        }
    }

    // The refusal of `command` for `a` and `b`, one name in the folder `dir` of the working copy.
    std::string refusal(const std::string& a, const std::string& b, const std::string& dir,
                        const std::string& command, const std::string& advice = {}) const {
        return fmt::format(
            "error: {} and {} are one name in {}, whose file system does not tell them apart; `corvalctl {}` "
            "changed nothing{}\n",
            a, b, (dir.empty() ? wc : wc / dir).native(), command, advice);
    }

    void expect_no_orig() {
        for (const auto& [path, text] : cv::testing::list_tree(wc))
            EXPECT_FALSE(path.ends_with(".orig")) << path;
        EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    }

  private:
    static inline std::string why_;
    static inline std::unique_ptr<cv::testing::ImageFolder> images_;
    static inline std::optional<cv::testing::FuseExfatMount> mount_;
    static inline int copies_ = 0;
};

TEST_F(CaseFolding, TwoNamesTheFolderTakesAsOneAreRefusedNamingBoth) {
    // A first pull and a later one.
    for (const bool later : {false, true}) {
        SCOPED_TRACE(later ? "later pull" : "first pull");
        if (later) pull(7, {{"layers/c.toml", "c = 7\n"}});
        const Files before = spec_files();
        serve(8, {{"layers/A.toml", "a = 'upper'\n"},
                  {"layers/a.toml", "a = 'lower'\n"},
                  {"layers/c.toml", "c = 8\n"}});
        const CliResult r = run({"spec", "pull"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, refusal("layers/A.toml", "layers/a.toml", "layers", "spec pull"));
        EXPECT_EQ(spec_files(), before);
        EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    }
}

// A first pull refused so leaves nothing behind: no state folder, and none of the folders it made for
// the working copy, though the file system keeps the removed lock file while it is open.
TEST_F(CaseFolding, ARefusedFirstPullLeavesNothing) {
    serve(8, {{"layers/A.toml", "a = 'upper'\n"}, {"layers/a.toml", "a = 'lower'\n"}});
    for (const std::string dir : {"new/folder", "."}) {
        SCOPED_TRACE(dir);
        const CliResult r = run({"spec", "pull", dir});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_NE(r.err.find("`corvalctl spec pull` changed nothing"), std::string::npos) << r.err;
        EXPECT_EQ(cv::testing::list_tree(wc), Files{});
    }
}

// A pull from r3 (none: the first pull) to r4 that would place two names the file system takes as
// one, or one beside a name the working copy keeps: refused before anything changes.
struct RefusedPull {
    const char* what;
    Files r3;
    Files r4;
    Files user;  // files of the user's beside the spec files (no spec files: the pull takes them)
    const char* a;
    const char* b;
    const char* folder;
    const char* advice = "";
};

TEST_F(CaseFolding, APullPlacingTwoNamesTheFileSystemTakesAsOneIsRefusedNamingBoth) {
    const RefusedPull cases[] = {
        {"a new name beside one the working copy has",
         {{"layers/a.toml", "a = 3\n"}},
         {{"layers/a.toml", "a = 7\n"}, {"layers/A.toml", "A = 7\n"}},
         {},
         "layers/A.toml",
         "layers/a.toml",
         "layers"},
        {"an accented name beside an unchanged one",
         {{"layers/É.toml", "e = 'upper'\n"}, {"layers/b.toml", "b = 3\n"}},
         {{"layers/É.toml", "e = 'upper'\n"},
          {"layers/é.toml", "e = 'lower'\n"},
          {"layers/b.toml", "b = 3\n"}},
         {},
         "layers/É.toml",
         "layers/é.toml",
         "layers"},
        {"Greek letters, both new",
         {{"layers/c.toml", "c = 3\n"}},
         {{"layers/Σ.toml", "s = 'upper'\n"},
          {"layers/σ.toml", "s = 'lower'\n"},
          {"layers/c.toml", "c = 3\n"}},
         {},
         "layers/Σ.toml",
         "layers/σ.toml",
         "layers"},
        {"Cyrillic letters, in a first pull",
         {},
         {{"layers/Дд.toml", "d = 1\n"}, {"layers/дД.toml", "d = 2\n"}},
         {},
         "layers/Дд.toml",
         "layers/дД.toml",
         "layers"},
        {"folders differing by case",
         {{"layers/c.toml", "c = 3\n"}},
         {{"routes/x.toml", "x = 'lower'\n"},
          {"Routes/x.toml", "x = 'upper'\n"},
          {"layers/c.toml", "c = 3\n"}},
         {},
         "Routes",
         "routes",
         ""},
        {"a folder renamed by case that holds a file of the user's",
         {{"layers/a.toml", "a = 3\n"}},
         {{"Layers/a.toml", "a = 3\n"}},
         {{"layers/notes.txt", "mine\n"}},
         "Layers",
         "layers",
         "",
         ": move layers/notes.txt out of layers, then run it again"},
        {"a new name beside a file of the user's",
         {{"layers/c.toml", "c = 3\n"}},
         {{"layers/c.toml", "c = 3\n"}, {"layers/n.toml", "n = 4\n"}},
         {{"layers/N.TOML", "mine\n"}},
         "layers/N.TOML",
         "layers/n.toml",
         "layers",
         ": rename layers/N.TOML, then run it again"},
    };
    for (const RefusedPull& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_copy();
        if (!c.r3.empty()) pull(3, c.r3);
        write(c.user);
        Files before = c.r3;
        before.insert(c.user.begin(), c.user.end());
        ASSERT_EQ(spec_files(), before);
        serve(4, c.r4);
        const CliResult r = run({"spec", "pull"});
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, refusal(c.a, c.b, c.folder, "spec pull", c.advice));
        EXPECT_EQ(spec_files(), before);
        expect_no_orig();
        if (!c.r3.empty()) {
            EXPECT_EQ(run({"status"}).out, "base r3\nno changes\n");
        }
    }
}

// A pull from r3 to r4 in which files or folders are renamed only by case: each placed under its new
// name, every text of r4 there, the next status with nothing to say.
TEST_F(CaseFolding, FilesAndFoldersRenamedByCaseArePlacedUnderTheirNewNames) {
    const std::pair<const char*, std::pair<Files, Files>> cases[] = {
        {"an ASCII file",
         {{{"layers/b.toml", "b = 7\n"}, {"layers/c.toml", "c = 7\n"}},
          {{"layers/B.toml", "b = 7\n"}, {"layers/c.toml", "c = 8\n"}}}},
        {"an accented file, its text the same",
         {{{"layers/É.toml", "e = 3\n"}, {"layers/c.toml", "c = 3\n"}},
          {{"layers/é.toml", "e = 3\n"}, {"layers/c.toml", "c = 4\n"}}}},
        {"an accented file, its text changed",
         {{{"layers/É.toml", "e = 3\n"}}, {{"layers/é.toml", "e = 4\n"}}}},
        {"a folder",
         {{{"layers/a.toml", "a = 3\n"}, {"layers/b.toml", "b = 3\n"}, {"layers/É.toml", "e = 3\n"}},
          {{"Layers/a.toml", "a = 3\n"}, {"Layers/b.toml", "b = 4\n"}, {"Layers/É.toml", "e = 3\n"}}}},
        {"a folder and a file in it",
         {{{"layers/É.toml", "e = 3\n"}, {"routes/r.toml", "r = 3\n"}},
          {{"Layers/é.toml", "e = 3\n"}, {"routes/r.toml", "r = 3\n"}}}},
    };
    for (const auto& [what, revisions] : cases) {
        SCOPED_TRACE(what);
        fresh_copy();
        pull(3, revisions.first);
        serve(4, revisions.second);
        const CliResult r = run({"spec", "pull"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(spec_files(), revisions.second);
        EXPECT_EQ(run({"status"}).out, "base r4\nno changes\n");
        expect_no_orig();
    }
}

// Names that only full case folding or canonical decomposition takes as alike, which exFAT tells apart
// (it folds by its own up-case table, letter for letter, and keeps names as written): asked about,
// and each placed as its own file, beside a file of the user's spelled in decomposed form.
TEST_F(CaseFolding, NamesTheFileSystemTellsApartAreEachPlaced) {
    pull(3, {{"layers/c.toml", "c = 3\n"}});
    const Files mine = {{"layers/e\u0301.toml", "e = 'decomposed'\n"}};
    write(mine);
    const std::string status_before = run({"status"}).out;
    const Files r4 = {{"layers/c.toml", "c = 3\n"},
                      {"layers/Straße.toml", "s = 1\n"},
                      {"layers/STRASSE.toml", "s = 2\n"},
                      {"layers/\u00e9.toml", "e = 'composed'\n"}};
    serve(4, r4);
    const CliResult r = run({"rebase"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    Files after = r4;
    after.insert(mine.begin(), mine.end());
    EXPECT_EQ(spec_files(), after);
    EXPECT_EQ(status_before, "base r3\nA layers/e\u0301.toml  (1 syntax error(s))\n");
    EXPECT_EQ(run({"status"}).out, "base r4\nA layers/e\u0301.toml  (1 syntax error(s))\n");
    expect_no_orig();
}

// A rebase from r3 to r4 over the user's own rename by case (or a new file of the user's that r4 adds
// under another spelling): where r4 places a name the user's file stands at, refused before anything
// changes, naming both and what to rename; else it goes on as on a file system that tells case apart.
struct UserRename {
    const char* what;
    Files r3;
    std::pair<const char*, const char*> renamed;  // the user's rename (none: a file added, in `added`)
    Files added;
    Files r4;
    const char* a = nullptr;  // the refusal's names, its folder and its advice; none: the rebase goes on
    const char* b = nullptr;
    const char* folder = nullptr;
    const char* advice = nullptr;
    Files after = {};  // the working files once the rebase went on
    const char* status_after = nullptr;
};

TEST_F(CaseFolding, ARebaseOverTheUsersRenameByCaseGoesOnOrIsRefusedNamingWhatToRename) {
    const UserRename cases[] = {
        {"an accented file renamed, changed on the server",
         {{"layers/É.toml", "e = 3\n"}, {"layers/c.toml", "c = 3\n"}},
         {"layers/É.toml", "layers/é.toml"},
         {},
         {{"layers/É.toml", "e = 4\n"}, {"layers/c.toml", "c = 3\n"}},
         "layers/É.toml",
         "layers/é.toml",
         "layers",
         ": rename layers/é.toml, then run it again"},
        {"an ASCII file renamed, changed on the server",
         {{"routes/WEB.toml", "w = 3\n"}},
         {"routes/WEB.toml", "routes/Web.toml"},
         {},
         {{"routes/WEB.toml", "w = 4\n"}},
         "routes/WEB.toml",
         "routes/Web.toml",
         "routes",
         ": rename routes/Web.toml, then run it again"},
        {"a file of the user's that the server adds under another spelling",
         {{"routes/web.toml", "w = 3\n"}},
         {},
         {{"routes/Api.toml", "a = 'mine'\n"}},
         {{"routes/web.toml", "w = 3\n"}, {"routes/api.toml", "a = 'theirs'\n"}},
         "routes/Api.toml",
         "routes/api.toml",
         "routes",
         ": rename routes/Api.toml, then run it again"},
        {"a folder renamed, a file in it changed on the server",
         {{"layers/a.toml", "a = 3\n"}, {"layers/b.toml", "b = 3\n"}},
         {"layers", "Layers"},
         {},
         {{"layers/a.toml", "a = 3\n"}, {"layers/b.toml", "b = 4\n"}},
         "Layers",
         "layers",
         "",
         ": rename Layers, then run it again"},
        {"a file renamed, another changed on the server",
         {{"layers/É.toml", "e = 3\n"}, {"layers/c.toml", "c = 3\n"}},
         {"layers/É.toml", "layers/é.toml"},
         {},
         {{"layers/É.toml", "e = 3\n"}, {"layers/c.toml", "c = 4\n"}},
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {{"layers/é.toml", "e = 3\n"}, {"layers/c.toml", "c = 4\n"}},
         "base r4\nD layers/É.toml\nA layers/é.toml  (1 syntax error(s))\n"},
        {"a file renamed on both sides alike",
         {{"layers/É.toml", "e = 3\n"}, {"layers/c.toml", "c = 3\n"}},
         {"layers/É.toml", "layers/é.toml"},
         {},
         {{"layers/é.toml", "e = 3\n"}, {"layers/c.toml", "c = 4\n"}},
         nullptr,
         nullptr,
         nullptr,
         nullptr,
         {{"layers/é.toml", "e = 3\n"}, {"layers/c.toml", "c = 4\n"}},
         "base r4\nno changes\n"},
    };
    for (const UserRename& c : cases) {
        SCOPED_TRACE(c.what);
        fresh_copy();
        pull(3, c.r3);
        if (c.renamed.first != nullptr) fs::rename(wc / c.renamed.first, wc / c.renamed.second);
        write(c.added);
        const Files before = spec_files();
        const std::string status_before = run({"status"}).out;
        serve(4, c.r4);
        const CliResult r = run({"rebase"});
        EXPECT_EQ(r.err.find(".orig"), std::string::npos) << r.err;
        if (c.a != nullptr) {
            EXPECT_EQ(r.status, 1) << r.err;
            EXPECT_EQ(r.err, refusal(c.a, c.b, c.folder, "rebase", c.advice));
            EXPECT_EQ(spec_files(), before);
            EXPECT_EQ(run({"status"}).out, status_before);
        } else {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(spec_files(), c.after);
            EXPECT_EQ(run({"status"}).out, c.status_after);
        }
        expect_no_orig();
    }
}

// The same names on a file system that tells case apart (the temporary folder): each its own file, and
// the rebase over the user's rename a conflict as any other.
using CaseApart = WorkingCopyRuns;

TEST_F(CaseApart, NamesDifferingByCaseAreEachTheirOwnFile) {
    pull(3, {{"layers/a.toml", "a = 3\n"}, {"routes/WEB.toml", "w = 3\n"}});
    const Files r4 = {{"layers/a.toml", "a = 4\n"},  {"layers/A.toml", "A = 4\n"},
                      {"layers/É.toml", "E = 4\n"},  {"layers/é.toml", "e = 4\n"},
                      {"routes/x.toml", "x = 4\n"},  {"Routes/x.toml", "X = 4\n"},
                      {"routes/WEB.toml", "w = 3\n"}};
    serve(4, r4);
    const CliResult pulled = run({"spec", "pull"});
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    Files working = working_copy_files(wc);
    std::erase_if(working, [](const auto& e) { return e.first.starts_with(".corvalith"); });
    EXPECT_EQ(working, r4);
    // The user renames WEB.toml by case; r5 changes it.
    fs::rename(wc / "routes/WEB.toml", wc / "routes/Web.toml");
    Files r5 = r4;
    r5["routes/WEB.toml"] = "w = 5\n";
    serve(5, r5);
    const CliResult rebased = run({"rebase"});
    EXPECT_EQ(rebased.status, 3) << rebased.err;
    EXPECT_TRUE(rebased.out.ends_with("\nconflict: routes/WEB.toml\n")) << rebased.out;
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/WEB.toml"),
              "<<<<<<< working copy\n# (deleted)\n=======\nw = 5\n>>>>>>> r5\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/Web.toml"), "w = 3\n");
}

}  // namespace
}  // namespace cv::e2e::case_folding
