// Agent enrolment: `agent enroll telegraf --out FILE` as a whole process against the fake listener on
// loopback, next to `curl` sending the same POST in the same iterations; and the one-pass merges of
// a 10 MB logstash.yml, Logstash environment file and Vector environment file.
//
// Counters of the enrolment (medians of the same iterations, so they hold on a busy machine):
//   median_ms, curl_ms   the program's and curl's median run, in milliseconds
//   x_curl               the program's median over curl's (the goal: within 2)
#include <benchmark/benchmark.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "cv-commands/cmds/enroll/text.hpp"
#include "cv-lscl/agent_setup.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;
using cv::testing::Reply;

constexpr std::size_t kBigText = 10u << 20;

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

double timed(const std::filesystem::path& program, cv::testing::CliOptions options) {
    const auto t0 = Clock::now();
    const auto r = cv::testing::run_cli(program, std::move(options));
    const std::chrono::duration<double> took = Clock::now() - t0;
    if (r.status != 0)
        throw std::runtime_error(program.string() + ": status " + std::to_string(r.status) + r.err);
    return took.count();
}

void BM_EnrollTelegraf(benchmark::State& state) {
    cv::testing::FakeServer server;
    cv::testing::TempHome home;
    server.route(
        "POST", "/agent/v1/telegraf/enroll",
        Reply::json(200,
                    R"({"token":"crv_t","instance_id":"i-1","env":"TELEGRAF_CONTROLLER_TOKEN=crv_t\n"})"));
    const std::string body =
        R"({"arch":"x86_64","hostname":"h","os":"linux","tls_cert":null,"tls_key":null})";

    cv::testing::CliOptions ours;
    ours.env = home.env();
    ours.cwd = home.path();
    ours.args = {"agent", "enroll", "telegraf", "--token",     "crv_enr",        "--hostname",
                 "h",     "--out",  "t.env",    "--agent-url", server.base_url()};
    cv::testing::CliOptions curl = ours;
    curl.args = {"-sS",
                 "-o",
                 (home.path() / "c.json").string(),
                 "-X",
                 "POST",
                 "-H",
                 "content-type: application/json",
                 "-H",
                 "authorization: Bearer crv_enr",
                 "-H",
                 "accept: application/json",
                 "--data-binary",
                 body,
                 server.base_url() + "/agent/v1/telegraf/enroll"};

    std::vector<double> mine, theirs;
    for (auto _ : state) {
        const double t = timed(CORVALCTL_BIN, ours);
        theirs.push_back(timed("/usr/bin/curl", curl));
        mine.push_back(t);
        state.SetIterationTime(t);
    }
    state.counters["median_ms"] = median(mine) * 1e3;
    state.counters["curl_ms"] = median(theirs) * 1e3;
    state.counters["x_curl"] = median(mine) / std::max(median(theirs), 1e-9);
}

// Lines like an operator's file: settings, comments, exports.
std::string big_text(std::string_view line) {
    std::string text;
    text.reserve(kBigText + 100);
    for (std::size_t i = 0; text.size() < kBigText; ++i) {
        text += line;
        text += std::to_string(i);
        text += '\n';
    }
    return text;
}

void BM_LogstashYmlMerge(benchmark::State& state) {
    const std::string yml =
        "# BEGIN corvalith\nold: 1\n# END corvalith\n" + big_text("pipeline.batch.size: ");
    for (auto _ : state)
        benchmark::DoNotOptimize(cv::lscl::check_logstash_yml(yml, "# BEGIN corvalith\n# END corvalith\n"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * yml.size()));
}

void BM_LogstashEnvMerge(benchmark::State& state) {
    const std::string env = big_text("export export RUBYOPT=-W0 # ");
    for (auto _ : state) benchmark::DoNotOptimize(cv::lscl::replace_managed_env_block(env, "X=1\n"));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.size()));
}

void BM_VectorEnvStrip(benchmark::State& state) {
    const std::string env = big_text("  VECTOR_CONFIG=/etc/vector/");
    for (auto _ : state) benchmark::DoNotOptimize(cv::commands::strip_vector_config_lines(env));
    state.SetBytesProcessed(static_cast<std::int64_t>(state.iterations() * env.size()));
}

}  // namespace

BENCHMARK(BM_EnrollTelegraf)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_LogstashYmlMerge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_LogstashEnvMerge)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_VectorEnvStrip)->Unit(benchmark::kMillisecond);

BENCHMARK_MAIN();
