// The write phase of the import commands in a real temporary directory: all files or none, never
// through a link, never outside the root; then the report.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <map>
#include <nlohmann/json.hpp>

#include "cv-commands/cmds/tools/commands.hpp"
#include "cv-spec/import/import_helpers.hpp"
#include "testing/error_text.hpp"
#include "testing/string_writer.hpp"
#include "testing/temp_home.hpp"
#include "testing/tree_checks.hpp"

namespace cv::commands {
namespace {

namespace fs = std::filesystem;
using spec::ImportedLayer;

// Every file and link below `root` with its text or target.
std::map<std::string, std::string> tree(const fs::path& root) {
    // Folders are left out, so the empty folder layers/dir.toml made in the fault test does not
    // appear in its snapshot.
    return testing::list_tree(root, {.folders = false});
}

// Gives each test its own working copy "wc" inside a temporary home, and a context whose output
// lands in `out`. Declaration order matters: root's initializer calls home.path(), so home has to
// come first.
struct WriteFixture : ::testing::Test {
    testing::TempHome home;
    std::string out;
    CommandContext ctx;
    fs::path root = home.path() / "wc";

    WriteFixture() {
        ctx.out = std::make_unique<testing::StringWriter>(out);
        fs::create_directories(root / "layers");
        // The path is relative to home, so this file lies under root. No import names it, and it
        // has to survive them.
        home.write_file("wc/layers/old.toml", "old\n");
    }

    ImportedLayer layer(std::string path, std::string text,
                        std::vector<std::pair<std::string, std::string>> files = {}) {
        ImportedLayer l;
        l.source = "src.conf";
        l.path = std::move(path);
        l.text = std::move(text);
        // These two names are what the table counts as "2 instance(s)" and what the JSON lists.
        l.instances = {"inputs.cpu", "inputs.mem"};
        l.files = std::move(files);
        return l;
    }
};

TEST_F(WriteFixture, WritesEveryFileThenReportsInTableAndJson) {
    // The folders layers/imported, routes and secrets do not exist yet, so the write has to create
    // them.
    ImportedLayer a =
        layer("layers/imported/a.toml", "a\n", {{"routes/r.toml", "r\n"}, {"secrets/s.toml", "s\n"}});
    a.warnings = {"w1", "w2"};
    // Secrets show up in the JSON report only; the table expected below has no line for them.
    a.secrets = {"s"};
    ImportedLayer b = layer("b.toml", "b\n");
    b.instances.clear();
    EXPECT_EQ(write_import_results(ctx, {root}, {a, b}), 0);
    EXPECT_EQ(tree(root), (std::map<std::string, std::string>{{"b.toml", "b\n"},
                                                              {"layers/imported/a.toml", "a\n"},
                                                              {"layers/old.toml", "old\n"},
                                                              {"routes/r.toml", "r\n"},
                                                              {"secrets/s.toml", "s\n"}}));
    EXPECT_EQ(out,
              "src.conf \u2192 layers/imported/a.toml (2 instance(s))\n"
              "  + routes/r.toml\n"
              "  + secrets/s.toml\n"
              "  warning: w1\n"
              "  warning: w2\n"
              "src.conf \u2192 b.toml (0 instance(s))\n");

    // json: the same files (replaced), the six keys, never the text; no layers print an empty list.
    out.clear();
    ctx.output = OutputFormat::json;
    a.text = "a2\n";
    // The files from the first call are still there, so this call has to replace them, and a.toml
    // must then hold the new text.
    EXPECT_EQ(write_import_results(ctx, {root}, {a}), 0);
    EXPECT_EQ(testing::read_whole_file(root / "layers/imported/a.toml"), "a2\n");
    const auto j = nlohmann::json::parse(out);
    EXPECT_EQ(j, nlohmann::json::parse(R"({"items":[{"source":"src.conf","path":"layers/imported/a.toml",
        "instances":["inputs.cpu","inputs.mem"],"files":["routes/r.toml","secrets/s.toml"],"secrets":["s"],
        "warnings":["w1","w2"]}]})"));
    out.clear();
    // With nothing imported, JSON still prints a complete document, while the table form below
    // prints nothing at all.
    EXPECT_EQ(write_import_results(ctx, {root}, {}), 0);
    EXPECT_EQ(out, "{\n  \"items\": []\n}\n");
    ctx.output = OutputFormat::table;
    out.clear();
    EXPECT_EQ(write_import_results(ctx, {root}, {}), 0);
    EXPECT_EQ(out, "");
}

TEST_F(WriteFixture, AnyFaultLeavesTheWorkingCopyUnchanged) {
    // The link leads to a real, existing directory, so a write that followed it would succeed and
    // leave b.toml in home.
    fs::create_directory_symlink(home.path(), root / "linked");
    home.write_file("wc/blocker", "a file where a directory is needed\n");
    fs::create_directories(root / "layers/dir.toml");
    // Taken after the link, the blocking file and the folder are in place, so they count as part
    // of the unchanged state.
    const auto before = tree(root);
    // In the first three cases a good layers/a.toml precedes the faulty layer, so writing files
    // one by one without undoing them would leave it behind. The fourth gives one path two
    // different texts, and the last two name paths outside the root, one of them through a
    // companion file.
    const struct {
        std::vector<ImportedLayer> layers;
        std::string error;
    } cases[] = {
        {{layer("layers/a.toml", "a\n"), layer("linked/b.toml", "b\n")},
         "writing " + (root / "linked/b.toml").string() + ": path goes through a link"},
        {{layer("layers/a.toml", "a\n"), layer("blocker/b.toml", "b\n")},
         (root / "blocker").string() + ": Not a directory"},
        {{layer("layers/a.toml", "a\n"), layer("layers/dir.toml", "b\n")},
         "writing " + (root / "layers/dir.toml").string() + ": Is a directory"},
        {{layer("layers/a.toml", "a\n"), layer("layers/a.toml", "other\n")},
         "layers/a.toml: the import would write two different files to this path"},
        {{layer("layers/a.toml", "a\n", {{"../x.toml", "x\n"}})},
         "invalid spec path \"../x.toml\": the working copy would never read this file"},
        {{layer("/etc/x.toml", "x\n")},
         "invalid spec path \"/etc/x.toml\": the working copy would never read this file"},
    };
    // The cases share one working copy, so each relies on the one before having left nothing
    // behind. A failed import must not print a report either.
    for (const auto& c : cases) {
        EXPECT_EQ(testing::error_text([&] { write_import_results(ctx, {root}, c.layers); }), c.error);
        EXPECT_EQ(tree(root), before) << c.error;
        EXPECT_EQ(out, "");
    }
    // A link at the target itself is refused as well; the same text twice is written once.
    fs::create_symlink(home.path() / "outside.toml", root / "layers/l.toml");
    EXPECT_EQ(
        testing::error_text([&] { write_import_results(ctx, {root}, {layer("layers/l.toml", "l\n")}); }),
        "writing " + (root / "layers/l.toml").string() + ": path goes through a link");
    // The link's target never existed, so a write that followed the link would have created it
    // here.
    EXPECT_FALSE(fs::exists(home.path() / "outside.toml"));
    // The layer and its companion file both name c.toml with equal text, which is accepted; only
    // differing texts for one path are a conflict.
    EXPECT_EQ(write_import_results(ctx, {root}, {layer("c.toml", "c\n", {{"c.toml", "c\n"}})}), 0);
    EXPECT_EQ(testing::read_whole_file(root / "c.toml"), "c\n");
}

}  // namespace
}  // namespace cv::commands
