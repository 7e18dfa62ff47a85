// `agents`, `hosts`, `host`, `placements` and `usage`, end to end through the program against the
// fake server: the requests sent, what is printed, and the exit statuses.
#include <fmt/format.h>

#include "corvalctl/tests/fleet_support.hpp"

namespace cv::fleet_test {
namespace {

using V = std::vector<std::string>;

// Both --kind options end up in one kind parameter: "vector,vector" and "alloy" become
// vector,vector,alloy, with the duplicate kept. An empty --health is still sent, as health=, while
// a run without the option sends no such parameter.
TEST_F(FleetTest, AgentsListsEveryPageWithTheFilterInOrder) {
    server.route(
        "GET",
        "/api/v1/"
        "agents?selector=env%3Dprod&kind=vector%2Cvector%2Calloy&health=&sort=-last_seen_at&limit=1000",
        Reply::json(200, R"({"items":[{"host_name":"h\u00e9-1","kind":"vector","version":"0.40",
                   "health":"ok","sync":"out_of_sync","sync_reason":"reload_failed","desired":{"revision":12},
                   "pending_approval":true,"quarantined":true}],"next_cursor":"c 1"})"));
    // The second request repeats the whole filter and adds the cursor, its space sent as %20. This
    // page holds values of the wrong type on purpose: a revision as a string, one as a fraction,
    // and a flag that is text.
    server.route(
        "GET",
        "/api/v1/"
        "agents?selector=env%3Dprod&kind=vector%2Cvector%2Calloy&health=&sort=-last_seen_at&limit=1000&"
        "cursor=c%201",
        Reply::json(200, R"({"items":[{"host_name":"web-2","sync_reason":"","desired":{"revision":"3"},
                   "applied":{"revision":1.5},"quarantined":"yes"}],"next_cursor":null,"total":2})"));
    const V args = {"agents", "--selector", "env=prod", "--kind", "vector,vector", "--kind",
                    "alloy",  "--health",   "",         "--sort", "-last_seen_at"};
    CliResult r = run(args);
    ASSERT_EQ(r.status, 0) << r.err;
    // Only whole-number revisions print as rN, so "3" and 1.5 both give "-", and "yes" raises no
    // flag. An empty sync_reason that is present still gets its parentheses, hence "- ()" beside a
    // missing sync.
    EXPECT_EQ(r.out,
              "HOST   KIND    VERSION  HEALTH  SYNC                         DESIRED  APPLIED  FLAGS\n"
              "hé-1   vector  0.40     ok      out_of_sync (reload_failed)  r12      -        "
              "pending-approval,quarantined\n"
              "web-2  -       -        -       - ()                         -        -        -\n")
        << r.out;
    EXPECT_EQ(server.request_count(), 2u);

    // The same arguments run again with the output option ahead of the subcommand. Other tests put
    // it at the end, so both positions have to keep working.
    V json_args = args;
    json_args.insert(json_args.begin(), {"-o", "json"});
    CliResult j = run(json_args);
    ASSERT_EQ(j.status, 0) << j.err;
    const json listing = json::parse(j.out);
    // JSON output is one listing put together from both pages: it has the items of each, and the
    // total that only the second page carries.
    EXPECT_EQ(listing["items"].size(), 2u);
    EXPECT_TRUE(listing["next_cursor"].is_null());
    EXPECT_EQ(listing["total"], 2);
}

// Selectors of these listings are parsed by the program itself, so a bad one is a usage error,
// status 2, and costs no request. `host owner` differs: it sends its selector as typed.
TEST_F(FleetTest, AgentsRefusesABadSelectorBeforeAnyRequest) {
    CliResult r = run({"agents", "--selector", "env in (prod"});
    EXPECT_EQ(r.status, 2);
    EXPECT_TRUE(r.err.starts_with("error: invalid selector: ")) << r.err;
    EXPECT_EQ(server.request_count(), 0u);
    // Empty terms after a comma are refused as well as unclosed parentheses, and `hosts` and
    // `agents summary` apply the check too.
    EXPECT_EQ(run({"hosts", "--selector", "a,,"}).status, 2);
    EXPECT_EQ(run({"agents", "summary", "--by", "a", "--selector", "("}).status, 2);
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(FleetTest, AgentsEmptyListingPrintsTheHeaderAlone) {
    // The reply has no next_cursor at all, which ends the listing just as null does. With no rows,
    // each column is as wide as its title.
    server.route("GET", "/api/v1/agents?limit=1000", Reply::json(200, R"({"items":[]})"));
    CliResult r = run({"agents"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "HOST  KIND  VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n");
}

// A server whose cursors cycle (a, b, a...) ends the listing at the first cursor handed back a
// second time: one error line, nothing printed, status 1, three pages asked.
TEST_F(FleetTest, AgentsListingWithCyclingCursorsEnds) {
    server.route("GET", "/api/v1/agents?limit=1000",
                 Reply::json(200, R"({"items":[{"host_name":"h1"}],"next_cursor":"a"})"));
    server.route("GET", "/api/v1/agents?limit=1000&cursor=a",
                 Reply::json(200, R"({"items":[{"host_name":"h2"}],"next_cursor":"b"})"));
    // The first request gets "a", "a" gets "b", and "b" gets "a" again. Comparing a cursor with
    // the one just before it would miss this cycle, so the program has to remember the earlier
    // ones too.
    server.route("GET", "/api/v1/agents?limit=1000&cursor=b",
                 Reply::json(200, R"({"items":[{"host_name":"h3"}],"next_cursor":"a"})"));
    for (const V& args : {V{"agents"}, V{"agents", "-o", "json"}}) {
        // The request count runs on from one round to the next, so each round measures its own
        // difference.
        const std::size_t before = server.request_count();
        CliResult r = run(args);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: listing /api/v1/agents: the server repeated the cursor \"a\"\n");
        // The rows h1, h2 and h3 had arrived by then, yet none is printed: a listing that fails
        // part way must not pass for a complete one in either format.
        EXPECT_EQ(r.out, "");
        EXPECT_EQ(server.request_count() - before, 3u);
    }
}

TEST_F(FleetTest, AgentsSummaryAndPipelines) {
    // Repeated --by options are joined like --kind, in the order given: "health,sync" and then
    // "version" become one group_by with encoded commas.
    server.route(
        "GET", "/api/v1/agents/summary?group_by=health%2Csync%2Cversion&kind=alloy",
        Reply::json(200, R"({"groups":[{"key":{"health":"ok","sync":"in_sync"},"count":3}],"total":3})"));
    CliResult s = run({"agents", "summary", "--by", "health,sync", "--by", "version", "--kind", "alloy"});
    ASSERT_EQ(s.status, 0) << s.err;
    // The first columns are the requested groupings, not the keys of the reply. The group has no
    // version key, so its cell is "-" and the column stays.
    EXPECT_EQ(s.out, "health  sync     version  AGENTS\nok      in_sync  -        3\ntotal: 3\n");

    // Without options the command still sends its defaults: measure=errors, minutes=60 and
    // limit=20.
    server.route(
        "GET", "/api/v1/agents/pipelines?measure=errors&minutes=60&limit=20",
        Reply::json(200, R"({"items":[{"value":4,"component_id":"sink"}],"history_status":"ok","total":9})"));
    CliResult p = run({"agents", "pipelines"});
    ASSERT_EQ(p.status, 0) << p.err;
    EXPECT_EQ(
        p.out,
        "HOST  KIND  HEALTH  VALUE  COMPONENT\n-     -     -       4      sink\nhistory: ok, agents: 9\n");
    CliResult pj = run({"agents", "pipelines", "-o", "json"});
    EXPECT_EQ(json::parse(pj.out)["total"], 9);
    // The history line belongs to the table alone. In JSON output it would make the text
    // unparsable.
    EXPECT_EQ(pj.out.find("history:"), std::string::npos);

    // The query keeps its own parameter order however the options are typed; here they come in
    // nearly the reverse. The number is read and written anew, so 005 is sent as 5, and the
    // selector's spaces become "+".
    server.route(
        "GET", "/api/v1/agents/pipelines?measure=sent&minutes=5&kind=vector&selector=a+in+%28b%29&limit=100",
        Reply::json(200, "{}"));
    CliResult q = run({"agents", "pipelines", "--limit", "100", "--selector", "a in (b)", "--kind", "vector",
                       "--minutes", "005", "--measure", "sent"});
    EXPECT_EQ(q.status, 0) << q.err;
    // An empty object is a valid reply: no rows, and "-" for both the missing history status and
    // the missing total.
    EXPECT_EQ(q.out, "HOST  KIND  HEALTH  VALUE  COMPONENT\nhistory: -, agents: -\n");
}

TEST_F(FleetTest, HostsListing) {
    // The selector is sent as one encoded value: spaces as "+", and the parentheses, comma and "!"
    // as percent escapes. Parsing it first does not change its text.
    server.route(
        "GET",
        "/api/v1/hosts?selector=stage+in+%28prod%29%2C%21decommissioned&kind=server&sort=-name&limit=1000",
        Reply::json(
            200, R"({"items":[{"name":"web-01","kind":"server","last_seen_at":"2026-03-01T10:20:30.123456Z",
                   "labels":{"env":"prod","tier":"web"}},{"name":"db"}],"next_cursor":"x"})"));
    server.route(
        "GET",
        "/api/v1/"
        "hosts?selector=stage+in+%28prod%29%2C%21decommissioned&kind=server&sort=-name&limit=1000&cursor=x",
        Reply::json(200, R"({"items":[{"name":"z","owner":"core"}]})"));
    CliResult r =
        run({"hosts", "--selector", "stage in (prod),!decommissioned", "--kind", "server", "--sort=-name"});
    ASSERT_EQ(r.status, 0) << r.err;
    // The last-seen time loses its fraction, 10:20:30.123456Z becoming 10:20:30Z, and labels are
    // joined as key=value pairs. Column widths span both pages: OWNER holds "core" from the second
    // one.
    EXPECT_EQ(r.out,
              "NAME    KIND    OWNER  LAST SEEN             LABELS\n"
              "web-01  server  -      2026-03-01T10:20:30Z  env=prod,tier=web\n"
              "db      -       -      -                     -\n"
              "z       -       core   -                     -\n");
    EXPECT_EQ(server.request_count(), 2u);

    server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(500, R"({"title":"boom"})"));
    CliResult failed = run({"hosts"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.out, "");
    // The error line is made from the HTTP status and the title in the reply body.
    EXPECT_EQ(failed.err, "error: 500 boom\n");
}

TEST_F(FleetTest, HostShowReadsTheHostAndItsMatchingFiles) {
    // The same name is encoded in two ways: its space is %20 in the path of this request and "+"
    // in the query of the next one.
    server.route("GET", "/api/v1/hosts/web%2001",
                 Reply::json(200, R"({"name":"web 01","kind":"server","availability":"always_on",
                   "last_seen_at":"2026-03-01T10:20:30Z","label_sources":[{"key":"env","value":"prod","source":"manual","effective":true}],
                   "agents":[{"host_name":"web 01","kind":"vector"}]})"));
    server.route(
        "GET", "/api/v1/spec/revisions/latest/files?matches_host=web+01",
        Reply::json(
            200,
            R"({"items":[{"path":"vector/base.toml","kind":"Pipeline","agent_kind":"vector","precedence":400}]})"));
    CliResult r = run({"host", "show", "web 01"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "name:         web 01\n"
              "kind:         server\n"
              "availability: always_on\n"
              "owner:        -\n"
              "last seen:    2026-03-01T10:20:30Z\n"
              "\nlabels:\n"
              "  KEY  VALUE  SOURCE  EFFECTIVE\n"
              "  env  prod   manual  yes\n"
              "\nagents:\n"
              "  HOST    KIND    VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n"
              "  web 01  vector  -        -       -     -        -        -\n"
              "\nmatching spec objects:\n"
              "  PATH              KIND      AGENT KIND  PRECEDENCE\n"
              "  vector/base.toml  Pipeline  vector      400\n");
    // Exactly two requests, the host first and then the spec files that match it.
    EXPECT_EQ(sent(), (V{"GET /api/v1/hosts/web%2001",
                         "GET /api/v1/spec/revisions/latest/files?matches_host=web+01"}));

    CliResult j = run({"host", "show", "web 01", "-o", "json"});
    ASSERT_EQ(j.status, 0);
    // JSON output keeps the two replies apart, under "host" and "files", so neither can overwrite
    // a field of the other.
    const json both = json::parse(j.out);
    EXPECT_EQ(both.size(), 2u);
    EXPECT_EQ(both["host"]["kind"], "server");
    EXPECT_EQ(both["files"]["items"][0]["precedence"], 400);

    // This reply takes the place of the one routed above for the same request. The host itself
    // still answers, so the run fails only at its second step.
    server.route("GET", "/api/v1/spec/revisions/latest/files?matches_host=web+01",
                 Reply::json(409, R"({"title":"no revision","code":"conflict"})"));
    CliResult failed = run({"host", "show", "web 01"});
    // A 409 conflict ends with status 3, where the 500 in HostsListing ends with 1. Nothing is
    // printed although the host was read, so output has to wait for both replies.
    EXPECT_EQ(failed.status, 3);
    EXPECT_EQ(failed.out, "");
}

// An argument splits at its first "=", so a=b=c sets a to "b=c" and x=y- sets x to "y-". A
// trailing "-" removes a label only when there is no "=", and is sent as null, which differs from
// the empty string that empty= sets. Repeating env=prod is harmless.
TEST_F(FleetTest, HostLabelBuildsManualLabels) {
    server.route("PATCH", "/api/v1/hosts/web-01",
                 Reply::json(200, R"({"name":"web-01","labels":{"env":"prod"}})"));
    CliResult r =
        run({"host", "label", "web-01", "env=prod", "tier-", "a=b=c", "empty=", "x=y-", "env=prod"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "web-01: env=prod\n");
    EXPECT_EQ(last_body(),
              json::parse(R"({"manual_labels":{"env":"prod","tier":null,"a":"b=c","empty":"","x":"y-"}})"));

    struct Case {
        V args;
        std::string err;
    };
    // The first bad argument is the one reported, "bad" and not "worse", even after a good one.
    // Quotes inside it are escaped in the message.
    const Case refused[] = {
        {{"host", "label", "web-01", "env=prod", "bad", "worse"},
         "error: expected KEY=VALUE or KEY-, got \"bad\"\n"},
        {{"host", "label", "web-01", ""}, "error: expected KEY=VALUE or KEY-, got \"\"\n"},
        {{"host", "label", "web-01", "a\"b"}, "error: expected KEY=VALUE or KEY-, got \"a\\\"b\"\n"},
    };
    server.clear_requests();
    for (const Case& c : refused) {
        CliResult bad = run(c.args);
        EXPECT_EQ(bad.status, 2);
        EXPECT_EQ(bad.err, c.err);
    }
    // All arguments are checked before the PATCH goes out, so the valid env=prod in the first case
    // is not applied on its own.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(FleetTest, HostOwnerAvailabilityAndForget) {
    // The 7 is not a host name: it is left out of the printed list and of the count, which is
    // therefore 2.
    server.route("POST", "/api/v1/hosts/owner", Reply::json(200, R"({"hosts":["a",7,"b"]})"));
    CliResult owner = run({"host", "owner", "--selector", "env in (prod)", "--none"});
    ASSERT_EQ(owner.status, 0) << owner.err;
    EXPECT_EQ(owner.out, "owner changed on 2 host(s)\n  a\n  b\n");
    // The raw string needs the delimiter j because the selector ends in a parenthesis followed by
    // a quote, which would close a plain one early. --none is sent as an explicit null owner.
    EXPECT_EQ(last_body(), json::parse(R"j({"owner":null,"selector":"env in (prod)"})j"));
    // An unparsable selector still goes out unchanged here, leaving the verdict to the server.
    // Only the body sent is checked, not the result of the run.
    run({"host", "owner", "--selector", "((", "--team", "core"});
    EXPECT_EQ(last_body(), json::parse(R"({"owner":"core","selector":"(("})"));

    server.route("PATCH", "/api/v1/hosts/web-01",
                 Reply::json(200, R"({"name":"web-01","availability":"intermittent"})"));
    CliResult availability = run({"host", "set-availability", "web-01", "intermittent"});
    EXPECT_EQ(availability.out, "web-01: intermittent\n");
    EXPECT_EQ(last_body(), json::parse(R"({"availability":"intermittent"})"));

    // A 204 reply has no body, so the program must not try to parse one. Both the text and the
    // JSON result below are its own words.
    server.route("DELETE", "/api/v1/hosts/web-01", Reply::text(204, ""));
    CliResult forget = run({"host", "forget", "web-01"});
    EXPECT_EQ(forget.status, 0) << forget.err;
    EXPECT_EQ(forget.out, "forgot host web-01\n");
    CliResult forget_json = run({"-o", "json", "host", "forget", "web-01"});
    EXPECT_EQ(forget_json.out, "{\n  \"message\": \"forgot host web-01\",\n  \"ok\": true\n}\n");
}

TEST_F(FleetTest, HostIdsStayOneSegment) {
    // Slashes in the name become %2F, so the whole of it stays one path segment and cannot climb
    // to another resource.
    server.route("GET", "/api/v1/hosts/x%2F..%2F..%2Fhosts%2Fweb-01", Reply::json(200, R"({"name":"n"})"));
    server.route("GET", "/api/v1/spec/revisions/latest/files", Reply::json(200, "{}"));
    EXPECT_EQ(run({"host", "show", "x/../../hosts/web-01"}).status, 0);
    server.route("DELETE", "/api/v1/hosts/a%3Fb", Reply::json(200, "{}"));
    server.route("DELETE", "/api/v1/hosts/7", Reply::json(200, "{}"));
    // A name made only of dots has them encoded too. Sent plainly, ".." would be a step up to the
    // parent path.
    server.route("DELETE", "/api/v1/hosts/%2E%2E", Reply::json(200, "{}"));
    EXPECT_EQ(run({"host", "forget", "a?b"}).status, 0);
    EXPECT_EQ(run({"host", "forget", "7"}).status, 0);
    EXPECT_EQ(run({"host", "forget", ".."}).status, 0);
    const std::size_t before = server.request_count();
    // An empty name would leave a path ending at the collection, such as /api/v1/hosts/, so each
    // of these commands refuses it with status 2 before any request.
    for (V args : {V{"host", "forget", ""}, V{"host", "show", ""}, V{"host", "label", "", "a=b"},
                   V{"host", "set-availability", "", "always_on"}, V{"usage", "show", ""}}) {
        CliResult r = run(args);
        EXPECT_EQ(r.status, 2) << args[1];
        EXPECT_EQ(r.err, "error: HOST must not be empty\n") << args[1];
    }
    EXPECT_EQ(server.request_count(), before);
}

TEST_F(FleetTest, Placements) {
    // The groups cover the odd cases: fewer hosts than wanted, more than wanted, a missing count
    // with hosts that is not a list, and a negative count. The placement without groups gives no
    // row.
    server.route("GET", "/api/v1/placements", Reply::json(200, R"({"items":[
        {"name":"edge","owner":"core","label":"zone","groups":[
          {"spread_value":"a","count":3,"hosts":["h1"]},
          {"spread_value":"b","count":1,"hosts":["h1","h2"]},
          {"spread_value":"c","hosts":"x"},
          {"spread_value":"d","count":-2,"hosts":[]}]},
        {"name":"none","groups":[]}]})"));
    CliResult r = run({"placements"});
    ASSERT_EQ(r.status, 0) << r.err;
    // SHORTFALL is the count minus the hosts picked, never below zero: 3-1 is 2, 1-2 gives 0, and
    // -2-0 gives 0. The text "x" is shown as a host but counts as none picked.
    EXPECT_EQ(r.out,
              "PLACEMENT  OWNER  LABEL  SPREAD  PICKED  SHORTFALL  HOSTS\n"
              "edge       core   zone   a       1/3     2          h1\n"
              "edge       core   zone   b       2/1     0          h1,h2\n"
              "edge       core   zone   c       0/0     0          x\n"
              "edge       core   zone   d       0/-2    0          -\n");
    EXPECT_EQ(sent(), V{"GET /api/v1/placements"});
}

TEST_F(FleetTest, UsageListAndShow) {
    // A host is listed when its runner has a usage that is not null. So b, d and e drop out, while
    // f stays although its usage is only 0. An error that is null or empty prints as "-".
    server.route("GET", "/api/v1/agents?kind=corvalith-agent", Reply::json(200, R"({"items":[
                   {"host_name":"a","runner":{"usage":{"last_collection":"2026-01-02T03:04:05.678Z","products":["x","y"],"error":null}}},
                   {"host_name":"b","runner":{"usage":null}},
                   {"host_name":"c","runner":{"usage":{"error":""}}},
                   {"host_name":"d","runner":{}},{"host_name":"e"},{"host_name":"f","runner":{"usage":0}}],
                   "next_cursor":"more"})"));
    CliResult list = run({"usage", "list"});
    // This command reads one page and does not follow next_cursor. The rows are printed all the
    // same, and status 3 with the warning tells a script that the list may be incomplete.
    EXPECT_EQ(list.status, 3) << list.err;
    EXPECT_EQ(list.out,
              "HOST  COLLECTED                 PRODUCTS  ERROR\n"
              "a     2026-01-02T03:04:05.678Z  x,y       -\n"
              "c     -                         -         -\n"
              "f     -                         -         -\n"
              "hosts collecting: 3\n");
    EXPECT_EQ(sent(), V{"GET /api/v1/agents?kind=corvalith-agent"});
    EXPECT_EQ(list.err, "warning: only the first page of /api/v1/agents?kind=corvalith-agent was read\n");
    CliResult list_json = run({"usage", "list", "-o", "json"});
    EXPECT_EQ(list_json.status, 3);
    EXPECT_EQ(json::parse(list_json.out).size(), 3u);
    // An object where the list should be counts as no items, even though it looks like a host
    // record. With no next_cursor there is no warning, and the status is 0.
    server.route("GET", "/api/v1/agents?kind=corvalith-agent",
                 Reply::json(200, R"({"items":{"host_name":"a","runner":{"usage":{}}}})"));
    CliResult not_a_list = run({"usage", "list"});
    EXPECT_EQ(not_a_list.status, 0) << not_a_list.err;
    EXPECT_EQ(not_a_list.out, "HOST  COLLECTED  PRODUCTS  ERROR\nhosts collecting: 0\n");

    // The first request looks the agent up by the argument. The second uses the id from that
    // reply, ag/1, encoded in its turn, and not the name typed.
    server.route(
        "GET", "/api/v1/agents/web%2F1",
        Reply::json(200, R"({"id":"ag/1","host_name":"web-1","runner":{"usage":{"products":["x"]}}})"));
    // The content is a JSON document inside a JSON string, hence the double escaping. White space
    // after the inner document is accepted.
    server.route(
        "GET", "/api/v1/agents/ag%2F1/config",
        Reply::json(
            200,
            R"({"content":"{\"usage\":{\"object\":\"apps\",\"interval\":\"1h\",\"port\":9,\"unmapped\":false,\"products\":[{\"name\":\"x\",\"match\":[\"a\",\"b\"]}]}} \n"})"));
    CliResult show = run({"usage", "show", "web/1"});
    ASSERT_EQ(show.status, 0) << show.err;
    // Two sources are merged here: the collection time, "products seen" and the error come from
    // the agent record, the rest of the usage settings from the config.
    EXPECT_EQ(show.out,
              "host:          web-1\n"
              "object:        apps\n"
              "interval:      1h\n"
              "port:          9\n"
              "unmapped:      no\n"
              "collected:     -\n"
              "products seen: x\n"
              "error:         -\n"
              "\nproducts:\n"
              "  x a, b\n"
              "\nno web domains: no browser is observed\n");
    CliResult show_json = run({"usage", "show", "web/1", "-o", "json"});
    EXPECT_EQ(json::parse(show_json.out)["collects"]["port"], 9);

    // Text after the inner document makes the content unreadable. That is reported as collecting
    // no usage, with status 0, although the agent record still lists a product.
    server.route("GET", "/api/v1/agents/ag%2F1/config", Reply::json(200, R"({"content":"{} x"})"));
    CliResult unreadable = run({"usage", "show", "web/1"});
    EXPECT_EQ(unreadable.status, 0);
    EXPECT_EQ(unreadable.out, "web-1 collects no usage\n");

    // An empty id counts as none. The run has to stop after the first request, because the config
    // path cannot be built without an id.
    server.route("GET", "/api/v1/agents/noid", Reply::json(200, R"({"host_name":"h","id":""})"));
    server.clear_requests();
    CliResult noid = run({"usage", "show", "noid"});
    EXPECT_EQ(noid.status, 1);
    EXPECT_EQ(noid.err, "error: the agent record for noid has no id\n");
    EXPECT_EQ(sent(), V{"GET /api/v1/agents/noid"});
}

// `agents | head -1`: the reader of standard output leaves after one line, on purpose; the listing
// ends there, quietly, with status 1 (no "error: Broken pipe" in the terminal).
TEST_F(FleetTest, AReaderThatLeavesEndsTheListingQuietly) {
    // Each row is over 30 bytes, so 5000 of them exceed 150,000 bytes, more than a Linux pipe
    // holds by default. The program is thus still writing when head leaves; a short listing could
    // fit in the pipe and end normally.
    json items = json::array();
    for (int i = 0; i < 5000; ++i)
        items.push_back({{"host_name", fmt::format("web-{:05}.example.internal", i)}, {"kind", "telegraf"}});
    server.route("GET", "/api/v1/agents?limit=1000", Reply::json(200, json{{"items", items}}.dump()));
    // With bash -c, the argument after the script becomes $0, here the program under test.
    // PIPESTATUS[0] gives its status rather than that of head, and echo writes it to standard
    // error to keep it apart from the listing.
    auto o = cv::testing::server_cli_options(
        home, server.base_url(),
        {"-c", "\"$0\" agents | head -1; echo \"status ${PIPESTATUS[0]}\" >&2", CORVALCTL_BIN}, "crv_test");
    const CliResult r = cv::testing::run_cli("/bin/bash", std::move(o));
    // This is the status of the closing echo, not of the program, whose own status is in the
    // standard error text.
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out,
              "HOST                        KIND      VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n");
    EXPECT_EQ(r.err, "status 1\n");
}

}  // namespace
}  // namespace cv::fleet_test
