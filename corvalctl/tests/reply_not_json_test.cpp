// Replies a command reads as JSON (listing pages, records, a target set) whose body is not JSON: the
// command ends with one error line naming the request, status 1 and nothing on standard output,
// in table and in json output alike. Bodies that are JSON, of whatever shape, still print.
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "corvalctl/tests/server_cli_test.hpp"

namespace {

using cv::testing::CliResult;
using cv::testing::Reply;

struct ReadingCommand {
    std::vector<std::string> args;
    std::string route;   // the path the command asks for
    std::string target;  // the request the error names
};

const std::vector<ReadingCommand> kCommands = {
    {{"hosts"}, "/api/v1/hosts", "/api/v1/hosts?limit=1000"},
    {{"agents"}, "/api/v1/agents", "/api/v1/agents?limit=1000"},
    {{"audit", "events"}, "/api/v1/audit/events", "/api/v1/audit/events?limit=1000"},
    {{"user", "list"}, "/api/v1/users", "/api/v1/users?limit=1000"},
    {{"tenant", "show"}, "/api/v1/tenant", "/api/v1/tenant"},
    {{"targets", "list"}, "/api/v1/targets", "/api/v1/targets"},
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

class ReplyNotJson : public cv::e2e::ServerCliTest {};

TEST_F(ReplyNotJson, EndsTheCommandWithOneErrorLine) {
    for (const ReadingCommand& command : kCommands) {
        for (const std::string& body : kNotJson) {
            server.route("GET", command.route, Reply::json(200, body));
            for (const bool json : {false, true}) {
                SCOPED_TRACE(command.args.front() + " " + command.args.back() + (json ? " -o json " : " ") +
                             body);
                const CliResult r = json ? run_json(command.args) : run(command.args);
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.out, "");
                EXPECT_EQ(r.err, "error: GET " + command.target + ": the server's reply is not JSON\n");
            }
        }
    }
}

TEST_F(ReplyNotJson, ALaterPageThatIsNotJsonFailsTheWholeListing) {
    server.route("GET", "/api/v1/hosts?limit=1000",
                 Reply::json(200, R"({"items":[{"name":"a"}],"next_cursor":"c 2"})"));
    server.route("GET", "/api/v1/hosts?limit=1000&cursor=c%202", Reply::text(200, "<html>gateway</html>"));
    for (const bool json : {false, true}) {
        const CliResult r = json ? run_json({"hosts"}) : run({"hosts"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err,
                  "error: GET /api/v1/hosts?limit=1000&cursor=c%202: the server's reply is not JSON\n");
    }
}

// What is JSON reads as before: an empty body is null, a page that is an array or has no items adds
// nothing, a record without members shows them missing.
TEST_F(ReplyNotJson, BodiesThatAreJsonStillPrint) {
    for (const std::string body : {"", "[1,2]", R"({"next_cursor":null})", "\"text\"", " {} "}) {
        SCOPED_TRACE(body);
        server.route("GET", "/api/v1/users", Reply::json(200, body));
        CliResult r = run({"user", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << r.out;  // the header line alone
        r = run_json({"user", "list"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(nlohmann::json::parse(r.out), nlohmann::json::parse(R"({"items":[],"next_cursor":null})"));
    }
    server.route("GET", "/api/v1/targets/web", Reply::json(204, ""));
    CliResult r = run_json({"targets", "show", "web"});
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
