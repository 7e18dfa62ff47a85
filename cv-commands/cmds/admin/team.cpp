// `user`, `team` and `role-binding`: who is a member of the tenant, which teams exist, and the roles
// bound to users and teams.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/admin/args.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-core/error.hpp"
#include "cv-core/selector_table.hpp"

namespace cv::commands {

using namespace admin;
using json = nlohmann::json;

namespace {

int set_user_enabled(const CommandContext& ctx, const std::string& user, bool disabled) {
    const FoundId found = find_member(ctx, user);
    const json reply =
        api_patch(*ctx.api, fmt::format("/api/v1/users/{}", found.segment()), json{{"disabled", disabled}});
    print_outcome(ctx, reply, fmt::format("{} {}", disabled ? "disabled" : "enabled", user));
    return 0;
}

int run_team_member(const CommandContext& ctx, const Matches& matches) {
    const std::string team = required_value(matches, "team");
    const std::string user = required_value(matches, "user");
    const bool add = subcommand_at(matches, 2) == "add";
    const FoundId team_id = find_team(ctx, team);
    const FoundId user_id = find_member(ctx, user);
    const std::string path = fmt::format("/api/v1/teams/{}/members/{}", team_id.segment(), user_id.segment());
    if (add) {
        api_put(*ctx.api, path, json::object());
    } else {
        api_delete(*ctx.api, path);
    }
    print_outcome(ctx, nullptr,
                  fmt::format("{} {} {} {}", add ? "added" : "removed", user, add ? "to" : "from", team));
    return 0;
}

// The scope object of a new binding: exactly one of the tenant, an owner team or a selector.
json binding_scope(const Matches& matches) {
    const bool tenant = matches.flag("tenant");
    const auto owner = matches.get("owner");
    const auto selector = matches.get("selector");
    if (tenant && !owner && !selector) return json{{"tenant", true}};
    if (!tenant && owner && !selector) return json{{"owner", *owner}};
    if (!tenant && !owner && selector)
        return json{{"selector", core::selector_to_json(parse_selector_arg(*selector))}};
    throw UsageError("give one of --tenant, --owner TEAM or --selector S");
}

int create_role_binding(const CommandContext& ctx, const Matches& matches) {
    json body = json::object();
    if (auto user = matches.get("user")) {
        body["subject_kind"] = "user";
        body["subject_id"] = find_member(ctx, *user).id;
    } else {
        body["subject_kind"] = "team";
        body["subject_id"] = find_team(ctx, required_value(matches, "team")).id;
    }
    body["role"] = required_value(matches, "role");
    body["scope"] = binding_scope(matches);
    body["expires_at"] = text_or_null(matches, "expires");
    body["review_due"] = text_or_null(matches, "review_due");
    const json reply = api_post(*ctx.api, "/api/v1/role-bindings", body);
    print_outcome(ctx, reply, fmt::format("created role binding {}", json_field_text(reply, "id")));
    return 0;
}

}  // namespace

void user_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kUserCommands, "list")));
    cmd.subs.push_back(
        make_command("add", about_of(kUserCommands, "add"), {required_positional("username", "USERNAME")}));
    cmd.subs.push_back(
        make_command("disable", about_of(kUserCommands, "disable"), {required_positional("user", "USER")}));
    cmd.subs.push_back(
        make_command("enable", about_of(kUserCommands, "enable"), {required_positional("user", "USER")}));
}

int run_user(CommandContext& ctx, const Matches& matches) {
    const std::string_view verb = subcommand_at(matches, 1);
    if (verb == "list") {
        print_listing(ctx, "/api/v1/users", user_list_table());
        return 0;
    }
    if (verb == "add") {
        const std::string username = required_value(matches, "username");
        const json reply = api_post(*ctx.api, "/api/v1/users", json{{"username", username}});
        print_outcome(ctx, reply, fmt::format("added {} ({})", username, json_field_text(reply, "id")));
        return 0;
    }
    return set_user_enabled(ctx, required_value(matches, "user"), verb == "disable");
}

void team_command_augment(CommandSpec& cmd) {
    const auto named = [] {
        return std::vector<ArgSpec>{make_option("display_name", "display-name", "DISPLAY_NAME"),
                                    make_option("external_id", "external-id", "EXTERNAL_ID")};
    };
    cmd.subs.push_back(make_command("list", about_of(kTeamCommands, "list")));
    cmd.subs.push_back(
        make_command("show", about_of(kTeamCommands, "show"), {required_positional("team", "TEAM")}));
    CommandSpec create =
        make_command("create", about_of(kTeamCommands, "create"), {required_positional("slug", "SLUG")});
    for (ArgSpec& a : named()) create.args.push_back(std::move(a));
    cmd.subs.push_back(std::move(create));
    CommandSpec update =
        make_command("update", about_of(kTeamCommands, "update"), {required_positional("team", "TEAM")});
    for (ArgSpec& a : named()) update.args.push_back(std::move(a));
    cmd.subs.push_back(std::move(update));
    cmd.subs.push_back(
        make_command("delete", about_of(kTeamCommands, "delete"), {required_positional("team", "TEAM")}));
    const auto team_user = [] {
        return std::vector<ArgSpec>{required_positional("team", "TEAM"), required_positional("user", "USER")};
    };
    cmd.subs.push_back(
        make_group("member", "Team members",
                   {make_command("add", about_of(kTeamCommands, "member add"), team_user()),
                    make_command("remove", about_of(kTeamCommands, "member remove"), team_user())}));
}

int run_team(CommandContext& ctx, const Matches& matches) {
    const std::string_view verb = subcommand_at(matches, 1);
    if (verb == "list") {
        print_listing(ctx, "/api/v1/teams", team_list_table());
        return 0;
    }
    if (verb == "create") {
        const std::string slug = required_value(matches, "slug");
        const json body{{"slug", slug},
                        {"display_name", matches.get("display_name").value_or(slug)},
                        {"external_id", text_or_null(matches, "external_id")}};
        const json reply = api_post(*ctx.api, "/api/v1/teams", body);
        print_outcome(ctx, reply, fmt::format("created team {}", slug));
        return 0;
    }
    if (verb == "member") return run_team_member(ctx, matches);

    const std::string team = required_value(matches, "team");
    const std::string path = fmt::format("/api/v1/teams/{}", find_team(ctx, team).segment());
    if (verb == "show") {
        print_team_detail(ctx, api_get_record(*ctx.api, path).root());
    } else if (verb == "update") {
        json body = json::object();
        if (auto name = matches.get("display_name")) body["display_name"] = *name;
        if (auto external = matches.get("external_id"))
            body["external_id"] = external->empty() ? json(nullptr) : json(*external);
        const json reply = api_patch(*ctx.api, path, body);
        print_outcome(ctx, reply, fmt::format("updated team {}", team));
    } else {
        api_delete(*ctx.api, path);
        print_outcome(ctx, nullptr, fmt::format("deleted team {}", team));
    }
    return 0;
}

void role_binding_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kRoleBindingCommands, "list"),
                                    {make_flag("due", "due", "Only bindings to review: due or expired")}));

    ArgSpec user = make_option("user", "user", "USER");
    ArgSpec team = make_option("team", "team", "TEAM");
    ArgSpec role = make_option("role", "role", "ROLE");
    user.required = team.required = role.required = true;
    CommandSpec create =
        make_command("create", about_of(kRoleBindingCommands, "create"),
                     {user, team, role, make_flag("tenant", "tenant", ""),
                      make_option("owner", "owner", "OWNER"), make_option("selector", "selector", "SELECTOR"),
                      make_option("expires", "expires", "EXPIRES", "Expiry (RFC 3339)"),
                      make_option("review_due", "review-due", "REVIEW_DUE",
                                  "When the binding is due for review (RFC 3339)")});
    create.groups = {{"subject", {"user", "team"}, false, false},
                     {"scope", {"tenant", "owner", "selector"}, false, false}};
    cmd.subs.push_back(std::move(create));

    ArgSpec expires = make_option("expires", "expires", "EXPIRES", "A new expiry (RFC 3339)");
    expires.conflicts = {"no_expiry"};
    cmd.subs.push_back(make_command(
        "review", about_of(kRoleBindingCommands, "review"),
        {required_positional("id", "ID"),
         make_option("next", "next", "NEXT", "The next review (RFC 3339); without it, no further review"),
         expires, make_flag("no_expiry", "no-expiry", "Remove the expiry")}));
    cmd.subs.push_back(
        make_command("delete", about_of(kRoleBindingCommands, "delete"), {required_positional("id", "ID")}));
}

int run_role_binding(CommandContext& ctx, const Matches& matches) {
    const std::string_view verb = subcommand_at(matches, 1);
    if (verb == "list") {
        const std::string path =
            matches.flag("due") ? "/api/v1/role-bindings?due=true" : "/api/v1/role-bindings";
        print_role_bindings(ctx, get_first_page_record(ctx, path).root());
        return 0;
    }
    if (verb == "create") return create_role_binding(ctx, matches);

    const std::string id = required_value(matches, "id");
    const std::string path = fmt::format("/api/v1/role-bindings/{}", id_segment(id, TypedId{"ID"}));
    if (verb == "review") {
        json body{{"review_due", text_or_null(matches, "next")}};
        if (matches.flag("no_expiry")) {
            body["expires_at"] = nullptr;
        } else if (auto expires = matches.get("expires")) {
            body["expires_at"] = *expires;
        }
        const json reply = api_post(*ctx.api, path + "/review", body);
        print_outcome(ctx, reply, fmt::format("reviewed role binding {}", id));
    } else {
        api_delete(*ctx.api, path);
        print_outcome(ctx, nullptr, fmt::format("deleted role binding {}", id));
    }
    return 0;
}

}  // namespace cv::commands
