// `monitor list`, `monitor show` and `monitor run`.
#include "cv-commands/cmds/suite/monitor.hpp"

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/views/suite/monitor.hpp"

namespace cv::commands {

using nlohmann::json;

// Each subcommand takes its help text from kMonitorCommands. The first text given to make_option
// or make_positional is the id under which monitor_command_from_matches reads the value back, so
// the two functions must change together.
void monitor_command_augment(CommandSpec& cmd) {
    CommandSpec list = make_command("list", about_of(kMonitorCommands, "list"));
    list.args.push_back(make_option("status", "status", "STATUS", ""));
    list.args.push_back(make_option("test", "test", "TEST", "Monitors of this test"));
    cmd.subs.push_back(std::move(list));

    CommandSpec show = make_command("show", about_of(kMonitorCommands, "show"));
    show.args.push_back(make_positional("name", "NAME", "", true));
    cmd.subs.push_back(std::move(show));

    CommandSpec run = make_command("run", about_of(kMonitorCommands, "run"));
    run.args.push_back(make_positional("name", "NAME", "", true));
    run.args.push_back(
        make_option("runner", "runner", "RUNNER",
                    "One runner: host name or agent id (default: all runners of the monitor)"));
    cmd.subs.push_back(std::move(run));
}

// Maps the subcommand name to its variant alternative, carrying only that subcommand's arguments.
// Options that were not given stay empty, and an absent or unknown subcommand throws.
MonitorCommand monitor_command_from_matches(const Matches& matches) {
    const std::string_view name = subcommand_at(matches, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return monitor_cmd::List{matches.get("status"), matches.get("test")};
    if (name == "show") return monitor_cmd::Show{required_value(matches, "name")};
    if (name == "run") return monitor_cmd::Run{required_value(matches, "name"), matches.get("runner")};
    throw unknown_subcommand_error(name);
}

int monitor_run_exit_code(const Record& reply) {
    const Record items = reply["items"];
    // A reply without an `items` array cannot show that any runner passed, so it counts as not
    // passed.
    if (!items.is_array()) return 3;
    for (const Record item : items.elements()) {
        // An absent `result` is unequal to "passed" too, so one such item among passed ones
        // already gives 3.
        if (item["result"].string() != "passed") return 3;
    }
    return 0;
}

int run_monitor(CommandContext& ctx, MonitorCommand command) {
    if (const auto* list = std::get_if<monitor_cmd::List>(&command)) {
        const std::string path =
            path_with_query("/api/v1/monitors", {{"status", list->status}, {"test", list->test}});
        print_listing(ctx, path, monitor_list_table());
        return 0;
    }
    if (const auto* show = std::get_if<monitor_cmd::Show>(&command)) {
        const RecordDoc reply =
            api_get_record(*ctx.api, "/api/v1/monitors/" + encode_path_segment(show->name));
        print_monitor_detail(ctx, reply.root());
        return 0;
    }
    // The two alternatives above have returned, so this get cannot throw. A fourth alternative
    // added to MonitorCommand needs its own branch before this line, or it ends in
    // std::bad_variant_access.
    const auto& run = std::get<monitor_cmd::Run>(command);
    // Starts as an empty object because a default json value is null; without a runner the body is
    // then {}.
    json body = json::object();
    if (run.runner) body["runner"] = *run.runner;
    const RecordDoc reply = send_record(
        *ctx.api,
        request_json_body(
            request_new(HttpMethod::POST, "/api/v1/monitors/" + encode_path_segment(run.name) + "/runs"),
            body));
    // The runs are printed before the status is worked out, so a 3 still comes with its details.
    print_monitor_runs(ctx, reply.root());
    return monitor_run_exit_code(reply.root());
}

int run_monitor(CommandContext& ctx, const Matches& matches) {
    return run_monitor(ctx, monitor_command_from_matches(matches));
}

}  // namespace cv::commands
