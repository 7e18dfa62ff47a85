// Where a run keeps what it writes for later, end to end through the program: the configuration and
// the plug-in cache only in the user's own folders (never in the folder the run starts in through an
// empty or relative XDG variable), and every folder and file made with the permissions meant for it
// whatever the umask.
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <string>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "cv-wasm/sandbox.hpp"
#include "testing/umask_scope.hpp"

namespace cv::e2e::local_places_test {
namespace {

using cv::testing::UmaskScope;

// The relative (or empty) values an XDG variable may be set to, and the folder below the working
// folder that each names.
const std::pair<std::string, std::string> kRelativeXdg[] = {{"", ""}, {".", ""}, {"rel", "rel/"}};

class LocalPlacesTest : public ServerCliTest {
  protected:
    fs::path work = home.path() / "work";  // where the runs start: another user could write here

    void SetUp() override { fs::create_directories(work); }

    CliResult run_in(const fs::path& cwd, V args, const EnvVars& env, std::string input = {}) {
        CliOptions o;
        o.args = std::move(args);
        o.env = home.env();
        for (const auto& [k, v] : env) o.env[k] = v;
        o.cwd = cwd;
        o.input = std::move(input);
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }
};

TEST_F(LocalPlacesTest, AnEmptyOrRelativeXdgConfigHomeNeverTakesTheConfigurationFromTheWorkingFolder) {
    FakeServer planted;
    planted.route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, R"({"items":[]})"));
    server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Ada"})"));
    const std::string planted_text =
        "current = \"p\"\n\n[contexts.p]\nserver = \"" + planted.base_url() + "\"\ntoken = \"crv_planted\"\n";
    for (const auto& [value, below] : kRelativeXdg) {
        SCOPED_TRACE("XDG_CONFIG_HOME=\"" + value + "\"");
        const fs::path planted_file = work / below / "corvalctl/config.toml";
        home.write_file(fs::relative(planted_file, home.path()), planted_text);

        // The token of the environment never goes to the server the planted file names.
        const CliResult r =
            run_in(work, {"hosts"}, {{"XDG_CONFIG_HOME", value}, {"CORVALCTL_TOKEN", "crv_mine"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: no server: run `corvalctl login --server URL`, or set CORVALCTL_SERVER\n");
        EXPECT_EQ(planted.request_count(), 0u);

        // `login` keeps the token in the home folder, never in the working folder.
        const CliResult login = run_in(work, {"login", "--server", server.base_url()},
                                       {{"XDG_CONFIG_HOME", value}}, "crv_mine\n");
        EXPECT_EQ(login.status, 0) << login.err;
        EXPECT_EQ(read_whole_file(planted_file), planted_text);
        EXPECT_NE(read_whole_file(home.config_file()).find("crv_mine"), std::string::npos);
        fs::remove(home.config_file());
    }
}

TEST_F(LocalPlacesTest, AnEmptyOrRelativeXdgCacheHomeNeverRunsAModuleFromTheWorkingFolder) {
    // A module planted where a relative cache would be, with its index; the server cannot be reached,
    // so a run would fall back on it.
    const std::string planted_module = "planted module";
    const std::string hash = wasm::module_id_of({reinterpret_cast<const std::uint8_t*>(planted_module.data()),
                                                 planted_module.size()})
                                 .hex();
    home.write_file("work/prog.vrl", ".");
    home.write_file("work/events.json", "[]");
    const EnvVars offline = {
        {"CORVALCTL_SERVER", "http://127.0.0.1:" + std::to_string(cv::testing::unused_loopback_port())},
        {"CORVALCTL_TOKEN", "crv_mine"}};
    for (const auto& [value, below] : kRelativeXdg) {
        SCOPED_TRACE("XDG_CACHE_HOME=\"" + value + "\"");
        const fs::path planted = work / below / "corvalctl/wasm";
        home.write_file(fs::relative(planted / "vector-0.40.0-vrl.sha256", home.path()), hash + "\n");
        home.write_file(fs::relative(planted / (hash + ".wasm"), home.path()), planted_module);
        EnvVars env = offline;
        env["XDG_CACHE_HOME"] = value;
        const CliResult r =
            run_in(work, {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"}, env);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err.find("cached module"), std::string::npos) << r.err;
        EXPECT_TRUE(r.err.starts_with("error: GET ")) << r.err;
    }
}

TEST_F(LocalPlacesTest, FoldersAndFilesHaveTheirModesWhateverTheUmask) {
    server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Ada"})"));
    server.route("POST", "/agent/v1/vector/enroll",
                 Reply::json(200, R"({"bootstrap":"[api]\n","instance_id":"i"})"));
    Reply module = Reply::text(200, "not a module");
    module.content_type = "application/wasm";
    server.route("GET", "/api/v1/catalog/vector/0.40.0/wasm/vrl", module);
    home.write_file("prog.vrl", ".");
    home.write_file("events.json", "[]");
    server.route("GET", "/api/v1/test-runs/r1",
                 Reply::json(200, R"({"id":"r1","evidence":[{"idx":7,"kind":"frame","media_type":"image/png"},
                                                            {"idx":3,"kind":"trace"}]})"));
    server.route("GET", "/api/v1/test-runs/r1/evidence/7", Reply::text(200, "png"));
    server.route("GET", "/api/v1/test-runs/r1/evidence/3", Reply::text(200, "trace"));
    server.route("GET", "/api/v1/suite-runs/s1",
                 Reply::json(200, R"({"id":"s1","state":"finished","result":"failed",
                                      "cases":[{"test":"web","result":"failed","test_run":"r1"}]})"));

    for (const mode_t mask : {mode_t{0}, mode_t{022}, mode_t{077}}) {
        SCOPED_TRACE("umask " + std::to_string(mask));
        const UmaskScope scope(mask);

        // The configuration and its folders: the user's alone.
        const CliResult login =
            run_in(home.path(), {"login", "--server", server.base_url()}, {}, "crv_mine\n");
        ASSERT_EQ(login.status, 0) << login.err;
        EXPECT_EQ(mode_of(home.path() / ".config"), 0700u);
        EXPECT_EQ(mode_of(home.path() / ".config/corvalctl"), 0700u);
        EXPECT_EQ(mode_of(home.config_file()), 0600u);

        // An agent's files, and the service manager's drop-in in folders only their owner may change.
        const CliResult enroll = run(
            {"agent", "enroll", "vector", "--token", "crv_enr", "--hostname", "web-1", "--root", "stage"});
        ASSERT_EQ(enroll.status, 0) << enroll.err;
        const fs::path stage = home.path() / "stage";
        for (const char* folder : {"etc", "etc/vector", "etc/default", "etc/systemd", "etc/systemd/system",
                                   "etc/systemd/system/vector.service.d"}) {
            EXPECT_EQ(mode_of(stage / folder), 0755u) << folder;
        }
        for (const char* file : {"etc/vector/corvalith.toml", "etc/default/vector"}) {
            EXPECT_EQ(mode_of(stage / file), 0640u) << file;
        }
        EXPECT_EQ(mode_of(stage / "etc/systemd/system/vector.service.d/corvalith.conf"), 0644u);

        // The plug-in cache: what it holds is run, so it is the user's alone.
        const CliResult vrl =
            run({"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"});
        EXPECT_NE(vrl.status, 0);
        const fs::path cache = home.path() / ".cache";
        for (const fs::path& folder : {cache, cache / "corvalctl", cache / "corvalctl/wasm"}) {
            EXPECT_EQ(mode_of(folder), 0700u) << folder;
        }
        int files = 0;
        for (const auto& entry : fs::directory_iterator(cache / "corvalctl/wasm")) {
            if (!entry.is_regular_file()) continue;
            ++files;
            EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
        }
        EXPECT_EQ(files, 2);  // the module and its index

        // Evidence: what a test saw, the user's alone.
        ASSERT_EQ(run({"test", "run-show", "r1", "--evidence", "ev"}).status, 0);
        ASSERT_EQ(run({"suite", "run-show", "s1", "--evidence", "suite-ev"}).status, 0);
        for (const char* folder : {"ev", "suite-ev", "suite-ev/web"}) {
            EXPECT_EQ(mode_of(home.path() / folder), 0700u) << folder;
        }
        for (const char* folder : {"ev", "suite-ev"}) {
            int evidence = 0;
            for (const auto& entry : fs::recursive_directory_iterator(home.path() / folder)) {
                if (!entry.is_regular_file()) continue;
                ++evidence;
                EXPECT_EQ(mode_of(entry.path()), 0600u) << entry.path();
            }
            EXPECT_EQ(evidence, 2) << folder;
        }

        for (const char* made : {".config", "stage", ".cache", "ev", "suite-ev"})
            fs::remove_all(home.path() / made);
    }

    // A cache folder left open by an earlier run is made private again.
    fs::create_directories(home.path() / ".cache/corvalctl/wasm");
    fs::permissions(home.path() / ".cache/corvalctl/wasm", fs::perms::all);
    run({"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"});
    EXPECT_EQ(mode_of(home.path() / ".cache/corvalctl/wasm"), 0700u);
}

}  // namespace
}  // namespace cv::e2e::local_places_test
