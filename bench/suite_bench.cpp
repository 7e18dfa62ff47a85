// The suite, runner, monitor and environment groups. In process: the follow loop's showing of
// 100 successive replies of a 10,000-case run (progress and waiting lines, each reply walked whole),
// and `suite list`'s resolving of 1,000 Suites (half with a testSelector) against 10,000 Tests.
// End to end (the program run as a child against the fake server, start-up included):
// `runner list --group pool` over 10,000 runners; `suite runs`, `monitor list` and `environment list`
// over 100,000 items as table and JSON; `suite run --files --no-wait` in a working copy of 10,000
// files of which 100 changed.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <memory>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <vector>

#include "bench/child_usage.hpp"
#include "cv-commands/api/record.hpp"
#include "cv-commands/views/suite/list.hpp"
#include "cv-commands/views/suite/progress.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"

namespace {

using cv::testing::Reply;
using nlohmann::json;

// Times two views called directly in this process and a set of commands run as child processes.
// The in-process cases build their JSON by hand, parse it into a RecordDoc outside the timed
// region and add up the size of the rendered text. The child cases go through run_command, which
// fetches one shared Server whose constructor fills the fake server's routes and a temporary
// working copy. That set-up has to finish before the timed loop starts, so run_command asks for
// the Server once beforehand. After it, every iteration is one complete run of the program, and a
// non-zero exit status throws instead of being timed.
constexpr int kCases = 10000;
constexpr int kReplies = 100;
// Items per cursor page. The 100,000-item listings therefore take 100 requests to read to the end,
// and the 10,000 runners take 10.
constexpr int kPageSize = 1000;

// Case i of a run's reply: finished (every tenth after a failed first try) or waiting for runners or
// for quota; `r` is the reply's number.
json follow_case(int i, bool finished, int r) {
    // Case 20 when finished is "failed" with duration_ms 1254 on runner-20 and carries a `tries`
    // array; case 21 is "passed" and has none. While waiting, case 20 gives the reason "quota" and
    // case 21 "runners".
    json c = {{"test", "test-" + std::to_string(i)}, {"state", finished ? "finished" : "queued"}};
    if (finished) {
        c["result"] = i % 10 ? "passed" : "failed";
        c["duration_ms"] = 1234 + i;
        c["runner"] = {{"name", "runner-" + std::to_string(i % 50)}};
        if (i % 10 == 0) c["tries"] = json::array({{{"try", 1}, {"result", "failed"}, {"message", "slow"}}});
    } else {
        c["waiting"] = {
            {"reason", i % 2 ? "runners" : "quota"},
            {"message", "waiting"},
            {"runners",
             json::array({{{"runner", {{"name", "r" + std::to_string(r % 3)}}}, {"state", "busy"}}})}};
    }
    return c;
}

// 100 successive replies of a 10,000-case run, a hundred cases finishing with each; the time per
// iteration divided by 100 is the time one reply takes to show.
void BM_FollowReplies(benchmark::State& state) {
    std::size_t bytes = 0;
    for (auto _ : state) {
        // Building 10,000 cases and parsing them is kept off the clock; what is left to time is
        // the two calls that turn a reply into lines.
        state.PauseTiming();
        json reply = {{"id", "r1"}, {"retries", 1}, {"state", "running"}, {"cases", json::array()}};
        for (int i = 0; i < kCases; ++i) reply["cases"].push_back(follow_case(i, false, 0));
        // Declared inside the iteration so that each one starts with nothing shown, then carried
        // through all 100 replies. Sharing them between iterations would let the second run start
        // from the keys of the first and measure different work.
        cv::commands::ShownKeys progress, waiting;
        cv::commands::RecordDoc doc;
        // Worked out once, from the first reply in which every case still waits, and used
        // unchanged for all later replies.
        const auto widths =
            cv::commands::progress_column_widths(doc.parse(reply), cv::commands::CellForm::bytes);
        state.ResumeTiming();
        for (int r = 0; r < kReplies; ++r) {
            state.PauseTiming();
            // Reply r finishes its own block of 100 cases: r = 0 turns cases 0 to 99, r = 99 turns
            // 9900 to 9999, after which none waits. This relies on kCases being a multiple of
            // kReplies; a remainder would leave the last cases waiting. Cases finished by earlier
            // replies stay in place, so each reply is full size.
            for (int i = r * (kCases / kReplies); i < (r + 1) * (kCases / kReplies); ++i)
                reply["cases"][static_cast<std::size_t>(i)] = follow_case(i, true, r);
            // The same document is parsed again for each reply, so `run` is used up before the
            // next parse and is not kept.
            const cv::commands::Record run = doc.parse(reply);
            state.ResumeTiming();
            bytes += cv::commands::suite_progress_lines(run, progress, widths, cv::commands::CellForm::bytes)
                         .size();
            bytes += cv::commands::suite_waiting_lines(run, waiting).size();
        }
    }
    // Counts replies, not cases: three iterations give 300 items, so the reported rate is replies
    // shown per second.
    state.SetItemsProcessed(state.iterations() * kReplies);
    benchmark::DoNotOptimize(bytes);
}

// Joins the pieces by position in the TOML text. `labels` lands under [metadata], so it must be
// empty or a whole line with its newline; `spec` lands under [spec] and may open subtables such as
// [spec.browser], which then have to come last.
std::string spec_text(const std::string& kind, const std::string& name, const std::string& labels,
                      const std::string& spec) {
    return "apiVersion = \"v1\"\nkind = \"" + kind + "\"\n[metadata]\nname = \"" + name +
           "\"\nowner = \"web\"\n" + labels + "[spec]\n" + spec;
}

// Both listings are built and parsed before the loop, so the time covers resolving and rendering
// alone. Tests are spread evenly over ten tiers, 1,000 to a tier, which fixes how many a selector
// can match.
void BM_SuiteList(benchmark::State& state) {
    json tests = {{"items", json::array()}};
    for (int i = 0; i < 10000; ++i) {
        const std::string name = "test-" + std::to_string(i);
        tests["items"].push_back(
            {{"name", name},
             {"path", "tests/" + name + ".toml"},
             {"content", spec_text("Test", name, "labels = { tier = \"t" + std::to_string(i % 10) + "\" }\n",
                                   "timeout = \"2m\"\nscript = \"export default 1\"\n[spec.browser]\n"
                                   "startUrl = \"https://shop.example\"\n")}});
    }
    json suites = {{"items", json::array()}};
    for (int i = 0; i < 1000; ++i) {
        const std::string name = "suite-" + std::to_string(i);
        // Read as a prefix pattern, the first entry covers very different numbers of Tests:
        // "test-7*" covers 1,111 of them (7, 70 to 79, 700 to 799, 7000 to 7999), "test-123*" just
        // 11. For suites 9, 99 and 999 it also covers test-9999, so the same Test is named twice.
        std::string spec = "tests = [\"test-" + std::to_string(i) + "*\", \"test-9999\"]\n";
        // Odd suites also select by label: suite 3 asks for tier t3, which 1,000 Tests carry, and
        // its pattern overlaps with some of them.
        if (i % 2)
            spec += "testSelector = { matchLabels = { tier = \"t" + std::to_string(i % 10) + "\" } }\n";
        suites["items"].push_back({{"name", name},
                                   {"path", "suites/" + name + ".toml"},
                                   {"content", spec_text("Suite", name, "", spec)}});
    }
    // Two documents, because both listings have to stay readable at the same time during
    // rendering.
    cv::commands::RecordDoc suite_doc, test_doc;
    const cv::commands::Record suite_listing = suite_doc.parse(suites), test_listing = test_doc.parse(tests);
    std::size_t bytes = 0;
    for (auto _ : state)
        bytes = cv::commands::render_suite_list(suite_listing, test_listing, cv::commands::CellForm::bytes)
                    .size();
    state.counters["output_bytes"] = static_cast<double>(bytes);
}

// Turns a request target into a page index: "?cursor=p12" gives 12, and a target without a cursor
// gives 0, the first page. The 8 is the length of "cursor=p", and std::stoi stops at the first
// non-digit, so further parameters may follow. A cursor with no digit after the p makes std::stoi
// throw.
int page_of(const std::string& target) {
    const auto at = target.find("cursor=p");
    return at == std::string::npos ? 0 : std::stoi(target.substr(at + 8));
}

// Pages of `count` items made by `item`, served for every GET of `path`.
void serve_pages(cv::testing::FakeServer& server, const std::string& path, int count, json (*item)(int)) {
    // The handler lives on in the server after this call returns, so it shares ownership of the
    // pages. They are turned into text here once, which keeps JSON building out of the timed
    // requests.
    auto pages = std::make_shared<std::vector<std::string>>();
    // The last page may be short: a count of 2,500 gives pages of 1,000, 1,000 and 500. A count of
    // 0 would give no page at all, and the at() in the handler would then throw.
    for (int p = 0; p * kPageSize < count; ++p) {
        json items = json::array();
        for (int i = p * kPageSize; i < std::min(count, (p + 1) * kPageSize); ++i) items.push_back(item(i));
        // The cursor names the page to ask for next, in the form page_of reads back: page 0 hands
        // out "p1", and the last page hands out null, which ends the listing.
        const json next = (p + 1) * kPageSize < count ? json("p" + std::to_string(p + 1)) : json(nullptr);
        pages->push_back(json{{"items", std::move(items)}, {"next_cursor", next}}.dump());
    }
    server.route("GET", path, [pages](const cv::testing::RecordedRequest& r) {
        return Reply::json(200, pages->at(static_cast<std::size_t>(page_of(r.target))));
    });
}

// Holds everything the child runs need: the routes, the pages behind them and the home directory
// with its working copy. The constructor does all the set-up; run() then starts one child against
// it.
struct Server {
    cv::testing::FakeServer server;
    cv::testing::TempHome home;

    Server() {
        // The divisors mix the rows: every seventh runner has no pool label, the others fall into
        // 13 pools, every eleventh is draining and every third is offline. Runner 77, for example,
        // is draining and has no pool. The lambdas here capture nothing, since serve_pages takes a
        // plain function pointer.
        serve_pages(server, "/api/v1/agents", 10000, [](int i) {
            return json{{"host_name", "runner-" + std::to_string(i)},
                        {"labels", i % 7 ? json{{"pool", "pool-" + std::to_string(i % 13)}} : json::object()},
                        {"last_seen_at", "2026-03-01T10:20:30.123456Z"},
                        {"drain", i % 11 ? json(nullptr) : json{{"state", "draining"}, {"holds", 2}}},
                        {"runner",
                         {{"online", i % 3 != 0},
                          {"test_api", 4},
                          {"browser", {{"available", true}}},
                          {"load", {{"cases", {{"busy", 1}, {"total", 4}}}}},
                          {"desktop", {{"enabled", i % 2 == 0}, {"state", "idle"}}}}}};
        });
        serve_pages(server, "/api/v1/suite-runs", 100000, [](int i) {
            return json{{"id", "run-" + std::to_string(i)},
                        {"suite", "smoke"},
                        {"state", "finished"},
                        {"result", i % 9 ? "passed" : "failed"},
                        {"environment", "staging"},
                        {"source", {{"kind", "revision"}, {"revision", 42}}},
                        {"counts", {{"cases", 12}, {"flaky", 1}}},
                        {"requested_by", {{"display_name", "Ann"}}},
                        {"created_at", "2026-03-01T10:20:30.123456Z"}};
        });
        serve_pages(server, "/api/v1/monitors", 100000, [](int i) {
            return json{{"name", "monitor-" + std::to_string(i)},
                        {"test", "login"},
                        {"environment", "staging"},
                        {"interval", "5m"},
                        {"runners", {{"total", 4}, {"passed", 3}, {"failed", 1}}},
                        {"last_run_at", "2026-03-01T10:20:30.123456Z"}};
        });
        serve_pages(server, "/api/v1/environments", 100000, [](int i) {
            return json{{"name", "env-" + std::to_string(i)},
                        {"owner", "web"},
                        {"selector", {{"matchLabels", {{"zone", "eu"}}}}},
                        {"value_names", {"a", "b", "c"}},
                        {"suites", {"smoke"}}};
        });
        // A working copy of 10,000 files, 100 of them Tests changed against the base.
        home.write_file(".corvalith/base.json", "{\"revision\": 7}\n");
        // Every layer file is written under the base. From i = 100 on, the same text also goes to
        // the same path in the working copy; below 100 it goes to tests/t{i}.toml instead. So t0
        // to t99 have no base copy, and layers l0 to l99 exist under the base alone.
        for (int i = 0; i < 10000; ++i) {
            const std::string rel = "layers/l" + std::to_string(i) + ".toml";
            const std::string text = "# layer " + std::to_string(i) + "\n";
            home.write_file(".corvalith/base/" + rel, text);
            home.write_file(i < 100 ? "tests/t" + std::to_string(i) + ".toml" : rel, text);
        }
        // The same revision as in base.json above, so the working copy stands at the server's
        // latest revision. Change the two together.
        server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, R"({"revision":7})"));
        // Shares its path with the paged GET route above; the method keeps the two apart.
        server.route("POST", "/api/v1/suite-runs", Reply::json(201, R"({"id":"r1","state":"queued"})"));
    }

    std::size_t run(cv::bench::ChildUsage& usage, std::vector<std::string> args) {
        auto r = usage.run(CORVALCTL_BIN, cv::testing::server_cli_options(home, server.base_url(),
                                                                          std::move(args), "crv_bench"));
        // Nothing here catches this, so a failing command stops the benchmark with its error text
        // instead of leaving a short, misleading time.
        if (r.status != 0) throw std::runtime_error("status " + std::to_string(r.status) + ": " + r.err);
        return r.out.size();
    }
};

// Built on the first call and reused by every later benchmark, so a run filtered to the in-process
// cases does not pay for it.
Server& server() {
    static Server s;
    return s;
}

void run_command(benchmark::State& state, std::vector<std::string> args) {
    // Forces the set-up before the clock starts. Otherwise the first iteration of the first
    // benchmark would include making 310,000 items and writing about 20,000 files.
    server();
    std::size_t bytes = 0;
    cv::bench::ChildUsage usage;
    // `args` is copied for each run because run() moves its argument away. `bytes` is overwritten,
    // not summed, so the counter shows the output of one run.
    for (auto _ : state) bytes = server().run(usage, args);
    state.counters["output_bytes"] = static_cast<double>(bytes);
    usage.report(state);
}

void BM_RunnerListGrouped(benchmark::State& state) {
    run_command(state, {"runner", "list", "--group", "pool"});
}
void BM_SuiteRuns(benchmark::State& state) {
    run_command(state, {"suite", "runs"});
}
void BM_SuiteRunsJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "suite", "runs"});
}
void BM_MonitorList(benchmark::State& state) {
    run_command(state, {"monitor", "list"});
}
void BM_MonitorListJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "monitor", "list"});
}
void BM_EnvironmentList(benchmark::State& state) {
    run_command(state, {"environment", "list"});
}
void BM_EnvironmentListJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "environment", "list"});
}
// `--no-wait` matters here: the server answers the POST with a queued run r1 and has no route set
// up for r1 itself, so there is nothing to follow.
void BM_RunChangedFiles(benchmark::State& state) {
    run_command(state, {"--no-wait", "suite", "run", "smoke", "--files"});
}

BENCHMARK(BM_FollowReplies)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_SuiteList)->Unit(benchmark::kMillisecond)->Iterations(3);
// Wall time is what counts from here on, because the work happens in a child whose CPU time is not
// part of the benchmark process's own. The two cases above work in this process and keep the
// default CPU time.
BENCHMARK(BM_RunnerListGrouped)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SuiteRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SuiteRunsJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MonitorList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_MonitorListJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EnvironmentList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_EnvironmentListJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RunChangedFiles)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
