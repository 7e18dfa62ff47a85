/*
 * Checks how comments are lifted out of TOML source text and attached to the paths of the items
 * they belong to. Most tests pass their text through `scan`, which runs the scanner under test and
 * then parses the same text with toml++, so a path the scanner invents fails in whichever test
 * produced it. Lines above an item land in `before`, a comment after a value in `inline_`, and
 * lines with nothing after them in `end_lines`. Some tests also hand these to
 * `canonical_spec_text` to see where the comments come out again.
 */
#include "cv-spec/text/comments.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "cv-spec/tests/spec_corpus.hpp"
#include "cv-spec/text/canonical.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace {

using cv::spec::CarriedComments;
using cv::spec::carry_source_comments;
using cv::spec::CommentPath;
using Lines = std::vector<std::string>;
using cv::spec::samples::corpus;
using nlohmann::json;
using namespace cv::spec;

// Whether `path` names an item of the document as the TOML reader sees it (array elements by
// their decimal index).
bool reader_has_path(const toml::table& doc, const CommentPath& path) {
    // Walks one segment at a time, so an empty path stops at the root and counts as found.
    const toml::node* node = &doc;
    for (const auto& seg : path) {
        if (const auto* t = node->as_table()) {
            node = t->get(seg);
        } else if (const auto* a = node->as_array()) {
            // Builds the index digit by digit: "12" gives 1, then 1 * 10 + 2 = 12. A segment with
            // any other character cannot name an array element.
            std::size_t i = 0;
            for (char c : seg) {
                if (c < '0' || c > '9') return false;
                i = i * 10 + static_cast<std::size_t>(c - '0');
            }
            node = a->get(i);
        } else {
            return false;
        }
        // One check covers both lookups, since toml++ returns null for a missing key as well as
        // for an index past the end.
        if (node == nullptr) return false;
    }
    return true;
}

// Scans `text` and checks that every recorded path is one the TOML reader knows.
CarriedComments scan(const std::string& text) {
    // The text must be valid TOML, because `toml::parse` throws otherwise. Tests with broken text
    // therefore call `carry_source_comments` directly.
    const CarriedComments c = carry_source_comments(text);
    const toml::table doc = toml::parse(text);
    for (const auto& [path, lines] : c.before) {
        // The message is built only on failure, and an empty path never fails, so `path.back()`
        // always has an element to read.
        EXPECT_TRUE(reader_has_path(doc, path)) << "before-path not in document: " << path.back();
    }
    for (const auto& [path, line] : c.inline_) {
        EXPECT_TRUE(reader_has_path(doc, path)) << "inline path not in document: " << path.back();
    }
    return c;
}

TEST(Comments, LinesBeforeKeysAndTables) {
    const CarriedComments c = scan(R"(# top of the file
#
apiVersion = "corvalith/v1"   # the version
kind = "Layer"

[metadata]   # header comments are not carried
name = "web"
   # owner comes next

# second paragraph
owner = "platform"
# belongs to the spec table

[spec]
precedence = 10
)");
    // A bare `#` counts as a comment line and is kept, so the spacing inside a comment block
    // survives.
    EXPECT_EQ(c.before.at({"apiVersion"}), (Lines{"# top of the file", "#"}));
    EXPECT_EQ(c.inline_.at({"apiVersion"}), "# the version");
    // The indent is trimmed and the blank line between the two paragraphs is not recorded, so both
    // end up in one list for `owner`.
    EXPECT_EQ(c.before.at({"metadata", "owner"}), (Lines{"# owner comes next", "# second paragraph"}));
    EXPECT_EQ(c.before.at({"spec"}), (Lines{"# belongs to the spec table"}));
    EXPECT_EQ(c.before.size(), 3u);
    // Only the comment after `apiVersion` may be here. A count of 2 would mean that the one after
    // the `[metadata]` header had been carried too.
    EXPECT_EQ(c.inline_.size(), 1u);
    EXPECT_TRUE(c.end_lines.empty());
}

// Each `[[...]]` header adds an element, and its index becomes a path segment. Nested arrays count
// afresh inside each parent element, so the first check of the second stage is
// `stages/1/checks/0`, not `checks/1`.
TEST(Comments, ArraysOfTablesAreCountedPerParentElement) {
    const CarriedComments c = scan(R"([spec]
# first case
[[spec.cases]]
name = "a"
# second case
[[spec.cases]]
name = "b"  # named b
[[spec.stages]]
# inner first
[[spec.stages.checks]]
x = 1
[[spec.stages]]
# inner of the second stage
[[spec.stages.checks]]
x = 2
# below the second stage's check
[spec.stages.checks.opts]
y = 3
)");
    EXPECT_EQ(c.before.at({"spec", "cases", "0"}), (Lines{"# first case"}));
    EXPECT_EQ(c.before.at({"spec", "cases", "1"}), (Lines{"# second case"}));
    EXPECT_EQ(c.inline_.at({"spec", "cases", "1", "name"}), "# named b");
    EXPECT_EQ(c.before.at({"spec", "stages", "0", "checks", "0"}), (Lines{"# inner first"}));
    EXPECT_EQ(c.before.at({"spec", "stages", "1", "checks", "0"}), (Lines{"# inner of the second stage"}));
    // A plain header that passes through arrays means their latest elements, here stage 1 and its
    // check 0, so the path carries both indexes although the header shows none.
    EXPECT_EQ(c.before.at({"spec", "stages", "1", "checks", "0", "opts"}),
              (Lines{"# below the second stage's check"}));
}

// A `#` inside a string, array or inline table must not be taken for the comment after the value.
// The scanner has to find where each value really ends, including the date whose two halves are
// separated by a space.
TEST(Comments, ValuesAreSkippedWhole) {
    const CarriedComments c = scan(R"(a = "# not a comment"  # real one
b = 'also # not'
c = """
# inside a multi-line string
"""  # after the string
d = '''
# literal inside
'''
e = [
  1, # inside an array
  # a whole line inside an array
  2,
]  # after the array
f = { x = "#", y = [1, 2] }  # after the inline table
g.h."i.j" = 1  # dotted
"k\u00e9y" = 2
'lit key' = 3
dt = 1979-05-27 07:32:00  # after a date
# the end
#  of the file
)");
    EXPECT_EQ(c.inline_.at({"a"}), "# real one");
    EXPECT_EQ(c.inline_.count({"b"}), 0u);
    EXPECT_EQ(c.inline_.at({"c"}), "# after the string");
    EXPECT_EQ(c.inline_.at({"e"}), "# after the array");
    EXPECT_EQ(c.inline_.at({"f"}), "# after the inline table");
    EXPECT_EQ(c.inline_.at({"g", "h", "i.j"}), "# dotted");
    EXPECT_EQ(c.inline_.at({"dt"}), "# after a date");
    // Nothing from inside the multi-line strings or the array may leak out as a line above the
    // next key. The comments within the array are dropped altogether.
    EXPECT_TRUE(c.before.empty());
    // Only the outer blanks are trimmed; the two spaces after the second `#` stay.
    EXPECT_EQ(c.end_lines, (Lines{"# the end", "#  of the file"}));
    // The keys above have no comments, so their paths would not show up there. Here the escaped
    // key must be recorded decoded, as the two UTF-8 bytes of é, to match what toml++ reports.
    const CarriedComments keys = scan("# above\n\"k\\u00e9y\" = 2\n# lit\n'lit key' = 3\n");
    EXPECT_EQ(keys.before.at({"k\xC3\xA9y"}), (Lines{"# above"}));
    EXPECT_EQ(keys.before.at({"lit key"}), (Lines{"# lit"}));
}

TEST(Comments, DottedKeysGiveLinesAboveToTheirFirstKey) {
    const CarriedComments c = scan(
        "[spec]\n# the start page\nbrowser . startUrl = \"https://x\"  # start\n# the locale\nbrowser.locale "
        "= "
        "\"de\"\n");
    // Both dotted keys start with `browser`, so their lines gather under that table in source
    // order, while a comment after a value keeps the full path down to `startUrl`.
    EXPECT_EQ(c.before.at({"spec", "browser"}), (Lines{"# the start page", "# the locale"}));
    EXPECT_EQ(c.inline_.at({"spec", "browser", "startUrl"}), "# start");
    // Whether the dotted table ends up inline or as a section, its comments are written.
    const std::string inline_form = "kind = \"Layer\"\n[spec]\n# who\nselector.matchLabels = { a = \"b\" }\n";
    // The Layer form writes `selector` as an inline table, so its comment goes above that key,
    // inside `[spec]`.
    EXPECT_EQ(canonical_spec_text(parse_spec_text(inline_form), SpecKind::Layer, scan(inline_form)),
              "kind = \"Layer\"\n\n[spec]\n# who\nselector = { matchLabels = { a = \"b\" } }\n");
    const std::string section_form = "kind = \"Test\"\n[spec]\n# where\nbrowser.locale = \"de\"\n";
    // The Test form turns `browser` into a section of its own, so the same kind of comment has to
    // move above the `[spec.browser]` header.
    EXPECT_EQ(canonical_spec_text(parse_spec_text(section_form), SpecKind::Test, scan(section_form)),
              "kind = \"Test\"\n\n# where\n[spec.browser]\nlocale = \"de\"\n");
}

TEST(Comments, WindowsLineEndsAndByteOrderMark) {
    // The three leading bytes are the UTF-8 byte order mark. Neither they nor a carriage return
    // may end up in a recorded line.
    const CarriedComments c = scan("\xEF\xBB\xBF# top\r\na = 1 # one\r\n\r\n# end\r\n");
    EXPECT_EQ(c.before.at({"a"}), (Lines{"# top"}));
    EXPECT_EQ(c.inline_.at({"a"}), "# one");
    EXPECT_EQ(c.end_lines, (Lines{"# end"}));
}

// The result is all or nothing: in `# c` followed by a lone `key`, the comment is read before the
// text goes wrong, yet nothing is returned.
TEST(Comments, TextItCannotFollowGivesNothing) {
    for (const std::string text :
         {"a = ", "[unterminated\n# c\n", "# c\nkey\n", "a = [1, 2\n# c\n", "\"open = 1\n"}) {
        EXPECT_TRUE(carry_source_comments(text).empty()) << text;
    }
}

TEST(Comments, CommentLinesAreTrimmed) {
    // Trimming covers more than ASCII: the last line ends in a no-break space and an em space,
    // both of which must go.
    EXPECT_EQ(carry_source_comments("  # one \r\n\n\t#\n# two\xC2\xA0\xE2\x80\x83").end_lines,
              (Lines{"# one", "#", "# two"}));
    EXPECT_TRUE(carry_source_comments("").empty());
    EXPECT_TRUE(carry_source_comments("\n\r\n").empty());
}

// A comment line put at any line boundary of a corpus file is recorded under a path the TOML
// reader knows (or at the end, or stays inside a multi-line string), and the canonical text with
// the carried comments still reads back to the same value.
TEST(Comments, CommentsAtEveryLineAreRecorded) {
    for (const auto& file : corpus) {
        SCOPED_TRACE(std::string(spec_kind_name(file.kind)));
        std::size_t pos = 0;
        // The bound is `<=` so that a file ending in a newline also gets a mark after its last
        // line, where `pos` equals the size.
        for (int n = 0; pos <= file.text.size(); ++n) {
            const std::string mark = "# mark " + std::to_string(n);
            // The mark is indented by two spaces but is looked up without them, so the search also
            // depends on trimming.
            const std::string text = file.text.substr(0, pos) + "  " + mark + "\n" + file.text.substr(pos);
            const json value = parse_spec_text(text);
            const CarriedComments comments = scan(text);
            const std::string out = canonical_spec_text(value, file.kind, comments);
            // Compares with the value of the marked text, not of the original file, because a mark
            // that falls inside a multi-line string changes the value.
            EXPECT_EQ(parse_spec_text(out).dump(), value.dump());
            const CommentPath* at = nullptr;
            for (const auto& [path, lines] : comments.before) {
                if (std::find(lines.begin(), lines.end(), mark) != lines.end()) at = &path;
            }
            const bool at_end = std::find(comments.end_lines.begin(), comments.end_lines.end(), mark) !=
                                comments.end_lines.end();
            // The mark has no characters that JSON escapes, so a plain search in the dump finds
            // it.
            const bool in_string = value.dump().find(mark) != std::string::npos;
            EXPECT_TRUE(at != nullptr || at_end || in_string) << text;
            if (at_end) {
                // A comment at the end has no item to be written with, so it is looked for in the
                // output separately, as the end of a line.
                EXPECT_NE(out.find(mark + "\n"), std::string::npos);
            }
            const std::size_t next = file.text.find('\n', pos);
            if (next == std::string::npos) break;
            pos = next + 1;
        }
    }
}

}  // namespace
