// The console bundle: writers and reader over real pipes, and Ctrl-C watchers with real signals.
#include "corvalctl/console.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <poll.h>
#include <signal.h>
#include <unistd.h>

#include <span>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "testing/string_writer.hpp"
#include "testing/temp_home.hpp"

namespace cv::shell {
namespace {

struct Pipe {
    int fds[2] = {-1, -1};
    Pipe() {
        if (::pipe2(fds, O_CLOEXEC) != 0) throw std::runtime_error("pipe");
        ::fcntl(fds[0], F_SETFL, O_NONBLOCK);
    }
    ~Pipe() {
        close_read();
        close_write();
    }
    void close_read() {
        if (fds[0] >= 0) ::close(fds[0]);
        fds[0] = -1;
    }
    void close_write() {
        if (fds[1] >= 0) ::close(fds[1]);
        fds[1] = -1;
    }
    // Whatever can be read now, without waiting.
    std::string drain() const {
        std::string out;
        char buf[4096];
        ssize_t n = 0;
        while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out.append(buf, static_cast<std::size_t>(n));
        return out;
    }
};

TEST(ConsoleTest, StandardOutputIsLineBufferedEvenIntoAPipe) {
    Pipe p;
    {
        auto out = make_fd_writer(p.fds[1], /*line_buffered=*/true);
        out->write_all("abc");
        EXPECT_EQ(p.drain(), "");
        out->write_fmt("{}\n{}", "d", "ef");
        EXPECT_EQ(p.drain(), "abcd\n");
        out->write_all("g\nh\ni");
        EXPECT_EQ(p.drain(), "efg\nh\n");
        out->flush();
        EXPECT_EQ(p.drain(), "i");
        out->write_all("tail");
    }
    EXPECT_EQ(p.drain(), "tail");  // what is held back goes out when the writer goes

    auto err = make_fd_writer(p.fds[1], /*line_buffered=*/false);
    err->write_all("no line end");
    EXPECT_EQ(p.drain(), "no line end");
}

TEST(ConsoleTest, ClosedPipeIsAWriteErrorNotTheEndOfTheProcess) {
    Console console = make_console({});  // ignores SIGPIPE for the run
    struct sigaction current {};
    ::sigaction(SIGPIPE, nullptr, &current);
    EXPECT_EQ(current.sa_handler, SIG_IGN);
    EXPECT_FALSE(console.cwd.empty());
    ASSERT_TRUE(console.in && console.out && console.err && console.interrupt);

    Pipe p;
    p.close_read();
    auto out = make_fd_writer(p.fds[1], /*line_buffered=*/true);
    try {
        out->write_all("line\n");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "Broken pipe");
    }
}

TEST(ConsoleTest, ReaderChecksUtf8) {
    const struct {
        std::string input;
        std::string want;
    } cases[] = {{"crv_token\n", "crv_token\n"}, {"h\xc3\xa9", "h\xc3\xa9"}, {"", ""}, {"bad\xff", ""}};
    for (const auto& c : cases) {
        Pipe p;
        ::fcntl(p.fds[0], F_SETFL, 0);
        ASSERT_EQ(::write(p.fds[1], c.input.data(), c.input.size()), static_cast<ssize_t>(c.input.size()));
        p.close_write();
        auto in = make_fd_reader(p.fds[0]);
        if (c.input == "bad\xff") {
            try {
                in->read_to_string();
                ADD_FAILURE();
            } catch (const Error& e) {
                EXPECT_STREQ(e.what(), "stream did not contain valid UTF-8");
            }
        } else {
            EXPECT_EQ(in->read_to_string(), c.want);
        }
    }
    Pipe p;
    EXPECT_FALSE(is_terminal(p.fds[0]));
    EXPECT_FALSE(is_terminal(-1));
}

sighandler_t current_sigint() {
    struct sigaction sa {};
    ::sigaction(SIGINT, nullptr, &sa);
    return sa.sa_handler;
}

bool readable(int fd) {
    pollfd p{fd, POLLIN, 0};
    return ::poll(&p, 1, 0) == 1 && (p.revents & POLLIN) != 0;
}

TEST(ConsoleTest, CtrlCReachesOnlyTheWatchersThatLive) {
    const sighandler_t before = current_sigint();  // the default, or "ignore" under some job runners
    auto interrupt = make_signal_interrupt();
    {
        auto first = interrupt->watch();
        auto second = interrupt->watch();
        EXPECT_NE(current_sigint(), before);
        EXPECT_FALSE(first->fired());
        ::raise(SIGINT);  // with watchers alive, Ctrl-C does not end the process
        EXPECT_TRUE(first->fired());
        EXPECT_TRUE(second->fired());
        EXPECT_TRUE(readable(first->fd()));
        EXPECT_TRUE(first->fired());  // asking does not consume it

        auto late = interrupt->watch();  // a Ctrl-C from before is not seen
        EXPECT_FALSE(late->fired());
        first.reset();
        EXPECT_NE(current_sigint(), before);
    }
    // No watcher: Ctrl-C has its usual effect again.
    EXPECT_EQ(current_sigint(), before);
}

TEST(ConsoleTest, SleepGivesUpOnCtrlC) {
    auto interrupt = make_signal_interrupt();
    auto watcher = interrupt->watch();
    std::thread ctrl_c([] { ::kill(::getpid(), SIGINT); });
    EXPECT_THROW(commands::sleep_for(std::chrono::hours(1), watcher.get()), commands::Interrupted);
    ctrl_c.join();
    // A short wait without a watcher, and a zero wait with one, simply return.
    commands::sleep_for(std::chrono::milliseconds(1), nullptr);
    auto quiet = interrupt->watch();
    commands::sleep_for(std::chrono::nanoseconds(0), quiet.get());
}

TEST(ConsoleTest, TerminalWriterEscapesControlsEvenAcrossWrites) {
    struct Case {
        std::vector<std::string> writes;
        std::string shown;
    };
    const Case cases[] = {
        {{"plain \u00e9\u00b0 text\tand tab\n"}, "plain \u00e9\u00b0 text\tand tab\n"},
        {{"\x1b]0;title\x07", "\x1b]52;c;ZXZpbA==\x07\n"}, "\\x1b]0;title\\x07\\x1b]52;c;ZXZpbA==\\x07\n"},
        {{std::string("up\x1b[1A\x1b[2K\r\x7f\0", 13)}, "up\\x1b[1A\\x1b[2K\\x0d\\x7f\\x00"},
        // C1 controls in their UTF-8 form, also when the write ends between their two bytes.
        {{"\u009b2J \u0085"}, "\\x9b2J \\x85"},
        {{"a\xc2", "\x9b", "b"}, "a\\x9bb"},
        {{"a\xc2", "", "\xb0"}, "a\u00b0"},
        {{"\xc2\xc2", "\x85"}, "\xc2\\x85"},
        // A lone lead byte at the end is no control: it goes out when the writer is flushed.
        {{"end\xc2"}, "end\xc2"},
        // A carriage return is a line end right before a line feed, also when a write ends between
        // the two; any other is escaped, a last one too.
        {{"[agent]\r\n", "a = 1\r", "\nb = 2\r\n"}, "[agent]\r\na = 1\r\nb = 2\r\n"},
        {{"50%\r", "75%\r", "", "done\r"}, "50%\\x0d75%\\x0ddone\\x0d"},
        {{"a\xc2", "\r", "\n"}, "a\xc2\r\n"},
        // Characters that reorder or hide text, also when a write ends inside them; their neighbours
        // in the code charts pass, and a start that never ends goes out as it is.
        {{"a\u202e\u2066b\ufeff\u061c"}, "a\\u202e\\u2066b\\ufeff\\u061c"},
        {{"a\xe2\x80", "\xae", "b\xe2", "\x81\xa6"}, "a\\u202eb\\u2066"},
        {{"\xef\xbb", "\xbf!", "\xd8", "\x9c"}, "\\ufeff!\\u061c"},
        {{"\xe2\x80", "\x94 \u2030\u2065"}, "\u2014 \u2030\u2065"},
        {{"end\xe2\x80"}, "end\xe2\x80"},
        // Tag characters cut between writes; a joiner between emoji written apart, also cut, joins
        // them; one that joins nothing, the last one too, is shown.
        {{"web \xf3\xa0", "\x81\xb0"}, "web \\U000e0070"},
        {{"\U0001F468", "\u200d", "\U0001F469"}, "\U0001F468\u200d\U0001F469"},
        {{"\U0001F468\xe2\x80", "\x8d\xf0\x9f", "\x91\xa9"}, "\U0001F468\u200d\U0001F469"},
        {{"a\u200d", "b"}, "a\\u200db"},
        {{"\U0001F468\u200d"}, "\U0001F468\\u200d"},
    };
    // A terminal that takes a byte per character gets no byte from 0x80 to 0x9F, also when a
    // character is cut between writes.
    const Case eight_bit[] = {
        {{"\xc8", "\x9b-\u00e9"}, "\\u021b-\u00e9"},
        {{"a\x9b"}, "a\\x9b"},
        {{"\xe2\x80", "\x94"}, "\\u2014"},
    };
    for (const auto& [charset, table] :
         {std::pair{commands::TerminalCharset::utf8, std::span<const Case>(cases)},
          std::pair{commands::TerminalCharset::eight_bit, std::span<const Case>(eight_bit)}}) {
        for (const Case& c : table) {
            std::string shown;
            {
                auto w = make_terminal_writer(std::make_unique<testing::StringWriter>(shown), charset);
                for (const std::string& part : c.writes) w->write_all(part);
                w->flush();
            }
            EXPECT_EQ(shown, c.shown) << c.writes.front();
        }
    }
}

TEST(ConsoleTest, UnreadableWorkingDirectoryIsDot) {
    const auto before = std::filesystem::current_path();
    {
        testing::TempHome home;
        const auto gone = home.path() / "gone";
        std::filesystem::create_directory(gone);
        std::filesystem::current_path(gone);
        std::filesystem::remove(gone);
        EXPECT_EQ(current_dir().path, std::filesystem::path("."));
        EXPECT_TRUE(current_dir().removed);
        std::filesystem::current_path(before);
    }
    EXPECT_EQ(current_dir().path, before);
    EXPECT_FALSE(current_dir().removed);
}

}  // namespace
}  // namespace cv::shell
