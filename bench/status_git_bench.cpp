// `status` and `diff` of a 10,000-file working copy (about 40 MB in 200 nested folders) beside
// `git status --short` and `git diff` on a git repository of the same tree: clean, with 50 files
// changed, and with a same-size edit made just after the last `status` (within the same second).
// Each case runs the program and git in turn; the figures are the medians of the pairs, and
// "first" is a run without the stat cache (it builds it), "warm" one after it. Pin it for steadier
// figures: to one core (`taskset -c 2 build/bench/status_git_bench`), and to two, where git looks at
// its files on several threads and the program looks at the base files beside its walk
// (`taskset -c 2-3`).
#include <benchmark/benchmark.h>
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cv-commands/cmds/spec/workcopy.hpp"
#include "testing/cli_runner.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using cv::testing::TempHome;
using Clock = std::chrono::steady_clock;

constexpr int kFiles = 10000;

std::string file_path(int i) {
    return fmt::format("layers/team-{:02}/group-{:02}/layer-{:05}.toml", i % 10, (i / 10) % 20, i);
}

// A layer of about 4 KB; `owner` varies its text.
std::string file_text(int i, std::string_view owner) {
    std::string out = fmt::format(
        "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"layer-{}\"\nowner = \"{}\"\n\n"
        "[spec]\nprecedence = 10\nagentKind = \"telegraf\"\nselector = {{}}\n\n[spec.instances]\n",
        i, owner);
    for (int k = 0; out.size() < 4000; ++k) out += fmt::format("\"inputs.exec_{:03}\" = {{}}\n", k);
    return out;
}

void write(const fs::path& file, const std::string& text) {
    std::ofstream(file, std::ios::binary | std::ios::trunc) << text;
}

bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// The working copy and the git repository of the same tree, side by side.
struct Trees {
    TempHome home;
    fs::path wc = home.path() / "wc";
    fs::path repo = home.path() / "git";
    bool ok = true;

    Trees() {
        cv::commands::SpecFileMap files;
        for (int i = 0; i < kFiles; ++i) files.emplace(file_path(i), file_text(i, "team-a"));
        cv::commands::write_working_copy({wc}, 1, files);
        for (const auto& [path, text] : files) {
            fs::create_directories((repo / path).parent_path());
            write(repo / path, text);
        }
        const std::string git = fmt::format("git -C '{}' -c user.name=b -c user.email=b@b ", repo.string());
        ok = shell(git + "init -q && " + git + "add -A && " + git + "commit -qm r1 && " + git +
                   "status --short >/dev/null");
    }

    // Both trees get the same text at file `i`.
    void edit(int i, const std::string& text) {
        write(wc / file_path(i), text);
        write(repo / file_path(i), text);
    }
    void set_changed(bool changed) {
        for (int i = 0; i < 50; ++i) edit(i * 199, file_text(i * 199, changed ? "team-b" : "team-a"));
    }
};

Trees& trees() {
    static Trees t;
    return t;
}

double run_seconds(const std::string& program, const fs::path& cwd, std::vector<std::string> args) {
    cv::testing::CliOptions o;
    o.env = trees().home.env();
    o.env["CORVALCTL_SERVER"] = "http://127.0.0.1:9";
    o.env["CORVALCTL_TOKEN"] = "crv_bench";
    o.env["GIT_PAGER"] = "cat";
    o.cwd = cwd;
    o.args = std::move(args);
    const auto t0 = Clock::now();
    const cv::testing::CliResult r = cv::testing::run_cli(program, o);
    const double s = std::chrono::duration<double>(Clock::now() - t0).count();
    if (r.status != 0 && r.status != 1) throw std::runtime_error(program + ": " + r.err);
    return s;
}

double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0 : v[v.size() / 2];
}

enum class Case { clean, changed50, same_second_edit };
enum class Cache { first, warm };

void status_or_diff_vs_git(benchmark::State& state, bool diff, Case c, Cache cache) {
    Trees& t = trees();
    if (!t.ok) {
        state.SkipWithError("git failed");
        return;
    }
    t.set_changed(c == Case::changed50);
    const std::vector<std::string> ours =
        diff ? std::vector<std::string>{"diff"} : std::vector<std::string>{"status"};
    const std::vector<std::string> git =
        diff ? std::vector<std::string>{"diff"} : std::vector<std::string>{"status", "--short"};
    const fs::path stat_cache = t.wc / ".corvalith/stat-cache";
    // Warm-up: both trees in the page cache, the stat cache and git's index refreshed.
    run_seconds(CORVALCTL_BIN, t.wc, {"status"});
    run_seconds("/usr/bin/git", t.repo, {"status", "--short"});
    std::vector<double> a, b, ratios;
    int round = 0;
    for (auto _ : state) {
        if (c == Case::same_second_edit) {
            // The last status has just run: an edit of the same size follows at once.
            run_seconds(CORVALCTL_BIN, t.wc, {"status"});
            run_seconds("/usr/bin/git", t.repo, {"status", "--short"});
            std::string text = file_text(4242, "team-a");
            text[text.size() - 3] = static_cast<char>('a' + round++ % 20);
            t.edit(4242, text);
        }
        if (cache == Cache::first) fs::remove(stat_cache);
        const double x = run_seconds(CORVALCTL_BIN, t.wc, ours);
        const double y = run_seconds("/usr/bin/git", t.repo, git);
        a.push_back(x);
        b.push_back(y);
        ratios.push_back(x / y);
        state.SetIterationTime(x);
    }
    state.counters["corvalctl_ms"] = median(a) * 1000;
    state.counters["git_ms"] = median(b) * 1000;
    state.counters["ratio"] = median(ratios);
    t.set_changed(false);
    t.edit(4242, file_text(4242, "team-a"));
}

void register_all() {
    const std::pair<const char*, Case> cases[] = {
        {"Clean", Case::clean}, {"50Changed", Case::changed50}, {"SameSecondEdit", Case::same_second_edit}};
    for (const bool diff : {false, true}) {
        for (const auto& [name, c] : cases) {
            for (const Cache cache : {Cache::warm, Cache::first}) {
                const std::string full = fmt::format("{}{}{}VsGit", diff ? "Diff" : "Status", name,
                                                     cache == Cache::warm ? "Warm" : "First");
                benchmark::RegisterBenchmark(full.c_str(), status_or_diff_vs_git, diff, c, cache)
                    ->UseManualTime()
                    ->Unit(benchmark::kMillisecond)
                    ->Iterations(9);
            }
        }
    }
}

}  // namespace

int main(int argc, char** argv) {
    register_all();
    benchmark::Initialize(&argc, argv);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
