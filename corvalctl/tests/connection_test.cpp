// `connection` and `inventory`, end to end through the program against the fake server: the
// requests sent, what is printed, and the exit statuses.
#include "corvalctl/tests/connection_support.hpp"

namespace cv::connection_test {
namespace {

// The record-push impact of a run without an effect.
const std::string kNoEffect =
    "records:             -\nmatched:             -\nhosts created:       -\nhosts changed:       -\n"
    "hosts losing labels: -\nagents changed:      - of -\nkeys changed:        -\nsensitive keys:      -\n"
    "members added:       -\nmembers removed:     -\nmembers pending:     -\n";

// Builds the first block of a printed run. The last four fields are fixed at "-", so it fits only
// replies that carry no more than an id and a state. Callers pass "-" for a value the reply lacks
// and append the impact block themselves.
std::string run_lines(const std::string& id, const std::string& state) {
    return "run:      " + id + "\nstate:    " + state +
           "\nerror:    -\nexceeded: -\napprover: -\ncreated:  -\n";
}

// A non-empty next_cursor leads to a warning on standard error, not to a second request: the sent
// list holds exactly one GET. The warning leaves the exit status at 0.
TEST_F(ConnectionTest, ListIsOneRequestAndWarnsOfMorePages) {
    const char* listing = R"({"items":[{"name":"nb","kind":"netbox","enabled":false}],"next_cursor":"c2"})";
    server.route("GET", "/api/v1/connections", Reply::json(200, listing));
    CliResult r = run({"connection", "list"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Fields missing from the reply print as "-", but HELD prints "no" when its field is absent,
    // just as ENABLED does for an explicit false.
    EXPECT_EQ(r.out,
              "NAME  KIND    KEYS  ENABLED  LAST RUN  HELD\nnb    netbox  -     no       -         no\n");
    EXPECT_EQ(r.err, "warning: only the first page of /api/v1/connections was read\n");
    EXPECT_EQ(sent(), V{"GET /api/v1/connections"});

    // Both sides are parsed before they are compared, so this pins the content of the reply,
    // next_cursor included, but not its spacing or key order.
    CliResult j = run_json({"connection", "list"});
    EXPECT_EQ(j.status, 0);
    EXPECT_EQ(json::parse(j.out), json::parse(listing));

    // The space in the name travels as %20. The cursor here is present but empty, which counts as
    // the last page, so standard error must stay empty.
    server.route("GET", "/api/v1/connections/a%20b/runs",
                 Reply::json(200, R"({"items":[{"id":"r1","trigger":"manual"}],"next_cursor":""})"));
    CliResult runs = run({"connection", "runs", "a b"});
    EXPECT_EQ(runs.status, 0) << runs.err;
    EXPECT_EQ(runs.err, "");
    EXPECT_EQ(runs.out,
              "ID  TRIGGER  STATE  HOSTS  AGENTS  EXCEEDED  CREATED\nr1  manual   -      -      -       -    "
              "     -\n");
}

TEST_F(ConnectionTest, NamesAreOnePathSegment) {
    // The slash in the name has to become %2F, or the server would see two path segments. The plus
    // becomes %2B, while *, -, . and _ go out as they are. The route is registered in its encoded
    // form, so a different encoding would not reach this reply.
    server.route("GET", "/api/v1/connections/a%20b%2Fc%2Bd*-._",
                 Reply::json(200, R"({"name":"a b/c+d*-._","credential_set":true})"));
    CliResult r = run({"connection", "show", "a b/c+d*-._"});
    ASSERT_EQ(r.status, 0) << r.err;
    // A missing config or limits prints as the JSON value null, whereas a missing kind, label keys
    // or enabled prints as "-". The credential shows as "set", derived from the credential_set
    // flag.
    EXPECT_EQ(r.out,
              "connection: a b/c+d*-._\nkind:       -\nconfig:     null\ncredential: set\nlabel keys: -\n"
              "limits:     null\nenabled:    -\n");
    // The run id is a path segment of its own and is encoded in the same way as the connection
    // name.
    server.route("POST", "/api/v1/connections/c/runs/r%201/apply",
                 Reply::json(200, R"({"id":"r 1","state":"held"})"));
    CliResult apply = run({"connection", "apply", "c", "r 1"});
    // Applying exits with 0 even though the returned state is "held". That differs from
    // `connection run` and from a real `inventory push`, where the same state gives 3.
    EXPECT_EQ(apply.status, 0) << apply.err;
    EXPECT_EQ(apply.out, run_lines("r 1", "held") + kNoEffect);
    // The request still carries a JSON body, an empty object.
    EXPECT_EQ(last_body(), json::object());
    server.route("POST", "/api/v1/connections/c/runs/r%201/discard", Reply::json(200, R"({"id":"r 1"})"));
    CliResult discard = run({"connection", "discard", "c", "r 1"});
    EXPECT_EQ(discard.out, "discarded run r 1\n");
    CliResult discard_json = run_json({"connection", "discard", "c", "r 1"});
    EXPECT_EQ(json::parse(discard_json.out), json({{"id", "r 1"}}));
}

// An empty name would shorten the path, so that a delete, for example, would point at
// /api/v1/connections/ itself. The check also has to come before other work: missing.json and
// missing.csv are not created here and "bad" is no valid label, yet the complaint is about the
// empty name.
TEST_F(ConnectionTest, EmptyNamesNeverAddressTheCollection) {
    const struct {
        V args;
        const char* message;
    } cases[] = {
        {{"connection", "show", ""}, "CONNECTION must not be empty"},
        {{"connection", "delete", ""}, "CONNECTION must not be empty"},
        {{"connection", "update", "", "missing.json"}, "CONNECTION must not be empty"},
        {{"connection", "run", ""}, "CONNECTION must not be empty"},
        {{"connection", "apply", "c", ""}, "RUN must not be empty"},
        {{"connection", "discard", "", "r"}, "CONNECTION must not be empty"},
        {{"connection", "cloud-export", "", "l", "logs", "--label", "bad"}, "CONNECTION must not be empty"},
        {{"inventory", "push", "", "missing.csv"}, "CONNECTION must not be empty"},
        {{"inventory", "records", ""}, "CONNECTION must not be empty"},
    };
    for (const auto& c : cases) {
        CliResult r = run(c.args);
        // Status 2 marks a wrong command line; an unreadable or malformed input file gives 1, as
        // the create and update cases show.
        EXPECT_EQ(r.status, 2) << c.message;
        EXPECT_EQ(r.err, std::string("error: ") + c.message + "\n");
    }
    // Checked once after the loop, this covers all the cases: one request from any of them would
    // make the count non-zero.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ConnectionTest, CreateUpdateDelete) {
    // Relative file arguments are resolved against the test's home directory, which is why the
    // bare name works here and the error for bad.json below shows the full path.
    home.write_file("conn.json", R"({"name":"nb","kind":"netbox","config":{"url":"https://nb"}})");
    server.route("POST", "/api/v1/connections", Reply::json(201, R"({"name":"nb","id":"c-1"})"));
    CliResult created = run({"connection", "create", "conn.json"});
    ASSERT_EQ(created.status, 0) << created.err;
    EXPECT_EQ(created.out, "created connection nb\n");
    EXPECT_EQ(last_body(), json::parse(R"({"name":"nb","kind":"netbox","config":{"url":"https://nb"}})"));

    // This reply leaves out the name on purpose. The message prints "-", which shows that the name
    // comes from the reply and not from the argument "nb".
    server.route("PATCH", "/api/v1/connections/nb", Reply::json(200, R"({"enabled":false})"));
    CliResult updated = run({"connection", "update", "nb", (home.path() / "conn.json").string()});
    EXPECT_EQ(updated.out, "updated connection -\n");
    EXPECT_EQ(sent().back(), "PATCH /api/v1/connections/nb");
    CliResult updated_json = run_json({"connection", "update", "nb", "conn.json"});
    EXPECT_EQ(json::parse(updated_json.out), json({{"enabled", false}}));

    // Truncated JSON and a file that does not exist both fail locally with status 1. The request
    // count is taken first so that the check below proves nothing was sent for either.
    const std::size_t before = server.request_count();
    home.write_file("bad.json", "{\"name\":");
    CliResult bad = run({"connection", "create", "bad.json"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.starts_with("error: " + (home.path() / "bad.json").string() + ": ")) << bad.err;
    EXPECT_EQ(run({"connection", "update", "nb", "nothing.json"}).status, 1);
    EXPECT_EQ(server.request_count(), before);

    // Deletion ignores the reply's content: the text repeats the name from the command line, and
    // JSON mode prints a fixed {"ok": true} instead of {"deleted":3}.
    server.route("DELETE", "/api/v1/connections/a%20b", Reply::json(200, R"({"deleted":3})"));
    CliResult deleted = run({"connection", "delete", "a b"});
    EXPECT_EQ(deleted.out, "deleted connection a b\n");
    CliResult deleted_json = run_json({"connection", "delete", "a b"});
    EXPECT_EQ(deleted_json.out, "{\n  \"ok\": true\n}\n");

    // Registering the same method and path again replaces the earlier 201 reply. An HTTP error
    // exits with 3, and the message is put together from the status, the title and, in
    // parentheses, the code.
    server.route("POST", "/api/v1/connections", Reply::json(409, R"({"title":"Conflict","code":"exists"})"));
    CliResult conflict = run({"connection", "create", "conn.json"});
    EXPECT_EQ(conflict.status, 3);
    EXPECT_EQ(conflict.err, "error: 409 Conflict (exists)\n");
}

// The exit status combines two sources: it is 3 if the operation failed or if the newest run is
// "held", and 0 otherwise. The run is printed in both cases, so a failed operation still shows
// what is known about it.
TEST_F(ConnectionTest, RunWaitsThenShowsTheNewestRun) {
    struct Case {
        const char* operation;  // the reply of the run request, already finished
        const char* runs;
        int status;
        std::string out;
    };
    // The first case succeeds as an operation but is held, hence 3; the second is applied but its
    // operation failed, hence 3 as well. "Held" with a capital does not count as held. With no
    // items, or no items key at all, the run prints as dashes and the operation's state alone
    // decides.
    const Case cases[] = {
        {R"({"id":"op1","state":"succeeded"})", R"({"items":[{"id":"r1","state":"held"},{"id":"r0"}]})", 3,
         run_lines("r1", "held") + kNoEffect},
        {R"({"id":"op1","state":"failed"})", R"({"items":[{"id":"r1","state":"applied"}]})", 3,
         run_lines("r1", "applied") + kNoEffect},
        {R"({"id":"op1","state":"succeeded"})", R"({"items":[{"id":"r1","state":"Held"}]})", 0,
         run_lines("r1", "Held") + kNoEffect},
        {R"({"id":"op1","state":"succeeded"})", R"({"items":[]})", 0, run_lines("-", "-") + kNoEffect},
        {R"({"id":"op1","state":"failed"})", R"({})", 3, run_lines("-", "-") + kNoEffect},
    };
    for (const Case& c : cases) {
        // The JSON run at the end of each pass sends requests too. Without clearing them, the
        // exact comparison of the sent list would fail from the second case on.
        server.clear_requests();
        server.route("POST", "/api/v1/connections/nb/run", Reply::json(202, c.operation));
        server.route("GET", "/api/v1/connections/nb/runs?limit=1", Reply::json(200, c.runs));
        CliResult r = run({"connection", "run", "nb"});
        EXPECT_EQ(r.status, c.status) << c.operation << c.runs << r.err;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, "");
        // The operation is already finished in the POST reply, so no poll of /api/v1/operations
        // may appear between the two requests.
        EXPECT_EQ(sent(), (V{"POST /api/v1/connections/nb/run", "GET /api/v1/connections/nb/runs?limit=1"}));
        CliResult j = run_json({"connection", "run", "nb"});
        EXPECT_EQ(j.status, c.status);
        const json runs = json::parse(c.runs);
        // The contains check must come first: indexing a const json object with a key it lacks is
        // undefined behaviour, and one case replies with {}. JSON mode prints null when there is
        // no run.
        const bool none = !runs.contains("items") || runs["items"].empty();
        EXPECT_EQ(json::parse(j.out), none ? json(nullptr) : runs["items"][0]);
    }
}

TEST_F(ConnectionTest, RunPollsTheOperationWithProgressLines) {
    // The first reply is still running, which forces a poll. Its progress of 0.25 becomes the line
    // "connection_run running: 25%" on standard error, keeping standard output for the result.
    server.route(
        "POST", "/api/v1/connections/nb/run",
        Reply::json(202, R"({"id":"op 7","kind":"connection_run","state":"running","progress":0.25})"));
    // The operation id is encoded in the path as well. This poll reports the end, and it adds no
    // progress line: standard error holds just the one from the first reply.
    server.route("GET", "/api/v1/operations/op%207",
                 Reply::json(200, R"({"id":"op 7","kind":"connection_run","state":"succeeded"})"));
    // The cursor says there are more runs, but no page warning is expected, because the command
    // asked for the newest run alone with limit=1.
    server.route("GET", "/api/v1/connections/nb/runs?limit=1",
                 Reply::json(200, R"({"items":[{"id":"r1","state":"applied"}],"next_cursor":"more"})"));
    CliResult r = run({"connection", "run", "nb"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "connection_run running: 25%\n");
    EXPECT_EQ(r.out, run_lines("r1", "applied") + kNoEffect);
    EXPECT_EQ(sent(), (V{"POST /api/v1/connections/nb/run", "GET /api/v1/operations/op%207",
                         "GET /api/v1/connections/nb/runs?limit=1"}));
    // The first request is the POST that starts the run, and it must carry an idempotency key.
    EXPECT_TRUE(server.requests().front().header("idempotency-key").has_value());

    server.clear_requests();
    // Without waiting, the command prints the bare operation id and stops after the POST; it
    // neither polls nor fetches the run.
    CliResult no_wait = run({"connection", "run", "nb", "--no-wait"});
    EXPECT_EQ(no_wait.status, 0);
    EXPECT_EQ(no_wait.out, "op 7\n");
    EXPECT_EQ(sent(), V{"POST /api/v1/connections/nb/run"});
    // A reply without an id is tolerated when nothing waits for it, and an empty line is printed.
    // Waiting needs the id for the poll path, so the same reply is then an error with status 1.
    // The flag is also accepted before the command name here.
    server.route("POST", "/api/v1/connections/nb/run", Reply::json(202, R"({"state":"running"})"));
    CliResult no_id = run({"--no-wait", "connection", "run", "nb"});
    EXPECT_EQ(no_id.out, "\n");
    CliResult waits_without_id = run({"connection", "run", "nb"});
    EXPECT_EQ(waits_without_id.status, 1);
    EXPECT_EQ(waits_without_id.err, "error: no operation id in {\"state\":\"running\"}\n");
}

TEST_F(ConnectionTest, CloudSetupDiscoverAndManage) {
    const char* stack = R"({"stack":{"slug":"acme","id":12},"resources":[]})";
    server.route("GET", "/api/v1/connections/gc/grafana-cloud", Reply::json(200, stack));
    // nlohmann's default json keeps object keys sorted, so the expected text has "resources"
    // before "stack" and "id" before "slug", unlike the literal above. Table and JSON mode must
    // print the same text.
    const std::string pretty = json::parse(stack).dump(2) + "\n";
    EXPECT_EQ(run({"connection", "cloud-setup", "gc"}).out, pretty);
    EXPECT_EQ(run_json({"connection", "cloud-setup", "gc"}).out, pretty);

    server.route("POST", "/api/v1/connections/grafana-cloud/discover",
                 Reply::json(200, R"({"endpoints":[{"url":"https://p"}]})"));
    // "-" reads the JSON from standard input; blanks and line ends around the value are accepted.
    // Discovery has no connection name in its path.
    CliResult stdin_run = run_with_input({"connection", "cloud-discover", "-"}, " \n[1, {\"a\": 2}]\t\n");
    ASSERT_EQ(stdin_run.status, 0) << stdin_run.err;
    EXPECT_EQ(stdin_run.out, "{\n  \"endpoints\": [\n    {\n      \"url\": \"https://p\"\n    }\n  ]\n}\n");
    EXPECT_EQ(last_body(), json::parse(R"([1,{"a":2}])"));
    // Only the exact argument "-" means standard input, so "d/-" is an ordinary file. The input
    // given here is not JSON and would cause a failure if it were read. The file holds a bare
    // string, which shows that the body need not be an object or array.
    home.write_file("d/-", R"("a string is sent as it is")");
    CliResult from_file = run_with_input({"connection", "cloud-discover", "d/-"}, "not read");
    EXPECT_EQ(from_file.status, 0) << from_file.err;
    EXPECT_EQ(last_body(), json("a string is sent as it is"));

    const std::size_t before = server.request_count();
    // Empty and blank input, two values in a row, a cut array, text after a value and plain words
    // all give the same message, with no parser details.
    for (const char* input : {"", "  \n", "{} {}", "[1,2", "1 x", "nope"}) {
        CliResult bad = run_with_input({"connection", "cloud-discover", "-"}, input);
        EXPECT_EQ(bad.status, 1) << input;
        EXPECT_EQ(bad.err, "error: expected Cloud discovery JSON on stdin\n") << input;
    }
    // These brackets balance, so the text is valid JSON, yet 600 levels of nesting are refused
    // with the same message as malformed input.
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    EXPECT_EQ(run_with_input({"connection", "cloud-discover", "-"}, deep).err,
              "error: expected Cloud discovery JSON on stdin\n");
    // A file that cannot be read is reported by its full path, not with the standard input
    // message.
    CliResult missing = run({"connection", "cloud-discover", "nothing.json"});
    EXPECT_EQ(missing.status, 1);
    EXPECT_TRUE(missing.err.starts_with("error: " + (home.path() / "nothing.json").string() + ": "))
        << missing.err;
    EXPECT_EQ(server.request_count(), before);

    server.route("POST", "/api/v1/connections/gc/grafana-cloud/manage",
                 Reply::json(200, R"({"state":"renewed"})"));
    CliResult renew = run({"connection", "cloud-manage", "gc", "renew"});
    // The text is built from the action on the command line; the reply's "renewed" appears only in
    // JSON mode.
    EXPECT_EQ(renew.out, "renew: done\n");
    EXPECT_EQ(last_body(), json({{"action", "renew"}}));
    EXPECT_EQ(json::parse(run_json({"connection", "cloud-manage", "gc", "check"}).out),
              json({{"state", "renewed"}}));
}

TEST_F(ConnectionTest, CloudExportBodyAndMessages) {
    server.route("POST", "/api/v1/connections/gc/grafana-cloud/export",
                 Reply::json(200, R"({"step":"writer","secret":"gc-writer","change_set_id":"CS-4"})"));
    CliResult bare = run({"connection", "cloud-export", "gc", "layers/web", "metrics"});
    ASSERT_EQ(bare.status, 0) << bare.err;
    EXPECT_EQ(bare.out,
              "drafted the writer Secret gc-writer in change set CS-4; merge it, then run cloud-export again "
              "for the next step\n");
    // The raw body is compared here, not its parsed form, which pins the key order and the
    // defaults: options left out are still sent, as null, empty lists, an empty object or "low".
    EXPECT_EQ(last_request().body,
              R"({"change_set_id":null,"inputs":[],"labels":{},"layer_path":"layers/web","measurements":[],)"
              R"("min_assurance":"low","signal":"metrics"})");

    // Labels are split at the first "=", so "a=b=c" means a is "b=c" until the later "a=2"
    // replaces it. "=e" gives an empty key and "f=" an empty value. Inputs are not split at
    // commas: "y,z" stays one entry.
    CliResult full = run({"connection", "cloud-export",    "gc",    "l",
                          "logs",       "--label",         "a=b=c", "--label",
                          "=e",         "--label",         "f=",    "--label",
                          "a=2",        "--change-set",    "CS-9",  "--input",
                          "x.out",      "--input",         "y,z",   "--measurement",
                          "cpu",        "--min-assurance", "high"});
    ASSERT_EQ(full.status, 0) << full.err;
    EXPECT_EQ(last_body(), json::parse(R"({"layer_path":"l","signal":"logs","change_set_id":"CS-9",
        "measurements":["cpu"],"inputs":["x.out","y,z"],"labels":{"a":"2","":"e","f":""},"min_assurance":"high"})"));

    const std::size_t before = server.request_count();
    // One label without "=" rejects the whole command with status 2 before anything is sent, even
    // though the label before it is valid.
    CliResult bad = run({"connection", "cloud-export", "gc", "l", "logs", "--label", "a=1", "--label", "b"});
    EXPECT_EQ(bad.status, 2);
    EXPECT_EQ(bad.err, "error: --label b: expected KEY=VALUE\n");
    EXPECT_EQ(server.request_count(), before);

    // The writer Secret wording needs a step of exactly "writer". A missing step or "Writer" falls
    // to the Route wording, even when the reply has a secret, and absent values print as "-".
    const struct {
        const char* reply;
        const char* drafted;
    } messages[] = {
        {R"({"step":"route","route":"to-gc","change_set_id":"CS-5"})", "Route to-gc in change set CS-5"},
        {R"({"secret":"s","route":"r2"})", "Route r2 in change set -"},
        {R"({"step":"Writer","secret":"s"})", "Route - in change set -"},
    };
    for (const auto& m : messages) {
        server.route("POST", "/api/v1/connections/gc/grafana-cloud/export", Reply::json(200, m.reply));
        EXPECT_EQ(run({"connection", "cloud-export", "gc", "l", "logs"}).out,
                  std::string("drafted the ") + m.drafted +
                      "; merge it, then run cloud-export again for the next step\n");
        EXPECT_EQ(json::parse(run_json({"connection", "cloud-export", "gc", "l", "logs"}).out),
                  json::parse(m.reply));
    }
}

TEST_F(ConnectionTest, InventoryPushSendsTheFileUnchanged) {
    // The content mixes CRLF and LF line ends and has a two-byte character and a quoted comma, so
    // converting line ends or rewriting the CSV would change the bytes compared below.
    const std::string csv = "key,host\r\nk1,web-01\nk\xC3\xA9,\"db, 2\"\n";
    struct Case {
        const char* file;
        const char* type;
    };
    // The type follows the last extension, ignoring case: "R.CSV" is CSV, "r.csv.json" is not.
    // ".csv" counts as a name without an extension. Whatever is not CSV is sent as JSON, with no
    // look at the content, which is the same CSV text in each case.
    const Case cases[] = {
        {"r.csv", "text/csv"},
        {"dir/R.CSV", "text/csv"},
        {"x.Csv", "text/csv"},
        {"r.json", "application/json"},
        {"r.txt", "application/json"},
        {"records", "application/json"},
        {"r.csv.json", "application/json"},
        {"r.", "application/json"},
        {".csv", "application/json"},
        {"r.csvx", "application/json"},
    };
    server.route("POST", "/api/v1/connections/inv%201/push",
                 Reply::json(200, R"({"id":"run-1","state":"applied"})"));
    for (const Case& c : cases) {
        home.write_file(c.file, csv);
        CliResult r = run({"inventory", "push", "inv 1", c.file});
        EXPECT_EQ(r.status, 0) << c.file << r.err;
        EXPECT_EQ(r.out, run_lines("run-1", "applied") + kNoEffect);
        const auto request = last_request();
        EXPECT_EQ(request.target, "/api/v1/connections/inv%201/push");
        EXPECT_EQ(request.body, csv) << c.file;
        // Comparing with a one-element list also catches a second content-type header, which
        // looking at a single value could miss.
        EXPECT_EQ(request.header_values("content-type"), V{c.type}) << c.file;
    }
    // An empty file is no error: it is pushed with an empty body and still gets its type from the
    // extension.
    home.write_file("empty.csv", "");
    EXPECT_EQ(run({"inventory", "push", "inv 1", "empty.csv"}).status, 0);
    EXPECT_EQ(last_request().body, "");
    EXPECT_EQ(last_request().header("content-type"), "text/csv");

    const std::size_t before = server.request_count();
    // The byte E9 opens a three-byte UTF-8 sequence, but a line feed follows it, so the file is
    // refused locally with status 1 and nothing is sent.
    home.write_file("latin1.csv", "k\xE9\n");
    CliResult bad = run({"inventory", "push", "inv 1", "latin1.csv"});
    EXPECT_EQ(bad.status, 1);
    EXPECT_EQ(bad.err,
              "error: " + (home.path() / "latin1.csv").string() + ": stream did not contain valid UTF-8\n");
    EXPECT_EQ(server.request_count(), before);
}

// A dry run and a real push decide on status 3 by different fields. A dry run looks for a
// non-empty array in "exceeded" and ignores the state; a real push looks for a state that is
// exactly the string "held" and ignores "exceeded".
TEST_F(ConnectionTest, PushStatusesForDryRunsAndRealPushes) {
    home.write_file("t.json", "[]");
    struct Case {
        bool dry_run;
        const char* reply;
        int status;
        const char* held_line;  // the last line in table mode, or null
    };
    // Values of the wrong type count as not held and do not fail: "exceeded" as a plain string, or
    // the state as an array, gives 0. Several limits are joined with commas, as in "a,b", and a
    // missing approver prints as "-".
    const Case cases[] = {
        {true, R"({"exceeded":["hosts_changed"],"approver":"ops"})", 3,
         "would be held: exceeds hosts_changed (decided by ops)\n"},
        {true, R"({"exceeded":["a","b"]})", 3, "would be held: exceeds a,b (decided by -)\n"},
        {true, R"({"exceeded":[]})", 0, nullptr},
        {true, R"({"exceeded":"hosts"})", 0, nullptr},
        {true, R"({"state":"held"})", 0, nullptr},
        {false, R"({"state":"held"})", 3, nullptr},
        {false, R"({"state":"HELD"})", 0, nullptr},
        {false, R"({"state":["held"],"exceeded":["x"]})", 0, nullptr},
        {false, R"({})", 0, nullptr},
    };
    for (const Case& c : cases) {
        const std::string path =
            c.dry_run ? "/api/v1/connections/inv/push?dry_run=true" : "/api/v1/connections/inv/push";
        server.route("POST", path, Reply::json(200, c.reply));
        V args = {"inventory", "push", "inv", "t.json"};
        if (c.dry_run) args.push_back("--dry-run");
        CliResult r = run(args);
        EXPECT_EQ(r.status, c.status) << c.reply << r.err;
        EXPECT_EQ(last_request().target, path);
        if (c.dry_run) {
            // A dry run prints the impact block without the lines for the run itself, and the held
            // line, if there is one, follows it.
            std::string expected = kNoEffect;
            if (c.held_line) expected += c.held_line;
            EXPECT_EQ(r.out, expected) << c.reply;
        } else {
            EXPECT_TRUE(r.out.starts_with("run:      -\nstate:    ")) << r.out;
        }
        CliResult j = run_json(args);
        EXPECT_EQ(j.status, c.status) << c.reply;
        EXPECT_EQ(json::parse(j.out), json::parse(c.reply));
        // A held push whose output cannot be written reports the write failure.
        CliResult full = run_to_full_disk(args);
        // Status 1 must win over the 3 of a held push, so that a caller does not take lost output
        // for a complete report.
        EXPECT_EQ(full.status, 1) << c.reply;
        EXPECT_TRUE(full.err.starts_with("error: ")) << full.err;
    }

    // A 200 reply with no body, or with text that is not JSON, is a failure with status 1. Nothing
    // may reach standard output for the empty one.
    server.route("POST", "/api/v1/connections/inv/push", Reply::json(200, ""));
    CliResult empty = run({"inventory", "push", "inv", "t.json"});
    EXPECT_EQ(empty.status, 1);
    EXPECT_TRUE(empty.err.starts_with("error: ")) << empty.err;
    EXPECT_EQ(empty.out, "");
    server.route("POST", "/api/v1/connections/inv/push", Reply::text(200, "ok"));
    EXPECT_EQ(run({"inventory", "push", "inv", "t.json"}).status, 1);
}

TEST_F(ConnectionTest, InventoryRecords) {
    // The --missing flag becomes the query missing=true, and the page warning repeats the path
    // with that query. The line break inside the raw string is plain JSON whitespace.
    server.route("GET", "/api/v1/connections/inv/records?missing=true",
                 Reply::json(200, R"({"items":[{"key":"k1","labels":{"env":"prod"},"last_seen_at":null}],
                                      "next_cursor":"n"})"));
    CliResult r = run({"inventory", "records", "inv", "--missing"});
    ASSERT_EQ(r.status, 0) << r.err;
    // Labels print as key=value, and a null last_seen_at looks the same as the absent host and
    // agents.
    EXPECT_EQ(r.out, "KEY  HOST  LABELS    AGENTS  LAST SEEN\nk1   -     env=prod  -       -\n");
    EXPECT_EQ(r.err,
              "warning: only the first page of /api/v1/connections/inv/records?missing=true was read\n");
    // With no records the header is still printed, and LABELS takes less room than above, since
    // the width follows the longest cell: "env=prod" has eight characters, the heading six.
    server.route("GET", "/api/v1/connections/inv/records", Reply::json(200, R"({"items":[]})"));
    CliResult all = run({"inventory", "records", "inv"});
    EXPECT_EQ(all.out, "KEY  HOST  LABELS  AGENTS  LAST SEEN\n");
    EXPECT_EQ(sent().back(), "GET /api/v1/connections/inv/records");
}

}  // namespace
}  // namespace cv::connection_test
