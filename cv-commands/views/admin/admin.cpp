/*
 * Turns administration replies into output, either as JSON or as text for reading. Most views only
 * supply a column list and leave the choice of format to print_items. The detail views make the
 * same choice themselves, because their text is built from label lines rather than from one table
 * of items. The functions that return a ListingTable print nothing: they describe columns for a
 * caller to use with a reply. In each column pair the heading comes first and the reply field it
 * reads second, and the order of the pairs is the order on screen.
 */
#include "cv-commands/views/admin/admin.hpp"

#include <fmt/format.h>

#include <initializer_list>
#include <nlohmann/json.hpp>
#include <set>
#include <vector>

#include "cv-commands/output/print.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// json mode: the value unchanged; otherwise the table of its "items".
void print_items(const CommandContext& ctx, const Record& reply, std::initializer_list<Column> columns) {
    // Columns play no part in this branch: the reply goes out whole. The return matters, since a
    // table after the JSON would leave output that no JSON parser accepts.
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return;
    }
    // Reply members beside "items" are not shown in the table. The column list is backed by an
    // array that lives only as long as the caller's statement, so it may be read here but must not
    // be kept.
    write_output(ctx, render_json_table(reply["items"], columns, cell_form(ctx)));
}

}  // namespace

// Expiry date and expired state are two separate reply fields; nothing here compares a date with
// the clock.
void print_role_bindings(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply,
                {{"ID", "id"},
                 {"SUBJECT", "subject_kind"},
                 {"SUBJECT ID", "subject_id"},
                 {"ROLE", "role"},
                 {"SCOPE", "scope"},
                 {"EXPIRES", "expires_at"},
                 {"EXPIRED", "expired"},
                 {"REVIEW DUE", "review_due"},
                 {"REVIEWED", "reviewed_at"}});
}

void print_trust_anchors(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply,
                {{"ID", "id"},
                 {"NAME", "name"},
                 {"SUBJECT", "subject"},
                 {"NOT AFTER", "not_after"},
                 {"CRL", "crl_url"},
                 {"HOST MAPPING", "host_mapping"}});
}

void print_service_accounts(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply, {{"ID", "id"}, {"NAME", "name"}, {"OWNER", "owner"}, {"CREATED", "created_at"}});
}

// Uses and their maximum are printed side by side as they come; no remainder is worked out.
void print_enrollment_tokens(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply,
                {{"ID", "id"},
                 {"NAME", "name"},
                 {"AGENT KIND", "agent_kind"},
                 {"MODE", "mode"},
                 {"PREFIX", "prefix"},
                 {"LABELS", "labels"},
                 {"USES", "uses"},
                 {"MAX", "max_uses"},
                 {"APPROVAL", "requires_approval"},
                 {"EXPIRES", "expires_at"},
                 {"REVOKED", "revoked"}});
}

// Returns the columns instead of printing, so the format choice made by print_items does not
// happen here. A table like this can be handed to print_listing_reply together with its reply, as
// print_catalog_list does.
ListingTable team_list_table() {
    return json_columns_table({{"SLUG", "slug"},
                               {"NAME", "display_name"},
                               {"SOURCE", "source"},
                               {"EXTERNAL ID", "external_id"},
                               {"ID", "id"}});
}

void print_team_detail(const CommandContext& ctx, const Record& reply) {
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return;
    }
    // The labels are chosen here and differ from the field names: "team" shows the slug and "name"
    // the display_name.
    const DetailLine lines[] = {{"team", json_field_text(reply, "slug")},
                                {"name", json_field_text(reply, "display_name")},
                                {"source", json_field_text(reply, "source")},
                                {"external id", json_field_text(reply, "external_id")},
                                {"id", json_field_text(reply, "id")}};
    // Label lines and table go out in one write, with a newline between them. The rows come from
    // "members", not "items", which is why print_items does not fit.
    write_output(
        ctx, render_fields(lines, cell_form(ctx)) + "\n" +
                 render_json_table(
                     reply["members"],
                     {{"MEMBER", "display_name"}, {"SUBJECT", "subject"}, {"EMAIL", "email"}, {"ID", "id"}},
                     cell_form(ctx)));
}

ListingTable user_list_table() {
    return json_columns_table({{"ID", "id"},
                               {"KIND", "kind"},
                               {"NAME", "display_name"},
                               {"SUBJECT", "subject"},
                               {"EMAIL", "email"},
                               {"TEAMS", "teams"},
                               {"DISABLED", "disabled"}});
}

void print_zone_list(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply, {{"ID", "id"}, {"CIDR", "cidr"}, {"LABELS", "labels"}});
}

void print_audit_sinks(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply,
                {{"ID", "id"},
                 {"KIND", "kind"},
                 {"CONFIG", "config"},
                 {"CURSOR", "cursor_seq"},
                 {"LAG", "lag"},
                 {"LAST ERROR", "last_error"}});
}

// The ID column reads object_id, unlike the other ID columns of these views, which read id; the
// event's own number is under SEQ.
ListingTable audit_events_table() {
    return json_columns_table({{"SEQ", "seq"},
                               {"TIME", "ts"},
                               {"ACTOR", "actor_id"},
                               {"ACTION", "action"},
                               {"OBJECT", "object_kind"},
                               {"ID", "object_id"},
                               {"DETAILS", "details"}});
}

void print_token_list(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply,
                {{"ID", "id"},
                 {"NAME", "name"},
                 {"PREFIX", "prefix"},
                 {"OWNER", "owner"},
                 {"ROLES", "roles"},
                 {"EXPIRES", "expires_at"},
                 {"LAST USED", "last_used_at"},
                 {"REVOKED", "revoked"}});
}

void print_tenant_detail(const CommandContext& ctx, const Record& reply) {
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return;
    }
    // `keys` holds the print order and `seen` only detects repeats; printing from the set would
    // sort the lines by name. Both hold views, not copies, so the key text must stay valid while
    // they are in use.
    std::vector<std::string_view> keys;
    std::set<std::string_view, std::less<>> seen;
    const Record usage = reply["usage"];
    const Record limits = reply["limits"];
    // Usage comes first, so its keys lead and limits adds only those that usage lacks. Usage with
    // a, b and limits with b, c gives a, b, c.
    for (const Record& object : {usage, limits}) {
        for (const auto& [key, unused] : object.members()) {
            if (seen.insert(key).second) keys.push_back(key);
        }
    }
    std::vector<DetailLine> lines;
    lines.push_back({"tenant", fmt::format("{} ({})", json_field_text(reply, "slug"),
                                           json_field_text(reply, "display_name"))});
    lines.push_back({"state", json_field_text(reply, "state")});
    // A key present on one side only still gets its line, with both lookups made. A usage of 3
    // under a limit of 10 reads "3 / 10".
    for (const std::string_view key : keys) {
        lines.push_back(
            {key, fmt::format("{} / {}", json_value_text(usage[key]), json_value_text(limits[key]))});
    }
    write_output(ctx, render_fields(lines, cell_form(ctx)));
}

ListingTable tenant_list_table() {
    return json_columns_table({{"SLUG", "slug"},
                               {"NAME", "display_name"},
                               {"STATE", "state"},
                               {"ID", "id"},
                               {"CREATED", "created_at"}});
}

void print_object_fields(const CommandContext& ctx, const Record& reply) {
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return;
    }
    // Tested after the json branch, so a reply that is an array or null is still printed there,
    // while text mode writes nothing at all.
    if (!reply.is_object()) return;
    std::vector<DetailLine> lines;
    // The labels are the reply's own keys, so a new member appears without a change here.
    for (const auto& [key, value] : reply.members()) lines.push_back({key, json_value_text(value)});
    write_output(ctx, render_fields(lines, cell_form(ctx)));
}

// The API KEY column reads api_key_set, not a field holding a key.
void print_assistant_providers(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply,
                {{"NAME", "name"},
                 {"KIND", "kind"},
                 {"BASE URL", "base_url"},
                 {"API KEY", "api_key_set"},
                 {"ENABLED", "enabled"},
                 {"MODELS", "models"}});
}

// CONNECTED is the created_at of the grant; the time of its last use has a column of its own.
void print_mcp_grants(const CommandContext& ctx, const Record& reply) {
    print_items(ctx, reply,
                {{"ID", "id"},
                 {"CLIENT", "client_name"},
                 {"USER", "user"},
                 {"ROLES", "roles"},
                 {"CONNECTED", "created_at"},
                 {"LAST USED", "last_used_at"},
                 {"EXPIRES", "expires_at"}});
}

// ---- library values, read as records ----

}  // namespace cv::commands
