#include "cv-spec/comments.hpp"

#include <gtest/gtest.h>
#include <toml++/toml.h>

#include <string>

namespace {

using cv::spec::CarriedComments;
using cv::spec::carry_source_comments;
using cv::spec::comment_lines;
using cv::spec::CommentPath;
using Lines = std::vector<std::string>;

// Whether `path` names an item of the document as the TOML reader sees it (array elements by
// their decimal index).
bool reader_has_path(const toml::table& doc, const CommentPath& path) {
    const toml::node* node = &doc;
    for (const auto& seg : path) {
        if (const auto* t = node->as_table()) {
            node = t->get(seg);
        } else if (const auto* a = node->as_array()) {
            std::size_t i = 0;
            for (char c : seg) {
                if (c < '0' || c > '9') return false;
                i = i * 10 + static_cast<std::size_t>(c - '0');
            }
            node = a->get(i);
        } else {
            return false;
        }
        if (node == nullptr) return false;
    }
    return true;
}

// Scans `text` and checks that every recorded path is one the TOML reader knows.
CarriedComments scan(const std::string& text) {
    const CarriedComments c = carry_source_comments(text);
    const toml::table doc = toml::parse(text);
    for (const auto& [path, lines] : c.before) {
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
    EXPECT_EQ(c.before.at({"apiVersion"}), (Lines{"# top of the file", "#"}));
    EXPECT_EQ(c.inline_.at({"apiVersion"}), "# the version");
    EXPECT_EQ(c.before.at({"metadata", "owner"}), (Lines{"# owner comes next", "# second paragraph"}));
    EXPECT_EQ(c.before.at({"spec"}), (Lines{"# belongs to the spec table"}));
    EXPECT_EQ(c.before.size(), 3u);
    EXPECT_EQ(c.inline_.size(), 1u);
    EXPECT_TRUE(c.end_lines.empty());
}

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
    EXPECT_EQ(c.before.at({"spec", "stages", "1", "checks", "0", "opts"}),
              (Lines{"# below the second stage's check"}));
}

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
    EXPECT_TRUE(c.before.empty());
    EXPECT_EQ(c.end_lines, (Lines{"# the end", "#  of the file"}));
    const CarriedComments keys = scan("# above\n\"k\\u00e9y\" = 2\n# lit\n'lit key' = 3\n");
    EXPECT_EQ(keys.before.at({"k\xC3\xA9y"}), (Lines{"# above"}));
    EXPECT_EQ(keys.before.at({"lit key"}), (Lines{"# lit"}));
}

TEST(Comments, DottedKeysGiveTheirCommentsToTheLeaf) {
    const CarriedComments c = scan("[spec]\n# the start page\nbrowser . startUrl = \"https://x\"\n");
    EXPECT_EQ(c.before.at({"spec", "browser", "startUrl"}), (Lines{"# the start page"}));
}

TEST(Comments, WindowsLineEndsAndByteOrderMark) {
    const CarriedComments c = scan("\xEF\xBB\xBF# top\r\na = 1 # one\r\n\r\n# end\r\n");
    EXPECT_EQ(c.before.at({"a"}), (Lines{"# top"}));
    EXPECT_EQ(c.inline_.at({"a"}), "# one");
    EXPECT_EQ(c.end_lines, (Lines{"# end"}));
}

TEST(Comments, TextItCannotFollowGivesNothing) {
    for (const std::string text :
         {"a = ", "[unterminated\n# c\n", "# c\nkey\n", "a = [1, 2\n# c\n", "\"open = 1\n"}) {
        EXPECT_TRUE(carry_source_comments(text).empty()) << text;
    }
}

TEST(Comments, CommentLines) {
    EXPECT_EQ(comment_lines("  # one \r\n\n\tnot a comment\n#\n\xE2\x80\x83# two\xC2\xA0"),
              (Lines{"# one", "#", "# two"}));
    EXPECT_TRUE(comment_lines("").empty());
    EXPECT_TRUE(comment_lines("\n\n").empty());
}

}  // namespace
