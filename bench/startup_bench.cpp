// Cold start of the program as a whole process: `--version`, `commands`, and a command that fails in
// the common set-up. Each iteration starts the program once and, right after it, two baselines:
// `/bin/true` (the cost of starting any process on this machine) and an empty C++ program linked
// with the shared libstdc++ (the floor for a C++ program). Output goes to /dev/null, HOME is a
// fresh temporary directory.
//
// The machine may be busy with other work, which stretches every start alike; the counters compare
// medians taken in the same iterations, so they hold when absolute times drift:
//   median_ms        the program's median start, in milliseconds
//   true_ms, cxx_ms  the baselines' medians
//   x_true, x_cxx    the program's median over each baseline's
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <string>
#include <vector>

#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Starts `argv` with stdin, stdout and stderr on /dev/null, waits for it and returns its exit status.
int run_once(const std::vector<std::string>& argv, const std::vector<std::string>& env) {
    std::vector<char*> args;
    for (const auto& a : argv) args.push_back(const_cast<char*>(a.c_str()));
    args.push_back(nullptr);
    std::vector<char*> envp;
    for (const auto& e : env) envp.push_back(const_cast<char*>(e.c_str()));
    envp.push_back(nullptr);

    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    posix_spawn_file_actions_addopen(&actions, 0, "/dev/null", O_RDONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    posix_spawn_file_actions_addopen(&actions, 2, "/dev/null", O_WRONLY, 0);
    pid_t pid = 0;
    const int rc = posix_spawn(&pid, args[0], &actions, nullptr, args.data(), envp.data());
    posix_spawn_file_actions_destroy(&actions);
    if (rc != 0) return -1;
    int status = 0;
    while (waitpid(pid, &status, 0) < 0) {
    }
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Seconds taken by one start of `argv`; negative when it ended with another status than `expected`.
double timed_run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int expected) {
    const auto t0 = Clock::now();
    const int status = run_once(argv, env);
    const std::chrono::duration<double> took = Clock::now() - t0;
    return status == expected ? took.count() : -1.0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2.0;
}

void start(benchmark::State& state, std::vector<std::string> argv, int expected_status) {
    cv::testing::TempHome home;
    std::vector<std::string> env;
    for (const auto& [k, v] : home.env()) env.push_back(k + "=" + v);
    const std::vector<std::string> bin_true{"/bin/true"};
    const std::vector<std::string> empty_cxx{CV_EMPTY_MAIN_BIN};
    std::vector<double> program, base_true, base_cxx;
    for (auto _ : state) {
        const double s = timed_run(argv, env, expected_status);
        if (s < 0) {
            state.SkipWithError("unexpected exit status");
            return;
        }
        state.SetIterationTime(s);
        program.push_back(s);
        base_true.push_back(timed_run(bin_true, env, 0));
        base_cxx.push_back(timed_run(empty_cxx, env, 0));
    }
    const double p = median(program), t = median(base_true), c = median(base_cxx);
    state.counters["median_ms"] = p * 1e3;
    state.counters["true_ms"] = t * 1e3;
    state.counters["cxx_ms"] = c * 1e3;
    state.counters["x_true"] = t > 0 ? p / t : 0.0;
    state.counters["x_cxx"] = c > 0 ? p / c : 0.0;
}

void BM_Version(benchmark::State& state) {
    start(state, {CORVALCTL_BIN, "--version"}, 0);
}
void BM_Commands(benchmark::State& state) {
    start(state, {CORVALCTL_BIN, "commands"}, 0);
}
// Fails after the configuration is read and the context is looked up: "no context ...", status 1.
void BM_FailingCommand(benchmark::State& state) {
    start(state, {CORVALCTL_BIN, "--context", "nowhere", "rollout", "list"}, 1);
}

}  // namespace

BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_Commands)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);
BENCHMARK(BM_FailingCommand)->Unit(benchmark::kMillisecond)->UseManualTime()->MinTime(2.0);

BENCHMARK_MAIN();
