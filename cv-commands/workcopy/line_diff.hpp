// Line-by-line difference of two texts: a minimal diff by Myers' algorithm, gathered into runs of
// equal, deleted, inserted and replaced lines. The unified diff and the three-way merge both stand
// on it.
#pragma once

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <vector>

namespace cv::commands {

// The lines of a text, each with its own terminator: LF, CR LF or a lone CR. A non-empty piece after
// the last terminator is a last line without one. An empty text has no lines. The views point into
// `text`.
std::vector<std::string_view> split_lines(std::string_view text);

// Whether a line (as `split_lines` cuts it) ends with a terminator.
bool has_line_terminator(std::string_view line) noexcept;

enum class RunKind : std::uint8_t { equal, remove, insert, replace };

// One run of a line diff: a range of the old lines and a range of the new lines, indexes from 0.
// `remove` has an empty new range (its start is where the lines went), `insert` an empty old range.
struct DiffRun {
    RunKind kind = RunKind::equal;
    std::size_t old_start = 0;
    std::size_t old_len = 0;
    std::size_t new_start = 0;
    std::size_t new_len = 0;
    bool operator==(const DiffRun&) const = default;
};

// The lines of both texts and the runs between them, in text order. The old ranges cover the old
// lines once, the new ranges the new lines once; two equal runs never follow each other, nor do
// two change runs. The line views point into the texts given to `diff_lines`.
struct LineDiff {
    std::vector<std::string_view> old_lines;
    std::vector<std::string_view> new_lines;
    std::vector<DiffRun> runs;
};

// The runs of a minimal diff of two line lists, lines compared by their bytes. No time limit: the
// result is always complete.
std::vector<DiffRun> diff_line_lists(std::span<const std::string_view> old_lines,
                                     std::span<const std::string_view> new_lines);

// The line diff of two texts. The result's views point into `old_text` and `new_text`, which must
// outlive it.
LineDiff diff_lines(std::string_view old_text, std::string_view new_text);

}  // namespace cv::commands
