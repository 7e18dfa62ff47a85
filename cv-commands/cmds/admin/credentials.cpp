// `service-account`, `token`, `mcp-grant` and `enrollment-token`: the credentials through which
// scripts, MCP clients and agents reach the control plane. For each: its options, reader, grammar and
// run; what they print is in views/admin/. A new secret is shown once, on standard output only.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/agent_url.hpp"
#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-core/agent_kind.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using json = nlohmann::json;

namespace {

// One path serves the listing, the create, the name lookup and the delete, so the four stay on the
// same collection.
constexpr std::string_view kServiceAccounts = "/api/v1/service-accounts";
constexpr std::string_view kEnrollmentTokens = "/api/v1/enrollment-tokens";

// The end of a create that hands out a secret. The secret goes to standard output alone on its line
// (json mode: the reply, `json_reply`); the notice to standard error. A reply without a non-empty
// string "token" is no success: the credential exists but nobody saw it.
void show_secret_once(const CommandContext& ctx, const json& reply, const json& json_reply,
                      std::string_view what, std::string_view notice) {
    const std::string* secret = json_string_member(reply, "token");
    const bool has_secret = secret != nullptr && !secret->empty();
    // In json mode the reply is printed even when it holds no secret, so a script still sees what
    // the server sent; the check below then fails the command. In text mode a reply without a
    // secret prints nothing before the error.
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, json_reply);
    } else if (has_secret) {
        write_output_line(ctx, *secret);
        write_error_line(ctx, notice);
    }
    // The error comes after the server has created the credential, so running the command again
    // would ask for another one. That is why the message carries the name and id to revoke.
    if (!has_secret) {
        throw Error(fmt::format("{} {} ({}) was created but the reply holds no secret; revoke it", what,
                                one_line(json_field_text(reply, "name")),
                                one_line(json_field_text(reply, "id"))));
    }
}

// The agent URL in a form the shell takes as one word: as it is when it holds only characters no
// shell treats specially, else in single quotes.
std::string shell_word(std::string_view url) {
    // The test lists what is accepted, so a character missing from the list, such as a byte of a
    // non-ASCII letter, falls on the quoting side.
    const bool plain = std::all_of(url.begin(), url.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') ||
               std::string_view("-._~:/%+@,=").find(c) != std::string_view::npos;
    });
    if (plain) return std::string(url);
    std::string out = "'";
    for (char c : url) {
        // Single quotes allow no escape inside them, so a quote in the URL closes the string, adds
        // an escaped quote and opens a new string: a'b becomes 'a'\''b'.
        if (c == '\'') {
            out += "'\\''";
        } else {
            out += c;
        }
    }
    out += '\'';
    return out;
}

namespace service_account_cmd {
// An empty type is enough for a command without arguments, as std::visit chooses by type alone.
// Each family has its own namespace, so the equal names List, Create and Revoke stay distinct
// types.
struct List {};
struct Create {
    std::string name;
    std::optional<std::string> description;
    std::optional<std::string> owner;
};
struct Delete {
    // Either a UUID form or the account's exact name; find_by_name tells them apart.
    std::string account;
};
}  // namespace service_account_cmd

using ServiceAccountCommand =
    std::variant<service_account_cmd::List, service_account_cmd::Create, service_account_cmd::Delete>;

namespace token_cmd {
struct List {};
struct Create {
    std::string name;
    std::optional<std::string> service_account;  // default: yourself
    // Empty when no role is given; the request then has no "roles" key.
    std::vector<std::string> roles;
    std::optional<std::string> expires;
};
struct Revoke {
    // An identifier only: revoking a token makes no lookup by name, unlike revoking an enrollment
    // token.
    std::string id;
};
}  // namespace token_cmd

using TokenCommand = std::variant<token_cmd::List, token_cmd::Create, token_cmd::Revoke>;

namespace mcp_grant_cmd {
struct List {};
struct Revoke {
    std::string grant;
};
}  // namespace mcp_grant_cmd

using McpGrantCommand = std::variant<mcp_grant_cmd::List, mcp_grant_cmd::Revoke>;

namespace enrollment_token_cmd {
struct List {};
struct Create {
    std::string name;
    std::string kind;
    std::vector<std::string> labels;  // KEY=VALUE
    std::optional<std::string> host_kind;
    std::optional<std::string> host_availability;
    std::optional<std::string> owner;
    std::optional<std::string> mode;
    bool requires_approval = false;
    // Signed 64-bit to agree with ValueKind::i64 in the grammar. An absent value and 0 are
    // different requests.
    std::optional<std::int64_t> max_uses;
    std::optional<std::string> expires;
};
struct Revoke {
    std::string id;  // the identifier or the name
};
}  // namespace enrollment_token_cmd

using EnrollmentTokenCommand =
    std::variant<enrollment_token_cmd::List, enrollment_token_cmd::Create, enrollment_token_cmd::Revoke>;

// Turns the matches into one alternative of the variant. The string keys are those the augment
// function gives to make_option and required_positional, so a key renamed there must be renamed
// here too.
ServiceAccountCommand service_account_command_from_matches(const Matches& m) {
    using namespace service_account_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{};
    if (verb == "create") return Create{required_value(m, "name"), m.get("description"), m.get("owner")};
    if (verb == "delete") return Delete{required_value(m, "account")};
    // Reached for a verb with no branch above, so a new subcommand needs a branch here as well as
    // its entry in the grammar.
    throw unknown_subcommand_error(verb);
}

TokenCommand token_command_from_matches(const Matches& m) {
    using namespace token_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{};
    // A key can differ from the option's spelling: --service-account is read as "service_account",
    // and the values of --role are read from "roles".
    if (verb == "create")
        return Create{required_value(m, "name"), m.get("service_account"), m.get_all("roles"),
                      m.get("expires")};
    if (verb == "revoke") return Revoke{required_value(m, "id")};
    throw unknown_subcommand_error(verb);
}

McpGrantCommand mcp_grant_command_from_matches(const Matches& m) {
    using namespace mcp_grant_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{};
    if (verb == "revoke") return Revoke{required_value(m, "grant")};
    throw unknown_subcommand_error(verb);
}

EnrollmentTokenCommand enrollment_token_command_from_matches(const Matches& m) {
    using namespace enrollment_token_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{};
    if (verb == "create") {
        // The members are assigned by name. Five of the ten are optional strings, so a positional
        // list with two of them swapped would still compile.
        Create c;
        c.name = required_value(m, "name");
        c.kind = required_value(m, "kind");
        c.labels = m.get_all("labels");
        c.host_kind = m.get("host_kind");
        c.host_availability = m.get("host_availability");
        c.owner = m.get("owner");
        c.mode = m.get("mode");
        c.requires_approval = m.flag("requires_approval");
        // The type read here and the ValueKind given to integer_arg in the grammar must change
        // together.
        c.max_uses = integer_value<std::int64_t>(m, "max_uses");
        c.expires = m.get("expires");
        return c;
    }
    if (verb == "revoke") return Revoke{required_value(m, "id")};
    throw unknown_subcommand_error(verb);
}

// Builds a body in which all ten keys are present whatever the user gave. Two keys differ from the
// option names: kind is sent as "agent_kind" and expires as "expires_at".
json enrollment_body(const enrollment_token_cmd::Create& c) {
    json body = json::object();
    body["name"] = c.name;
    body["agent_kind"] = c.kind;
    // Labels stay raw text until this point. They are parsed before the request is sent, so an
    // error in parsing leaves nothing created.
    body["labels"] = json(parse_key_values(c.labels));
    body["host_kind"] = core::text_or_null(c.host_kind);
    body["host_availability"] = core::text_or_null(c.host_availability);
    body["owner"] = core::text_or_null(c.owner);
    body["mode"] = core::text_or_null(c.mode);
    body["requires_approval"] = c.requires_approval;
    // The test is for presence, not for value: a given 0 is sent as 0, and only an option left out
    // becomes null.
    body["max_uses"] = c.max_uses ? json(*c.max_uses) : json(nullptr);
    body["expires_at"] = core::text_or_null(c.expires);
    return body;
}

// Creates the token, then adds install commands made locally from the kind and the agent URL. In
// text mode they are part of the notice, so standard output still carries the secret alone; in
// json mode they appear under "install".
void create_enrollment_token(const CommandContext& ctx, const enrollment_token_cmd::Create& c) {
    const json body = enrollment_body(c);
    const json reply = api_post(*ctx.api, kEnrollmentTokens, body);
    const std::string install =
        enrollment_instructions(c.kind, agent_url_for_server(ctx.api->server_url().value_or("")));
    // The copy leaves the server's reply untouched for the secret check. A null reply becomes an
    // object holding only "install"; a reply of another type, such as an array, is shown unchanged
    // because it cannot take a string key.
    json shown = reply;
    if (shown.is_null()) shown = json::object();
    if (shown.is_object()) shown["install"] = install;
    show_secret_once(ctx, reply, shown, "enrollment token",
                     fmt::format("enrollment token {} ({}): shown once\n\n{}", json_field_text(reply, "name"),
                                 json_field_text(reply, "id"), install));
}

// One visitor serves all four variants. It has no catch-all overload, so an alternative added to a
// variant without its own operator() does not compile. It holds the context by reference and must
// not outlive the run call that makes it.
struct CredentialRun {
    const CommandContext& ctx;

    void operator()(const service_account_cmd::List&) const {
        print_service_accounts(ctx, get_first_page_record(ctx, kServiceAccounts).root());
    }
    void operator()(const service_account_cmd::Create& c) const {
        // Each inner pair starts with a string, so the braces build a JSON object and not an
        // array.
        const json body{{"name", c.name},
                        {"description", core::text_or_null(c.description)},
                        {"owner", core::text_or_null(c.owner)}};
        const json reply = api_post(*ctx.api, kServiceAccounts, body);
        print_outcome(ctx, reply,
                      fmt::format("created service account {} ({})", c.name, json_field_text(reply, "id")));
    }
    void operator()(const service_account_cmd::Delete& c) const {
        // A lookup that fails throws here, before any delete is sent.
        const FoundId found = find_by_name(ctx, kServiceAccounts, "name", c.account);
        delete_and_confirm(ctx, kServiceAccounts, found.segment(),
                           fmt::format("deleted service account {}", c.account));
    }

    void operator()(const token_cmd::List&) const {
        print_token_list(ctx, get_first_page_record(ctx, "/api/v1/tokens").root());
    }
    void operator()(const token_cmd::Create& c) const {
        json body = json::object();
        body["name"] = c.name;
        // The owner is resolved before the POST, so an unknown account ends the command with no
        // token created. The body takes the plain id and not segment(), since path encoding
        // belongs only in a URL.
        body["service_account_id"] =
            c.service_account ? json(find_by_name(ctx, kServiceAccounts, "name", *c.service_account).id)
                              : json(nullptr);
        body["expires_at"] = core::text_or_null(c.expires);
        // An empty role list is left out rather than sent as an empty array.
        if (!c.roles.empty()) body["roles"] = c.roles;
        const json reply = api_post(*ctx.api, "/api/v1/tokens", body);
        // The reply is passed twice because json mode adds nothing to it here, unlike for an
        // enrollment token.
        show_secret_once(ctx, reply, reply, "token",
                         fmt::format("token {} ({}): shown once, store it now",
                                     json_field_text(reply, "name"), json_field_text(reply, "id")));
    }
    void operator()(const token_cmd::Revoke& c) const {
        delete_and_confirm(ctx, "/api/v1/tokens", id_segment(c.id, TypedId{"ID"}),
                           fmt::format("revoked token {}", c.id));
    }

    void operator()(const mcp_grant_cmd::List&) const {
        print_mcp_grants(ctx, get_first_page_record(ctx, "/api/v1/mcp/grants").root());
    }
    void operator()(const mcp_grant_cmd::Revoke& c) const {
        delete_and_confirm(ctx, "/api/v1/mcp/grants", id_segment(c.grant, TypedId{"GRANT"}),
                           fmt::format("revoked MCP grant {}", c.grant));
    }

    void operator()(const enrollment_token_cmd::List&) const {
        print_enrollment_tokens(ctx, get_first_page_record(ctx, kEnrollmentTokens).root());
    }
    void operator()(const enrollment_token_cmd::Create& c) const { create_enrollment_token(ctx, c); }
    void operator()(const enrollment_token_cmd::Revoke& c) const {
        // The confirmation below shows the identifier that was found, even when a name was typed;
        // deleting a service account repeats the typed text instead.
        const FoundId found = find_by_name(ctx, kEnrollmentTokens, "name", c.id);
        delete_and_confirm(ctx, kEnrollmentTokens, found.segment(),
                           fmt::format("revoked enrollment token {}", found.id));
    }
};

}  // namespace

// Chooses the shell text by the kind's name. Three names have their own branch and any other gets
// the corvalith-agent command, so a kind added to the core list lands in the last branch until it
// has one here.
std::string enrollment_instructions(std::string_view kind, std::string_view agent_url) {
    const std::string url = shell_word(agent_url);
    // The -s of read also hides the Enter key, so the bare echo ends the prompt's line. The token
    // is typed at the prompt, so the printed text holds only the variable's name.
    std::string text =
        "read -rsp 'Enrollment token: ' CORVALITH_ENROLLMENT_TOKEN && echo && export "
        "CORVALITH_ENROLLMENT_TOKEN\n";
    if (kind == "telegraf") {
        text += fmt::format(
            "# enroll (once per machine):\nsudo --preserve-env=CORVALITH_ENROLLMENT_TOKEN corvalctl agent "
            "enroll "
            "telegraf --agent-url {0} --out /etc/telegraf/corvalith.env\n# service:\ntelegraf --config "
            "{0}/agent/v1/telegraf/config --config-url-watch-interval 1m --config-url-retry-attempts -1\n",
            url);
    } else if (kind == "elastic-agent") {
        // Here the user's own shell expands the variable before sudo starts, so --preserve-env is
        // not needed.
        text += fmt::format(
            "sudo ./elastic-agent install --url={} --enrollment-token=\"$CORVALITH_ENROLLMENT_TOKEN\"\n",
            url);
    } else if (kind == "vector") {
        text += fmt::format(
            "# enroll (once per machine): bootstrap, /etc/default/vector, systemd drop-in\nsudo "
            "--preserve-env=CORVALITH_ENROLLMENT_TOKEN corvalctl agent enroll vector --agent-url {}\n# "
            "service:\nsudo "
            "systemctl daemon-reload && sudo systemctl enable --now vector\n",
            url);
    } else {
        text += fmt::format(
            "sudo --preserve-env=CORVALITH_ENROLLMENT_TOKEN corvalith-agent run --server-url {}\n", url);
    }
    return text;
}

// Each verb is spelled in the table of commands.hpp, here and in the reader; the three spellings
// must agree.
void service_account_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kServiceAccountCommands, "list")));
    cmd.subs.push_back(make_command(
        "create", about_of(kServiceAccountCommands, "create"),
        {required_positional("name", "NAME"), make_option("description", "description", "DESCRIPTION"),
         make_option("owner", "owner", "OWNER")}));
    cmd.subs.push_back(make_command("delete", about_of(kServiceAccountCommands, "delete"),
                                    {required_positional("account", "ACCOUNT")}));
}

// The matches are read in full before the visitor starts, so an error in reading them comes before
// any request. Failures leave as exceptions; a normal return is exit code 0.
int run_service_account(CommandContext& ctx, const Matches& matches) {
    std::visit(CredentialRun{ctx}, service_account_command_from_matches(matches));
    return 0;
}

void token_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kTokenCommands, "list")));
    ArgSpec roles = make_option("roles", "role", "ROLES");
    // With append the option can be repeated: --role a --role b gives the list a, b, which the
    // reader takes with get_all.
    roles.action = ArgAction::append;
    cmd.subs.push_back(
        make_command("create", about_of(kTokenCommands, "create"),
                     {required_positional("name", "NAME"),
                      make_option("service_account", "service-account", "SERVICE_ACCOUNT",
                                  "Owner service account (default: yourself)"),
                      roles, make_option("expires", "expires", "EXPIRES", "Expiry (RFC 3339)")}));
    cmd.subs.push_back(
        make_command("revoke", about_of(kTokenCommands, "revoke"), {required_positional("id", "ID")}));
}

int run_token(CommandContext& ctx, const Matches& matches) {
    std::visit(CredentialRun{ctx}, token_command_from_matches(matches));
    return 0;
}

void mcp_grant_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kMcpGrantCommands, "list")));
    cmd.subs.push_back(make_command("revoke", about_of(kMcpGrantCommands, "revoke"),
                                    {required_positional("grant", "GRANT")}));
}

int run_mcp_grant(CommandContext& ctx, const Matches& matches) {
    std::visit(CredentialRun{ctx}, mcp_grant_command_from_matches(matches));
    return 0;
}

void enrollment_token_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kEnrollmentTokenCommands, "list")));
    ArgSpec kind = make_option("kind", "kind", "KIND");
    kind.required = true;
    // The accepted kinds come from the core list, so a new kind is offered without an edit here.
    // The names must stay equal to those enrollment_instructions compares with.
    for (core::AgentKind k : core::all_agent_kinds) kind.values.emplace_back(core::agent_kind_name(k));
    ArgSpec labels = make_option("labels", "label", "LABELS", "KEY=VALUE enrollment labels");
    labels.action = ArgAction::append;
    ArgSpec availability =
        make_option("host_availability", "host-availability", "HOST_AVAILABILITY",
                    "Availability of hosts created by this token (always_on, intermittent)");
    // Host availability has a fixed list of values here; host kind and mode have none and go to
    // the server as typed.
    availability.values = {"always_on", "intermittent"};
    ArgSpec max_uses = integer_arg(make_option("max_uses", "max-uses", "MAX_USES"), ValueKind::i64);
    cmd.subs.push_back(make_command(
        "create", about_of(kEnrollmentTokenCommands, "create"),
        {required_positional("name", "NAME"), kind, labels,
         make_option("host_kind", "host-kind", "HOST_KIND"), availability,
         make_option("owner", "owner", "OWNER", "Owner team of the hosts it enrolls"),
         make_option("mode", "mode", "MODE",
                     "enroll, class (Telegraf) or connector (Vector: enrolls a Kubernetes connector)"),
         make_flag("requires_approval", "requires-approval", ""), max_uses,
         make_option("expires", "expires", "EXPIRES")}));
    cmd.subs.push_back(make_command("revoke", about_of(kEnrollmentTokenCommands, "revoke"),
                                    {required_positional("id", "ID")}));
}

int run_enrollment_token(CommandContext& ctx, const Matches& matches) {
    std::visit(CredentialRun{ctx}, enrollment_token_command_from_matches(matches));
    return 0;
}

}  // namespace cv::commands
