// Replies a command reads as JSON (listing pages, records, a target set) whose body is not JSON: the
// command ends with one error line naming the request, status 1 and nothing on standard output,
// in table and in json output alike. Bodies that are JSON, of whatever shape, still print.
//
// Every command meets every body in both output forms; so that this costs no process per case, the
// commands run through the program's own entry (`run_cli`) in this process, its console writing into
// strings, against the fake server over loopback. One command per reader also runs as the program.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "corvalctl/app.hpp"
#include "corvalctl/config.hpp"
#include "corvalctl/console.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "testing/string_writer.hpp"

namespace {

using cv::testing::CliResult;
using cv::testing::Reply;

struct ReadingCommand {
    std::vector<std::string> args;
    std::string route;   // the path the command asks for
    std::string target;  // the request the error names
};

// The commands that read a reply that must be JSON, by the reader they reach.
const std::vector<ReadingCommand> kCommands = {
    // Listings, read page by page.
    {{"hosts"}, "/api/v1/hosts", "/api/v1/hosts?limit=1000"},
    {{"agents"}, "/api/v1/agents", "/api/v1/agents?limit=1000"},
    {{"audit", "events"}, "/api/v1/audit/events", "/api/v1/audit/events?limit=1000"},
    {{"user", "list"}, "/api/v1/users", "/api/v1/users?limit=1000"},
    // Records.
    {{"tenant", "show"}, "/api/v1/tenant", "/api/v1/tenant"},
    {{"targets", "list"}, "/api/v1/targets", "/api/v1/targets"},
    // A target set, read a slice of its targets at a time.
    {{"targets", "show", "web"}, "/api/v1/targets/web", "/api/v1/targets/web"},
};

const std::vector<std::string> kNotJson = {
    R"({"items": [ {"name": "a")",
    "<html><body><h1>502 Bad Gateway</h1></body></html>",
    "upstream connect error or disconnect/reset before headers",
    std::string(R"({"items":[{"id":"a","host_name":"h"}],"targets":[]})") + '\0' + "<html>proxy error</html>",
    R"({"targets":["a":]]})",
    R"({"targets":["":"b"}]})",
    R"({"items":[{"id":"a"}]} {"items":[]})",
    " ",
};

// Standard input with nothing to read.
class EmptyInput final : public cv::commands::Reader {
  public:
    std::string read_to_string() override { return {}; }
};

class ReplyNotJson : public cv::e2e::ServerCliTest {
  protected:
    // `args` run as the program runs them, in this process: standard streams into strings, neither
    // a terminal, the environment the program would have under `run`.
    CliResult run_here(const std::vector<std::string>& args) {
        CliResult r;
        cv::shell::Console console;
        console.cwd = home.path();
        console.in = std::make_unique<EmptyInput>();
        console.out = std::make_unique<cv::testing::StringWriter>(r.out);
        console.err = std::make_unique<cv::testing::StringWriter>(r.err);
        console.interrupt = cv::shell::make_signal_interrupt();
        const cv::testing::EnvVars env =
            cv::testing::server_cli_options(home, server.base_url(), {}, "crv_test").env;
        r.status = cv::shell::run_cli(args, std::move(console), cv::shell::load_cli_env(env));
        return r;
    }

    CliResult run_here_json(std::vector<std::string> args) {
        args.insert(args.begin(), {"-o", "json"});
        return run_here(args);
    }
};

std::string not_json_error(std::string_view target) {
    return "error: GET " + std::string(target) + ": the server's reply is not JSON\n";
}

TEST_F(ReplyNotJson, EveryCommandEndsWithOneErrorLine) {
    for (const ReadingCommand& command : kCommands) {
        for (const std::string& body : kNotJson) {
            server.route("GET", command.route, Reply::json(200, body));
            for (const bool json : {false, true}) {
                SCOPED_TRACE(command.args.front() + " " + command.args.back() + (json ? " -o json " : " ") +
                             body);
                const CliResult r = json ? run_here_json(command.args) : run_here(command.args);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, not_json_error(command.target));
            }
        }
    }
}

// The program itself, once for each kind of reply: a listing page, a record, a target set.
TEST_F(ReplyNotJson, TheProgramEndsWithOneErrorLine) {
    const struct {
        const ReadingCommand& command;
        const std::string& body;
        bool json;
    } kRuns[] = {{kCommands[0], kNotJson[1], false},
                 {kCommands[4], kNotJson[3], true},
                 {kCommands[6], kNotJson[4], false}};
    for (const auto& [command, body, json] : kRuns) {
        SCOPED_TRACE(command.route);
        server.route("GET", command.route, Reply::json(200, body));
        const CliResult r = json ? run_json(command.args) : run(command.args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, not_json_error(command.target));
    }
}

TEST_F(ReplyNotJson, ALaterPageThatIsNotJsonFailsTheWholeListing) {
    server.route("GET", "/api/v1/hosts?limit=1000",
                 Reply::json(200, R"({"items":[{"name":"a"}],"next_cursor":"c 2"})"));
    server.route("GET", "/api/v1/hosts?limit=1000&cursor=c%202", Reply::text(200, "<html>gateway</html>"));
    for (const bool json : {false, true}) {
        const CliResult r = json ? run_here_json({"hosts"}) : run_here({"hosts"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, not_json_error("/api/v1/hosts?limit=1000&cursor=c%202"));
    }
}

// What is JSON reads as before: an empty body is null, a page that is an array or has no items adds
// nothing, a record without members shows them missing.
TEST_F(ReplyNotJson, BodiesThatAreJsonStillPrint) {
    for (const std::string body : {"", "[1,2]", R"({"next_cursor":null})", "\"text\"", " {} "}) {
        SCOPED_TRACE(body);
        server.route("GET", "/api/v1/users", Reply::json(200, body));
        CliResult r = run_here({"user", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // the header line alone
        r = run_here_json({"user", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"({"items":[],"next_cursor":null})"));
    }
    server.route("GET", "/api/v1/targets/web", Reply::json(204, ""));
    CliResult r = run_here_json({"targets", "show", "web"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "null\n");
}

// A user's JSON file with a NUL byte after its value is refused where the byte stands, not read as
// the value before it.
TEST_F(ReplyNotJson, AFileWithANulByteAfterItsValueIsRefused) {
    home.write_file("sink.json", std::string(R"({"kind":"s3"})") + '\0' + "junk");
    const CliResult r = run({"audit", "sink", "create", "sink.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_NE(r.err.find("sink.json"), std::string::npos) << r.err;
    EXPECT_NE(r.err.find("trailing characters at line 1 column 14"), std::string::npos) << r.err;
    for (const auto& request : server.requests()) EXPECT_NE(request.method, "POST");
}

}  // namespace
