// The program under test and a plain run of it in a temporary home, shared by the end-to-end tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/tar_gz.hpp"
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

    // Revision `n`, holding `files`, as the latest: its number and its archive (gzip at `level`, -1
    // the default).
    void serve(std::int64_t n, const std::map<std::string, std::string>& files, int level = -1) {
        std::vector<cv::testing::TarEntry> entries;
        for (const auto& [p, t] : files) entries.push_back({p, t});
        server.route("GET", "/api/v1/spec/revisions/latest",
                     cv::testing::Reply::json(200, nlohmann::json{{"revision", n}}.dump()));
        cv::testing::Reply archive = cv::testing::Reply::json(
            200, cv::testing::gzip_bytes(
                     cv::testing::make_tar_gz(entries, cv::testing::TarFormat::pax, false), level));
        archive.content_type = "application/gzip";
        server.route("GET", "/api/v1/spec/revisions/" + std::to_string(n) + "/archive", archive);
    }

    // Revision `n` served as the latest and pulled into the working copy.
    void pull(std::int64_t n, const std::map<std::string, std::string>& files) {
        serve(n, files);
        const cv::testing::CliResult r = run({"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
    }
    // Files of the working copy written as a user edits them, by path below it.
    void edit(const std::map<std::string, std::string>& edits) {
        for (const auto& [path, text] : edits)
            home.write_file(std::filesystem::relative(wc / path, home.path()), text);
    }
    // The text of `path` at revision `n`, as `restore --revision` asks for it.
    void serve_file(std::int64_t n, const std::string& path, const std::string& text) {
        std::string escaped = path;
        for (std::size_t at = 0; (at = escaped.find('/', at)) != std::string::npos; at += 3)
            escaped.replace(at, 1, "%2F");
        server.route("GET", fmt::format("/api/v1/spec/revisions/{}/files?path={}", n, escaped),
                     cv::testing::Reply::text(200, text));
        server.route("GET", fmt::format("/api/v1/spec/revisions/{}", n),
                     cv::testing::Reply::json(200, nlohmann::json{{"revision", n}}.dump()));
    }

    // A copy of the working copy kept aside, and the working copy put back to it.
    std::filesystem::path pristine() const { return home.path() / "pristine"; }
    void reset() {
        std::filesystem::remove_all(wc);
        std::filesystem::copy(pristine(), wc, std::filesystem::copy_options::recursive);
    }
};

}  // namespace cv::e2e
