// The text form of a resolution trace: for each key of a rendered agent configuration, its final
// value and every spec contribution that set or tried to set it.
#pragma once

#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

namespace cv::spec {

// One spec contribution to a key, as the explain preview reports it.
struct TraceContribution {
    std::optional<std::int64_t> precedence;  // absent for a route
    std::string file;
    std::vector<std::string> target_sets;
    std::optional<std::string> template_file;
    std::optional<std::string> use;
    std::optional<std::string> directive;
    std::optional<nlohmann::json> value;
};

// One key of the rendered configuration: its final value (absent when removed) and its
// contributions, the winning one first.
struct TraceEntry {
    std::string path;
    std::optional<nlohmann::json> value;
    std::vector<TraceContribution> contributions;
};

// "{path} = {value}\n" per entry, then "  ← {origin}  ({precedence}, {directive}) {value}\n" per
// contribution; values in their canonical TOML text. Never fails.
std::string format_resolution_trace(const std::vector<TraceEntry>& entries);

}  // namespace cv::spec
