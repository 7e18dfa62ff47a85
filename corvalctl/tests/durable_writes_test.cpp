// Every file a command reports as written is on the disk by then: after each rename that puts a file
// in place, and each folder made for one, the folder holding the new name is synced before the
// program exits, as the system calls of the run under strace show.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <optional>
#include <regex>
#include <string>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/program.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "testing/strace.hpp"

namespace cv::e2e::durable_writes {
namespace {

using cv::testing::kStrace;

// One system call of the log that changed or synced a folder's names.
struct Call {
    std::string name;  // "rename", "mkdir" or "sync"
    fs::path folder;   // the folder whose names changed, or that was synced
    std::string what;  // the log line
};

// The folder a path argument of a call names: "N</path>" (strace -y) for a descriptor, AT_FDCWD
// for the working folder `cwd`.
fs::path folder_of_fd(const std::string& arg, const fs::path& cwd) {
    if (arg == "AT_FDCWD") return cwd;
    const std::size_t open = arg.find('<');
    return open == std::string::npos ? fs::path() : fs::path(arg.substr(open + 1, arg.size() - open - 2));
}

// Where the name `name` (relative to `dir`) lies: its folder.
fs::path parent_of(const fs::path& dir, const std::string& name) {
    const fs::path full = fs::path(name).is_absolute() ? fs::path(name) : dir / name;
    return full.lexically_normal().parent_path();
}

// The successful renames, folder creations and syncs of a log written by `strace -f -y -s 4096`.
std::vector<Call> read_calls(const fs::path& log, const fs::path& cwd) {
    static const std::regex rename_re(
        R"re(renameat2?\(([^,]+), "[^"]*", ([^,]+), "([^"]*)"(, [A-Z_|]+)?\)\s+= 0)re");
    static const std::regex rename_plain_re(R"re(\brename\("[^"]*", "([^"]*)"\)\s+= 0)re");
    static const std::regex mkdirat_re(R"re(mkdirat\(([^,]+), "([^"]*)", [0-7]+\)\s+= 0)re");
    static const std::regex mkdir_re(R"re(\bmkdir\("([^"]*)", [0-7]+\)\s+= 0)re");
    static const std::regex sync_all_re(R"re(\bsync\(\)\s+= 0)re");
    static const std::regex sync_re(R"re(\b(fsync|fdatasync)\((\d+<[^>]*>)\)\s+= 0)re");
    std::vector<Call> calls;
    std::ifstream in(log);
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, rename_re)) {
            calls.push_back({"rename", parent_of(folder_of_fd(m[2], cwd), m[3]), line});
        } else if (std::regex_search(line, m, rename_plain_re)) {
            calls.push_back({"rename", parent_of(cwd, m[1]), line});
        } else if (std::regex_search(line, m, mkdirat_re)) {
            calls.push_back({"mkdir", parent_of(folder_of_fd(m[1], cwd), m[2]), line});
        } else if (std::regex_search(line, m, mkdir_re)) {
            calls.push_back({"mkdir", parent_of(cwd, m[1]), line});
        } else if (std::regex_search(line, m, sync_re)) {
            calls.push_back({"sync", folder_of_fd(m[2], cwd).lexically_normal(), line});
        } else if (std::regex_search(line, sync_all_re)) {
            calls.push_back({"sync", fs::path("/"), line});  // every folder
        }
    }
    return calls;
}

// The renames and folder creations of `calls` that no later sync of their folder follows.
std::vector<std::string> unsynced(const std::vector<Call>& calls) {
    std::vector<std::string> out;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        if (calls[i].name == "sync") continue;
        bool synced = false;
        for (std::size_t j = i + 1; j < calls.size() && !synced; ++j) {
            synced = calls[j].name == "sync" &&
                     (calls[j].folder == calls[i].folder || calls[j].folder == fs::path("/"));
        }
        if (!synced) out.push_back(calls[i].what);
    }
    return out;
}

class DurableWrites : public ServerCliTest {
  protected:
    fs::path log = home.path() / "strace.log";

    void SetUp() override {
        if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
        server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Ada"})"));
    }

    // `args` run under strace (with `input` on standard input, the fake server's context in the
    // environment when `with_server`); asserts exit 0, then returns the changes of folders it made.
    std::vector<Call> traced(V args, const std::string& input = {}, bool with_server = false) {
        CliOptions o = with_server
                           ? cv::testing::server_cli_options(home, server.base_url(), args, "crv_test")
                           : CliOptions{};
        if (!with_server) {
            o.args = std::move(args);
            o.env = home.env();
        }
        o.input = input;
        o.cwd = home.path();
        const CliResult r = cv::testing::run_cli(
            kStrace, cv::testing::under_strace(kProgram, o,
                                               {"-y", "-s", "4096", "-e",
                                                "trace=rename,renameat,renameat2,mkdir,mkdirat,fsync,"
                                                "fdatasync,sync",
                                                "--seccomp-bpf"},
                                               log));
        EXPECT_EQ(r.status, 0) << r.err;
        return read_calls(log, home.path());
    }

    // Asserts that `calls` put `file` in place and that every change of a folder was synced after it.
    void expect_durable(const std::vector<Call>& calls, const fs::path& file) {
        bool renamed = false;
        for (const Call& c : calls)
            renamed = renamed || (c.name == "rename" && c.folder == file.parent_path());
        EXPECT_TRUE(renamed) << "no rename into " << file.parent_path();
        std::string all;
        for (const Call& c : calls) all += c.what + "\n";
        EXPECT_EQ(unsynced(calls), std::vector<std::string>{}) << all;
    }
};

// The first login makes the configuration's folders and the file; a later one replaces the file;
// `context use` rewrites it. Each is on the disk at exit 0.
TEST_F(DurableWrites, LoginAndContextUse) {
    const fs::path config = home.config_file();
    ASSERT_FALSE(fs::exists(config.parent_path()));
    std::vector<Call> calls = traced({"login", "--server", server.base_url(), "--name", "a"}, "crv_1\n");
    expect_durable(calls, config);
    bool made_folder = false;
    for (const Call& c : calls) made_folder = made_folder || c.name == "mkdir";
    EXPECT_TRUE(made_folder) << "the first login made no folder";

    expect_durable(traced({"login", "--server", server.base_url(), "--name", "b"}, "crv_2\n"), config);
    expect_durable(traced({"context", "use", "a"}), config);
    EXPECT_NE(read_whole_file(config).find("current = \"a\""), std::string::npos);
}

// `agent enroll --root` writes the bootstrap, the service environment and the drop-in, in folders it
// makes, and replaces an existing environment file: all of it on the disk at exit 0.
TEST_F(DurableWrites, EnrolmentUnderARoot) {
    server.route("POST", "/agent/v1/vector/enroll",
                 Reply::json(200, R"({"bootstrap":"[api]\n","instance_id":"i-v"})"));
    const V enroll = {"agent",      "enroll", "vector", "--token", "crv_enr",
                      "--hostname", "web-1",  "--root", "stage"};
    std::vector<Call> calls = traced(enroll, {}, true);
    expect_durable(calls, home.path() / "stage/etc/vector/corvalith.toml");
    expect_durable(calls, home.path() / "stage/etc/systemd/system/vector.service.d/corvalith.conf");
    // Again: the environment file exists now and is replaced.
    calls = traced(enroll, {}, true);
    expect_durable(calls, home.path() / "stage/etc/default/vector");
}

}  // namespace
}  // namespace cv::e2e::durable_writes
