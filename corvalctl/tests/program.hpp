// The program under test and a plain run of it in a temporary home, shared by the end-to-end tests.
#pragma once

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/tar_gz.hpp"
#include "testing/temp_home.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e {

// Spec files by their path in the working copy.
using SpecFiles = std::map<std::string, std::string>;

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

// Runs the bash command `script` in `home` (its environment, `extra` added, and its folder), where
// "$0" is the program; standard input is empty (a script gives its own). A run not ended after
// `limit` is killed (its status then tells the signal), so a run that waits where it must not fails
// the test, never hangs it.
inline cv::testing::CliResult corvalctl_in_bash(const cv::testing::TempHome& home, const std::string& script,
                                                cv::testing::EnvVars extra = {},
                                                std::chrono::seconds limit = std::chrono::seconds(20)) {
    cv::testing::CliOptions o;
    o.args = {"-c", script, kProgram.native()};
    o.env = home.env();
    for (auto& [k, v] : extra) o.env[k] = v;
    o.cwd = home.path();
    cv::testing::CliProcess run("/bin/bash", std::move(o));
    const auto deadline = std::chrono::steady_clock::now() + limit;
    while (!run.ended() && std::chrono::steady_clock::now() < deadline)
        std::this_thread::sleep_for(std::chrono::milliseconds(10));
    if (!run.ended()) run.send_signal(SIGKILL);
    return run.finish();
}

// `count` files of revision `rev`, every one different from the other revisions'.
inline SpecFiles revision_files(int rev, int count) {
    SpecFiles out;
    for (int i = 0; i < count; ++i)
        out.emplace(fmt::format("layers/f{:04}.toml", i), fmt::format("# r{}\nf = {}\n", rev, i));
    return out;
}

// Every file and link below the working copy `dir` with its bytes; the lock file aside (it stays,
// as a lock must) and folders left out (one emptied by a change stays when removing it fails).
inline SpecFiles working_copy_files(const std::filesystem::path& dir) {
    return cv::testing::list_tree(
        dir, {.folders = false, .left_out = {".corvalith/lock", ".corvalith/stat-cache"}});
}

// The fault injector (testing/fault_shim.c), preloaded into the program under test.
inline const std::filesystem::path kFaultShim = CV_FAULT_SHIM;

#if defined(__SANITIZE_ADDRESS__)
#define CV_E2E_ADDRESS_SANITIZER 1
#elif defined(__has_feature)
#if __has_feature(address_sanitizer)
#define CV_E2E_ADDRESS_SANITIZER 1
#endif
#endif

// Why the fault injector cannot be preloaded here, or empty when it can.
inline std::string fault_shim_unavailable() {
#ifdef CV_E2E_ADDRESS_SANITIZER
    return "the fault injector is preloaded, which AddressSanitizer does not allow";
#else
    return {};
#endif
}

// What the fault injector does to one run: it fails (or kills the run at) the `at`-th of the calls
// on a path below its root, counting only the calls named in `calls` (all when empty) on a path that
// contains `name` (any when empty); 0 fails none.
struct Fault {
    long at = 0;
    bool kill = false;
    std::string calls;
    std::string name;
    std::string error = "EIO";     // ENOSPC, EIO, EINTR, EDQUOT, ENOMEM or EMFILE
    bool on = false;               // every such call from `at` on fails
    bool looks = false;            // every look (an open for reading, a stat) at a path holding `name` fails
    std::filesystem::path report;  // where it writes how many calls counted, when given
    // Where given, the run makes this file right before the `pause_at`-th call of `pause_calls` on
    // `pause_name` (any call, any name when empty; opens for reading count with `pause_reads`) and
    // waits there until the file is removed.
    std::filesystem::path pause;
    long pause_at = 1;
    std::string pause_calls;
    std::string pause_name;
    bool pause_reads = false;
};

// `o` with the fault injector preloaded, doing `f` to the calls below `root`.
inline cv::testing::CliOptions with_fault(cv::testing::CliOptions o, const std::filesystem::path& root,
                                          const Fault& f) {
    o.env["LD_PRELOAD"] = kFaultShim.string();
    o.env["CV_FAULT_ROOT"] = root.string();
    o.env["CV_FAULT_AT"] = std::to_string(f.at);
    o.env["CV_FAULT_ERRNO"] = f.error;
    o.env["CV_FAULT_CALLS"] = f.calls;
    o.env["CV_FAULT_NAME"] = f.name;
    if (f.kill) o.env["CV_FAULT_KILL"] = "1";
    if (f.on) o.env["CV_FAULT_ON"] = "1";
    if (f.looks) o.env["CV_FAULT_LOOKS"] = "1";
    if (!f.report.empty()) o.env["CV_FAULT_REPORT"] = f.report.string();
    if (!f.pause.empty()) {
        o.env["CV_FAULT_PAUSE"] = f.pause.string();
        o.env["CV_FAULT_PAUSE_AT"] = std::to_string(f.pause_at);
        o.env["CV_FAULT_PAUSE_CALLS"] = f.pause_calls;
        o.env["CV_FAULT_PAUSE_NAME"] = f.pause_name;
        if (f.pause_reads) o.env["CV_FAULT_PAUSE_READS"] = "1";
    }
    return o;
}

// Waits, up to `limit`, until a run under the fault injector pauses (it makes the file `pause`):
// true; false once it ended without pausing, or when the limit passed.
inline bool reached_pause(cv::testing::CliProcess& run, const std::filesystem::path& pause,
                          std::chrono::milliseconds limit = std::chrono::seconds(6)) {
    for (std::chrono::milliseconds waited{0}; waited < limit; waited += std::chrono::milliseconds(1)) {
        if (std::filesystem::exists(pause)) return true;
        if (run.ended()) return std::filesystem::exists(pause);
        std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    return std::filesystem::exists(pause);
}

// A command that changes the working copy, and how the working copy and the server are made ready
// for it.
struct Writer {
    std::string name;
    std::function<void()> prepare;  // makes the working copy and serves what the run asks for
    std::vector<std::string> args;
    int status = 0;  // of a whole run
    // A run that stops after the change set is created leaves the working copy as before or with the
    // change set recorded, and the next run goes on with that change set.
    bool goes_on = false;
};

// Runs of the program against a fake server, in the folder `wc` of a temporary home (made on the
// first run), with a token set.
class WorkingCopyRuns : public ::testing::Test {
  protected:
    cv::testing::TempHome home;
    cv::testing::FakeServer server;
    std::filesystem::path wc = home.path() / "wc";

    cv::testing::CliOptions options(std::vector<std::string> args) {
        cv::testing::CliOptions o =
            cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_t");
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
        server.route("GET", "/api/v1/spec/revisions/latest",
                     cv::testing::Reply::json(200, nlohmann::json{{"revision", n}}.dump()));
        server.route("GET", archive_path(n), archive_reply(files, level));
    }
    static std::string archive_path(std::int64_t n) {
        return "/api/v1/spec/revisions/" + std::to_string(n) + "/archive";
    }
    // The archive of a revision holding `files`, gzipped at `level`.
    static cv::testing::Reply archive_reply(const std::map<std::string, std::string>& files, int level = -1) {
        std::vector<cv::testing::TarEntry> entries;
        for (const auto& [p, t] : files) entries.push_back({p, t});
        cv::testing::Reply archive = cv::testing::Reply::json(
            200, cv::testing::gzip_bytes(
                     cv::testing::make_tar_gz(entries, cv::testing::TarFormat::pax, false), level));
        archive.content_type = "application/gzip";
        return archive;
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

    // The writers of a working copy, from `r7` pulled as revision 7 (its layers/a.toml "a = 7\n\nx =
    // 1\n") to `r8`: a first pull of r7, a later pull of r8, a clean and a conflicting rebase onto r8
    // over a local edit of a.toml, a restore of layers/a.toml and routes/r.toml from revision 5 (where
    // only a.toml is served), and an import of two Telegraf files, one replacing a layer the user wrote
    // by hand.
    std::vector<Writer> writers(const SpecFiles& r7, const SpecFiles& r8) {
        // r7 pulled, `edits` made, then what the run needs served.
        const auto pulled_then = [this, r7](SpecFiles edits, std::function<void()> serve_next) {
            return [=, this] {
                pull(7, r7);
                edit(edits);
                serve_next();
            };
        };
        const auto r8_next = [this, r8] { serve(8, r8); };
        const std::filesystem::path telegraf = home.path() / "telegraf";
        return {
            {"first pull", [this, r7] { serve(7, r7); }, {"spec", "pull"}},
            {"later pull", pulled_then({}, r8_next), {"spec", "pull"}},
            {"clean rebase", pulled_then({{"layers/a.toml", "a = 7\n\nx = 'mine'\n"}}, r8_next), {"rebase"}},
            {"conflicting rebase",
             pulled_then({{"layers/a.toml", "a = 'mine'\n\nx = 1\n"}}, r8_next),
             {"rebase"},
             3},
            {"restore",
             pulled_then({{"layers/a.toml", "a = 'mine'\n"}},
                         [this] { serve_file(5, "layers/a.toml", "a = 5\n"); }),
             {"restore", "--revision", "5", "layers/a.toml", "routes/r.toml"}},
            {"import",
             pulled_then({{"layers/imported/t1.toml", "mine = 1\n"}},
                         [this] {
                             for (const char* name : {"t1", "t2"})
                                 home.write_file(
                                     std::filesystem::path("telegraf") / (std::string(name) + ".conf"),
                                     "[[inputs.cpu]]\n");
                         }),
             {"import", "telegraf", telegraf.string()}},
        };
    }

    // A copy of the working copy kept aside, and the working copy put back to it.
    std::filesystem::path pristine() const { return home.path() / "pristine"; }
    void keep_pristine() {
        std::filesystem::remove_all(pristine());
        std::filesystem::copy(wc, pristine(), std::filesystem::copy_options::recursive);
    }
    void reset() {
        std::filesystem::remove_all(wc);
        std::filesystem::copy(pristine(), wc, std::filesystem::copy_options::recursive);
    }
};

}  // namespace cv::e2e
