// What making a pull durable costs: `spec pull` of a 10,000-file revision, the whole program timed
// from start to exit, as a first pull into an empty folder and as a later pull that changes every
// file. The working copy lies in the temporary folder (TMPDIR), which must be on a disk, not tmpfs,
// for the figures to mean anything: a sync costs nothing in memory. Dirty pages of the previous
// round are written out before each timed run, so each run pays for its own writes only.
//
// The programs to time follow the benchmark's own options; without any, the program built beside
// this benchmark is timed. To compare two builds, pass both and read the ratio of their medians:
//
//   pull_sync_bench --benchmark_repetitions=5 --benchmark_report_aggregates_only=true OLD NEW
#include <benchmark/benchmark.h>
#include <fmt/format.h>
#include <unistd.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <map>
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

void first_pull(benchmark::State& state, const fs::path& program) {
    PullRounds rounds;
    for (auto _ : state) {
        fs::remove_all(rounds.wc);
        state.SetIterationTime(rounds.pull(state, program));
    }
    state.counters["files"] = kFiles;
}

void later_pull(benchmark::State& state, const fs::path& program) {
    PullRounds rounds;
    rounds.pull(state, program);
    for (auto _ : state) state.SetIterationTime(rounds.pull(state, program));
    state.counters["files"] = kFiles;
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<fs::path> programs(argv + 1, argv + argc);
    if (programs.empty()) programs.emplace_back(CORVALCTL_BIN);
    for (const fs::path& program : programs) {
        for (const auto& [name, run] :
             {std::pair{"FirstPull10kFiles", &first_pull}, {"LaterPull10kFiles", &later_pull}}) {
            benchmark::RegisterBenchmark(fmt::format("{}/{}", name, program.native()).c_str(), run, program)
                ->UseManualTime()
                ->Unit(benchmark::kMillisecond)
                ->Iterations(3);
        }
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
