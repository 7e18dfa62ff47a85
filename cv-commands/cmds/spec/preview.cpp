// The requests the preview commands share: the preview body of the working copy and the target
// agent of a host.
#include "cv-commands/cmds/spec/preview.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/views/collectors.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

json preview_overlay(const CommandContext& ctx, bool base_only) {
    const std::optional<WorkingCopy> wc = find_working_copy(ctx.cwd);
    if (!wc) return json::object();
    return json{{"base_revision", core::json_int(wc->base.revision)},
                {"changes", base_only ? json::array() : submit_json_entries(working_copy_changes(*wc))}};
}

json resolve_preview_target(const CommandContext& ctx, const std::string& host,
                            std::optional<core::AgentKind> kind, const std::optional<std::string>& version) {
    const json reply = api_get(*ctx.api, "/api/v1/hosts/" + encode_path_segment(host));
    const json& agents = json_member(reply, "agents");
    std::string kind_text;
    if (kind) {
        kind_text = core::agent_kind_name(*kind);
    } else {
        const std::vector<std::string> kinds = host_agent_kinds(agents);
        const std::set<std::string> distinct(kinds.begin(), kinds.end());
        if (distinct.empty()) throw UsageError(fmt::format("host {} has no agents; give --kind", host));
        if (distinct.size() > 1)
            throw UsageError(fmt::format("host {} has several agent kinds; give --kind", host));
        kind_text = *distinct.begin();
    }
    const std::vector<const json*> matching = filter_items_by_kind(agents, kind_text);
    if (!version && matching.size() == 1) return json{{"agent_id", json_member(*matching.front(), "id")}};
    return json{{"agent_kind", kind_text},
                {"agent_version", version ? json(*version) : json(nullptr)},
                {"host", json_member(reply, "name")}};
}

}  // namespace cv::commands
