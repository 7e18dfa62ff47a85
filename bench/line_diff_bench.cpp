// The line diff and the unified diff on spec-file sized and large texts: 10,000-line files with a
// few scattered edits (the common case), a block moved, and two unrelated files of shared lines.
#include <benchmark/benchmark.h>

#include <random>
#include <string>

#include "cv-commands/workcopy/line_diff.hpp"
#include "cv-commands/workcopy/unified_diff.hpp"

namespace {

std::string numbered_lines(int n, int every_changed) {
    std::string out;
    for (int i = 1; i <= n; ++i) {
        out += "key_" + std::to_string(i) + " = \"value\"";
        if (every_changed > 0 && i % every_changed == 0) out += " # edited";
        out += '\n';
    }
    return out;
}

void BM_FewEdits(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string old_text = numbered_lines(n, 0);
    const std::string new_text = numbered_lines(n, 1000);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::commands::unified_file_diff("a.toml", old_text, new_text));
    }
    state.SetItemsProcessed(state.iterations() * n);
}
BENCHMARK(BM_FewEdits)->Arg(1000)->Arg(10000)->Arg(100000)->Unit(benchmark::kMillisecond);

void BM_BlockMoved(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    const std::string old_text = numbered_lines(n, 0);
    const std::size_t cut = old_text.size() / 2;
    const std::size_t at = old_text.find('\n', cut) + 1;
    const std::string new_text = old_text.substr(at) + old_text.substr(0, at);
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::commands::diff_lines(old_text, new_text));
    }
}
BENCHMARK(BM_BlockMoved)->Arg(10000)->Unit(benchmark::kMillisecond);

// Both files draw their lines from the same 50 texts: nothing can be discarded up front and the
// search does the whole work.
void BM_SharedVocabulary(benchmark::State& state) {
    const int n = static_cast<int>(state.range(0));
    std::mt19937 rng(7);
    std::string old_text;
    std::string new_text;
    for (int i = 0; i < n; ++i) old_text += "line " + std::to_string(rng() % 50) + "\n";
    for (int i = 0; i < n; ++i) new_text += "line " + std::to_string(rng() % 50) + "\n";
    for (auto _ : state) {
        benchmark::DoNotOptimize(cv::commands::diff_lines(old_text, new_text));
    }
}
BENCHMARK(BM_SharedVocabulary)->Arg(2000)->Arg(10000)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
