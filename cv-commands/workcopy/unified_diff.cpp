/*
 * Turns line diffs into text for people, either as hunks for one file or as a summary over many.
 * Both paths start from `diff_lines` and walk its runs, which the code takes to alternate between
 * equal and change runs. The hunk path groups nearby changes by run index and leaves the line
 * ranges and context to `append_hunk`. The summary prints no hunks: it counts lines per file and
 * indexes every change run by its trimmed text, so that a replacement made in several files shows
 * up once with its file count.
 */
#include "cv-commands/workcopy/unified_diff.hpp"

#include <fmt/format.h>

#include <cstdint>
#include <map>
#include <set>
#include <vector>

#include "cv-commands/workcopy/line_diff.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

// Also sets, doubled, how close two changes must be to share a hunk, so the contexts of
// neighbouring hunks cannot overlap.
constexpr std::size_t kContext = 3;

// "{first}" for one line, else "{first},{length}"; an empty range names the line before it.
std::string range_text(std::size_t start, std::size_t length) {
    // `start` counts from zero and the header from one: start 4 with length 1 gives "5".
    if (length == 1) {
        return fmt::format("{}", start + 1);
    }
    // The zero-based start of an empty range is already the one-based number of the line before
    // it, so nothing is added: start 4 gives "4,0", and the top of the file gives "0,0".
    if (length == 0) {
        return fmt::format("{},0", start);
    }
    return fmt::format("{},{}", start + 1, length);
}

void append_line(std::string& out, char tag, std::string_view line) {
    out += tag;
    out += line;
    // The line feed comes first because the line brings none; without it the marker would be glued
    // to the text.
    if (!has_line_terminator(line)) {
        out += "\n\\ No newline at end of file\n";
    }
}

// Appends one hunk: runs[first..last] are change runs (with the equal runs between them); the
// equal runs just outside give up to three lines of context each.
void append_hunk(std::string& out, const LineDiff& diff, std::size_t first, std::size_t last) {
    const std::vector<DiffRun>& runs = diff.runs;
    // The run before a change run is an equal one, as long on the new side as on the old, so one
    // count serves both sides. A change at the very start of the file has no such run and gets no
    // context.
    const std::size_t before = first > 0 ? std::min(kContext, runs[first - 1].old_len) : 0;
    const std::size_t after = last + 1 < runs.size() ? std::min(kContext, runs[last + 1].old_len) : 0;
    const DiffRun& head = runs[first];
    const DiffRun& tail = runs[last];
    // Cannot wrap below zero, since `before` is at most the length of the equal run that ends
    // here. With 3 lines of context on each side, a change of 2 old lines at 10 into 1 new line at
    // 12 spans old 7 to 15 and new 9 to 16, giving "@@ -8,8 +10,7 @@".
    const std::size_t old_start = head.old_start - before;
    const std::size_t new_start = head.new_start - before;
    const std::size_t old_end = tail.old_start + tail.old_len + after;
    const std::size_t new_end = tail.new_start + tail.new_len + after;
    out += fmt::format("@@ -{} +{} @@\n", range_text(old_start, old_end - old_start),
                       range_text(new_start, new_end - new_start));
    for (std::size_t i = old_start; i < head.old_start; ++i) {
        append_line(out, ' ', diff.old_lines[i]);
    }
    for (std::size_t r = first; r <= last; ++r) {
        const DiffRun& run = runs[r];
        // An equal run between two changes of the hunk is printed whole, because the ranges in the
        // header count all its lines.
        if (run.kind == RunKind::equal) {
            for (std::size_t i = 0; i < run.old_len; ++i) {
                append_line(out, ' ', diff.old_lines[run.old_start + i]);
            }
            continue;
        }
        for (std::size_t i = 0; i < run.old_len; ++i) {
            append_line(out, '-', diff.old_lines[run.old_start + i]);
        }
        for (std::size_t i = 0; i < run.new_len; ++i) {
            append_line(out, '+', diff.new_lines[run.new_start + i]);
        }
    }
    for (std::size_t i = 0; i < after; ++i) {
        append_line(out, ' ', diff.old_lines[tail.old_start + tail.old_len + i]);
    }
}

// The removed and added lines of one change run, each without trailing white space.
struct Replacement {
    std::vector<std::string> removed;
    std::vector<std::string> added;
    // Makes the struct usable as a map key: the removed lines are compared first, then the added
    // ones, which is also the order the summary lists them in.
    auto operator<=>(const Replacement&) const = default;
};

}  // namespace

std::pair<std::string_view, std::string_view> change_texts(const SpecFileMap& base, const std::string& path,
                                                           const std::optional<std::string>& entry) {
    const auto it = base.find(path);
    return {it != base.end() ? std::string_view(it->second) : std::string_view(),
            entry ? std::string_view(*entry) : std::string_view()};
}

std::string unified_file_diff(std::string_view path, std::string_view old_text, std::string_view new_text) {
    const LineDiff diff = diff_lines(old_text, new_text);
    const std::vector<DiffRun>& runs = diff.runs;
    std::string out;
    std::size_t r = 0;
    while (r < runs.size()) {
        if (runs[r].kind == RunKind::equal) {
            ++r;
            continue;
        }
        // A hunk runs on while the unchanged stretch to the next change is at most twice the context.
        std::size_t last = r;
        // A gap of 6 equal lines would be filled by 3 lines of context from each side, so the
        // changes join; a gap of 7 starts a new hunk. Stepping by two lands on the next change
        // run, and the bound keeps an equal run at the end of the file from extending the hunk.
        while (last + 2 < runs.size() && runs[last + 1].old_len <= 2 * kContext) {
            last += 2;
        }
        // Written only once a change is found, so equal texts give an empty result, and later
        // hunks do not repeat the headers.
        if (out.empty()) {
            out += fmt::format("--- a/{}\n+++ b/{}\n", path, path);
        }
        append_hunk(out, diff, r, last);
        r = last + 1;
    }
    return out;
}

std::string render_diff_summary(const SpecFileMap& base, const Overlay& changes) {
    // A set of paths per replacement, so one that occurs twice in the same file still counts as
    // one file.
    std::map<Replacement, std::set<std::string>> index;
    std::vector<std::string> file_lines;
    for (const auto& [path, text] : changes) {
        const auto [old_text, new_text] = change_texts(base, path, text);
        const LineDiff diff = diff_lines(old_text, new_text);
        std::uint32_t inserted = 0;
        std::uint32_t deleted = 0;
        for (const DiffRun& run : diff.runs) {
            if (run.kind == RunKind::equal) {
                continue;
            }
            Replacement key;
            for (std::size_t i = 0; i < run.old_len; ++i) {
                ++deleted;
                // Trimming drops the line terminator too, so lines that differ only in their
                // endings match across files and the output below can add its own line feed. The
                // key holds its own strings because the index outlives this pass's diff.
                key.removed.emplace_back(trim_unicode_end(diff.old_lines[run.old_start + i]));
            }
            for (std::size_t i = 0; i < run.new_len; ++i) {
                ++inserted;
                key.added.emplace_back(trim_unicode_end(diff.new_lines[run.new_start + i]));
            }
            index[std::move(key)].insert(path);
        }
        // A missing text is tested first, so a deletion is labelled as such even when the base
        // lacks the path.
        const char* suffix = !text ? " (deleted)" : !base.contains(path) ? " (added)" : "";
        file_lines.push_back(fmt::format(" {} | +{} -{}{}", path, inserted, deleted, suffix));
    }
    std::string out;
    for (std::size_t i = 0; i < file_lines.size(); ++i) {
        out += file_lines[i];
        out += '\n';
    }
    // Counts the entries given, including one whose text equals the base and shows "+0 -0".
    out += fmt::format(" {} file(s) changed\n", changes.size());
    bool heading = false;
    for (const auto& [key, paths] : index) {
        if (paths.size() < 2) {
            continue;
        }
        // Held back until a replacement with two or more files turns up, so the heading never
        // stands over an empty list.
        if (!heading) {
            out += "repeated replacements:\n";
            heading = true;
        }
        out += fmt::format(" {} files:\n", paths.size());
        for (const std::string& line : key.removed) {
            out += fmt::format("   -{}\n", line);
        }
        for (const std::string& line : key.added) {
            out += fmt::format("   +{}\n", line);
        }
    }
    return out;
}

}  // namespace cv::commands
