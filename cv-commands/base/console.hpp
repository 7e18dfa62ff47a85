// What a command sees of the console: writers, a reader and the Ctrl-C interrupt.
#pragma once

#include <fmt/format.h>

#include <chrono>
#include <memory>
#include <string>
#include <string_view>

#include "cv-core/error.hpp"

namespace cv::commands {

// A byte sink. Failures are thrown as cv::Error (an I/O error).
class Writer {
  public:
    virtual ~Writer() = default;
    virtual void flush() = 0;
    virtual void write_all(std::string_view bytes) = 0;
    template <class... Args>
    void write_fmt(fmt::format_string<Args...> format, Args&&... args) {
        write_all(fmt::format(format, std::forward<Args>(args)...));
    }
};

class Interrupt;

// The characters a terminal takes, as its locale says: UTF-8, or one byte per character (ISO-8859-1
// and the like), where the bytes 0x80 to 0x9F are the C1 controls (0x9B opens a control sequence).
enum class TerminalCharset { utf8, eight_bit };

// Thrown by the writer of standard output when its reader has gone (a broken pipe): the reader left
// on purpose (`corvalctl agents | head -1`), so the run ends without a report.
class OutputClosed : public Error {
  public:
    OutputClosed() : Error("Broken pipe") {}
    std::shared_ptr<const Error> clone() const override { return std::make_shared<OutputClosed>(*this); }
};

// How much of the input `Reader::read_hidden` takes.
enum class HiddenRead { line, to_end };

// A byte source. `read_to_string` reads to the end; `read_line` up to and including the first line
// feed, or to the end when none comes. Each fails on a read error, on input that is not valid UTF-8,
// or once more than the most read of one file (64 MiB) has come without its end: "standard input:
// larger than 64 MiB, the most read of one file".
class Reader {
  public:
    virtual ~Reader() = default;
    virtual std::string read_to_string() = 0;
    // By default `read_to_string` cut after the first line feed.
    virtual std::string read_line();
    // Input typed at a terminal that must not be seen: `prompt` goes to `err`, the input is read
    // with the terminal's echo off (put back on every way out, Ctrl-C included), then a line feed
    // goes to `err`. Reads up to and including the first line feed, or to the end of input. Ctrl-C
    // abandons the read with Interrupted. The text is returned as read (not checked to be UTF-8).
    // A source that is no terminal writes the prompt and the line feed around `read_line` or
    // `read_to_string`.
    virtual std::string read_hidden(Writer& err, std::string_view prompt, Interrupt* interrupt,
                                    HiddenRead until);
};

// One Ctrl-C watcher. It listens from construction to destruction (the listener is installed only
// while a watcher exists); `fd()` becomes readable once Ctrl-C has been received, so it can join a
// poll set. A Ctrl-C while no watcher exists ends the process as usual.
class Watcher {
  public:
    virtual ~Watcher() = default;
    virtual int fd() const noexcept = 0;
    virtual bool fired() const noexcept = 0;
};

// The source of watchers; each call gives an independent watcher.
class Interrupt {
  public:
    virtual ~Interrupt() = default;
    virtual std::unique_ptr<Watcher> watch() = 0;
};

// Thrown when a wait or a request was abandoned because Ctrl-C was received.
class Interrupted : public Error {
  public:
    Interrupted() : Error("interrupted") {}
    std::shared_ptr<const Error> clone() const override { return std::make_shared<Interrupted>(*this); }
};

// Sleeps for `duration`, or until `cancel` fires (then throws Interrupted). A null `cancel` sleeps
// the whole duration.
void sleep_for(std::chrono::nanoseconds duration, const Watcher* cancel);

}  // namespace cv::commands
