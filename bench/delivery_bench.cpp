// The change-set and delivery commands. End to end, the program run as a child against the fake
// server: `changeset submit` on the update path (10,000-file working copy, 1,000 changed files, a
// server listing of 10,000 paths), and `changeset list`, `rollout list` and `secret deliveries` over
// 100,000 items in 100 pages (table and JSON). In process: `rollout wait` over 10,000 polls with the
// poll interval shrunk to nothing, reporting client time and memory growth per poll.
#include <benchmark/benchmark.h>
#include <sys/resource.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/child_usage.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/cmds/delivery/rollout.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/string_writer.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using cv::testing::Reply;
using nlohmann::json;

// Each of the three listings has 100 * 1,000 = 100,000 items.
constexpr int kPages = 100;
constexpr int kPageSize = 1000;
constexpr int kFiles = 10000;
// Must not exceed `kFiles`: the changed files are the first ones of the tree, and the record of
// the change set reports this number as `files_changed`.
constexpr int kChanged = 1000;

// Gives the page a request asks for: "cursor=p" has 8 characters, so "cursor=p17" yields 17, and a
// request without a cursor yields 0, the first page.
int page_of(const std::string& target) {
    const auto at = target.find("cursor=p");
    return at == std::string::npos ? 0 : std::stoi(target.substr(at + 8));
}

// The text depends only on the number and the variant, so two calls with the same arguments give
// equal bytes. That is what makes an unchanged file identical to its base copy. The filler of 200
// characters gives the file some size.
std::string spec_file(int i, std::string_view variant) {
    return "[metadata]\nname = \"r" + std::to_string(i) + "\"\n[spec]\nnote = \"" + std::string(variant) +
           "\"\nfiller = \"" + std::string(200, 'x') + "\"\n";
}

// Holds the server, the working copy and the listing bodies together. The route handlers refer to
// the page vectors, so the object must not move after construction and the vectors must keep their
// contents.
struct Delivery {
    cv::testing::FakeServer server;
    cv::testing::TempHome home;
    // Uses `home`, so it must stay declared after it: members are initialised in the order of
    // declaration.
    fs::path wc = home.path() / "wc";
    std::vector<std::string> changeset_pages, rollout_pages, delivery_pages;

    Delivery() {
        // Builds the three listings side by side and stores each page as finished text, so no JSON
        // is built while a command is being timed.
        for (int p = 0; p < kPages; ++p) {
            json change_sets = json::array(), rollouts = json::array(), deliveries = json::array();
            for (int i = 0; i < kPageSize; ++i) {
                const int n = p * kPageSize + i;
                change_sets.push_back({{"id", "cs-" + std::to_string(n)},
                                       {"number", n},
                                       {"state", "in_review"},
                                       {"approved", false},
                                       {"validated", true},
                                       {"author", "ann@example.com"},
                                       {"base_revision", 120},
                                       {"title", "Tune the web tier's buffers " + std::to_string(n)}});
                // `json::array` forces a list here, since a braced list of pairs that start with a
                // string would become an object. Inside it each stage is an object with just a
                // name.
                rollouts.push_back({{"number", n},
                                    {"agent_kind", "vector"},
                                    {"state", "running"},
                                    {"from_revision", 119},
                                    {"to_revision", 120},
                                    {"current_stage", 1},
                                    {"stages", json::array({{{"name", "canary"}}, {{"name", "fleet"}}})},
                                    {"created_at", "2026-03-01T10:20:30.123456Z"}});
                deliveries.push_back({{"ts", "2026-03-01T10:20:30.123456Z"},
                                      {"version", 3},
                                      {"host", "web-" + std::to_string(n)},
                                      {"agent_id", "ag-" + std::to_string(n)},
                                      {"channel", "push"},
                                      {"assurance", "attested"}});
            }
            // One cursor serves all three listings: page 0 points to "p1", and page 99 has null,
            // which ends the paging.
            const json next = p + 1 < kPages ? json("p" + std::to_string(p + 1)) : json(nullptr);
            changeset_pages.push_back(json{{"items", change_sets}, {"next_cursor", next}}.dump());
            rollout_pages.push_back(json{{"items", rollouts}, {"next_cursor", next}}.dump());
            delivery_pages.push_back(json{{"items", deliveries}, {"next_cursor", next}}.dump());
        }
        // `pages` is a reference to a member vector, and the handler's capture refers to that
        // member, so it stays valid after this lambda returns.
        auto paged = [](const std::vector<std::string>& pages) {
            return [&pages](const cv::testing::RecordedRequest& r) {
                return Reply::json(200, pages.at(static_cast<std::size_t>(page_of(r.target))));
            };
        };
        server.route("GET", "/api/v1/change-sets", paged(changeset_pages));
        server.route("GET", "/api/v1/rollouts", paged(rollout_pages));
        // The secret's name `db` is part of the path and must match the argument of `secret
        // deliveries`.
        server.route("GET", "/api/v1/secrets/db/deliveries", paged(delivery_pages));
        make_submit_scene();
    }

    // A working copy of 10,000 files, 1,000 of them changed, with an open change set whose server
    // listing names every file.
    void make_submit_scene() {
        json listing = json::array();
        for (int i = 0; i < kFiles; ++i) {
            const std::string rel = "routes/r" + std::to_string(i) + ".toml";
            // The base copy has the same relative path under `.corvalith/base`, so the two trees
            // can be compared file by file.
            home.write_file(fs::path("wc/.corvalith/base") / rel, spec_file(i, "base"));
            // r0 to r999 get the changed text, and r1000 to r9999 get the same bytes as their base
            // copy. A submit therefore has 1,000 differences to find among 10,000 files.
            home.write_file(fs::path("wc") / rel, spec_file(i, i < kChanged ? "changed" : "base"));
            listing.push_back({{"path", rel}});
        }
        // Ties the working copy to the change set: id `cs-a`, number 12 and revision 120 must
        // agree with the record and the routes below.
        home.write_file("wc/.corvalith/base.json",
                        R"({"revision": 120, "change_set": {"id": "cs-a", "number": 12, "state": "open"}})");
        const json record = {{"id", "cs-a"},         {"number", 12},  {"state", "open"},
                             {"base_revision", 120}, {"title", "T"},  {"files_changed", kChanged},
                             {"validated", true},    {"digest", "d"}, {"validation", {{"ok", true}}}};
        const std::string cs = "/api/v1/change-sets/cs-a";
        server.route("GET", cs, Reply::json(200, record.dump()));
        // This target spells out its query, unlike the list routes above, whose handlers look for
        // the cursor themselves. The listing has all 10,000 paths but no contents.
        server.route("GET", cs + "/files?include_content=false",
                     Reply::json(200, json{{"items", listing}}.dump()));
        // The replies from here on are constants, whatever the request carries. The server's
        // answers therefore stay the same from one submit to the next, and the iterations can
        // repeat it.
        server.route("PATCH", cs + "/files", Reply::json(200, "{}"));
        // The operation comes back already succeeded, so the figure includes no time for a
        // validation to finish on the server.
        server.route("POST", cs + "/validate", Reply::json(200, R"({"id":"op","state":"succeeded"})"));
        server.route("POST", cs + "/submit",
                     Reply::json(200, R"({"id":"cs-a","number":12,"state":"in_review"})"));
    }

    cv::testing::CliResult run(cv::bench::ChildUsage& usage, std::vector<std::string> args) {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_bench");
        // Commands start inside the working copy, which `changeset submit` needs to find its
        // files.
        o.cwd = wc;
        auto r = usage.run(CORVALCTL_BIN, std::move(o));
        // Throws on failure with the status and the error text, so a broken command can't be
        // reported as a fast one.
        if (r.status != 0) throw std::runtime_error("status " + std::to_string(r.status) + ": " + r.err);
        return r;
    }
};

Delivery& delivery() {
    // Built on first use and shared by the benchmarks that run commands; writing over 20,000 files
    // again for each would take long.
    static Delivery d;
    return d;
}

void run_command(benchmark::State& state, std::vector<std::string> args) {
    // Forces construction before the loop, which keeps the file tree and the pages out of the
    // first iteration's time.
    delivery();
    std::size_t bytes = 0;
    cv::bench::ChildUsage usage;
    // `bytes` keeps the output size of the last run. `args` is copied each time because `run`
    // consumes its vector.
    for (auto _ : state) bytes = delivery().run(usage, args).out.size();
    state.counters["output_bytes"] = static_cast<double>(bytes);
    usage.report(state);
}

void BM_SubmitUpdate(benchmark::State& state) {
    // The message equals the title `T` in the server's record.
    run_command(state, {"changeset", "submit", "-m", "T"});
}
void BM_ChangesetList(benchmark::State& state) {
    run_command(state, {"changeset", "list"});
}
void BM_ChangesetListJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "changeset", "list"});
}
void BM_RolloutList(benchmark::State& state) {
    run_command(state, {"rollout", "list"});
}
void BM_RolloutListJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "rollout", "list"});
}
void BM_SecretDeliveries(benchmark::State& state) {
    run_command(state, {"secret", "deliveries", "db"});
}
void BM_SecretDeliveriesJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "secret", "deliveries", "db"});
}

// Replies of a rollout that moves on every poll and completes at the last one; nothing leaves the
// process, so the figure is the client's own time per poll.
class PollTransport final : public cv::commands::ApiTransport {
  public:
    explicit PollTransport(int polls) : polls_(polls) {}
    // A placeholder address: `send` answers by itself, so nothing connects to it.
    std::optional<std::string> server_url() const override { return "https://bench.example"; }
    // Ignores the request and the watcher and counts every call as a poll, whatever it asks for.
    cv::commands::ApiResponse send(const cv::commands::ApiRequest&, const cv::commands::Watcher*) override {
        ++n_;
        // With 10,000 polls, calls 1 to 9,999 say running and call 10,000 says completed.
        // `agents_applied` uses integer division, so it rises on every third call: 0 for calls 1
        // and 2, 1 for call 3, and 3333 at the end.
        const json rollout = {{"number", 7},
                              {"agent_kind", "vector"},
                              {"state", n_ >= polls_ ? "completed" : "running"},
                              {"current_stage", 0},
                              {"stages", json::array({{{"name", "canary"},
                                                       {"state", "baking"},
                                                       {"agents_applied", n_ / 3},
                                                       {"agents_total", polls_}}})}};
        return {200, {}, rollout.dump()};
    }

  private:
    int polls_;
    // Raised before it is used, so the first reply has count 1. It is never reset, so a transport
    // serves one wait.
    int n_ = 0;
};

// The peak of this process since it started, in KiB on Linux. It never falls, so a difference of
// two readings shows only memory that goes beyond every earlier peak.
long max_rss_kb() {
    rusage usage{};
    getrusage(RUSAGE_SELF, &usage);
    return usage.ru_maxrss;
}

void BM_RolloutWaitPolls(benchmark::State& state) {
    constexpr int kPolls = 10000;
    long growth = 0;
    double per_poll_us = 0;
    for (auto _ : state) {
        // Declared before `ctx`, so the strings outlive the writers that are built on them.
        std::string out, err;
        cv::commands::CommandContext ctx;
        // No pause between polls, which leaves the client's own work as the time measured.
        ctx.poll_interval = std::chrono::nanoseconds(0);
        // A new transport for each iteration, so the count of polls starts from zero again.
        ctx.api = std::make_shared<PollTransport>(kPolls);
        ctx.out = std::make_unique<cv::testing::StringWriter>(out);
        ctx.err = std::make_unique<cv::testing::StringWriter>(err);
        // Read after the context is complete, so setting it up doesn't count as growth.
        const long before = max_rss_kb();
        const auto start = std::chrono::steady_clock::now();
        // Runs the command in this process, without a child or a server. The argument "7" is the
        // rollout number that the transport's replies carry.
        const int status = cv::commands::run_rollout(
            ctx, cv::commands::RolloutCommand{cv::commands::rollout_cmd::Wait{"7"}});
        // The whole wait divided by the polls: 500,000 microseconds over 10,000 polls would be 50
        // each.
        per_poll_us =
            std::chrono::duration<double, std::micro>(std::chrono::steady_clock::now() - start).count() /
            kPolls;
        growth = max_rss_kb() - before;
        // A wait that doesn't end with status 0 stops the benchmark, since its time wouldn't stand
        // for 10,000 polls.
        if (status != 0) throw std::runtime_error("rollout wait ended with " + std::to_string(status));
    }
    // Both counters hold the values of the last iteration, not an average.
    state.counters["per_poll_us"] = per_poll_us;
    state.counters["max_rss_growth_kb"] = static_cast<double>(growth);
}

// Three fixed iterations and wall time, because the work of these commands is done in a child
// process whose processor time the benchmark's own clock doesn't see.
BENCHMARK(BM_SubmitUpdate)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ChangesetList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_ChangesetListJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RolloutList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RolloutListJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SecretDeliveries)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_SecretDeliveriesJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
// One iteration is a complete wait of 10,000 polls; the time for a single poll is in the
// `per_poll_us` counter.
BENCHMARK(BM_RolloutWaitPolls)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
