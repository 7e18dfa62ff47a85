// The path every list command takes: `list_all` over 100 pages of 1,000 items from the fake server
// (real loopback HTTP through the transport), then the table and the JSON output of the result.
// Reports the time of each step and of the whole, and the peak resident memory of the process.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvalctl/console.hpp"
#include "corvalctl/transport.hpp"
#include "cv-commands/api/client.hpp"
#include "cv-commands/output/print.hpp"
#include "testing/fake_server.hpp"

namespace {

using nlohmann::json;

constexpr int kPages = 100;
constexpr int kPageSize = 1000;

// The fake server with the rollout listing, its pages made once.
struct Listing {
    cv::testing::FakeServer server;
    std::vector<std::string> pages;
    std::shared_ptr<cv::shell::HttpTransport> api;

    Listing() {
        for (int p = 0; p < kPages; ++p) {
            json items = json::array();
            for (int i = 0; i < kPageSize; ++i) {
                const int n = p * kPageSize + i;
                items.push_back(json{
                    {"id", "ro-" + std::to_string(n)},
                    {"number", n},
                    {"state", n % 3 == 0 ? "running" : "succeeded"},
                    {"change_set", {{"number", n / 7}}},
                    {"created_at", "2024-05-01T12:34:56.123456Z"},
                    {"title", "Rollout of the Telegraf inputs to the web tier, part " + std::to_string(n)}});
            }
            json page{{"items", std::move(items)}, {"total", kPages * kPageSize}};
            page["next_cursor"] = p + 1 < kPages ? json("page " + std::to_string(p + 1)) : json(nullptr);
            pages.push_back(page.dump());
        }
        server.route("GET", "/api/v1/rollouts", [this](const cv::testing::RecordedRequest& r) {
            const auto at = r.target.find("cursor=page%20");
            const int p = at == std::string::npos ? 0 : std::stoi(r.target.substr(at + 14));
            return cv::testing::Reply::json(200, pages.at(static_cast<std::size_t>(p)));
        });
        api = cv::shell::build_http_transport(server.base_url(), "crv_bench", std::nullopt);
    }
};

Listing& listing() {
    static Listing l;
    return l;
}

const cv::commands::Column kColumns[] = {{"ID", "id"},
                                         {"STATE", "state"},
                                         {"CHANGE SET", "/change_set/number"},
                                         {"CREATED", "created_at"},
                                         {"TITLE", "title"}};

json fetch() {
    json all = cv::commands::list_all(*listing().api, "/api/v1/rollouts");
    if (all["items"].size() != static_cast<std::size_t>(kPages * kPageSize))
        throw std::runtime_error("short listing");
    return all;
}

void BM_ListAll(benchmark::State& state) {
    listing();  // the pages are made once, outside the timing
    for (auto _ : state) benchmark::DoNotOptimize(fetch());
    state.counters["items"] = kPages * kPageSize;
}

void BM_RenderTable(benchmark::State& state) {
    const json all = fetch();
    std::size_t bytes = 0;
    for (auto _ : state) {
        std::string text = cv::commands::render_json_table(all["items"], kColumns);
        bytes = text.size();
        benchmark::DoNotOptimize(text);
    }
    state.counters["bytes"] = static_cast<double>(bytes);
}

void BM_PrintJson(benchmark::State& state) {
    const json all = fetch();
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto out = cv::shell::make_fd_writer(null_fd, /*line_buffered=*/true);
    for (auto _ : state) {
        cv::commands::print_json_response(*out, all);
        out->flush();
    }
    out.reset();
    ::close(null_fd);
}

// Fetch, then both outputs, as `rollout list` and `rollout list -o json` would run them.
void BM_ListThenRender(benchmark::State& state) {
    const int null_fd = ::open("/dev/null", O_WRONLY | O_CLOEXEC);
    auto out = cv::shell::make_fd_writer(null_fd, /*line_buffered=*/true);
    for (auto _ : state) {
        const json all = fetch();
        out->write_all(cv::commands::render_json_table(all["items"], kColumns));
        cv::commands::print_json_response(*out, all);
        out->flush();
    }
    out.reset();
    ::close(null_fd);
    rusage usage{};
    ::getrusage(RUSAGE_SELF, &usage);
    state.counters["peak_rss_MiB"] = static_cast<double>(usage.ru_maxrss) / 1024.0;
}

BENCHMARK(BM_ListAll)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_RenderTable)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_PrintJson)->Unit(benchmark::kMillisecond)->Iterations(5);
BENCHMARK(BM_ListThenRender)->Unit(benchmark::kMillisecond)->Iterations(3);

}  // namespace

BENCHMARK_MAIN();
