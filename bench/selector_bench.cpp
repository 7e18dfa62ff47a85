// Selector and glob matching over many label maps: linear, with no allocation per match.
// Reports "allocs_per_match", counted by the replaced global operator new below.
#include <benchmark/benchmark.h>

#include <atomic>
#include <cstdlib>
#include <new>
#include <string>
#include <vector>

#include "cv-core/glob.hpp"
#include "cv-core/selector.hpp"

namespace {
// The counter is initialised at compile time, so allocations made by other static initialisers
// before `main` can already use it.
std::atomic<std::size_t> g_allocations{0};
}  // namespace

// The replacements pair malloc with free; GCC cannot see that through inlining.
#pragma GCC diagnostic ignored "-Wmismatched-new-delete"

void* operator new(std::size_t n) {
    // Relaxed order is enough: only the total matters, and no other memory is published through
    // it.
    g_allocations.fetch_add(1, std::memory_order_relaxed);
    // `malloc(0)` may return null, but `operator new` has to give a non-null pointer, so a request
    // for zero bytes asks for one.
    if (void* p = std::malloc(n == 0 ? 1 : n)) return p;
    throw std::bad_alloc();
}
void operator delete(void* p) noexcept {
    std::free(p);
}
// The compiler may call this sized form when it knows the size; `free` does not need it.
void operator delete(void* p, std::size_t) noexcept {
    std::free(p);
}

namespace {

// Labels depend only on the index, so every run scans the same hosts. Host 24, for example, gets
// env `prod`, tier `web`, name `WEB-24`, rack `24` and no `gpu`.
std::vector<cv::core::LabelMap> make_hosts(std::size_t n) {
    static const char* const kTiers[] = {"web", "api", "db", "cache"};
    std::vector<cv::core::LabelMap> hosts;
    hosts.reserve(n);
    for (std::size_t i = 0; i < n; ++i) {
        cv::core::LabelMap labels;
        labels["env"] = i % 3 == 0 ? "prod" : "dev";
        labels["tier"] = kTiers[i % 4];
        labels["host.name"] = "WEB-" + std::to_string(i);
        labels["rack"] = std::to_string(i % 97);
        // Only every eleventh host has this key, so the selector's `gpu` term meets maps with and
        // without it.
        if (i % 11 == 0) labels["gpu"] = "a100";
        hosts.push_back(std::move(labels));
    }
    return hosts;
}

void BM_SelectorMatch100kHosts(benchmark::State& state) {
    // Hosts and selector are built before the loop, so their time and allocations stay out of the
    // figures.
    const std::vector<cv::core::LabelMap> hosts = make_hosts(100000);
    const cv::core::Selector selector =
        cv::core::parse_selector_text("env=prod,tier in (web,api),!gpu,host.name~=web-*,rack>10");
    std::size_t matched = 0;
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        // Resetting here makes the reported `matched` the count of one pass, whatever the number
        // of iterations.
        matched = 0;
        for (const auto& labels : hosts) matched += cv::core::selector_matches(selector, labels) ? 1 : 0;
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
        benchmark::DoNotOptimize(matched);
    }
    state.SetItemsProcessed(static_cast<std::int64_t>(state.iterations() * hosts.size()));
    state.counters["matched"] = static_cast<double>(matched);
    // Each iteration makes one match per host, so 100,000 allocations in every pass would show as
    // 1.0.
    state.counters["allocs_per_match"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations() * hosts.size());
}
BENCHMARK(BM_SelectorMatch100kHosts)->Unit(benchmark::kMillisecond);

void BM_GlobMatchLongText(benchmark::State& state) {
    // The text built below repeats `x`, `a` and a two-byte character. Read as a usual glob, the
    // pattern also needs a character from `b` to `d`, which never occurs, so the stars have to be
    // tried without success.
    const cv::core::GlobPattern pattern = cv::core::compile_glob("*a*[b-d]*?e*\xC3\xA9");
    std::string text;
    for (std::int64_t i = 0; i < state.range(0); ++i) text += "xa\xC3\xA9";
    std::size_t allocations = 0;
    for (auto _ : state) {
        const std::size_t before = g_allocations.load(std::memory_order_relaxed);
        benchmark::DoNotOptimize(cv::core::glob_match(pattern, text, true));
        allocations += g_allocations.load(std::memory_order_relaxed) - before;
    }
    // N counts repetitions of four bytes each, not bytes: 64 stands for a text of 256 bytes.
    state.SetComplexityN(state.range(0));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * text.size()));
    state.counters["allocs_per_match"] =
        static_cast<double>(allocations) / static_cast<double>(state.iterations());
}
// With the library's default multiplier of 8 the sizes are 64, 512, 4096, 32768 and 65536, and
// `Complexity` fits a growth curve to their times.
BENCHMARK(BM_GlobMatchLongText)->Range(64, 64 << 10)->Complexity();

}  // namespace

BENCHMARK_MAIN();
