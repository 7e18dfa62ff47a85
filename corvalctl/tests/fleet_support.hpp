// The fixture of the fleet commands' end-to-end tests: the shared one, with agents of a host.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::fleet_test {

using cv::testing::CliResult;
using cv::testing::FakeServer;
using cv::testing::Reply;
using nlohmann::json;

class FleetTest : public cv::e2e::ServerCliTest {
  protected:
    // GET "/api/v1/hosts/{segment}" answers with these agents.
    void host_agents(const std::string& segment, json agents) {
        server.route("GET", "/api/v1/hosts/" + segment,
                     Reply::json(200, json{{"agents", std::move(agents)}}.dump()));
    }
};

}  // namespace cv::fleet_test
