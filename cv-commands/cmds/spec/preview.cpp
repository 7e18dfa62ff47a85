// The requests the preview commands share: the preview body of the working copy and the target
// agent of a host.
#include "cv-commands/cmds/spec/preview.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <set>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

// Builds the parts that the preview requests have in common and sends them. A caller takes the
// overlay as the start of its body, may add a target agent found through the host's record, and
// posts the result. The overlay is read under a shared lock, while the target comes from the
// server alone.
json preview_overlay(const CommandContext& ctx, bool base_only, std::vector<OversizedSpecFile>* oversized) {
    // Kept until the function returns, so the shared lock covers the comparison as well as the
    // reading of the base revision.
    const std::optional<LockedWorkingCopy> held = find_working_copy_shared(ctx.cwd, &ctx.said_once);
    if (!held) return json::object();
    const WorkingCopy* wc = &held->wc;
    json changes = json::array();
    if (!base_only) {
        // The second argument has oversized files collected instead of failing the comparison; it
        // is set only when the caller gave a list to put them in.
        WorkingCopyComparison compared = compare_working_copy(*wc, oversized != nullptr, held->lock.valid());
        refuse_names_not_utf8(compared.changes);
        if (oversized != nullptr)
            oversized->insert(oversized->end(), compared.oversized.begin(), compared.oversized.end());
        changes = submit_json_entries(compared.changes);
    }
    return json{{"base_revision", core::json_int(wc->base.revision)}, {"changes", std::move(changes)}};
}

json resolve_preview_target(const CommandContext& ctx, const std::string& host,
                            std::optional<core::AgentKind> kind, const std::optional<std::string>& version) {
    const RecordDoc doc = api_get_record(*ctx.api, "/api/v1/hosts/" + encode_path_segment(host));
    const Record reply = doc.root();
    const Record agents = reply["agents"];
    std::string kind_text;
    if (kind) {
        kind_text = core::agent_kind_name(*kind);
    } else {
        // A set, since several agents may share a kind: two agents of one kind leave one entry and
        // pass both checks below. The views point into `doc`, which outlives them.
        std::set<std::string_view> distinct;
        for (const Record agent : agents.elements()) {
            if (const auto agent_kind = agent["kind"].string()) distinct.insert(*agent_kind);
        }
        if (distinct.empty()) throw UsageError(fmt::format("host {} has no agents; give --kind", host));
        if (distinct.size() > 1)
            throw UsageError(fmt::format("host {} has several agent kinds; give --kind", host));
        kind_text = *distinct.begin();
    }
    std::optional<Record> only;
    std::size_t matching = 0;
    for (const Record agent : agents.elements()) {
        // An agent without a kind text never equals `kind_text` and is skipped.
        if (agent["kind"].string() != kind_text) continue;
        ++matching;
        only = agent;
    }
    // `only` holds the last match, which is the sole one when `matching` is 1. A given version
    // rules out the id even then, so that the preview is for that version; with two matches or
    // none, the kind and host are sent too.
    if (!version && matching == 1) return json{{"agent_id", (*only)["id"].to_json()}};
    // Without a version the field is still sent, as null.
    return json{{"agent_kind", kind_text},
                {"agent_version", version ? json(*version) : json(nullptr)},
                {"host", reply["name"].to_json()}};
}

RecordDoc post_preview(const CommandContext& ctx, std::string_view path, const json& body) {
    return send_record(*ctx.api, request_json_body(request_new(HttpMethod::POST, std::string(path)), body));
}

}  // namespace cv::commands
