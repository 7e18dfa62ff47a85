/*
 * Gathers lists for the command handlers from overlays, reply records and spec entries. Path
 * arguments are first made relative to the working copy, and the set made of them has the type
 * that collect_canonical_overlay takes as its selection. Record walks skip entries whose member is
 * missing or of the wrong type, so their results can be shorter than the input, while the walks
 * over typed spans give one result per entry. Results own their strings and do not point into the
 * inputs.
 */
#include "cv-commands/views/collectors.hpp"

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-spec/rules/check.hpp"

namespace cv::commands {

using nlohmann::json;

json diff_json_entries(const Overlay& overlay, const SpecFileMap& base) {
    return diff_entry_values(overlay, base);
}

json status_json_entries(const Overlay& overlay, const SpecFileMap& base) {
    return status_entry_values(overlay, base);
}

// Takes no base, unlike the two above: a submitted entry carries the new content and not a
// comparison.
json submit_json_entries(const Overlay& overlay) {
    return file_change_values(overlay);
}

// Gives one result per argument in the same order, so duplicates stay; path_filter_set is the
// variant that drops them.
std::vector<std::string> relative_filter_paths(std::span<const std::string> paths,
                                               const std::filesystem::path& cwd, const WorkingCopy& wc) {
    std::vector<std::string> out;
    out.reserve(paths.size());
    for (const std::string& p : paths) out.push_back(working_copy_relative_path(wc, cwd, p));
    return out;
}

// Takes `wc` before `cwd`, the reverse of relative_filter_paths. The strings are moved into the
// set, so `rel` must not be read after that.
std::set<std::string> path_filter_set(std::span<const std::string> paths, const WorkingCopy& wc,
                                      const std::filesystem::path& cwd) {
    std::vector<std::string> rel = relative_filter_paths(paths, cwd, wc);
    return {std::make_move_iterator(rel.begin()), std::make_move_iterator(rel.end())};
}

// Takes the overlay by value because the texts are moved out of it; a caller that still needs its
// own must pass a copy.
Overlay collect_canonical_overlay(Overlay overlay, const std::set<std::string>& selection) {
    Overlay out;
    for (auto& [path, text] : overlay) {
        if (!path_selected(path, selection)) continue;
        // An empty text marks a deletion. It skips canonicalization, which would need a text to
        // read, and is carried over as empty.
        if (text) {
            spec::CanonicalSpecText canonical = spec::canonicalize_spec_file(path, *text);
            // Any other alternative of the variant means there is no canonical text, and the file
            // keeps its own.
            if (std::string* c = std::get_if<std::string>(&canonical)) *text = std::move(*c);
        }
        // The source is walked in path order, so each new entry belongs at the end and the hint
        // spares a search.
        out.emplace_hint(out.end(), path, std::move(text));
    }
    return out;
}

std::vector<std::string> host_agent_kinds(const Record& agents) {
    std::vector<std::string> out;
    for (const Record a : agents.elements()) {
        if (const auto kind = a["kind"].string()) out.emplace_back(*kind);
    }
    return out;
}

std::vector<Record> filter_items_by_kind(const Record& agents, std::string_view kind) {
    std::vector<Record> out;
    for (const Record a : agents.elements()) {
        // The comparison is on an optional: a record without a string `kind` does not match, even
        // when the wanted kind is empty.
        if (a["kind"].string() == kind) out.push_back(a);
    }
    return out;
}

std::vector<std::string> collect_bundle_matches(const Record& items, core::AgentKind kind) {
    std::vector<std::string> out;
    for (const Record b : items.elements()) {
        // A bundle that yields no version for this kind is skipped, so an empty list means that
        // none matched.
        if (auto v = agent_kind_version(core::agent_kind_name(kind), b)) out.push_back(std::move(*v));
    }
    return out;
}

std::vector<std::string> format_notify_targets(std::span<const spec::SuiteNotify> notify) {
    std::vector<std::string> out;
    out.reserve(notify.size());
    for (const spec::SuiteNotify& n : notify) {
        out.push_back(std::string(spec::suite_notify_kind_name(n.kind)) + ":" + n.url);
    }
    return out;
}

std::vector<std::string> format_matrix_entries(const std::map<std::string, std::vector<json>>& matrix) {
    return key_values_text(matrix);
}

std::vector<std::string> collect_name_refs(std::span<const spec::SuiteCaseRow> cases) {
    std::vector<std::string> out;
    out.reserve(cases.size());
    for (const spec::SuiteCaseRow& c : cases) out.push_back(c.name);
    return out;
}

// Copies the elements, so the result stays valid after the listing behind the span is gone.
std::vector<json> clone_json_items(std::span<const json> items) {
    return {items.begin(), items.end()};
}

std::vector<std::string> agent_kind_names(std::span<const core::AgentKind> kinds) {
    std::vector<std::string> out;
    out.reserve(kinds.size());
    for (core::AgentKind k : kinds) out.emplace_back(core::agent_kind_name(k));
    return out;
}

// Takes the bare message, where the change-set views print the whole diagnostic_line.
std::vector<std::string> collect_diagnostic_texts(std::span<const core::Diagnostic> diagnostics) {
    std::vector<std::string> out;
    out.reserve(diagnostics.size());
    for (const core::Diagnostic& d : diagnostics) out.push_back(d.message);
    return out;
}

}  // namespace cv::commands
