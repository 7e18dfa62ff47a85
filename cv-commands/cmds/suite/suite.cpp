// `suite`: the grammar of its six subcommands, the reader of their matches into the records of
// commands.hpp, and the run of `list`, `show`, `runs`, `run-show` and `cancel`. The arguments of
// `suite run`, their reader and its run are in run.cpp; what they print is in views/suite/.
#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/suite/commands.hpp"
#include "cv-commands/cmds/suite/run.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-commands/views/suite/list.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// GET of the head revision's spec files of one kind, with their contents.
RecordDoc list_head_spec_files(const CommandContext& ctx, std::string_view kind) {
    // The contents are asked for because run_show parses the suite out of the listed item instead
    // of fetching its file.
    return api_get_record(*ctx.api,
                          path_with_query("/api/v1/spec/revisions/latest/files",
                                          {{"kind", std::string(kind)}, {"include_content", "true"}}));
}

int run_list(CommandContext& ctx) {
    // One request carries one kind, hence two of them. The suites reply is the record handed to
    // print_view; the tests go only into the text table.
    const RecordDoc suites = list_head_spec_files(ctx, "Suite");
    const RecordDoc tests = list_head_spec_files(ctx, "Test");
    print_view(ctx, suites.root(),
               [&] { return render_suite_list(suites.root(), tests.root(), cell_form(ctx)); });
    return 0;
}

// Reads in a fixed order: the suites, then the tests, then the runs. The name and the kind are
// checked after the first read, so an unknown suite fails without the other two requests.
int run_show(CommandContext& ctx, const suite_cmd::Show& show) {
    const RecordDoc suites_doc = list_head_spec_files(ctx, "Suite");
    const Record suites = suites_doc.root();
    std::optional<Record> item;
    // The first item with this name wins. An item whose name reads as no string compares unequal
    // to the wanted text and is passed over.
    for (const Record candidate : suites["items"].elements()) {
        if (candidate["name"].string() == show.name) {
            item = candidate;
            break;
        }
    }
    // The revision comes from the same reply that was searched, so the message names the state
    // that lacks the suite: for the name smoke and revision 12 it reads "suite smoke does not
    // exist in r12".
    if (!item)
        throw Error(fmt::format("suite {} does not exist in r{}", show.name,
                                one_line(json_field_text(suites, "revision"))));
    // An empty result means that the listed file did not parse as a Suite; the error then names
    // the file by its path, as the suite's name is already known to the user.
    const std::optional<spec::Suite> suite = parse_listed_spec_file(*item);
    if (!suite) throw Error(fmt::format("{}: not a Suite", one_line(json_field_text(*item, "path"))));
    const RecordDoc tests_doc = list_head_spec_files(ctx, "Test");
    ListedTestLabels tests(tests_doc.root());
    const ListedSuiteTests resolved = resolve_listed_tests(*suite, tests);
    // At most five runs are asked for, as one request without paging; `suite runs` gives the full
    // listing.
    const RecordDoc runs = api_get_record(
        *ctx.api, path_with_query("/api/v1/suite-runs", {{"suite", show.name}, {"limit", "5"}}));
    if (ctx.output == OutputFormat::json) {
        // The json form is composed from the replies and the resolved tests. The text form also
        // needs the parsed suite and the revision, which is a member of the listing and not of the
        // item.
        print_json_response(ctx, suite_show_json(*item, tests_doc.root(), resolved, runs.root()));
    } else {
        write_output(
            ctx, render_suite_show(*item, suites["revision"], *suite, resolved, runs.root(), cell_form(ctx)));
    }
    return 0;
}

int run_runs(CommandContext& ctx, const suite_cmd::Runs& runs) {
    // The filters are all left to the server, nothing is dropped on this side. The field `label`
    // travels as "ref": `--ref main --env staging` asks for ref main and environment staging.
    const std::string path = path_with_query("/api/v1/suite-runs", {{"suite", runs.suite},
                                                                    {"state", runs.state},
                                                                    {"result", runs.result},
                                                                    {"ref", runs.label},
                                                                    {"environment", runs.environment}});
    print_listing(ctx, path,
                  item_rows_table({"RUN", "SUITE", "RESULT", "ENV", "SOURCE", "REVISION", "REF", "CASES",
                                   "FLAKY", "BY", "CREATED"},
                                  suite_run_list_row));
    return 0;
}

int run_run_show(CommandContext& ctx, const suite_cmd::RunShow& show) {
    // The id is typed by the user; encoding keeps it one path segment, so a slash in it cannot
    // lead to another endpoint.
    const RecordDoc doc = api_get_record(*ctx.api, "/api/v1/suite-runs/" + encode_path_segment(show.id));
    const Record run = doc.root();
    // The downloads come before any output, so that both forms can name the files written. If one
    // throws, the run is not printed.
    const ReportDownloads written = download_suite_reports(ctx, run, show.junit, show.report, show.evidence);
    if (ctx.output == OutputFormat::json) {
        print_run_with_written_files(ctx, run, written);
    } else {
        write_output(ctx, render_suite_run(run, cell_form(ctx)) + wrote_lines(written));
    }
    // The exit code does not follow the run's result: showing a failed run is still a success.
    return 0;
}

int run_cancel(CommandContext& ctx, const suite_cmd::Cancel& cancel) {
    // The request takes no settings, so its body is an empty object. What gets printed is the
    // reply to the cancel, not a fresh read of the run.
    const RecordDoc reply = send_record(
        *ctx.api,
        request_json_body(
            request_new(HttpMethod::POST, "/api/v1/suite-runs/" + encode_path_segment(cancel.id) + "/cancel"),
            json::object()));
    print_suite_detail(ctx, reply.root());
    return 0;
}

}  // namespace

// The first string of an option is the id that suite_command_from_matches reads, the second is the
// flag the user types. They differ for `--ref` (id "label") and `--env` (id "environment"), so a
// flag can be renamed without touching the reader, but an id cannot.
void suite_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kSuiteCommands, "list")));

    CommandSpec show = make_command("show", about_of(kSuiteCommands, "show"));
    show.args.push_back(make_positional("name", "NAME", "", true));
    cmd.subs.push_back(std::move(show));

    CommandSpec run = make_command("run", about_of(kSuiteCommands, "run"));
    // The counterpart of suite_run_args_from_matches below; the two have to agree on the argument
    // ids.
    suite_run_args_augment(run);
    cmd.subs.push_back(std::move(run));

    CommandSpec runs = make_command("runs", about_of(kSuiteCommands, "runs"));
    runs.args.push_back(make_option("suite", "suite", "SUITE", "Runs of this suite"));
    // The values listed in the help are not checked here or in the reader: the text is passed on
    // as typed, commas included.
    runs.args.push_back(make_option("state", "state", "STATE",
                                    "States, comma-separated (queued, running, cancelling, finished)"));
    runs.args.push_back(make_option("result", "result", "RESULT",
                                    "Results, comma-separated (passed, failed, error, cancelled)"));
    runs.args.push_back(make_option("label", "ref", "REF", "Runs with this ref"));
    runs.args.push_back(make_option("environment", "env", "E", "Runs with this environment"));
    cmd.subs.push_back(std::move(runs));

    CommandSpec run_show = make_command("run-show", about_of(kSuiteCommands, "run-show"));
    run_show.args.push_back(make_positional("id", "ID", "", true));
    // Declared with path_option and read back with path_value, unlike the plain options above,
    // which pair make_option with get.
    run_show.args.push_back(path_option("junit", "junit", "FILE", "Write the JUnit XML here"));
    run_show.args.push_back(
        path_option("report", "report", "FILE", "Write the self-contained HTML audit report here"));
    run_show.args.push_back(path_option("evidence", "evidence", "DIR",
                                        "Download the evidence of the failed tries into DIR/<test>/"));
    cmd.subs.push_back(std::move(run_show));

    CommandSpec cancel = make_command("cancel", about_of(kSuiteCommands, "cancel"));
    cancel.args.push_back(make_positional("id", "ID", "", true));
    cmd.subs.push_back(std::move(cancel));
}

SuiteCommand suite_command_from_matches(const Matches& matches) {
    const std::string_view name = subcommand_at(matches, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return suite_cmd::List{};
    if (name == "show") return suite_cmd::Show{required_value(matches, "name")};
    if (name == "run") return suite_run_args_from_matches(matches);
    if (name == "runs") {
        // The fields are filled by position, and each value has the same type, so swapping two of
        // these would still compile and silently filter by the wrong thing.
        return suite_cmd::Runs{matches.get("suite"), matches.get("state"), matches.get("result"),
                               matches.get("label"), matches.get("environment")};
    }
    if (name == "run-show") {
        return suite_cmd::RunShow{required_value(matches, "id"), path_value(matches, "junit"),
                                  path_value(matches, "report"), path_value(matches, "evidence")};
    }
    if (name == "cancel") return suite_cmd::Cancel{required_value(matches, "id")};
    throw unknown_subcommand_error(name);
}

int run_suite(CommandContext& ctx, SuiteCommand command) {
    // The decay strips const and the reference from the type of `c`; without it no comparison
    // below would match. Each alternative of SuiteCommand needs its own branch, since a lambda
    // that returns int must not run off its end.
    return std::visit(
        [&](const auto& c) -> int {
            using T = std::decay_t<decltype(c)>;
            if constexpr (std::is_same_v<T, suite_cmd::List>) return run_list(ctx);
            if constexpr (std::is_same_v<T, suite_cmd::Show>) return run_show(ctx, c);
            if constexpr (std::is_same_v<T, SuiteRunArgs>) return run_suite_run(ctx, c);
            if constexpr (std::is_same_v<T, suite_cmd::Runs>) return run_runs(ctx, c);
            if constexpr (std::is_same_v<T, suite_cmd::RunShow>) return run_run_show(ctx, c);
            if constexpr (std::is_same_v<T, suite_cmd::Cancel>) return run_cancel(ctx, c);
        },
        command);
}

int run_suite(CommandContext& ctx, const Matches& matches) {
    // The reader returns a SuiteCommand, which selects the other overload. Errors in the arguments
    // are thrown before any request is made.
    return run_suite(ctx, suite_command_from_matches(matches));
}

}  // namespace cv::commands
