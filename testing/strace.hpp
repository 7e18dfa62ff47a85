// The program run under strace, for tests that fail, delay or watch chosen system calls of it.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "testing/cli_runner.hpp"

namespace cv::testing {

inline const std::filesystem::path kStrace = "/usr/bin/strace";

// Why strace cannot fail a chosen system call of a child here (it is not installed, or may not
// trace), or empty when it can.
std::string strace_unavailable();

// `o` made into a run of `program` under strace (started as `kStrace`): its children followed,
// strace's own messages off, its log written to `log`, `strace_args` (what to trace or inject)
// before the program and `o.args` after it.
CliOptions under_strace(const std::filesystem::path& program, CliOptions o,
                        std::vector<std::string> strace_args, const std::filesystem::path& log = "/dev/null");

}  // namespace cv::testing
