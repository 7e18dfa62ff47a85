#include "cv-commands/cmds/fleet/common.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

bool string_equals(const json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

void check_host_argument(std::string_view host) {
    id_segment(host, TypedId{"HOST"});
}

std::string host_api_path(std::string_view host) {
    return "/api/v1/hosts/" + id_segment(host, TypedId{"HOST"});
}

nlohmann::json resolve_agent(const CommandContext& ctx, std::string_view host,
                             std::optional<AgentKind> kind) {
    check_host_argument(host);
    std::optional<std::string_view> name;
    if (kind) name = enum_name(*kind);
    return resolve_host_agent(ctx, host, name);
}

RecordDoc send_body_record(const CommandContext& ctx, HttpMethod method, std::string_view path,
                           const nlohmann::json& body) {
    return send_record(*ctx.api, request_json_body(request_new(method, std::string(path)), body));
}

const std::string& agent_id(const nlohmann::json& agent, std::string_view host) {
    const std::string* id = json_string_member(agent, "id");
    if (id == nullptr || id->empty()) throw Error(fmt::format("host {} lists an agent without an id", host));
    return *id;
}

std::string agent_api_path(const nlohmann::json& agent, std::string_view host) {
    return "/api/v1/agents/" + encode_path_segment(agent_id(agent, host));
}

void retain_agents_of_kind(json& agents, std::optional<std::string_view> kind) {
    if (!kind || !agents.is_array()) return;
    auto& array = agents.get_ref<json::array_t&>();
    std::erase_if(array,
                  [&](const json& agent) { return !string_equals(json_member(agent, "kind"), *kind); });
}

std::optional<std::string> agent_kind_version(std::string_view kind, const Record& bundle) {
    const auto version = bundle["version"].string();
    if (bundle["agent_kind"].string() != kind || !version) return std::nullopt;
    return std::string(*version);
}

bool match_action_id(std::string_view id, const json& record) {
    return string_equals(json_member(record, "action_id"), id);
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
        if (a["kind"].string() == kind) out.push_back(a);
    }
    return out;
}

std::vector<std::string> collect_bundle_matches(const Record& items, core::AgentKind kind) {
    std::vector<std::string> out;
    for (const Record b : items.elements()) {
        if (auto v = agent_kind_version(core::agent_kind_name(kind), b)) out.push_back(std::move(*v));
    }
    return out;
}

}  // namespace cv::commands
