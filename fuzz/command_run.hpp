// Runs whole commands in process, the way the program runs them after parsing, against a server
// that answers from the fuzz input, and checks what a user would see.
#pragma once

#include <cstdint>
#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/base/transport.hpp"

namespace cv::fuzz {

// One reply of the scripted server. Status 0 stands for a transport failure.
struct ScriptedReply {
    std::uint16_t status = 200;
    std::string etag;
    std::string body;
};

// What one command did.
struct CommandOutcome {
    int status = 0;
    std::string out;
    std::string err;
    std::vector<commands::ApiRequest> requests;
    // The output format the command line asked for.
    commands::OutputFormat output = commands::OutputFormat::table;
};

// At most this many requests after the last scripted reply has been used (every later request is
// answered 503): a command that meets only failures must stop.
inline constexpr std::size_t kMostRequestsAfterReplies = 200;

// Parses `args` with the program's grammar and runs the command with its working directory in a
// fresh folder holding only `files` (name, bytes; emptied for the next run), `stdin_text` as
// standard input and `replies` answered in order. Returns nothing (and runs nothing) when the
// command line does not parse. Checks on the way, ending the process through `require`:
// - no exception other than the program's own errors (and out of memory) leaves the handler;
// - a failure is reported as exactly one line "error: ..." (diagnostic lines indented below it);
// - every request path is one printable ASCII line whose segments are never "." or "..";
// - no command sends more than kMostRequestsAfterReplies requests once the replies are used up.
std::optional<CommandOutcome> run_scripted(
    const std::vector<std::string>& args, std::vector<ScriptedReply> replies,
    std::string_view stdin_text = {}, const std::vector<std::pair<std::string, std::string>>& files = {});

// Runs `view` as a command's handler would run it, with `output` as the output format and a server
// that fails every request; the failure it throws is reported (and checked) as a command's.
CommandOutcome run_view(commands::OutputFormat output,
                        const std::function<void(const commands::CommandContext& ctx)>& view);

// Splits "HEAD\n=== STATUS [ETAG]\nBODY\n=== ..." into the head and the replies.
std::string_view split_replies(std::string_view input, std::vector<ScriptedReply>& replies);

}  // namespace cv::fuzz
