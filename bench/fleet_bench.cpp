// The fleet commands end to end, the program run as a child against the fake server:
// `agents` and `hosts` over 100,000 items in 100 pages (table and JSON), `agent tap` draining
// 100,000 events over 1,000 pages, and `agent diagnostics download` of a 200 MB bundle.
// Each figure is the whole run of the program, start-up included: wall time, and the program's own
// processor time and peak memory beside the load average (the fake server runs in this process).
// A tap of 10 pages gives the memory the drain should stay flat at.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "bench/child_usage.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"

namespace {

using cv::testing::Reply;
using nlohmann::json;

// Times the program as a child process against a fake server whose replies are built before any
// timing starts. One Fleet, made on first use and shared by the benchmarks, holds the prepared
// pages, the bundle and the routes that serve them. Most benchmarks pass their arguments through
// run_command to Fleet::run, which starts the child and throws on a non-zero status. The child is
// led from reply to reply by cursors, positions and ids, so page contents and routes must agree.
// The download benchmark calls Fleet::run itself, because it also clears and checks a file.
constexpr int kPages = 100;
constexpr int kPageSize = 1000;
constexpr int kTapPages = 1000;
constexpr int kShortTapPages = 10;
constexpr int kTapEvents = 100;
constexpr std::size_t kBundleBytes = 200u << 20;

// Reads the digits right after `key`: `?cursor=p7` with key `cursor=p` gives 7. A target without
// the key is taken as the first request and gives 0. std::stoi stops at the first character that
// is no digit, so another parameter may follow, but it throws when no number follows the key.
int page_of(const std::string& target, std::string_view key) {
    const auto at = target.find(key);
    return at == std::string::npos ? 0 : std::stoi(target.substr(at + key.size()));
}

// `pages` done pages of 100 events each, then a done page without events.
std::vector<std::string> make_tap_pages(int pages) {
    std::vector<std::string> out;
    for (int p = 0; p <= pages; ++p) {
        json events = json::array();
        if (p < pages) {
            for (int i = 0; i < kTapEvents; ++i) {
                // The number runs on across pages: event 5 of page 2 gets 2 * 100 + 5 = 205.
                events.push_back(
                    {{"event",
                      {{"event", {{"message", "GET /index.html 200"}, {"n", p * kTapEvents + i}}},
                       {"component", "sink"}}}});
            }
        }
        // `next` is the index of the following page and comes back as `after=`: page 0 carries 1,
        // which the tap route turns into index 1. Every page says done, so only the empty one
        // shows that the events are used up.
        out.push_back(json{{"state", "done"}, {"events", events}, {"next", p + 1}}.dump());
    }
    return out;
}

// The route handlers capture `this`, so the object must stay at one address while the server can
// call them; the static in fleet() sees to that.
struct Fleet {
    cv::testing::FakeServer server;
    cv::testing::TempHome home;
    std::vector<std::string> agent_pages;
    std::vector<std::string> host_pages;
    std::vector<std::string> tap_pages;
    std::vector<std::string> short_tap_pages;
    std::string bundle = std::string(kBundleBytes, '\x5a');

    Fleet() {
        for (int p = 0; p < kPages; ++p) {
            json agents = json::array();
            json hosts = json::array();
            for (int i = 0; i < kPageSize; ++i) {
                const std::string host = "web-" + std::to_string(p * kPageSize + i) + ".example.net";
                // One agent in five (i = 0, 5, 10 and so on) is out of sync with a reason, the
                // others carry a null reason, and i % 97 quarantines 11 of each 1,000.
                agents.push_back({{"id", "ag-" + std::to_string(p * kPageSize + i)},
                                  {"host_name", host},
                                  {"kind", "vector"},
                                  {"version", "0.40.1"},
                                  {"health", "ok"},
                                  {"sync", i % 5 ? "in_sync" : "out_of_sync"},
                                  {"sync_reason", i % 5 ? json(nullptr) : json("reload_failed")},
                                  {"desired", {{"revision", 120}, {"hash", "0123456789abcdef"}}},
                                  {"applied", {{"revision", 119}, {"hash", "fedcba9876543210"}}},
                                  {"pending_approval", false},
                                  {"quarantined", i % 97 == 0}});
                hosts.push_back({{"name", host},
                                 {"kind", "server"},
                                 {"owner", "core"},
                                 {"last_seen_at", "2026-03-01T10:20:30.123456Z"},
                                 {"labels", {{"env", "prod"}, {"tier", "web"}, {"zone", "eu-1"}}}});
            }
            // The cursor must be `p` and a number because the handlers search for `cursor=p`. Page
            // 0 names p1, page 98 names p99, and page 99 sends null to end the listing.
            const json next = p + 1 < kPages ? json("p" + std::to_string(p + 1)) : json(nullptr);
            agent_pages.push_back(json{{"items", agents}, {"next_cursor", next}}.dump());
            host_pages.push_back(json{{"items", hosts}, {"next_cursor", next}}.dump());
        }
        tap_pages = make_tap_pages(kTapPages);
        short_tap_pages = make_tap_pages(kShortTapPages);
        server.route("GET", "/api/v1/agents", [this](const cv::testing::RecordedRequest& r) {
            // at() turns a page number past the end into an exception instead of a read outside
            // the vector.
            return Reply::json(200, agent_pages.at(static_cast<std::size_t>(page_of(r.target, "cursor=p"))));
        });
        server.route("GET", "/api/v1/hosts", [this](const cv::testing::RecordedRequest& r) {
            return Reply::json(200, host_pages.at(static_cast<std::size_t>(page_of(r.target, "cursor=p"))));
        });
        // The host name chooses the length of the tap: web-1 leads to ag-1 and t1 with 1,000 event
        // pages, web-2 to ag-2 and t2 with 10.
        server.route("GET", "/api/v1/hosts/web-1",
                     Reply::json(200, R"({"agents":[{"id":"ag-1","kind":"elastic-agent"}]})"));
        server.route("POST", "/api/v1/agents/ag-1/taps", Reply::json(200, R"({"id":"t1"})"));
        server.route("GET", "/api/v1/agents/ag-1/taps/t1", [this](const cv::testing::RecordedRequest& r) {
            return Reply::json(200, tap_pages.at(static_cast<std::size_t>(page_of(r.target, "after="))));
        });
        server.route("GET", "/api/v1/hosts/web-2",
                     Reply::json(200, R"({"agents":[{"id":"ag-2","kind":"vector"}]})"));
        server.route("POST", "/api/v1/agents/ag-2/taps", Reply::json(200, R"({"id":"t2"})"));
        server.route("GET", "/api/v1/agents/ag-2/taps/t2", [this](const cv::testing::RecordedRequest& r) {
            return Reply::json(200,
                               short_tap_pages.at(static_cast<std::size_t>(page_of(r.target, "after="))));
        });
        server.route("GET", "/api/v1/agents/ag-1/diagnostics",
                     Reply::json(200, R"({"items":[{"action_id":"d1","file_name":"diag.zip"}]})"));
        server.route("GET", "/api/v1/agents/ag-1/diagnostics/d1/bundle",
                     [this](const cv::testing::RecordedRequest&) {
                         return Reply{200, bundle, "application/zip", {}, false};
                     });
    }

    cv::testing::CliResult run(cv::bench::ChildUsage& usage, std::vector<std::string> args) {
        auto r = usage.run(CORVALCTL_BIN, cv::testing::server_cli_options(home, server.base_url(),
                                                                          std::move(args), "crv_bench"));
        // A child that fails early would otherwise be recorded as a fast run.
        if (r.status != 0) throw std::runtime_error("status " + std::to_string(r.status) + ": " + r.err);
        return r;
    }
};

Fleet& fleet() {
    static Fleet f;
    return f;
}

void run_command(benchmark::State& state, std::vector<std::string> args) {
    // Builds the shared fleet before the loop, so that the first benchmark to run is not charged
    // for it.
    fleet();
    std::size_t bytes = 0;
    cv::bench::ChildUsage usage;
    for (auto _ : state) {
        bytes = fleet().run(usage, args).out.size();
    }
    state.counters["output_bytes"] = static_cast<double>(bytes);
    usage.report(state);
}

void BM_Agents(benchmark::State& state) {
    run_command(state, {"agents"});
}
void BM_AgentsJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "agents"});
}
void BM_Hosts(benchmark::State& state) {
    run_command(state, {"hosts"});
}
void BM_HostsJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "hosts"});
}
void BM_TapDrain(benchmark::State& state) {
    run_command(state, {"agent", "tap", "web-1"});
}
void BM_TapDrainShort(benchmark::State& state) {
    run_command(state, {"agent", "tap", "web-2"});
}
void BM_DiagnosticsDownload(benchmark::State& state) {
    fleet();
    const auto target = fleet().home.path() / "diag.zip";
    cv::bench::ChildUsage usage;
    for (auto _ : state) {
        // Each run has to create the file anew; otherwise the size check below could pass on one
        // left by an earlier run.
        std::filesystem::remove(target);
        fleet().run(usage, {"agent", "diagnostics", "download", "web-1", "d1"});
    }
    // Looks at the last run's file only, which must hold exactly 200 << 20 = 209,715,200 bytes.
    if (std::filesystem::file_size(target) != kBundleBytes) throw std::runtime_error("short bundle");
    usage.report(state);
}

// The work happens in the child, which the processor time of this process would miss, hence real
// time. The fixed 3 iterations keep the library from choosing its own count.
BENCHMARK(BM_Agents)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_AgentsJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_Hosts)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_HostsJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TapDrain)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TapDrainShort)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_DiagnosticsDownload)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
