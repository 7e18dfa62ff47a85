/*
 * Gives the fleet handlers their common steps: checking HOST, finding the agent record it names,
 * building API paths from either, and confirming an action. Text that goes into a path passes
 * through id_segment or encode_path_segment first, so it stays one segment. Failures are thrown,
 * so callers can use the results directly.
 */
#include "cv-commands/cmds/fleet/common.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/output/print.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

bool string_equals(const json& value, std::string_view text) {
    return value.is_string() && value.get_ref<const std::string&>() == text;
}

}  // namespace

// Runs id_segment for its check alone and drops the encoded text.
void check_host_argument(std::string_view host) {
    id_segment(host, TypedId{"HOST"});
}

std::string host_api_path(std::string_view host) {
    return "/api/v1/hosts/" + id_segment(host, TypedId{"HOST"});
}

nlohmann::json resolve_agent(const CommandContext& ctx, std::string_view host,
                             std::optional<AgentKind> kind) {
    // An empty HOST fails here, before the host is looked up.
    check_host_argument(host);
    std::optional<std::string_view> name;
    if (kind) name = enum_name(*kind);
    return resolve_host_agent(ctx, host, name);
}

RecordDoc send_body_record(const CommandContext& ctx, HttpMethod method, std::string_view path,
                           const nlohmann::json& body) {
    return send_record(*ctx.api, request_json_body(request_new(method, std::string(path)), body));
}

// The reference points into `agent`, so the record must outlive it and stay unchanged while it is
// used.
const std::string& agent_id(const nlohmann::json& agent, std::string_view host) {
    const std::string* id = json_string_member(agent, "id");
    if (id == nullptr || id->empty()) throw Error(fmt::format("host {} lists an agent without an id", host));
    return *id;
}

std::string agent_api_path(const nlohmann::json& agent, std::string_view host) {
    return "/api/v1/agents/" + encode_path_segment(agent_id(agent, host));
}

// A missing or non-string action_id is simply no match, so one odd record does not stop a search
// through a list.
bool match_action_id(std::string_view id, const json& record) {
    return string_equals(json_member(record, "action_id"), id);
}

std::vector<std::string> accepted_values(std::span<const std::string_view> names) {
    return {names.begin(), names.end()};
}

ArgSpec host_argument() {
    return make_positional("host", "HOST", "", true);
}

int print_ok_message(const CommandContext& ctx, std::string_view message) {
    if (ctx.output == OutputFormat::json) {
        json object = json::object();
        object["message"] = message;
        object["ok"] = true;
        print_json_response(ctx, object);
    } else {
        write_output_line(ctx, cell_text(message, cell_form(ctx)));  // may carry the agent's kind
    }
    return 0;
}

}  // namespace cv::commands
