// The grammar and the handler of `targets`.
#include "cv-commands/cmds/connection/targets.hpp"

#include <fmt/format.h>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/connection/commands.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/views/connection/targets.hpp"

namespace cv::commands {

namespace {

// Declares, reads and runs the `targets` subcommands. The parse result becomes a TargetsCommand,
// and std::visit hands it to the TargetsHandler overload for its type, whose return value is the
// exit code. Each overload that names a set builds its path on target_api_path, so an empty name
// is refused before a request goes out. Push differs from the rest: it delegates to push_file and
// can return 3, while the others return 0 or throw.
ArgSpec name_arg() {
    return required_positional("name", "NAME");
}

// Holds the context by reference and so must not outlive it; run_targets creates one per call.
// std::visit needs an overload for each alternative, so a new command type without one does not
// compile.
struct TargetsHandler {
    const CommandContext& ctx;

    int operator()(const targets_cmd::List&) const {
        print_target_list(ctx, get_first_page_record(ctx, "/api/v1/targets").root());
        return 0;
    }
    int operator()(const targets_cmd::Show& c) const {
        // `version` is tested before `q`, so with both given the filter is dropped. For the set
        // "web", version 4 gives "/api/v1/targets/web/versions/4", and neither option gives the
        // plain set path.
        const std::string set = target_api_path(c.name);
        // The filter applies to the current targets; a kept version is shown whole.
        const std::string path = c.version ? fmt::format("{}/versions/{}", set, *c.version)
                                 : c.q     ? fmt::format("{}?q={}", set, encode_path_segment(*c.q))
                                           : set;
        // The body is passed on as raw text together with its path and whether a version was asked
        // for; it is not parsed here.
        std::string body = send_checked(*ctx.api, request_new(HttpMethod::GET, path)).body;
        print_target_reply(ctx, path, std::move(body), c.version.has_value());
        return 0;
    }
    int operator()(const targets_cmd::Versions& c) const {
        print_target_versions(ctx, get_first_page_record(ctx, target_api_path(c.name) + "/versions").root());
        return 0;
    }
    int operator()(const targets_cmd::Diff& c) const {
        // Version 5 against 3 ends in "/versions/5/diff?against=3". Without `against` the query is
        // left out, and the server picks the version to compare with.
        const std::string path =
            fmt::format("{}/versions/{}/diff{}", target_api_path(c.name), c.version,
                        c.against ? fmt::format("?against={}", *c.against) : std::string());
        const RecordDoc reply = api_get_record(*ctx.api, path);
        print_target_diff(ctx, reply.root());
        return 0;
    }
    int operator()(const targets_cmd::Runs& c) const {
        print_target_runs(ctx, get_first_page_record(ctx, target_api_path(c.name) + "/runs").root());
        return 0;
    }
    int operator()(const targets_cmd::Push& c) const {
        return push_file(ctx, target_api_path(c.name), c.file, c.dry_run, print_target_run);
    }
};

}  // namespace

void targets_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kTargetsCommands, "list")));
    // The i32 value kind matches the std::int32_t the reader asks for; the two must be changed
    // together, here and in `diff`.
    cmd.subs.push_back(make_command(
        "show", about_of(kTargetsCommands, "show"),
        {name_arg(),
         integer_arg(
             make_option("version", "version", "VERSION", "A kept version instead of the current one"),
             ValueKind::i32),
         make_option("q", "q", "Q", "Only targets whose key, address, name or an attribute contains this")}));
    cmd.subs.push_back(make_command("versions", about_of(kTargetsCommands, "versions"), {name_arg()}));
    cmd.subs.push_back(make_command(
        "diff", about_of(kTargetsCommands, "diff"),
        {name_arg(), integer_arg(required_positional("version", "VERSION"), ValueKind::i32),
         integer_arg(
             make_option("against", "against", "AGAINST", "The earlier version; default the one before"),
             ValueKind::i32)}));
    cmd.subs.push_back(make_command("runs", about_of(kTargetsCommands, "runs"), {name_arg()}));
    cmd.subs.push_back(make_command("push", about_of(kTargetsCommands, "push"),
                                    {name_arg(), path_positional("file", "FILE"),
                                     make_flag("dry_run", "dry-run", "Print the effect; write nothing")}));
}

TargetsCommand targets_command_from_matches(const Matches& m) {
    namespace t = targets_cmd;
    if (m.path.size() < 2) throw missing_subcommand_error();
    const std::string_view name = subcommand_at(m, 1);
    if (name == "list") return t::List{};
    // A missing `--version` stays an empty optional, which is how the handler tells the current
    // targets from a kept version.
    if (name == "show")
        return t::Show{required_value(m, "name"), integer_value<std::int32_t>(m, "version"), m.get("q")};
    if (name == "versions") return t::Versions{required_value(m, "name")};
    if (name == "diff") {
        std::string set = required_value(m, "name");
        // Unlike `against`, VERSION has to be present, so it is read as a plain integer and not as
        // an optional.
        const auto version = required_integer<std::int32_t>(m, "version");
        return t::Diff{std::move(set), version, integer_value<std::int32_t>(m, "against")};
    }
    if (name == "runs") return t::Runs{required_value(m, "name")};
    if (name == "push") {
        std::string set = required_value(m, "name");
        std::filesystem::path file = required_value(m, "file");
        return t::Push{std::move(set), std::move(file), m.flag("dry_run")};
    }
    throw unknown_subcommand_error(name);
}

std::string target_api_path(std::string_view name) {
    // The TypedId carries the argument's name as the user knows it, for use in the error text.
    return fmt::format("/api/v1/targets/{}", id_segment(name, TypedId{"NAME"}));
}

int run_targets(CommandContext& ctx, TargetsCommand command) {
    // `command` is a by-value parameter, so the references the overloads receive stay valid for
    // the whole visit.
    return std::visit(TargetsHandler{ctx}, command);
}

int run_targets(CommandContext& ctx, const Matches& matches) {
    return run_targets(ctx, targets_command_from_matches(matches));
}

}  // namespace cv::commands
