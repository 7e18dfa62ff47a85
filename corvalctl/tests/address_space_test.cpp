// Commands under a limit on their address space (`ulimit -v`, as shared login hosts set one): each
// works, or ends with one `error:` line, never with a signal. End to end through the program, started
// by a real shell.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/program.hpp"
#include "corvalctl/tests/test_files.hpp"
#include "testing/tar_gz.hpp"

namespace cv::e2e::address_space_test {
namespace {

// Why the program cannot run under an address-space limit here, or empty when it can.
std::string limit_unavailable() {
#ifdef CV_E2E_ADDRESS_SANITIZER
    return "AddressSanitizer reserves more address space than any limit here";
#else
    return {};
#endif
}

// `args` run by bash in `cwd` under a limit of `kib` KiB of address space (none when negative), with
// the home's environment and `extra`.
CliOptions limited(const TempHome& home, const fs::path& cwd, long kib, const std::string& args,
                   const EnvVars& extra = {}) {
    const std::string limit = kib < 0 ? "unlimited" : std::to_string(kib);
    CliOptions o;
    o.args = {"-c", "ulimit -v " + limit + " && exec \"$0\" " + args, kProgram.native()};
    o.env = home.env();
    for (const auto& [name, value] : extra) o.env[name] = value;
    o.cwd = cwd;
    return o;
}

CliResult run_limited(const TempHome& home, const fs::path& cwd, long kib, const std::string& args) {
    return cv::testing::run_cli("/bin/bash", limited(home, cwd, kib, args));
}

// The readers of a working copy of 5,000 files need about 10 MB: under 100 MB of address space they
// print what they print without a limit.
TEST(AddressSpaceLimit, WorkingCopyReadersRunUnderOneHundredMegabytes) {
    if (const std::string why = limit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempHome home;
    const fs::path wc = home.path() / "wc";
    home.write_file("wc/.corvalith/base.json", "{\"revision\": 7}");
    for (const auto& [path, text] : revision_files(7, 5000)) {
        home.write_file("wc/.corvalith/base/" + path, text);
        home.write_file("wc/" + path, path == "layers/f0042.toml" ? "# r8\nf = 42\n" : text);
    }
    for (const char* args : {"status", "diff"}) {
        SCOPED_TRACE(args);
        const CliResult unlimited = run_limited(home, wc, -1, args);
        ASSERT_EQ(unlimited.status, 0) << unlimited.err;
        EXPECT_NE(unlimited.out.find("layers/f0042.toml"), std::string::npos) << unlimited.out;
        const CliResult r = run_limited(home, wc, 100000, args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, unlimited.out);
    }
}

// Under 30 MB the program starts: it prints its version, or says in one line why it cannot.
TEST(AddressSpaceLimit, VersionUnderThirtyMegabytesPrintsOrSaysWhy) {
    if (const std::string why = limit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempHome home;
    const CliResult r = run_limited(home, home.path(), 30000, "--version");
    EXPECT_FALSE(r.signaled) << "status " << r.status;
    if (r.status == 0) {
        EXPECT_TRUE(r.out.starts_with("corvalctl ")) << r.out;
        EXPECT_EQ(r.err, "");
    } else {
        EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
        EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
    }
}

// From the least address space the program starts in up to what a pull takes, a command short of
// memory ends with one `error:` line wherever it runs out: while its command line is read, its
// libraries loaded (the HTTP module's among them) or its work done.
TEST(AddressSpaceLimit, ACommandShortOfMemoryEndsWithOneLine) {
    if (const std::string why = limit_unavailable(); !why.empty()) GTEST_SKIP() << why;
    TempHome home;
    FakeServer server;
    server.route("GET", "/api/v1/hosts", Reply::json(200, R"({"items":[]})"));
    server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, R"({"revision": 7})"));
    Reply archive = Reply::json(200, cv::testing::make_tar_gz({{"layers/a.toml", "a = 1\n"}}));
    archive.content_type = "application/gzip";
    server.route("GET", "/api/v1/spec/revisions/7/archive", archive);
    const EnvVars context{{"CORVALCTL_SERVER", server.base_url()}, {"CORVALCTL_TOKEN", "crv_t"}};
    const fs::path wc = make_working_copy(home, "wc");
    home.write_file("wc/layers/a.toml", "a = 1\n");
    long least = 8000;  // KiB
    while (least < 30000 && run_limited(home, wc, least, "--version").status != 0) least += 1000;
    std::vector<long> limits;
    for (long kib = least; kib <= 400000; kib += kib < 100000 ? 2000 : 20000) limits.push_back(kib);
    // Each command under every limit at once (a run that cannot load the HTTP module tries again
    // twice, a second and a half in all); each pull into a folder of its own.
    for (const std::string command : {"commands", "status", "diff", "hosts", "spec pull"}) {
        std::vector<std::unique_ptr<CliProcess>> runs;
        for (const long kib : limits) {
            const std::string pulled = (home.path() / ("pulled-" + std::to_string(kib))).native();
            const std::string args = command == "spec pull" ? command + " " + pulled : command;
            runs.push_back(std::make_unique<CliProcess>("/bin/bash", limited(home, wc, kib, args, context)));
        }
        for (std::size_t i = 0; i < runs.size(); ++i) {
            SCOPED_TRACE(std::to_string(limits[i]) + " KiB: " + command);
            const CliResult r = runs[i]->finish();
            EXPECT_FALSE(r.signaled) << "status " << r.status;
            if (r.status == 0) continue;
            EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
            EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << "one line: " << r.err;
        }
    }
}

}  // namespace
}  // namespace cv::e2e::address_space_test
