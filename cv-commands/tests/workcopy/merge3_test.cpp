// The three-way line merge and the file-map merge of `rebase`.
#include "cv-commands/workcopy/merge3.hpp"

#include <gtest/gtest.h>

#include <random>

#include "cv-commands/workcopy/map_merge.hpp"

namespace cv::commands {
namespace {

// Lines from words: "a b c" -> "a\nb\nc\n".
std::string L(std::string_view words) {
    std::string out;
    std::size_t pos = 0;
    // The bound includes the end, so an empty text takes one pass that adds nothing. For "a b" the
    // passes start at 0 and 2, then pos becomes 4 and the loop ends.
    while (pos <= words.size()) {
        auto sp = words.find(' ', pos);
        if (sp == std::string_view::npos) sp = words.size();
        // An empty word is skipped, so doubled or trailing spaces add no blank lines.
        if (sp > pos) out += std::string(words.substr(pos, sp - pos)) + "\n";
        pos = sp + 1;
    }
    return out;
}

// The labels have to match what the merges are given: "working copy" and "r8" are passed to
// merge_lines3 below, and merge_file_maps derives its own from revision 8.
const std::string O = "<<<<<<< working copy\n", S = "=======\n", C = ">>>>>>> r8\n";

TEST(MergeLines3, Cases) {
    // Edits merge cleanly only with an unchanged base line between them: in the first case b
    // separates A and C, in the second A and B touch and become one conflict. An insertion at the
    // edge of the other side's change conflicts too, as in the third, where theirs shows "b x"
    // whole. A side that deleted its lines leaves its half empty. Inside a conflict, a last line
    // without a line feed gets one, so that the next marker starts its own line.
    const struct {
        std::string base, ours, theirs, want;
        std::size_t conflicts;
    } cases[] = {
        {L("a b c"), L("A b c"), L("a b C"), L("A b C"), 0},
        {L("a b c"), L("A b c"), L("a B c"), O + L("A b") + S + L("a B") + C + L("c"), 1},
        {L("a b c"), L("a B c"), L("a b x c"), L("a") + O + L("B") + S + L("b x") + C + L("c"), 1},
        {L("a b c d e"), L("a X c d e"), L("a b c Y e"), L("a X c Y e"), 0},
        {L("a b c d e f"), L("a c d e F"), L("a c d e f"), L("a c d e F"), 0},
        {L("a b c"), L("a c"), L("a B c"), L("a") + O + S + L("B") + C + L("c"), 1},
        {L("a b"), L("x a b"), L("y a b"), O + L("x") + S + L("y") + C + L("a b"), 1},
        {"a\nb\nc", "x\nb\nc", "a\nb\nz", "x\nb\nz", 0},
        {L("a b c"), "a\nb\nc", L("x b c"), L("x b c"), 0},
        {"", "one\n", "two", O + "one\n" + S + "two\n" + C, 1},
        {"a", "b", "c", O + "b\n" + S + "c\n" + C, 1},
        // Shortcuts keep a missing final line feed.
        {L("a"), "b", "b", "b", 0},
        {L("a"), "b", L("a"), "b", 0},
        // Carriage returns stay with their lines; markers end in a line feed alone.
        {"a\r\nb\r\nc\r\n", "A\r\nb\r\nc\r\n", "a\r\nb\r\nC\r\n", "A\r\nb\r\nC\r\n", 0},
        {"a\r\n", "b\r\n", "c\r\n", O + "b\r\n" + S + "c\r\n" + C, 1},
    };
    for (const auto& c : cases) {
        const LineMerge m = merge_lines3(c.base, c.ours, c.theirs, "working copy", "r8");
        EXPECT_EQ(m.text, c.want) << c.base << "|" << c.ours << "|" << c.theirs;
        EXPECT_EQ(m.conflicts, c.conflicts) << c.base << "|" << c.ours << "|" << c.theirs;
    }
}

// With random small texts: an unchanged side gives the other side exactly, a conflict result ends
// with a line feed, and a clean result merged again with theirs stays as it is.
TEST(MergeLines3, RandomEditsKeepBothSides) {
    // The fixed seed makes a failing round repeatable.
    std::mt19937 rng(7);
    auto random_text = [&](std::size_t n) {
        std::string s;
        // Just three different lines, so texts repeat them often and the line matching has many
        // equal choices to resolve.
        for (std::size_t i = 0; i < n; ++i) s += std::string(1, static_cast<char>('a' + rng() % 3)) + "\n";
        return s;
    };
    for (int round = 0; round < 300; ++round) {
        // Each text has 0 to 11 lines, so empty texts come up as well.
        const std::string base = random_text(rng() % 12);
        const std::string ours = random_text(rng() % 12);
        const LineMerge same = merge_lines3(base, ours, base, "o", "t");
        EXPECT_EQ(same.text, ours);
        const LineMerge mirrored = merge_lines3(base, base, ours, "o", "t");
        EXPECT_EQ(mirrored.text, ours);
        const std::string theirs = random_text(rng() % 12);
        const LineMerge m = merge_lines3(base, ours, theirs, "o", "t");
        if (m.conflicts > 0) {
            EXPECT_EQ(m.text.back(), '\n');
        }
        // Taking ours' result as the new base, theirs' changes are all in: merging again is stable.
        if (m.conflicts == 0) {
            // The base passed here is still the original one; the merged text takes the place of
            // ours. Theirs' changes then stand on both sides and must neither be applied twice nor
            // conflict.
            EXPECT_EQ(merge_lines3(base, m.text, theirs, "o", "t").text, m.text);
        }
    }
}

TEST(SideHunks, OperationsWithoutEqualRunBetweenFold) {
    // The hunks hold string views, so the texts stay in named variables that outlive them.
    const std::string base_text = L("a b c d"), side_text = L("a X d e");
    const auto base = split_lf_lines(base_text);
    const auto side = split_lf_lines(side_text);
    const auto hunks = side_hunks(base, side);
    ASSERT_EQ(hunks.size(), 2u);
    EXPECT_EQ(hunks[0].start, 1u);
    EXPECT_EQ(hunks[0].end, 3u);
    EXPECT_EQ(hunks[0].lines, (std::vector<std::string_view>{"X\n"}));
    // An empty range is a pure insertion before that index; 4 is the end of the base.
    EXPECT_EQ(hunks[1].start, 4u);
    EXPECT_EQ(hunks[1].end, 4u);
    // Applying the hunks over the whole base must give the side back, including the insertion that
    // sits right at the end of the range.
    EXPECT_EQ(apply_side_hunks(base, 0, 4, hunks), side);
}

TEST(MergeFileMaps, DecisionTable) {
    const std::string layer =
        "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"l\"\nowner = \"o\"\n\n[spec]\n"
        "precedence = 10\nagentKind = \"telegraf\"\nselector = {}\n\n[spec.instances]\n\"inputs.cpu\" = {}\n";
    // The texts tell the sides apart: b is the base, w the working copy, s the server. A name
    // absent from a map is a file that side does not have.
    const SpecFileMap base{
        {"both-same.toml", "b\n"},
        {"del-local-changed-server.toml", "b\n"},
        {"del-local.toml", "b\n"},
        {"del-server.toml", "b\n"},
        {"changed-local-del-server.toml", "b\n"},
        {"merge.toml", L("a b c")},
        {"server-only-change.toml", "b\n"},
        {"local-only-change.toml", "b\n"},
        {"gone-everywhere.toml", "b\n"},
    };
    const SpecFileMap working{
        {"both-same.toml", "b\n"},
        {"del-server.toml", "b\n"},
        {"changed-local-del-server.toml", "w"},
        {"merge.toml", L("A b c")},
        {"server-only-change.toml", "b\n"},
        {"local-only-change.toml", "w\n"},
        {"local-new.toml", "n\n"},
        {"added-both.toml", "one\n"},
        {"added-both-same.toml", "same\n"},
    };
    const SpecFileMap server{
        {"both-same.toml", "b\n"},          {"del-local-changed-server.toml", "s"},
        {"del-local.toml", "b\n"},          {"merge.toml", L("a b C")},
        {"server-only-change.toml", "s\n"}, {"local-only-change.toml", "b\n"},
        {"server-new.toml", "new\n"},       {"added-both.toml", "two\n"},
        {"added-both-same.toml", "same\n"},
    };
    const MergeOutcome m = merge_file_maps(base, working, server, 8);
    // The outcome lists just what has to change in the working copy, with nullopt for a file to
    // remove. Names that need nothing are absent: a local-only change, a new local file, a file
    // deleted locally that the server left alone, or the same text added on both sides. Where one
    // side deleted a file the other changed, a "# (deleted)" line stands in for the missing text.
    EXPECT_EQ(m.files, (Overlay{
                           {"added-both.toml", O + "one\n" + S + "two\n" + C},
                           {"changed-local-del-server.toml", O + "w\n" + S + "# (deleted)\n" + C},
                           {"del-local-changed-server.toml", O + "# (deleted)\n" + S + "s\n" + C},
                           {"del-server.toml", std::nullopt},
                           {"merge.toml", L("A b C")},
                           {"server-new.toml", "new\n"},
                           {"server-only-change.toml", "s\n"},
                       }));
    // A clean line merge such as "merge.toml" is in the files but not among the conflicts.
    EXPECT_EQ(m.conflicts, (std::vector<std::string>{"added-both.toml", "changed-local-del-server.toml",
                                                     "del-local-changed-server.toml"}));

    // A local file differing from its base only in layout counts as unchanged: the server's text
    // replaces it even when the server did not change the file.
    const std::string reformatted =
        "kind = \"Layer\"\napiVersion = \"v1\"\n[metadata]\nowner = \"o\"\nname = \"l\"\n[spec]\n"
        "selector = {}\nagentKind = \"telegraf\"\nprecedence = 10\n[spec.instances.\"inputs.cpu\"]\n";
    // The server's text equals the base here, so a comparison by bytes would see a local-only
    // change and list nothing, as for "local-only-change.toml" above. Key order, blank lines and
    // an inline table written as a header are the sole differences, so the file is listed with the
    // server's text.
    const MergeOutcome r = merge_file_maps({{"layers/l.toml", layer}}, {{"layers/l.toml", reformatted}},
                                           {{"layers/l.toml", layer}}, 8);
    EXPECT_EQ(r.files, (Overlay{{"layers/l.toml", layer}}));
}

}  // namespace
}  // namespace cv::commands
