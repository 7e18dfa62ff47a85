// Three-way line merge: two versions of a text edited independently from a common base, merged
// region by region, with a conflict block where both changed the same or touching lines
// differently. Only a line feed ends a line here; a carriage return is part of its line.
#pragma once

#include <cstddef>
#include <span>
#include <string>
#include <string_view>
#include <vector>

namespace cv::commands {

// One side's change against the base: base lines [start, end) replaced by `lines`.
struct SideHunk {
    std::size_t start = 0;
    std::size_t end = 0;
    std::vector<std::string_view> lines;
};

struct LineMerge {
    std::string text;
    std::size_t conflicts = 0;
};

// The lines of a text, each with its line feed; only the last may lack one.
std::vector<std::string_view> split_lf_lines(std::string_view text);

// The changes of `side` against `base` from a minimal line diff, in base order; changes that no
// unchanged line separates form one hunk.
std::vector<SideHunk> side_hunks(std::span<const std::string_view> base,
                                 std::span<const std::string_view> side);

// Base lines [start, end) with `hunks` (inside that window, in order) applied.
std::vector<std::string_view> apply_side_hunks(std::span<const std::string_view> base, std::size_t start,
                                               std::size_t end, std::span<const SideHunk> hunks);

// Merges `ours` and `theirs` against `base`. Conflict blocks are
// "<<<<<<< {ours_label}\n{ours}=======\n{theirs}>>>>>>> {theirs_label}\n", each section ending in a
// line feed. The result keeps a missing final line feed only when no input has one and nothing
// conflicts.
LineMerge merge_lines3(std::string_view base, std::string_view ours, std::string_view theirs,
                       std::string_view ours_label, std::string_view theirs_label);

}  // namespace cv::commands
