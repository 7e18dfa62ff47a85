// `trust-anchor`, `zone`, `audit`, `assistant`, `tenant` and `platform`: the tenant's trust anchors,
// network zones, audit log and sinks and assistant providers, the tenant's own record, and the
// platform administrator's tenants, catalog bundles and audit log.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/admin/args.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

using namespace admin;
using json = nlohmann::json;

namespace {

// Runs the tenant's and the platform administrator's commands by branching directly on the
// subcommand names in the matches. Each command reads its arguments where it needs them, calls the
// HTTP API and prints the reply. In several functions the last verb has no test of its own and is
// handled by the final branch, so they rely on the grammar to let through declared verbs only. A
// verb added to the grammar needs a branch before that point. Most update and create bodies come
// from a JSON file or from options, and are complete before the request that sends them.
constexpr std::string_view kTrustAnchors = "/api/v1/trust-anchors";
constexpr std::string_view kZones = "/api/v1/network-zones";
constexpr std::string_view kSinks = "/api/v1/audit/sinks";
constexpr std::string_view kProviders = "/api/v1/assistant/providers";
constexpr std::string_view kTenants = "/api/v1/platform/tenants";

// A reply body as JSON: empty or not JSON reads as null.
json json_or_null(std::string_view body) {
    return try_json_from_slice(body).value_or(json(nullptr));
}

// Handles the verbs below "audit sink". List and create return early because they take no
// identifier; the code after them reads one and would reject those two.
int run_audit_sink(const CommandContext& ctx, const Matches& matches) {
    const std::string_view verb = subcommand_at(matches, 2);
    if (verb == "list") {
        print_audit_sinks(ctx, get_first_page_record(ctx, kSinks).root());
        return 0;
    }
    if (verb == "create") {
        // Read from the inside out: the path is resolved, the file is parsed, and then the parsed
        // value is posted as it is, with no check of its fields here.
        const json reply = api_post(*ctx.api, kSinks, read_json_file(resolve_file(ctx, matches)));
        print_outcome(ctx, reply, fmt::format("created audit sink {}", json_field_text(reply, "id")));
        return 0;
    }
    const std::string id = required_value(matches, "id");
    // A sink is addressed by its identifier alone; there is no lookup by name, as there is for
    // trust anchors and zones.
    const std::string path = fmt::format("{}/{}", kSinks, id_segment(id, TypedId{"ID"}));
    if (verb == "update") {
        const json body = read_json_file(resolve_file(ctx, matches));
        const json reply = api_patch(*ctx.api, path, body);
        print_outcome(ctx, reply, fmt::format("updated audit sink {}", id));
    } else {
        // Reached by any verb not matched above, which the grammar limits to delete. A new sink
        // verb must be tested before this branch, or it would delete the sink.
        api_delete(*ctx.api, path);
        print_outcome(ctx, nullptr, fmt::format("deleted audit sink {}", id));
    }
    return 0;
}

// "catalog import failed: {}" with the `detail` of the operation's error when a string, else the
// compact JSON of the error (null when absent).
Error catalog_import_failed(const json& operation) {
    const json& error = json_member(operation, "error");
    // Null when there is no error, no detail, or a detail that is not a string; the dump below
    // covers these cases. The pointer refers into the operation, which must outlive its use here.
    const std::string* detail = json_string_member(error, "detail");
    // A detail is reduced to one line to fit the message. An error of {"code":7} has no detail and
    // gives "catalog import failed: {"code":7}". The replace handler keeps invalid UTF-8 in the
    // error from throwing out of the dump.
    return Error(fmt::format(
        "catalog import failed: {}",
        detail != nullptr ? one_line(*detail) : error.dump(-1, ' ', false, json::error_handler_t::replace)));
}

// Uploads a bundle and, unless told not to, waits for the operation the server started. The result
// printed at the end is the first reply when there was no wait, and the finished operation when
// there was.
int import_catalog(const CommandContext& ctx, const Matches& matches) {
    const std::filesystem::path file = resolve_file(ctx, matches);
    // Comes before the file is read and sent, so a bad interval is found while nothing has been
    // uploaded. The returned value is not needed here.
    if (!ctx.no_wait) checked_poll_interval(ctx);
    ApiRequest request = request_new(HttpMethod::POST, "/api/v1/platform/catalog/bundles");
    // The bundle is sent as raw bytes, which is why the content type is set by hand and the JSON
    // request helper is not used.
    request.body = read_binary_file(file);
    request = request_header(std::move(request), "content-type", "application/octet-stream");
    const ApiResponse response = send_checked(*ctx.api, std::move(request));
    json reply = json_or_null(response.body);
    // All three conditions are needed: 202 says the work is still going on, no_wait leaves it to
    // the caller, and without a string "id" there is no operation to follow.
    if (response.status == 202 && !ctx.no_wait && json_string_member(reply, "id") != nullptr) {
        // wait_operation takes ownership of a parsed record, so the body is parsed again into one;
        // the JSON value above served only for the test.
        RecordDoc started;
        started.parse(response.body);
        // Replaces the first reply, so the state test and the final print both see the operation
        // as it ended.
        reply = wait_operation(ctx, std::move(started)).root().to_json();
        const std::string* state = json_string_member(reply, "state");
        // Any state other than "failed", or none at all, counts as imported.
        if (state != nullptr && *state == "failed") {
            // Printed before the throw, since the exception carries only the short message and the
            // final print is not reached.
            if (ctx.output == OutputFormat::json) print_json_response(ctx, reply);
            throw catalog_import_failed(reply);
        }
    }
    print_outcome(ctx, reply, fmt::format("imported {}", file.native()));
    return 0;
}

// Handles the verbs below "platform tenant". List returns first because it takes no tenant; the
// other three share one lookup and one path.
int run_platform_tenant(const CommandContext& ctx, const Matches& matches) {
    const std::string_view verb = subcommand_at(matches, 2);
    if (verb == "list") {
        print_listing(ctx, kTenants, tenant_list_table());
        return 0;
    }
    const std::string tenant = required_value(matches, "tenant");
    // The lookup turns the tenant as typed into a path segment. It runs before the update file is
    // read, so an unknown tenant is reported first.
    const std::string path = fmt::format("{}/{}", kTenants, find_tenant(ctx, tenant).segment());
    if (verb == "show") {
        print_object_fields(ctx, api_get_record(*ctx.api, path).root());
    } else if (verb == "update") {
        const json body = read_json_file(resolve_file(ctx, matches));
        print_outcome(ctx, api_patch(*ctx.api, path, body), fmt::format("updated tenant {}", tenant));
    } else {
        // The fall-through verb is delete. The message speaks of a deletion under way, as the code
        // prints the reply and does not wait for completion.
        print_outcome(ctx, api_delete(*ctx.api, path), fmt::format("deleting tenant {}", tenant));
    }
    return 0;
}

}  // namespace

void trust_anchor_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kTrustAnchorCommands, "list")));
    ArgSpec ca_cert = make_option("ca_cert", "ca-cert", "CA_CERT", "CA certificate(s), PEM");
    ca_cert.required = true;
    // Marks the value as a file path; it is resolved and read when the command runs, and the
    // contents are sent, not the path.
    ca_cert.kind = ValueKind::path;
    cmd.subs.push_back(make_command(
        "create", about_of(kTrustAnchorCommands, "create"),
        {required_positional("name", "NAME"), ca_cert, make_option("crl_url", "crl-url", "CRL_URL"),
         make_option("host_mapping", "host-mapping", "HOST_MAPPING")}));
    cmd.subs.push_back(
        make_command("delete", about_of(kTrustAnchorCommands, "delete"), {required_positional("id", "ID")}));
}

// Any verb other than list and create ends in the delete branch, so a new verb must be tested
// ahead of it.
int run_trust_anchor(CommandContext& ctx, const Matches& matches) {
    const std::string_view verb = subcommand_at(matches, 1);
    if (verb == "list") {
        print_trust_anchors(ctx, get_first_page_record(ctx, kTrustAnchors).root());
    } else if (verb == "create") {
        const std::string name = required_value(matches, "name");
        // The certificate file is read as part of building the body, so a failure to read it comes
        // before the post. The two optional values are sent as null when they were not given.
        const json body{{"name", name},
                        {"ca_cert", read_text_file(resolve_file(ctx, matches, "ca_cert"))},
                        {"crl_url", text_or_null(matches, "crl_url")},
                        {"host_mapping", text_or_null(matches, "host_mapping")}};
        const json reply = api_post(*ctx.api, kTrustAnchors, body);
        print_outcome(ctx, reply,
                      fmt::format("created trust anchor {} ({})", name, json_field_text(reply, "id")));
    } else {
        // Accepts an identifier or a name, and the message prints the identifier found, which
        // tells the user what a name stood for.
        const FoundId found = find_by_name(ctx, kTrustAnchors, "name", required_value(matches, "id"));
        delete_and_confirm(ctx, kTrustAnchors, found.segment(),
                           fmt::format("deleted trust anchor {}", found.id));
    }
    return 0;
}

void zone_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kZoneCommands, "list")));
    ArgSpec labels = required_positional("labels", "LABELS");
    // Lets one positional take several values, so "site=a env=b" after the range gives two labels.
    labels.action = ArgAction::append;
    cmd.subs.push_back(make_command("create", about_of(kZoneCommands, "create"),
                                    {required_positional("cidr", "CIDR"), labels}));
    cmd.subs.push_back(
        make_command("delete", about_of(kZoneCommands, "delete"), {required_positional("id", "ID")}));
}

// As with trust anchors, delete is the branch without a test of its own.
int run_zone(CommandContext& ctx, const Matches& matches) {
    const std::string_view verb = subcommand_at(matches, 1);
    if (verb == "list") {
        print_zone_list(ctx, get_first_page_record(ctx, kZones).root());
    } else if (verb == "create") {
        // The labels are parsed from KEY=VALUE before the post, so the server receives structured
        // data and not the strings as typed.
        const json body{{"cidr", required_value(matches, "cidr")},
                        {"labels", parse_key_values(matches.get_all("labels"))}};
        const json reply = api_post(*ctx.api, kZones, body);
        print_outcome(ctx, reply,
                      fmt::format("created zone {} ({})", json_field_text(reply, "cidr"),
                                  json_field_text(reply, "id")));
    } else {
        // The range is the field searched when the argument is not an identifier.
        const FoundId found = find_by_name(ctx, kZones, "cidr", required_value(matches, "id"));
        delete_and_confirm(ctx, kZones, found.segment(), fmt::format("deleted zone {}", found.id));
    }
    return 0;
}

// Events is a command at level 1, while the sink verbs sit one level lower; the run function
// depends on this difference to tell them apart.
void audit_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command(
        "events", about_of(kAuditCommands, "events"),
        {make_option("object", "object", "OBJECT", "KIND/ID"), make_option("actor", "actor", "ACTOR"),
         make_option("since", "since", "SINCE", "RFC 3339"), make_option("action", "action", "ACTION")}));
    cmd.subs.push_back(make_group(
        "sink", "Audit sinks",
        {make_command("list", about_of(kAuditCommands, "sink list")),
         make_command("create", about_of(kAuditCommands, "sink create"), {path_positional("file", "FILE")}),
         make_command("update", about_of(kAuditCommands, "sink update"),
                      {required_positional("id", "ID"), path_positional("file", "FILE")}),
         make_command("delete", about_of(kAuditCommands, "sink delete"),
                      {required_positional("id", "ID")})}));
}

int run_audit(CommandContext& ctx, const Matches& matches) {
    // Everything but "sink" is treated as the events listing, whose options are read below.
    if (subcommand_at(matches, 1) == "sink") return run_audit_sink(ctx, matches);
    std::optional<std::string> kind;
    std::optional<std::string> id;
    if (auto object = matches.get("object")) {
        // Splits at the first slash, so the identifier may hold more of them: host/web/1 gives the
        // kind host and the identifier web/1. Without a slash the command stops before any
        // request. With nothing after the slash, substr starts at the end of the string, which is
        // allowed and gives an empty identifier.
        const std::size_t slash = object->find('/');
        if (slash == std::string::npos) throw UsageError("--object is KIND/ID");
        kind = object->substr(0, slash);
        id = object->substr(slash + 1);
    }
    // Filters not given are passed as empty optionals. The kind and the identifier are set
    // together or not at all.
    const std::string path = path_with_query("/api/v1/audit/events", {{"object_kind", kind},
                                                                      {"object_id", id},
                                                                      {"actor_id", matches.get("actor")},
                                                                      {"since", matches.get("since")},
                                                                      {"action", matches.get("action")}});
    print_listing(ctx, path, audit_events_table());
    return 0;
}

void assistant_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_group("providers", "LLM providers",
                                  {make_command("get", about_of(kAssistantCommands, "providers get")),
                                   make_command("set", about_of(kAssistantCommands, "providers set"),
                                                {path_positional("file", "FILE")})}));
}

// Looks straight at level 2, because providers is the only group the grammar declares at level 1.
// Any verb but get replaces the provider list.
int run_assistant(CommandContext& ctx, const Matches& matches) {
    if (subcommand_at(matches, 2) == "get") {
        print_assistant_providers(ctx, get_first_page_record(ctx, kProviders).root());
        return 0;
    }
    json body = read_json_file(resolve_file(ctx, matches));
    // The file may hold the bare list or the whole object: [a, b] is wrapped as {"items":[a, b]},
    // and an object is sent as it stands.
    if (body.is_array()) body = json{{"items", std::move(body)}};
    // Fetched only for its ETag header; the current providers in the body are not merged with the
    // file.
    const ApiResponse current = send_checked(*ctx.api, request_new(HttpMethod::GET, std::string(kProviders)));
    ApiRequest put = request_json_body(request_new(HttpMethod::PUT, std::string(kProviders)), body);
    // Makes the PUT conditional: under HTTP rules the server refuses it if the list has changed
    // since the GET, so a change made in between is not overwritten. When the reply has no ETag,
    // the PUT goes out without a condition.
    if (auto etag = find_header(current, "etag"))
        put = request_header(std::move(put), "if-match", std::string(*etag));
    // The response is a temporary that lives until the end of this statement, long enough for its
    // body to be parsed into a value of its own.
    const json reply = json_or_null(send_checked(*ctx.api, std::move(put)).body);
    const json& items = json_member(reply, "items");
    // Counts the items in the reply and not in the file. A reply that is empty, not JSON or
    // without an items array is reported as 0.
    print_outcome(ctx, reply, fmt::format("set {} provider(s)", items.is_array() ? items.size() : 0));
    return 0;
}

// The matches are left unnamed because the command takes no arguments; it prints the record found
// at a fixed path.
int run_tenant(CommandContext& ctx, const Matches&) {
    print_tenant_detail(ctx, api_get_record(*ctx.api, "/api/v1/tenant").root());
    return 0;
}

// Tenant and catalog are groups, audit a plain command. Import is the only catalog verb, which is
// why the run function does not look at the verb for that group.
void platform_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(
        make_group("tenant", "Tenants",
                   {make_command("list", about_of(kPlatformCommands, "tenant list")),
                    make_command("show", about_of(kPlatformCommands, "tenant show"),
                                 {required_positional("tenant", "TENANT")}),
                    make_command("update", about_of(kPlatformCommands, "tenant update"),
                                 {required_positional("tenant", "TENANT"), path_positional("file", "FILE")}),
                    make_command("delete", about_of(kPlatformCommands, "tenant delete"),
                                 {required_positional("tenant", "TENANT")})}));
    cmd.subs.push_back(make_group("catalog", "Catalog bundles",
                                  {make_command("import", about_of(kPlatformCommands, "catalog import"),
                                                {path_positional("file", "FILE")})}));
    cmd.subs.push_back(
        make_command("audit", about_of(kPlatformCommands, "audit"),
                     {make_option("tenant", "tenant", "TENANT"), make_option("action", "action", "ACTION")}));
}

// Branches on the group; what is neither tenant nor catalog is the audit listing.
int run_platform(CommandContext& ctx, const Matches& matches) {
    const std::string_view verb = subcommand_at(matches, 1);
    if (verb == "tenant") return run_platform_tenant(ctx, matches);
    if (verb == "catalog") return import_catalog(ctx, matches);
    std::optional<std::string> tenant_id;
    // The lookup happens only when a tenant was given. Its plain identifier is used, since the
    // value goes into the query; the action is passed on as typed.
    if (auto tenant = matches.get("tenant")) tenant_id = find_tenant(ctx, *tenant).id;
    const std::string path = path_with_query("/api/v1/platform/audit/events",
                                             {{"tenant_id", tenant_id}, {"action", matches.get("action")}});
    print_listing(ctx, path, audit_events_table());
    return 0;
}

}  // namespace cv::commands
