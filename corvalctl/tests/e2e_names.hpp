// The names the end-to-end tests use all the time, declared once in `cv::e2e`: a test file whose
// namespace lies inside it (`namespace cv::e2e::my_test`) sees them without declaring them again.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"

namespace cv::e2e {

namespace fs = std::filesystem;
using cv::testing::CliOptions;
using cv::testing::CliProcess;
using cv::testing::CliResult;
using cv::testing::EnvVars;
using cv::testing::FakeServer;
using cv::testing::mode_of;
using cv::testing::read_whole_file;
using cv::testing::Reply;
using cv::testing::TempHome;
using nlohmann::json;
// The arguments of one run.
using V = std::vector<std::string>;

}  // namespace cv::e2e
