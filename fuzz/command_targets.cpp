// Targets over whole commands: the server's replies fuzzed (statuses, bodies, cursors, ETags), the
// command line fuzzed, and the JSON files a user hands to the server. The commands run in process
// through command_run.hpp, which checks what the user sees of every failure.
#include <algorithm>
#include <nlohmann/json.hpp>

#include "cv-commands/api/error.hpp"
#include "cv-commands/cli/grammar.hpp"
#include "fuzz/command_run.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

// The groups that only talk to the server (or read a working copy that is not there). Those that
// write into a working copy, import or convert local files, run plug-ins or wait on a fixed clock
// have targets of their own or none.
constexpr std::string_view kServerGroups[] = {"status",
                                              "diff",
                                              "log",
                                              "validate",
                                              "render",
                                              "explain",
                                              "impact",
                                              "changeset",
                                              "hosts",
                                              "host",
                                              "agents",
                                              "agent",
                                              "placements",
                                              "inventory",
                                              "targets",
                                              "releases",
                                              "rollout",
                                              "pin",
                                              "secret",
                                              "suite",
                                              "monitor",
                                              "environment",
                                              "runner",
                                              "usage",
                                              "catalog",
                                              "user",
                                              "team",
                                              "role-binding",
                                              "connection",
                                              "connector",
                                              "service-account",
                                              "token",
                                              "mcp-grant",
                                              "enrollment-token",
                                              "trust-anchor",
                                              "zone",
                                              "audit",
                                              "assistant",
                                              "tenant",
                                              "platform"};

// Words that lead to a local file or a fixed wait: `agent enroll` writes service files, `agent tap`
// waits a second between pages.
constexpr std::string_view kLocalWords[] = {"enroll", "tap"};

// The arguments of one line (split at spaces and tabs), or nothing when the command is not one to
// run here: another group, or an argument that could name a path outside the working directory.
std::optional<std::vector<std::string>> server_command_line(std::string_view line) {
    std::vector<std::string> args;
    std::size_t pos = 0;
    while (pos < line.size()) {
        const std::size_t end = std::min(line.find_first_of(" \t", pos), line.size());
        if (end > pos) args.emplace_back(line.substr(pos, end - pos));
        pos = end + 1;
    }
    const auto first =
        std::find_if(args.begin(), args.end(), [](const std::string& a) { return !a.starts_with('-'); });
    if (first == args.end() ||
        std::find(std::begin(kServerGroups), std::end(kServerGroups), *first) == std::end(kServerGroups))
        return std::nullopt;
    for (const std::string& a : args) {
        if (a.find_first_of("/\\") != std::string::npos || a.find("..") != std::string::npos ||
            std::find(std::begin(kLocalWords), std::end(kLocalWords), a) != std::end(kLocalWords))
            return std::nullopt;
    }
    return args;
}

}  // namespace

// The first line is the command line, the lines up to the first reply standard input, then the
// replies: "=== STATUS [ETAG]" and the body on the lines after it.
void command_replies(Input data) {
    std::vector<ScriptedReply> replies;
    const std::string_view head = split_replies(as_text(data), replies);
    const std::size_t nl = head.find('\n');
    const auto args = server_command_line(head.substr(0, nl));
    if (!args) return;
    const std::string_view input = nl == head.npos ? std::string_view() : head.substr(nl + 1);
    (void)run_scripted(*args, std::move(replies), input);
}

// The input is a command line, its arguments on lines of their own; the server fails every request,
// so what runs is the reading of the values before the first request.
void cli_values(Input data) {
    std::vector<std::string> args;
    const std::string_view text = as_text(data);
    for (std::size_t pos = 0; pos <= text.size();) {
        const std::size_t end = std::min(text.find('\n', pos), text.size());
        args.emplace_back(text.substr(pos, end - pos));
        pos = end + 1;
    }
    const commands::ParseOutcome parsed = commands::parse_command_line(args, "0.0.0 (fuzz)");
    if (!parsed.cli) {
        require(parsed.to_stdout ? parsed.status == 0 : parsed.status == 2,
                "a parse outcome on the wrong stream");
        require(parsed.text.ends_with('\n'), "a parse outcome without its line feed", parsed.text);
        return;
    }
    std::string line;
    for (const std::string& a : args) {
        if (a.find_first_of(" \t") != std::string::npos) return;
        line += a + " ";
    }
    if (const auto runnable = server_command_line(line)) (void)run_scripted(*runnable, {});
}

// The input is a JSON file a user hands to the server: a connection, an audit sink, the assistant's
// providers. The body sent is the file's value; a file that does not read is one error naming it.
void user_json_files(Input data) {
    const std::string text(as_text(data));
    const std::optional<nlohmann::json> value = commands::try_json_from_slice(text);
    const std::vector<std::pair<std::string, std::string>> files = {{"in.json", text}};
    struct Case {
        std::vector<std::string> args;
        commands::HttpMethod method;
    };
    const Case cases[] = {{{"connection", "create", "in.json"}, commands::HttpMethod::POST},
                          {{"audit", "sink", "create", "in.json"}, commands::HttpMethod::POST},
                          {{"audit", "sink", "update", "s1", "in.json"}, commands::HttpMethod::PATCH},
                          {{"assistant", "providers", "set", "in.json"}, commands::HttpMethod::PUT}};
    for (const Case& c : cases) {
        std::vector<ScriptedReply> replies(2, ScriptedReply{200, "\"e1\"", R"({"id": "x1", "items": []})"});
        const auto outcome = run_scripted(c.args, std::move(replies), {}, files);
        require(outcome.has_value(), "a fixed command line does not parse");
        const auto sent = std::find_if(outcome->requests.begin(), outcome->requests.end(),
                                       [&](const commands::ApiRequest& r) { return r.method == c.method; });
        if (outcome->status != 0) {
            require(sent == outcome->requests.end(), "a refused file was sent");
            require(outcome->err.starts_with("error: ") && outcome->err.find("in.json") != std::string::npos,
                    "a refused file is not named", outcome->err);
            continue;
        }
        require(value.has_value(), "a file the reader refuses was taken", text);
        require(sent != outcome->requests.end() && sent->body, "no body was sent");
        nlohmann::json expected = *value;
        if (c.method == commands::HttpMethod::PUT && expected.is_array()) expected = {{"items", expected}};
        require(nlohmann::json::parse(*sent->body) == expected, "the body sent is not the file's value",
                *sent->body);
    }
}

}  // namespace cv::fuzz
