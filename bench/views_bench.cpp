// The listing views over 100,000 items held in memory: the computed rows of the rollout and agent
// tables, the sorted runner table, the targets table with its attribute columns, a plain JSON
// table with object cells, and the json mode of a view. Each view builds one text and writes it
// once; the target is under 0.5 s per view for table and JSON alike.
#include <benchmark/benchmark.h>

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-commands/views/connection/targets.hpp"
#include "cv-commands/views/delivery/rollout.hpp"
#include "cv-commands/views/fleet/listings.hpp"
#include "cv-commands/views/suite/runner.hpp"
#include "testing/reply_record.hpp"

namespace {

using nlohmann::json;

// Times the listing views without any HTTP or child process. Static functions build each JSON
// reply once, and every benchmark calls the one it needs before run_view so that building stays
// off the clock. run_view sets up a context with the wanted output format and a writer that counts
// bytes, then calls the view once per iteration. Rollouts and the grouped runner table read
// records parsed ahead of time, while the other cases wrap their JSON with AsRecord inside the
// timed call.
constexpr int kItems = 100000;

// Counts the bytes written; keeps nothing.
class CountingWriter final : public cv::commands::Writer {
  public:
    void flush() override {}
    // Adds to a running total over all iterations; run_view divides it at the end. Not storing the
    // text keeps the cost of a real output out of the figures.
    void write_all(std::string_view bytes) override { count += bytes.size(); }
    std::size_t count = 0;
};

// Calls `item` for 0 to n - 1 and wraps the result as a listing reply. The null next_cursor marks
// it as the last page, so all the items sit in a single reply.
json make_items(int n, json (*item)(int)) {
    json items = json::array();
    for (int i = 0; i < n; ++i) items.push_back(item(i));
    return json{{"items", std::move(items)}, {"next_cursor", nullptr}};
}

const json& rollouts() {
    // Built on the first call and returned by reference afterwards. Rollout i goes from revision i
    // to i + 1, so the computed cells differ from row to row.
    static const json reply = make_items(kItems, [](int i) {
        return json{{"number", i},
                    {"agent_kind", i % 2 == 0 ? "telegraf" : "vector"},
                    {"state", "running"},
                    {"from_revision", i},
                    {"to_revision", i + 1},
                    {"current_stage", 1},
                    {"stages", json::array({json{{"name", "canary"}}, json{{"name", "fleet"}}})},
                    {"created_at", "2024-05-01T12:34:56.123456Z"}};
    });
    return reply;
}

// A reply as a reply record, as the views read it; parsed once.
template <const json& (*Reply)()>
cv::commands::Record records_of() {
    // Each reply function gets its own instance of this template and so its own static document,
    // parsed once.
    static const cv::commands::RecordDoc doc = [] {
        cv::commands::RecordDoc parsed;
        parsed.parse(Reply());
        return parsed;
    }();
    // Asked of the stored document on every call. The record that parse() returned inside the
    // lambda is not kept, as the document is handed out of the lambda after that.
    return doc.root();
}

// The rollouts as a reply record.
cv::commands::Record rollout_records() {
    return records_of<rollouts>();
}

const json& agents() {
    // Every third agent is in region "eu" and the rest in "us", so grouping by region gives two
    // large groups of 33,334 and 66,666 rows. Every tenth has an approval pending and every second
    // runner is online.
    static const json reply = make_items(kItems, [](int i) {
        return json{{"host_name", "web-" + std::to_string(i)},
                    {"kind", "vector"},
                    {"version", "0.39.0"},
                    {"health", "healthy"},
                    {"sync", "synced"},
                    {"desired", {{"revision", i}}},
                    {"applied", {{"revision", i}}},
                    {"pending_approval", i % 10 == 0},
                    {"labels", {{"region", i % 3 == 0 ? "eu" : "us"}, {"tier", "web"}}},
                    {"runner", {{"online", i % 2 == 0}, {"test_api", 3}}},
                    {"last_seen_at", "2024-05-01T12:34:56.5Z"}};
    });
    return reply;
}

// The agents as a reply record.
cv::commands::Record agent_records() {
    return records_of<agents>();
}

const json& targets() {
    static const json reply = [] {
        json list = json::array();
        for (int i = 0; i < kItems; ++i) {
            list.push_back(
                json{{"key", "k" + std::to_string(i)},
                     {"address", "10.0." + std::to_string(i / 256 % 256) + "." + std::to_string(i % 256)},
                     {"name", "host-" + std::to_string(i)},
                     {"attrs", {{"zone", i % 2 == 0 ? "eu" : "us"}, {"rack", std::to_string(i % 40)}}}});
        }
        // Shaped as one set with its targets, not as a page of items, which is why make_items is
        // not used.
        return json{{"name", "set"}, {"targets", std::move(list)}};
    }();
    return reply;
}

// Runs `view` once per iteration with a context made for `format`. The context and its writer are
// shared by all iterations.
template <class View>
void run_view(benchmark::State& state, cv::commands::OutputFormat format, View&& view) {
    cv::commands::CommandContext ctx;
    ctx.output = format;
    auto out = std::make_unique<CountingWriter>();
    // Taken before the writer moves into the context, which owns it from then on. The pointer is
    // good for as long as `ctx` lives, and that covers the counter read below.
    CountingWriter* counter = out.get();
    ctx.out = std::move(out);
    for (auto _ : state) view(ctx);
    // Total bytes divided by iterations gives the size of one rendering, whatever the iteration
    // count.
    state.counters["bytes_per_run"] =
        static_cast<double>(counter->count) / static_cast<double>(state.iterations());
}

using cv::commands::OutputFormat;

void BM_RolloutListTable(benchmark::State& state) {
    // Parses the rollouts ahead of the loop; the calls inside the lambda then just fetch the
    // finished record.
    rollout_records();
    run_view(state, OutputFormat::table, [](const auto& ctx) {
        cv::commands::print_listing_reply(ctx, rollout_records(),
                                          cv::commands::rollout_list_table(cv::commands::cell_form(ctx)));
    });
}
// Differs from the table case in ctx.output alone. The table description is still built and
// passed, so its small cost is in both figures.
void BM_RolloutListJson(benchmark::State& state) {
    rollout_records();
    run_view(state, OutputFormat::json, [](const auto& ctx) {
        cv::commands::print_listing_reply(ctx, rollout_records(),
                                          cv::commands::rollout_list_table(cv::commands::cell_form(ctx)));
    });
}
// AsRecord sits inside the timed lambda, so whatever it costs to present the JSON as a record is
// counted here, unlike in the rollout cases.
void BM_AgentListTable(benchmark::State& state) {
    agents();
    run_view(state, OutputFormat::table, [](const auto& ctx) {
        cv::commands::print_listing_reply(ctx, cv::testing::AsRecord(agents()),
                                          cv::commands::agent_list_table());
    });
}
void BM_HostListTable(benchmark::State& state) {
    agents();
    run_view(state, OutputFormat::table, [](const auto& ctx) {
        cv::commands::print_listing_reply(ctx, cv::testing::AsRecord(agents()),
                                          cv::commands::host_list_table());
    });
}
void BM_RunnerTableGrouped(benchmark::State& state) {
    agent_records();
    run_view(state, OutputFormat::table, [](const auto& ctx) {
        // As `runner list --group region` builds it: a row per agent, sorted once all are read.
        const std::optional<std::string> group("region");
        // Rebuilt in every iteration because the pairs are moved into runner_rows_table. Reading
        // 100,000 agents, making their rows and writing the table are therefore all part of the
        // time.
        std::vector<std::pair<std::string, cv::commands::TableRow>> pairs;
        for (const cv::commands::Record agent : agent_records()["items"].elements())
            pairs.push_back(cv::commands::runner_row(agent, group));
        cv::commands::write_output(
            ctx, cv::commands::runner_rows_table(std::move(pairs), group, cv::commands::cell_form(ctx)));
    });
}
void BM_TargetsTable(benchmark::State& state) {
    targets();
    run_view(state, OutputFormat::table, [](const auto& ctx) {
        cv::commands::print_target_detail(ctx, cv::testing::AsRecord(targets()), false);
    });
}
// Feeds the agent reply to the token view, so this measures JSON output of items with nested
// objects, not of token data.
void BM_TokenListJson(benchmark::State& state) {
    agents();
    run_view(state, OutputFormat::json,
             [](const auto& ctx) { cv::commands::print_token_list(ctx, cv::testing::AsRecord(agents())); });
}

// Three fixed iterations are enough for views that take this long, and CPU time, the default, fits
// because all the work is done in this process.
BENCHMARK(BM_RolloutListTable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RolloutListJson)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_AgentListTable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_HostListTable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_RunnerTableGrouped)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TargetsTable)->Unit(benchmark::kMillisecond)->Iterations(3);
BENCHMARK(BM_TokenListJson)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
