// What making a pull durable costs: `spec pull` of a 10,000-file revision, the whole program timed
// from start to exit, as a first pull into an empty folder and as a later pull that changes every
// file; the first pull beside the same program with every sync made a no-op (a preloaded library,
// this benchmark's only), the later pull of 100 changed files of 10,000 beside `git checkout`
// between two branches that differ in the same files, and a 20-file pull alone and while another
// process holds 2 GiB of unsynced writes on the same file system. The working copy lies in the temporary
// folder (TMPDIR), which must be on a disk, not tmpfs, for the figures to mean anything: a sync costs nothing
// in memory. The benchmark's own files (those of the previous round) are synced before each timed run, so
// each run pays for its own writes only; no global `sync` is used, which would wait for every other
// program's dirty data as well and make the figures follow the machine's load.
//
// The programs to time follow the benchmark's own options; without any, the program built beside
// this benchmark is timed. To compare two builds, pass both (p0 the first) and read p1_vs_p0:
//
//   pull_sync_bench OLD/corvalctl NEW/corvalctl
#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <fmt/format.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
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

// The text of layer file `i` in `round`.
std::string layer_text(int i, int round) {
    return fmt::format(
        "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = "
        "\"layer-{}\"\nround = {}\n\n[spec]\nprecedence = 10\n"
        "agentKind = \"telegraf\"\nselector = {{}}\n",
        i, round);
}

std::string layer_path(int i) {
    return fmt::format("layers/group-{}/layer-{}.toml", i % 100, i);
}

// The revision archive of `files` layer files in 100 folders, the first `changed` naming `round`
// and the others round 0.
std::string revision_archive(int round, int files = kFiles, int changed = kFiles) {
    std::vector<cv::testing::TarEntry> entries;
    for (int i = 0; i < files; ++i) {
        entries.push_back({layer_path(i), layer_text(i, i < changed ? round : 0)});
    }
    return cv::testing::make_tar_gz(entries);
}

// Syncs every file and folder below `dir` (and `dir`): what the benchmark wrote is on the disk, and
// nobody else's data is waited for.
void sync_tree(const fs::path& dir) {
    const auto sync_one = [](const fs::path& p, int flags) {
        const int fd = ::open(p.c_str(), flags | O_CLOEXEC | O_NOFOLLOW);
        if (fd < 0) return;
        ::fdatasync(fd);
        ::close(fd);
    };
    std::error_code ec;
    for (auto it = fs::recursive_directory_iterator(dir, ec); !ec && it != fs::recursive_directory_iterator();
         it.increment(ec)) {
        const fs::file_status st = it->symlink_status(ec);
        if (fs::is_directory(st)) {
            sync_one(it->path(), O_RDONLY | O_DIRECTORY);
        } else if (fs::is_regular_file(st)) {
            sync_one(it->path(), O_RDONLY);
        }
    }
    sync_one(dir, O_RDONLY | O_DIRECTORY);
}

// A fake server with two revision archives that differ in `changed` of `files` files, and a working
// copy folder.
struct PullRounds {
    cv::testing::FakeServer server;
    cv::testing::TempHome home;
    fs::path wc = home.path() / "wc";
    const std::string archives[2];
    std::int64_t latest = 0;
    bool no_sync = false;  // the program's syncs made no-ops

    explicit PullRounds(int files = kFiles, int changed = kFiles)
        : archives{revision_archive(0, files, changed), revision_archive(1, files, changed)} {}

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
        if (no_sync) o.env["LD_PRELOAD"] = CV_NOSYNC_PRELOAD;
        fs::create_directories(wc);
        sync_tree(home.path());
        const auto start = std::chrono::steady_clock::now();
        const cv::testing::CliResult r = cv::testing::run_cli(program, std::move(o));
        const std::chrono::duration<double> took = std::chrono::steady_clock::now() - start;
        if (r.status != 0) state.SkipWithError(r.err.c_str());
        return took.count();
    }

    // One `status` by `program`, untimed: what a person runs before a pull, which leaves the stat
    // cache filled as git's own commands leave its index.
    void status(benchmark::State& state, const fs::path& program) {
        cv::testing::CliOptions o;
        o.args = {"status"};
        o.env = home.env();
        o.cwd = wc;
        const cv::testing::CliResult r = cv::testing::run_cli(program, std::move(o));
        if (r.status != 0) state.SkipWithError(r.err.c_str());
    }
};

// Median of `v`.
double median(std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return v.empty() ? 0.0 : v[v.size() / 2];
}

// Each round runs every program in turn, each in its own working copy, so a comparison holds while
// the machine's speed drifts: the time of the first program is the benchmark's; counters give each
// program's median in milliseconds (p0_ms, p1_ms, ...) and the ratio of each median to the first's.
void pulls(benchmark::State& state, const std::vector<fs::path>& programs, bool later) {
    std::vector<std::unique_ptr<PullRounds>> rounds;
    for (std::size_t i = 0; i < programs.size(); ++i) {
        rounds.push_back(std::make_unique<PullRounds>());
        if (later) rounds.back()->pull(state, programs[i]);
    }
    std::vector<std::vector<double>> took(programs.size());
    for (auto _ : state) {
        // The order turns each round, so no program always runs first.
        const std::size_t turn = took[0].size();
        for (std::size_t k = 0; k < programs.size(); ++k) {
            const std::size_t i = (k + turn) % programs.size();
            if (!later) fs::remove_all(rounds[i]->wc);
            took[i].push_back(rounds[i]->pull(state, programs[i]));
        }
        state.SetIterationTime(took[0].back());
    }
    for (std::size_t i = 0; i < programs.size(); ++i) {
        state.counters[fmt::format("p{}_ms", i)] = median(took[i]) * 1000;
        if (i > 0) state.counters[fmt::format("p{}_vs_p0", i)] = median(took[i]) / median(took[0]);
    }
    state.counters["files"] = kFiles;
}

// The first pull with its syncs (p0) and without (p1).
void first_pull_syncs(benchmark::State& state, const fs::path& program) {
    PullRounds with;
    PullRounds without;
    without.no_sync = true;
    std::vector<double> took[2];
    for (auto _ : state) {
        for (PullRounds* r : {&with, &without}) {
            fs::remove_all(r->wc);
            took[r == &without].push_back(r->pull(state, program));
        }
        state.SetIterationTime(took[0].back());
    }
    state.counters["synced_ms"] = median(took[0]) * 1000;
    state.counters["unsynced_ms"] = median(took[1]) * 1000;
    state.counters["synced_vs_unsynced"] = median(took[0]) / median(took[1]);
}

// Runs `command` in the shell; false when it fails.
bool shell(const std::string& command) {
    return std::system(command.c_str()) == 0;
}

// A later pull of 100 changed files of 10,000, and `git checkout` between two branches that differ in
// the same 100 files.
void later_pull_vs_git(benchmark::State& state, const fs::path& program) {
    constexpr int kChanged = 100;
    PullRounds rounds(kFiles, kChanged);
    rounds.pull(state, program);
    const fs::path repo = rounds.home.path() / "git";
    for (int i = 0; i < kFiles; ++i)
        rounds.home.write_file(fs::path("git") / layer_path(i), layer_text(i, 0));
    const std::string git = fmt::format("git -C '{}' -c user.name=b -c user.email=b@b ", repo.string());
    bool ok = shell(git + "init -q -b r0 && " + git + "add -A && " + git + "commit -qm r0 && " + git +
                    "checkout -qb r1");
    for (int i = 0; i < kChanged; ++i)
        rounds.home.write_file(fs::path("git") / layer_path(i), layer_text(i, 1));
    ok = ok && shell(git + "commit -qam r1");
    if (!ok) state.SkipWithError("git failed");
    // Each round pulls twice: straight after the previous pull, when no stat cache vouches for the
    // files that pull wrote, and after a `status` has filled the cache.
    std::vector<double> pulls;
    std::vector<double> pulls_after_status;
    std::vector<double> checkouts;
    const auto checkout = [&] {
        sync_tree(rounds.home.path());
        const auto start = std::chrono::steady_clock::now();
        if (!shell(git + fmt::format("checkout -q r{}", checkouts.size() % 2)))
            state.SkipWithError("git failed");
        checkouts.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
    };
    for (auto _ : state) {
        pulls.push_back(rounds.pull(state, program));
        checkout();
        rounds.status(state, program);
        pulls_after_status.push_back(rounds.pull(state, program));
        checkout();
        state.SetIterationTime(pulls.back());
    }
    state.counters["pull_ms"] = median(pulls) * 1000;
    state.counters["pull_after_status_ms"] = median(pulls_after_status) * 1000;
    state.counters["git_checkout_ms"] = median(checkouts) * 1000;
    state.counters["pull_vs_git"] = median(pulls) / median(checkouts);
    state.counters["pull_after_status_vs_git"] = median(pulls_after_status) / median(checkouts);
}

// A 20-file later pull alone, and while another process has 2 GiB of unsynced writes on the same file
// system (written before the pull starts, left dirty while it runs).
void pull_beside_unsynced_writes(benchmark::State& state, const fs::path& program) {
    PullRounds rounds(20, 20);
    rounds.pull(state, program);
    const fs::path fill = rounds.home.path() / "fill";
    std::vector<double> alone;
    std::vector<double> beside;
    for (auto _ : state) {
        alone.push_back(rounds.pull(state, program));
        sync_tree(rounds.home.path());
        if (!shell(fmt::format("dd if=/dev/zero of='{}' bs=1M count=2048 status=none", fill.string())))
            state.SkipWithError("dd failed");
        // The fill stays dirty while the pull runs: nothing here syncs it.
        const auto start = std::chrono::steady_clock::now();
        cv::testing::CliOptions o;
        rounds.serve(rounds.latest + 1);
        o.args = {"spec", "pull"};
        o.env = rounds.home.env();
        o.env["CORVALCTL_SERVER"] = rounds.server.base_url();
        o.env["CORVALCTL_TOKEN"] = "crv_bench";
        o.cwd = rounds.wc;
        const cv::testing::CliResult r = cv::testing::run_cli(program, std::move(o));
        if (r.status != 0) state.SkipWithError(r.err.c_str());
        beside.push_back(std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count());
        fs::remove(fill);
        state.SetIterationTime(beside.back());
    }
    state.counters["alone_ms"] = median(alone) * 1000;
    state.counters["beside_2GiB_ms"] = median(beside) * 1000;
    state.counters["beside_vs_alone"] = median(beside) / median(alone);
}

}  // namespace

int main(int argc, char** argv) {
    benchmark::Initialize(&argc, argv);
    std::vector<fs::path> programs(argv + 1, argv + argc);
    if (programs.empty()) programs.emplace_back(CORVALCTL_BIN);
    for (const bool later : {false, true}) {
        benchmark::RegisterBenchmark(later ? "LaterPull10kFiles" : "FirstPull10kFiles", pulls, programs,
                                     later)
            ->UseManualTime()
            ->Unit(benchmark::kMillisecond)
            ->Iterations(5);
    }
    benchmark::RegisterBenchmark("FirstPull10kFilesSyncedVsUnsynced", first_pull_syncs, programs[0])
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark("LaterPull100Of10kFilesVsGitCheckout", later_pull_vs_git, programs[0])
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(5);
    benchmark::RegisterBenchmark("Pull20FilesBeside2GiBUnsynced", pull_beside_unsynced_writes, programs[0])
        ->UseManualTime()
        ->Unit(benchmark::kMillisecond)
        ->Iterations(3);
    benchmark::RunSpecifiedBenchmarks();
    benchmark::Shutdown();
    return 0;
}
