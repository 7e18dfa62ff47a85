/*
 * Merges by line numbers of the base: each side is diffed against it into hunks, and one sweep
 * over both hunk lists joins those that overlap or touch into regions. For each region both sides'
 * versions are built over the same base window and compared, and the base lines between regions
 * are copied through. Lines are views into the caller's texts, so those texts must outlive any
 * lines or hunks taken from them; only the merged text is a copy.
 */
#include "cv-commands/workcopy/merge3.hpp"

#include <algorithm>

#include "cv-commands/workcopy/line_diff.hpp"

namespace cv::commands {

namespace {

using Lines = std::vector<std::string_view>;

// Ends the output with a line feed unless it is empty or ends with one already.
void terminate(std::string& out) {
    if (!out.empty() && out.back() != '\n') out += '\n';
}

void append_lines(std::string& out, std::span<const std::string_view> lines) {
    for (std::string_view l : lines) out += l;
}

bool ends_with_lf(std::string_view s) {
    return !s.empty() && s.back() == '\n';
}

}  // namespace

std::vector<std::string_view> split_lf_lines(std::string_view text) {
    Lines out;
    std::size_t pos = 0;
    while (pos < text.size()) {
        const std::size_t lf = text.find('\n', pos);
        const std::size_t end = lf == std::string_view::npos ? text.size() : lf + 1;
        out.push_back(text.substr(pos, end - pos));
        pos = end;
    }
    return out;
}

std::vector<SideHunk> side_hunks(std::span<const std::string_view> base,
                                 std::span<const std::string_view> side) {
    std::vector<SideHunk> out;
    for (const DiffRun& run : diff_line_lists(base, side)) {
        if (run.kind == RunKind::equal) continue;
        const auto lines = side.subspan(run.new_start, run.new_len);
        // A run that starts where the last hunk ends has no equal line before it. Base lines [2,
        // 4) deleted and then lines inserted at 4 become the one hunk [2, 4) with the inserted
        // lines.
        if (!out.empty() && out.back().end == run.old_start) {
            out.back().end = run.old_start + run.old_len;
            out.back().lines.insert(out.back().lines.end(), lines.begin(), lines.end());
            continue;
        }
        out.push_back({run.old_start, run.old_start + run.old_len, Lines(lines.begin(), lines.end())});
    }
    return out;
}

std::vector<std::string_view> apply_side_hunks(std::span<const std::string_view> base, std::size_t start,
                                               std::size_t end, std::span<const SideHunk> hunks) {
    Lines out;
    std::size_t cursor = start;
    for (const SideHunk& h : hunks) {
        // Copies the base lines up to the hunk, then skips those it replaces; a hunk with start
        // equal to end only inserts. Hunks out of order would make this range run backwards.
        out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(cursor),
                   base.begin() + static_cast<std::ptrdiff_t>(h.start));
        out.insert(out.end(), h.lines.begin(), h.lines.end());
        cursor = h.end;
    }
    out.insert(out.end(), base.begin() + static_cast<std::ptrdiff_t>(cursor),
               base.begin() + static_cast<std::ptrdiff_t>(end));
    return out;
}

LineMerge merge_lines3(std::string_view base, std::string_view ours, std::string_view theirs,
                       std::string_view ours_label, std::string_view theirs_label) {
    // These shortcuts return a side byte for byte, so its final line feed, or the lack of one, is
    // kept without the rule at the end.
    if (ours == theirs || theirs == base) return {std::string(ours), 0};
    if (ours == base) return {std::string(theirs), 0};

    const Lines b = split_lf_lines(base);
    const std::vector<SideHunk> o = side_hunks(b, split_lf_lines(ours));
    const std::vector<SideHunk> t = side_hunks(b, split_lf_lines(theirs));

    LineMerge result;
    std::string& out = result.text;
    out.reserve(std::max({base.size(), ours.size(), theirs.size()}) + 64);
    std::size_t cursor = 0, io = 0, it = 0;
    while (io < o.size() || it < t.size()) {
        const bool ours_opens = it == t.size() || (io < o.size() && o[io].start <= t[it].start);
        const std::size_t start = ours_opens ? o[io].start : t[it].start;
        std::size_t end = ours_opens ? o[io].end : t[it].end;
        const std::size_t o_from = io, t_from = it;
        // Each hunk taken may move `end` far enough to reach one of the other side, so both lists
        // are tried until neither gives more. With ours [1, 3) and [5, 6) and theirs [3, 5), the
        // first pass reaches 5 and the second takes [5, 6): the region is [1, 6).
        for (bool took = true; took;) {
            took = false;
            for (; io < o.size() && o[io].start <= end; ++io, took = true) end = std::max(end, o[io].end);
            for (; it < t.size() && t[it].start <= end; ++it, took = true) end = std::max(end, t[it].end);
        }
        append_lines(out, std::span(b).subspan(cursor, start - cursor));
        terminate(out);

        const std::span<const SideHunk> oh(o.data() + o_from, io - o_from);
        const std::span<const SideHunk> th(t.data() + t_from, it - t_from);
        const Lines ours_region = apply_side_hunks(b, start, end, oh);
        const Lines theirs_region = apply_side_hunks(b, start, end, th);
        if (th.empty() || ours_region == theirs_region) {
            append_lines(out, ours_region);
        } else if (oh.empty()) {
            append_lines(out, theirs_region);
        } else {
            out += "<<<<<<< ";
            out += ours_label;
            out += '\n';
            append_lines(out, ours_region);
            // A region's last line may be the text's last and lack its line feed; the marker would
            // then run on from it.
            terminate(out);
            out += "=======\n";
            append_lines(out, theirs_region);
            terminate(out);
            out += ">>>>>>> ";
            out += theirs_label;
            out += '\n';
            ++result.conflicts;
        }
        terminate(out);
        cursor = end;
    }
    append_lines(out, std::span(b).subspan(cursor));
    terminate(out);

    // Takes back the line feed that `terminate` added. Base "a\nb\nc", ours "x\nb\nc" and theirs
    // "a\nb\ny" build "x\nb\ny\n", returned as "x\nb\ny".
    if (!ends_with_lf(base) && !ends_with_lf(ours) && !ends_with_lf(theirs) && result.conflicts == 0 &&
        ends_with_lf(out)) {
        out.pop_back();
    }
    return result;
}

}  // namespace cv::commands
