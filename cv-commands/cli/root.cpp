// The root command grammar and the grammars of `login`, `context`, `commands` and `tenant`.
#include "cv-commands/cli/root.hpp"

#include <utility>

#include "cv-commands/cli/command_table.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// Builds the command-line grammar from the rows of kTopCommands and has arguments parsed against
// it. The whole-grammar builders and the single-command builder share fill_top_command, which
// either calls a row's augment function or leaves the command bare. parse_command_line passes
// these builders to parse_lazily. For `login` and `commands`, the ids given to the arguments here
// are the keys their readers look up again, so an id must change in both places.
std::span<const TopCommand> top_level_commands() noexcept {
    return kTopCommands;
}

void login_args_augment(CommandSpec& cmd) {
    ArgSpec server = make_option("server", "server", "SERVER",
                                 "Tenant (or platform) URL, e.g. https://acme.corvalith.example");
    // The reader below turns a missing server into an empty string instead of failing, so this
    // mark is what makes the option mandatory.
    server.required = true;
    cmd.args.push_back(std::move(server));
    cmd.args.push_back(make_option("name", "name", "NAME", "Context name (default: the server's host name)"));
    cmd.args.push_back(
        make_option("ca_cert", "ca-cert", "FILE",
                    "CA certificates (PEM) to trust for the server, kept with the context (a private CA)"));
}

void context_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kContextCommands, "list")));
    CommandSpec use = make_command("use", about_of(kContextCommands, "use"));
    use.args.push_back(make_positional("name", "NAME", "", true));
    cmd.subs.push_back(std::move(use));
}

void commands_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(make_flag("json", "json", "Print the registry as JSON (for the browser assistant)"));
    cmd.args.push_back(make_flag("assistant", "assistant", "Only the commands the assistant's shell offers"));
}

void tenant_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("show", about_of(kTenantCommands, "show")));
}

namespace {

// Both handlers call this before they touch the matches, so without a shell the UsageError comes
// first. The reference is borrowed from the context.
ShellCommands& shell_of(const CommandContext& ctx) {
    if (ctx.shell == nullptr) throw UsageError("login and context are commands of corvalctl itself");
    return *ctx.shell;
}

}  // namespace

int run_login_command(CommandContext& ctx, const Matches& matches) {
    shell_of(ctx).login(ctx, login_args_from_matches(matches));
    return 0;
}

int run_context_command(CommandContext& ctx, const Matches& matches) {
    shell_of(ctx).context(ctx, matches);
    return 0;
}

const TopCommand* find_top_command(std::string_view name) noexcept {
    for (const TopCommand& top : kTopCommands) {
        if (top.name == name) return &top;
    }
    return nullptr;
}

LoginArgs login_args_from_matches(const Matches& matches) {
    return {matches.get("server").value_or(std::string()), matches.get("name"), matches.get("ca_cert")};
}

CommandsArgs commands_args_from_matches(const Matches& matches) {
    return {matches.flag("json"), matches.flag("assistant")};
}

namespace {

// A top-level command: its name and about text, and with `whole` its arguments and subcommands.
void fill_top_command(const TopCommand& top, bool whole, CommandSpec& cmd) {
    cmd.name = std::string(top.name);
    cmd.subcommand_required = top.subcommand_required;
    // The augment function runs before the about text is set, so the row's text replaces one it
    // may have written. The name and the subcommand flag are already in place when it runs.
    if (whole && top.augment) top.augment(cmd);
    cmd.about = std::string(top.about);
}

// `whole` is asked once per row and decides whether that command gets its arguments and
// subcommands. Bare commands stay in the list, so names and order are the same in every variant.
template <typename Whole>
CommandSpec root_command(Whole whole) {
    CommandSpec root;
    root.name = std::string("corvalctl");
    root.about = std::string(kRootAbout);
    root.subcommand_required = true;
    root.args = global_options();
    root.subs.reserve(std::size(kTopCommands));
    for (const TopCommand& top : kTopCommands) fill_top_command(top, whole(top), root.subs.emplace_back());
    return root;
}

}  // namespace

CommandSpec build_cli_command(bool with_groups) {
    return root_command([with_groups](const TopCommand&) { return with_groups; });
}

// With "tenant", for example, `tenant` has its `show` subcommand while `context` is present
// without `list` and `use`.
CommandSpec build_cli_command_for(std::string_view group) {
    return root_command([group](const TopCommand& top) { return top.name == group; });
}

// The result carries no global options, unlike the root builders, which put them on the root.
std::optional<CommandSpec> build_top_command(std::string_view name) {
    const TopCommand* top = find_top_command(name);
    if (top == nullptr) return std::nullopt;
    CommandSpec cmd;
    fill_top_command(*top, true, cmd);
    return cmd;
}

ParseOutcome parse_command_line(const std::vector<std::string>& args, const std::string& version_text,
                                HelpWidth width) {
    // The entries are matched by position, so their order must follow the members of
    // GrammarBuilders. The lambdas fix `with_groups`, because a default argument is not part of a
    // function's type.
    static constexpr GrammarBuilders kBuilders{
        [] { return build_cli_command(/*with_groups=*/false); },
        build_cli_command_for,
        [] { return build_cli_command(); },
        global_options,
        build_top_command,
    };
    return parse_lazily(kBuilders, args, version_text, width);
}

}  // namespace cv::commands
