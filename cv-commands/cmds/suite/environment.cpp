// `environment list` and `environment show`.
#include "cv-commands/cmds/suite/environment.hpp"

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/views/suite/environment.hpp"

namespace cv::commands {

// Turns the subcommand into a variant and acts on its alternative: show fetches one record and
// prints its detail, list prints a table. Control goes from the Matches overload of
// run_environment through environment_command_from_matches to the other overload, so parse
// failures are thrown before any request.
void environment_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kEnvironmentCommands, "list")));
    CommandSpec show = make_command("show", about_of(kEnvironmentCommands, "show"));
    show.args.push_back(make_positional("name", "NAME", "", true));
    cmd.subs.push_back(std::move(show));
}

EnvironmentCommand environment_command_from_matches(const Matches& matches) {
    const std::string_view name = subcommand_at(matches, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return environment_cmd::List{};
    if (name == "show") return environment_cmd::Show{required_value(matches, "name")};
    throw unknown_subcommand_error(name);
}

int run_environment(CommandContext& ctx, EnvironmentCommand command) {
    if (const auto* show = std::get_if<environment_cmd::Show>(&command)) {
        // Encoding keeps a slash in the name inside one path segment instead of reaching another
        // route.
        const RecordDoc reply =
            api_get_record(*ctx.api, "/api/v1/environments/" + encode_path_segment(show->name));
        print_environment_detail(ctx, reply.root());
        return 0;
    }
    // Whatever is not Show lands here, so a new alternative needs its own branch above.
    print_listing(ctx, "/api/v1/environments", environment_list_table());
    return 0;
}

int run_environment(CommandContext& ctx, const Matches& matches) {
    return run_environment(ctx, environment_command_from_matches(matches));
}

}  // namespace cv::commands
