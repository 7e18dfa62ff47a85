// `role-binding`: the roles bound to users and teams, a binding created, reviewed or deleted. Its
// options, grammar, reader and run; what it prints is in views/admin/.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/selector_table.hpp"

namespace cv::commands {

namespace {

namespace role_binding_cmd {
// Lists, creates, reviews and deletes role bindings through the HTTP API. The grammar declares the
// options, the reader turns the matches into one alternative of a variant, and the visitor builds
// the JSON body, sends it and prints the outcome. Users and teams are resolved by lookup, while a
// binding is addressed by its identifier as typed. The rule that a new binding has exactly one
// scope is enforced when the body is built, ahead of the request that creates it.
struct List {
    bool due = false;
};
// The reader sets the team only when no user was given, so one subject at most is filled in. The
// scope fields are copied as given and checked later.
struct Create {
    std::optional<std::string> user;  // the subject: a user, else the team
    std::optional<std::string> team;
    std::string role;
    bool tenant = false;  // the scope: exactly one of the tenant, an owner team or a selector
    std::optional<std::string> owner;
    std::optional<std::string> selector;
    std::optional<std::string> expires;
    std::optional<std::string> review_due;
};
// The expiry has three outcomes: no_expiry removes it, expires replaces it, and with neither the
// request does not mention it.
struct Review {
    std::string id;
    std::optional<std::string> next;
    std::optional<std::string> expires;
    bool no_expiry = false;
};
struct Delete {
    std::string id;
};
}  // namespace role_binding_cmd

using RoleBindingCommand = std::variant<role_binding_cmd::List, role_binding_cmd::Create,
                                        role_binding_cmd::Review, role_binding_cmd::Delete>;

RoleBindingCommand role_binding_command_from_matches(const Matches& m) {
    using namespace role_binding_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{m.flag("due")};
    if (verb == "create") {
        Create c;
        c.user = m.get("user");
        // A user given on the command line decides the subject and the team is then not read.
        // Without a user the team becomes mandatory, and the create handler relies on this when it
        // dereferences the team.
        if (!c.user) c.team = required_value(m, "team");
        c.role = required_value(m, "role");
        c.tenant = m.flag("tenant");
        c.owner = m.get("owner");
        c.selector = m.get("selector");
        c.expires = m.get("expires");
        c.review_due = m.get("review_due");
        return c;
    }
    if (verb == "review")
        return Review{required_value(m, "id"), m.get("next"), m.get("expires"), m.flag("no_expiry")};
    if (verb == "delete") return Delete{required_value(m, "id")};
    throw unknown_subcommand_error(verb);
}

// The scope object of a new binding: exactly one of the tenant, an owner team or a selector.
nlohmann::json binding_scope(const role_binding_cmd::Create& c) {
    using nlohmann::json;
    // Each test looks at all three fields, so both none and more than one reach the UsageError:
    // --tenant together with --owner core matches no line. An empty string counts as given, since
    // the tests ask whether the option is present.
    if (c.tenant && !c.owner && !c.selector) return json{{"tenant", true}};
    if (!c.tenant && c.owner && !c.selector) return json{{"owner", *c.owner}};
    // The selector is parsed here and sent in its structured JSON form, not as the text that was
    // typed.
    if (!c.tenant && !c.owner && c.selector)
        return json{{"selector", core::selector_to_json(parse_selector_arg(*c.selector))}};
    throw UsageError("give one of --tenant, --owner TEAM or --selector S");
}

// Makes no lookup, unlike the paths of teams: the text is passed to id_segment as an identifier,
// labelled ID.
std::string binding_path(std::string_view id) {
    return fmt::format("/api/v1/role-bindings/{}", id_segment(id, TypedId{"ID"}));
}

struct RoleBindingRun {
    const CommandContext& ctx;

    void operator()(const role_binding_cmd::List& c) const {
        // The filter is part of the path, so the server picks out the bindings that are due.
        const std::string path = c.due ? "/api/v1/role-bindings?due=true" : "/api/v1/role-bindings";
        print_role_bindings(ctx, get_first_page_record(ctx, path).root());
    }
    void operator()(const role_binding_cmd::Create& c) const {
        nlohmann::json body = nlohmann::json::object();
        // The subject is sent as a kind and an identifier, so the user or team as typed is
        // resolved first. Both branches must set both keys.
        if (c.user) {
            body["subject_kind"] = "user";
            body["subject_id"] = find_member(ctx, *c.user).id;
        } else {
            body["subject_kind"] = "team";
            body["subject_id"] = find_team(ctx, *c.team).id;
        }
        body["role"] = c.role;
        // Checked after the subject lookup but before the post, so a wrong choice of scope creates
        // nothing.
        body["scope"] = binding_scope(c);
        // Absent times are sent as explicit nulls, so a new binding's body has both keys every
        // time.
        body["expires_at"] = core::text_or_null(c.expires);
        body["review_due"] = core::text_or_null(c.review_due);
        const nlohmann::json reply = api_post(*ctx.api, "/api/v1/role-bindings", body);
        print_outcome(ctx, reply, fmt::format("created role binding {}", json_field_text(reply, "id")));
    }
    void operator()(const role_binding_cmd::Review& c) const {
        // The next review is sent on every review. Leaving out --next sends null, which, as the
        // option's help says, means no further review.
        nlohmann::json body{{"review_due", core::text_or_null(c.next)}};
        // A null and a missing key differ here. Without further options the body is
        // {"review_due":null}, which does not mention the expiry; with --no-expiry it is
        // {"review_due":null,"expires_at":null}.
        if (c.no_expiry) {
            body["expires_at"] = nullptr;
        } else if (c.expires) {
            body["expires_at"] = *c.expires;
        }
        const nlohmann::json reply = api_post(*ctx.api, binding_path(c.id) + "/review", body);
        print_outcome(ctx, reply, fmt::format("reviewed role binding {}", c.id));
    }
    void operator()(const role_binding_cmd::Delete& c) const {
        // The reply is not used; null stands in for it and the message carries the outcome.
        api_delete(*ctx.api, binding_path(c.id));
        print_outcome(ctx, nullptr, fmt::format("deleted role binding {}", c.id));
    }
};

}  // namespace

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
    // Groups refer to arguments by their keys and not by their flags, so renaming a key means
    // changing it here and in the reader as well.
    create.groups = {{"subject", {"user", "team"}, false, false},
                     {"scope", {"tenant", "owner", "selector"}, false, false}};
    cmd.subs.push_back(std::move(create));

    ArgSpec expires = make_option("expires", "expires", "EXPIRES", "A new expiry (RFC 3339)");
    // Names the other argument by its key, with an underscore, not by the flag --no-expiry. The
    // handler tests no_expiry first, so removal would win if both were set.
    expires.conflicts = {"no_expiry"};
    cmd.subs.push_back(make_command(
        "review", about_of(kRoleBindingCommands, "review"),
        {required_positional("id", "ID"),
         make_option("next", "next", "NEXT", "The next review (RFC 3339); without it, no further review"),
         expires, make_flag("no_expiry", "no-expiry", "Remove the expiry")}));
    cmd.subs.push_back(
        make_command("delete", about_of(kRoleBindingCommands, "delete"), {required_positional("id", "ID")}));
}

// The reader's result is a temporary that lives until the visit returns, so the handlers may use
// references into it.
int run_role_binding(CommandContext& ctx, const Matches& matches) {
    std::visit(RoleBindingRun{ctx}, role_binding_command_from_matches(matches));
    return 0;
}

}  // namespace cv::commands
