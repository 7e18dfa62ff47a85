/*
 * Plays a whole command in process: the fuzz text is cut into scripted replies, the command runs
 * against them, and what it printed and requested comes back as a CommandOutcome. split_replies
 * makes the replies; run_scripted parses the arguments, fills a CommandContext with in-memory
 * streams and the scripted transport, and dispatches the command. run_view skips parsing and runs
 * a callback in such a context, with no replies. Both go through run_checked, which reports a
 * thrown Error the program's way and checks the text that adds to the error stream. The writers
 * hold references into the outcome, so the outcome has to outlive the context.
 */
#include "fuzz/command_run.hpp"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <memory>
#include <new>

#include "cv-commands/api/client.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/cli/dispatch.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "fuzz/scratch.hpp"
#include "fuzz/targets.hpp"
#include "testing/manual_watcher.hpp"

namespace cv::fuzz {

namespace {

namespace fs = std::filesystem;

// Appends straight to a string owned elsewhere, which must outlive the writer. Nothing is
// buffered, so flush has nothing to do and the text can be read from the string after each write.
class SinkWriter final : public commands::Writer {
  public:
    explicit SinkWriter(std::string& sink) : sink_(sink) {}
    void flush() override {}
    void write_all(std::string_view bytes) override { sink_.append(bytes); }

  private:
    std::string& sink_;
};

// Standard input held in memory. Bytes that are not valid UTF-8 throw the program's own Error,
// which run_checked treats as a command's failure, and not a standard library exception, which
// would end the run.
class TextReader final : public commands::Reader {
  public:
    explicit TextReader(std::string text) : text_(std::move(text)) {}
    std::string read_to_string() override {
        if (!is_valid_utf8(text_)) throw Error("stdin: stream did not contain valid UTF-8");
        return text_;
    }

  private:
    std::string text_;
};

// Ctrl-C is never pressed.
class NoInterrupt final : public commands::Interrupt {
  public:
    std::unique_ptr<commands::Watcher> watch() override { return std::make_unique<testing::ManualWatcher>(); }
};

// A request path as the transport would send it: printable ASCII after a "/", no "#", and no
// segment that would move the path ("." or "..", or an empty one inside it).
void require_request_path(std::string_view path) {
    require(path.starts_with('/'), "a request path without its leading /", path);
    // The range holds whether char is signed or not: a byte from 0x80 up is negative where char is
    // signed and fails the first test, and is above 0x7F where it is unsigned and fails the
    // second. The query is checked here too.
    for (char c : path)
        require(c > 0x20 && c < 0x7F && c != '#', "a request path with a byte no URL may hold", path);
    // Only the part before "?" has segments to check, so dots and double slashes in a query are
    // accepted. Without a "?" find gives npos and the route is the whole path.
    const std::string_view route = path.substr(0, path.find('?'));
    std::size_t start = 1;
    // The bound is inclusive so that the empty piece after a last slash is visited as well. "/a/"
    // gives "a" and then an empty segment ending at the route's end, which passes, as does "/"
    // alone; "/a//b" gives an empty segment ending at 3 of 5, which does not.
    while (start <= route.size()) {
        const std::size_t end = std::min(route.find('/', start), route.size());
        const std::string_view segment = route.substr(start, end - start);
        require(segment != "." && segment != "..", "a request path with a moving segment", path);
        require(!segment.empty() || end == route.size(), "a request path with an empty segment", path);
        start = end + 1;
    }
}

// Answers each request with the next scripted reply, then 503 for ever. Retry-After is always 0,
// so the client's retries do not wait; a transport failure is thrown only where the client would
// not try again (where it would, the reply is a 503 instead: the same outcome, without the
// client's fixed waits).
class ScriptedTransport final : public commands::ApiTransport {
  public:
    explicit ScriptedTransport(std::vector<ScriptedReply> replies) : replies_(std::move(replies)) {}
    std::optional<std::string> server_url() const override { return "https://corvalith.example:8443"; }
    commands::ApiResponse send(const commands::ApiRequest& request, const commands::Watcher*) override {
        require_request_path(request.path);
        // Recorded before a reply is chosen, so a request that ends in a thrown transport failure
        // is listed too, and request i stays paired with reply i.
        requests.push_back(request);
        ScriptedReply reply{503, {}, {}};
        if (next_ < replies_.size()) {
            reply = std::move(replies_[next_++]);
        } else {
            // With two replies, requests 3 to 202 are answered 503 and request 203 ends the
            // process. This catches a command that would retry or page for ever.
            require(++after_ <= kMostRequestsAfterReplies, "requests go on after every reply failed",
                    request.path);
        }
        if (reply.status == 0) {
            if (!commands::request_is_retryable(request)) throw Error("connection reset by peer");
            reply.status = 503;
        }
        commands::ApiResponse response;
        response.status = reply.status;
        response.headers.emplace_back("retry-after", "0");
        if (!reply.etag.empty()) response.headers.emplace_back("etag", std::move(reply.etag));
        response.body = std::move(reply.body);
        return response;
    }
    std::vector<commands::ApiRequest> requests;

  private:
    std::vector<ScriptedReply> replies_;
    std::size_t next_ = 0;
    std::size_t after_ = 0;
};

// The messages of exceptions from the standard library and nlohmann/json, which the user must never
// see: a layer of an error whose message is one of them, or begins as they all begin. Server text
// echoed inside a message ("stol" in a name) is none of them.
constexpr std::string_view kLibraryMessages[] = {"stoi",
                                                 "stol",
                                                 "stoul",
                                                 "stoll",
                                                 "stoull",
                                                 "stof",
                                                 "stod",
                                                 "stold",
                                                 "map::at",
                                                 "bad optional access",
                                                 "bad variant access",
                                                 "bad_function_call",
                                                 "bad_weak_ptr",
                                                 "bad cast",
                                                 "bad_any_cast"};
constexpr std::string_view kLibraryMessageStarts[] = {"[json.exception.",
                                                      "basic_string::", "vector::", "std::"};

bool is_library_message(std::string_view message) {
    for (std::string_view text : kLibraryMessages) {
        if (message == text) return true;
    }
    for (std::string_view start : kLibraryMessageStarts) {
        if (message.starts_with(start)) return true;
    }
    return false;
}

void require_failure_report(std::string_view report, const Error& error) {
    // The whole chain of causes is looked at, since a library message may sit in an inner layer
    // under a well-worded outer one.
    for (const Error* layer = &error; layer != nullptr; layer = layer->cause())
        require(!is_library_message(layer->message()), "a library error reaches the user", error.full_text());
    require(report.starts_with("error: ") && report.ends_with('\n'),
            "a failure not reported as an error line", report);
    // The report is known to end in a line feed, so each find below succeeds and the last one puts
    // start at the report's size. "error: a\n  b\n" gives 9, where the indented line passes, then
    // 13, the end.
    std::size_t start = report.find('\n') + 1;
    while (start < report.size()) {
        require(report.substr(start).starts_with("  "), "a failure reported on more than one line", report);
        start = report.find('\n', start) + 1;
    }
}

// Runs `handler` as the program runs a command's handler, with the failure looked at before it is
// reported; returns the exit status.
template <class Handler>
int run_checked(commands::CommandContext& ctx, CommandOutcome& outcome, Handler&& handler) {
    // The order of the handlers matters: bad_alloc is a std::exception too, and caught later it
    // would count as a library exception reaching the user. Running out of memory gives status 1
    // with no report to check.
    try {
        return handler();
    } catch (const std::bad_alloc&) {
        return 1;
    } catch (const Error&) {
        const auto error = current_error();
        // The command may have written to the error stream before it failed. Only what
        // report_failure adds is held to the error line's form, which requires ctx.err to write
        // into outcome.err.
        const std::size_t before = outcome.err.size();
        const int status = commands::report_failure(*error, ctx);
        require_failure_report(std::string_view(outcome.err).substr(before), *error);
        return status;
    } catch (const std::exception& e) {
        require(false, "a library exception reaches the user", e.what());
    } catch (...) {
        require(false, "an exception of no known kind reaches the user");
    }
    return 1;
}

}  // namespace

// The head is a view into the input, so it is valid only as long as the input's bytes; the replies
// own copies. They are appended to whatever the vector already holds. Example: "a\n=== 404
// x\nhi\n=== 500" gives the head "a", then a reply 404 with etag "x" and body "hi", then a reply
// 500 without a body.
std::string_view split_replies(std::string_view input, std::vector<ScriptedReply>& replies) {
    constexpr std::string_view kMark = "=== ";
    // A mark counts only at the start of a line. At the very start of the input no line feed comes
    // before it, and the head is empty; with no mark at all the head is the whole input.
    std::size_t cut = input.starts_with(kMark) ? 0 : input.find("\n=== ");
    const std::string_view head = input.substr(0, cut);
    while (cut != std::string_view::npos) {
        std::size_t pos = cut + (input[cut] == '\n' ? 1 : 0) + kMark.size();
        const std::size_t line_end = std::min(input.find('\n', pos), input.size());
        ScriptedReply reply;
        std::uint32_t status = 0;
        std::size_t digits = 0;
        // Reads at most three digits, so the status stays within 999 and fits its type. No digits
        // mean 200, while a written 0 stays 0, the transport failure. After a fourth digit the
        // next character is no space, so such a line has no etag.
        for (; pos < line_end && digits < 3 && input[pos] >= '0' && input[pos] <= '9'; ++pos, ++digits)
            status = status * 10 + static_cast<std::uint32_t>(input[pos] - '0');
        reply.status = digits == 0 ? 200 : static_cast<std::uint16_t>(status);
        if (pos < line_end && input[pos] == ' ') {
            const std::string_view etag = input.substr(pos + 1, line_end - pos - 1);
            // The transport empties a header value with bytes other than visible ASCII and tab.
            if (std::all_of(etag.begin(), etag.end(),
                            [](char c) { return (c >= 0x20 && c < 0x7F) || c == '\t'; }))
                reply.etag = std::string(etag);
        }
        // The search starts at the line feed that ends the status line, because that same line
        // feed may open the next mark. Then cut equals line_end and the reply has an empty body.
        cut = line_end >= input.size() ? std::string_view::npos : input.find("\n=== ", line_end);
        const std::size_t body_end = cut == std::string_view::npos ? input.size() : cut;
        // The line feed before the next mark belongs to the mark, not to the body. The test also
        // keeps the unsigned length from wrapping when the body is missing.
        if (body_end > line_end)
            reply.body = std::string(input.substr(line_end + 1, body_end - line_end - 1));
        replies.push_back(std::move(reply));
    }
    return head;
}

std::optional<CommandOutcome> run_scripted(const std::vector<std::string>& args,
                                           std::vector<ScriptedReply> replies, std::string_view stdin_text,
                                           const std::vector<std::pair<std::string, std::string>>& files) {
    // The grammar the program parses with, built once (the program builds it once per run).
    static const commands::CommandSpec root = commands::build_cli_command();
    commands::ParseOutcome parsed = commands::parse_with_grammar(root, args, "0.0.0 (fuzz)");
    if (!parsed.cli) return std::nullopt;
    // One folder serves all runs of the process, so two runs must not overlap. It is touched only
    // after the command line has parsed.
    static ScratchFolder folder("commands");
    const fs::path cwd = folder.fresh();
    for (const auto& [name, bytes] : files) std::ofstream(cwd / name, std::ios::binary) << bytes;

    CommandOutcome outcome;
    // Kept under its own type beside the context's pointer, so that the recorded requests can be
    // taken once the command is done.
    auto transport = std::make_shared<ScriptedTransport>(std::move(replies));
    {
        // The inner block destroys the context, and the writers that refer to the outcome, before
        // the outcome is completed and returned.
        commands::CommandContext ctx;
        ctx.cwd = cwd;
        ctx.cache_dir = cwd / "cache";
        // Polling commands would otherwise spend real time between two requests.
        ctx.poll_interval = std::chrono::nanoseconds::zero();
        ctx.api = transport;
        ctx.out = std::make_unique<SinkWriter>(outcome.out);
        ctx.err = std::make_unique<SinkWriter>(outcome.err);
        ctx.in = std::make_unique<TextReader>(std::string(stdin_text));
        ctx.interrupt = std::make_shared<NoInterrupt>();
        // What run_command does, with the failure looked at before it is reported.
        const commands::Cli& cli = *parsed.cli;
        ctx.output = cli.global.output;
        ctx.no_wait = cli.global.no_wait;
        outcome.output = ctx.output;
        outcome.status = run_checked(ctx, outcome, [&] { return commands::dispatch(cli, ctx); });
    }
    outcome.requests = std::move(transport->requests);
    return outcome;
}

CommandOutcome run_view(commands::OutputFormat output,
                        const std::function<void(const commands::CommandContext& ctx)>& view) {
    CommandOutcome outcome;
    commands::CommandContext ctx;
    // With no replies each request gets a 503, within the same request limit. The requests are not
    // copied out, so the outcome's list stays empty.
    ctx.api = std::make_shared<ScriptedTransport>(std::vector<ScriptedReply>{});
    ctx.out = std::make_unique<SinkWriter>(outcome.out);
    ctx.err = std::make_unique<SinkWriter>(outcome.err);
    ctx.in = std::make_unique<TextReader>(std::string());
    ctx.interrupt = std::make_shared<NoInterrupt>();
    ctx.output = output;
    outcome.output = output;
    // A view returns nothing, so coming back without an exception counts as status 0; a failure
    // gets the status report_failure gives, as for a command.
    outcome.status = run_checked(ctx, outcome, [&] {
        view(ctx);
        return 0;
    });
    return outcome;
}

}  // namespace cv::fuzz
