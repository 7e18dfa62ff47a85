// `trust-anchor`, `zone`, `audit`, `assistant`, `tenant` and `platform` end to end.
#include <chrono>

#include "corvalctl/tests/admin_fixture.hpp"

namespace cv::admin_test {
namespace {

using TrustAnchors = AdminTest;
using Zones = AdminTest;
using Audit = AdminTest;
using Assistant = AdminTest;
using Platform = AdminTest;

// The paste of a name, a file and an id is followed from command line to request: create sends the
// certificate text, and delete turns a name into an id before it can build its path.
TEST_F(TrustAnchors, CreateSendsTheFileWholeAndDeleteResolvesTheName) {
    // Two certificates with a blank line between them and a final newline. The body is compared
    // with this same string, so trimming, joining lines or sending just the first certificate
    // would fail.
    const std::string pem =
        "-----BEGIN CERTIFICATE-----\nAAA\n-----END CERTIFICATE-----\n\n-----BEGIN CERTIFICATE-----\nBBB\n";
    home.write_file("certs/ca.pem", pem);
    // The reply spells the name "CORP" while the output below says "corp": the printed name is the
    // argument, and only the id is taken from the reply.
    server.route("POST", "/api/v1/trust-anchors", Reply::json(201, R"({"id":"ta-1","name":"CORP"})"));
    CliResult r = run({"trust-anchor", "create", "corp", "--ca-cert", "certs/ca.pem"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "created trust anchor corp (ta-1)\n");
    // Options that were not given are sent as explicit nulls, not left out of the body.
    EXPECT_EQ(last_body(),
              json({{"name", "corp"}, {"ca_cert", pem}, {"crl_url", nullptr}, {"host_mapping", nullptr}}));

    // Cleared so that the count of zero below covers just the failing run. The POST route stays in
    // place, so it is the unreadable file that must stop the command.
    server.clear_requests();
    r = run({"trust-anchor", "create", "corp", "--ca-cert", (home.path() / "missing.pem").native()});
    EXPECT_EQ(r.status, 1);
    // Only the start is compared, up to the colon after the full path; the reason that follows is
    // left open.
    EXPECT_TRUE(r.err.starts_with("error: " + (home.path() / "missing.pem").native() + ": ")) << r.err;
    EXPECT_EQ(server.request_count(), 0u);

    server.route("GET", "/api/v1/trust-anchors",
                 Reply::json(200, R"({"items":[{"id":"ta-1","name":"corp"}]})"));
    server.route("DELETE", "/api/v1/trust-anchors/ta-1", Reply::json(204, ""));
    EXPECT_EQ(run({"trust-anchor", "delete", "corp"}).out, "deleted trust anchor ta-1\n");
    server.clear_requests();
    // A UUID is taken as the id itself. The single request counted below is the DELETE, so no list
    // was fetched to look up a name.
    server.route("DELETE", std::string("/api/v1/trust-anchors/") + kUuid, Reply::json(204, ""));
    EXPECT_EQ(run({"trust-anchor", "delete", kUuid}).out,
              std::string("deleted trust anchor ") + kUuid + "\n");
    EXPECT_EQ(server.request_count(), 1u);
}

TEST_F(Zones, CreateLabelsAndDeleteByCidr) {
    server.route("POST", "/api/v1/network-zones", Reply::json(201, R"({"id":"z-1","cidr":"10.20.0.0/16"})"));
    // The trailing space in the CIDR goes to the server as typed, while the output shows the
    // server's own spelling from the reply. Of the two "site" labels the later one wins, giving
    // "south", and "x=" is a label with an empty value.
    CliResult r = run({"zone", "create", "10.20.0.0/16 ", "site=north", "env=prod", "site=south", "x="});
    EXPECT_EQ(r.out, "created zone 10.20.0.0/16 (z-1)\n") << r.err;
    EXPECT_EQ(last_body(),
              json({{"cidr", "10.20.0.0/16 "}, {"labels", {{"env", "prod"}, {"site", "south"}, {"x", ""}}}}));
    server.clear_requests();
    // An empty value is allowed but an empty key is not. This and the call without labels are
    // usage errors, status 2, found before any request is made.
    r = run({"zone", "create", "10.0.0.0/8", "=v"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: expected KEY=VALUE, got \"=v\"\n");
    EXPECT_EQ(run({"zone", "create", "10.0.0.0/8"}).status, 2);
    EXPECT_EQ(server.request_count(), 0u);

    // The reply carries a next_cursor, so this list is incomplete as far as the client can tell.
    // The labels are in the order site, env to show that the table below sorts them by key.
    server.route(
        "GET", "/api/v1/network-zones",
        Reply::json(
            200,
            R"({"items":[{"id":"z-1","cidr":"10.20.0.0/16","labels":{"site":"n","env":"p"}}],"next_cursor":"2"})"));
    // The body of the DELETE reply is not passed on: JSON output for a deletion is {"ok":true}
    // whatever the server put here.
    server.route("DELETE", "/api/v1/network-zones/z-1", Reply::json(200, R"({"gone":true})"));
    EXPECT_EQ(run({"zone", "delete", "10.20.0.0/16"}).out, "deleted zone z-1\n");
    EXPECT_EQ(json::parse(run_json({"zone", "delete", "10.20.0.0/16"}).out), json({{"ok", true}}));
    // The CIDR is matched as text, so "016" does not find "/16". Because the zone could be on a
    // page that was not read, the warning comes before the error.
    r = run({"zone", "delete", "10.20.0.0/016"});
    EXPECT_EQ(r.err,
              "warning: only the first page of /api/v1/network-zones was read\n"
              "error: no 10.20.0.0/016 in /api/v1/network-zones\n");
    r = run({"zone", "list"});
    EXPECT_EQ(r.out, "ID   CIDR          LABELS\nz-1  10.20.0.0/16  env=p,site=n\n");
}

TEST_F(Audit, EventsQueryOrderAndPaging) {
    // The query has a fixed order, since before action, although the command below gives --action
    // first. The colons of the time are escaped as %3A.
    server.route("GET", "/api/v1/audit/events?since=2024-05-01T00%3A00%3A00Z&action=login&limit=1000",
                 page({{{"seq", 1}}}, "c"));
    // The second page repeats the whole query and adds the cursor from the first at the end. This
    // page has no cursor, which ends the reading.
    server.route("GET",
                 "/api/v1/audit/events?since=2024-05-01T00%3A00%3A00Z&action=login&limit=1000&cursor=c",
                 page({{{"seq", 2}, {"ts", "2024-05-01T00:00:00.5Z"}, {"details", {{"a", 1}}}}}));
    CliResult r = run({"audit", "events", "--action", "login", "--since", "2024-05-01T00:00:00Z"});
    EXPECT_EQ(r.status, 0) << r.err;
    // Absent fields print as "-". The first row is padded to the width of the time in the second,
    // which came with the later page, so the columns are measured over both pages.
    EXPECT_EQ(r.out,
              "SEQ  TIME                    ACTOR  ACTION  OBJECT  ID  DETAILS\n"
              "1    -                       -      -       -       -   -\n"
              "2    2024-05-01T00:00:00.5Z  -      -       -       -   a=1\n");

    // Registered without a query string, this route answers the differing queries of the cases
    // below; the exact targets are checked from the recorded requests instead.
    server.route("GET", "/api/v1/audit/events", page(json::array()));
    struct Case {
        std::vector<std::string> args;
        std::string target;
    };
    // --object is split at its first "/": "host/a/b" gives the kind "host" and the id "a/b", sent
    // as a%2Fb. In "a b&c=d" the space becomes "+" and "&" and "=" are escaped, so the value
    // cannot add parameters of its own. "host/" is accepted and sends an empty object_id.
    for (const Case& c :
         {Case{{}, "/api/v1/audit/events?limit=1000"},
          Case{{"--object", "host/a/b", "--actor", "a b&c=d"},
               "/api/v1/audit/events?object_kind=host&object_id=a%2Fb&actor_id=a+b%26c%3Dd&limit=1000"},
          Case{{"--object", "host/"}, "/api/v1/audit/events?object_kind=host&object_id=&limit=1000"}}) {
        std::vector<std::string> args = {"audit", "events"};
        args.insert(args.end(), c.args.begin(), c.args.end());
        server.clear_requests();
        EXPECT_EQ(run(args).status, 0);
        EXPECT_EQ(sent(), std::vector<std::string>{"GET " + c.target});
    }
    server.clear_requests();
    // Without a "/" there is no telling the kind from the id, so this is a usage error and nothing
    // is sent.
    r = run({"audit", "events", "--object", "host"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --object is KIND/ID\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Audit, SinksFromJsonFiles) {
    home.write_file("sink.json", R"({"kind":"s3","config":{"bucket":"b"}})");
    // The reply has no id, so the line printed for the creation shows "-" in its place.
    server.route("POST", "/api/v1/audit/sinks", Reply::json(201, R"({"kind":"s3"})"));
    // The id "a/b c" must stay one path segment, so its slash is sent as %2F. The space is %20
    // here, unlike the "+" used in query strings.
    server.route("PATCH", "/api/v1/audit/sinks/a%2Fb%20c", Reply::json(200, R"({"id":"a/b c"})"));
    server.route("DELETE", "/api/v1/audit/sinks/a%2Fb%20c", Reply::json(200, R"({"x":1})"));
    EXPECT_EQ(run({"audit", "sink", "create", "sink.json"}).out, "created audit sink -\n");
    EXPECT_EQ(last_body(), json({{"kind", "s3"}, {"config", {{"bucket", "b"}}}}));
    EXPECT_EQ(run({"audit", "sink", "update", "a/b c", "sink.json"}).out, "updated audit sink a/b c\n");
    // An update prints the server's reply as JSON, whereas the deletion below prints {"ok":true}
    // and drops the reply's body.
    EXPECT_EQ(json::parse(run_json({"audit", "sink", "update", "a/b c", "sink.json"}).out),
              json({{"id", "a/b c"}}));
    EXPECT_EQ(run({"audit", "sink", "delete", "a/b c"}).out, "deleted audit sink a/b c\n");
    EXPECT_EQ(json::parse(run_json({"audit", "sink", "delete", "a/b c"}).out), json({{"ok", true}}));

    server.clear_requests();
    CliResult r = run({"audit", "sink", "update", "s", "nope.json"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: " + (home.path() / "nope.json").native() + ": ")) << r.err;
    // An empty id would leave a path that names no single sink, so it is refused as a usage error
    // before a request.
    r = run({"audit", "sink", "delete", ""});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: ID must not be empty\n");
    // sink.json exists, so the message can come only from the empty id.
    r = run({"audit", "sink", "update", "", "sink.json"});
    EXPECT_EQ(r.err, "error: ID must not be empty\n");
    // An empty file name, command groups without a subcommand, and an option given twice. The
    // failure message uses args.back(), so each list needs at least one element.
    for (std::vector<std::string> args : {std::vector<std::string>{"audit", "sink", "create", ""},
                                          {"audit", "sink", "update", "7", ""},
                                          {"audit", "sink"},
                                          {"audit"},
                                          {"audit", "events", "--since", "a", "--since", "b"}}) {
        r = run(args);
        EXPECT_EQ(r.status, 2) << args.back();
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(Assistant, SetReplacesUnderTheEntityTag) {
    home.write_file("providers.json", R"([{"name":"a"},{"name":"b"}])");
    Reply current = Reply::json(200, R"({"items":[]})");
    // A weak tag, which must come back in If-Match exactly as received, with its W/ prefix and its
    // quotes.
    current.headers = {{"ETag", "W/\"v1\""}};
    server.route("GET", "/api/v1/assistant/providers", current);
    // Three items in the reply against two in the file: the "set 3" printed below is counted from
    // the reply, not from what was sent.
    server.route("PUT", "/api/v1/assistant/providers", Reply::json(200, R"({"items":[1,2,3]})"));
    CliResult r = run({"assistant", "providers", "set", "providers.json"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "set 3 provider(s)\n");
    // The command reads the current list first and then writes, so the last recorded request is
    // the PUT.
    const auto put = server.requests().back();
    EXPECT_EQ(put.header("if-match"), "W/\"v1\"");
    // The file holds a bare array; the command wraps it in an object under "items". The file
    // written further down already has that object form and is accepted too.
    EXPECT_EQ(json::parse(put.body), json({{"items", {{{"name", "a"}}, {{"name", "b"}}}}}));

    // No tag: no condition. A reply that is not JSON counts nothing.
    server.route("GET", "/api/v1/assistant/providers", Reply::json(200, "{}"));
    server.route("PUT", "/api/v1/assistant/providers", Reply::text(200, "ok"));
    home.write_file("providers.json", R"({"items":[]})");
    r = run({"assistant", "providers", "set", "providers.json"});
    EXPECT_EQ(r.out, "set 0 provider(s)\n");
    EXPECT_FALSE(server.requests().back().header("if-match"));
    EXPECT_EQ(json::parse(run_json({"assistant", "providers", "set", "providers.json"}).out),
              json({{"ok", true}}));

    // A refused condition is status 3 and is not tried again.
    server.clear_requests();
    server.route("PUT", "/api/v1/assistant/providers",
                 Reply::json(412, R"({"title":"Precondition Failed"})"));
    r = run({"assistant", "providers", "set", "providers.json"});
    EXPECT_EQ(r.status, 3);
    EXPECT_EQ(r.err, "error: 412 Precondition Failed\n");
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v1/assistant/providers",
                                                "PUT /api/v1/assistant/providers"}));

    server.route(
        "GET", "/api/v1/assistant/providers",
        Reply::json(200,
                    R"({"items":[{"name":"a","kind":"openai","api_key_set":true,"models":["m1","m2"]}]})"));
    // api_key_set is shown as "yes" and the models are joined by commas. The base URL and the
    // enabled flag are absent from the reply and print as "-".
    EXPECT_EQ(run({"assistant", "providers", "get"}).out,
              "NAME  KIND    BASE URL  API KEY  ENABLED  MODELS\na     openai  -         yes      -        "
              "m1,m2\n");
}

TEST_F(Platform, TenantShowAndTenantCommands) {
    server.route(
        "GET", "/api/v1/tenant",
        Reply::json(
            200,
            R"({"slug":"acme","display_name":"Acme","state":"active","usage":{"hosts":3,"agents":5},"limits":{"hosts":10,"users":null}})"));
    CliResult r = run({"tenant", "show"});
    // The rows are the union of the usage and limits keys, sorted: agents occurs only in usage and
    // users only in limits. A null limit and an absent one both print as "-".
    EXPECT_EQ(r.out, "tenant: acme (Acme)\nstate:  active\nagents: 5 / -\nhosts:  3 / 10\nusers:  - / -\n")
        << r.err;

    // This route answers any search with acme, whatever text was searched for, which the lookup of
    // "nope" below relies on.
    server.route("GET", "/api/v1/platform/tenants", page({{{"id", "tn-1"}, {"slug", "acme"}}}));
    server.route("GET", "/api/v1/platform/tenants/tn-1",
                 Reply::json(200, R"({"slug":"acme","id":"tn-1","limits":{"hosts":1}})"));
    server.route("DELETE", "/api/v1/platform/tenants/tn-1",
                 Reply::json(202, R"({"id":"op-1","state":"running"})"));
    EXPECT_EQ(run({"platform", "tenant", "show", "acme"}).out,
              "id:     tn-1\nlimits: hosts=1\nslug:   acme\n");
    // The request before the last is the search by slug; the last one fetches the tenant by the id
    // found there.
    EXPECT_EQ(sent()[sent().size() - 2], "GET /api/v1/platform/tenants?q=acme&limit=1000");
    // The server accepts the deletion with an operation still running, so the text says
    // "deleting". The JSON output is that operation as received.
    EXPECT_EQ(run({"platform", "tenant", "delete", "acme"}).out, "deleting tenant acme\n");
    EXPECT_EQ(json::parse(run_json({"platform", "tenant", "delete", "acme"}).out),
              json({{"id", "op-1"}, {"state", "running"}}));

    // The tenant is found before the file is read.
    r = run({"platform", "tenant", "update", "nope", "missing.json"});
    EXPECT_EQ(r.status, 1);
    // The search reply does contain a tenant, acme, so the client must compare the slug itself and
    // not take the first result.
    EXPECT_EQ(r.err, "error: no tenant nope\n");
    home.write_file("patch.json", R"({"limits":{"hosts":5}})");
    // An empty reply body is still a success; the name printed is the one on the command line.
    server.route("PATCH", "/api/v1/platform/tenants/tn-1", Reply::json(200, ""));
    EXPECT_EQ(run({"platform", "tenant", "update", "acme", "patch.json"}).out, "updated tenant acme\n");
    EXPECT_EQ(last_body(), json({{"limits", {{"hosts", 5}}}}));

    server.clear_requests();
    server.route("GET", "/api/v1/platform/audit/events", page(json::array()));
    EXPECT_EQ(run({"platform", "audit"}).status, 0);
    // A UUID goes straight into tenant_id. The list of requests below has one entry for each run,
    // so no tenant was looked up.
    EXPECT_EQ(run({"platform", "audit", "--tenant", kUuid, "--action", "a b"}).status, 0);
    EXPECT_EQ(sent(), (std::vector<std::string>{"GET /api/v1/platform/audit/events?limit=1000",
                                                std::string("GET /api/v1/platform/audit/events?tenant_id=") +
                                                    kUuid + "&action=a+b&limit=1000"}));
}

TEST_F(Platform, CatalogImportWaitsForTheServersImport) {
    // The length is given because the first byte is NUL, which would otherwise end the string at
    // once: three escaped bytes, a space and the six letters make 10.
    std::string bundle("\x00\xff\x1f bundle", 10);
    home.write_file("b/bundle.tgz", bundle);
    server.route("POST", "/api/v1/platform/catalog/bundles",
                 Reply::json(202, R"({"id":"op 1","kind":"catalog_import","state":"queued"})"));
    // The replies are served in turn, so the first poll sees "running" and the second "succeeded".
    // The space in the id is escaped in the path.
    server.route(
        "GET", "/api/v1/operations/op%201",
        std::vector<Reply>{
            Reply::json(200, R"({"id":"op 1","kind":"catalog_import","state":"running","progress":0.5})"),
            Reply::json(200, R"({"id":"op 1","kind":"catalog_import","state":"succeeded"})")});
    const std::string path = (home.path() / "b/bundle.tgz").native();
    // Two real waits of the poll interval, shortened from 2 s.
    const auto started = std::chrono::steady_clock::now();
    CliResult r =
        run({"platform", "catalog", "import", "b/bundle.tgz"}, {{"CORVALCTL_POLL_INTERVAL_MS", "150"}});
    const auto took = std::chrono::steady_clock::now() - started;
    EXPECT_GE(took, std::chrono::milliseconds(300));
    // Two waits of 150 ms give the lower bound of 300 ms. Two waits of the default 2 s would take
    // 4000 ms, so staying under 3500 ms shows that the setting was applied.
    EXPECT_LT(took, std::chrono::milliseconds(3500));
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "imported " + path + "\n");
    // Progress goes to stderr, leaving stdout for the result. The percentage appears only where
    // the reply has a progress value, 0.5 being 50%, and the final state gets no line.
    EXPECT_EQ(r.err, "catalog_import queued\ncatalog_import running: 50%\n");
    const auto post = server.requests().front();
    EXPECT_EQ(post.body, bundle);
    EXPECT_EQ(post.header("content-type"), "application/octet-stream");

    // --no-wait, and replies that are no operation, print at once.
    server.clear_requests();
    r = run_json({"--no-wait", "platform", "catalog", "import", "b/bundle.tgz"});
    EXPECT_EQ(json::parse(r.out)["state"], "queued");
    // An id that is a number, with no state, is not treated as an operation, so there is nothing
    // to poll.
    server.route("POST", "/api/v1/platform/catalog/bundles", Reply::json(202, R"({"id":7})"));
    EXPECT_EQ(run({"platform", "catalog", "import", "b/bundle.tgz"}).status, 0);
    server.route("POST", "/api/v1/platform/catalog/bundles", Reply::text(200, "fine"));
    EXPECT_EQ(json::parse(run_json({"platform", "catalog", "import", "b/bundle.tgz"}).out),
              json({{"ok", true}}));
    // One POST for each of the three runs, and no poll among them.
    EXPECT_EQ(server.request_count(), 3u);

    // A failed import is a failure.
    server.route("POST", "/api/v1/platform/catalog/bundles",
                 Reply::json(202, R"({"id":"op 1","state":"failed","error":{"detail":"bad signature"}})"));
    // The POST reply already says "failed", so the error is reported from it, using the detail
    // text when there is one.
    r = run({"platform", "catalog", "import", "b/bundle.tgz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(r.err, "error: catalog import failed: bad signature\n");
    server.route("POST", "/api/v1/platform/catalog/bundles",
                 Reply::json(202, R"({"id":"op 1","state":"failed","error":{"code":"x"}})"));
    // With JSON output the failed operation is still printed on stdout, beside the error on
    // stderr. Without a detail the whole error object is written out, and with no error at all the
    // text is "null".
    r = run_json({"platform", "catalog", "import", "b/bundle.tgz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(json::parse(r.out)["state"], "failed");
    EXPECT_EQ(r.err, "error: catalog import failed: {\"code\":\"x\"}\n");
    server.route("POST", "/api/v1/platform/catalog/bundles",
                 Reply::json(202, R"({"id":"op 1","state":"failed"})"));
    EXPECT_EQ(run({"platform", "catalog", "import", "b/bundle.tgz"}).err,
              "error: catalog import failed: null\n");

    // The shortened wait is for tests: anything but 1 to 2000 milliseconds is refused before a request.
    server.clear_requests();
    // 0 and 2001 lie just outside the range, and "1s" begins with a digit but is not a whole
    // number.
    for (const char* text : {"0", "2001", "1s"}) {
        r = run({"platform", "catalog", "import", "b/bundle.tgz"}, {{"CORVALCTL_POLL_INTERVAL_MS", text}});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, std::string("error: CORVALCTL_POLL_INTERVAL_MS: expected a whole number from 1 to "
                                     "2000, got \"") +
                             text + "\"\n");
    }
    r = run({"platform", "catalog", "import", "nope.tgz"});
    EXPECT_EQ(r.status, 1);
    EXPECT_TRUE(r.err.starts_with("error: " + (home.path() / "nope.tgz").native() + ": ")) << r.err;
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(AdminTest, PlatformGrammars) {
    // Missing subcommands, a surplus argument, missing or empty values and repeated options. The
    // first list names its type so that the type of the others can be deduced from it.
    for (std::vector<std::string> args :
         {std::vector<std::string>{"platform"},
          {"platform", "tenant"},
          {"platform", "catalog"},
          {"tenant"},
          {"tenant", "show", "x"},
          {"platform", "tenant", "update", "t"},
          {"platform", "audit", "--tenant", "a", "--tenant", "b"},
          {"assistant", "providers"},
          {"assistant", "providers", "set"},
          {"trust-anchor", "create", "n"},
          {"trust-anchor", "create", "n", "--ca-cert", ""},
          {"trust-anchor", "create", "n", "--ca-cert", "f", "--crl-url", "a", "--crl-url", "b"},
          {"zone"},
          {"zone", "delete"}}) {
        CliResult r = run(args);
        EXPECT_EQ(r.status, 2) << args.back() << r.err;
        EXPECT_EQ(r.out, "");
    }
    // An incomplete command writes its usage to stderr, while --help, asked for on purpose, writes
    // to stdout.
    CliResult help = run({"platform"});
    EXPECT_NE(help.err.find("Usage: corvalctl platform"), std::string::npos) << help.err;
    EXPECT_NE(run({"zone", "--help"}).out.find("Create a zone: CIDR KEY=VALUE\u2026"), std::string::npos);
    EXPECT_EQ(server.request_count(), 0u);
}

}  // namespace
}  // namespace cv::admin_test
