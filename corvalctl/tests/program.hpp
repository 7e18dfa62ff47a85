// The program under test and a plain run of it in a temporary home, shared by the end-to-end tests.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/temp_home.hpp"

namespace cv::e2e {

// The program built beside these tests.
inline const std::filesystem::path kProgram = CORVALCTL_BIN;

// Runs `program` with `args` in `home` (its environment, `extra` added, and its folder).
inline cv::testing::CliResult corvalctl(const cv::testing::TempHome& home, std::vector<std::string> args,
                                        cv::testing::EnvVars extra = {},
                                        const std::filesystem::path& program = kProgram) {
    cv::testing::CliOptions o;
    o.args = std::move(args);
    o.env = home.env();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = home.path();
    return cv::testing::run_cli(program, std::move(o));
}

}  // namespace cv::e2e
