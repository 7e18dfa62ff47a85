// `user`: the tenant's members, a local user added as one, and a member disabled or enabled again.
// Its options, grammar, reader and run; what it prints is in views/admin/.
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

namespace cv::commands {

namespace {

namespace user_cmd {
// Reads a `user` command line into one alternative of UserCommand, then sends that alternative's
// requests and prints the outcome. The grammar and the reader must agree: the verbs and argument
// ids declared in user_command_augment are the ones user_command_from_matches looks for. Each verb
// sends its own request; disabling and enabling first look up the member.
struct List {};
struct Add {
    std::string username;
};
// One record for two verbs, since their requests differ only in this boolean.
struct SetEnabled {
    std::string user;
    bool disabled = false;
};
}  // namespace user_cmd

using UserCommand = std::variant<user_cmd::List, user_cmd::Add, user_cmd::SetEnabled>;

UserCommand user_command_from_matches(const Matches& m) {
    using namespace user_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{};
    if (verb == "add") return Add{required_value(m, "username")};
    // The comparison gives the state to set: `disable` yields true, `enable` yields false.
    if (verb == "disable" || verb == "enable")
        return SetEnabled{required_value(m, "user"), verb == "disable"};
    // Also reached by a verb that is added to the grammar but not to this chain.
    throw unknown_subcommand_error(verb);
}

int run_user_command(const CommandContext& ctx, const UserCommand& command) {
    using namespace user_cmd;
    using nlohmann::json;
    if (std::holds_alternative<List>(command)) {
        print_listing(ctx, "/api/v1/users", user_list_table());
    } else if (const auto* add = std::get_if<Add>(&command)) {
        const json reply = api_post(*ctx.api, "/api/v1/users", json{{"username", add->username}});
        print_outcome(ctx, reply, fmt::format("added {} ({})", add->username, json_field_text(reply, "id")));
    } else {
        // What is left is SetEnabled; for another alternative added to the variant without its own
        // branch, std::get would throw.
        const auto& set = std::get<SetEnabled>(command);
        // The path needs the id found for the member, while the printed line keeps the text the
        // user typed.
        const FoundId found = find_member(ctx, set.user);
        const json reply = api_patch(*ctx.api, fmt::format("/api/v1/users/{}", found.segment()),
                                     json{{"disabled", set.disabled}});
        print_outcome(ctx, reply, fmt::format("{} {}", set.disabled ? "disabled" : "enabled", set.user));
    }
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
    return run_user_command(ctx, user_command_from_matches(matches));
}

}  // namespace cv::commands
