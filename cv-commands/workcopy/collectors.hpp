// Collectors of the working copy for the spec and change-set handlers: the changes as the JSON lists
// requests send and `status`/`diff` print, the paths the user named made relative to the root, and
// the selected changes in canonical form. None does I/O; only `relative_filter_paths` can fail.
#pragma once

#include <filesystem>
#include <map>
#include <nlohmann/json_fwd.hpp>
#include <set>
#include <span>
#include <string>
#include <vector>

#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/state.hpp"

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
// the spec check (its own text otherwise); deletions stay deletions. A file whose canonical form
// `known` holds already is not checked again.
Overlay collect_canonical_overlay(Overlay overlay, const std::set<std::string>& selection,
                                  std::map<std::string, std::string> known = {});

// [{"path": ..., "content": text or null}] of the overlay, in path order (null for a deletion).
nlohmann::json file_change_values(const Overlay& overlay);

// [{"path": ..., "change": "added"|"deleted"|"modified"}] of the overlay, in path order.
nlohmann::json status_entry_values(const Overlay& overlay, const SpecFileMap& base);

// As `status_entry_values`, each object with a third key "unified": the unified diff from the base
// text (empty when the base has no such file) to the entry's text (empty for a deletion).
nlohmann::json diff_entry_values(const Overlay& overlay, const SpecFileMap& base);

// [{"path": ..., "content": ...}] of (path, content) pairs.
nlohmann::json module_file_values(std::span<const std::pair<std::string, std::string>> files);

}  // namespace cv::commands
