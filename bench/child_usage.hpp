// What a program used when a benchmark runs it as a child: processor time and page faults per run
// and the largest peak resident memory of the runs, taken through `usage_report_main` (a child started
// straight from the benchmark would report the benchmark's own peak), with the machine's load when the
// figures were taken (the machine is shared, so wall time alone says little).
#pragma once

#include <benchmark/benchmark.h>
#include <stdlib.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>

#include "testing/cli_runner.hpp"

namespace cv::bench {

class ChildUsage {
  public:
    // Runs `program` with `options` and adds what it used.
    cv::testing::CliResult run(const std::filesystem::path& program, cv::testing::CliOptions options) {
        const auto report = std::filesystem::temp_directory_path() /
                            ("cv-usage-report-" + std::to_string(::getpid()) + ".txt");
        options.args.insert(options.args.begin(), {report.native(), program.native()});
        cv::testing::CliResult r = cv::testing::run_cli(CV_USAGE_REPORT_BIN, std::move(options));
        std::ifstream in(report);
        double user = 0;
        double system = 0;
        long kib = 0;
        long faults = 0;
        if (!(in >> user >> system >> kib >> faults)) throw std::runtime_error("no usage report: " + r.err);
        std::filesystem::remove(report);
        cpu_s_ += user + system;
        peak_kib_ = std::max(peak_kib_, kib);
        faults_ += faults;
        ++runs_;
        return r;
    }

    double cpu_s() const noexcept { return cpu_s_; }
    long peak_kib() const noexcept { return peak_kib_; }

    // Counters `{prefix}cpu_ms` and `{prefix}faults` (per run), `{prefix}rss_MiB` (the largest peak)
    // and load1.
    void report(benchmark::State& state, const std::string& prefix = "child_") const {
        state.counters[prefix + "cpu_ms"] = runs_ > 0 ? cpu_s_ * 1000.0 / runs_ : 0.0;
        state.counters[prefix + "faults"] = runs_ > 0 ? static_cast<double>(faults_) / runs_ : 0.0;
        state.counters[prefix + "rss_MiB"] = static_cast<double>(peak_kib_) / 1024.0;
        double load[1] = {0};
        if (::getloadavg(load, 1) == 1) state.counters["load1"] = load[0];
    }

  private:
    double cpu_s_ = 0;
    long peak_kib_ = 0;
    long faults_ = 0;
    int runs_ = 0;
};

}  // namespace cv::bench
