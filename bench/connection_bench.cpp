// The connection, inventory and targets commands end to end through the program against the fake
// server: `targets push` and `inventory push` of a 100 MB CSV file beside `curl --data-binary` to
// the same server (with the program's peak resident memory against the file's size), and
// `targets show` of a set of 100,000 targets with 20 attributes each, as a table and as JSON.
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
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

constexpr std::size_t kPushBytes = 100u << 20;
constexpr int kTargets = 100000;
constexpr int kAttrs = 20;

// About `bytes` of CSV: a header and rows of a key, an address and three attributes.
std::string make_csv(std::size_t bytes) {
    std::string csv = "key,address,zone,rack,role\n";
    csv.reserve(bytes + 128);
    for (int n = 0; csv.size() < bytes; ++n) {
        csv += "target-" + std::to_string(n) + ",10." + std::to_string(n % 250) + "." +
               std::to_string(n / 250 % 250) + ".1:9100,eu-" + std::to_string(n % 3) + ",r" +
               std::to_string(n % 40) + ",web\n";
    }
    return csv;
}

std::string make_target_set() {
    json targets = json::array();
    for (int n = 0; n < kTargets; ++n) {
        json attrs = json::object();
        for (int a = 0; a < kAttrs; ++a)
            attrs["attr_" + std::to_string(a)] = "value-" + std::to_string(n % 97);
        targets.push_back({{"key", "target-" + std::to_string(n)},
                           {"address", "10.0." + std::to_string(n % 250) + ".1:9100"},
                           {"name", "host-" + std::to_string(n)},
                           {"attrs", std::move(attrs)}});
    }
    return json{{"name", "big"}, {"total", kTargets}, {"targets", std::move(targets)}}.dump();
}

struct World {
    cv::testing::TempHome home;
    cv::testing::FakeServer server;
    std::filesystem::path csv;
    std::string target_set = make_target_set();

    World() {
        csv = home.write_file("push.csv", make_csv(kPushBytes));
        const Reply run = Reply::json(200, R"({"id":"run-1","state":"applied","effect":{"records":1}})");
        server.route("POST", "/api/v1/targets/big/push", run);
        server.route("POST", "/api/v1/connections/inv/push", run);
        server.route("GET", "/api/v1/targets/big",
                     [this](const cv::testing::RecordedRequest&) { return Reply::json(200, target_set); });
    }

    cv::testing::CliResult run(cv::bench::ChildUsage& usage, std::vector<std::string> args) {
        auto r = usage.run(CORVALCTL_BIN, cv::testing::server_cli_options(home, server.base_url(),
                                                                          std::move(args), "crv_bench"));
        server.clear_requests();
        if (r.status != 0) throw std::runtime_error(r.err);
        return r;
    }
};

World& world() {
    static World w;
    return w;
}

// The push, then curl with the same bytes to the same path; the program's peak memory against the
// file's size.
void BM_Push(benchmark::State& state, std::vector<std::string> args, std::string path) {
    World& w = world();
    double ours = 0;
    double theirs = 0;
    cv::bench::ChildUsage usage;
    for (auto _ : state) {
        auto t0 = std::chrono::steady_clock::now();
        w.run(usage, args);
        auto t1 = std::chrono::steady_clock::now();
        cv::testing::CliOptions o;
        o.args = {"-s",
                  "-o",
                  "/dev/null",
                  "-H",
                  "content-type: text/csv",
                  "--data-binary",
                  "@" + w.csv.native(),
                  w.server.base_url() + path};
        o.env = w.home.env();
        cv::testing::run_cli("/usr/bin/curl", std::move(o));
        w.server.clear_requests();
        auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
    }
    state.counters["vs_curl"] = ours / theirs;
    state.counters["peak_rss_per_file"] = static_cast<double>(usage.peak_kib()) * 1024.0 / kPushBytes;
    usage.report(state);
}

BENCHMARK_CAPTURE(BM_Push, targets_push, std::vector<std::string>{"targets", "push", "big", "push.csv"},
                  std::string("/api/v1/targets/big/push"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);
BENCHMARK_CAPTURE(BM_Push, inventory_push, std::vector<std::string>{"inventory", "push", "inv", "push.csv"},
                  std::string("/api/v1/connections/inv/push"))
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3);

void BM_TargetsShow(benchmark::State& state, std::vector<std::string> args) {
    world();
    std::size_t bytes = 0;
    // The program's own CPU time and page faults per run: the load of the machine disturbs them less
    // than the wall time, and on a virtual machine every fresh page costs dearly.
    cv::bench::ChildUsage usage;
    for (auto _ : state) bytes = world().run(usage, args).out.size();
    state.counters["output_bytes"] = static_cast<double>(bytes);
    usage.report(state);
}

BENCHMARK_CAPTURE(BM_TargetsShow, table, std::vector<std::string>{"targets", "show", "big"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_TargetsShow, json, std::vector<std::string>{"-o", "json", "targets", "show", "big"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
