// The working copy at scale: `status` and `diff` of a 10,000-file working copy with 100 changed
// files (the program run end to end), the three-way merge of two 100,000-line files beside
// `git merge-file` on the same files (the ratio is printed), and a 10,000-file revision archive
// unpacked, and checked and written as a working copy as `spec pull` does; the same archive checked
// as a pull first reads it, and its texts handed over.
#include <benchmark/benchmark.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <stdexcept>
#include <string>

#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/workcopy/archive.hpp"
#include "cv-commands/workcopy/merge3.hpp"
#include "cv-core/staged_file.hpp"
#include "testing/cli_runner.hpp"
#include "testing/tar_gz.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using cv::testing::TempHome;

std::string layer(int i, std::string_view owner) {
    return "apiVersion = \"v1\"\nkind = \"Layer\"\n\n[metadata]\nname = \"layer-" + std::to_string(i) +
           "\"\nowner = \"" + std::string(owner) +
           "\"\n\n[spec]\nprecedence = 10\nagentKind = \"telegraf\"\nselector = "
           "{}\n\n[spec.instances]\n\"inputs.cpu\" = {}\n";
}

cv::commands::SpecFileMap revision_files(int n) {
    cv::commands::SpecFileMap files;
    for (int i = 0; i < n; ++i) {
        files.emplace("layers/group-" + std::to_string(i % 100) + "/layer-" + std::to_string(i) + ".toml",
                      layer(i, "team-a"));
    }
    return files;
}

// A pulled working copy of 10,000 files, 100 of them changed.
struct BigWorkingCopy {
    TempHome home;
    fs::path root = home.path() / "wc";
    BigWorkingCopy() {
        const auto files = revision_files(10000);
        cv::commands::write_working_copy({root}, 1, files);
        int i = 0;
        for (const auto& [path, text] : files) {
            if (i++ % 100 == 0) std::ofstream(root / path, std::ios::binary) << layer(i, "team-b");
        }
    }
};

void run_program(benchmark::State& state, const std::vector<std::string>& args) {
    static BigWorkingCopy wc;
    cv::testing::CliOptions base;
    base.env = wc.home.env();
    base.env["CORVALCTL_SERVER"] = "http://127.0.0.1:9";
    base.env["CORVALCTL_TOKEN"] = "crv_bench";
    base.cwd = wc.root;
    base.args = args;
    for (auto _ : state) {
        const cv::testing::CliResult r = cv::testing::run_cli(CORVALCTL_BIN, base);
        if (r.status != 0) state.SkipWithError(r.err.c_str());
        benchmark::DoNotOptimize(r.out.size());
    }
}

void BM_Status10kFiles(benchmark::State& state) {
    run_program(state, {"status"});
}
BENCHMARK(BM_Status10kFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_Diff10kFiles(benchmark::State& state) {
    run_program(state, {"diff"});
}
BENCHMARK(BM_Diff10kFiles)->Unit(benchmark::kMillisecond)->Iterations(5);

// 100,000 lines; every `every`-th line from `from` on edited with `mark`.
std::string big_text(int n, int every, int from, std::string_view mark) {
    std::string out;
    out.reserve(static_cast<std::size_t>(n) * 32);
    for (int i = 0; i < n; ++i) {
        out += "option_" + std::to_string(i) + " = \"value\"";
        if (every > 0 && i >= from && (i - from) % every == 0) out += mark;
        out += '\n';
    }
    return out;
}

void BM_Merge3VersusGit(benchmark::State& state) {
    const int n = 100000;
    const std::string base = big_text(n, 0, 0, "");
    const std::string ours = big_text(n, 500, 0, " # ours");
    const std::string theirs = big_text(n, 500, 250, " # theirs");
    using clock = std::chrono::steady_clock;
    double ours_seconds = 0;
    for (auto _ : state) {
        const auto t0 = clock::now();
        const cv::commands::LineMerge m =
            cv::commands::merge_lines3(base, ours, theirs, "working copy", "r2");
        ours_seconds += std::chrono::duration<double>(clock::now() - t0).count();
        if (m.conflicts != 0) state.SkipWithError("unexpected conflicts");
        benchmark::DoNotOptimize(m.text.size());
    }
    // git merge-file on the same three texts, the same number of times.
    TempHome home;
    const fs::path b = home.write_file("base", base), o = home.write_file("ours", ours),
                   t = home.write_file("theirs", theirs);
    cv::testing::CliOptions git;
    git.args = {"merge-file", "-p", o.string(), b.string(), t.string()};
    git.env = home.env();
    double git_seconds = 0;
    for (benchmark::IterationCount i = 0; i < state.iterations(); ++i) {
        const auto t0 = clock::now();
        const cv::testing::CliResult r = cv::testing::run_cli("/usr/bin/git", git);
        git_seconds += std::chrono::duration<double>(clock::now() - t0).count();
        benchmark::DoNotOptimize(r.out.size());
    }
    const double iters = static_cast<double>(state.iterations());
    state.counters["merge_ms"] = 1000 * ours_seconds / iters;
    state.counters["git_merge_file_ms"] = 1000 * git_seconds / iters;
    state.counters["ratio"] = git_seconds > 0 ? ours_seconds / git_seconds : 0;
}
BENCHMARK(BM_Merge3VersusGit)->Unit(benchmark::kMillisecond)->Iterations(5);

void BM_UnpackAndWrite10kFiles(benchmark::State& state) {
    std::vector<cv::testing::TarEntry> entries;
    for (const auto& [path, text] : revision_files(10000)) entries.push_back({path, text});
    const std::string archive = cv::testing::make_tar_gz(entries);
    for (auto _ : state) {
        TempHome home;
        cv::core::UniqueFd file = cv::core::scratch_file();
        if (cv::core::write_all(file.get(), archive) != 0) state.SkipWithError("scratch file");
        const cv::commands::RevisionArchive files(std::move(file));
        cv::commands::write_working_copy({home.path() / "wc"}, 1, files);
    }
    state.counters["archive_kb"] = static_cast<double>(archive.size()) / 1024;
}
BENCHMARK(BM_UnpackAndWrite10kFiles)->Unit(benchmark::kMillisecond)->Iterations(3);

// A revision archive of 10,000 small layer files in 100 folders, as a server sends one.
std::string revision_archive_10k() {
    std::vector<cv::testing::TarEntry> entries;
    for (int i = 0; i < 10000; ++i) {
        entries.push_back(
            {"layers/group-" + std::to_string(i % 100) + "/layer-" + std::to_string(i) + ".toml",
             layer(i, "team-a")});
    }
    return cv::testing::make_tar_gz(entries);
}

// The archive in a file without a name, as a download leaves it, read from its start.
cv::core::UniqueFd archive_file(const std::string& archive) {
    cv::core::UniqueFd file = cv::core::scratch_file();
    if (cv::core::write_all(file.get(), archive) != 0 || ::lseek(file.get(), 0, SEEK_SET) != 0)
        throw std::runtime_error("scratch file");
    return file;
}

// The archive unpacked, read from its file in pieces, as a rebase unpacks a revision.
void BM_Unpack10kFiles(benchmark::State& state) {
    std::vector<cv::testing::TarEntry> entries;
    for (const auto& [path, text] : revision_files(10000)) entries.push_back({path, text});
    const std::string archive = cv::testing::make_tar_gz(entries);
    for (auto _ : state) {
        state.PauseTiming();
        const cv::core::UniqueFd file = archive_file(archive);
        state.ResumeTiming();
        benchmark::DoNotOptimize(cv::commands::unpack_snapshot_file(file.get()).size());
    }
}
BENCHMARK(BM_Unpack10kFiles)->Unit(benchmark::kMillisecond);

// What a pull does first with a downloaded revision: the archive checked whole, its texts kept
// (`keep` 1) or, past the keep limit, known by their paths only (`keep` 0).
void BM_RevisionArchive10kFiles(benchmark::State& state) {
    const std::string archive = revision_archive_10k();
    const std::size_t keep = state.range(0) != 0 ? cv::commands::kKeptArchiveTexts : 0;
    for (auto _ : state) {
        state.PauseTiming();
        cv::core::UniqueFd file = archive_file(archive);
        state.ResumeTiming();
        const cv::commands::RevisionArchive files(std::move(file), keep);
        benchmark::DoNotOptimize(files.paths().size());
    }
}
BENCHMARK(BM_RevisionArchive10kFiles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

// Counts what a feed hands over.
class CountingSink final : public cv::commands::TextSink {
  public:
    void begin(const std::string&) override { ++files; }
    void append(std::string_view bytes) override { bytes_ += bytes.size(); }
    void end() override {}
    std::size_t files = 0;
    std::size_t bytes_ = 0;
};

// The texts of a checked archive handed over: from memory (`keep` 1) or read again (`keep` 0).
void BM_RevisionArchiveFeed10kFiles(benchmark::State& state) {
    const std::size_t keep = state.range(0) != 0 ? cv::commands::kKeptArchiveTexts : 0;
    const cv::commands::RevisionArchive files(archive_file(revision_archive_10k()), keep);
    for (auto _ : state) {
        CountingSink sink;
        files.feed(sink);
        if (sink.files != 10000) state.SkipWithError("files missing");
        benchmark::DoNotOptimize(sink.bytes_);
    }
}
BENCHMARK(BM_RevisionArchiveFeed10kFiles)->Arg(1)->Arg(0)->Unit(benchmark::kMillisecond);

}  // namespace

BENCHMARK_MAIN();
