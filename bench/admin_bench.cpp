// The access administration commands end to end through the program against the fake server:
// `user list` and `audit events` over 100,000 items in 100 pages (table and JSON), `team member add`
// whose user lookup meets 100,000 users, and `platform catalog import` of a 200 MB bundle beside
// `curl --data-binary` to the same server, with the peak resident memory of the program. Beside the
// wall time each figure gives the program's own processor time and the load average (the fake server
// runs in this process).
#include <benchmark/benchmark.h>

#include <chrono>
#include <functional>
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

// 100 pages of 1,000 make 100,000 items numbered 0 to 99,999. The PUT route for `u-99999` and the
// argument `USER99999` are written for the last of them, so a change to either constant must be
// carried into both.
constexpr int kPages = 100;
constexpr int kPageSize = 1000;
// 200 shifted left by 20 bits is 209,715,200 bytes, that is 200 MiB, and the divisor of
// `peak_rss_per_bundle`.
constexpr std::size_t kBundleBytes = 200u << 20;

// Pages of `make(n)` items, served by cursor "p{page}".
std::vector<std::string> make_pages(const std::function<json(int)>& make) {
    std::vector<std::string> pages;
    for (int p = 0; p < kPages; ++p) {
        json items = json::array();
        // The number runs on across pages: item 5 of page 2 is 2 * 1000 + 5 = 2005.
        for (int i = 0; i < kPageSize; ++i) items.push_back(make(p * kPageSize + i));
        json page{{"items", std::move(items)}};
        // Page 0 names "p1" and page 98 names "p99"; page 99 carries null, which ends the listing.
        page["next_cursor"] = p + 1 < kPages ? json("p" + std::to_string(p + 1)) : json(nullptr);
        pages.push_back(page.dump());
    }
    return pages;
}

// The member initialisers build the pages before the constructor body registers routes that refer
// to them. The handlers keep references to `users` and `events`, so a World must stay where it was
// built and the two vectors must not be replaced while the server answers.
struct World {
    cv::testing::TempHome home;
    cv::testing::FakeServer server;
    std::vector<std::string> users = make_pages([](int n) {
        return json{{"id", "u-" + std::to_string(n)},
                    {"kind", "local"},
                    {"display_name", "User " + std::to_string(n)},
                    {"subject", "user" + std::to_string(n)},
                    {"email", "user" + std::to_string(n) + "@example.com"},
                    {"teams", {"ops", "dev"}},
                    {"disabled", n % 2 == 0}};
    });
    std::vector<std::string> events = make_pages([](int n) {
        return json{{"seq", n},
                    {"ts", "2024-05-01T12:34:56.123456Z"},
                    {"actor_id", "u-1"},
                    {"action", "login"},
                    {"object_kind", "host"},
                    {"object_id", "web-" + std::to_string(n)},
                    {"details", {{"ip", "10.0.0.1"}}}};
    });
    std::filesystem::path bundle;

    World() {
        // The returned handler captures `pages` by reference, and since the parameter is itself a
        // reference, this binds to the member vector and not to anything local to the call.
        const auto paged = [](const std::vector<std::string>& pages) {
            return [&pages](const cv::testing::RecordedRequest& r) {
                // "cursor=p" is 8 characters long, so the substring starts at the digits, and
                // `stoi` stops at the first character that is no digit: "cursor=p42&x=1" gives 42.
                // A first request without a cursor gets page 0, and a number past 99 makes `at`
                // throw.
                const auto at = r.target.find("cursor=p");
                const int p = at == std::string::npos ? 0 : std::stoi(r.target.substr(at + 8));
                return Reply::json(200, pages.at(static_cast<std::size_t>(p)));
            };
        };
        server.route("GET", "/api/v1/users", paged(users));
        server.route("GET", "/api/v1/audit/events", paged(events));
        // The slug `ops` is the team argument of `team member add`, and its id `t-1` is the one in
        // the PUT path below; the three must agree.
        server.route("GET", "/api/v1/teams", Reply::json(200, R"({"items":[{"id":"t-1","slug":"ops"}]})"));
        server.route("PUT", "/api/v1/teams/t-1/members/u-99999", Reply::json(200, "{}"));
        server.route("POST", "/api/v1/platform/catalog/bundles", Reply::json(201, R"({"imported":true})"));
        // Written once during construction, so making the file is in no timed loop. curl later
        // reads it by the path returned here.
        bundle = home.write_file("bundle.bin", std::string(kBundleBytes, 'b'));
    }

    cv::testing::CliResult run(cv::bench::ChildUsage& usage, std::vector<std::string> args) {
        auto r = usage.run(CORVALCTL_BIN, cv::testing::server_cli_options(home, server.base_url(),
                                                                          std::move(args), "crv_bench"));
        // A failed command ends the benchmark with its error text, since a quick failure would
        // otherwise pass for a good time.
        if (r.status != 0) throw std::runtime_error(r.err);
        return r;
    }
};

World& world() {
    // Built on the first call and then shared by the benchmarks of this program, so the pages and
    // the bundle are made once.
    static World w;
    return w;
}

void BM_Command(benchmark::State& state, std::vector<std::string> args) {
    // Builds the World before the loop starts; otherwise the first iteration would also pay for
    // the pages and the bundle.
    world();
    cv::bench::ChildUsage usage;
    // `args` is copied for each run because `run` takes its vector by value and moves it on.
    for (auto _ : state) world().run(usage, args);
    usage.report(state);
}

// The work happens in a child, which the benchmark's own processor clock doesn't count, so the
// time shown is wall time. The child's processor time arrives through the counters.
BENCHMARK_CAPTURE(BM_Command, user_list, std::vector<std::string>{"user", "list"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, user_list_json, std::vector<std::string>{"-o", "json", "user", "list"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, audit_events, std::vector<std::string>{"audit", "events"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
BENCHMARK_CAPTURE(BM_Command, audit_events_json, std::vector<std::string>{"-o", "json", "audit", "events"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();
// The user is on the last page and is written in capitals, while the listing has the subject
// `user99999`.
BENCHMARK_CAPTURE(BM_Command, team_member_add,
                  std::vector<std::string>{"team", "member", "add", "ops", "USER99999"})
    ->Unit(benchmark::kMillisecond)
    ->Iterations(3)
    ->UseRealTime();

// The import, then curl with the same bytes; the program's peak memory against the bundle's size.
void BM_CatalogImport(benchmark::State& state) {
    World& w = world();
    double ours = 0;
    double theirs = 0;
    cv::bench::ChildUsage usage;
    cv::bench::ChildUsage curl;
    for (auto _ : state) {
        // `t1` closes the program's span and opens curl's. The benchmark's own time column covers
        // both, so the two are told apart through the sums below.
        auto t0 = std::chrono::steady_clock::now();
        w.run(usage, {"platform", "catalog", "import", "bundle.bin"});
        auto t1 = std::chrono::steady_clock::now();
        cv::testing::CliOptions o;
        o.args = {"-s",
                  "-o",
                  "/dev/null",
                  "-H",
                  "content-type: application/octet-stream",
                  "--data-binary",
                  "@" + w.bundle.native(),
                  w.server.base_url() + "/api/v1/platform/catalog/bundles"};
        o.env = w.home.env();
        // curl goes through the same usage wrapper as the program, so both spans carry the same
        // extra process.
        curl.run("/usr/bin/curl", std::move(o));
        auto t2 = std::chrono::steady_clock::now();
        ours += std::chrono::duration<double>(t1 - t0).count();
        theirs += std::chrono::duration<double>(t2 - t1).count();
    }
    usage.report(state);
    // Converts KiB to bytes first: a peak of 20,480 KiB is 20,971,520 bytes, or 0.1 of the bundle.
    // A value near 1 would mean memory as large as the whole file.
    state.counters["peak_rss_per_bundle"] =
        static_cast<double>(usage.peak_kib()) * 1024.0 / static_cast<double>(kBundleBytes);
    // Sums over the same iterations, so their count cancels out: 3 s against 2 s gives 1.5,
    // meaning slower than curl.
    state.counters["vs_curl"] = ours / theirs;
    state.counters["curl_ms"] = theirs * 1000.0 / static_cast<double>(state.iterations());
    // The prefix keeps curl's figures from replacing the `child_` counters set above.
    curl.report(state, "curl_");
}
BENCHMARK(BM_CatalogImport)->Unit(benchmark::kMillisecond)->Iterations(2)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
