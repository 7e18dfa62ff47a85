// Findings about the specification, as the server sends them and the local spec check makes them.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::core {

enum class Severity : std::uint8_t { error, warning, info };

// The kind of check that produced a finding.
enum class Level : std::uint8_t { syntax, spec, schema, sandbox };

// "error", "warning", "info" / "syntax", "spec", "schema", "sandbox".
std::string_view severity_name(Severity s) noexcept;
std::string_view level_name(Level l) noexcept;

struct Diagnostic {
    Level level = Level::spec;
    Severity severity = Severity::error;
    std::string code;
    std::string message;
    std::optional<std::string> file;
    std::optional<std::string> path;
    std::optional<std::uint32_t> line;
    std::optional<std::string> host;
    std::optional<std::string> agent_kind;
    std::optional<std::string> agent_version;
    std::optional<std::string> artifact_hash;
    std::optional<std::string> secret;

    bool operator==(const Diagnostic&) const = default;
};

// Reads one diagnostic from its object form ({"level": ..., "severity": ..., ...}; unknown members
// ignored, null optional members absent) or its array form (the fields in declaration order, 4 to 12
// elements). A severity or level is a name ("warning") or a one-member object with a null value
// ({"warning": null}). Throws cv::Error on any other shape (for example "missing field `code`").
Diagnostic deserialize_diagnostic(const nlohmann::json& value);

// The same, with a failure turned into nullopt.
std::optional<Diagnostic> diagnostic_from_json(const nlohmann::json& value);

// Every element of a JSON array, in order. Throws cv::Error when the value is not an array or when
// any element does not read (no partial list).
std::vector<Diagnostic> diagnostics_from_json_array(const nlohmann::json& value);

// One line, without a line feed:
// "{severity} [{level}] {location}: {message} ({code})", or without the location part when it is
// empty. The location is "file[:line]", then the path (after a blank when something precedes it),
// then " [host]", then " [agent_kind agent_version]" when both are present.
std::string diagnostic_line(const Diagnostic& d);

// The debug form: "Diagnostic { level: ..., severity: ..., ... }" with all twelve fields by name.
std::string diagnostic_debug_text(const Diagnostic& d);

}  // namespace cv::core
