// The fixture of the end-to-end tests of `connection`, `inventory`, `targets` and `connector`: the
// shared one, with standard input and a standard output that cannot be written.
#pragma once

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::connection_test {

using cv::testing::CliResult;
using cv::testing::Reply;
using nlohmann::json;
using V = std::vector<std::string>;

class ConnectionTest : public cv::e2e::ServerCliTest {
  protected:
    CliResult run_with_input(V args, std::string input) {
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.input = std::move(input);
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }

    // The program with its standard output on /dev/full, where every write fails.
    CliResult run_to_full_disk(V args) {
        args.insert(args.begin(), {"-c", "exec \"$0\" \"$@\" >/dev/full", CORVALCTL_BIN});
        auto o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        return cv::testing::run_cli("/bin/sh", std::move(o));
    }

    // The headers of the last request.
    cv::testing::RecordedRequest last_request() const {
        const auto requests = server.requests();
        return requests.empty() ? cv::testing::RecordedRequest{} : requests.back();
    }
};

}  // namespace cv::connection_test
