// `user`, `team` and `role-binding` end to end: name lookups, request bodies, confirmation lines and
// json outputs, against the fake management server.
#include "corvalctl/tests/admin_fixture.hpp"

namespace cv::admin_test {
namespace {

using Users = AdminTest;
using Teams = AdminTest;
using RoleBindings = AdminTest;
using Lookups = AdminTest;

// Upper case, bare hex digits, braces and the URN prefix are all accepted as ids and go into the
// path unchanged. The users listing is routed so that a mistaken lookup would be answered and then
// show up as a second request.
TEST_F(Lookups, UuidFormsAreTakenAsTypedWithoutARequest) {
    server.route("GET", "/api/v1/users", page(json::array()));
    for (std::string id : {std::string("0F8FAD5B-D9CB-469F-A165-70867728950E"),
                           std::string("0f8fad5bd9cb469fa16570867728950e"),
                           std::string("{0F8FAD5B-D9CB-469F-A165-70867728950E}"),
                           std::string("URN:UUID:0f8fad5b-d9cb-469f-a165-70867728950e")}) {
        // The log is emptied on each pass, so the size check below counts just the requests made
        // for this form.
        server.clear_requests();
        server.route("PATCH", "/api/v1/users/" + id, Reply::json(200, "{}"));
        CliResult r = run({"user", "disable", id});
        ASSERT_EQ(sent().size(), 1u) << id;
        EXPECT_EQ(sent()[0], "PATCH /api/v1/users/" + id) << "no lookup, no normalising";
        EXPECT_EQ(last_body(), json({{"disabled", true}}));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "disabled " + id + "\n");
    }
    // Near misses are names: they are looked up.
    for (std::string name : {std::string("0f8fad5b-d9cb-469f-a165-70867728950"), std::string(" ") + kUuid,
                             std::string("urn:uuid:") + "0f8fad5bd9cb469fa16570867728950e", std::string()}) {
        // The near misses are a last group one digit short, a leading space, a URN around undashed
        // digits, and the empty string. Each costs one GET and then fails with status 1, so no
        // PATCH is sent.
        server.clear_requests();
        CliResult r = run({"user", "disable", name});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, "error: no member " + name + "\n");
        ASSERT_EQ(sent().size(), 1u);
        // Just the start is compared, because the name that follows in the query may be escaped.
        EXPECT_TRUE(sent()[0].starts_with("GET /api/v1/users?q=")) << sent()[0];
    }
}

TEST_F(Lookups, MembersMatchIgnoringAsciiCaseOnceEach) {
    // Each entry sets up one rule. `u-1` matches `alice` by subject and by email but counts once;
    // `u-2` and `u-3` both match `bob`; `ghost` has no usable id; and the last id looks like a
    // path.
    server.route("GET", "/api/v1/users",
                 page({{{"id", "u-1"}, {"subject", "alice"}, {"email", "alice"}},
                       {{"id", "u-2"}, {"subject", "bob"}, {"display_name", "Bob"}},
                       {{"id", "u-3"}, {"subject", "BOB"}},
                       {{"id", ""}, {"subject", "ghost"}},
                       {{"id", "a/../b"}, {"email", "eve@x"}}}));
    server.route("PATCH", "/api/v1/users/u-1", Reply::json(200, ""));
    server.route("PATCH", "/api/v1/users/a%2F..%2Fb", Reply::json(200, ""));

    CliResult r = run({"user", "enable", "ALICE"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "enabled ALICE\n");
    // The typed name goes out as `q`, but the fake server returns the same five members whatever
    // it says. The client must therefore do the matching itself and not trust the filter.
    EXPECT_EQ(sent(),
              (std::vector<std::string>{"GET /api/v1/users?q=ALICE&limit=1000", "PATCH /api/v1/users/u-1"}));
    EXPECT_EQ(last_body(), json({{"disabled", false}}));

    struct Case {
        std::string name;
        int status;
        std::string err;
    };
    // An ambiguous name exits 2 because the user has to type something else; a name with no usable
    // match exits 1. In either case the lookup is the only request.
    for (const Case& c :
         {Case{"bob", 2, "error: bob matches several members; give the id\n"},
          Case{"ghost", 1, "error: no member ghost\n"}, Case{"nobody", 1, "error: no member nobody\n"}}) {
        server.clear_requests();
        r = run({"user", "disable", c.name});
        EXPECT_EQ(r.status, c.status) << c.name;
        EXPECT_EQ(r.err, c.err);
        EXPECT_EQ(sent().size(), 1u) << "no PATCH for " << c.name;
    }

    // A server id is one path segment, whatever it holds.
    server.clear_requests();
    // Escaping the slashes keeps `a/../b` from climbing to another resource: it is sent as
    // `a%2F..%2Fb`. The lower-case email is found from `EVE@X`.
    r = run_json({"user", "disable", "EVE@X"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(sent().back(), "PATCH /api/v1/users/a%2F..%2Fb");
    EXPECT_EQ(json::parse(r.out), json({{"ok", true}}));
}

TEST_F(Users, ListReadsEveryPage) {
    // The cursor holds a space to prove that it is escaped when sent back: `c 2` is requested as
    // `c%202`. The second page has no cursor, which ends the reading.
    server.route("GET", "/api/v1/users?limit=1000",
                 page({{{"id", "u-1"},
                        {"kind", "local"},
                        {"display_name", "Ada"},
                        {"teams", {"ops", "dev"}},
                        {"disabled", true}}},
                      "c 2"));
    server.route("GET", "/api/v1/users?limit=1000&cursor=c%202",
                 page({{{"id", "u-2"}, {"subject", "bob"}, {"disabled", false}}}));
    CliResult r = run({"user", "list"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Absent fields print as `-`, teams are joined with commas, and the flag reads `yes` or `no`.
    // Column widths come from both pages together.
    EXPECT_EQ(r.out,
              "ID   KIND   NAME  SUBJECT  EMAIL  TEAMS    DISABLED\n"
              "u-1  local  Ada   -        -      ops,dev  yes\n"
              "u-2  -      -     bob      -      -        no\n");
    // JSON mode merges the pages into one document. Its cursor is null because nothing is left to
    // read.
    r = run_json({"user", "list"});
    const json listed = json::parse(r.out);
    EXPECT_EQ(listed["items"].size(), 2u);
    EXPECT_TRUE(listed["next_cursor"].is_null());
}

TEST_F(Users, AddPostsTheNameAndShowsTheNewId) {
    // One reply for each of the three commands below, in order: a numeric id, an object without an
    // id, and an empty body.
    server.route(
        "POST", "/api/v1/users",
        std::vector<Reply>{Reply::json(201, R"({"id":42})"), Reply::json(201, "{}"), Reply::json(201, "")});
    CliResult r = run({"user", "add", "bob"});
    EXPECT_EQ(r.out, "added bob (42)\n");
    EXPECT_EQ(last_body(), json({{"username", "bob"}}));
    // Unlike the POSTs that return a secret, this one carries an idempotency key.
    EXPECT_TRUE(server.requests().back().header("idempotency-key"));
    EXPECT_EQ(run({"user", "add", "bob"}).out, "added bob (-)\n");
    // An empty name is not refused by the client; it is posted as it stands. With no body in the
    // reply, JSON mode falls back to `{"ok":true}`.
    EXPECT_EQ(json::parse(run_json({"user", "add", ""}).out), json({{"ok", true}}));
    EXPECT_EQ(last_body(), json({{"username", ""}}));
}

TEST_F(Teams, CreateAndUpdateBodies) {
    server.route("POST", "/api/v1/teams", Reply::json(201, R"({"id":"t-9","slug":"ops"})"));
    // The existing team has a different id from the one the create returns, so an update has to
    // find `t-1` through this listing to reach its route.
    server.route("GET", "/api/v1/teams", page({{{"id", "t-1"}, {"slug", "ops"}}}));
    server.route("PATCH", "/api/v1/teams/t-1", Reply::json(200, R"({"id":"t-1"})"));
    struct Case {
        std::vector<std::string> args;
        json body;
        std::string out;
    };
    // Create sends all three fields, with the display name defaulting to the slug, and keeps an
    // empty external id as `""`. Update sends just the options given, so with none it patches
    // `{}`. There an empty external id becomes null, while an empty display name stays an empty
    // string.
    const Case cases[] = {
        {{"team", "create", "ops"},
         {{"slug", "ops"}, {"display_name", "ops"}, {"external_id", nullptr}},
         "created team ops\n"},
        {{"team", "create", "ops", "--display-name", "Ops", "--external-id", ""},
         {{"slug", "ops"}, {"display_name", "Ops"}, {"external_id", ""}},
         "created team ops\n"},
        {{"team", "update", "ops"}, json::object(), "updated team ops\n"},
        {{"team", "update", "ops", "--external-id", "", "--display-name", ""},
         {{"display_name", ""}, {"external_id", nullptr}},
         "updated team ops\n"},
        {{"team", "update", "ops", "--external-id", "x"}, {{"external_id", "x"}}, "updated team ops\n"},
    };
    for (const Case& c : cases) {
        CliResult r = run(c.args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(last_body(), c.body) << c.args[1];
    }
    // A team named by its id is echoed as typed.
    server.route("PATCH", std::string("/api/v1/teams/") + kUuid, Reply::json(200, ""));
    EXPECT_EQ(run({"team", "update", kUuid}).out, std::string("updated team ") + kUuid + "\n");
    // When the create reply has a body, JSON mode prints that body and not `{"ok":true}`.
    EXPECT_EQ(json::parse(run_json({"team", "create", "ops"}).out), json({{"id", "t-9"}, {"slug", "ops"}}));
}

TEST_F(Teams, LookupsReadEveryPageAndMatchSlugsExactly) {
    // `ops` is on the second page, so the lookup finds it only by following the cursor. The entry
    // `noid` has a slug but no id.
    server.route("GET", "/api/v1/teams?limit=1000", page({{{"id", "t-1"}, {"slug", "dev"}}}, "p2"));
    server.route("GET", "/api/v1/teams?limit=1000&cursor=p2",
                 page({{{"id", "t 2"}, {"slug", "ops"}}, {{"slug", "noid"}}}));
    server.route(
        "GET", "/api/v1/teams/t%202",
        Reply::json(
            200,
            R"({"id":"t 2","slug":"ops","display_name":"Ops","members":[{"display_name":"Ada","subject":"ada","id":"u-1"}]})"));
    server.route("DELETE", "/api/v1/teams/t%202", Reply::json(200, R"({"deleted":true})"));

    CliResult r = run({"team", "show", "ops"});
    EXPECT_EQ(r.status, 0) << r.err;
    // The header block comes from the team's own reply, with `-` for the missing source and
    // external id. A blank line separates it from the member table.
    EXPECT_EQ(r.out,
              "team:        ops\nname:        Ops\nsource:      -\nexternal id: -\nid:          t 2\n\n"
              "MEMBER  SUBJECT  EMAIL  ID\nAda     ada      -      u-1\n");
    EXPECT_EQ(json::parse(run_json({"team", "delete", "ops"}).out), json({{"ok", true}}));
    EXPECT_EQ(sent().back(), "DELETE /api/v1/teams/t%202");
    // Slugs match with case, unlike member names, so `Ops` is unknown. `noid` is listed but has no
    // id to delete by, and gets the same error.
    for (const char* slug : {"Ops", "noid"}) {
        r = run({"team", "delete", slug});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, std::string("error: no team ") + slug + "\n");
    }
}

TEST_F(Teams, MemberCommandsLookUpTheTeamFirst) {
    server.route("GET", "/api/v1/teams", page({{{"id", "t-1"}, {"slug", "ops"}}}));
    // `ada` is the subject of `u-1` and, ignoring case, the email of `u-2`. A match across two
    // different fields is still ambiguous, as the last check shows.
    server.route("GET", "/api/v1/users",
                 page({{{"id", "u-1"}, {"subject", "ada"}},
                       {{"id", "u-2"}, {"email", "ADA"}},
                       {{"id", "u-3"}, {"subject", "bob"}}}));
    server.route("PUT", "/api/v1/teams/t-1/members/u-3", Reply::json(200, R"({"x":1})"));
    server.route("DELETE", "/api/v1/teams/t-1/members/u-3", Reply::json(204, ""));

    // `Bob` finds the subject `bob`, and the confirmation repeats the typed spelling. The PUT
    // carries an empty object, since the path already names both team and user.
    CliResult r = run({"team", "member", "add", "ops", "Bob"});
    EXPECT_EQ(r.out, "added Bob to ops\n");
    EXPECT_EQ(last_body(), json::object());
    EXPECT_EQ(run({"team", "member", "remove", "ops", "bob"}).out, "removed bob from ops\n");
    EXPECT_EQ(json::parse(run_json({"team", "member", "add", "ops", "bob"}).out), json({{"ok", true}}));

    server.clear_requests();
    // Both names are unknown, so the error tells which lookup ran first. The team's failure ends
    // the command after one request.
    r = run({"team", "member", "add", "nope", "nobody"});
    EXPECT_EQ(r.err, "error: no team nope\n");
    EXPECT_EQ(sent().size(), 1u) << "the user is not looked up";
    r = run({"team", "member", "remove", "ops", "ada"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: ada matches several members; give the id\n");
}

TEST_F(RoleBindings, CreateSendsSixMembersAfterTheLookup) {
    server.route("GET", "/api/v1/users", page({{{"id", "u-1"}, {"subject", "alice"}}}));
    server.route("GET", "/api/v1/teams", page({{{"id", "t-1"}, {"slug", "ops"}}}));
    server.route("POST", "/api/v1/role-bindings", Reply::json(201, R"({"id":"rb-1"})"));
    struct Case {
        std::vector<std::string> args;
        json body;
    };
    // Optional dates that are not given are sent as null, so the body has six members in each
    // case, while an empty `--expires` stays `""`. The scope takes one of three shapes: an owner,
    // `tenant` set to true, or a parsed selector, where `env=prod` becomes a `matchLabels` object.
    const Case cases[] = {
        {{"--user", "alice", "--role", "viewer", "--owner", "ops"},
         {{"subject_kind", "user"},
          {"subject_id", "u-1"},
          {"role", "viewer"},
          {"scope", {{"owner", "ops"}}},
          {"expires_at", nullptr},
          {"review_due", nullptr}}},
        {{"--team", "ops", "--role", "admin", "--tenant", "--expires", "", "--review-due",
          "2025-01-01T00:00:00Z"},
         {{"subject_kind", "team"},
          {"subject_id", "t-1"},
          {"role", "admin"},
          {"scope", {{"tenant", true}}},
          {"expires_at", ""},
          {"review_due", "2025-01-01T00:00:00Z"}}},
        {{"--user", kUuid, "--role", "r", "--selector", "env=prod"},
         {{"subject_kind", "user"},
          {"subject_id", kUuid},
          {"role", "r"},
          {"scope", {{"selector", {{"matchLabels", {{"env", "prod"}}}}}}},
          {"expires_at", nullptr},
          {"review_due", nullptr}}},
    };
    for (const Case& c : cases) {
        std::vector<std::string> args = {"role-binding", "create"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        CliResult r = run(args);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "created role binding rb-1\n");
        EXPECT_EQ(last_body(), c.body);
    }
    // The scope is checked after the subject's lookup; nothing is posted.
    server.clear_requests();
    // The argument parser lets a missing scope through, so this error appears after the team has
    // been looked up. The exit status is still 2, as for other usage errors.
    CliResult r = run({"role-binding", "create", "--team", "ops", "--role", "r"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: give one of --tenant, --owner TEAM or --selector S\n");
    EXPECT_EQ(sent(), std::vector<std::string>{"GET /api/v1/teams?limit=1000"});
    // The parenthesis is left open. Only the prefix is compared, so the selector parser can word
    // its own part freely.
    r = run({"role-binding", "create", "--user", kUuid, "--role", "r", "--selector", "env in (a"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("error: invalid selector: ")) << r.err;
}

TEST_F(RoleBindings, ReviewDeleteAndList) {
    server.route("POST", "/api/v1/role-bindings/a%2Fb%20c/review", Reply::json(200, ""));
    server.route("DELETE", "/api/v1/role-bindings/a%2Fb%20c", Reply::json(200, R"({"x":1})"));
    struct Case {
        std::vector<std::string> extra;
        json body;
    };
    // `review_due` is sent in each case, null without `--next`. `expires_at` has three states:
    // absent when no option is given, null for `--no-expiry`, and the typed value for `--expires`.
    // Sending null where it should be absent would confuse the first two.
    for (const Case& c :
         {Case{{}, {{"review_due", nullptr}}},
          Case{{"--no-expiry", "--next", "n"}, {{"review_due", "n"}, {"expires_at", nullptr}}},
          Case{{"--expires", "e"}, {{"review_due", nullptr}, {"expires_at", "e"}}}}) {
        // The id holds a slash and a space, so the route answers only if both are escaped, as
        // `a%2Fb%20c`. The message shows the id as typed.
        std::vector<std::string> args = {"role-binding", "review", "a/b c"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliResult r = run(args);
        EXPECT_EQ(r.out, "reviewed role binding a/b c\n") << r.err;
        EXPECT_EQ(last_body(), c.body);
    }
    EXPECT_EQ(run({"role-binding", "delete", "a/b c"}).out, "deleted role binding a/b c\n");
    EXPECT_EQ(json::parse(run_json({"role-binding", "delete", "a/b c"}).out), json({{"ok", true}}));

    // An empty ID never reaches a path.
    server.clear_requests();
    for (const char* verb : {"review", "delete"}) {
        CliResult r = run({"role-binding", verb, ""});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: ID must not be empty\n");
    }
    EXPECT_TRUE(sent().empty());

    server.route(
        "GET", "/api/v1/role-bindings?due=true",
        Reply::json(
            200,
            R"({"items":[{"id":"rb-1","subject_kind":"user","scope":{"tenant":true},"review_due":"2025-01-01T00:00:00.5Z","expired":false}],"next_cursor":"more"})"));
    CliResult r = run({"role-binding", "list", "--due"});
    // A scope object is printed as `key=value` with true shown as `yes`. `REVIEW DUE` keeps its
    // fraction, `00.5Z`, whereas the service account listing trims its creation time.
    EXPECT_EQ(
        r.out,
        "ID    SUBJECT  SUBJECT ID  ROLE  SCOPE       EXPIRES  EXPIRED  REVIEW DUE              REVIEWED\n"
        "rb-1  user     -           -     tenant=yes  -        no       2025-01-01T00:00:00.5Z  -\n");
    // This listing reads one page and does not follow the cursor. The warning names the request
    // path together with its `due` query.
    EXPECT_EQ(r.err, "warning: only the first page of /api/v1/role-bindings?due=true was read\n");
}

TEST_F(AdminTest, GrammarsRefuseBeforeAnyRequest) {
    struct Case {
        std::vector<std::string> args;
        std::string needle;  // in standard error
    };
    // An empty needle is found in any text, so those two cases check just the status and the empty
    // standard output. The role binding cases require one of `--user` and `--team`, and refuse
    // pairs that exclude each other, such as `--tenant` with `--owner` or `--expires` with
    // `--no-expiry`.
    const Case cases[] = {
        {{"user"}, "Usage: corvalctl user"},
        {{"team", "member"}, "Usage: corvalctl team member"},
        {{"user", "list", "x"}, ""},
        {{"user", "disable", "a", "b"}, ""},
        {{"role-binding", "create", "--role", "r", "--tenant"}, "--user"},
        {{"role-binding", "create", "--user", "a", "--team", "b", "--role", "r"}, "--team"},
        {{"role-binding", "create", "--user", "a", "--role", "r", "--tenant", "--owner", "o"}, "--owner"},
        {{"role-binding", "create", "--team", "b", "--tenant"}, "--role"},
        {{"role-binding", "review", "x", "--expires", "e", "--no-expiry"}, "--no-expiry"},
        {{"role-binding", "list", "--due", "--due"}, "--due"},
        {{"team", "update", "t", "--display-name", "a", "--display-name", "b"}, "--display-name"},
        {{"team", "member", "add", "t"}, "USER"},
    };
    for (const Case& c : cases) {
        CliResult r = run(c.args);
        EXPECT_EQ(r.status, 2) << c.args[0] << " " << r.err;
        EXPECT_EQ(r.out, "");
        EXPECT_NE(r.err.find(c.needle), std::string::npos) << r.err;
    }
    // Covers the whole table at once. It also separates these errors from the missing scope, which
    // is noticed only after a lookup.
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace cv::admin_test
