// Cold start of the program as a whole process: `--version`, `commands`, the root help, local
// commands, a group's help, and a command that fails in the common set-up. Each iteration starts the
// program once and, right after it, three baselines: `/bin/true` (the cost of starting any process on
// this machine), an empty C++ program linked with the shared libstdc++ (the floor for a C++ program)
// and `git --version` (a well-kept command-line program of about the same kind). Output goes to
// /dev/null, HOME is a fresh temporary directory.
//
// `startup_bench [PROGRAM...]` compares builds: each iteration starts every program given (the built
// one by default) in turn, the first of them being the one the figures below name.
//
// The machine may be busy with other work, which stretches every start alike; the counters compare
// medians taken in the same iterations, so they hold when absolute times drift:
//   median_ms                the program's median start, in milliseconds
//   true_ms, cxx_ms, git_ms  the baselines' medians
//   x_true, x_cxx, x_git     the program's median over each baseline's
//   faults, git_faults       minor page faults per start (program, git)
//   p1_ms, p1_x_git, p1_vs_p0, p1_faults, ...   the same for the second program given and so on, and
//                            its median over the first program's
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <string>
#include <vector>

#include "testing/temp_home.hpp"

namespace {

using Clock = std::chrono::steady_clock;

// Starts `argv` with stdin, stdout and stderr on /dev/null, waits for it and returns its exit status;
// adds its minor page faults to `faults` when given.
int run_once(const std::vector<std::string>& argv, const std::vector<std::string>& env,
             long* faults = nullptr) {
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
    struct rusage usage {};
    while (wait4(pid, &status, 0, &usage) < 0) {
    }
    if (faults) *faults += usage.ru_minflt;
    return WIFEXITED(status) ? WEXITSTATUS(status) : 128 + WTERMSIG(status);
}

// Seconds taken by one start of `argv`; negative when it ended with another status than `expected`.
double timed_run(const std::vector<std::string>& argv, const std::vector<std::string>& env, int expected,
                 long* faults = nullptr) {
    const auto t0 = Clock::now();
    const int status = run_once(argv, env, faults);
    const std::chrono::duration<double> took = Clock::now() - t0;
    return status == expected ? took.count() : -1.0;
}

double median(std::vector<double> v) {
    if (v.empty()) return 0.0;
    std::sort(v.begin(), v.end());
    const std::size_t mid = v.size() / 2;
    return v.size() % 2 == 1 ? v[mid] : (v[mid - 1] + v[mid]) / 2.0;
}

void start(benchmark::State& state, const std::vector<std::string>& programs,
           const std::vector<std::string>& args, int expected_status) {
    cv::testing::TempHome home;
    std::vector<std::string> env;
    for (const auto& [k, v] : home.env()) env.push_back(k + "=" + v);
    std::vector<std::vector<std::string>> lines;
    for (const auto& program : programs) {
        lines.push_back({program});
        lines.back().insert(lines.back().end(), args.begin(), args.end());
    }
    const std::vector<std::string> bin_true{"/bin/true"};
    const std::vector<std::string> empty_cxx{CV_EMPTY_MAIN_BIN};
    const std::vector<std::string> git{"/usr/bin/git", "--version"};
    std::vector<std::vector<double>> program(programs.size());
    std::vector<long> faults(programs.size());
    std::vector<double> base_true, base_cxx, base_git;
    long git_faults = 0;
    for (auto _ : state) {
        // The order turns each round, so no program always runs first.
        const std::size_t turn = program[0].size();
        for (std::size_t k = 0; k < lines.size(); ++k) {
            const std::size_t i = (k + turn) % lines.size();
            const double s = timed_run(lines[i], env, expected_status, &faults[i]);
            if (s < 0) {
                state.SkipWithError(("unexpected exit status of " + programs[i]).c_str());
                return;
            }
            program[i].push_back(s);
        }
        state.SetIterationTime(program[0].back());
        base_true.push_back(timed_run(bin_true, env, 0));
        base_cxx.push_back(timed_run(empty_cxx, env, 0));
        base_git.push_back(timed_run(git, env, 0, &git_faults));
    }
    const double runs = static_cast<double>(std::max<std::size_t>(program[0].size(), 1));
    const double p = median(program[0]), t = median(base_true), c = median(base_cxx), g = median(base_git);
    state.counters["median_ms"] = p * 1e3;
    state.counters["true_ms"] = t * 1e3;
    state.counters["cxx_ms"] = c * 1e3;
    state.counters["x_true"] = t > 0 ? p / t : 0.0;
    state.counters["x_cxx"] = c > 0 ? p / c : 0.0;
    state.counters["git_ms"] = g * 1e3;
    state.counters["x_git"] = g > 0 ? p / g : 0.0;
    state.counters["faults"] = static_cast<double>(faults[0]) / runs;
    state.counters["git_faults"] = static_cast<double>(git_faults) / runs;
    for (std::size_t i = 1; i < programs.size(); ++i) {
        const std::string name = "p" + std::to_string(i);
        const double m = median(program[i]);
        state.counters[name + "_ms"] = m * 1e3;
        state.counters[name + "_x_git"] = g > 0 ? m / g : 0.0;
        state.counters[name + "_vs_p0"] = p > 0 ? m / p : 0.0;
        state.counters[name + "_faults"] = static_cast<double>(faults[i]) / runs;
    }
    double load[1] = {0};
    if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
}

struct Case {
    const char* name;
    std::vector<std::string> args;
    int status;
};

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<std::string> programs(argv + 1, argv + argc);
    if (programs.empty()) programs.emplace_back(CORVALCTL_BIN);
    const std::vector<Case> cases{
        {"BM_Version", {"--version"}, 0},
        {"BM_Commands", {"commands"}, 0},
        {"BM_RootHelp", {"--help"}, 0},
        {"BM_ContextList", {"context", "list"}, 0},
        {"BM_GroupHelp", {"rollout", "start", "--help"}, 0},
        {"BM_UsageError", {"connection", "cloud-export", "c", "l", "metrics", "--min-assurance", "hi"}, 2},
        // Fails after the configuration is read and the context is looked up: "no context ...", status 1.
        {"BM_FailingCommand", {"--context", "nowhere", "rollout", "list"}, 1},
    };
    for (const Case& c : cases) {
        benchmark::RegisterBenchmark(c.name, start, programs, c.args, c.status)
            ->Unit(benchmark::kMillisecond)
            ->UseManualTime()
            ->MinTime(2.0);
    }
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
