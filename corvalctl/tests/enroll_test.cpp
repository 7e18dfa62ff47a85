// `agent enroll`, end to end through the program against the fake server as the agent listener: the
// option checks, the enrolment request byte for byte, the files and lines of each kind, the reuse
// probes and their decision, and the listener over TLS with a client identity.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <nlohmann/json.hpp>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "cv-commands/system/platform.hpp"

namespace cv::e2e::enroll_test {
namespace {

using cv::testing::FakeServerOptions;

// Enrols one fixed host, web-1 with the token crv_enr, so a test states only the kind and what
// differs. A test sets the fake server's reply first, runs the program, then compares exit status,
// printed text, files under the home and the requests the server recorded. Replies and recorded
// requests stay on the server between runs, so a test that counts requests after earlier ones
// clears them first.
class EnrollTest : public cv::e2e::ServerCliTest {
  protected:
    // `agent enroll KIND --token crv_enr --hostname web-1` and the extra arguments.
    CliResult enroll(std::string kind, V extra = {}, cv::testing::EnvVars env = {}) {
        // The kind comes right after `enroll` and the extra arguments come last, so a case can add
        // options but not leave out the token or the host name.
        V args = {"agent", "enroll", std::move(kind), "--token", "crv_enr", "--hostname", "web-1"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(std::move(args), std::move(env));
    }
    // The program prints full paths even when `--out` or `--root` was given as a relative one, so
    // expected lines are built with this.
    std::string at(std::string_view relative) const { return (home.path() / relative).string(); }
    std::string read(std::string_view relative) const { return read_whole_file(home.path() / relative); }
};

// Gives only the `arch` member, with its trailing comma. Request bodies list their keys in
// alphabetical order, so `os` comes after `hostname` and each expected body spells it out itself.
std::string os_and_arch() {
    return fmt::format("\"arch\":\"{}\",", cv::commands::build_arch());
}

TEST_F(EnrollTest, TelegrafRequestAndOutputs) {
    server.route("POST", "/agent/v1/telegraf/enroll",
                 Reply::json(200, R"({"token":"crv_t","instance_id":"i-1","pending_approval":true})"));
    CliResult plain = enroll("telegraf");
    ASSERT_EQ(plain.status, 0) << plain.err;
    // The comparison is exact, so it also shows that `pending_approval` in the reply adds nothing
    // to the printed variables.
    EXPECT_EQ(plain.out, "TELEGRAF_CONTROLLER_TOKEN=crv_t\nCORVALITH_INSTANCE_ID=i-1\n");
    const auto req = server.requests().back();
    // The whole body is compared as text: no spaces, sorted keys, and an identity that was not
    // given sent as null instead of being left out.
    EXPECT_EQ(req.body, "{" + os_and_arch() +
                            "\"hostname\":\"web-1\",\"os\":\"linux\",\"tls_cert\":null,\"tls_key\":null}");
    // Keeps only the headers the program chooses itself, since others, such as the host, vary with
    // the run. `idempotency-key` passes the filter but is missing from `want`, so sending one
    // would fail the comparison.
    std::vector<std::pair<std::string, std::string>> own;
    for (const auto& [name, value] : req.headers) {
        if (name == "content-type" || name == "authorization" || name == "accept" ||
            name == "idempotency-key") {
            own.emplace_back(name, value);
        }
    }
    // The server lists headers by name; their order on the wire is checked on the request itself.
    const std::vector<std::pair<std::string, std::string>> want = {{"accept", "application/json"},
                                                                   {"authorization", "Bearer crv_enr"},
                                                                   {"content-type", "application/json"}};
    EXPECT_EQ(own, want);

    struct Case {
        V extra;
        std::string reply;
        std::string file;  // under the home; empty: printed
        std::string want;  // the file's text, or what is printed
        // The permission bits expected on the file; not looked at when the output is printed,
        // hence the 0 in those rows.
        unsigned mode;
    };
    const std::string env = R"({"env":"","token":"crv_t","instance_id":"i-1"})";
    // The output format follows the suffix of `--out` whatever its case, so `t.PLIST` becomes a
    // plist with mode 0600, while `--format env` overrides the suffix and gives `t.plist` mode
    // 0640. The last reply has neither `env` nor `token`: the lines are then built from the
    // members, and the missing token leaves its line without a value.
    const Case cases[] = {
        {{}, env, "", "", 0},
        {{"-o", "json"}, env, "", "", 0},
        {{"--out", "t.env"}, env, "t.env", "", 0640},
        {{"--out", "t.PLIST", "--telegraf-bin", "/b/telegraf"}, env, "t.PLIST", "plist", 0600},
        {{"--out", "t.plist", "--format", "env"},
         R"({"instance_id":"i-1"})",
         "t.plist",
         "TELEGRAF_CONTROLLER_TOKEN=\nCORVALITH_INSTANCE_ID=i-1\n",
         0640},
    };
    for (const Case& c : cases) {
        // Set again on each turn, because the loop counts on the newest route for this path giving
        // the answer.
        server.route("POST", "/agent/v1/telegraf/enroll", Reply::json(200, c.reply));
        CliResult x = enroll("telegraf", c.extra);
        ASSERT_EQ(x.status, 0) << x.err;
        if (c.file.empty()) {
            EXPECT_EQ(x.out, c.want);
            continue;
        }
        EXPECT_EQ(x.out, "enrolled web-1 as i-1; wrote " + at(c.file) + "\n");
        const std::string text = read(c.file);
        // Here "plist" is a marker, not the expected text. Only the run of arguments that starts
        // telegraf is searched for: the binary from `--telegraf-bin`, then `--config`, then the
        // configuration URL on the fake server.
        if (c.want == "plist") {
            EXPECT_NE(
                text.find("    <string>/b/telegraf</string>\n    <string>--config</string>\n    <string>" +
                          server.base_url() + "/agent/v1/telegraf/config</string>\n"),
                std::string::npos)
                << text;
        } else {
            EXPECT_EQ(text, c.want);
        }
        struct stat st {};
        ASSERT_EQ(::stat((home.path() / c.file).c_str(), &st), 0);
        // The mask drops the file type that `st_mode` also holds: a regular file with mode 0640
        // reads as 0100640, and 0100640 & 0777 is 0640.
        EXPECT_EQ(st.st_mode & 0777, c.mode);
    }

    // --out in json mode prints the whole reply instead of the line.
    server.route("POST", "/agent/v1/telegraf/enroll",
                 Reply::json(200, R"({"token":"crv_t","instance_id":"i-1"})"));
    CliResult j = enroll("telegraf", {"-o", "json", "--out", "j.env"});
    ASSERT_EQ(j.status, 0) << j.err;
    // The reply is parsed and printed anew, not passed through: `token` came first in the reply,
    // but the keys are printed sorted and indented by two spaces.
    EXPECT_EQ(j.out, "{\n  \"instance_id\": \"i-1\",\n  \"token\": \"crv_t\"\n}\n");
}

// Wrong use ends with status 2, unlike the 1 or 3 of a failed enrolment. The request count is
// checked once after all the refused runs, so a single request from one of them fails the test.
TEST_F(EnrollTest, OptionChecksComeBeforeAnyRequest) {
    struct Case {
        V args;
        std::string err;
    };
    // The first element of `args` is the kind and the rest are its options. The `missing.env` row
    // names a file that does not exist, yet the error is about the kind, so `--reuse` is refused
    // by kind without the file mattering.
    const Case cases[] = {
        {{"vector", "--format", "plist"}, "error: --format and --telegraf-bin apply only to telegraf\n"},
        {{"alloy", "--telegraf-bin", "t", "--out", "a"},
         "error: --format and --telegraf-bin apply only to telegraf\n"},
        {{"alloy"}, "error: installing the Alloy service needs Windows; give --out FILE\n"},
        {{"corvalith-agent", "--reuse", "--out", "missing.env"},
         "error: --reuse supports telegraf, vector, logstash and alloy\n"},
    };
    for (const Case& c : cases) {
        CliResult r = enroll(c.args.front(), V(c.args.begin() + 1, c.args.end()));
        EXPECT_EQ(r.status, 2) << c.err;
        EXPECT_EQ(r.err, c.err);
    }
    // Refused by the grammar.
    EXPECT_EQ(enroll("telegraf", {"--reuse"}).status, 2);
    // A certificate without its key. Only the status is compared here, so the wording of the
    // parser's message is free to change.
    EXPECT_EQ(enroll("telegraf", {"--cert", "c.pem"}).status, 2);
    EXPECT_EQ(server.request_count(), 0u);

    // Without a context the agent URL must be given; with it, nothing else is needed.
    cv::testing::CliOptions o;
    // These options are built by hand instead of through `run`, which would supply the server's
    // context and so hide the missing agent URL.
    o.env = home.env();
    o.cwd = home.path();
    o.args = {"agent", "enroll", "corvalith-agent", "--token", "crv_enr", "--hostname", "h"};
    CliResult none = cv::testing::run_cli(CORVALCTL_BIN, o);
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "error: no agent URL: give --agent-url or log in\n");
    server.route("POST", "/agent/v1/corvalith-agent/enroll",
                 Reply::json(200, R"({"token":"crv_a","instance_id":"i"})"));
    // The slash at the end is deliberate. The request must still reach
    // `/agent/v1/corvalith-agent/enroll` without a doubled slash, while the printed
    // `CORVALITH_SERVER_URL` keeps the slash as it was given.
    o.env["CORVALCTL_AGENT_URL"] = server.base_url() + "/";
    CliResult own = cv::testing::run_cli(CORVALCTL_BIN, o);
    ASSERT_EQ(own.status, 0) << own.err;
    EXPECT_EQ(own.out, "CORVALITH_SERVER_URL=" + server.base_url() +
                           "/\nCORVALITH_AGENT_TOKEN=crv_a\nCORVALITH_INSTANCE_ID=i\n");
    // This kind sends `version` where telegraf sends `tls_cert` and `tls_key`. The version is a
    // literal, so this line has to change together with the one the program sends.
    EXPECT_EQ(server.requests().back().body,
              "{" + os_and_arch() + "\"hostname\":\"h\",\"os\":\"linux\",\"version\":\"1.0.0-rc.11\"}");
}

TEST_F(EnrollTest, FailedEnrolmentsWriteNothing) {
    struct Case {
        Reply reply;
        int status;
        std::string err_start;
    };
    // Status 3 stands for the 422 the listener answered, and 1 for the 401 and for a 200 whose
    // body is not JSON. With a `detail` the message shows it and the code in brackets; without one
    // it falls back to the title.
    const Case cases[] = {
        {Reply::json(422, R"({"title":"Unprocessable","detail":"token expired","code":"expired"})"), 3,
         "error: 422 token expired (expired)"},
        {Reply::json(401, R"({"title":"Unauthorized"})"), 1, "error: 401 Unauthorized"},
        {Reply::text(200, "enrolled"), 1, "error: "},
    };
    for (const Case& c : cases) {
        server.route("POST", "/agent/v1/vector/enroll", c.reply);
        CliResult r = enroll("vector", {"--out", "v.toml"});
        EXPECT_EQ(r.status, c.status) << r.err;
        // Only the start is compared, because the third row leaves the reader's own words open.
        EXPECT_TRUE(r.err.starts_with(c.err_start)) << r.err;
        EXPECT_FALSE(fs::exists(home.path() / "v.toml"));
    }
    // An agent-endpoint POST is repeated only after 429.
    server.clear_requests();
    // The two replies are served in turn. If the program repeated the request after the 503, the
    // second reply would let it succeed, so status 1 together with a count of one shows that it
    // gave up at once.
    server.route("POST", "/agent/v1/vector/enroll",
                 std::vector<Reply>{Reply::json(503, "{}"), Reply::json(200, R"({"bootstrap":"b"})")});
    EXPECT_EQ(enroll("vector", {"--out", "v.toml"}).status, 1);
    EXPECT_EQ(server.request_count(), 1u);
}

// The listener's reply must be one JSON value, refused in the JSON reader's words otherwise; one that
// is not an object is read like one without members, and the last of repeated keys wins.
TEST_F(EnrollTest, RepliesThatAreNotOneObject) {
    // Nested deeper than the reader allows: 512 open arrays are accepted and the 513th is refused,
    // which is why the expected error names column 513 although the body has 600 brackets.
    const std::string deep(600, '[');
    // Columns count from 1. `{"bootstrap":"b"}` takes 17 characters and the space is the 18th, so
    // the stray `x` is at column 19; the unclosed string has 9 characters, and its error points
    // just past them, at 10. A byte order mark is not skipped. In the last row the number replaces
    // the earlier string, and a bootstrap that is not a string counts as none.
    const std::pair<std::string, std::string> failing[] = {
        {"", "error: trailing characters at line 1 column 1\n"},
        {"\"unclosed",
         "error: syntax error while parsing value - invalid string: missing closing quote; last read: "
         "'\"unclosed' at line 1 column 10\n"},
        {R"({"bootstrap":"b"} x)", "error: trailing characters at line 1 column 19\n"},
        {"\xEF\xBB\xBF{\"bootstrap\":\"b\"}", "error: expected value at line 1 column 1\n"},
        {deep, "error: recursion limit exceeded at line 1 column 513\n"},
        {"\"text\"", "error: the enrollment response has no bootstrap\n"},
        {"null", "error: the enrollment response has no bootstrap\n"},
        {R"([{"bootstrap":"b"}])", "error: the enrollment response has no bootstrap\n"},
        {R"({"bootstrap":"b","bootstrap":7})", "error: the enrollment response has no bootstrap\n"},
    };
    for (const auto& [body, err] : failing) {
        server.route("POST", "/agent/v1/vector/enroll", Reply::json(200, body));
        const CliResult r = enroll("vector", {"--out", "v.toml"});
        EXPECT_EQ(r.status, 1) << body;
        EXPECT_EQ(r.err, err) << body;
        EXPECT_FALSE(fs::exists(home.path() / "v.toml"));
    }
    // The repeated key the other way round: the number comes first and the string last, so the
    // enrolment succeeds with the string.
    server.route("POST", "/agent/v1/vector/enroll",
                 Reply::json(200, R"({"bootstrap":7,"instance_id":"i-1","bootstrap":"[api]\n"})"));
    const CliResult r = enroll("vector", {"--out", "v.toml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(read("v.toml"), "[api]\n");
    EXPECT_EQ(r.out, "enrolled web-1 as i-1; wrote " + at("v.toml") + "\n");
}

// Of the five probe answers only 401 leads to a new enrolment. The others, even 403 and 500, leave
// the file as it is, since they do not say that the token itself is no longer known.
TEST_F(EnrollTest, ReuseKeepsTheFileUnlessTheTokenIsRefused) {
    home.write_file("t.env", "TELEGRAF_CONTROLLER_TOKEN=crv_kept\n");
    server.route("POST", "/agent/v1/telegraf/enroll",
                 Reply::json(200, R"({"env":"TELEGRAF_CONTROLLER_TOKEN=crv_new\n"})"));
    // Each pair is the status of the probe's reply and whether the file is kept. The 401 has to
    // stay last: the check after the loop expects `t.env` to hold the crv_new it wrote.
    const std::pair<int, bool> statuses[] = {
        {200, true}, {403, true}, {404, true}, {500, true}, {401, false}};
    for (const auto& [status, kept] : statuses) {
        // Restores the old token, so each turn starts from the same file even if a row is added
        // after the one that replaces it.
        home.write_file("t.env", "TELEGRAF_CONTROLLER_TOKEN=crv_kept\n");
        server.clear_requests();
        server.route("GET", "/agent/v1/telegraf/config", Reply::json(status, "{}"));
        CliResult r = enroll("telegraf", {"-o", "json", "--reuse", "--out", "t.env"});
        ASSERT_EQ(r.status, 0) << status << r.err;
        const auto requests = server.requests();
        ASSERT_GE(requests.size(), 1u);
        EXPECT_EQ(requests[0].method + " " + requests[0].target, "GET /agent/v1/telegraf/config");
        // Exactly one authorization header, carrying the token read from the file and not the
        // crv_enr of the command line.
        EXPECT_EQ(requests[0].header_values("authorization"), V{"Bearer crv_kept"});
        if (kept) {
            // The line is plain text although the run asked for `-o json`.
            EXPECT_EQ(r.out, "web-1 is still enrolled; kept " + at("t.env") + "\n") << status;
            EXPECT_EQ(requests.size(), 1u);
            EXPECT_EQ(read("t.env"), "TELEGRAF_CONTROLLER_TOKEN=crv_kept\n");
        } else {
            // The refused probe, then the enrolment itself.
            EXPECT_EQ(requests.size(), 2u);
            EXPECT_EQ(read("t.env"), "TELEGRAF_CONTROLLER_TOKEN=crv_new\n");
        }
    }

    // A missing or tokenless file enrols without a probe; no reply at all fails and keeps the file.
    server.clear_requests();
    ASSERT_EQ(enroll("telegraf", {"--reuse", "--out", "new.env"}).status, 0);
    home.write_file("blank.env", "TELEGRAF_CONTROLLER_TOKEN=\n");
    ASSERT_EQ(enroll("telegraf", {"--reuse", "--out", "blank.env"}).status, 0);
    // Two enrolments and no GET: neither file held a token to probe with.
    EXPECT_EQ(sent(), (V{"POST /agent/v1/telegraf/enroll", "POST /agent/v1/telegraf/enroll"}));
    // Nothing listens on this port, so the probe gets no answer at all. That must not be taken for
    // a refused token, or a listener that is down for a while would cost the host its working
    // file.
    const std::string dead = fmt::format("http://127.0.0.1:{}", cv::testing::unused_loopback_port());
    CliResult down = enroll("telegraf", {"--reuse", "--out", "t.env", "--agent-url", dead});
    EXPECT_EQ(down.status, 1);
    // Still the text from the 401 turn of the loop above.
    EXPECT_EQ(read("t.env"), "TELEGRAF_CONTROLLER_TOKEN=crv_new\n");

    // The Logstash probe carries the token in its path; a failure names the URL without it.
    home.write_file("l.env", "CORVALITH_CONFIG_URL=https://l/agent/v1/logstash/crv_secret/pipeline.conf\n");
    CliResult hidden = enroll("logstash", {"--reuse", "--out", "l.env", "--agent-url", dead});
    EXPECT_EQ(hidden.status, 1);
    EXPECT_NE(hidden.err.find("/agent/v1/logstash/{token}/pipeline.conf"), std::string::npos) << hidden.err;
    // Error output often ends up in logs, so the token must not appear in it anywhere.
    EXPECT_EQ(hidden.err.find("crv_secret"), std::string::npos) << hidden.err;
}

TEST_F(EnrollTest, ReuseProbesOfVectorLogstashAndAlloy) {
    struct Case {
        std::string kind;
        std::string kept;
        std::string probe;  // "METHOD target"
        std::vector<std::pair<std::string, std::string>> headers;
    };
    // Each `kept` text holds the token in the form that kind uses. The URLs in these files name
    // the host `l`, yet the probe arrives at the fake server, so the file supplies the token and
    // not the address. The `%` in the Logstash token must be escaped as `%25` to be valid in a
    // path.
    const Case cases[] = {
        {"vector",
         "[sinks.x.request.headers]\n  Authorization = \"Bearer crv_v\"\n",
         "GET /agent/v1/vector/config",
         {{"authorization", "Bearer crv_v"}}},
        {"logstash",
         "# BEGIN corvalith\nCORVALITH_CONFIG_URL=https://l/agent/v1/logstash/crv_l%/pipeline.conf\n",
         "GET /agent/v1/logstash/crv_l%25/pipeline.conf",
         {{"authorization", ""}}},
        {"alloy",
         "remotecfg {\n  url = \"https://l\"\n  bearer_token = \"crv_a\"\n}\n",
         "POST /agent/v1/alloy/collector.v1.CollectorService/GetConfig",
         {{"authorization", "Bearer crv_a"},
          {"content-type", "application/proto"},
          {"connect-protocol-version", "1"}}},
    };
    for (const Case& c : cases) {
        home.write_file("kept", c.kept);
        server.clear_requests();
        // Splits "METHOD target" at its first space, so `probe` serves both to set the route and
        // to compare with what was sent.
        const auto space = c.probe.find(' ');
        server.route(c.probe.substr(0, space), c.probe.substr(space + 1), Reply::text(404, ""));
        CliResult r = enroll(c.kind, {"--reuse", "--out", "kept"});
        ASSERT_EQ(r.status, 0) << c.kind << r.err;
        EXPECT_EQ(r.out, "web-1 is still enrolled; kept " + at("kept") + "\n");
        // The probe is the only request, so a 404 keeps the file for these kinds too and no
        // enrolment follows.
        ASSERT_EQ(sent(), V{c.probe}) << c.kind;
        const auto probe = server.requests().front();
        for (const auto& [name, value] : c.headers) {
            // `value_or` lets a header that was not sent compare equal to an empty value, which is
            // how the Logstash row expects no credentials besides the token in the path.
            EXPECT_EQ(probe.header(name).value_or(""), value) << c.kind << " " << name;
        }
        // This holds for Alloy's POST as well: zero bytes are a valid protobuf message with every
        // field at its default.
        EXPECT_TRUE(probe.body.empty());
    }
}

TEST_F(EnrollTest, VectorAndLogstashInstallUnderARelativeRoot) {
    server.route("POST", "/agent/v1/vector/enroll",
                 Reply::json(200, R"({"bootstrap":"[api]\n","instance_id":"i-v"})"));
    CliResult v = enroll("vector", {"--root", "stage", "--ca-cert", "rel/ca.pem"});
    ASSERT_EQ(v.status, 0) << v.err;
    // The order of the written files is part of the expected line: the bootstrap, the environment
    // file, then the systemd drop-in.
    EXPECT_EQ(v.out, "enrolled web-1 as i-v; wrote " + at("stage/etc/vector/corvalith.toml") + ", " +
                         at("stage/etc/default/vector") + ", " +
                         at("stage/etc/systemd/system/vector.service.d/corvalith.conf") +
                         "\nnext: systemctl daemon-reload && systemctl enable --now vector\n");
    // The CA path is sent just as it was typed, unlike `tls_cert` and `tls_key`, which the TLS
    // test below expects as full paths.
    EXPECT_EQ(last_body()["ca_file"], "rel/ca.pem");
    // The path inside the file has no `stage` prefix, because it is read by a service that sees
    // the staged folder as its root.
    EXPECT_EQ(read("stage/etc/default/vector"), "VECTOR_CONFIG=/etc/vector/corvalith.toml\n");

    // Must exist before the run, since the test is about adding to it: the old text stays, then
    // come an empty line and the settings block from the reply.
    home.write_file("stage/etc/logstash/logstash.yml", "path.data: /d\n");
    server.route(
        "POST", "/agent/v1/logstash/enroll",
        Reply::json(200, R"({"environment":"E=1\n","settings_block":"S: 1\n","instance_id":"i-l"})"));
    CliResult l = enroll("logstash", {"--root", "stage", "-o", "json"});
    ASSERT_EQ(l.status, 0) << l.err;
    EXPECT_EQ(json::parse(l.out)["instance_id"], "i-l");
    EXPECT_TRUE(last_body()["ca_file"].is_null());
    EXPECT_EQ(read("stage/etc/logstash/logstash.yml"), "path.data: /d\n\nS: 1\n");
    EXPECT_EQ(read("stage/etc/default/logstash"), "E=1\n");

    server.route("POST", "/agent/v1/alloy/enroll",
                 Reply::json(200, R"({"bootstrap":"b","pending_approval":true})"));
    CliResult a =
        enroll("alloy", {"--out", "a.alloy", "--beyla", "--ca-cert", "ca.pem", "--root", "ignored"});
    ASSERT_EQ(a.status, 0) << a.err;
    // The file lands directly under the home, so `--root` has no effect once `--out` is given. The
    // reply has no `instance_id`, which leaves the two spaces after "as".
    EXPECT_EQ(a.out, "enrolled web-1 as  (pending approval); wrote " + at("a.alloy") + "\n");
    EXPECT_EQ(server.requests().back().body,
              "{" + os_and_arch() +
                  "\"beyla\":true,\"ca_file\":\"ca.pem\",\"hostname\":\"web-1\",\"os\":\"linux\"}");
}

TEST(EnrollTls, ListenerWithAClientCertificate) {
    cv::testing::TempHome home;
    // The server speaks TLS and demands a certificate from the client, so the handshake fails
    // before any route is looked up unless the identity is right.
    FakeServer server(FakeServerOptions{.tls = true, .require_client_cert = true});
    server.route("POST", "/agent/v1/telegraf/enroll",
                 Reply::json(200, R"({"env":"E\n","instance_id":"i-t"})"));
    fs::create_directories(home.path() / "certs");
    // Copied under the home, the program's working folder, so that the identity can be given by a
    // relative path.
    fs::copy_file(server.client_cert_path(), home.path() / "certs/c.pem");
    fs::copy_file(server.client_key_path(), home.path() / "certs/k.pem");
    auto run = [&](V identity) {
        V args = {"agent", "enroll", "telegraf", "--token",     "crv_enr",        "--hostname",
                  "h",     "--out",  "t.env",    "--agent-url", server.base_url()};
        args.insert(args.end(), identity.begin(), identity.end());
        // The context names a different address, so a request that reaches the fake server shows
        // that `--agent-url` wins over the context.
        auto o = cv::testing::server_cli_options(home, "https://localhost:1", std::move(args), "crv_ctx");
        o.env["CORVALCTL_CA_CERT"] = server.ca_pem_path().string();
        return cv::testing::run_cli(CORVALCTL_BIN, o);
    };
    // Without the identity the listener refuses the connection: a transport error, nothing written.
    CliResult refused = run({});
    EXPECT_EQ(refused.status, 1);
    EXPECT_FALSE(fs::exists(home.path() / "t.env"));

    // One path is relative with a detour and the other is already absolute. Both must arrive in
    // the body as plain full paths, since telegraf opens them later from a working folder of its
    // own.
    CliResult r = run({"--cert", "certs/../certs/c.pem", "--key", (home.path() / "certs/k.pem").string()});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "enrolled h as i-t; wrote " + (home.path() / "t.env").string() + "\n");
    EXPECT_EQ(read_whole_file(home.path() / "t.env"), "E\n");
    const json body = json::parse(server.requests().back().body);
    EXPECT_EQ(body["tls_cert"], (home.path() / "certs/c.pem").string());
    EXPECT_EQ(body["tls_key"], (home.path() / "certs/k.pem").string());
}

// The identity given through pipes ("<(...)", as a shell hands a decrypted key over) is read once and
// serves both the handshake and the copies under --root. Telegraf is told the paths and reads them
// each time it starts, so for it a pipe is refused, naming why.
TEST(EnrollTls, AnIdentityThroughPipesServesTheHandshakeAndTheCopies) {
    cv::testing::TempHome home;
    FakeServer server(FakeServerOptions{.tls = true, .require_client_cert = true});
    server.route("POST", "/agent/v1/vector/enroll",
                 Reply::json(200, R"({"bootstrap":"[api]\n","instance_id":"i-v"})"));
    fs::create_directories(home.path() / "certs");
    fs::copy_file(server.client_cert_path(), home.path() / "certs/c.pem");
    fs::copy_file(server.client_key_path(), home.path() / "certs/k.pem");
    // Bash takes the word after the script as `$0`, so `"$@"` starts at the program's path. `exec`
    // puts the program in the shell's place, which makes the status that comes back its own. The
    // two pipes are added after all other arguments.
    auto run_piped = [&](std::string kind, V extra) {
        V args = {"-c",
                  R"(exec "$@" --cert <(cat certs/c.pem) --key <(cat certs/k.pem))",
                  "bash",
                  CORVALCTL_BIN,
                  "agent",
                  "enroll",
                  std::move(kind),
                  "--token",
                  "crv_enr",
                  "--hostname",
                  "h",
                  "--agent-url",
                  server.base_url()};
        args.insert(args.end(), extra.begin(), extra.end());
        auto o = cv::testing::server_cli_options(home, "https://localhost:1", {}, "crv_ctx");
        // Set after the helper has run and not passed through it, because bash must get exactly
        // these arguments, starting with `-c`.
        o.args = std::move(args);
        o.env["CORVALCTL_CA_CERT"] = server.ca_pem_path().string();
        // Bash is named outright because `<(...)` is not part of the standard `sh` language.
        return cv::testing::run_cli("/bin/bash", std::move(o));
    };
    const CliResult v = run_piped("vector", {"--root", "stage"});
    ASSERT_EQ(v.status, 0) << v.err;
    EXPECT_EQ(read_whole_file(home.path() / "stage/etc/vector/corvalith/cert.pem"),
              read_whole_file(server.client_cert_path()));
    EXPECT_EQ(read_whole_file(home.path() / "stage/etc/vector/corvalith/key.pem"),
              read_whole_file(server.client_key_path()));

    // Drops the enrolment of the vector run, so the check for no requests below speaks of telegraf
    // alone.
    server.clear_requests();
    const CliResult t = run_piped("telegraf", {"--out", "t.env"});
    EXPECT_EQ(t.status, 1);
    // The number after `/dev/fd/` is picked by the shell and can vary, so the message is compared
    // by its start and its end.
    EXPECT_TRUE(t.err.starts_with("error: /dev/fd/")) << t.err;
    EXPECT_TRUE(
        t.err.ends_with(" is not a regular file: telegraf reads its certificate and key from their "
                        "paths each time it starts\n"))
        << t.err;
    EXPECT_TRUE(server.requests().empty());
    EXPECT_FALSE(fs::exists(home.path() / "t.env"));
}

}  // namespace
}  // namespace cv::e2e::enroll_test
