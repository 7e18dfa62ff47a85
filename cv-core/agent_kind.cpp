/*
 * Maps agent kinds to names and back through one table indexed by the enum's numeric value, so its
 * order must follow the enumerators'.
 */
#include "cv-core/agent_kind.hpp"

#include <string>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::core {

namespace {
constexpr std::array<std::string_view, 6> agent_kind_names = {
    "telegraf", "elastic-agent", "corvalith-agent", "vector", "logstash", "alloy",
};
}  // namespace

std::string_view agent_kind_name(AgentKind kind) noexcept {
    return agent_kind_names[static_cast<std::size_t>(kind)];
}

AgentKind agent_kind_from_str(std::string_view text) {
    for (std::size_t i = 0; i < agent_kind_names.size(); ++i) {
        // Case matters: "Vector" matches nothing and ends in the throw.
        if (agent_kind_names[i] == text) return static_cast<AgentKind>(i);
    }
    throw Error("unknown AgentKind " + cv::quoted(text));
}

}  // namespace cv::core
