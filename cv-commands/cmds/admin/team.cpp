// `team`: the tenant's teams, one with its members, a team created, updated or deleted, and a member
// added or removed. Its options, grammar, reader and run; what it prints is in views/admin/.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

namespace {

namespace team_cmd {
// Manages teams and their members through the HTTP API. The reader turns the matches into one
// alternative of a variant, and the visitor resolves the teams and users involved, sends the
// request and prints the outcome. Adding and removing a member share one command type and one
// path, and differ in the HTTP method. An update sends only the fields that were given, so an
// option left out and an option given as empty mean different things.
struct List {};
struct Show {
    std::string team;
};
struct Create {
    std::string slug;
    std::optional<std::string> display_name;  // default: the slug
    std::optional<std::string> external_id;
};
// Absent means leave alone for both optional fields, which is why neither falls back to a default
// as in Create.
struct Update {
    std::string team;
    std::optional<std::string> display_name;
    std::optional<std::string> external_id;  // empty: clear it
};
struct Delete {
    std::string team;
};
struct Member {
    std::string team;
    std::string user;
    bool add = false;  // false: remove
};
}  // namespace team_cmd

using TeamCommand = std::variant<team_cmd::List, team_cmd::Show, team_cmd::Create, team_cmd::Update,
                                 team_cmd::Delete, team_cmd::Member>;

TeamCommand team_command_from_matches(const Matches& m) {
    using namespace team_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{};
    if (verb == "show") return Show{required_value(m, "team")};
    if (verb == "create")
        return Create{required_value(m, "slug"), m.get("display_name"), m.get("external_id")};
    if (verb == "update")
        return Update{required_value(m, "team"), m.get("display_name"), m.get("external_id")};
    if (verb == "delete") return Delete{required_value(m, "team")};
    if (verb == "member") {
        std::string team = required_value(m, "team");
        // Any level 2 name other than "add" reads as removal. The grammar declares only add and
        // remove below member, so a third verb would need its own case here.
        return Member{std::move(team), required_value(m, "user"), subcommand_at(m, 2) == "add"};
    }
    throw unknown_subcommand_error(verb);
}

// Resolves the team as typed and returns its path. The lookup is repeated on each call, so a
// handler that needs the path more than once should keep it.
std::string team_path(const CommandContext& ctx, std::string_view team) {
    return fmt::format("/api/v1/teams/{}", find_team(ctx, team).segment());
}

struct TeamRun {
    const CommandContext& ctx;

    void operator()(const team_cmd::List&) const { print_listing(ctx, "/api/v1/teams", team_list_table()); }
    void operator()(const team_cmd::Show& c) const {
        print_team_detail(ctx, api_get_record(*ctx.api, team_path(ctx, c.team)).root());
    }
    void operator()(const team_cmd::Create& c) const {
        // Without a display name the slug serves as one: the slug core alone gives the display
        // name core. An empty display name that was given is kept, since the default applies only
        // to an absent one. The external identifier goes out as null when absent.
        const nlohmann::json body{{"slug", c.slug},
                                  {"display_name", c.display_name.value_or(c.slug)},
                                  {"external_id", core::text_or_null(c.external_id)}};
        const nlohmann::json reply = api_post(*ctx.api, "/api/v1/teams", body);
        print_outcome(ctx, reply, fmt::format("created team {}", c.slug));
    }
    void operator()(const team_cmd::Update& c) const {
        const std::string path = team_path(ctx, c.team);
        // Starts as an object so that an update with no options sends {} and not null.
        nlohmann::json body = nlohmann::json::object();
        if (c.display_name) body["display_name"] = *c.display_name;
        // Three cases: an absent option adds no key, an empty one sends null to clear the value,
        // and "x" sends "x". Both arms are wrapped in json so that the conditional has a single
        // type.
        if (c.external_id)
            body["external_id"] =
                c.external_id->empty() ? nlohmann::json(nullptr) : nlohmann::json(*c.external_id);
        const nlohmann::json reply = api_patch(*ctx.api, path, body);
        print_outcome(ctx, reply, fmt::format("updated team {}", c.team));
    }
    void operator()(const team_cmd::Delete& c) const {
        api_delete(*ctx.api, team_path(ctx, c.team));
        print_outcome(ctx, nullptr, fmt::format("deleted team {}", c.team));
    }
    void operator()(const team_cmd::Member& c) const {
        // Both lookups come before the change, so a team or user that cannot be resolved leaves
        // the membership as it was.
        const FoundId team_id = find_team(ctx, c.team);
        const FoundId user_id = find_member(ctx, c.user);
        const std::string path =
            fmt::format("/api/v1/teams/{}/members/{}", team_id.segment(), user_id.segment());
        // The path names both team and user, so the PUT needs no data and sends an empty object.
        // The replies of both calls are dropped.
        if (c.add) {
            api_put(*ctx.api, path, nlohmann::json::object());
        } else {
            api_delete(*ctx.api, path);
        }
        // Uses the names as typed and not the resolved identifiers: "added u1 to core" or "removed
        // u1 from core".
        print_outcome(
            ctx, nullptr,
            fmt::format("{} {} {} {}", c.add ? "added" : "removed", c.user, c.add ? "to" : "from", c.team));
    }
};

}  // namespace

void team_command_augment(CommandSpec& cmd) {
    // Returns a new vector on each call because the loops below move the elements out; one shared
    // vector would leave the second command with moved-from options.
    const auto named = [] {
        return std::vector<ArgSpec>{make_option("display_name", "display-name", "DISPLAY_NAME"),
                                    make_option("external_id", "external-id", "EXTERNAL_ID")};
    };
    cmd.subs.push_back(make_command("list", about_of(kTeamCommands, "list")));
    cmd.subs.push_back(
        make_command("show", about_of(kTeamCommands, "show"), {required_positional("team", "TEAM")}));
    CommandSpec create =
        make_command("create", about_of(kTeamCommands, "create"), {required_positional("slug", "SLUG")});
    // The temporary vector lives for the whole loop, so its elements can be moved from one by one.
    for (ArgSpec& a : named()) create.args.push_back(std::move(a));
    cmd.subs.push_back(std::move(create));
    CommandSpec update =
        make_command("update", about_of(kTeamCommands, "update"), {required_positional("team", "TEAM")});
    for (ArgSpec& a : named()) update.args.push_back(std::move(a));
    cmd.subs.push_back(std::move(update));
    cmd.subs.push_back(
        make_command("delete", about_of(kTeamCommands, "delete"), {required_positional("team", "TEAM")}));
    // The same two positionals for both member verbs, in the order in which they are typed: team,
    // then user.
    const auto team_user = [] {
        return std::vector<ArgSpec>{required_positional("team", "TEAM"), required_positional("user", "USER")};
    };
    // Puts the verb at level 2, where the reader looks for "add". The texts are found under the
    // joined names "member add" and "member remove".
    cmd.subs.push_back(
        make_group("member", "Team members",
                   {make_command("add", about_of(kTeamCommands, "member add"), team_user()),
                    make_command("remove", about_of(kTeamCommands, "member remove"), team_user())}));
}

int run_team(CommandContext& ctx, const Matches& matches) {
    std::visit(TeamRun{ctx}, team_command_from_matches(matches));
    return 0;
}

}  // namespace cv::commands
