/*
 * Walks three path-sorted maps in step, like a merge of sorted lists: each round takes the
 * smallest key still ahead, picks up the base, working and server texts under it, and decides that
 * path alone. The result is a set of edits to the working files, so a path that needs none gets no
 * entry. Texts changed on both sides go to `merge_lines3`; its conflicts, and those of a deletion
 * against a change, are listed by path.
 */
#include "cv-commands/workcopy/map_merge.hpp"

#include <fmt/format.h>

#include <string_view>

#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/merge3.hpp"

namespace cv::commands {

namespace {

constexpr std::string_view kOursLabel = "working copy";
constexpr std::string_view kDeletedSection = "# (deleted)\n";

// A file's text as a conflict section: ending with a line feed.
std::string section(std::string_view text) {
    std::string s(text);
    if (s.empty() || s.back() != '\n') s += '\n';
    return s;
}

// The smallest of the current keys of three map walks.
const std::string* smallest(const SpecFileMap& a, SpecFileMap::const_iterator ia, const SpecFileMap& b,
                            SpecFileMap::const_iterator ib, const SpecFileMap& c,
                            SpecFileMap::const_iterator ic) {
    // Stays null once all three walks are at their ends, which ends the caller's loop.
    const std::string* best = nullptr;
    for (auto [map, it] : {std::pair{&a, ia}, std::pair{&b, ib}, std::pair{&c, ic}}) {
        if (it != map->end() && (best == nullptr || it->first < *best)) best = &it->first;
    }
    return best;
}

}  // namespace

MergeOutcome merge_file_maps(const SpecFileMap& base, const SpecFileMap& working, const SpecFileMap& server,
                             std::int64_t revision) {
    MergeOutcome out;
    const std::string theirs_label = fmt::format("r{}", revision);
    auto conflict_text = [&](std::string_view w_section, std::string_view s_section) {
        return fmt::format("<<<<<<< {}\n{}=======\n{}>>>>>>> {}\n", kOursLabel, w_section, s_section,
                           theirs_label);
    };

    auto ib = base.begin(), iw = working.begin(), is = server.begin();
    while (const std::string* key = smallest(base, ib, working, iw, server, is)) {
        const std::string path = *key;
        // A walk moves on only where it stands at this path: a path held by several maps is
        // decided once, and a map without it gives null.
        const std::string* B = ib != base.end() && ib->first == path ? &(ib++)->second : nullptr;
        const std::string* W = iw != working.end() && iw->first == path ? &(iw++)->second : nullptr;
        const std::string* S = is != server.end() && is->first == path ? &(is++)->second : nullptr;

        auto write = [&](std::string text) {
            if (W != nullptr && text == *W) return;
            out.files.insert_or_assign(path, std::move(text));
        };
        auto merge = [&]() {
            // Needs both W and S. Without a base text the base is empty, so two different
            // non-empty additions conflict as wholes.
            LineMerge m = merge_lines3(B ? *B : std::string_view(), *W, *S, kOursLabel, theirs_label);
            if (m.conflicts > 0) out.conflicts.push_back(path);
            write(std::move(m.text));
        };

        if (B == nullptr) {
            if (W == nullptr && S != nullptr) {
                write(*S);
            } else if (W != nullptr && S != nullptr && *W != *S) {
                merge();
            }
            continue;
        }
        // Decided by `same_spec_content`, not by equal bytes: a working text that counts as the
        // same gives way to the server's below, with no line merge.
        const bool w_unchanged = W != nullptr && same_spec_content(path, *W, *B);
        if (W == nullptr) {
            // Where the server's text is gone too or still equals the base, the deletion stands.
            if (S != nullptr && *S != *B) {
                out.conflicts.push_back(path);
                write(conflict_text(kDeletedSection, section(*S)));
            }
        } else if (S == nullptr) {
            if (w_unchanged) {
                out.files.insert_or_assign(path, std::nullopt);
            } else {
                out.conflicts.push_back(path);
                write(conflict_text(section(*W), kDeletedSection));
            }
        } else if (w_unchanged) {
            write(*S);
        } else if (*S != *B && *W != *S) {
            merge();
        }
    }
    return out;
}

}  // namespace cv::commands
