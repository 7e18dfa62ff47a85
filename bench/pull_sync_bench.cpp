// What making a pull durable costs: `spec pull` of a 10,000-file revision, the whole program timed
// from start to exit, as a first pull into an empty folder and as a later pull that changes every
// file. The working copy lies in the temporary folder (TMPDIR), which must be on a disk, not tmpfs,
// for the figures to mean anything: a sync costs nothing in memory. Dirty pages of the previous
// round are written out before each timed run, so each run pays for its own writes only.
//
// The programs to time follow the benchmark's own options; without any, the program built beside
// this benchmark is timed. To compare two builds, pass both (p0 the first) and read p1_vs_p0:
//
//   pull_sync_bench OLD/corvalctl NEW/corvalctl
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/tar_gz.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using cv::testing::Reply;

constexpr int kFiles = 10000;

// The revision archive of 10,000 layer files in 100 folders, every text naming `round`.
std::string revision_archive(int round) {
    std::vector<cv::testing::TarEntry> entries;
    for (int i = 0; i < kFiles; ++i) {
        entries.push_back({fmt::format("layers/group-{}/layer-{}.toml", i % 100, i),
                           fmt::format("apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = "
                                       "\"layer-{}\"\nround = {}\n\n[spec]\nprecedence = 10\n"
                                       "agentKind = \"telegraf\"\nselector = {{}}\n",
                                       i, round)});
    }
    return cv::testing::make_tar_gz(entries);
}

// A fake server with two revision archives that differ in every file, and a working copy folder.
struct PullRounds {
    cv::testing::FakeServer server;
    cv::testing::TempHome home;
    fs::path wc = home.path() / "wc";
    const std::string archives[2] = {revision_archive(0), revision_archive(1)};
    std::int64_t latest = 0;

    // Revision `n` served as the latest; its files are those of round n % 2.
    void serve(std::int64_t n) {
        server.route("GET", "/api/v1/spec/revisions/latest",
                     Reply::json(200, nlohmann::json{{"revision", n}}.dump()));
        Reply archive = Reply::json(200, archives[n % 2]);
        archive.content_type = "application/gzip";
        server.route("GET", fmt::format("/api/v1/spec/revisions/{}/archive", n), archive);
        latest = n;
    }

    // One `spec pull` by `program` of the next revision, timed; written-out dirty pages first.
    double pull(benchmark::State& state, const fs::path& program) {
        serve(latest + 1);
        cv::testing::CliOptions o;
        o.args = {"spec", "pull"};
        o.env = home.env();
        o.env["CORVALCTL_SERVER"] = server.base_url();
        o.env["CORVALCTL_TOKEN"] = "crv_bench";
        o.cwd = wc;
        fs::create_directories(wc);
        ::sync();
        const auto start = std::chrono::steady_clock::now();
        const cv::testing::CliResult r = cv::testing::run_cli(program, std::move(o));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (r.status != 0) state.SkipWithError(r.err.c_str());
        return took.count();
    }
};

// Median of `v`.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Each round runs every program in turn, each in its own working copy, so a comparison holds while
// the machine's speed drifts: the time of the first program is the benchmark's; counters give each
// program's median in milliseconds (p0_ms, p1_ms, ...) and the ratio of each median to the first's.
void pulls(benchmark::State& state, const std::vector<fs::path>& programs, bool later) {
    std::vector<std::unique_ptr<PullRounds>> rounds;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        rounds.push_back(std::make_unique<PullRounds>());
        if (later) rounds.back()->pull(state, programs[i]);
    }
    std::vector<std::vector<double>> took(programs.size());
    for (auto _ : state) {
        // The order turns each round, so no program always runs first.
        const std::size_t turn = took[0].size();
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t i = (k + turn) % programs.size();
            if (!later) fs::remove_all(rounds[i]->wc);
            took[i].push_back(rounds[i]->pull(state, programs[i]));
        }
        state.SetIterationTime(took[0].back());
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        state.counters[fmt::format("p{}_ms", i)] = median(took[i]) * 1000;
        if (i > 0) state.counters[fmt::format("p{}_vs_p0", i)] = median(took[i]) / median(took[0]);
    }
    state.counters["files"] = kFiles;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<fs::path> programs(argv + 1, argv + argc);
    if (programs.empty()) programs.emplace_back(CORVALCTL_BIN);
    for (const bool later : {false, true}) {
        benchmark::RegisterBenchmark(later ? "LaterPull10kFiles" : "FirstPull10kFiles", pulls, programs,
                                     later)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
