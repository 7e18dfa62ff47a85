// `usage list` and `usage show`: grammar, reader and handler.
#include "cv-commands/cmds/usage.hpp"

#include "cv-commands/cmds/grammar_read.hpp"

namespace cv::commands {

// Declares the two subcommands and turns a parsed command line into the matching typed value; the
// subcommand names and the "host" id must stay the same in both functions.
void usage_command_augment(CommandSpec& cmd) {
    CommandSpec list;
    list.name = "list";
    list.about = "Hosts that collect software usage, with their last collection";
    cmd.subs.push_back(std::move(list));
    CommandSpec show;
    show.name = "show";
    show.about = "What a host is configured to collect, and how collection is going";
    show.args.push_back(make_positional("host", "HOST", "Host name or agent id", true));
    cmd.subs.push_back(std::move(show));
}

UsageCommand usage_command_from_matches(const Matches& matches) {
    const std::string_view name = subcommand_at(matches, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return usage_cmd::List{};
    if (name == "show") return usage_cmd::Show{required_value(matches, "host")};
    // A subcommand added to the grammar without a branch above ends up here.
    throw unknown_subcommand_error(name);
}

}  // namespace cv::commands
