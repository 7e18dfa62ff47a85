// A test fixture for the access administration commands: a temporary home, the fake management
// server, and the program run against it through the environment overrides.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::admin_test {

using cv::testing::CliResult;
using cv::testing::RecordedRequest;
using cv::testing::Reply;
using nlohmann::json;

class AdminTest : public cv::e2e::ServerCliTest {
  protected:
    // A reply listing `items`, with a following cursor when `next` is not empty.
    static Reply page(json items, const std::string& next = {}) {
        json body{{"items", std::move(items)}, {"next_cursor", next.empty() ? json(nullptr) : json(next)}};
        return Reply::json(200, body.dump());
    }
};

inline constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace cv::admin_test
