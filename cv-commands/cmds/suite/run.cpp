// `suite run`: its arguments and their reader, the request that starts a run, the follow loop that
// long-polls it (raced against Ctrl-C and the --timeout deadline) and the end of the command with its
// statuses.
#include "cv-commands/cmds/suite/run.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <random>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/interruptible_wait.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/suite/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/suite/progress.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "cv-commands/workcopy/archive.hpp"
#include "cv-core/duration.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;
using std::chrono::nanoseconds;
using std::chrono::steady_clock;

namespace {

// Why the follow loop stopped. run_suite_run chooses the ending from it: finished takes its status
// from the run's result, timed_out gives kSuiteNoResult and interrupted gives kSuiteInterrupted.
enum class FollowEndKind { finished, timed_out, interrupted };

// Carries the last document out of the loop by move, so the caller can still read the run after
// the loop's own document is gone.
struct FollowEnd {
    FollowEndKind kind = FollowEndKind::finished;
    RecordDoc run;  // the last record (none when interrupted)
};

// A `state` that is absent or not text counts as unfinished, so the follow loop goes on polling.
bool is_finished(const Record& run) {
    return run["state"].string() == "finished";
}

void announce_follow(const CommandContext& ctx, const Record& run, const std::string& run_id) {
    const std::string id = cell_text(run_id, error_cell_form(ctx));
    const std::int64_t cases = run["counts"]["cases"].i64_or_zero();
    write_error_line(ctx, fmt::format("suite run {}: {} case(s), waiting", id, cases));
    // Without a server URL the link line is left out. Trailing slashes come off first so that the
    // path joins with a single one.
    if (auto url = ctx.api->server_url()) {
        while (!url->empty() && url->back() == '/') url->pop_back();
        write_error_line(ctx, fmt::format("follow it at {}/testing/runs/{}", *url, id));
    }
}

// Shows every reply (progress when live, waiting lines outside json mode) before its state is tested;
// polls again at once, each poll raced against a fresh Ctrl-C watcher, until the run is finished, the
// deadline has passed or Ctrl-C came.
FollowEnd follow_suite_run(const CommandContext& ctx, RecordDoc doc, std::optional<nanoseconds> timeout,
                           bool live) {
    // The id is taken from the first reply and used for every poll; later replies are not asked
    // for it again.
    const std::string id = json_field_text(doc.root(), "id");
    const std::string segment = encode_path_segment(id);
    std::optional<steady_clock::time_point> deadline;
    // Fixed once, before the first poll, so showing replies and waiting for them both count
    // against it. It runs from the reply that started the run, not from the start of the command,
    // and the steady clock keeps it unaffected by changes to the system time.
    if (timeout) deadline = steady_clock::now() + *timeout;
    // Both key sets live outside the loop so that they last from one reply to the next. Progress
    // and waiting lines go to different streams and are tracked separately.
    ShownKeys progress_keys;
    ShownKeys waiting_keys;
    if (live) announce_follow(ctx, doc.root(), id);
    // Worked out once from the first reply, so the columns keep the same widths through all later
    // progress lines.
    const std::vector<std::size_t> widths = progress_column_widths(doc.root(), cell_form(ctx));
    std::mt19937 random(std::random_device{}());
    for (;;) {
        const Record run = doc.root();
        if (live) {
            write_output(ctx, suite_progress_lines(run, progress_keys, widths, cell_form(ctx)));
            try {
                // The next poll may block for seconds, and without a flush the lines just written
                // could sit in the buffer for that time.
                ctx.out->flush();
            } catch (...) {
                // A flush that fails loses nothing the next write would not report.
            }
        }
        if (ctx.output != OutputFormat::json) {
            // A waiting line carries the server's message: on a terminal it keeps to its line.
            const CellForm form = error_cell_form(ctx);
            for (const std::string& line : suite_waiting_lines(run, waiting_keys))
                write_error_line(ctx, cell_text(line, form));
        }
        // Tested before the deadline, so a reply that arrives late but shows a finished run still
        // ends as finished and keeps its result.
        if (is_finished(run)) return {FollowEndKind::finished, std::move(doc)};
        std::optional<nanoseconds> remaining;
        if (deadline) {
            // Clamped at zero so that a deadline already passed is recognised by the equality test
            // below. With 90 s allowed and no live output, the first poll asks for 60 s; if it
            // uses them all, the second asks for about the 30 s left.
            remaining = std::max(nanoseconds::zero(), *deadline - steady_clock::now());
            if (*remaining == nanoseconds::zero()) return {FollowEndKind::timed_out, std::move(doc)};
        }
        const std::string path =
            fmt::format("/api/v1/suite-runs/{}?wait={}s", segment, poll_wait_seconds(live, remaining));
        // Without an interrupt source there is nothing to race, so the poll is a plain blocking
        // request.
        if (!ctx.interrupt) {
            doc = api_get_record(*ctx.api, path);
            continue;
        }
        const std::unique_ptr<Watcher> watcher = ctx.interrupt->watch();
        LongPollRace race;
        RaceOutcome outcome = select_with_interrupt(race, *ctx.api, path, *watcher, random);
        // The document is left empty because the interrupted ending needs only the run id, which
        // the caller already holds.
        if (outcome.kind == RaceOutcomeKind::interrupted) return {FollowEndKind::interrupted, RecordDoc()};
        // The race hands its reply over as a library value.
        doc.parse(outcome.value());
    }
}

// The body's `source` member, when a source option was given (--files reads the working copy and
// the head revision, and notes an older base).
std::optional<json> run_source(const CommandContext& ctx, const SuiteRunArgs& args) {
    // One source at most is sent: a revision comes before a change set, and a change set before
    // --files. With none of them the result is empty and run_suite_run leaves `source` out of the
    // body.
    if (args.revision) return json{{"revision", *args.revision}};
    if (args.change_set) return json{{"change_set", change_set_value(*args.change_set)}};
    if (!args.files) return std::nullopt;
    ChangedTestFiles changed = select_changed_test_files(ctx);
    const std::int64_t head = latest_revision(ctx);
    // Only a note, the run is started all the same. A base of 40 under a head of 42 prints it;
    // equal revisions do not.
    if (changed.base_revision < head) {
        write_error_line(
            ctx, fmt::format("note: the files are overlaid on the head r{}; the working copy is at r{} "
                             "(corvalctl rebase)",
                             head, changed.base_revision));
    }
    // Only the files are sent; the base revision serves the note above and is not part of the
    // source.
    return json{{"files", std::move(changed.files)}};
}

// Reports, then the status of the run's result.
int end_finished(const CommandContext& ctx, const SuiteRunArgs& args, const Record& run, bool live) {
    // The downloads come first because the output names the files they wrote.
    const ReportDownloads written = download_suite_reports(ctx, run, args.junit, args.report, args.out);
    write_suite_run_outputs(ctx, run, live, written);
    return suite_run_exit_status(run);
}

int end_timed_out(const CommandContext& ctx, const SuiteRunArgs& args, const std::string& run_id,
                  RecordDoc doc, bool live) {
    const std::string id = cell_text(run_id, error_cell_form(ctx));
    // The reply to the cancel request replaces the record from the last poll, so the reports and
    // the output below work from the newer state.
    if (args.cancel_on_timeout) {
        doc = send_record(
            *ctx.api,
            request_json_body(request_new(HttpMethod::POST,
                                          "/api/v1/suite-runs/" + encode_path_segment(run_id) + "/cancel"),
                              json::object()));
        write_error_line(ctx, fmt::format("cancelled suite run {} at the timeout", id));
    }
    const Record run = doc.root();
    const ReportDownloads written = download_suite_reports(ctx, run, args.junit, args.report, args.out);
    write_suite_run_outputs(ctx, run, live, written);
    write_error_line(ctx, fmt::format("suite run {0} still {1} after {2}; it goes on:\n"
                                      "  corvalctl suite run-show {0}\n  corvalctl suite cancel {0}",
                                      id, cell_text(json_field_text(run, "state"), error_cell_form(ctx)),
                                      args.timeout.value_or("")));
    // The status is fixed here and does not look at the record's `result`, unlike that of a
    // finished run.
    return kSuiteNoResult;
}

}  // namespace

int suite_run_exit_status(const Record& run) {
    const auto result = run["result"].string();
    if (!result) return kSuiteNoResult;
    if (*result == "passed") return kSuitePassed;
    if (*result == "failed") return kSuiteFailed;
    if (*result == "cancelled") return kSuiteCancelled;
    // Any result word not listed above ends here, so one newly introduced by the server gives 5
    // and is not taken for a pass.
    return kSuiteOtherResult;
}

nanoseconds parse_timeout_arg(std::string_view option, std::string_view text) {
    core::Duration d;
    try {
        d = core::parse_duration(text);
    } catch (const Error& e) {
        // The parser knows nothing of the command line, so its error is rethrown as one that names
        // the option and the text given.
        throw option_value_error(option, text, e.full_text());
    }
    // Whole seconds and the nanosecond remainder are added in nanoseconds: 1 s and 500000000 ns
    // give 1500000000 ns.
    return std::chrono::seconds(d.seconds) + nanoseconds(d.nanos);
}

std::int64_t poll_wait_seconds(bool live, std::optional<nanoseconds> remaining) {
    nanoseconds wait = live ? std::chrono::seconds(5) : std::chrono::seconds(60);
    if (remaining) wait = std::min(wait, *remaining);
    // The cast cuts off fractions: 3.9 s left gives 3, and 0.4 s gives 0, which is raised to 1. A
    // wait of 0 would ask the server not to wait at all, but the minimum means the last poll can
    // overrun the deadline by part of a second.
    return std::max<std::int64_t>(1, std::chrono::duration_cast<std::chrono::seconds>(wait).count());
}

// "CS-12" and "CS-CS-12" both give "12". The match is case-sensitive, so "cs-12" is sent
// unchanged.
std::string change_set_value(std::string_view text) {
    while (text.starts_with("CS-")) text.remove_prefix(3);
    return std::string(text);
}

json suite_run_body(const SuiteRunArgs& args) {
    json body = json::object();
    // The grammar requires either a name or --test and refuses both together, so one branch always
    // has something to send. A caller that fills SuiteRunArgs by hand must keep to that, or an
    // empty `tests` array goes out.
    if (args.name) {
        body["suite"] = *args.name;
    } else {
        body["tests"] = args.tests;
    }
    // An option not given leaves its key out of the body; it is not sent as null.
    auto put = [&](const char* key, const std::optional<std::string>& value) {
        if (value) body[key] = *value;
    };
    put("runner", args.runner);
    // The option is --ref on the command line and `ref` in the request, but its field and grammar
    // id are `label`.
    put("ref", args.label);
    put("idempotency_key", args.idempotency_key);
    put("queue_timeout", args.queue_timeout);
    put("environment", args.environment);
    put("evidence", args.evidence);
    if (!args.params.empty()) {
        json params = json::object();
        // Assignment by key means that when parse_key_values returns the same key twice, the later
        // value replaces the earlier one.
        for (auto& [key, value] : parse_key_values(args.params)) params[key] = value;
        body["params"] = std::move(params);
    }
    // The test is for presence, not value, so an explicit --retries 0 is still sent.
    if (args.retries) body["retries"] = static_cast<std::int64_t>(*args.retries);
    if (args.max_parallel) body["max_parallel"] = static_cast<std::int64_t>(*args.max_parallel);
    // Three outcomes are kept apart: true, false, and no key at all when neither flag was given,
    // which leaves the choice to the Suite.
    if (args.fail_fast) {
        body["fail_fast"] = true;
    } else if (args.no_fail_fast) {
        body["fail_fast"] = false;
    }
    return body;
}

// The first text of each argument is its id, which suite_run_args_from_matches uses to read the
// value. It can differ from the option's spelling, so an id renamed here must be renamed there
// too.
void suite_run_args_augment(CommandSpec& run) {
    ArgSpec name = make_positional("name", "NAME", "The suite to run (or --test)", false);
    // Together with the conflict below, this makes the suite name and --test alternatives: one of
    // them must be given, and not both.
    name.required_unless = {"tests"};
    name.conflicts = {"tests"};
    run.args.push_back(std::move(name));
    run.args.push_back(
        repeated(make_option("tests", "test", "PATTERN",
                             "A test to run instead of a suite; * matches any run of characters "
                             "(repeatable)")));
    run.args.push_back(int_option("revision", "revision", "REVISION",
                                  "Read the tests from this revision (default: the head)", ValueKind::i64));
    run.args.push_back(
        make_option("change_set", "change-set", "CS",
                    "Run the tests of a change set (unreviewed: exploration runners, no secrets)"));
    run.args.push_back(make_flag("files", "files",
                                 "Send the Test and Suite files changed in the working copy (unreviewed: "
                                 "exploration runners, no secrets)"));
    // Ties together the three options that run_source turns into the `source` member.
    run.groups.push_back(ArgGroup{"source", {"revision", "change_set", "files"}, false, false});
    run.args.push_back(make_option("runner", "runner", "R", "Only this runner: host name or agent id"));
    run.args.push_back(
        make_option("label", "ref", "REF", "A label of the run, such as the commit under test"));
    run.args.push_back(
        make_option("idempotency_key", "idempotency-key", "K",
                    "The same key within 24 h returns the run it started instead of starting another"));
    run.args.push_back(make_option("queue_timeout", "queue-timeout", "D",
                                   "How long a case may wait for a runner (default 10m, at most 1h)"));
    run.args.push_back(
        make_option("timeout", "timeout", "D", "Stop waiting after this long (exit 7; the run goes on)"));
    ArgSpec cancel =
        make_flag("cancel_on_timeout", "cancel-on-timeout", "Cancel the run when --timeout expires");
    // The flag is read only in end_timed_out, which is never reached without a timeout, so alone
    // it would do nothing.
    cancel.needs = {"timeout"};
    run.args.push_back(std::move(cancel));
    run.args.push_back(path_option("junit", "junit", "FILE",
                                   "Write the JUnit XML here once the run ends (or the wait does)"));
    run.args.push_back(
        path_option("report", "report", "FILE",
                    "Write the self-contained HTML audit report here once the run ends (or the wait "
                    "does)"));
    run.args.push_back(
        path_option("out", "out", "DIR", "Download the evidence of the failed tries into DIR/<test>/"));
    run.args.push_back(
        make_option("environment", "env", "NAME",
                    "The Environment the cases take their values and runners from (default: the "
                    "Suite's)"));
    run.args.push_back(
        repeated(make_option("params", "param", "K=V",
                             "A parameter's value, above the Suite's and the environment's (repeatable; "
                             "plain parameters outside the browser target)")));
    ArgSpec retries =
        int_option("retries", "retries", "N", "Further tries of a failed case, 0 to 2 (default: the Suite's)",
                   ValueKind::u8, IntRange{0, 2});
    retries.whole_number_range = true;
    run.args.push_back(std::move(retries));
    // The upper bound is the largest 32-bit unsigned value, matching the std::uint32_t it is read
    // into. The lower bound rules out 0; no limit is expressed by leaving the option out.
    ArgSpec max_parallel = int_option("max_parallel", "max-parallel", "N",
                                      "At most this many cases at once (default: the Suite's, else no limit)",
                                      ValueKind::u32, IntRange{1, 4294967295LL});
    max_parallel.whole_number_range = true;
    run.args.push_back(std::move(max_parallel));
    ArgSpec fail_fast =
        make_flag("fail_fast", "fail-fast",
                  "The first case that fails for good cancels the queued ones (default: the Suite's)");
    // Declared on this flag alone, naming the other one. suite_run_body would let fail_fast win if
    // both arrived.
    fail_fast.conflicts = {"no_fail_fast"};
    run.args.push_back(std::move(fail_fast));
    run.args.push_back(make_flag("no_fail_fast", "no-fail-fast",
                                 "Run every case even when one fails, for a Suite with failFast"));
    ArgSpec evidence =
        make_option("evidence", "evidence", "MODE",
                    "Raise the evidence of every test whose evidence is not off (`trace` or `always`)");
    evidence.values = {"trace", "always"};
    run.args.push_back(std::move(evidence));
}

// Copies values by grammar id without checking ranges or conflicts again; those rules are stated
// in suite_run_args_augment. Durations stay as text here: run_suite_run parses the timeout, while
// the queue timeout is sent as typed.
SuiteRunArgs suite_run_args_from_matches(const Matches& matches) {
    SuiteRunArgs a;
    a.name = matches.get("name");
    a.tests = matches.get_all("tests");
    a.revision = integer_value<std::int64_t>(matches, "revision");
    a.change_set = matches.get("change_set");
    a.files = matches.flag("files");
    a.runner = matches.get("runner");
    a.label = matches.get("label");
    a.idempotency_key = matches.get("idempotency_key");
    a.queue_timeout = matches.get("queue_timeout");
    a.timeout = matches.get("timeout");
    a.cancel_on_timeout = matches.flag("cancel_on_timeout");
    a.junit = path_value(matches, "junit");
    a.report = path_value(matches, "report");
    a.out = path_value(matches, "out");
    a.environment = matches.get("environment");
    a.params = matches.get_all("params");
    a.retries = integer_value<std::uint8_t>(matches, "retries");
    a.max_parallel = integer_value<std::uint32_t>(matches, "max_parallel");
    a.fail_fast = matches.flag("fail_fast");
    a.no_fail_fast = matches.flag("no_fail_fast");
    a.evidence = matches.get("evidence");
    return a;
}

int run_suite_run(CommandContext& ctx, const SuiteRunArgs& args) {
    std::optional<nanoseconds> timeout;
    // Parsed before anything is sent, so a malformed --timeout fails without having started a run.
    if (args.timeout) timeout = parse_timeout_arg("--timeout", *args.timeout);
    // Gathered before the POST, so an error while reading the working copy or the head revision
    // also leaves no run started.
    std::optional<json> source = run_source(ctx, args);
    json body = suite_run_body(args);
    if (source) body["source"] = std::move(*source);

    // The whole response is kept, not just its record, because the status and the raw body are
    // both examined below.
    const ApiResponse response =
        send_checked(*ctx.api, request_json_body(request_new(HttpMethod::POST, "/api/v1/suite-runs"), body));
    RecordDoc reply;
    const Record started = reply.parse(response.body);
    // A reply that is not one JSON value fails as the JSON reader reports it.
    if ((started.is_null() && response.body.empty()) ||
        (started.is_string() && started.string() == response.body))
        json_from_slice(response.body);
    // Held as a string of its own, so it stays usable after `reply` is moved into the follow loop.
    // `started` must not be read after that move.
    const std::string id = json_field_text(started, "id");
    // This form is for messages only; request paths are built from the plain id.
    const std::string shown_id = cell_text(id, error_cell_form(ctx));
    // Status 200 marks a run that the same idempotency key had started earlier. It is followed
    // just like a new one.
    if (response.status == 200)
        write_error_line(
            ctx, fmt::format("the idempotency key started suite run {} before; following it", shown_id));
    // Returns before any following, so 0 here means only that the run was started. The timeout,
    // the report files and the evidence directory play no part on this path.
    if (ctx.no_wait) {
        print_suite_run_started(ctx, started, id);
        return 0;
    }
    // Live progress needs a terminal on standard output and must not mix with JSON there. It also
    // shortens each poll from 60 s to 5 s.
    const bool live = ctx.stdout_is_terminal && ctx.output != OutputFormat::json;
    FollowEnd end = follow_suite_run(ctx, std::move(reply), timeout, live);
    switch (end.kind) {
        case FollowEndKind::finished:
            return end_finished(ctx, args, end.run.root(), live);
        case FollowEndKind::timed_out:
            // The id is passed separately because the cancel request and the closing message are
            // built from it, not from the last record.
            return end_timed_out(ctx, args, id, std::move(end.run), live);
        case FollowEndKind::interrupted:
            break;
    }
    // Ctrl-C ends only the waiting: no cancel request is sent and no reports are downloaded, so
    // the message gives the commands for looking at the run or cancelling it.
    write_error_line(ctx, fmt::format("interrupted; suite run {0} goes on:\n  corvalctl suite run-show {0}\n"
                                      "  corvalctl suite cancel {0}",
                                      shown_id));
    return kSuiteInterrupted;
}

}  // namespace cv::commands
