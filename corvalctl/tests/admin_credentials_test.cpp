// `service-account`, `token`, `mcp-grant` and `enrollment-token` end to end: secrets on standard
// output only, the create bodies, no idempotency key on the secret-making POSTs, revokes.
#include "corvalctl/tests/admin_fixture.hpp"

namespace cv::admin_test {
namespace {

using Tokens = AdminTest;
using EnrollmentTokens = AdminTest;
using ServiceAccounts = AdminTest;

// Planted in the create replies and then compared exactly with standard output. It is spliced into
// raw JSON text without escaping, so a quote or backslash in it would break those replies.
const std::string kSecret = "crv_s3cr3t";

// Checks how the two output modes divide the streams. Plain mode prints the bare secret and a
// newline, so standard output can be piped straight into a store, and puts the human note on
// standard error. JSON mode prints the reply, secret included, and leaves standard error empty.
TEST_F(Tokens, TheSecretGoesToStandardOutputOnly) {
    server.route("POST", "/api/v1/tokens",
                 Reply::json(201, R"({"id":"tk-1","name":"ci","token":")" + kSecret + R"("})"));
    CliResult r = run({"token", "create", "ci"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSecret + "\n");
    EXPECT_EQ(r.err, "token ci (tk-1): shown once, store it now\n");
    // Options left out are sent as explicit nulls, but `roles` is missing altogether until
    // `--role` is given. The whole body is compared, so an added key fails here too.
    EXPECT_EQ(last_body(), json({{"name", "ci"}, {"service_account_id", nullptr}, {"expires_at", nullptr}}));
    EXPECT_FALSE(server.requests().back().header("idempotency-key"));

    // Each `--role` adds one entry and commas are not split: `a,b` then `c` gives two roles, not
    // three. `soon` reaches the body unparsed, so the client leaves judging the expiry to the
    // server.
    r = run_json({"token", "create", "ci", "--role", "a,b", "--role", "c", "--expires", "soon"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(json::parse(r.out)["token"], kSecret);
    EXPECT_EQ(last_body(), json({{"name", "ci"},
                                 {"service_account_id", nullptr},
                                 {"expires_at", "soon"},
                                 {"roles", {"a,b", "c"}}}));
}

// A 201 whose secret is absent, empty or not a string must exit 1: the server has created a token
// that nobody can use. The error names it and its id so that it can be revoked.
TEST_F(Tokens, AReplyWithoutItsSecretIsNoSuccess) {
    for (const char* body : {R"({"id":"tk-1","name":"ci"})", R"({"id":"tk-1","name":"ci","token":""})",
                             R"({"id":"tk-1","name":"ci","token":5})"}) {
        server.route("POST", "/api/v1/tokens", Reply::json(201, body));
        CliResult r = run({"token", "create", "ci"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(r.err, "error: token ci (tk-1) was created but the reply holds no secret; revoke it\n");
        r = run_json({"token", "create", "ci"});
        EXPECT_EQ(r.status, 1);
        // JSON mode still prints the reply on failure, so a script can read the id it has to
        // revoke.
        EXPECT_EQ(json::parse(r.out), json::parse(body));
        EXPECT_EQ(r.err, "error: token ci (tk-1) was created but the reply holds no secret; revoke it\n");
    }
    // With an empty body both name and id fall back to `-`. The name is taken from the reply, not
    // from the `ci` on the command line.
    server.route("POST", "/api/v1/tokens", Reply::json(201, ""));
    EXPECT_EQ(run({"token", "create", "ci"}).err,
              "error: token - (-) was created but the reply holds no secret; revoke it\n");
}

TEST_F(Tokens, ThePostIsRepeatedOnlyAfter429) {
    // A 503 leaves open whether the token was made, and without an idempotency key a repeat could
    // make a second one. One request and a failure is therefore the expected result.
    server.route("POST", "/api/v1/tokens", Reply::json(503, R"({"title":"Unavailable"})"));
    CliResult r = run({"token", "create", "ci"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(r.out, "");

    server.clear_requests();
    // A 429 turns the request away, so sending it again is acceptable. The zero `retry-after`
    // keeps the test from waiting.
    Reply busy = Reply::json(429, "{}");
    busy.headers = {{"retry-after", "0"}};
    // Replies in the vector are served in order, one per request: the 429 first, then the 201.
    // That gives the two requests counted below.
    server.route("POST", "/api/v1/tokens",
                 std::vector<Reply>{busy, Reply::json(201, R"({"id":"1","name":"n","token":"crv_x"})")});
    r = run({"token", "create", "ci"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_EQ(r.out, "crv_x\n");
}

TEST_F(Tokens, ServiceAccountLookupAndRevoke) {
    // The cursor marks this listing as incomplete. Service account lookups do not follow it,
    // unlike those for users and teams, which is why the failed lookup below also carries a
    // warning.
    server.route("GET", "/api/v1/service-accounts",
                 Reply::json(200, R"({"items":[{"id":"sa-1","name":"ci"}],"next_cursor":"x"})"));
    server.route("POST", "/api/v1/tokens", Reply::json(201, R"({"token":"crv_1"})"));
    // `ci` is resolved to `sa-1` through the listing, while the UUID goes into the body as typed
    // although no listed account has it. The token reply has neither id nor name, and the command
    // still succeeds because the secret is there.
    EXPECT_EQ(run({"token", "create", "t", "--service-account", "ci"}).status, 0);
    EXPECT_EQ(last_body()["service_account_id"], "sa-1");
    EXPECT_EQ(run({"token", "create", "t", "--service-account", kUuid}).status, 0);
    EXPECT_EQ(last_body()["service_account_id"], kUuid);

    server.clear_requests();
    // Account names match with case, so `CI` does not find `ci`. The warning comes before the
    // error because the account could be on a page that was not read. The single request is the
    // lookup itself.
    CliResult r = run({"token", "create", "t", "--service-account", "CI"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err,
              "warning: only the first page of /api/v1/service-accounts was read\n"
              "error: no CI in /api/v1/service-accounts\n");
    EXPECT_EQ(server.request_count(), 1u) << "nothing posted";

    // A slash in an id is escaped so that it stays one path segment, `a/b` becoming `a%2Fb`, while
    // the confirmation shows the id as typed. JSON mode prints its own `{"ok":true}` and drops the
    // server's body.
    server.route("DELETE", "/api/v1/tokens/a%2Fb", Reply::json(200, R"({"x":1})"));
    EXPECT_EQ(run({"token", "revoke", "a/b"}).out, "revoked token a/b\n");
    EXPECT_EQ(json::parse(run_json({"token", "revoke", "a/b"}).out), json({{"ok", true}}));
    server.route("DELETE", "/api/v1/mcp/grants/g%201", Reply::json(204, ""));
    EXPECT_EQ(run({"mcp-grant", "revoke", "g 1"}).out, "revoked MCP grant g 1\n");

    server.clear_requests();
    // An empty id would leave a path that ends at the collection, so it is refused as a usage
    // error before any request. The message uses the argument's own placeholder, `ID` here and
    // `GRANT` below.
    r = run({"token", "revoke", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: ID must not be empty\n");
    r = run({"mcp-grant", "revoke", ""});
    EXPECT_EQ(r.err, "error: GRANT must not be empty\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ServiceAccounts, CreateDeleteAndListings) {
    // The reply carries no id, so the confirmation shows `-` in its place.
    server.route("POST", "/api/v1/service-accounts", Reply::json(201, R"({"name":"ci"})"));
    CliResult r = run({"service-account", "create", "ci"});
    EXPECT_EQ(r.out, "created service account ci (-)\n");
    EXPECT_EQ(last_body(), json({{"name", "ci"}, {"description", nullptr}, {"owner", nullptr}}));

    // Two accounts share the name `ci`. The delete below takes the first one listed, `sa/1`,
    // whereas a member name that fits two users is refused as ambiguous.
    server.route(
        "GET", "/api/v1/service-accounts",
        Reply::json(
            200,
            R"({"items":[{"id":"sa/1","name":"ci","created_at":"2024-05-01T10:00:00.123Z"},{"id":"sa-2","name":"ci"}]})"));
    server.route("DELETE", "/api/v1/service-accounts/sa%2F1", Reply::json(200, R"({"x":1})"));
    r = run({"service-account", "delete", "ci"});
    EXPECT_EQ(r.out, "deleted service account ci\n") << r.err;
    EXPECT_EQ(sent().back(), "DELETE /api/v1/service-accounts/sa%2F1");

    // Missing cells print as `-`, and the creation time loses its fraction: `10:00:00.123Z`
    // becomes `10:00:00Z`. This listing has no cursor, hence no warning.
    r = run({"service-account", "list"});
    EXPECT_EQ(r.out,
              "ID    NAME  OWNER  CREATED\n"
              "sa/1  ci    -      2024-05-01T10:00:00Z\n"
              "sa-2  ci    -      -\n");
    EXPECT_EQ(r.err, "");
    for (auto [group, path] :
         {std::pair{"token", "/api/v1/tokens"}, std::pair{"mcp-grant", "/api/v1/mcp/grants"},
          std::pair{"enrollment-token", "/api/v1/enrollment-tokens"}}) {
        // A reply without `items` counts as an empty listing and not as an error, and the cursor
        // alone is enough to bring up the warning.
        server.route("GET", path, Reply::json(200, R"({"next_cursor":"n"})"));
        r = run({group, "list"});
        EXPECT_EQ(r.status, 0);
        EXPECT_EQ(r.err, std::string("warning: only the first page of ") + path + " was read\n");
        EXPECT_EQ(r.out.find('\n'), r.out.size() - 1) << "header alone: " << r.out;
    }
}

TEST_F(EnrollmentTokens, CreateBodyInstallTextAndSecret) {
    server.route("POST", "/api/v1/enrollment-tokens",
                 Reply::json(201, R"({"id":"et-1","name":"edge","token":")" + kSecret + R"("})"));
    // With just a name and a kind, every other field is still sent: null for most, an empty object
    // for `labels` and false for `requires_approval`.
    CliResult r = run({"enrollment-token", "create", "edge", "--kind", "telegraf"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, kSecret + "\n");
    EXPECT_EQ(last_body(), json({{"name", "edge"},
                                 {"agent_kind", "telegraf"},
                                 {"labels", json::object()},
                                 {"host_kind", nullptr},
                                 {"host_availability", nullptr},
                                 {"owner", nullptr},
                                 {"mode", nullptr},
                                 {"requires_approval", false},
                                 {"max_uses", nullptr},
                                 {"expires_at", nullptr}}));
    EXPECT_FALSE(server.requests().back().header("idempotency-key"));
    const std::string url = server.base_url();
    // The text has the user type the token at a silent prompt and passes it on through the
    // environment. The secret thus appears neither in the printed commands nor on standard error,
    // which the last check of this block confirms.
    const std::string install =
        "read -rsp 'Enrollment token: ' CORVALITH_ENROLLMENT_TOKEN && echo && export "
        "CORVALITH_ENROLLMENT_TOKEN\n"
        "# enroll (once per machine):\nsudo --preserve-env=CORVALITH_ENROLLMENT_TOKEN corvalctl agent enroll "
        "telegraf "
        "--agent-url " +
        url + " --out /etc/telegraf/corvalith.env\n# service:\ntelegraf --config " + url +
        "/agent/v1/telegraf/config --config-url-watch-interval 1m --config-url-retry-attempts -1\n";
    EXPECT_EQ(r.err, "enrollment token edge (et-1): shown once\n\n" + install + "\n");
    EXPECT_EQ(r.err.find(kSecret), std::string::npos);

    // Labels are split at the first `=`, so `env=p=q` gives the value `p=q`. A repeated key keeps
    // its last value: `site=b` then `site=a` leaves `a`.
    r = run_json({"enrollment-token",
                  "create",
                  "edge",
                  "--kind",
                  "alloy",
                  "--label",
                  "site=b",
                  "--label",
                  "env=p=q",
                  "--label",
                  "site=a",
                  "--max-uses",
                  "-1",
                  "--requires-approval",
                  "--host-availability",
                  "always_on",
                  "--expires",
                  "e",
                  "--owner",
                  "ops",
                  "--mode",
                  "m",
                  "--host-kind",
                  "vm"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    const json shown = json::parse(r.out);
    EXPECT_EQ(shown["token"], kSecret);
    // The server's reply has no `install` member, so the client adds it to the printed JSON. The
    // text depends on the kind: `alloy` gets an agent command where `telegraf` gets an enroll step
    // and a service line.
    EXPECT_EQ(shown["install"],
              "read -rsp 'Enrollment token: ' CORVALITH_ENROLLMENT_TOKEN && echo && export "
              "CORVALITH_ENROLLMENT_TOKEN\n"
              "sudo --preserve-env=CORVALITH_ENROLLMENT_TOKEN corvalith-agent run --server-url " +
                  url + "\n");
    // `max_uses` must arrive as the number -1, not as a string. The client accepts a negative
    // count and passes it on.
    EXPECT_EQ(last_body(), json({{"name", "edge"},
                                 {"agent_kind", "alloy"},
                                 {"labels", {{"env", "p=q"}, {"site", "a"}}},
                                 {"host_kind", "vm"},
                                 {"host_availability", "always_on"},
                                 {"owner", "ops"},
                                 {"mode", "m"},
                                 {"requires_approval", true},
                                 {"max_uses", -1},
                                 {"expires_at", "e"}}));

    server.clear_requests();
    // A label without `=` is a usage error found before anything is sent, so no token is created
    // with part of its labels.
    r = run({"enrollment-token", "create", "edge", "--kind", "vector", "--label", "tier"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: expected KEY=VALUE, got \"tier\"\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(EnrollmentTokens, AReplyWithoutItsSecretIsNoSuccess) {
    server.route("POST", "/api/v1/enrollment-tokens", Reply::json(201, R"({"id":"et-1","name":"edge"})"));
    CliResult r = run({"enrollment-token", "create", "edge", "--kind", "vector"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err,
              "error: enrollment token edge (et-1) was created but the reply holds no secret; revoke it\n");
    // The install text is added even when the secret is missing; the exit status is what tells a
    // script that the create failed.
    r = run_json({"enrollment-token", "create", "edge", "--kind", "vector"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(json::parse(r.out).contains("install"));
}

TEST_F(EnrollmentTokens, RevokeByNameReportsTheId) {
    // The second entry has a name but an empty id, which could not be put into a path. The lookup
    // must treat it as not found.
    server.route("GET", "/api/v1/enrollment-tokens",
                 Reply::json(200, R"({"items":[{"id":"et-7","name":"edge"},{"id":"","name":"blank"}]})"));
    server.route("DELETE", "/api/v1/enrollment-tokens/et-7", Reply::json(200, R"({"x":1})"));
    // The confirmation shows the id that was found, `et-7`, and not the typed name, unlike
    // `service-account delete`.
    EXPECT_EQ(run({"enrollment-token", "revoke", "edge"}).out, "revoked enrollment token et-7\n");
    EXPECT_EQ(json::parse(run_json({"enrollment-token", "revoke", "edge"}).out), json({{"ok", true}}));
    // An unusable id, a difference in case and an empty name all end as not found with status 1.
    // The empty name is not the usage error, status 2, that `token revoke` makes of an empty id.
    for (const char* name : {"blank", "Edge", ""}) {
        CliResult r = run({"enrollment-token", "revoke", name});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("error: no ") + name + " in /api/v1/enrollment-tokens\n");
    }
}

TEST_F(AdminTest, CredentialGrammars) {
    struct Case {
        std::vector<std::string> args;
        std::string needle;
    };
    // Values are matched exactly: `Telegraf` and `always-on` are refused where `telegraf` and
    // `always_on` pass. Options that hold one value, and even the bare `--requires-approval` flag,
    // may not be repeated, in contrast to `--role` and `--label`.
    const Case cases[] = {
        {{"token"}, "Usage: corvalctl token"},
        {{"token", "show"}, "show"},
        {{"token", "revoke"}, "ID"},
        {{"service-account", "delete"}, "ACCOUNT"},
        {{"enrollment-token", "create", "n"}, "--kind"},
        {{"enrollment-token", "create", "n", "--kind", "Telegraf"}, "Telegraf"},
        {{"enrollment-token", "create", "n", "--kind", "vector", "--host-availability", "always-on"},
         "always-on"},
        {{"enrollment-token", "create", "n", "--kind", "vector", "--max-uses", "ten"}, "ten"},
        {{"enrollment-token", "create", "n", "--kind", "vector", "--requires-approval",
          "--requires-approval"},
         "--requires-approval"},
        {{"enrollment-token", "create", "n", "--kind", "vector", "--owner", "a", "--owner", "b"}, "--owner"},
    };
    for (const Case& c : cases) {
        CliResult r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args.back() << r.err;
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
    }
    // Checked once after the loop, so a request sent by any of the cases fails the test.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace cv::admin_test
