// The program under test and a plain run of it in a temporary home, shared by the end-to-end tests.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <memory>
#include <string>
#include <utility>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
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

// Runs of the program against a fake server, in the folder `wc` of a temporary home (made on the
// first run), with a token set.
class WorkingCopyRuns : public ::testing::Test {
  protected:
    cv::testing::TempHome home;
    cv::testing::FakeServer server;
    std::filesystem::path wc = home.path() / "wc";

    cv::testing::CliOptions options(std::vector<std::string> args) {
        cv::testing::CliOptions o;
        o.args = std::move(args);
        o.env = home.env();
        o.env["CORVALCTL_SERVER"] = server.base_url();
        o.env["CORVALCTL_TOKEN"] = "crv_t";
        o.cwd = wc;
        std::filesystem::create_directories(wc);
        return o;
    }
    cv::testing::CliResult run(std::vector<std::string> args) {
        return cv::testing::run_cli(kProgram, options(std::move(args)));
    }
    std::unique_ptr<cv::testing::CliProcess> start(std::vector<std::string> args) {
        return std::make_unique<cv::testing::CliProcess>(kProgram, options(std::move(args)));
    }
};

}  // namespace cv::e2e
