// Report files written where the shell's ">" would write them: /dev/null, standard output into a
// pipe, the pipe of a process substitution (">(…)", a /dev/fd/N of the shell's), the user's own FIFO
// and socket, a new file and the user's own file; and another user's FIFO in a shared sticky folder,
// which stays refused. End to end through the program, for each report writer.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <sys/un.h>
#include <unistd.h>

#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/other_users.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::e2e::report_targets_test {
namespace {

const std::string kRun = R"({"id":"R1","suite":"s","state":"finished","result":"passed","cases":[]})";

// Every report writer, its target left for last: the JUnit XML, the HTML report, a screenshot.
const std::vector<V> kWriters = {{"suite", "run-show", "R1", "--junit"},
                                 {"suite", "run-show", "R1", "--report"},
                                 {"test", "explore", "do", "app.click()", "--session", "s1", "--screenshot"}};

// What each writer writes ("report", the screenshot as base64).
void route_reports(FakeServer& server) {
    server.route("GET", "/api/v1/suite-runs/R1", Reply::json(200, kRun));
    server.route("GET", "/api/v1/suite-runs/R1/junit", Reply::text(200, "report"));
    server.route("GET", "/api/v1/suite-runs/R1/report", Reply::text(200, "report"));
    server.route("POST", "/api/v1/explore-sessions/s1/do",
                 Reply::json(200, R"({"result":"passed","screenshot":"cmVwb3J0"})"));
}

V with_target(V writer, const std::string& target) {
    writer.push_back(target);
    return writer;
}

// Reads what arrives at a descriptor until its end, on a thread of its own: one given (a FIFO opened
// without waiting is first waited on until its writer comes), or one that `open` gives there.
class Reader {
  public:
    explicit Reader(std::function<core::UniqueFd()> open)
        : thread_([this, open = std::move(open)] {
              const core::UniqueFd fd = open();
              pollfd ready{fd.get(), POLLIN, 0};
              if (::poll(&ready, 1, 20'000) <= 0) return;
              ::fcntl(fd.get(), F_SETFL, ::fcntl(fd.get(), F_GETFL) & ~O_NONBLOCK);
              char buf[4096];
              for (ssize_t n; (n = ::read(fd.get(), buf, sizeof buf)) > 0;)
                  text_.append(buf, static_cast<std::size_t>(n));
          }) {}
    std::string take() {
        thread_.join();
        return text_;
    }

  private:
    std::string text_;
    std::thread thread_;
};

class ReportTargetsTest : public ServerCliTest {
  protected:
    void SetUp() override { route_reports(server); }
};

TEST_F(ReportTargetsTest, DevicesPipesAndDescriptorsOfTheShellAreWrittenInPlace) {
    for (const V& writer : kWriters) {
        SCOPED_TRACE(writer[2]);
        // /dev/null takes it and stays what it is.
        CliResult r = run(with_target(writer, "/dev/null"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.find("wrote /dev/null\n") != std::string::npos) << r.out;
        EXPECT_TRUE(fs::is_character_file("/dev/null"));

        // Standard output, a pipe here.
        r = run(with_target(writer, "/dev/stdout"));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with("report")) << r.out;
        EXPECT_TRUE(r.out.find("wrote /dev/stdout\n") != std::string::npos) << r.out;

        // The pipe of ">(cat)", which the shell passes as /dev/fd/63; cat writes it to the output.
        CliOptions o = cv::testing::server_cli_options(home, server.base_url(), {}, "crv_test");
        o.args = {"-c", R"("$0" "$@" >(cat))", CORVALCTL_BIN};
        o.args.insert(o.args.end(), writer.begin(), writer.end());
        r = cv::testing::run_cli("/bin/bash", std::move(o));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.find("report") != std::string::npos) << r.out;
        EXPECT_TRUE(r.out.find("wrote /dev/fd/") != std::string::npos) << r.out;
    }
}

TEST_F(ReportTargetsTest, TheUsersOwnFifoSocketAndFilesAreWritten) {
    const fs::path fifo = home.path() / "reports/out.fifo";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const fs::path socket_path = home.path() / "reports/out.sock";
    core::UniqueFd listener(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
    sockaddr_un addr{};
    addr.sun_family = AF_UNIX;
    ASSERT_LT(socket_path.native().size(), sizeof addr.sun_path);
    socket_path.native().copy(addr.sun_path, socket_path.native().size());
    ASSERT_EQ(::bind(listener.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(listener.get(), 4), 0);

    for (const V& writer : kWriters) {
        SCOPED_TRACE(writer[2]);
        // The FIFO, its reader already there or coming after the program opened it.
        for (const bool reader_first : {true, false}) {
            SCOPED_TRACE(reader_first ? "reader first" : "writer first");
            const int flags = O_RDONLY | O_CLOEXEC | (reader_first ? O_NONBLOCK : 0);
            core::UniqueFd early;
            if (reader_first) early.reset(::open(fifo.c_str(), flags));
            Reader reader([&]() mutable {
                return reader_first ? std::move(early) : core::UniqueFd(::open(fifo.c_str(), flags));
            });
            const CliResult r = run(with_target(writer, fifo.native()));
            // A run that never opened the FIFO leaves a waiting reader, which this lets go.
            core::UniqueFd(::open(fifo.c_str(), O_WRONLY | O_NONBLOCK | O_CLOEXEC)).reset();
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(reader.take(), "report");
            EXPECT_TRUE(fs::is_fifo(fifo));
        }

        // The socket: connected to, and written.
        Reader accepted(
            [&] { return core::UniqueFd(::accept4(listener.get(), nullptr, nullptr, SOCK_CLOEXEC)); });
        CliResult r = run(with_target(writer, socket_path.native()));
        if (r.status != 0) {  // never connected: the waiting accept is let go
            const core::UniqueFd client(::socket(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0));
            ::connect(client.get(), reinterpret_cast<const sockaddr*>(&addr), sizeof addr);
        }
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(accepted.take(), "report");

        // A new file, and the user's own file, replaced.
        for (const bool existing : {false, true}) {
            const fs::path file = home.path() / "reports/r.out";
            if (existing) {
                home.write_file("reports/r.out", "an older report, longer than the new one");
            } else {
                fs::remove(file);
            }
            r = run(with_target(writer, file.native()));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(read_whole_file(file), "report");
            EXPECT_TRUE(r.out.find("wrote " + file.native() + "\n") != std::string::npos) << r.out;
        }
    }
}

class ForeignFifoTest : public OtherUsersTest {
  protected:
    void SetUp() override {
        OtherUsersTest::SetUp();
        if (IsSkipped()) return;
        route_reports(server);
    }
};

TEST_F(ForeignFifoTest, AnotherUsersFifoInASharedFolderIsNeverOpened) {
    const fs::path fifo = shared / "out.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0666), 0);
    chown_or_fail(fifo, kOther);
    chmod_or_fail(fifo, 0666);
    // The other user's reader, waiting for what the victim would write.
    const core::UniqueFd reader(::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC));
    ASSERT_TRUE(reader.valid());
    const std::string refused = "error: refusing to write " + fifo.native() + ": the file is owned by " +
                                cv::commands::user_display_name(kOther) +
                                " in a shared folder; write to another path\n";
    for (const std::optional<uid_t> uid : {std::optional<uid_t>(kVictim), std::optional<uid_t>()}) {
        for (const V& writer : kWriters) {
            SCOPED_TRACE(writer[2] + (uid ? " as the victim" : " as root"));
            const CliResult r = run_in(home.path(), uid, with_target(writer, fifo.native()));
            EXPECT_EQ(r.status, 1) << r.out;
            EXPECT_EQ(r.err, refused);
            char byte = 0;
            EXPECT_LE(::read(reader.get(), &byte, 1), 0) << "nothing arrived";
        }
    }
}

}  // namespace
}  // namespace cv::e2e::report_targets_test
