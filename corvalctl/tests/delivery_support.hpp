// The fixture of the end-to-end tests of `changeset`, `rollout`, `releases`, `pin` and `secret`:
// the shared one, plus a working copy in the temporary home and runs from inside it.
#pragma once

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::e2e::delivery_test {

using Files = std::vector<std::pair<std::string, std::string>>;

class DeliveryTest : public cv::e2e::ServerCliTest {
  protected:
    fs::path wc = home.path() / "wc";

    // A working copy at `revision` with the base copy `base`, the working files `working` and, when
    // given, the recorded change set (its base.json member).
    void make_working_copy(std::int64_t revision, const Files& base, const Files& working,
                           std::optional<json> change_set = std::nullopt) {
        json info = {{"revision", revision}};
        if (change_set) info["change_set"] = std::move(*change_set);
        write(".corvalith/base.json", info.dump(2) + "\n");
        for (const auto& [path, text] : base) write(".corvalith/base/" + path, text);
        for (const auto& [path, text] : working) write(path, text);
    }

    void write(const std::string& rel, std::string_view text) { home.write_file(fs::path("wc") / rel, text); }

    json base_json() const { return json::parse(cv::testing::read_whole_file(wc / ".corvalith/base.json")); }

    // The options of a run with the working copy as working directory.
    CliOptions options_in_wc(V args, std::string input = {}) {
        CliOptions o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.input = std::move(input);
        fs::create_directories(wc);
        o.cwd = wc;
        return o;
    }

    CliResult run_in_wc(V args, std::string input = {}) {
        return cv::testing::run_cli(CORVALCTL_BIN, options_in_wc(std::move(args), std::move(input)));
    }

    // The body of the request at `index` of the log, as JSON (null when empty).
    json body_at(std::size_t index) const {
        const auto requests = server.requests();
        if (index >= requests.size() || requests[index].body.empty()) return nullptr;
        return json::parse(requests[index].body);
    }

    static Reply ok(const json& body) { return Reply::json(200, body.dump()); }
};

}  // namespace cv::e2e::delivery_test
