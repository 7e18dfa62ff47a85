// The working-copy state and the spec file maps, on real temporary directories.
#include "cv-commands/workcopy/state.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>

#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

namespace fs = std::filesystem;
using cv::testing::error_text;
using cv::testing::read_whole_file;
using cv::testing::TempHome;

// The expected side of the canonical-form comparison further down. Key order, the inline `selector
// = {}` and the quoted `"inputs.cpu" = {}` matter there, because the other text spells the same
// data differently.
const std::string kLayer =
    "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"base\"\nowner = \"team-a\"\n\n[spec]\n"
    "precedence = 10\nagentKind = \"telegraf\"\nselector = {}\n\n[spec.instances]\n\"inputs.cpu\" = {}\n";

// Also works when `root` does not exist yet, since writing the base info creates the folders it
// needs. Later tests rely on the default revision 7, so changing it here breaks their expected
// file text and revision checks.
WorkingCopy make_wc(const fs::path& root, BaseInfo base = {7, std::nullopt}) {
    WorkingCopy wc{{root}, base};
    write_base_info(wc);
    return wc;
}

// The base copy replaced by exactly `files` and "base.json" by `base`, as one change, as a rebase
// puts its revision in place.
void put_base_state(const fs::path& root, const BaseInfo& base, const SpecFileMap& files) {
    // The change receives the address of the caller's map. A braced map passed to this helper
    // lives until the end of the calling statement, which covers the whole change.
    change_working_copy({root}, {.command = "rebase", .state = base, .base_copy = &files});
}

TEST(WorkingCopyState, FoundFromBelowNearestFirst) {
    TempHome home;
    const fs::path outer = home.path() / "outer";
    make_wc(outer, {3, std::nullopt});
    fs::create_directories(outer / "layers/sub");
    // The search starts two levels below the root and climbs from `layers/sub` through `layers` to
    // `outer`, where revision 3 is found.
    auto wc = find_working_copy(outer / "layers/sub");
    ASSERT_TRUE(wc);
    EXPECT_EQ(wc->root, outer);
    EXPECT_EQ(wc->base.revision, 3);

    make_wc(outer / "layers", {4, std::nullopt});
    // Both `layers` (revision 4) and `outer` (revision 3) now lie on the way up. Getting 4 shows
    // that the climb ends at the first working copy it meets.
    EXPECT_EQ(find_working_copy(outer / "layers/sub")->base.revision, 4);
    // A trailing `.` in the starting path must not leak into the reported root, which is compared
    // as a plain path.
    EXPECT_EQ(find_working_copy(outer / "layers/sub/.")->root, outer / "layers");

    // A directory named base.json does not count; the search goes on upward.
    fs::create_directories(outer / "layers/sub/.corvalith/base.json");
    EXPECT_EQ(find_working_copy(outer / "layers/sub")->base.revision, 4);

    // The parent of `outer` has no state of its own, and the search does not look downward, so the
    // result is empty. The requiring variant turns that same result into an error for the user.
    EXPECT_FALSE(find_working_copy(home.path()));
    EXPECT_EQ(error_text([&] { require_working_copy(home.path()); }),
              "not in a working copy (run `corvalctl spec pull` first)");
}

// The outer copy `a` is valid, so falling back to it would silently attach the command to the
// wrong working copy. A broken inner file must therefore raise an error instead of being passed
// over.
TEST(WorkingCopyState, DamagedBaseFileStopsTheSearch) {
    TempHome home;
    make_wc(home.path() / "a");
    const fs::path inner = home.path() / "a/b";
    // The JSON is well formed apart from the repeated key, so this also fixes that a duplicate
    // `revision` is refused rather than resolved to one of the two values.
    home.write_file("a/b/.corvalith/base.json", "{\"revision\": 1, \"revision\": 2}");
    // The folder `c` is never created. The search still climbs from it to `b`, where the damaged
    // file is.
    const std::string err = error_text([&] { find_working_copy(inner / "c"); });
    // `rfind` with position 0 can match only at the start, so this is a prefix test: the file path
    // is fixed, while the parser's own wording may vary.
    EXPECT_EQ(err.rfind("reading " + (inner / ".corvalith/base.json").string() + ": ", 0), 0u) << err;
}

TEST(WorkingCopyState, BaseFileFormat) {
    TempHome home;
    WorkingCopy wc = make_wc(home.path());
    const fs::path file = home.path() / ".corvalith/base.json";
    // The bytes are compared exactly, including the two-space indent and the final newline. An
    // absent change set leaves out its key instead of writing null.
    EXPECT_EQ(read_whole_file(file), "{\n  \"revision\": 7\n}\n");
    // The third field is empty, so the text expected below has only `id` and `number` inside
    // `change_set`.
    wc.base.change_set = ChangeSetRef{"cs-1", 12, std::nullopt};
    write_base_info(wc);
    EXPECT_EQ(
        read_whole_file(file),
        "{\n  \"revision\": 7,\n  \"change_set\": {\n    \"id\": \"cs-1\",\n    \"number\": 12\n  }\n}\n");
    EXPECT_FALSE(fs::exists(home.path() / ".corvalith/base.json.tmp"));
    // Reading back must give an equal value, so fields left out of the file have to return as
    // empty ones.
    EXPECT_EQ(find_working_copy(home.path())->base, wc.base);
}

TEST(WorkingCopyState, RemovalPrunesEmptiedDirectoriesOnly) {
    TempHome home;
    const fs::path root = home.path() / "wc";
    write_working_file(root, "layers/a/x.toml", "x");
    write_working_file(root, "routes/r.toml", "r");
    home.write_file("wc/routes/notes.txt", "keep");
    EXPECT_EQ(read_whole_file(root / "layers/a/x.toml"), "x");

    TreeWriter(root).remove_file("layers/a/x.toml");
    // Removing `x.toml` empties `a`, and removing `a` then empties `layers`, so pruning has to
    // climb more than one level.
    EXPECT_FALSE(fs::exists(root / "layers"));
    EXPECT_TRUE(fs::exists(root));
    TreeWriter(root).remove_file("routes/r.toml");
    // `notes.txt` is not a spec file, yet it keeps `routes` alive: pruning depends on whether a
    // folder is really empty, not on whether spec files remain in it.
    EXPECT_TRUE(fs::exists(root / "routes/notes.txt"));

    // Nothing there is no error, and empty parents are still pruned.
    fs::create_directories(root / "empty/deeper");
    TreeWriter(root).remove_file("empty/deeper/gone.toml");
    EXPECT_FALSE(fs::exists(root / "empty"));
    // A directory at the path is an error.
    fs::create_directories(root / "dir.toml");
    // `error_text` gives "(no error)" when the call does not throw, so this demands some failure
    // without fixing its system-dependent wording.
    EXPECT_NE(error_text([&] { TreeWriter(root).remove_file("dir.toml"); }), "(no error)");
}

// A writer keeps the folders it reaches open; a folder it prunes, removes or moves away and
// then writes into again is made anew at its path, never written while it is unlinked.
TEST(WorkingCopyState, KeptFoldersFollowWhatTheWriterRemovesAndMoves) {
    // Each `drop` makes the folder `a/b` vanish from its path in a different way. The lambdas
    // capture nothing, which lets them convert to the plain function pointer.
    const struct {
        const char* name;
        void (*drop)(TreeWriter&);
    } cases[] = {
        {"pruned", [](TreeWriter& t) { t.remove_file("a/b/x.toml"); }},
        {"removed whole",
         [](TreeWriter& t) {
             // The steps run in this order because `b` must be empty before it can be removed.
             // `t0` then gives `a` some content, so the last call has to delete a folder that is
             // not empty, with a predicate that accepts every name.
             t.unlink_file("a/b/x.toml");
             t.remove_dir_if_empty("a/b");
             t.write_file("a/t0", "staged");
             t.remove_own_folder("a", [](std::string_view) { return true; });
         }},
        {"moved", [](TreeWriter& t) { t.rename_entry("a", "moved"); }},
        {"removed when empty",
         [](TreeWriter& t) {
             // Here `a` itself stays in place and just its child goes, so the writer must forget
             // `a/b` while its parent remains usable.
             t.unlink_file("a/b/x.toml");
             t.remove_dir_if_empty("a/b");
         }},
    };
    TempHome home;
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path root = home.path() / c.name;
        // One writer serves the whole case on purpose: a new one for the second write would have
        // no folders open, and the test would prove nothing.
        TreeWriter tree(root);
        tree.write_file("a/b/x.toml", "x");
        tree.write_file("c/y.toml", "y");  // another folder kept open meanwhile
        EXPECT_EQ(error_text([&] {
                      c.drop(tree);
                      tree.write_file("a/b/z.toml", "z");
                  }),
                  "(no error)");
        // A lack of errors is not enough. In the "moved" case, a write through the old open folder
        // would succeed but land in `moved/b/z.toml`.
        EXPECT_TRUE(fs::is_regular_file(root / "a/b/z.toml"));
    }
}

TEST(WorkingCopyState, WritesAndRemovalsNeverFollowLinks) {
    TempHome home;
    const fs::path root = home.path() / "wc";
    const fs::path outside = home.path() / "outside";
    fs::create_directories(root);
    fs::create_directories(outside);
    home.write_file("outside/a.toml", "precious");
    // Two kinds of link are set up: `layers` is a linked folder in the middle of a path, and
    // `b.toml` is a link as the last part of one.
    fs::create_directory_symlink(outside, root / "layers");
    fs::create_symlink(outside / "a.toml", root / "b.toml");

    const std::string via_dir = (root / "layers/a.toml").string();
    EXPECT_EQ(error_text([&] { write_working_file(root, "layers/a.toml", "evil"); }),
              "writing " + via_dir + ": path goes through a link");
    // Removal reports the same "writing" prefix as a write, and the message names the full target
    // path rather than the link that was met.
    EXPECT_EQ(error_text([&] { TreeWriter(root).remove_file("layers/a.toml"); }),
              "writing " + via_dir + ": path goes through a link");
    EXPECT_EQ(error_text([&] { write_working_file(root, "b.toml", "evil"); }),
              "writing " + (root / "b.toml").string() + ": path goes through a link");
    EXPECT_EQ(read_whole_file(outside / "a.toml"), "precious");

    // A base copy that is a link is refused: nothing is written or removed in the tree it points to.
    fs::create_directories(root / ".corvalith");
    fs::create_directory_symlink(outside, root / ".corvalith/base");
    EXPECT_EQ(error_text([&] {
                  put_base_state(root, {1, std::nullopt}, {{"layers/n.toml", "n"}});
              }),
              "writing " + (root / ".corvalith/base/layers/n.toml").string() + ": path goes through a link");
    EXPECT_EQ(read_whole_file(outside / "a.toml"), "precious");
    EXPECT_FALSE(fs::exists(outside / "layers"));
    // The link must survive too. Replacing it with a real folder would leave the outside tree
    // intact but still change what the user had set up.
    EXPECT_TRUE(fs::is_symlink(root / ".corvalith/base"));

    // A state directory that is a link is refused.
    const fs::path root2 = home.path() / "wc2";
    fs::create_directories(root2);
    fs::create_directory_symlink(outside, root2 / ".corvalith");
    // Just part of the message is checked here, so the test does not fix which path is named when
    // the state directory itself is the link.
    EXPECT_NE(error_text([&] {
                  write_base_info(WorkingCopy{{root2}, {1, std::nullopt}});
              }).find("goes through a link"),
              std::string::npos);
    EXPECT_NE(error_text([&] {
                  put_base_state(root2, {1, std::nullopt}, {{"layers/n.toml", "n"}});
              }).find("goes through a link"),
              std::string::npos);
    EXPECT_FALSE(fs::exists(outside / "base.json"));
    EXPECT_TRUE(fs::is_symlink(root2 / ".corvalith"));
}

// The base copy and base.json change together; what a killed run staged is swept by the next
// write, and nothing else is left beside the state.
TEST(WorkingCopyState, BaseStateReplacedWhole) {
    TempHome home;
    WorkingCopy wc{{home.path()}, {1, std::nullopt}};
    put_base_state(wc.root, wc.base, {{"layers/a.toml", "a"}, {"routes/r.toml", "r"}});
    EXPECT_EQ(find_working_copy(home.path())->base.revision, 1);
    home.write_file(".corvalith.999-0.new/t0", "half");
    wc.base.revision = 2;
    put_base_state(wc.root, wc.base, {{"layers/b.toml", "b"}});
    // The second state lists one file, and both files of the first are gone: the base copy is
    // replaced, not merged.
    EXPECT_EQ(scan_base_files(wc), (SpecFileMap{{"layers/b.toml", "b"}}));
    EXPECT_EQ(find_working_copy(home.path())->base.revision, 2);
    std::vector<std::string> names;
    for (const auto& e : fs::directory_iterator(home.path())) names.push_back(e.path().filename().string());
    // Comparing the full listing of the root covers the planted leftover folder as well as
    // anything this run staged for itself.
    EXPECT_EQ(names, std::vector<std::string>{".corvalith"});
}

TEST(WorkingCopyState, OneRunChangesAWorkingCopyAtATime) {
    TempHome home;
    make_wc(home.path());
    {
        // The lock lasts as long as `held`, so the inner block is what releases it before the
        // final attempt below.
        const LockedWorkingCopy held = require_working_copy_locked(home.path(), "rebase");
        EXPECT_EQ(held.wc.base.revision, 7);
        // The second attempt comes from the same process, so the lock must also exclude a holder
        // in its own process. That is why the expected message carries this test's own process id.
        EXPECT_EQ(error_text([&] { require_working_copy_locked(home.path(), "rebase"); }),
                  "the working copy " + home.path().string() +
                      " is in use by another corvalctl run (process " + std::to_string(::getpid()) +
                      ", `corvalctl rebase`); run the command again once that run ends");
    }
    EXPECT_EQ(require_working_copy_locked(home.path(), "rebase").wc.root, home.path());
}

TEST(WorkingCopyPaths, NormaliseAndRelative) {
    EXPECT_EQ(normalize_path("/a/./b/../c"), fs::path("/a/c"));
    // Leading `..` parts with nothing to cancel are dropped, so `../../a` becomes `a`; at the
    // root, `/..` stays `/`.
    EXPECT_EQ(normalize_path("../../a"), fs::path("a"));
    EXPECT_EQ(normalize_path("/.."), fs::path("/"));
    EXPECT_TRUE(same_path("/x/.", "/x"));
    EXPECT_TRUE(same_path("/x/", "/x"));

    const WorkingCopy wc{{"/w/root"}, {}};
    // `typed` is resolved against `base` and then expressed relative to the root: from
    // `/w/root/layers`, `../routes/` becomes `/w/root/routes` and so `routes`. An absolute `typed`
    // ignores `base`, and the root itself gives an empty string.
    const struct {
        const char* base;
        const char* typed;
        const char* want;
    } cases[] = {
        {"/w/root", "layers/../routes/r.toml", "routes/r.toml"},
        {"/w/root", ".", ""},
        {"/w/root/layers", "a.toml", "layers/a.toml"},
        {"/elsewhere", "/w/root/x/y.toml", "x/y.toml"},
        {"/w/root/layers", "../routes/", "routes"},
    };
    for (const auto& c : cases) EXPECT_EQ(working_copy_relative_path(wc, c.base, c.typed), c.want) << c.typed;
    EXPECT_EQ(error_text([&] { working_copy_relative_path(wc, "/w/root", ".."); }),
              ".. is outside the working copy /w/root");
    // `/w/rootx` begins with the same characters as `/w/root`, so a bare string prefix test would
    // wrongly accept it.
    EXPECT_EQ(error_text([&] { working_copy_relative_path(wc, "/w/root", "../rootx/a.toml"); }),
              "../rootx/a.toml is outside the working copy /w/root");
}

TEST(SpecFileMaps, ScanTakesOnlySpecFiles) {
    TempHome home;
    const fs::path d = home.path() / "tree";
    // The folder does not exist yet; a scan treats that as empty, not as an error.
    EXPECT_TRUE(scan_working_copy(d).empty());
    home.write_file("tree/layers/a.toml", "a");
    home.write_file("tree/layers/deep/b.toml", "b");
    home.write_file("tree/X.TOML", "no");
    home.write_file("tree/.hidden.toml", "no");
    home.write_file("tree/.corvalith/base/c.toml", "no");
    home.write_file("tree/notes.txt", "no");
    // U+0085 is a control character, so this name is left out although its extension is right.
    home.write_file("tree/bad\u0085.toml", "no");
    home.write_file("outside/o.toml", "no");
    fs::create_directory_symlink(home.path() / "outside", d / "linked");
    fs::create_symlink(d / "layers/a.toml", d / "alias.toml");
    EXPECT_EQ(scan_working_copy(d), (SpecFileMap{{"layers/a.toml", "a"}, {"layers/deep/b.toml", "b"}}));
    // The same tree as the base copy of a working copy, listed.
    const fs::path wc = home.path() / "wc";
    fs::create_directories(wc / ".corvalith");
    // Here the scan's starting folder is itself a link and is still read, while the links inside
    // the tree, `linked` and `alias.toml`, are skipped.
    fs::create_directory_symlink(d, wc / ".corvalith/base");
    EXPECT_EQ(scan_base_paths({wc}), (std::vector<std::string>{"layers/a.toml", "layers/deep/b.toml"}));
    EXPECT_TRUE(scan_working_copy(d / "notes.txt").empty());

    // The byte 0xFF cannot occur in valid UTF-8. The whole scan fails instead of leaving the file
    // out, which could otherwise pass for a deletion.
    home.write_file("tree/layers/bad.toml", "\xff");
    const std::string bad =
        "reading " + (d / "layers/bad.toml").string() + ": stream did not contain valid UTF-8";
    EXPECT_EQ(error_text([&] { scan_working_copy(d); }), bad);
    // Listing paths returns no text, yet it still reports unreadable content, naming the file by
    // its path under the base copy.
    EXPECT_EQ(error_text([&] { scan_base_paths({wc}); }),
              "reading " + (wc / ".corvalith/base/layers/bad.toml").string() +
                  ": stream did not contain valid UTF-8");
}

TEST(SpecFileMaps, ChangesCountCanonicalFormAsUnchanged) {
    const std::string reformatted =
        "kind = \"Layer\"\napiVersion = \"v1\"\n[metadata]\nowner = \"team-a\"\nname = \"base\"\n[spec]\n"
        "selector = {}\nagentKind = \"telegraf\"\nprecedence = 10\n[spec.instances.\"inputs.cpu\"]\n";
    // An assertion that stops the test, because the change list below means nothing unless these
    // two texts already count as equal.
    ASSERT_TRUE(same_spec_content("layers/base.toml", reformatted, kLayer));
    // Text that does not parse counts as different and raises no error, so a half-edited file
    // still shows up as a change.
    EXPECT_FALSE(same_spec_content("layers/base.toml", "not toml [", kLayer));

    // Each path plays one role: `a.toml` is edited, `layers/base.toml` is merely reformatted,
    // `z.toml` exists only in the base and `m.toml` only in the working files.
    const SpecFileMap base{{"a.toml", "a"}, {"layers/base.toml", kLayer}, {"z.toml", "z"}};
    const SpecFileMap working{{"a.toml", "a2"}, {"layers/base.toml", reformatted}, {"m.toml", "m"}};
    TempHome home;
    home.write_file("wc/.corvalith/base.json", "{\"revision\": 1}\n");
    for (const auto& [path, text] : base) home.write_file("wc/.corvalith/base/" + path, text);
    for (const auto& [path, text] : working) home.write_file("wc/" + path, text);
    const WorkingCopy wc{{home.path() / "wc"}, {1, std::nullopt}};
    // An empty value marks a deletion, as for `z.toml`. The reformatted layer is absent, which
    // leaves three entries.
    EXPECT_EQ(working_copy_changes(wc),
              (Overlay{{"a.toml", "a2"}, {"m.toml", "m"}, {"z.toml", std::nullopt}}));
    // Counted one file at a time, the same three.
    EXPECT_EQ(count_working_copy_changes(wc), 3u);
}

TEST(SpecFileMaps, PathSelected) {
    using S = std::set<std::string>;
    EXPECT_TRUE(path_selected("x.toml", S{}));
    // An empty entry selects everything, even beside a narrower one such as `layers`.
    EXPECT_TRUE(path_selected("x.toml", S{"", "layers"}));
    EXPECT_TRUE(path_selected("layers", S{"layers"}));
    EXPECT_TRUE(path_selected("layers/a.toml", S{"layers"}));
    // A match has to end at a path separator, so `layers` does not take in `layers2`.
    EXPECT_FALSE(path_selected("layers2/a.toml", S{"layers"}));
    EXPECT_TRUE(path_selected("layers/a.toml", S{"layers/"}));
    // With its trailing slash, the entry selects what lies below `layers` but not the path
    // `layers` itself.
    EXPECT_FALSE(path_selected("layers", S{"layers/"}));
    EXPECT_TRUE(path_selected("//", S{"//"}));
    EXPECT_FALSE(path_selected("a.toml", S{"//"}));
}

}  // namespace
}  // namespace cv::commands
