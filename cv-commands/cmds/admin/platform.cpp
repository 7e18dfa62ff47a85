// `tenant` and `platform`: the tenant's own record, and the platform administrator's tenants, catalog
// bundles and audit log. For each: its options, reader, grammar and run; what they print is in
// views/admin/.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

namespace {

// Reads the platform administrator's command into a variant and carries it out against the
// platform API, and shows the tenant's own record. Commands are nested: tenant and catalog are
// groups with a verb at level 2, while audit is a command in itself at level 1. A tenant named on
// the command line is looked up before it is used in a path or a query. The catalog import is the
// one command here that may go on waiting after its request, until the operation it started has
// ended.
constexpr std::string_view kTenants = "/api/v1/platform/tenants";

namespace platform_cmd {
struct TenantList {};
struct TenantShow {
    std::string tenant;
};
struct TenantUpdate {
    std::string tenant;
    std::filesystem::path file;  // as given; read relative to the working directory
};
struct TenantDelete {
    std::string tenant;
};
struct CatalogImport {
    std::filesystem::path file;  // as given; read relative to the working directory
};
// Both filters are optional and independent of each other; with neither given, the listing is not
// narrowed.
struct Audit {
    std::optional<std::string> tenant;
    std::optional<std::string> action;
};
}  // namespace platform_cmd

using PlatformCommand =
    std::variant<platform_cmd::TenantList, platform_cmd::TenantShow, platform_cmd::TenantUpdate,
                 platform_cmd::TenantDelete, platform_cmd::CatalogImport, platform_cmd::Audit>;

// Reads the group first and then the verb, each of which throws its own unknown-subcommand error,
// so the message names the level that did not match.
PlatformCommand platform_command_from_matches(const Matches& m) {
    using namespace platform_cmd;
    const std::string_view group = required_subcommand(m, 1);
    // Must come before the level 2 read: audit has no verb below it, and requiring one would
    // reject the command.
    if (group == "audit") return Audit{m.get("tenant"), m.get("action")};
    const std::string_view verb = required_subcommand(m, 2);
    if (group == "catalog") {
        if (verb == "import") return CatalogImport{required_value(m, "file")};
        throw unknown_subcommand_error(verb);
    }
    if (group != "tenant") throw unknown_subcommand_error(group);
    if (verb == "list") return TenantList{};
    if (verb == "show") return TenantShow{required_value(m, "tenant")};
    if (verb == "update") {
        std::string tenant = required_value(m, "tenant");
        return TenantUpdate{std::move(tenant), required_value(m, "file")};
    }
    if (verb == "delete") return TenantDelete{required_value(m, "tenant")};
    throw unknown_subcommand_error(verb);
}

// "catalog import failed: {}" with the `detail` of the operation's error when a string, else the
// compact JSON of the error (null when absent).
Error catalog_import_failed(const nlohmann::json& operation) {
    const nlohmann::json& error = json_member(operation, "error");
    // The pointer refers into the operation passed in, so it is used only while that lives; the
    // Error gets a formatted copy. An error of {"detail":"bad bundle"} gives "catalog import
    // failed: bad bundle", and an operation without an error gives "catalog import failed: null".
    const std::string* detail = json_string_member(error, "detail");
    // The replace handler matters in the dump: with the default one, a string that is not valid
    // UTF-8 would throw from within the error report and hide the failure itself.
    return Error(fmt::format("catalog import failed: {}",
                             detail != nullptr
                                 ? one_line(*detail)
                                 : error.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace)));
}

// Has one overload for each alternative of PlatformCommand, so a command added to the variant does
// not compile until it is handled here.
struct PlatformRun {
    const CommandContext& ctx;

    // Resolves the tenant as typed to a path segment under the tenants collection. It does the
    // lookup on each call, so a handler should call it once and keep the result.
    std::string tenant_path(std::string_view tenant) const {
        return fmt::format("{}/{}", kTenants, find_tenant(ctx, tenant).segment());
    }

    void operator()(const platform_cmd::TenantList&) const {
        print_listing(ctx, kTenants, tenant_list_table());
    }
    void operator()(const platform_cmd::TenantShow& c) const {
        print_object_fields(ctx, api_get_record(*ctx.api, tenant_path(c.tenant)).root());
    }
    void operator()(const platform_cmd::TenantUpdate& c) const {
        // The tenant is resolved before the file is opened, so with both wrong it is the tenant
        // that gets reported.
        const std::string path = tenant_path(c.tenant);
        const nlohmann::json body = read_json_file(ctx.cwd / c.file);
        print_outcome(ctx, api_patch(*ctx.api, path, body), fmt::format("updated tenant {}", c.tenant));
    }
    void operator()(const platform_cmd::TenantDelete& c) const {
        // The message says "deleting" and not "deleted": the handler prints the reply to the
        // request and does not wait for anything after it.
        print_outcome(ctx, api_delete(*ctx.api, tenant_path(c.tenant)),
                      fmt::format("deleting tenant {}", c.tenant));
    }
    void operator()(const platform_cmd::CatalogImport& c) const {
        const std::filesystem::path file = ctx.cwd / c.file;
        // Called for its check alone, as the result is dropped. It runs before the upload so that
        // an unusable interval stops the command while no bundle has been sent. Without waiting,
        // the interval has no use and is not checked.
        if (!ctx.no_wait) checked_poll_interval(ctx);
        ApiRequest request = request_new(HttpMethod::POST, "/api/v1/platform/catalog/bundles");
        request.body = read_binary_file(file);
        request = request_header(std::move(request), "content-type", "application/octet-stream");
        const ApiResponse response = send_checked(*ctx.api, std::move(request));
        // A body that does not parse becomes null, which has no "id" and so skips the wait below.
        nlohmann::json reply = try_json_from_slice(response.body).value_or(nullptr);
        // Waits only when the server answered 202 Accepted, waiting is allowed and the reply names
        // an operation by a string "id". In the other cases the first reply is the result and is
        // printed as it came.
        if (response.status == 202 && !ctx.no_wait && json_string_member(reply, "id") != nullptr) {
            // The same body is parsed a second time because wait_operation takes a RecordDoc and
            // not the JSON value. The document is moved into the call, so it must not be used
            // afterwards.
            RecordDoc started;
            started.parse(response.body);
            reply = wait_operation(ctx, std::move(started)).root().to_json();
            const std::string* state = json_string_member(reply, "state");
            // Only the state "failed" raises an error. A missing state, or one that is not a
            // string, goes on to the success message.
            if (state != nullptr && *state == "failed") {
                // With JSON output the whole operation is printed before the throw, so a script
                // gets the full record as well as the error.
                if (ctx.output == OutputFormat::json) print_json_response(ctx, reply);
                throw catalog_import_failed(reply);
            }
        }
        print_outcome(ctx, reply, fmt::format("imported {}", file.native()));
    }
    void operator()(const platform_cmd::Audit& c) const {
        std::optional<std::string> tenant_id;
        // Takes the plain identifier and not segment(), because it becomes a query value and not a
        // part of the path.
        if (c.tenant) tenant_id = find_tenant(ctx, *c.tenant).id;
        const std::string path = path_with_query("/api/v1/platform/audit/events",
                                                 {{"tenant_id", tenant_id}, {"action", c.action}});
        print_listing(ctx, path, audit_events_table());
    }
};

}  // namespace

// Needs nothing from the matches: the path is fixed and holds no tenant identifier.
int run_tenant(CommandContext& ctx, const Matches&) {
    print_tenant_detail(ctx, api_get_record(*ctx.api, "/api/v1/tenant").root());
    return 0;
}

// The nesting here must mirror the levels the reader asks for. The keys given to about_of join
// group and verb with a space, as in "tenant list", while the command itself is named by the verb
// alone.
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

int run_platform(CommandContext& ctx, const Matches& matches) {
    std::visit(PlatformRun{ctx}, platform_command_from_matches(matches));
    return 0;
}

}  // namespace cv::commands
