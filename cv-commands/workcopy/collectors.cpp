/*
 * Turns an overlay, a path-ordered set of changes where a missing text means a deletion, into JSON
 * arrays, and filters and canonicalizes it before it is used. The `*_json_entries` functions only
 * forward to the `*_entry_values` and `file_change_values` builders. The diff list is the status
 * list with one more key per object, so a change to the status objects shows in both.
 */
#include "cv-commands/workcopy/collectors.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/unified_diff.hpp"
#include "cv-spec/rules/check.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

json path_value(const std::string& path, json content) {
    // nlohmann reads a braced list of pairs that each start with a string as an object, not an
    // array.
    return json{{"path", path}, {"content", std::move(content)}};
}

}  // namespace

json diff_json_entries(const Overlay& overlay, const SpecFileMap& base) {
    return diff_entry_values(overlay, base);
}

json status_json_entries(const Overlay& overlay, const SpecFileMap& base) {
    return status_entry_values(overlay, base);
}

json submit_json_entries(const Overlay& overlay) {
    return file_change_values(overlay);
}

std::vector<std::string> relative_filter_paths(std::span<const std::string> paths,
                                               const std::filesystem::path& cwd, const WorkingCopy& wc) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) out.push_back(working_copy_relative_path(wc, cwd, p));
    return out;
}

std::set<std::string> path_filter_set(std::span<const std::string> paths, const WorkingCopy& wc,
                                      const std::filesystem::path& cwd) {
    // The helper takes `cwd` before `wc`, the reverse of this function's order.
    std::vector<std::string> rel = relative_filter_paths(paths, cwd, wc);
    return {std::make_move_iterator(rel.begin()), std::make_move_iterator(rel.end())};
}

Overlay collect_canonical_overlay(Overlay overlay, const std::set<std::string>& selection,
                                  std::map<std::string, std::string> known) {
    Overlay out;
    for (auto& [path, text] : overlay) {
        if (!path_selected(path, selection)) continue;
        // A deletion has no text, so it skips both branches and stays a deletion even if `known`
        // names its path.
        if (const auto found = known.find(path); text && found != known.end()) {
            *text = std::move(found->second);
        } else if (text) {
            spec::CanonicalSpecText canonical = spec::canonicalize_spec_file(path, *text);
            // Any other alternative means no canonical form came back, and the text stays as it
            // was.
            if (std::string* c = std::get_if<std::string>(&canonical)) *text = std::move(*c);
        }
        // The loop runs in key order, so the end is always the right hint.
        out.emplace_hint(out.end(), path, std::move(text));
    }
    return out;
}

json file_change_values(const Overlay& overlay) {
    json out = json::array();
    for (const auto& [path, text] : overlay)
        out.push_back(path_value(path, text ? json(*text) : json(nullptr)));
    return out;
}

json status_entry_values(const Overlay& overlay, const SpecFileMap& base) {
    json out = json::array();
    for (const auto& [path, text] : overlay) {
        out.push_back(json{{"path", path}, {"change", change_kind(base, path, text)}});
    }
    return out;
}

json diff_entry_values(const Overlay& overlay, const SpecFileMap& base) {
    json out = status_entry_values(overlay, base);
    // `out` has one object per change in overlay order, so the iterator and the loop stay in step;
    // skipping an entry in either would attach diffs to wrong paths.
    auto entry = out.begin();
    for (const auto& [path, text] : overlay) {
        const auto [old_text, new_text] = change_texts(base, path, text);
        (*entry)["unified"] = unified_file_diff(path, old_text, new_text);
        ++entry;
    }
    return out;
}

json module_file_values(std::span<const std::pair<std::string, std::string>> files) {
    json out = json::array();
    for (const auto& [path, content] : files) out.push_back(path_value(path, content));
    return out;
}

}  // namespace cv::commands
