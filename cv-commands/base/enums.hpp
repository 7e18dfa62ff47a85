// Enumerated values of the command line: each value has exactly one name, which is also the text
// typed on the command line; names are matched whole and case-sensitively. The order of the values
// is the order in which help and error texts list them.
#pragma once

#include <cstddef>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/agent_kind.hpp"

namespace cv::commands {

enum class OutputFormat { table, json };
// The format of a service-environment file written at enrolment (`agent enroll --format`).
enum class EnvFormat { env, plist };
// The agent kinds that can be enrolled on a host (no elastic-agent; corvalith-agent last).
enum class EnrollAgentKind { telegraf, vector, logstash, alloy, corvalith_agent };
// The agent kinds of filters, targets and plug-ins: the shared enumeration, here as a command-line
// value with the same names in the same order.
using AgentKind = cv::core::AgentKind;
// The decision of `changeset review`.
enum class ReviewDecision { approve, reject, comment };

// The names of the values of E, in value order.
template <class E>
std::span<const std::string_view> enum_names() noexcept;
template <>
std::span<const std::string_view> enum_names<OutputFormat>() noexcept;
template <>
std::span<const std::string_view> enum_names<EnvFormat>() noexcept;
template <>
std::span<const std::string_view> enum_names<EnrollAgentKind>() noexcept;
template <>
std::span<const std::string_view> enum_names<AgentKind>() noexcept;
template <>
std::span<const std::string_view> enum_names<ReviewDecision>() noexcept;

// The name of one value.
template <class E>
std::string_view enum_name(E value) noexcept {
    return enum_names<E>()[static_cast<std::size_t>(value)];
}

// The value whose name equals `text` exactly; nullopt for anything else (other case, prefixes).
template <class E>
std::optional<E> parse_enum(std::string_view text) noexcept {
    auto names = enum_names<E>();
    for (std::size_t i = 0; i < names.size(); ++i) {
        if (names[i] == text) return static_cast<E>(i);
    }
    return std::nullopt;
}

// The names as the accepted-values list of an argument (`ArgSpec::values`).
template <class E>
std::vector<std::string> enum_values() {
    auto names = enum_names<E>();
    return {names.begin(), names.end()};
}

// Default texts of options; each is checked by the option's value parser like a typed value.
inline constexpr std::string_view kDefaultOutput = "table";          // global --output
inline constexpr std::string_view kDefaultCatalogKind = "telegraf";  // --kind of `catalog search`
inline constexpr std::string_view kDefaultPrecedence = "400";        // --precedence of the imports
inline constexpr std::string_view kDefaultLogLimit = "20";           // --limit of `log`

}  // namespace cv::commands
