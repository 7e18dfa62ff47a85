#include "cv-commands/workcopy/line_diff.hpp"

#include <algorithm>
#include <cstdint>
#include <unordered_map>
#include <utility>

namespace cv::commands {

namespace {

using Id = std::uint32_t;

// Index pairs of equal lines, ascending in both coordinates.
using Matches = std::vector<std::pair<std::size_t, std::size_t>>;

// Myers' linear-space algorithm over two id sequences: finds a middle snake of an optimal path and
// recurses on both sides of it. Matched positions are appended to `out` in ascending order.
class Myers {
  public:
    Myers(std::span<const Id> a, std::span<const Id> b, Matches& out)
        : a_(a),
          b_(b),
          out_(out),
          offset_(static_cast<std::ptrdiff_t>(a.size() + b.size()) + 1),
          forward_(static_cast<std::size_t>(2 * offset_ + 1), 0),
          backward_(static_cast<std::size_t>(2 * offset_ + 1), 0) {}

    void run() { compare(0, a_.size(), 0, b_.size()); }

  private:
    struct Snake {
        std::size_t x = 0, y = 0, u = 0, v = 0;  // from (x, y) to (u, v), all equal lines
    };

    void compare(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) {
        // Equal lines at the start and at the end need no search.
        while (a_lo < a_hi && b_lo < b_hi && a_[a_lo] == b_[b_lo]) {
            out_.emplace_back(a_lo++, b_lo++);
        }
        std::size_t tail = 0;
        while (a_lo < a_hi - tail && b_lo < b_hi - tail && a_[a_hi - tail - 1] == b_[b_hi - tail - 1]) {
            ++tail;
        }
        a_hi -= tail;
        b_hi -= tail;
        if (a_lo < a_hi && b_lo < b_hi) {
            // Both sides differ at both ends, so at least two edits remain and each half has fewer.
            const Snake s = middle_snake(a_lo, a_hi, b_lo, b_hi);
            compare(a_lo, s.x, b_lo, s.y);
            for (std::size_t i = 0; i < s.u - s.x; ++i) {
                out_.emplace_back(s.x + i, s.y + i);
            }
            compare(s.u, a_hi, s.v, b_hi);
        }
        for (std::size_t i = 0; i < tail; ++i) {
            out_.emplace_back(a_hi + i, b_hi + i);
        }
    }

    Snake middle_snake(std::size_t a_lo, std::size_t a_hi, std::size_t b_lo, std::size_t b_hi) {
        const auto n = static_cast<std::ptrdiff_t>(a_hi - a_lo);
        const auto m = static_cast<std::ptrdiff_t>(b_hi - b_lo);
        const std::ptrdiff_t delta = n - m;
        const bool odd = (delta & 1) != 0;
        const std::ptrdiff_t max_d = (n + m + 1) / 2;
        // forward_[k]: furthest x on diagonal k = x - y from the start; backward_[k]: furthest
        // distance walked back from the end on the reversed diagonal k.
        auto fwd = [&](std::ptrdiff_t k) -> std::ptrdiff_t& {
            return forward_[static_cast<std::size_t>(k + offset_)];
        };
        auto bwd = [&](std::ptrdiff_t k) -> std::ptrdiff_t& {
            return backward_[static_cast<std::size_t>(k + offset_)];
        };
        auto a_at = [&](std::ptrdiff_t i) { return a_[a_lo + static_cast<std::size_t>(i)]; };
        auto b_at = [&](std::ptrdiff_t i) { return b_[b_lo + static_cast<std::size_t>(i)]; };
        fwd(1) = 0;
        bwd(1) = 0;
        for (std::ptrdiff_t d = 0; d <= max_d; ++d) {
            for (std::ptrdiff_t k = -d; k <= d; k += 2) {
                std::ptrdiff_t x =
                    (k == -d || (k != d && fwd(k - 1) < fwd(k + 1))) ? fwd(k + 1) : fwd(k - 1) + 1;
                std::ptrdiff_t y = x - k;
                const std::ptrdiff_t x0 = x, y0 = y;
                while (x < n && y < m && a_at(x) == b_at(y)) {
                    ++x;
                    ++y;
                }
                fwd(k) = x;
                const std::ptrdiff_t rk = delta - k;
                if (odd && rk >= -(d - 1) && rk <= d - 1 && x + bwd(rk) >= n) {
                    return Snake{a_lo + static_cast<std::size_t>(x0), b_lo + static_cast<std::size_t>(y0),
                                 a_lo + static_cast<std::size_t>(x), b_lo + static_cast<std::size_t>(y)};
                }
            }
            for (std::ptrdiff_t k = -d; k <= d; k += 2) {
                std::ptrdiff_t x =
                    (k == -d || (k != d && bwd(k - 1) < bwd(k + 1))) ? bwd(k + 1) : bwd(k - 1) + 1;
                std::ptrdiff_t y = x - k;
                const std::ptrdiff_t x0 = x, y0 = y;
                while (x < n && y < m && a_at(n - x - 1) == b_at(m - y - 1)) {
                    ++x;
                    ++y;
                }
                bwd(k) = x;
                const std::ptrdiff_t fk = delta - k;
                if (!odd && fk >= -d && fk <= d && x + fwd(fk) >= n) {
                    return Snake{
                        a_lo + static_cast<std::size_t>(n - x), b_lo + static_cast<std::size_t>(m - y),
                        a_lo + static_cast<std::size_t>(n - x0), b_lo + static_cast<std::size_t>(m - y0)};
                }
            }
        }
        return Snake{a_lo, b_lo, a_lo, b_lo};  // not reached: the paths always meet by max_d
    }

    std::span<const Id> a_;
    std::span<const Id> b_;
    Matches& out_;
    std::ptrdiff_t offset_;
    std::vector<std::ptrdiff_t> forward_;
    std::vector<std::ptrdiff_t> backward_;
};

void push_change(std::vector<DiffRun>& runs, std::size_t old_start, std::size_t old_len,
                 std::size_t new_start, std::size_t new_len) {
    if (old_len == 0 && new_len == 0) {
        return;
    }
    const RunKind kind = old_len == 0 ? RunKind::insert : new_len == 0 ? RunKind::remove : RunKind::replace;
    runs.push_back(DiffRun{kind, old_start, old_len, new_start, new_len});
}

// Runs from the ascending list of matched line pairs.
std::vector<DiffRun> runs_from_matches(const Matches& matches, std::size_t old_size, std::size_t new_size) {
    std::vector<DiffRun> runs;
    std::size_t old_pos = 0;
    std::size_t new_pos = 0;
    for (const auto& [i, j] : matches) {
        if (i > old_pos || j > new_pos) {
            push_change(runs, old_pos, i - old_pos, new_pos, j - new_pos);
        } else if (!runs.empty() && runs.back().kind == RunKind::equal) {
            ++runs.back().old_len;
            ++runs.back().new_len;
            old_pos = i + 1;
            new_pos = j + 1;
            continue;
        }
        runs.push_back(DiffRun{RunKind::equal, i, 1, j, 1});
        old_pos = i + 1;
        new_pos = j + 1;
    }
    push_change(runs, old_pos, old_size - old_pos, new_pos, new_size - new_pos);
    return runs;
}

}  // namespace

std::vector<std::string_view> split_lines(std::string_view text) {
    std::vector<std::string_view> lines;
    std::size_t start = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        if (text[i] == '\n' || text[i] == '\r') {
            if (text[i] == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
                ++i;
            }
            lines.push_back(text.substr(start, i + 1 - start));
            start = i + 1;
        }
    }
    if (start < text.size()) {
        lines.push_back(text.substr(start));
    }
    return lines;
}

bool has_line_terminator(std::string_view line) noexcept {
    return !line.empty() && (line.back() == '\n' || line.back() == '\r');
}

std::vector<DiffRun> diff_line_lists(std::span<const std::string_view> old_lines,
                                     std::span<const std::string_view> new_lines) {
    // Lines become small ids so that the search compares integers.
    std::unordered_map<std::string_view, Id> ids;
    ids.reserve(old_lines.size() + new_lines.size());
    std::vector<std::pair<std::size_t, std::size_t>> counts;  // per id: occurrences in old, in new
    auto intern = [&](std::string_view line) {
        const auto [it, added] = ids.try_emplace(line, static_cast<Id>(counts.size()));
        if (added) {
            counts.emplace_back(0, 0);
        }
        return it->second;
    };
    std::vector<Id> old_ids;
    std::vector<Id> new_ids;
    old_ids.reserve(old_lines.size());
    new_ids.reserve(new_lines.size());
    for (std::string_view line : old_lines) {
        old_ids.push_back(intern(line));
        ++counts[old_ids.back()].first;
    }
    for (std::string_view line : new_lines) {
        new_ids.push_back(intern(line));
        ++counts[new_ids.back()].second;
    }

    // A line found on one side only can never be matched: leave it out of the search, which keeps
    // the result minimal and makes the search much cheaper on files with scattered edits.
    std::vector<Id> old_kept;
    std::vector<Id> new_kept;
    std::vector<std::size_t> old_index;
    std::vector<std::size_t> new_index;
    for (std::size_t i = 0; i < old_ids.size(); ++i) {
        if (counts[old_ids[i]].second != 0) {
            old_kept.push_back(old_ids[i]);
            old_index.push_back(i);
        }
    }
    for (std::size_t j = 0; j < new_ids.size(); ++j) {
        if (counts[new_ids[j]].first != 0) {
            new_kept.push_back(new_ids[j]);
            new_index.push_back(j);
        }
    }

    Matches matches;
    Myers(old_kept, new_kept, matches).run();
    for (auto& [i, j] : matches) {
        i = old_index[i];
        j = new_index[j];
    }
    return runs_from_matches(matches, old_lines.size(), new_lines.size());
}

LineDiff diff_lines(std::string_view old_text, std::string_view new_text) {
    LineDiff diff;
    diff.old_lines = split_lines(old_text);
    diff.new_lines = split_lines(new_text);
    diff.runs = diff_line_lists(diff.old_lines, diff.new_lines);
    return diff;
}

}  // namespace cv::commands
