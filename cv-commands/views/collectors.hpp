// Collectors of the command handlers: small walks that turn the working copy's changes, reply
// arrays and spec records into the lists handlers send or print. None does I/O; only
// `relative_filter_paths` can fail.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/agent_kind.hpp"
#include "cv-core/diagnostic.hpp"
#include "cv-spec/schema/schema_suite.hpp"

namespace cv::commands {

// [{"change", "path", "unified"}] / [{"change", "path"}] / [{"content", "path"}] per change, in path
// order (content null for a deletion).
nlohmann::json diff_json_entries(const Overlay& overlay, const SpecFileMap& base);
nlohmann::json status_json_entries(const Overlay& overlay, const SpecFileMap& base);
nlohmann::json submit_json_entries(const Overlay& overlay);

// Each path argument made relative to the working-copy root (joined to `cwd` first); the first one
// outside the working copy fails with "{} is outside the working copy {}".
std::vector<std::string> relative_filter_paths(std::span<const std::string> paths,
                                               const std::filesystem::path& cwd, const WorkingCopy& wc);
// The same as an ordered set without duplicates.
std::set<std::string> path_filter_set(std::span<const std::string> paths, const WorkingCopy& wc,
                                      const std::filesystem::path& cwd);

// The changes `selection` selects, each added or changed file in its canonical form when it passes
// the spec check (its own text otherwise); deletions stay deletions.
Overlay collect_canonical_overlay(Overlay overlay, const std::set<std::string>& selection);

// The string `kind` of each agent record, in order.
std::vector<std::string> host_agent_kinds(const Record& agents);
// The agent records whose `kind` is a string equal to `kind` (exact), in order.
std::vector<Record> filter_items_by_kind(const Record& agents, std::string_view kind);

// The string `version` of each bundle whose `agent_kind` is the kind's name.
std::vector<std::string> collect_bundle_matches(const Record& items, core::AgentKind kind);

// "{kind}:{url}" per notify entry.
std::vector<std::string> format_notify_targets(std::span<const spec::SuiteNotify> notify);
// "{key}=[{v},{v}]" per matrix key, in key order.
std::vector<std::string> format_matrix_entries(
    const std::map<std::string, std::vector<nlohmann::json>>& matrix);
// The case names, in order.
std::vector<std::string> collect_name_refs(std::span<const spec::SuiteCaseRow> cases);
// Copies of the listing elements.
std::vector<nlohmann::json> clone_json_items(std::span<const nlohmann::json> items);
// The names of the kinds, in order (repeats kept).
std::vector<std::string> agent_kind_names(std::span<const core::AgentKind> kinds);
// The `message` of each diagnostic, in order.
std::vector<std::string> collect_diagnostic_texts(std::span<const core::Diagnostic> diagnostics);

}  // namespace cv::commands
