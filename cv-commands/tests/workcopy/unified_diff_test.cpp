/*
 * Pins down the line diff and the texts shown to users: the runs that diff_lines returns, the
 * unified diff of one file, and the summary over a set of changed files. Fixed cases state the
 * exact runs or the exact output, so a change of one byte in a header or marker fails them. A
 * randomized test covers what must hold for other inputs, with a separately written
 * longest-common-subsequence table as the measure of a minimal diff. The numbered helper builds
 * the long texts, whose line content equals the line number, so that hunk positions can be read
 * straight off the expected text.
 */
#include "cv-commands/workcopy/unified_diff.hpp"

#include <gtest/gtest.h>

#include <random>
#include <string>
#include <vector>

#include "cv-commands/workcopy/line_diff.hpp"

namespace cv::commands {
namespace {

// "1\n" .. "{n}\n", with the lines whose 1-based numbers are in `changed` given an "x" suffix.
std::string numbered(int n, std::vector<int> changed = {}) {
    std::string out;
    for (int i = 1; i <= n; ++i) {
        out += std::to_string(i);
        // A linear search, so `changed` needs no order and numbers outside 1..n have no effect;
        // numbered(3, {2}) gives "1\n2x\n3\n".
        if (std::find(changed.begin(), changed.end(), i) != changed.end()) {
            out += "x";
        }
        out += '\n';
    }
    return out;
}

// LF, CR and CR LF each end a line, and the terminator is kept, so joining the pieces gives the
// input back. A terminator at the very end starts no further empty line.
TEST(SplitLines, TerminatorsStayWithTheirLines) {
    using V = std::vector<std::string_view>;
    EXPECT_EQ(split_lines(""), V{});
    EXPECT_EQ(split_lines("a\n"), V{"a\n"});
    EXPECT_EQ(split_lines("a\nb"), (V{"a\n", "b"}));
    // The second CR follows a finished line and so forms a line of its own; in the next case CR
    // followed by LF is one terminator, not two.
    EXPECT_EQ(split_lines("a\r\rb"), (V{"a\r", "\r", "b"}));
    EXPECT_EQ(split_lines("a\r\nb\n\r\n"), (V{"a\r\n", "b\n", "\r\n"}));
    EXPECT_EQ(split_lines("\n\n"), (V{"\n", "\n"}));
}

// The numbers of a run are old start, old length, new start, new length, with 0-based line
// indexes. A side without lines still carries its position: removing "b" below gives new start 1
// with length 0.
TEST(DiffLines, RunsOfEachKind) {
    using R = std::vector<DiffRun>;
    EXPECT_EQ(diff_lines("", "").runs, R{});
    EXPECT_EQ(diff_lines("a\nb\n", "a\nb\n").runs, (R{{RunKind::equal, 0, 2, 0, 2}}));
    EXPECT_EQ(diff_lines("", "a\nb\n").runs, (R{{RunKind::insert, 0, 0, 0, 2}}));
    EXPECT_EQ(diff_lines("a\n", "a").runs, (R{{RunKind::replace, 0, 1, 0, 1}}));
    EXPECT_EQ(diff_lines("a\nb\nc\n", "a\nc\n").runs,
              (R{{RunKind::equal, 0, 1, 0, 1}, {RunKind::remove, 1, 1, 1, 0}, {RunKind::equal, 2, 1, 1, 1}}));
    EXPECT_EQ(
        diff_lines("a\nb\nc\n", "a\nX\nY\nc\n").runs,
        (R{{RunKind::equal, 0, 1, 0, 1}, {RunKind::replace, 1, 1, 1, 2}, {RunKind::equal, 2, 1, 3, 1}}));
    // Lines differing only in their terminator are different lines.
    EXPECT_EQ(diff_lines("a\r\nb\n", "a\nb\n").runs,
              (R{{RunKind::replace, 0, 1, 0, 1}, {RunKind::equal, 1, 1, 1, 1}}));
}

// Length of a longest common subsequence, by the textbook table.
std::size_t lcs_length(const std::vector<std::string_view>& a, const std::vector<std::string_view>& b) {
    // t[i][j] is the answer for the first i lines of `a` and the first j of `b`. Row 0 and column
    // 0 stay zero, since an empty side shares nothing.
    std::vector<std::vector<std::size_t>> t(a.size() + 1, std::vector<std::size_t>(b.size() + 1, 0));
    for (std::size_t i = 1; i <= a.size(); ++i) {
        for (std::size_t j = 1; j <= b.size(); ++j) {
            // Equal lines extend the best answer without both of them; otherwise the better result
            // of dropping one side's last line is kept. For a, b, c against a, c the final cell is
            // 2.
            t[i][j] = a[i - 1] == b[j - 1] ? t[i - 1][j - 1] + 1 : std::max(t[i - 1][j], t[i][j - 1]);
        }
    }
    return t[a.size()][b.size()];
}

TEST(DiffLines, MinimalAndWellFormedOnRandomTexts) {
    // The fixed seed makes each run test the same texts, so a failure can be repeated.
    std::mt19937 rng(12345);
    // The piece "a" has no terminator and merges with whatever follows: "a" then "b\n" is the
    // single line "ab\n". At the end of a text it gives a last line without a newline.
    const char* alphabet[] = {"a\n", "b\n", "c\n", "d\n", "a", "e\r\n", "\n"};
    for (int round = 0; round < 2000; ++round) {
        std::string old_text;
        std::string new_text;
        const int old_len = static_cast<int>(rng() % 14);
        const int new_len = static_cast<int>(rng() % 14);
        const std::size_t letters = 2 + rng() % 5;  // few letters give many repeats
        for (int i = 0; i < old_len; ++i) old_text += alphabet[rng() % letters];
        for (int i = 0; i < new_len; ++i) new_text += alphabet[rng() % letters];
        const LineDiff diff = diff_lines(old_text, new_text);
        // The texts are random, so a failed check would say little without them; PrintToString
        // shows the line terminators as escapes.
        SCOPED_TRACE(::testing::Message() << "old=" << ::testing::PrintToString(old_text)
                                          << " new=" << ::testing::PrintToString(new_text));
        // The first line on each side that no run has covered yet. Each run must start exactly
        // there, which rules out gaps and overlaps, and the size checks after the loop rule out a
        // missing tail.
        std::size_t old_pos = 0;
        std::size_t new_pos = 0;
        std::size_t equal_lines = 0;
        for (std::size_t r = 0; r < diff.runs.size(); ++r) {
            const DiffRun& run = diff.runs[r];
            ASSERT_EQ(run.old_start, old_pos);
            ASSERT_EQ(run.new_start, new_pos);
            ASSERT_TRUE(run.old_len + run.new_len > 0);
            if (r > 0) {
                // Runs alternate between equal and change.
                ASSERT_NE(run.kind == RunKind::equal, diff.runs[r - 1].kind == RunKind::equal);
            }
            switch (run.kind) {
                case RunKind::equal:
                    ASSERT_EQ(run.old_len, run.new_len);
                    for (std::size_t i = 0; i < run.old_len; ++i) {
                        ASSERT_EQ(diff.old_lines[run.old_start + i], diff.new_lines[run.new_start + i]);
                    }
                    equal_lines += run.old_len;
                    break;
                case RunKind::remove:
                    ASSERT_EQ(run.new_len, 0u);
                    break;
                case RunKind::insert:
                    ASSERT_EQ(run.old_len, 0u);
                    break;
                // Because runs must alternate, removed lines next to inserted ones have to arrive
                // as this one kind.
                case RunKind::replace:
                    ASSERT_TRUE(run.old_len > 0 && run.new_len > 0);
                    break;
            }
            old_pos += run.old_len;
            new_pos += run.new_len;
        }
        ASSERT_EQ(old_pos, diff.old_lines.size());
        ASSERT_EQ(new_pos, diff.new_lines.size());
        // Equal runs pair lines in rising order on both sides, so they form a common subsequence.
        // If it is as long as the longest one, no diff can remove and insert fewer lines.
        ASSERT_EQ(equal_lines, lcs_length(diff.old_lines, diff.new_lines));
    }
}

TEST(DiffLines, LargeFileWithScatteredEdits) {
    std::vector<int> changed;
    for (int i = 1; i <= 10000; i += 997) changed.push_back(i);
    const std::string old_text = numbered(10000);
    const std::string new_text = numbered(10000, changed);
    const LineDiff diff = diff_lines(old_text, new_text);
    std::size_t replaced = 0;
    for (const DiffRun& run : diff.runs) {
        if (run.kind != RunKind::equal) {
            EXPECT_EQ(run.kind, RunKind::replace);
            replaced += run.old_len;
        }
    }
    EXPECT_EQ(replaced, changed.size());
}

struct UnifiedCase {
    const char* name;
    std::string old_text;
    std::string new_text;
    // The whole output; for equal texts it is empty, without even the two header lines.
    std::string expected;
};

TEST(UnifiedFileDiff, ExactText) {
    const std::string head = "--- a/spec/x.toml\n+++ b/spec/x.toml\n";
    const std::vector<UnifiedCase> cases = {
        {"identical", "a\nb\n", "a\nb\n", ""},
        {"both empty", "", "", ""},
        {"added file", "", "x\ny\n", head + "@@ -0,0 +1,2 @@\n+x\n+y\n"},
        {"deleted file", "x\n", "", head + "@@ -1 +0,0 @@\n-x\n"},
        {"newline dropped at end", "a\n", "a", head + "@@ -1 +1 @@\n-a\n+a\n\\ No newline at end of file\n"},
        {"newline added at end", "a", "a\n", head + "@@ -1 +1 @@\n-a\n\\ No newline at end of file\n+a\n"},
        {"neither side ends with a newline", "a\nb\nc", "a\nB\nc",
         head + "@@ -1,3 +1,3 @@\n a\n-b\n+B\n c\n\\ No newline at end of file\n"},
        {"insertion between lines", "a\nb\n", "a\nx\nb\n", head + "@@ -1,2 +1,3 @@\n a\n+x\n b\n"},
        {"context cut at three lines", numbered(10), numbered(10, {5}),
         head + "@@ -2,7 +2,7 @@\n 2\n 3\n 4\n-5\n+5x\n 6\n 7\n 8\n"},
        {"six unchanged lines join the hunks", numbered(14), numbered(14, {2, 9}),
         head + "@@ -1,12 +1,12 @@\n 1\n-2\n+2x\n 3\n 4\n 5\n 6\n 7\n 8\n-9\n+9x\n 10\n 11\n 12\n"},
        {"seven unchanged lines split the hunks", numbered(14), numbered(14, {2, 10}),
         head + "@@ -1,5 +1,5 @@\n 1\n-2\n+2x\n 3\n 4\n 5\n@@ -7,7 +7,7 @@\n 7\n 8\n 9\n-10\n+10x\n 11\n "
                "12\n 13\n"},
        {"CR LF to LF", "a\r\nb\r\n", "a\nb\r\n", head + "@@ -1,2 +1,2 @@\n-a\r\n+a\n b\r\n"},
        {"lone CR lines need no marker", "a\rb\r", "a\rc\r", head + "@@ -1,2 +1,2 @@\n a\r-b\r+c\r"},
        {"replace many with one", "k\na\nb\nc\n", "k\nz\n", head + "@@ -1,4 +1,2 @@\n k\n-a\n-b\n-c\n+z\n"},
    };
    for (const UnifiedCase& c : cases) {
        EXPECT_EQ(unified_file_diff("spec/x.toml", c.old_text, c.new_text), c.expected) << c.name;
    }
}

TEST(RenderDiffSummary, NoChanges) {
    EXPECT_EQ(render_diff_summary({}, {}), " 0 file(s) changed\n");
    // A file listed among the changes is counted even when its text equals the base.
    EXPECT_EQ(render_diff_summary({{"a.toml", "x\n"}}, {{"a.toml", "x\n"}}),
              " a.toml | +0 -0\n 1 file(s) changed\n");
}

TEST(RenderDiffSummary, CountsSuffixesAndRepeatedReplacements) {
    const SpecFileMap base = {
        {"a.toml", "k = 1\nm\nk = 1\n"},
        {"b.toml", "k = 1\nq\n"},
        {"d.toml", "gone\n"},
        {"e.toml", "p\n"},
        {"f.toml", "p\n"},
        {"g.toml", "once\n"},
    };
    const Overlay changes = {
        {"a.toml", "k = 2\nm\nk = 2\n"},  // the same replacement twice in one file
        {"b.toml", "k = 2\nq\nz\n"},      // and once here, with a pure insertion
        {"c.toml", "z\n"},                // added: the same insertion
        {"d.toml", std::nullopt},         // deleted
        {"e.toml", "p\r\n"},              // LF to CR LF
        {"f.toml", "p \t\n"},             // trailing blanks
        {"g.toml", "twice\n"},            // a replacement found in one file only
    };
    // Repeats are counted by file, not by occurrence: the k replacement occurs three times but in
    // two files. The edits of e.toml and f.toml differ only in line end and trailing blanks, yet
    // fall into one group shown as -p and +p. What occurs in one file only, as in d.toml and
    // g.toml, is not listed.
    EXPECT_EQ(render_diff_summary(base, changes),
              " a.toml | +2 -2\n"
              " b.toml | +2 -1\n"
              " c.toml | +1 -0 (added)\n"
              " d.toml | +0 -1 (deleted)\n"
              " e.toml | +1 -1\n"
              " f.toml | +1 -1\n"
              " g.toml | +1 -1\n"
              " 7 file(s) changed\n"
              "repeated replacements:\n"
              " 2 files:\n"
              "   +z\n"
              " 2 files:\n"
              "   -k = 1\n"
              "   +k = 2\n"
              " 2 files:\n"
              "   -p\n"
              "   +p\n");
}

}  // namespace
}  // namespace cv::commands
