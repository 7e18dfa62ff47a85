// Cold start of the program as a whole process: `--version`, `commands`, and a command that fails in
// the common set-up, each beside `/bin/true` measured in the same run (the cost of starting any
// process on this machine). Each iteration starts the program once, output to /dev/null, with a
// fresh temporary HOME, and waits for it.
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <string>
#include <vector>

#include "testing/temp_home.hpp"

namespace {

// Starts `argv` with stdin, stdout and stderr on /dev/null and returns its exit status.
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

void start(benchmark::State& state, std::vector<std::string> argv, int expected_status) {
    cv::testing::TempHome home;
    std::vector<std::string> env;
    for (const auto& [k, v] : home.env()) env.push_back(k + "=" + v);
    for (auto _ : state) {
        const int status = run_once(argv, env);
        if (status != expected_status) {
            state.SkipWithError(("exit status " + std::to_string(status)).c_str());
            break;
        }
    }
}

void BM_BinTrue(benchmark::State& state) {
    start(state, {"/bin/true"}, 0);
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

BENCHMARK(BM_BinTrue)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Version)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_Commands)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);
BENCHMARK(BM_FailingCommand)->Unit(benchmark::kMillisecond)->UseRealTime()->MinTime(1.0);

BENCHMARK_MAIN();
