// A test fixture for the access administration commands: a temporary home, the fake management
// server, and the program run against it through the environment overrides.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/temp_home.hpp"

namespace cv::admin_test {

using cv::testing::CliResult;
using cv::testing::RecordedRequest;
using cv::testing::Reply;
using nlohmann::json;

class AdminTest : public ::testing::Test {
  protected:
    cv::testing::TempHome home;
    cv::testing::FakeServer server;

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

    // The same command in json output mode.
    CliResult run_json(std::vector<std::string> args) {
        args.insert(args.begin(), {"-o", "json"});
        return run(std::move(args));
    }

    // "METHOD target" of every request received, in order.
    std::vector<std::string> sent() const {
        std::vector<std::string> out;
        for (const RecordedRequest& r : server.requests()) out.push_back(r.method + " " + r.target);
        return out;
    }

    // The body of the last request, as JSON.
    json last_body() const {
        const auto all = server.requests();
        return all.empty() ? json() : json::parse(all.back().body);
    }

    // A reply listing `items`, with a following cursor when `next` is not empty.
    static Reply page(json items, const std::string& next = {}) {
        json body{{"items", std::move(items)}, {"next_cursor", next.empty() ? json(nullptr) : json(next)}};
        return Reply::json(200, body.dump());
    }
};

inline constexpr const char* kUuid = "0f8fad5b-d9cb-469f-a165-70867728950e";

}  // namespace cv::admin_test
