// Reading plug-in replies: a VRL reply of 20,000 results (events and outputs of a few fields) and a
// Telegraf reply of 20,000 metrics, each about 2 MB, read as `vector-vrl` and `telegraf-parse` read
// them; the bytes per second are of the reply's text.
#include <benchmark/benchmark.h>

#include <string>

#include "cv-wasm/plugins.hpp"

namespace {

// Builds each reply once as JSON text in memory, before its benchmark's loop starts, so the loop
// times only the plug-in reader, which gets the same string on every iteration.
constexpr int kItems = 20'000;

std::string vrl_reply() {
    std::string s =
        R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,"diagnostics":[],)"
        R"("diagnostics_text":"","results":[)";
    for (int i = 0; i < kItems; ++i) {
        const std::string n = std::to_string(i);
        // The comma goes before every item but the first, since JSON allows none after the last.
        s += (i ? "," : "");
        s += R"({"event":{"message":"GET /index.html 200 )" + n + R"(","host":"web-1","ts":)" + n +
             R"(},"output":{"method":"GET","path":"/index.html","status":200,"bytes":)" + n +
             R"(,"tags":["a","b"]},"dropped":false,"error":null})";
    }
    return s + "]}";
}

// All the metrics sit in one sample, and their cpu tag cycles through eight values: item 9 gets
// cpu1.
std::string telegraf_reply() {
    std::string s = R"({"abi":1,"telegraf_version":"1.30.0","results":[{"sample":"cpu.json","metrics":[)";
    std::string lines;
    for (int i = 0; i < kItems; ++i) {
        const std::string n = std::to_string(i);
        s += (i ? "," : "");
        s += R"({"name":"cpu","tags":{"host":"web-1","cpu":"cpu)" + std::to_string(i % 8) +
             R"("},"fields":{"usage_user":1.5,"usage_system":0.25,"count":)" + n + R"(},"time":"17000000)" +
             n + R"("})";
        // Gathered apart because line_protocol follows the closed metrics array. The doubled
        // backslash puts the JSON escape for a newline into the reply; a raw newline would make
        // the string invalid JSON.
        lines +=
            "cpu,cpu=cpu0,host=web-1 usage_user=1.5,usage_system=0.25,count=" + n + "i 17000000" + n + "\\n";
    }
    return s + R"(],"line_protocol":")" + lines + R"(","warnings":[]}]})";
}

void BM_ReadVrlReply(benchmark::State& state) {
    const std::string reply = vrl_reply();
    // Keeps the compiler from dropping a read whose result nothing uses.
    for (auto _ : state) benchmark::DoNotOptimize(cv::wasm::read_vrl_reply(reply));
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadVrlReply)->Unit(benchmark::kMillisecond);

void BM_ReadTelegrafReply(benchmark::State& state) {
    const std::string reply = telegraf_reply();
    for (auto _ : state) benchmark::DoNotOptimize(cv::wasm::read_telegraf_reply(reply));
    // The size covers both forms of each metric, the object and its protocol line.
    state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * reply.size()));
}
BENCHMARK(BM_ReadTelegrafReply)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
