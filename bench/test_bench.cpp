// The test commands end to end, the program run as a child against the fake server: `test list` and
// `test runs` over 100,000 items in 100 pages (table and JSON, beside `jq -S .` over the same items
// where jq is installed), `test run-show --evidence` of 1,000 items of 64 KB over one connection,
// and `test try` of a Test with 10,000 small test-module files. Each figure is the whole run of the
// program, start-up included.
#include <benchmark/benchmark.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"

namespace {

using cv::testing::Reply;
using nlohmann::json;

// Times whole runs of the program against one shared set of prepared replies. The Tests
// constructor builds every page, the run record, the evidence routes and a working copy; tests()
// builds it on first use, and each benchmark calls that before its timed loop. Tests::run starts
// the child and throws when it fails. Two benchmarks also look at what the server recorded, or at
// the files left behind, to show that the intended work took place.
constexpr int kPages = 100;
constexpr int kPageSize = 1000;
constexpr int kEvidenceItems = 1000;
constexpr std::size_t kEvidenceBytes = 64u << 10;
constexpr int kModules = 10000;

// "?cursor=p42" gives 42 and a target without a cursor gives 0. The form must match the "p" plus
// number that the constructor writes into next_cursor.
int page_of(const std::string& target) {
    const auto at = target.find("cursor=p");
    return at == std::string::npos ? 0 : std::stoi(target.substr(at + 8));
}

// Route handlers capture `this` and read the pages and the evidence when a request comes in, so an
// object must stay where it was built. The static in tests() sees to that.
struct Tests {
    cv::testing::FakeServer server;
    cv::testing::TempHome home;
    std::vector<std::string> test_pages;
    std::vector<std::string> run_pages;
    std::string all_tests;  // the items of every page, one JSON array, for jq
    std::string run_record;
    std::string evidence = std::string(kEvidenceBytes, '\x42');

    Tests() {
        json every = json::array();
        for (int p = 0; p < kPages; ++p) {
            json tests = json::array();
            json runs = json::array();
            for (int i = 0; i < kPageSize; ++i) {
                // Numbers items across pages, so names and ids stay unique: item 5 of page 3 is
                // checkout-3005.
                const int n = p * kPageSize + i;
                tests.push_back({{"name", "checkout-" + std::to_string(n)},
                                 {"owner", "web-team"},
                                 {"target", "https://shop.example/cart/" + std::to_string(n)},
                                 {"timeout", "2m"},
                                 {"monitors", {"eu-" + std::to_string(n), "us-" + std::to_string(n)}}});
                // Two runs in three fail: n = 0 passes, 1 and 2 fail. Durations cycle through 1200
                // to 2099 ms.
                runs.push_back({{"id", "tr-" + std::to_string(n)},
                                {"monitor", "eu-1"},
                                {"suite_run", nullptr},
                                {"runner", "runner-" + std::to_string(n % 50)},
                                {"result", n % 3 ? "failed" : "passed"},
                                {"started_at", "2026-03-01T10:20:30.123456Z"},
                                {"duration_ms", 1200 + n % 900},
                                {"message", "expected button Next to be visible"}});
            }
            // Gathers the bare items without the page wrapper, so jq later sorts one array holding
            // the same 100,000 Tests that the listing fetches in pages.
            for (const auto& t : tests) every.push_back(t);
            const json next = p + 1 < kPages ? json("p" + std::to_string(p + 1)) : json(nullptr);
            test_pages.push_back(json{{"items", tests}, {"next_cursor", next}}.dump());
            run_pages.push_back(json{{"items", runs}, {"next_cursor", next}}.dump());
        }
        all_tests = every.dump();
        // Kinds alternate, odd indexes being frames. The last item, 999, is therefore a frame,
        // which the file check in BM_RunShowEvidence depends on.
        json items = json::array();
        for (int i = 0; i < kEvidenceItems; ++i)
            items.push_back(
                {{"idx", i}, {"kind", i % 2 ? "frame" : "screenshot"}, {"media_type", "image/png"}});
        run_record = json{{"id", "tr-1"}, {"result", "failed"}, {"evidence", items}}.dump();

        server.route("GET", "/api/v1/tests", [this](const cv::testing::RecordedRequest& r) {
            return Reply::json(200, test_pages.at(static_cast<std::size_t>(page_of(r.target))));
        });
        server.route("GET", "/api/v1/tests/checkout/runs", [this](const cv::testing::RecordedRequest& r) {
            return Reply::json(200, run_pages.at(static_cast<std::size_t>(page_of(r.target))));
        });
        server.route("GET", "/api/v1/test-runs/tr-1", Reply::json(200, run_record));
        // One route per item, all answering from the single `evidence` buffer at request time.
        // Giving each route a ready reply of its own would build 1,000 bodies of 65,536 bytes,
        // about 65 MB.
        for (int i = 0; i < kEvidenceItems; ++i) {
            server.route("GET", "/api/v1/test-runs/tr-1/evidence/" + std::to_string(i),
                         [this](const cv::testing::RecordedRequest&) {
                             return Reply{200, evidence, "image/png", {}, false};
                         });
        }
        server.route("POST", "/api/v1/tools/tests/try", Reply::json(200, R"({"result":"passed"})"));

        home.write_file("wc/.corvalith/base.json", "{\"revision\": 1}");
        home.write_file("wc/tests/web.toml",
                        "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"web\"\n"
                        "owner = \"web-team\"\n[spec]\ntimeout = \"2m\"\nscript = \"export default 1;\"\n"
                        "imports = [\"helpers\"]\n[spec.browser]\nstartUrl = \"https://shop.example/\"\n");
        // Spread over 100 directories of 100 files each: module 1234 goes to d34/m1234.toml.
        for (int i = 0; i < kModules; ++i) {
            home.write_file(
                "wc/test-modules/d" + std::to_string(i % 100) + "/m" + std::to_string(i) + ".toml",
                "apiVersion = \"v1\"\nkind = \"TestModule\"\n");
        }
    }

    // Runs the program once and returns its result. `dir` is relative to the home directory; when
    // it is empty, the working directory from server_cli_options stays as it is. A non-zero status
    // throws with the child's error text.
    cv::testing::CliResult run(std::vector<std::string> args, const std::string& dir = "") {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_bench");
        if (!dir.empty()) o.cwd = home.path() / dir;
        auto r = cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
        if (r.status != 0) throw std::runtime_error("status " + std::to_string(r.status) + ": " + r.err);
        return r;
    }
};

Tests& tests() {
    static Tests t;
    return t;
}

void run_command(benchmark::State& state, std::vector<std::string> args) {
    // Builds the shared data before timing starts; the first iteration would otherwise carry the
    // whole set-up.
    tests();
    std::size_t bytes = 0;
    for (auto _ : state) bytes = tests().run(args).out.size();
    state.counters["output_bytes"] = static_cast<double>(bytes);
}

void BM_TestList(benchmark::State& state) {
    run_command(state, {"test", "list"});
}
void BM_TestListJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "test", "list"});
}
void BM_TestRuns(benchmark::State& state) {
    run_command(state, {"test", "runs", "checkout", "--all"});
}
void BM_TestRunsJson(benchmark::State& state) {
    run_command(state, {"-o", "json", "test", "runs", "checkout"});
}
// The same items through `jq -S .`, for scale.
void BM_JqSortedItems(benchmark::State& state) {
    const std::filesystem::path jq = "/usr/bin/jq";
    // Checked before tests() is called, so a machine without jq does not build the data just to
    // skip this case.
    if (!std::filesystem::exists(jq)) {
        state.SkipWithError("jq is not installed");
        return;
    }
    tests();
    cv::testing::CliOptions o;
    o.args = {"-S", "."};
    // Handed over on standard input, so this time covers no HTTP requests, unlike the listings it
    // is compared with.
    o.input = tests().all_tests;
    for (auto _ : state) cv::testing::run_cli(jq, o);
}

void BM_RunShowEvidence(benchmark::State& state) {
    tests();
    for (auto _ : state) {
        // Drops what earlier benchmarks and iterations recorded, so the connection count below
        // covers the last run alone.
        tests().server.clear_requests();
        tests().run({"test", "run-show", "tr-1", "--evidence", "ev"});
    }
    // Each client connection has its own remote port, so the number of distinct ports is the
    // number of connections. A result of 1 means that the record and all 1,000 evidence items came
    // over a single one.
    std::set<int> ports;
    for (const auto& r : tests().server.requests()) ports.insert(r.remote_port);
    state.counters["connections"] = static_cast<double>(ports.size());
    // Checks the last item, index 999, to show that the evidence was written in full and not
    // merely requested.
    if (std::filesystem::file_size(tests().home.path() / "ev/frames/0999.png") != kEvidenceBytes)
        throw std::runtime_error("short evidence file");
}

void BM_TryWithModules(benchmark::State& state) {
    tests();
    // Runs inside `wc`, the working copy that holds the module files, so the relative path
    // tests/web.toml resolves there.
    for (auto _ : state) tests().run({"test", "try", "tests/web.toml"}, "wc");
    // The last recorded request has to be the try POST. Counting the files in its body shows how
    // many modules were really sent.
    const auto body = nlohmann::json::parse(tests().server.requests().back().body);
    state.counters["module_files"] = static_cast<double>(body["module_files"].size());
}

BENCHMARK(BM_TestList)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TestListJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TestRuns)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TestRunsJson)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_JqSortedItems)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_RunShowEvidence)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();
BENCHMARK(BM_TryWithModules)->Unit(benchmark::kMillisecond)->Iterations(3)->UseRealTime();

}  // namespace

BENCHMARK_MAIN();
