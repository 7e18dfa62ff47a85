// The grammar's share of every run: building the model of all the command groups, and parsing a
// command line against it (which builds only the commands the line names).
#include <benchmark/benchmark.h>

#include <string>
#include <vector>

#include "cv-commands/cli/registry.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace {

void BM_BuildGrammar(benchmark::State& state) {
    for (auto _ : state) {
        cv::commands::CommandSpec root = cv::commands::build_cli_command();
        benchmark::DoNotOptimize(root);
    }
}

void BM_ParseCommandLine(benchmark::State& state) {
    const std::vector<std::string> args{"-o", "json", "rollout", "list"};
    for (auto _ : state) {
        auto out = cv::commands::parse_command_line(args, "1.0.0 (0123456789ab)");
        benchmark::DoNotOptimize(out);
    }
}

void BM_Catalog(benchmark::State& state) {
    for (auto _ : state) {
        auto entries = cv::commands::catalog_entries(cv::commands::build_cli_command());
        benchmark::DoNotOptimize(entries);
    }
}

}  // namespace

BENCHMARK(BM_BuildGrammar)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_ParseCommandLine)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Catalog)->Unit(benchmark::kMicrosecond);
BENCHMARK_MAIN();
