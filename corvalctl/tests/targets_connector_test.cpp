// `targets` and `connector`, end to end through the program against the fake server: the requests
// sent, what is printed, and the exit statuses.
#include "corvalctl/tests/connection_support.hpp"

namespace cv::connection_test {
namespace {

// Each command line must turn into exactly the listed request. No route is set up here, so neither
// the reply nor the exit status is checked, only what was sent.
TEST_F(ConnectionTest, TargetsRequestPaths) {
    struct Case {
        V args;
        std::string target;
    };
    // NAME is encoded as one path segment, so "a b/c+d" becomes a%20b%2Fc%2Bd and its slash can't
    // split the path. An empty --q still sends "q=", while --version leaves --q out of the
    // request. Versions are sent as parsed numbers: 007 goes out as 7, and negative ones down to
    // -2147483648 pass through.
    const Case cases[] = {
        {{"targets", "show", "a b/c+d"}, "/api/v1/targets/a%20b%2Fc%2Bd"},
        {{"targets", "show", "web", "--q", "x y/z"}, "/api/v1/targets/web?q=x%20y%2Fz"},
        {{"targets", "show", "web", "--q", ""}, "/api/v1/targets/web?q="},
        {{"targets", "show", "web", "--version", "3", "--q", "db"}, "/api/v1/targets/web/versions/3"},
        {{"targets", "show", "--version=-1", "web"}, "/api/v1/targets/web/versions/-1"},
        {{"targets", "versions", "web"}, "/api/v1/targets/web/versions"},
        {{"targets", "diff", "web", "5"}, "/api/v1/targets/web/versions/5/diff"},
        {{"targets", "diff", "web", "5", "--against", "3"}, "/api/v1/targets/web/versions/5/diff?against=3"},
        {{"targets", "diff", "web", "-5", "--against", "-2147483648"},
         "/api/v1/targets/web/versions/-5/diff?against=-2147483648"},
        {{"targets", "diff", "web", "007"}, "/api/v1/targets/web/versions/7/diff"},
        {{"targets", "runs", "web"}, "/api/v1/targets/web/runs"},
        {{"targets", "list"}, "/api/v1/targets"},
    };
    for (const Case& c : cases) {
        // sent() is compared as a whole list, so requests left from the previous case would fail
        // this one, as would a second request made by the command.
        server.clear_requests();
        CliResult r = run(c.args);
        EXPECT_EQ(sent(), V{"GET " + c.target}) << c.target << r.err;
    }
    for (const char* sub : {"show", "versions", "runs"}) {
        CliResult r = run({"targets", sub, ""});
        EXPECT_EQ(r.status, 2);
        EXPECT_EQ(r.err, "error: NAME must not be empty\n");
    }
    EXPECT_EQ(run({"targets", "diff", "", "1"}).status, 2);
    // This test never creates missing.csv, so getting the NAME message shows that the name is
    // checked before a file problem is reported.
    EXPECT_EQ(run({"targets", "push", "", "missing.csv"}).err, "error: NAME must not be empty\n");
}

// Tables go to standard output and the first-page warning to standard error, so the two are
// compared separately. A later route for the same method and path takes over from the earlier one,
// which makes the order of the steps matter.
TEST_F(ConnectionTest, TargetsViewsAndWarnings) {
    // VERSION and TARGETS come from the nested version object (4 and 2), and fields the reply
    // lacks print as "-". The next_cursor sets off the warning but leaves the status at 0.
    server.route(
        "GET", "/api/v1/targets",
        Reply::json(200, R"({"items":[{"name":"web","version":{"version":4,"count":2},"uses":["u1"]}],
                                      "next_cursor":"p2"})"));
    CliResult list = run({"targets", "list"});
    ASSERT_EQ(list.status, 0) << list.err;
    EXPECT_EQ(
        list.out,
        "NAME  OWNER  SOURCE  CONNECTION  VERSION  TARGETS  USES\nweb   -      -       -           4        "
        "2        u1\n");
    EXPECT_EQ(list.err, "warning: only the first page of /api/v1/targets was read\n");

    // Attribute columns are gathered from the keys of both targets and sorted: ON, RACK, ZONE.
    // Only non-empty strings show as values, so rack 5, on true and the empty zone all print "-",
    // yet their columns remain.
    const char* set = R"({"name":"web","total":2,"held_run":{"id":"r3"},"targets":[
        {"key":"k1","address":"10.0.0.1:9100","attrs":{"zone":"eu","rack":5}},
        {"key":"k2","name":"db","attrs":{"zone":"","on":true}}]})";
    server.route("GET", "/api/v1/targets/web", Reply::json(200, set));
    CliResult show = run({"targets", "show", "web"});
    ASSERT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out,
              "name:       web\nowner:      -\nsource:     -\nconnection: -\nversion:    -\ntargets:    2\n"
              "uses:       -\nheld run:   r3\n\n"
              "KEY  ADDRESS        NAME  ON  RACK  ZONE\n"
              "k1   10.0.0.1:9100  -     -   -     eu\n"
              "k2   -              db    -   -\n");
    // Both sides are parsed before comparing, so layout doesn't matter but content does: the
    // number 5 and the true that the table shows as "-" must survive here.
    EXPECT_EQ(json::parse(run_json({"targets", "show", "web"}).out), json::parse(set));

    // A version without a "targets" array still prints the table's heading row. This view keeps
    // the fraction in created_at; the versions table below cuts 10:00:00.5Z to 10:00:00Z.
    server.route("GET", "/api/v1/targets/web/versions/2",
                 Reply::json(200, R"({"version":2,"count":0,"created_at":"2024-05-01T10:00:00.5Z"})"));
    EXPECT_EQ(run({"targets", "show", "web", "--version", "2"}).out,
              "version: 2\ntargets: 0\ncreated: 2024-05-01T10:00:00.5Z\n\nKEY  ADDRESS  NAME\n");

    server.route("GET", "/api/v1/targets/web/versions",
                 Reply::json(200, R"({"items":[{"version":2,"count":0,"created_at":"2024-05-01T10:00:00.5Z"}],
                                      "next_cursor":"v"})"));
    CliResult versions = run({"targets", "versions", "web"});
    EXPECT_EQ(versions.out, "VERSION  TARGETS  RUN  CREATED\n2        0        -    2024-05-01T10:00:00Z\n");
    EXPECT_EQ(versions.err, "warning: only the first page of /api/v1/targets/web/versions was read\n");

    // The warning depends on next_cursor alone: it appears even though this page has no items.
    server.route("GET", "/api/v1/targets/web/runs", Reply::json(200, R"({"items":[],"next_cursor":"r"})"));
    CliResult runs = run({"targets", "runs", "web"});
    EXPECT_EQ(runs.err, "warning: only the first page of /api/v1/targets/web/runs was read\n");

    // No --against is given, so the v4 in the heading comes from the reply's "against". The absent
    // lists of removed and changed targets add no lines.
    server.route(
        "GET", "/api/v1/targets/web/versions/5/diff",
        Reply::json(200, R"({"against":4,"version":5,"added":[{"key":"k3","attrs":{"zone":"us"}}]})"));
    EXPECT_EQ(run({"targets", "diff", "web", "5"}).out, "v4 \u2192 v5\n+ k3 zone=us\n");

    // Replaces the 200 reply set for this path above. When the error has a detail, that is printed
    // after the status code in place of the title.
    server.route("GET", "/api/v1/targets/web",
                 Reply::json(404, R"({"title":"Not Found","detail":"no set web"})"));
    CliResult missing = run({"targets", "show", "web"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_EQ(missing.err, "error: 404 no set web\n");
}

TEST_F(ConnectionTest, TargetsPush) {
    const std::string csv = "key,address,zone\nk1,10.0.0.1,eu\n";
    for (const char* file : {"t.CSV", "data.Csv"}) {
        home.write_file(file, csv);
    }
    // Only the last extension decides the type, so t.csv.json is sent as JSON. The name .csv is
    // all stem and has no extension, so it is JSON too, as are files with no extension or an
    // unknown one.
    for (const char* file : {"t.csv.json", ".csv", "targets", "t.txt"}) home.write_file(file, "[]");
    const struct {
        const char* file;
        const char* type;
    } types[] = {
        {"t.CSV", "text/csv"},        {"data.Csv", "text/csv"},        {"t.csv.json", "application/json"},
        {".csv", "application/json"}, {"targets", "application/json"}, {"t.txt", "application/json"}};
    server.route(
        "POST", "/api/v1/targets/web/push",
        Reply::json(200, R"({"id":"run-9","state":"applied","effect":{"targets":{"set":"web","count":1}}})"));
    for (const auto& t : types) {
        CliResult r = run({"targets", "push", "web", t.file});
        ASSERT_EQ(r.status, 0) << t.file << r.err;
        EXPECT_EQ(last_request().header("content-type"), t.type) << t.file;
        // The file's bytes must arrive unchanged, including the final newline of the CSV.
        EXPECT_EQ(last_request().body, std::string(t.type) == "text/csv" ? csv : "[]");
    }
    // The run's fields come first, then its effect on the set. Only set and count are in the
    // reply's effect, so the other figures print as "-".
    EXPECT_EQ(run({"targets", "push", "web", "t.CSV"}).out,
              "run:      run-9\nstate:    applied\nerror:    -\nexceeded: -\napprover: -\ncreated:  -\n"
              "target set:      web\ntargets:         1\nadded:           -\nremoved:         -\n"
              "changed:         -\nversion written: -\nagents changed:  - of -\n");

    // The reply is still HTTP 200; it is the state "held" that makes the status 3, in both the
    // plain and the JSON form.
    server.route("POST", "/api/v1/targets/web/push", Reply::json(200, R"({"id":"run-9","state":"held"})"));
    EXPECT_EQ(run({"targets", "push", "web", "t.CSV"}).status, 3);
    CliResult held_json = run_json({"targets", "push", "web", "t.CSV"});
    EXPECT_EQ(held_json.status, 3);
    EXPECT_EQ(json::parse(held_json.out), json::parse(R"({"id":"run-9","state":"held"})"));
    // Output that can't be written outranks the held state: the status is 1 and not 3.
    EXPECT_EQ(run_to_full_disk({"targets", "push", "web", "t.CSV"}).status, 1);

    // This route includes the query, so it answers only the dry run while the plain path still
    // replies "held". The reply has no id or state, and the output starts directly with the
    // effect; the non-empty "exceeded" gives status 3 and the closing "would be held" line.
    server.route(
        "POST", "/api/v1/targets/web/push?dry_run=true",
        Reply::json(200,
                    R"({"exceeded":["removed"],"approver":"owner","effect":{"targets":{"set":"web"}}})"));
    CliResult dry = run({"targets", "push", "--dry-run", "web", "t.CSV"});
    EXPECT_EQ(dry.status, 3);
    EXPECT_TRUE(dry.out.starts_with("target set:      web\n")) << dry.out;
    EXPECT_TRUE(
        dry.out.ends_with("agents changed:  - of -\nwould be held: exceeds removed (decided by owner)\n"))
        << dry.out;
    EXPECT_EQ(last_request().target, "/api/v1/targets/web/push?dry_run=true");

    // A rejected push ends with 3, unlike the 404 of `targets show`, which ends with 1. With no
    // detail in the reply, the title is printed with the code in brackets.
    server.route("POST", "/api/v1/targets/web/push",
                 Reply::json(422, R"({"title":"Invalid","code":"bad_csv"})"));
    CliResult rejected = run({"targets", "push", "web", "t.CSV"});
    EXPECT_EQ(rejected.status, 3);
    EXPECT_EQ(rejected.err, "error: 422 Invalid (bad_csv)\n");
}

// A CONNECTOR with a slash is looked up by name in the list, and the id found there is used for
// the second request; one without a slash is used as the id itself.
TEST_F(ConnectionTest, ConnectorLookup) {
    // The first entry whose name matches exactly decides. For lab/x that skips "Lab/x" and takes
    // "c 4", not the later "c-5"; for prod/agents it is the entry with the null id, so "c-2" is
    // never reached.
    server.route(
        "GET", "/api/v1/connectors",
        Reply::json(200, R"({"items":[{"name":"prod/agents","id":null},{"name":"prod/agents","id":"c-2"},
                     {"name":"Lab/x","id":"c-3"},{"name":"lab/x","id":"c 4"},{"name":"lab/x","id":"c-5"},
                     {"name":"edge/y","id":""}],"next_cursor":"more"})"));
    server.route("GET", "/api/v1/connectors/c%204",
                 Reply::json(200, R"({"name":"lab/x","id":"c 4","online":true})"));
    CliResult by_name = run({"connector", "show", "lab/x"});
    ASSERT_EQ(by_name.status, 0) << by_name.err;
    EXPECT_EQ(sent(), (V{"GET /api/v1/connectors", "GET /api/v1/connectors/c%204"}));
    EXPECT_TRUE(by_name.out.starts_with("name:      lab/x\nid:        c 4\nonline:    yes\n")) << by_name.out;
    // The list had a next_cursor, but a name found on the first page gives no warning.
    EXPECT_EQ(by_name.err, "");

    server.clear_requests();
    server.route("GET", "/api/v1/connectors/c-9", Reply::json(200, R"({"id":"c-9"})"));
    CliResult by_id = run({"connector", "show", "c-9"});
    EXPECT_EQ(by_id.status, 0) << by_id.err;
    EXPECT_EQ(sent(), V{"GET /api/v1/connectors/c-9"});

    // Each name fails for its own reason: a null id in the first match, different case, a leading
    // space that isn't trimmed, an empty id, and no such entry. The warning is printed here
    // because the name could be on a later page.
    for (const char* name : {"prod/agents", "LAB/x", " lab/x", "edge/y", "none/z"}) {
        server.clear_requests();
        CliResult r = run({"connector", "show", name});
        EXPECT_EQ(r.status, 2) << name;
        EXPECT_EQ(
            r.err,
            std::string("warning: only the first page of /api/v1/connectors was read\nerror: no connector ") +
                name + "\n");
        // The single request is the list: a failed lookup must not go on to ask for a connector.
        EXPECT_EQ(server.request_count(), 1u) << name;
    }
    // An "items" that isn't an array counts as an empty list, and without a next_cursor there is
    // no warning. `forget` resolves names the same way as `show`.
    server.route("GET", "/api/v1/connectors", Reply::json(200, R"({"items":{}})"));
    EXPECT_EQ(run({"connector", "forget", "a/b"}).err, "error: no connector a/b\n");

    server.clear_requests();
    CliResult empty = run({"connector", "forget", ""});
    EXPECT_EQ(empty.status, 2);
    EXPECT_EQ(empty.err, "error: CONNECTOR must not be empty\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ConnectionTest, ConnectorForgetListAndWorkloads) {
    // The id itself holds a slash, which must be sent as %2F to stay one path segment. The lookup
    // comes first, so the DELETE is the last request, while the message repeats the name as typed.
    server.route("GET", "/api/v1/connectors",
                 Reply::json(200, R"({"items":[{"name":"prod/a","id":"c/1"}]})"));
    server.route("DELETE", "/api/v1/connectors/c%2F1", Reply::json(200, R"({"forgotten":2})"));
    CliResult forgot = run({"connector", "forget", "prod/a"});
    ASSERT_EQ(forgot.status, 0) << forgot.err;
    EXPECT_EQ(forgot.out, "forgot prod/a\n");
    EXPECT_EQ(sent().back(), "DELETE /api/v1/connectors/c%2F1");
    // A 204 has no body to print, so the JSON form writes its own {"ok": true}. "c 1" has no slash
    // and goes out directly as an id.
    server.route("DELETE", "/api/v1/connectors/c%201", Reply::json(204, ""));
    CliResult forgot_json = run_json({"connector", "forget", "c 1"});
    EXPECT_EQ(forgot_json.out, "{\n  \"ok\": true\n}\n");
    EXPECT_EQ(sent().back(), "DELETE /api/v1/connectors/c%201");

    const char* connectors = R"({"items":[{"name":"prod/a","online":true,"instances":3}],"next_cursor":"n"})";
    server.route("GET", "/api/v1/connectors", Reply::json(200, connectors));
    CliResult list = run({"connector", "list"});
    EXPECT_EQ(list.out,
              "NAME    ONLINE  VERSION  ASSURANCE  INSTANCES  LAST SEEN\nprod/a  yes     -        -          "
              "3          -\n");
    EXPECT_EQ(list.err, "warning: only the first page of /api/v1/connectors was read\n");
    // The JSON form keeps the whole reply, next_cursor included, not just the items.
    CliResult list_json = run_json({"connector", "list"});
    EXPECT_EQ(json::parse(list_json.out), json::parse(connectors));

    const char* workloads =
        R"({"items":[{"name":"w","state":"applied","status":{"ready_replicas":1,"replicas":2},
        "desired":{"spec":{"version":"1.2"}}}]})";
    server.clear_requests();
    server.route("GET", "/api/v1/workloads", Reply::json(200, workloads));
    CliResult w = run({"connector", "workloads"});
    ASSERT_EQ(w.status, 0) << w.err;
    EXPECT_EQ(sent(), V{"GET /api/v1/workloads"});
    // Only the start of the table is compared: the headings and the row up to its state, with
    // STATE padded to the width of "applied".
    EXPECT_TRUE(w.out.starts_with("NAME  STATE    REASON  VERSION  APPLIED  READY  REMOVED\nw     applied  "))
        << w.out;
    EXPECT_EQ(json::parse(run_json({"connector", "workloads"}).out), json::parse(workloads));
}

}  // namespace
}  // namespace cv::connection_test
