// `changeset submit`: its arguments, their reader and its run. The working copy's changes become a
// new change set or bring its open one up to date; the change set is recorded in base.json,
// validated and, when it passed, submitted.
#include <fmt/format.h>
#include <sys/stat.h>

#include <cerrno>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <utility>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/changeset/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/changeset/changeset.hpp"
#include "cv-commands/workcopy/collectors.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// The path of the change set a record describes. A record without a non-empty string id ends the
// command before the id is used or recorded: an empty one would address the collection.
std::string record_path(const Record& record) {
    return "/api/v1/change-sets/" +
           id_segment(record["id"].to_json(), ReadId{"no change set id in " + record.compact_text()});
}

// The number of a record as this command shows it: 0 when missing or not a signed 64-bit integer.
std::int64_t record_number(const Record& record) {
    return record["number"].i64_or_zero();
}

std::optional<std::string> record_state(const Record& record) {
    if (const auto state = record["state"].string()) return std::string(*state);
    return std::nullopt;
}

// Whether the recorded change set is still the one to update: open on the server.
bool still_open(const Record& record) {
    const auto state = record["state"].string();
    return !state || (*state != "merged" && *state != "closed");
}

// The recorded change set's record, or none when a new one is to be created.
std::optional<RecordDoc> open_recorded_change_set(const CommandContext& ctx, const WorkingCopy& wc) {
    if (!wc.base.change_set) return std::nullopt;
    const ChangeSetRef& ref = *wc.base.change_set;
    const std::string path =
        "/api/v1/change-sets/" +
        id_segment(json(ref.id),
                   ReadId{"no change set id in " + json_compact_text(change_set_ref_to_value(ref))});
    std::optional<RecordDoc> record = api_get_record_optional(*ctx.api, path);
    if (record && still_open(record->root())) return record;
    return std::nullopt;
}

// A request whose reply the command does not read.
void send_body(const CommandContext& ctx, HttpMethod method, std::string path, const json& body) {
    send_checked(*ctx.api, request_json_body(request_new(method, std::move(path)), body));
}

// The overlay's changes, and every other file the server lists for the change set at `cs` set back to
// the base copy's text.
json file_changes(const CommandContext& ctx, const std::string& cs, const Overlay& overlay,
                  const SpecFileMap& base) {
    json changes = submit_json_entries(overlay);
    const RecordDoc listing = api_get_record(*ctx.api, cs + "/files?include_content=false");
    for (const Record item : listing.root()["items"].elements()) {
        const std::string path(item["path"].string_or({}));
        if (overlay.contains(path)) continue;
        // Only the scanned base copy is consulted: a path from the server never reaches the disk.
        const auto it = base.find(path);
        json entry = json::object();
        entry["content"] = it != base.end() ? json(it->second) : json(nullptr);
        entry["path"] = path;
        changes.push_back(std::move(entry));
    }
    return changes;
}

// Brings the open change set `record` up to the working copy: its base revision, its files (the
// overlay, and every other file the server lists set back to the base copy's text) and its title
// and reference. Returns the change set as the server then reports it.
RecordDoc update_change_set(const CommandContext& ctx, const WorkingCopy& wc, const Overlay& overlay,
                            const SpecFileMap& base, const Record& record, const std::string& message,
                            const std::optional<std::string>& external_ref) {
    const std::string cs = record_path(record);
    if (record["base_revision"].as_i64() != wc.base.revision) {
        send_body(ctx, HttpMethod::POST, cs + "/rebase", json{{"onto", wc.base.revision}});
    }
    if (json changes = file_changes(ctx, cs, overlay, base); !changes.empty()) {
        json body = json::object();
        body["changes"] = std::move(changes);
        send_body(ctx, HttpMethod::PATCH, cs + "/files", body);
    }

    json patch = json::object();
    if (record["title"].string() != message) patch["title"] = message;
    if (external_ref && record["external_ref"].string() != *external_ref)
        patch["external_ref"] = *external_ref;
    if (!patch.empty()) send_body(ctx, HttpMethod::PATCH, cs, patch);
    return api_get_record(*ctx.api, cs);
}

// A creation of a change set that is not yet recorded in base.json: the request's idempotency key
// and body, kept in the state folder from before the request is sent until the change set is
// recorded. A run that finds it sends the same request again, and the server replays the first
// creation instead of making a second change set.
struct PendingCreate {
    std::string key;
    json body;
};

constexpr std::string_view kPendingCreateFile = "submit-create.json";
// The most of it that is read: the creation holds the changed texts, each at most 1 MiB.
constexpr std::size_t kPendingCreateLimit = std::size_t{64} << 20;

std::string pending_create_rel() {
    return fmt::format("{}/{}", kStateDir, kPendingCreateFile);
}

// Runs `write` on the working copy at `root`, read again under its exclusive lock, which is held for
// that write alone: the requests and the waits of a submit hold back no other run.
template <typename F>
void under_lock(const std::filesystem::path& root, F&& write) {
    LockedWorkingCopy locked = require_working_copy_locked(root, "changeset submit");
    write(locked.wc);
}

// Whether the state folder holds a creation an earlier run could not record (a regular file; a link to
// one counts).
bool pending_create_there(const WorkingCopy& wc) {
    const StateFile file = state_file(wc, kPendingCreateFile);
    struct stat st {};
    return ::fstatat(file.dir, file.name.c_str(), &st, 0) == 0 && S_ISREG(st.st_mode);
}

std::optional<PendingCreate> read_pending_create(const WorkingCopy& wc) {
    if (!pending_create_there(wc)) return std::nullopt;
    const StateFile file = state_file(wc, kPendingCreateFile);
    // Read to its end, within a bound far above the largest creation this program writes.
    const BoundedText read = read_file_within(file.dir, file.name, kPendingCreateLimit, file.shown);
    const std::optional<json> value = read.over ? std::nullopt : try_json_from_slice(read.text);
    if (value && value->is_object() && value->contains("request") && (*value)["request"].is_object() &&
        value->contains("idempotency_key") && (*value)["idempotency_key"].is_string()) {
        return PendingCreate{(*value)["idempotency_key"].get<std::string>(), (*value)["request"]};
    }
    throw Error(
        fmt::format("reading {}: not a change-set creation of this program; remove the file to "
                    "create a new change set",
                    lossy_utf8(file.shown)));
}

void write_pending_create(const WorkingCopy& wc, const PendingCreate& pending) {
    json doc = json::object();
    doc["idempotency_key"] = pending.key;
    doc["request"] = pending.body;
    under_lock(wc.root, [&](const WorkingCopy& now) {
        TreeWriter(now).replace_file(pending_create_rel(), doc.dump(2) + "\n");
    });
}

void remove_pending_create(const WorkingCopy& wc) {
    under_lock(wc.root, [&](const WorkingCopy& now) {
        if (pending_create_there(now)) TreeWriter(now).remove_file(pending_create_rel());
    });
}

// The create request, sent with the pending creation's key. A reply that is an error of the request
// (status below 500) means nothing was made: the pending creation is dropped so that the next run
// sends a new one. After any other failure it stays: the server may have made the change set.
RecordDoc send_create(const CommandContext& ctx, const WorkingCopy& wc, const PendingCreate& pending) {
    try {
        return send_record(
            *ctx.api, request_header(request_json_body(request_new(HttpMethod::POST, "/api/v1/change-sets"),
                                                       pending.body),
                                     std::string(kIdempotencyKeyHeader), pending.key));
    } catch (const ApiError& e) {
        if (e.status() < 500) remove_pending_create(wc);
        throw;
    }
}

json create_body(const WorkingCopy& wc, const Overlay& overlay, const std::string& message,
                 const std::optional<std::string>& external_ref) {
    json body = json::object();
    body["title"] = message;
    body["external_ref"] = core::text_or_null(external_ref);
    body["base_revision"] = wc.base.revision;
    body["changes"] = submit_json_entries(overlay);
    return body;
}

// A new change set for the working copy's changes. A creation that an earlier run sent but could
// not record is taken up first: its request is sent again with its key, the server answers with
// the change set it made then, and that one is brought up to date when the working copy has
// changed since.
RecordDoc create_change_set(const CommandContext& ctx, const WorkingCopy& wc, const Overlay& overlay,
                            const SpecFileMap& base, const std::optional<PendingCreate>& pending,
                            const std::string& message, const std::optional<std::string>& external_ref) {
    json body = create_body(wc, overlay, message, external_ref);
    if (pending) {
        RecordDoc earlier = send_create(ctx, wc, *pending);
        if (still_open(earlier.root())) {
            if (pending->body == body) return earlier;
            return update_change_set(ctx, wc, overlay, base, earlier.root(), message, external_ref);
        }
        remove_pending_create(wc);
    }
    if (overlay.empty()) throw UsageError("nothing to submit: the working copy has no changes");
    const PendingCreate fresh{new_idempotency_key(), std::move(body)};
    write_pending_create(wc, fresh);
    return send_create(ctx, wc, fresh);
}

// Records the change set in base.json as it is now (its working files are not touched, so an edit
// made meanwhile stays a local change), then forgets the creation that made it. A failure names the
// change set, which exists on the server from now on.
void record_change_set(const WorkingCopy& wc, const ChangeSetRef& ref) {
    try {
        under_lock(wc.root, [&](WorkingCopy& now) {
            now.base.change_set = ref;
            write_base_info(now);
            if (pending_create_there(now)) {
                try {
                    TreeWriter(now).remove_file(pending_create_rel());
                } catch (const Error&) {
                    // base.json names the change set now: a run that finds both drops the creation.
                }
            }
        });
    } catch (const Error& e) {
        throw Error(fmt::format("CS-{} (id {}) is on the server but could not be recorded in the working "
                                "copy; the next `corvalctl changeset submit` goes on with it",
                                ref.number, ref.id),
                    e);
    }
}

// The state the server gave the submitted change set, recorded while base.json still names it.
void record_change_set_state(const WorkingCopy& wc, const ChangeSetRef& ref,
                             std::optional<std::string> state) {
    under_lock(wc.root, [&](WorkingCopy& now) {
        if (!now.base.change_set || now.base.change_set->id != ref.id) return;  // another run's since
        now.base.change_set->state = std::move(state);
        write_base_info(now);
    });
}

}  // namespace

void changeset_submit_augment(CommandSpec& cmd) {
    cmd.args.push_back(changeset_message_option("Title of the change set", true));
    cmd.args.push_back(changeset_ref_option());
}

changeset_cmd::Submit changeset_submit_from_matches(const Matches& m) {
    return {required_value(m, "message"), m.get("external_ref")};
}

int run_changeset_submit(CommandContext& ctx, const changeset_cmd::Submit& submit) {
    const std::string& message = submit.message;
    const std::optional<std::string>& external_ref = submit.external_ref;
    // The local changes are read under the shared lock alone, and no lock is held while the server
    // is asked: the working copy is locked again only to record what the server answered.
    std::optional<WorkingCopy> seen;
    Overlay overlay;
    SpecFileMap base;
    std::optional<PendingCreate> pending;
    {
        const LockedWorkingCopy held = require_working_copy_shared(ctx.cwd, &ctx.said_once);
        overlay = working_copy_changes(held.wc);
        refuse_names_not_utf8(overlay);
        base = scan_base_files(held.wc);
        pending = read_pending_create(held.wc);
        seen = held.wc;
    }
    const WorkingCopy& wc = *seen;
    if (!ctx.no_wait) checked_poll_interval(ctx);

    const std::optional<RecordDoc> open = open_recorded_change_set(ctx, wc);
    if (open && pending) {
        // A creation is pending only while base.json names no open change set: this one was recorded.
        remove_pending_create(wc);
    }
    const RecordDoc change_set_doc =
        open ? update_change_set(ctx, wc, overlay, base, open->root(), message, external_ref)
             : create_change_set(ctx, wc, overlay, base, pending, message, external_ref);
    const Record change_set = change_set_doc.root();
    const std::string cs = record_path(change_set);
    const std::int64_t number = record_number(change_set);

    const ChangeSetRef recorded{std::string(*change_set["id"].string()), number, record_state(change_set)};
    record_change_set(wc, recorded);

    const Record files_changed = change_set["files_changed"];
    write_error_line(ctx, fmt::format("CS-{}: {} file(s)", number, files_changed.compact_text()));
    if (files_changed.is_integer() && files_changed.as_i64() == 0) {
        throw UsageError(
            fmt::format("nothing to submit: CS-{} has no changes against r{}", number, wc.base.revision));
    }

    RecordDoc operation = api_post_record(*ctx.api, cs + "/validate", json::object());
    if (ctx.no_wait) {
        if (ctx.output == OutputFormat::json) {
            // The two replies printed as one object: a change set and an operation are small.
            json both = json::object();
            both["change_set"] = change_set.to_json();
            both["operation"] = operation.root().to_json();
            print_json_response(ctx, both);
        } else {
            write_output(ctx, fmt::format("CS-{}: validating, operation {}; submit again to submit\n{}\n",
                                          number, operation.root()["id"].string_or({}),
                                          changeset_web_link(ctx, change_set["number"])));
        }
        return 0;
    }
    throw_if_validation_failed(wait_operation(ctx, std::move(operation)).root());

    const RecordDoc validated = api_get_record(*ctx.api, cs);
    if (!validation_passed(validated.root())) {
        if (ctx.output == OutputFormat::json) {
            print_json_response(ctx, validated.root());
        } else {
            write_output(ctx, render_validation_summary(validated.root(), false, cell_form(ctx)));
        }
        return 3;
    }

    const RecordDoc submitted =
        api_post_record(*ctx.api, cs + "/submit", json{{"digest", validated.root()["digest"].to_json()}});
    record_change_set_state(wc, recorded, record_state(submitted.root()));
    print_submitted(ctx, submitted.root(), changeset_web_link(ctx, submitted.root()["number"]));
    return 0;
}

}  // namespace cv::commands
