// What the end-to-end tests of the command groups share: a temporary home, the fake management
// server, the program run against it with a context from the environment, and the requests the
// server saw.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e {

// The program's wait between the polls of `rollout wait` and of a server operation (2 s) made short,
// for tests that follow such a wait through several polls.
inline const cv::testing::EnvVars kQuickPolls{{"CORVALCTL_POLL_INTERVAL_MS", "10"}};

class ServerCliTest : public ::testing::Test {
  protected:
    cv::testing::TempHome home;
    cv::testing::FakeServer server;

    cv::testing::CliResult run(std::vector<std::string> args, cv::testing::EnvVars extra = {}) {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        for (auto& [k, v] : extra) o.env[k] = v;
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }

    // The same command in json output mode.
    cv::testing::CliResult run_json(std::vector<std::string> args, cv::testing::EnvVars extra = {}) {
        args.insert(args.begin(), {"-o", "json"});
        return run(std::move(args), std::move(extra));
    }

    // "METHOD target" of every request received, in order.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // The body of the last request, as JSON (null when there is none or it is empty).
    nlohmann::json last_body() const {
        const auto requests = server.requests();
        if (requests.empty() || requests.back().body.empty()) return nullptr;
        return nlohmann::json::parse(requests.back().body);
    }
};

}  // namespace cv::e2e
