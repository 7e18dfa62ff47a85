// The kinds of observability agent that the control plane configures.
#pragma once

#include <array>
#include <cstdint>
#include <string_view>

namespace cv::core {

enum class AgentKind : std::uint8_t {
    Telegraf,
    ElasticAgent,
    CorvalithAgent,
    Vector,
    Logstash,
    Alloy,
};

inline constexpr std::array<AgentKind, 6> all_agent_kinds = {
    AgentKind::Telegraf, AgentKind::ElasticAgent, AgentKind::CorvalithAgent,
    AgentKind::Vector,   AgentKind::Logstash,     AgentKind::Alloy,
};

// "telegraf", "elastic-agent", "corvalith-agent", "vector", "logstash", "alloy".
std::string_view agent_kind_name(AgentKind kind) noexcept;

// The kind whose name equals `text` exactly; throws cv::Error "unknown AgentKind {}" (the text in
// quoted form) otherwise.
AgentKind agent_kind_from_str(std::string_view text);

}  // namespace cv::core
