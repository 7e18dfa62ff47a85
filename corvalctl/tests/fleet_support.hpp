// What the end-to-end tests of the fleet commands share: the program run against the fake server
// with a context from the environment, and the requests the server saw.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"

namespace cv::fleet_test {

using cv::testing::CliResult;
using cv::testing::FakeServer;
using cv::testing::Reply;
using nlohmann::json;

class FleetTest : public ::testing::Test {
  protected:
    cv::testing::TempHome home;
    FakeServer server;

    CliResult run(std::vector<std::string> args, cv::testing::EnvVars extra = {}) {
        cv::testing::CliOptions o;
        o.args = std::move(args);
        o.env = home.env();
        o.env["CORVALCTL_SERVER"] = server.base_url();
        o.env["CORVALCTL_TOKEN"] = "crv_test";
        for (auto& [k, v] : extra) o.env[k] = v;
        o.cwd = home.path();
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }

    // "METHOD target" of every request received, in order.
    std::vector<std::string> seen() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // The body of the last request, as JSON (null when empty).
    json last_body() const {
        const auto requests = server.requests();
        if (requests.empty() || requests.back().body.empty()) return nullptr;
        return json::parse(requests.back().body);
    }

    // GET "/api/v1/hosts/{segment}" answers with these agents.
    void host_agents(const std::string& segment, json agents) {
        server.route("GET", "/api/v1/hosts/" + segment,
                     Reply::json(200, json{{"agents", std::move(agents)}}.dump()));
    }
};

}  // namespace cv::fleet_test
