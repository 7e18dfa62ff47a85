// What reading one spec file costs in system calls: one open, one look at what it opened, the reads
// of the size it gave and the one that finds the end, one close, and no change of the descriptor's
// flags. Watched through strace on the readers and on a pull that compares the texts it downloads.
#include <gtest/gtest.h>

#include <filesystem>
#include <fstream>
#include <map>
#include <regex>
#include <sstream>
#include <string>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/strace.hpp"

namespace cv::e2e::read_calls {
namespace {

namespace fs = std::filesystem;
using Files = std::map<std::string, std::string>;

// The calls made on one descriptor of a spec file opened for reading, from its open to its close.
struct FileRead {
    std::string path;
    int stats = 0;
    int flag_changes = 0;
    int reads = 0;
    int closes = 0;
};

// The reads of spec files ("*.toml") in an strace log of openat, stat, fcntl, read and close.
std::vector<FileRead> spec_file_reads(const fs::path& log) {
    static const std::regex open_re(R"re(^\d+ +openat\([^,]+, "([^"]*\.toml)", O_RDONLY[^)]*\) = (\d+))re");
    // A call another thread's call interrupts ends its line with " <unfinished ...>".
    static const std::regex on_fd_re(R"re(^\d+ +(newfstatat|fstat|fcntl|read|close)\((\d+)([,) ]))re");
    std::ifstream in(log);
    std::vector<FileRead> done;
    std::map<int, FileRead> open;
    for (std::string line; std::getline(in, line);) {
        std::smatch m;
        if (std::regex_search(line, m, open_re)) {
            // A descriptor of the path only (what a change replaces, held until it is freed) reads nothing.
            if (line.find("O_PATH") == std::string::npos) open[std::stoi(m[2])] = FileRead{m[1], 0, 0, 0, 0};
            continue;
        }
        if (!std::regex_search(line, m, on_fd_re)) continue;
        const auto it = open.find(std::stoi(m[2]));
        if (it == open.end()) continue;
        const std::string call = m[1];
        FileRead& r = it->second;
        // A look at the descriptor itself names no path; its flags may be cut off when another thread's
        // call interrupts the line ("<unfinished ...>").
        if (call == "fstat" || (call == "newfstatat" && line.find(", \"\"") != std::string::npos)) {
            ++r.stats;
        } else if (call == "fcntl") {
            ++r.flag_changes;
        } else if (call == "read") {
            ++r.reads;
        } else if (call == "close") {
            ++r.closes;
            done.push_back(r);
            open.erase(it);
        }
    }
    return done;
}

using ReadCalls = WorkingCopyRuns;

TEST_F(ReadCalls, EachSpecFileIsReadInOneOpenOneLookItsReadsAndOneClose) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const Files r7 = {
        {"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
    serve(7, r7);
    ASSERT_EQ(run({"spec", "pull"}).status, 0);
    // Edited files are read whatever the readers know of them, and so is their base text.
    std::ofstream(wc / "layers/a.toml") << "a = 70\n";
    std::ofstream(wc / "routes/r.toml") << "r = 70\n";
    const std::vector<std::string> watch = {"-e", "trace=openat,newfstatat,fstat,fcntl,read,close"};
    // A run under strace, with the reads of spec files it made.
    const auto traced = [&](const std::vector<std::string>& args) {
        const fs::path log = home.path() / ("strace-" + args[0] + ".log");
        const cv::testing::CliResult r = cv::testing::run_cli(
            cv::testing::kStrace, cv::testing::under_strace(kProgram, options(args), watch, log));
        EXPECT_EQ(r.status, 0) << r.err;
        return spec_file_reads(log);
    };
    const auto check = [](const std::vector<FileRead>& reads) {
        EXPECT_GE(reads.size(), 4u);  // two files and their base texts at least
        for (const FileRead& f : reads) {
            SCOPED_TRACE(f.path);
            EXPECT_EQ(f.stats, 1);
            EXPECT_EQ(f.flag_changes, 0);
            // The size it gave, then the end; a comparison that finds a difference stops at once.
            EXPECT_GE(f.reads, 1);
            EXPECT_LE(f.reads, 2);
            EXPECT_EQ(f.closes, 1);
        }
    };
    for (const char* reader : {"status", "diff"}) {
        SCOPED_TRACE(reader);
        check(traced({reader}));
    }
    // A pull of a revision that keeps every file's size compares each downloaded text with the file.
    std::ofstream(wc / "layers/a.toml") << r7.at("layers/a.toml");
    std::ofstream(wc / "routes/r.toml") << r7.at("routes/r.toml");
    serve(8, {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 8\n"}});
    SCOPED_TRACE("spec pull");
    check(traced({"spec", "pull"}));
}

}  // namespace
}  // namespace cv::e2e::read_calls
