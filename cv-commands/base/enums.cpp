// The names of the command line's enumerated values.
#include "cv-commands/base/enums.hpp"

#include <array>

namespace cv::commands {

namespace {

// Positions must follow the enumerators: enum_name indexes by value and parse_enum casts the index
// back, so "json" at 1 is OutputFormat::json.
constexpr std::string_view kOutputFormat[] = {"table", "json"};
constexpr std::string_view kEnvFormat[] = {"env", "plist"};
// The last name is spelt with a hyphen, its enumerator corvalith_agent with an underscore.
constexpr std::string_view kEnrollAgentKind[] = {"telegraf", "vector", "logstash", "alloy",
                                                 "corvalith-agent"};
constexpr std::string_view kReviewDecision[] = {"approve", "reject", "comment"};

}  // namespace

template <>
std::span<const std::string_view> enum_names<OutputFormat>() noexcept {
    return kOutputFormat;
}
template <>
std::span<const std::string_view> enum_names<EnvFormat>() noexcept {
    return kEnvFormat;
}
template <>
std::span<const std::string_view> enum_names<EnrollAgentKind>() noexcept {
    return kEnrollAgentKind;
}
template <>
std::span<const std::string_view> enum_names<AgentKind>() noexcept {
    // Built once, on the first call, and static so that the returned span stays valid. Entry i
    // names all_agent_kinds[i], so enum_name needs that list to be in value order.
    static const auto names = [] {
        std::array<std::string_view, core::all_agent_kinds.size()> out{};
        for (std::size_t i = 0; i < out.size(); ++i) out[i] = core::agent_kind_name(core::all_agent_kinds[i]);
        return out;
    }();
    return names;
}
template <>
std::span<const std::string_view> enum_names<ReviewDecision>() noexcept {
    return kReviewDecision;
}

}  // namespace cv::commands
