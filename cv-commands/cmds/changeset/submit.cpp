// `changeset submit`: the working copy's changes become a new change set or bring its open one up
// to date; the change set is recorded in base.json, validated and, when it passed, submitted.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/changeset/commands.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/changeset.hpp"
#include "cv-commands/views/collectors.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// The path of the change set a record describes. A record without a non-empty string id ends the
// command before the id is used or recorded: an empty one would address the collection.
std::string record_path(const json& record) {
    return "/api/v1/change-sets/" +
           id_segment(json_member(record, "id"), ReadId{"no change set id in " + json_compact_text(record)});
}

// The number of a record as this command shows it: 0 when missing or not a signed 64-bit integer.
std::int64_t record_number(const json& record) {
    return core::json_as_i64(json_member(record, "number")).value_or(0);
}

std::optional<std::string> record_state(const json& record) {
    if (const std::string* state = json_string_member(record, "state")) return *state;
    return std::nullopt;
}

// Whether the recorded change set is still the one to update: open on the server.
bool still_open(const json& record) {
    const std::string* state = json_string_member(record, "state");
    return state == nullptr || (*state != "merged" && *state != "closed");
}

// The recorded change set's record, or none when a new one is to be created.
std::optional<json> open_recorded_change_set(const CommandContext& ctx, const WorkingCopy& wc) {
    if (!wc.base.change_set) return std::nullopt;
    const ChangeSetRef& ref = *wc.base.change_set;
    const std::string path =
        "/api/v1/change-sets/" +
        id_segment(json(ref.id),
                   ReadId{"no change set id in " + json_compact_text(change_set_ref_to_value(ref))});
    std::optional<json> record = api_get_optional(*ctx.api, path);
    if (record && still_open(*record)) return record;
    return std::nullopt;
}

json create_change_set(const CommandContext& ctx, const WorkingCopy& wc, const Overlay& overlay,
                       const std::string& message, const std::optional<std::string>& external_ref) {
    if (overlay.empty()) throw UsageError("nothing to submit: the working copy has no changes");
    json body = json::object();
    body["title"] = message;
    body["external_ref"] = external_ref ? json(*external_ref) : json(nullptr);
    body["base_revision"] = wc.base.revision;
    body["changes"] = submit_json_entries(overlay);
    return api_post(*ctx.api, "/api/v1/change-sets", std::move(body));
}

// Brings the open change set `record` up to the working copy: its base revision, its files (the
// overlay, and every other file the server lists set back to the base copy's text) and its title
// and reference. Returns the change set as the server then reports it.
json update_change_set(const CommandContext& ctx, const WorkingCopy& wc, const Overlay& overlay,
                       const SpecFileMap& base, const json& record, const std::string& message,
                       const std::optional<std::string>& external_ref) {
    const std::string cs = record_path(record);
    if (core::json_as_i64(json_member(record, "base_revision")) != wc.base.revision) {
        api_post(*ctx.api, cs + "/rebase", json{{"onto", wc.base.revision}});
    }
    json listing = api_get(*ctx.api, cs + "/files?include_content=false");

    json changes = submit_json_entries(overlay);
    if (const json& items = json_member(listing, "items"); items.is_array()) {
        for (const json& item : items) {
            const std::string* listed = json_string_member(item, "path");
            const std::string path = listed != nullptr ? *listed : std::string();
            if (overlay.contains(path)) continue;
            // Only the scanned base copy is consulted: a path from the server never reaches the disk.
            const auto it = base.find(path);
            json entry = json::object();
            entry["content"] = it != base.end() ? json(it->second) : json(nullptr);
            entry["path"] = path;
            changes.push_back(std::move(entry));
        }
    }
    listing = nullptr;
    if (!changes.empty()) {
        json body = json::object();
        body["changes"] = std::move(changes);
        api_patch(*ctx.api, cs + "/files", std::move(body));
    }

    json patch = json::object();
    if (const std::string* title = json_string_member(record, "title"); title == nullptr || *title != message)
        patch["title"] = message;
    if (external_ref) {
        const std::string* current = json_string_member(record, "external_ref");
        if (current == nullptr || *current != *external_ref) patch["external_ref"] = *external_ref;
    }
    if (!patch.empty()) api_patch(*ctx.api, cs, std::move(patch));
    return api_get(*ctx.api, cs);
}

}  // namespace

int submit_changeset(CommandContext& ctx, const std::string& message,
                     const std::optional<std::string>& external_ref) {
    auto [wc, lock] = require_working_copy_locked(ctx.cwd);
    const Overlay overlay = working_copy_changes(wc);
    const SpecFileMap base = scan_base_files(wc);
    if (!ctx.no_wait) checked_poll_interval(ctx);

    const std::optional<json> open = open_recorded_change_set(ctx, wc);
    const json change_set = open ? update_change_set(ctx, wc, overlay, base, *open, message, external_ref)
                                 : create_change_set(ctx, wc, overlay, message, external_ref);
    const std::string cs = record_path(change_set);
    const std::int64_t number = record_number(change_set);

    std::string id = json_member(change_set, "id").get<std::string>();
    wc.base.change_set = ChangeSetRef{std::move(id), number, record_state(change_set)};
    write_base_info(wc);

    const json& files_changed = json_member(change_set, "files_changed");
    write_error_line(ctx, fmt::format("CS-{}: {} file(s)", number, json_compact_text(files_changed)));
    if (core::json_is_integer(files_changed) && core::json_as_i64(files_changed) == 0) {
        throw UsageError(
            fmt::format("nothing to submit: CS-{} has no changes against r{}", number, wc.base.revision));
    }

    const json operation = api_post(*ctx.api, cs + "/validate", json::object());
    if (ctx.no_wait) {
        if (ctx.output == OutputFormat::json) {
            json both = json::object();
            both["change_set"] = change_set;
            both["operation"] = operation;
            print_json_response(ctx, both);
        } else {
            const std::string* op_id = json_string_member(operation, "id");
            write_output(ctx, fmt::format("CS-{}: validating, operation {}; submit again to submit\n{}\n",
                                          number, op_id != nullptr ? *op_id : std::string(),
                                          changeset_web_link(ctx, json_member(change_set, "number"))));
        }
        return 0;
    }
    throw_if_validation_failed(wait_operation(ctx, operation));

    const json validated = api_get(*ctx.api, cs);
    if (!validation_passed(validated)) {
        if (ctx.output == OutputFormat::json) {
            print_json_response(ctx, validated);
        } else {
            write_output(ctx, render_validation_summary(validated, false));
        }
        return 3;
    }

    const json submitted =
        api_post(*ctx.api, cs + "/submit", json{{"digest", json_member(validated, "digest")}});
    wc.base.change_set->state = record_state(submitted);
    write_base_info(wc);
    print_submitted(ctx, submitted, changeset_web_link(ctx, json_member(submitted, "number")));
    return 0;
}

}  // namespace cv::commands
