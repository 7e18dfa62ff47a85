// `changeset`, end to end through the program against the fake server, from inside real working
// copies: the requests in order, the bodies, base.json afterwards, the output and the exit status.
#include "corvalctl/tests/delivery_support.hpp"

namespace cv::e2e::delivery_test {
namespace {

// Passed as both base and working files when a test needs a copy without changes. Having two files
// lets one change while the other stays as it was, so a request that wrongly sends an untouched
// file shows up.
const Files kBase = {{"routes/r.toml", "r\n"}, {"routes/s.toml", "s\n"}};
// routes/r.toml changed, routes/n.toml added, routes/s.toml as in the base.
const Files kWorking = {{"routes/r.toml", "r2\n"}, {"routes/s.toml", "s\n"}, {"routes/n.toml", "n\n"}};
const json kOverlayChanges = json::array(
    {{{"content", "n\n"}, {"path", "routes/n.toml"}}, {{"content", "r2\n"}, {"path", "routes/r.toml"}}});
// What base.json remembers of an earlier submit. The id and the number differ on purpose: submit
// builds its paths from "cs-a", while commands run without an argument use 12, so a mix-up of the
// two asks for a route that is not served.
const json kRecorded = {{"id", "cs-a"}, {"number", 12}, {"state", "open"}};

// Adds the change set routes to the shared fixture. Registering a route again replaces the earlier
// reply, so tests call serve_create first and then override single steps.
class ChangesetTest : public DeliveryTest {
  protected:
    std::string link(const std::string& number) const {
        return server.base_url() + "/delivery/changes/" + number;
    }

    // The routes of a change set `id` from its validation on: validate (finished at once), GET of
    // the validated record, submit.
    void serve_validation(const std::string& id, json record, const json& submitted) {
        const std::string path = "/api/v1/change-sets/" + id;
        server.route("POST", path + "/validate", ok({{"id", "op-1"}, {"state", "succeeded"}}));
        // One reply set this way answers repeated GETs too, so the record served here must already
        // be in its validated form. The submit reply is separate because its state is what ends up
        // in base.json.
        server.route("GET", path, ok(record));
        server.route("POST", path + "/submit", ok(submitted));
    }

    // A server that creates "cs-new" (number 13) and validates and submits it.
    void serve_create() {
        // The files_changed value of this first reply is what the "CS-13: 2 file(s)" line on
        // stderr is taken from; the validated record served below has no such key.
        server.route("POST", "/api/v1/change-sets",
                     ok({{"id", "cs-new"}, {"number", 13}, {"state", "draft"}, {"files_changed", 2}}));
        serve_validation("cs-new",
                         {{"id", "cs-new"},
                          {"number", 13},
                          {"validation", {{"ok", true}, {"diagnostics", json::array()}}},
                          {"validated", true},
                          {"digest", "d1"}},
                         {{"id", "cs-new"}, {"number", 13}, {"state", "in_review"}, {"approved", true}});
    }
};

// Runs the same command against different recorded states and checks the exact request sequence
// for each. The recorded change set is reused if the server still reports it open; if it is gone,
// merged or closed, a new one is created, and a failed lookup stops the command before anything is
// written.
TEST_F(ChangesetTest, SubmitDecidesBetweenCreateAndUpdate) {
    const std::string cs_a = "/api/v1/change-sets/cs-a";
    const V create_tail = {"POST /api/v1/change-sets", "POST /api/v1/change-sets/cs-new/validate",
                           "GET /api/v1/change-sets/cs-new", "POST /api/v1/change-sets/cs-new/submit"};
    // The state comes from the submit reply, not from the draft first created, and the "approved"
    // key of that reply is left out: base.json keeps just id, number and state.
    const json created = {{"id", "cs-new"}, {"number", 13}, {"state", "in_review"}};
    // Only the base revision varies between rows. The title equals the one given with -m, so no
    // request to change it is expected, and files_changed is 3 so that the output of an update can
    // be told from the 2 of a create. The digest is an object to show that it is handed back in
    // whatever JSON form it came.
    auto open_record = [](json base_revision) {
        return json{{"id", "cs-a"},
                    {"number", 12},
                    {"state", "open"},
                    {"title", "T"},
                    {"files_changed", 3},
                    {"validated", true},
                    {"digest", {{"d", 1}}},
                    {"base_revision", base_revision},
                    {"validation", {{"ok", true}}}};
    };
    struct Row {
        const char* what;
        // Without a value the working copy is made with no change_set in base.json, and then no
        // GET of a recorded one is expected.
        std::optional<json> recorded;
        std::optional<Reply> recorded_reply;  // GET of the recorded change set
        V requests;
        int status;
        json change_set_after;  // base.json's change_set afterwards
    };
    V create_after_get = {"GET " + cs_a};
    create_after_get.insert(create_after_get.end(), create_tail.begin(), create_tail.end());
    // The record is read three times for different reasons: first to see whether it is open and on
    // which base, then after the PATCH for its new file count, and last after validation for the
    // result and the digest that submit must send.
    const V update = {"GET " + cs_a,
                      "GET " + cs_a + "/files?include_content=false",
                      "PATCH " + cs_a + "/files",
                      "GET " + cs_a,
                      "POST " + cs_a + "/validate",
                      "GET " + cs_a,
                      "POST " + cs_a + "/submit"};
    V rebased = update;
    // The rebase belongs directly after the first GET, before the file list is read, hence begin()
    // + 1. With base revision 6 against the working copy's 7 the sequence grows from seven
    // requests to eight.
    rebased.insert(rebased.begin() + 1, "POST " + cs_a + "/rebase");
    const json updated = {{"id", "cs-a"}, {"number", 12}, {"state", "in_review"}};
    // A 404 counts as an answer and leads to a create, while a 500 says nothing about the change
    // set: that row expects exit status 1, a single request and the old record left in base.json.
    // A null base revision is treated like a different one and rebased.
    const Row rows[] = {
        {"nothing recorded", std::nullopt, std::nullopt, create_tail, 0, created},
        {"recorded one gone", kRecorded, Reply::json(404, R"({"title":"Not Found"})"), create_after_get, 0,
         created},
        {"recorded one merged", kRecorded, ok({{"id", "cs-a"}, {"state", "merged"}}), create_after_get, 0,
         created},
        {"recorded one closed", kRecorded, ok({{"id", "cs-a"}, {"state", "closed"}}), create_after_get, 0,
         created},
        {"recorded one unreadable",
         kRecorded,
         Reply::json(500, R"({"title":"boom"})"),
         {"GET " + cs_a},
         1,
         kRecorded},
        {"open, same base", kRecorded, ok(open_record(7)), update, 0, updated},
        {"open, other base", kRecorded, ok(open_record(6)), rebased, 0, updated},
        {"open, no base", kRecorded, ok(open_record(nullptr)), rebased, 0, updated},
    };
    for (const Row& row : rows) {
        SCOPED_TRACE(row.what);
        // A successful submit rewrites base.json, so each row needs a fresh working copy;
        // otherwise the change set recorded by one row would decide the path of the next. The
        // request log is emptied for the same reason, as sent() is compared whole.
        fs::remove_all(wc);
        make_working_copy(7, kBase, kWorking, row.recorded);
        server.clear_requests();
        serve_create();
        // The GET route is the row's own, so it has to be set for every row with a recorded change
        // set. The write routes are set as well even where none is expected, so that an unwanted
        // write appears in the sent() comparison.
        if (row.recorded_reply) {
            server.route("GET", cs_a, *row.recorded_reply);
            server.route("GET", cs_a + "/files?include_content=false",
                         ok({{"items", json::array({{{"path", "routes/r.toml"}}})}}));
            // An empty body with status 200 must be enough here: the command goes on to read the
            // files and does not need a record from the rebase.
            server.route("POST", cs_a + "/rebase", Reply::json(200, ""));
            server.route("PATCH", cs_a + "/files", ok(json::object()));
            server.route("POST", cs_a + "/validate", ok({{"id", "op-2"}, {"state", "succeeded"}}));
            server.route("POST", cs_a + "/submit", ok(updated));
        }
        CliResult r = run_in_wc({"changeset", "submit", "-m", "T"});
        EXPECT_EQ(r.status, row.status) << r.err;
        EXPECT_EQ(sent(), row.requests);
        EXPECT_EQ(base_json()["change_set"], row.change_set_after);
        // Submitting does not move the working copy to another revision; it stays at 7 in the
        // failing row as well.
        EXPECT_EQ(base_json()["revision"], 7);
        // The failing row has no success output and no write bodies, so the checks below apply to
        // exit status 0 alone.
        if (row.status != 0) continue;
        // The number doubles as the sign of which way was taken: 13 means created, with 2 files
        // and approval in the submit reply, and 12 means updated, with 3 files and no approval.
        const std::string number = row.change_set_after["number"].dump();
        EXPECT_EQ(r.err, "CS-" + number + ": " + (number == "13" ? "2" : "3") + " file(s)\n");
        EXPECT_EQ(r.out, "CS-" + number + " in_review" + (number == "13" ? ", approved" : "") + "\n" +
                             link(number) + "\n");
        // Bodies are checked by request line rather than by fixed position, because the same
        // request sits at different indexes in the rows: submit is at index 3 after a plain
        // create, 4 after a GET and create, and 6 or 7 after an update.
        const auto requests = server.requests();
        for (std::size_t i = 0; i < requests.size(); ++i) {
            const std::string line = requests[i].method + " " + requests[i].target;
            if (line == "POST /api/v1/change-sets") {
                EXPECT_EQ(body_at(i), (json{{"title", "T"},
                                            {"external_ref", nullptr},
                                            {"base_revision", 7},
                                            {"changes", kOverlayChanges}}));
            } else if (line.ends_with("/rebase")) {
                // The target is the working copy's own revision, whatever base the change set had
                // before.
                EXPECT_EQ(body_at(i), (json{{"onto", 7}}));
            } else if (line.ends_with("/submit")) {
                // The digest is the one from the GET after validation, returned unchanged: a
                // string for the new change set, an object for the old one. It ties the submit to
                // the content that was validated.
                EXPECT_EQ(body_at(i), (json{{"digest", number == "13" ? json("d1") : json{{"d", 1}}}}));
            } else if (line.ends_with("/validate")) {
                EXPECT_EQ(body_at(i), json::object());
            }
        }
    }
}

// A file the change set already holds on the server but which is no longer changed locally has to
// be put back, or it would stay in the change set. Its content is taken from the base copy, and a
// path with no base file is sent with null content.
TEST_F(ChangesetTest, UpdateResetsServerFilesFromTheBaseCopyOnly) {
    make_working_copy(7, kBase, kWorking, kRecorded);
    write("secret.txt", "do not send\n");
    const std::string cs_a = "/api/v1/change-sets/cs-a";
    server.route("GET", cs_a,
                 ok({{"id", "cs-a"},
                     {"number", 12},
                     {"state", "open"},
                     {"base_revision", 7},
                     {"title", "Old"},
                     {"external_ref", "X-1"},
                     {"files_changed", 5},
                     {"validated", false}}));
    // Each entry tries one case: changed locally, unchanged, absent from the base, pointing out of
    // the tree, without a path, and repeated. The first adds nothing to the PATCH because the
    // local changes already cover it.
    server.route("GET", cs_a + "/files?include_content=false",
                 ok({{"items", json::array({{{"path", "routes/r.toml"}},
                                            {{"path", "routes/s.toml"}},
                                            {{"path", "routes/gone.toml"}},
                                            {{"path", "../secret.txt"}},
                                            {{"size", 1}},
                                            {{"path", "routes/s.toml"}}})}}));
    server.route("PATCH", cs_a + "/files", ok(json::object()));
    server.route("PATCH", cs_a, Reply::json(200, ""));
    server.route("POST", cs_a + "/validate", ok({{"id", "op-1"}, {"state", "succeeded"}}));
    // Title and reference both differ from the record's "Old" and "X-1", which calls for a
    // separate PATCH of the change set itself next to the one for its files.
    CliResult r = run_in_wc({"changeset", "submit", "-m", "New", "--ref", "X-2"});
    EXPECT_EQ(r.status, 3) << "validated false is not passed";
    EXPECT_EQ(r.out, "CS-12: validation failed\n");
    const auto requests = server.requests();
    // The next lines index into the list directly, so a short list must end the test here instead
    // of reading past its end.
    ASSERT_GE(requests.size(), 4u);
    EXPECT_EQ(requests[2].method + " " + requests[2].target, "PATCH " + cs_a + "/files");
    // Local changes come first, then the server's files in the order listed. The file written as
    // secret.txt exists on disk, yet its path gets null content and its text is not sent. A
    // missing path becomes an empty one, and the repeated s.toml is sent twice, so the body has
    // seven entries.
    json expected = kOverlayChanges;
    for (const json& extra :
         {json{{"content", "s\n"}, {"path", "routes/s.toml"}},
          json{{"content", nullptr}, {"path", "routes/gone.toml"}},
          json{{"content", nullptr}, {"path", "../secret.txt"}}, json{{"content", nullptr}, {"path", ""}},
          json{{"content", "s\n"}, {"path", "routes/s.toml"}}})
        expected.push_back(extra);
    EXPECT_EQ(body_at(2), (json{{"changes", expected}}));
    EXPECT_EQ(requests[3].method + " " + requests[3].target, "PATCH " + cs_a);
    EXPECT_EQ(body_at(3), (json{{"external_ref", "X-2"}, {"title", "New"}}));
    // Recorded although the validation failed, so that a later submit updates this change set
    // instead of creating another. The state is still "open", as no submit reply has replaced it.
    EXPECT_EQ(base_json()["change_set"], (json{{"id", "cs-a"}, {"number", 12}, {"state", "open"}}));
}

TEST_F(ChangesetTest, NothingToSubmit) {
    // No change set and no changes: nothing is sent.
    make_working_copy(7, kBase, kBase);
    CliResult none = run_in_wc({"changeset", "submit", "-m", "T"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "error: nothing to submit: the working copy has no changes\n");
    EXPECT_EQ(server.request_count(), 0u);

    // An open change set that the server then reports without changes: base.json names it all the same.
    fs::remove_all(wc);
    make_working_copy(7, kBase, kBase, kRecorded);
    const std::string cs_a = "/api/v1/change-sets/cs-a";
    // The record has no number, which is then shown and stored as 0. The same reply answers both
    // GETs, so the file count is still 0 after the PATCH, and that count is what stops the submit.
    server.route(
        "GET", cs_a,
        ok({{"id", "cs-a"}, {"state", "open"}, {"base_revision", 7}, {"title", "T"}, {"files_changed", 0}}));
    server.route("GET", cs_a + "/files?include_content=false",
                 ok({{"items", json::array({{{"path", "routes/r.toml"}}})}}));
    server.route("PATCH", cs_a + "/files", ok(json::object()));
    CliResult zero = run_in_wc({"changeset", "submit", "-m", "T"});
    EXPECT_EQ(zero.status, 2);
    EXPECT_EQ(zero.err, "CS-0: 0 file(s)\nerror: nothing to submit: CS-0 has no changes against r7\n");
    // There are no local changes, so the body consists of the reset alone: routes/r.toml, which
    // the server still lists, goes back to its base text "r\n".
    EXPECT_EQ(body_at(2),
              (json{{"changes", json::array({{{"content", "r\n"}, {"path", "routes/r.toml"}}})}}));
    EXPECT_EQ(base_json()["change_set"], (json{{"id", "cs-a"}, {"number", 0}, {"state", "open"}}));
    EXPECT_EQ(sent().back(), "GET " + cs_a) << "nothing validated";
}

TEST_F(ChangesetTest, ARecordWithoutAnIdIsNeitherRecordedNorUsed) {
    // The id is missing, empty, or not a string. Each must stop the command right after the
    // create, since every later path is built from the id; the error quotes the reply in compact
    // form, such as {"id":"","number":13}.
    for (const json& reply : {json{{"number", 13}}, json{{"id", ""}, {"number", 13}}, json{{"id", 5}}}) {
        fs::remove_all(wc);
        make_working_copy(7, kBase, kWorking);
        server.clear_requests();
        server.route("POST", "/api/v1/change-sets", ok(reply));
        CliResult r = run_in_wc({"changeset", "submit", "-m", "T"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: no change set id in " + reply.dump() + "\n");
        EXPECT_EQ(sent(), V{"POST /api/v1/change-sets"});
        EXPECT_FALSE(base_json().contains("change_set"));
    }
}

// Goes through the ways a submit can end before the submit request: not waiting gives 0, a
// validation that could not run gives 1, and one that ran and found errors gives 3. A new working
// copy before each run keeps all of them on the create path.
TEST_F(ChangesetTest, SubmitWithoutWaitingAndItsOutcomes) {
    make_working_copy(7, kBase, kWorking);
    serve_create();
    server.route("POST", "/api/v1/change-sets/cs-new/validate", ok({{"id", "op 9"}, {"state", "queued"}}));

    CliResult text = run_in_wc({"--no-wait", "changeset", "submit", "-m", "T"});
    EXPECT_EQ(text.status, 0) << text.err;
    EXPECT_EQ(text.out, "CS-13: validating, operation op 9; submit again to submit\n" + link("13") + "\n");
    EXPECT_EQ(sent().back(), "POST /api/v1/change-sets/cs-new/validate");
    // With --no-wait the command stops after starting the validation, so the state is that of the
    // create reply. Having it recorded is what lets the next submit continue with cs-new.
    EXPECT_EQ(base_json()["change_set"], (json{{"id", "cs-new"}, {"number", 13}, {"state", "draft"}}));

    fs::remove_all(wc);
    make_working_copy(7, kBase, kWorking);
    // The flag is accepted after the subcommand as well as before it. With json output the file
    // count stays on stderr, so stdout can be parsed as one document holding both the change set
    // and the operation.
    CliResult j = run_in_wc({"changeset", "submit", "-m", "T", "--no-wait", "-o", "json"});
    EXPECT_EQ(j.status, 0) << j.err;
    EXPECT_EQ(j.err, "CS-13: 2 file(s)\n");
    const json doc = json::parse(j.out);
    EXPECT_EQ(doc["change_set"]["id"], "cs-new");
    EXPECT_EQ(doc["operation"]["id"], "op 9");

    // The validation ran and failed to run; ran and did not pass (json: the record alone).
    server.route("POST", "/api/v1/change-sets/cs-new/validate",
                 ok({{"id", "op-1"}, {"state", "failed"}, {"error", {{"detail", "engine down"}}}}));
    fs::remove_all(wc);
    make_working_copy(7, kBase, kWorking);
    CliResult failed = run_in_wc({"changeset", "submit", "-m", "T"});
    EXPECT_EQ(failed.status, 1);
    EXPECT_EQ(failed.err, "CS-13: 2 file(s)\nerror: validation failed to run: engine down\n");

    // The operation itself succeeds here; whether the content passed is read from the change set
    // afterwards. Its "validated" is true but "ok" is false, which is enough to refuse the submit.
    server.route("POST", "/api/v1/change-sets/cs-new/validate", ok({{"id", "op-1"}, {"state", "succeeded"}}));
    const json not_passed = {{"id", "cs-new"},
                             {"number", 13},
                             {"validated", true},
                             {"validation",
                              {{"ok", false},
                               {"diagnostics", json::array({{{"severity", "error"},
                                                             {"level", "spec"},
                                                             {"code", "spec.x"},
                                                             {"message", "bad"},
                                                             {"file", "routes/r.toml"}},
                                                            "not a diagnostic"})}}}};
    server.route("GET", "/api/v1/change-sets/cs-new", ok(not_passed));
    fs::remove_all(wc);
    make_working_copy(7, kBase, kWorking);
    CliResult three = run_in_wc({"changeset", "submit", "-m", "T"});
    EXPECT_EQ(three.status, 3);
    // The second diagnostic is a plain string and is skipped in the text output, while the json
    // output below returns the record with it still in place.
    EXPECT_EQ(three.out, "error [spec] routes/r.toml: bad (spec.x)\nCS-13: validation failed\n");
    EXPECT_EQ(sent().back(), "GET /api/v1/change-sets/cs-new") << "not submitted";
    fs::remove_all(wc);
    make_working_copy(7, kBase, kWorking);
    CliResult three_json = run_in_wc({"-o", "json", "changeset", "submit", "-m", "T"});
    EXPECT_EQ(three_json.status, 3);
    EXPECT_EQ(json::parse(three_json.out), not_passed);
}

TEST_F(ChangesetTest, SubmitOutsideAWorkingCopy) {
    CliResult r = run({"changeset", "submit", "-m", "T"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: not in a working copy (run `corvalctl spec pull` first)\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ChangesetTest, ReferencesComeFromTheArgumentOrTheWorkingCopysNumber) {
    make_working_copy(7, kBase, kBase, kRecorded);
    // The path holds the recorded number 12, not the id "cs-a" that submit uses.
    server.route("POST", "/api/v1/change-sets/12/close", ok(json::object()));
    CliResult from_wc = run_in_wc({"changeset", "close"});
    EXPECT_EQ(from_wc.status, 0) << from_wc.err;
    EXPECT_EQ(from_wc.out, "closed 12\n");
    EXPECT_EQ(body_at(0), json::object());

    // A typed reference is passed on as written, prefix included, and is echoed in the same form;
    // the empty reply body does not matter.
    server.route("POST", "/api/v1/change-sets/CS-12/close", Reply::json(200, ""));
    CliResult typed = run_in_wc({"changeset", "close", "CS-12", "-o", "json"});
    EXPECT_EQ(typed.out, "{\n  \"closed\": \"CS-12\"\n}\n");

    // Without an argument and without a recorded change set: nothing is sent.
    fs::remove_all(wc);
    make_working_copy(7, kBase, kBase);
    server.clear_requests();
    for (const std::string sub : {"show", "validate", "merge", "close"}) {
        CliResult r = run_in_wc({"changeset", sub});
        EXPECT_EQ(r.status, 2) << sub;
        EXPECT_EQ(r.err, "error: no change set given and the working copy has none\n") << sub;
    }
    EXPECT_EQ(run({"changeset", "show"}).status, 2) << "outside a working copy";
    // An empty argument is an error of its own and does not fall back to the working copy's change
    // set.
    EXPECT_EQ(run({"changeset", "show", ""}).err, "error: CS must not be empty\n");
    EXPECT_EQ(server.request_count(), 0u);
}

TEST_F(ChangesetTest, IdsTravelAsOneSegment) {
    // Every typed value must reach the server as a single path segment. A slash would otherwise
    // split it, and "." or ".." alone could be resolved away as path steps, so their dots are
    // encoded, whereas the dot inside "CS-1.x_*" stays. Text is encoded byte by byte: "é" becomes
    // %C3%A9.
    const std::pair<std::string, std::string> ids[] = {
        {"a/b", "a%2Fb"},    {"..", "%2E%2E"},         {".", "%2E"},     {"x?y=1", "x%3Fy%3D1"},
        {"a#b", "a%23b"},    {"50%", "50%25"},         {"a+b", "a%2Bb"}, {"a b", "a%20b"},
        {"é~", "%C3%A9%7E"}, {"CS-1.x_*", "CS-1.x_*"},
    };
    for (const auto& [typed, segment] : ids) {
        // Four commands from different groups run with the same value, so the encoding is checked
        // for each of them. Output repeats the typed form, not the encoded one.
        server.clear_requests();
        server.route("POST", "/api/v1/change-sets/" + segment + "/close", ok(json::object()));
        server.route("DELETE", "/api/v1/pins/" + segment, Reply::json(204, ""));
        server.route("GET", "/api/v1/secrets/" + segment, ok({{"name", typed}}));
        server.route("POST", "/api/v1/rollouts/" + segment + "/pause",
                     ok({{"number", 1}, {"state", "paused"}}));
        CliResult close = run({"changeset", "close", typed});
        EXPECT_EQ(close.status, 0) << typed << close.err;
        EXPECT_EQ(close.out, "closed " + typed + "\n");
        EXPECT_EQ(run({"pin", "delete", typed}).out, "deleted pin " + typed + "\n");
        EXPECT_EQ(run({"secret", "show", typed}).status, 0) << typed;
        EXPECT_EQ(run({"rollout", "pause", typed}).out, "RO-1: paused\n");
        EXPECT_EQ(sent(),
                  (V{"POST /api/v1/change-sets/" + segment + "/close", "DELETE /api/v1/pins/" + segment,
                     "GET /api/v1/secrets/" + segment, "POST /api/v1/rollouts/" + segment + "/pause"}))
            << typed;
    }
}

TEST_F(ChangesetTest, Validate) {
    const std::string cs = "/api/v1/change-sets/7";
    server.route("POST", cs + "/validate", ok({{"id", "op-5"}, {"state", "running"}}));
    CliResult no_wait = run({"changeset", "validate", "7", "--no-wait"});
    EXPECT_EQ(no_wait.status, 0);
    // Without waiting, stdout is just the operation id, which a script can pick up directly.
    EXPECT_EQ(no_wait.out, "op-5\n");
    EXPECT_EQ(sent(), V{"POST " + cs + "/validate"});

    struct Case {
        json operation;
        json change_set;
        int status;
        std::string out;
        std::string err;
    };
    // Exit status 1 means the validation did not run, with the error's detail as text, or the
    // whole error value as JSON when there is no detail. Passing takes both validation.ok and
    // validated: with either one missing or false the status is 3. A record without a number
    // prints as "CS-null".
    const Case cases[] = {
        {{{"id", "o"}, {"state", "failed"}, {"error", {{"detail", "x"}}}},
         nullptr,
         1,
         "",
         "error: validation failed to run: x\n"},
        {{{"id", "o"}, {"state", "failed"}, {"error", {{"code", 3}}}},
         nullptr,
         1,
         "",
         "error: validation failed to run: {\"code\":3}\n"},
        {{{"id", "o"}, {"state", "failed"}}, nullptr, 1, "", "error: validation failed to run: null\n"},
        {{{"id", "o"}, {"state", "succeeded"}},
         {{"number", 7}, {"validation", {{"ok", true}}}, {"validated", true}},
         0,
         "CS-7: validation passed\n",
         ""},
        {{{"id", "o"}, {"state", "succeeded"}},
         {{"number", 7}, {"validation", {{"ok", true}}}, {"validated", false}},
         3,
         "CS-7: validation failed\n",
         ""},
        {{{"id", "o"}, {"state", "succeeded"}}, {{"validated", true}}, 3, "CS-null: validation failed\n", ""},
    };
    for (const Case& c : cases) {
        server.route("POST", cs + "/validate", ok(c.operation));
        server.route("GET", cs, ok(c.change_set));
        CliResult r = run({"changeset", "validate", "7"});
        EXPECT_EQ(r.status, c.status) << c.operation;
        EXPECT_EQ(r.out, c.out);
        EXPECT_EQ(r.err, c.err);
    }
}

TEST_F(ChangesetTest, ListFiltersInOrder) {
    server.route("GET", "/api/v1/me", ok({{"id", "u 1"}}));
    // The query order is fixed and does not follow the order of the flags, which are given here as
    // --mine, --needs-review, --state. The author is the id from /me, and its space is written as
    // "+" in the query.
    server.route("GET", "/api/v1/change-sets?state=open&author=u+1&needs_review_by_me=true&limit=1000",
                 ok({{"items", json::array({{{"number", 4},
                                             {"state", "open"},
                                             {"approved", false},
                                             {"validated", true},
                                             {"author", "ann"},
                                             {"base_revision", 7},
                                             {"title", "Tidy"}}})},
                     {"next_cursor", "c2"}}));
    // The second page repeats all filters and adds the cursor. Its one empty record still makes a
    // row, with "-" in the columns that have no value.
    server.route("GET",
                 "/api/v1/change-sets?state=open&author=u+1&needs_review_by_me=true&limit=1000&cursor=c2",
                 ok({{"items", json::array({json::object()})}}));
    CliResult r = run({"changeset", "list", "--mine", "--needs-review", "--state", "open"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out,
              "CHANGE SET  STATE  APPROVED  VALIDATED  AUTHOR  BASE  TITLE\n"
              "CS-4        open   no        yes        ann     r7    Tidy\n"
              "CS-null     -      -         -          -       -     -\n");

    // An id that is not a string yields no author filter, so the list is requested with the limit
    // alone.
    server.route("GET", "/api/v1/me", ok({{"id", 42}}));
    server.route("GET", "/api/v1/change-sets?limit=1000", ok({{"items", json::array()}}));
    server.clear_requests();
    EXPECT_EQ(run({"changeset", "list", "--mine"}).status, 0);
    EXPECT_EQ(sent(), (V{"GET /api/v1/me", "GET /api/v1/change-sets?limit=1000"}));
}

TEST_F(ChangesetTest, ShowReviewMergeRevert) {
    make_working_copy(7, kBase, kBase, kRecorded);
    // Title and external reference are missing, which gives the trailing space after "CS-12" and
    // the "-" below. The number 3 among the approvers is not a name and is left out, so the line
    // reads "ann, bob"; a requirement without a team prints no parentheses.
    const json change_set = {{"number", 12},
                             {"state", "open"},
                             {"author", "ann"},
                             {"base_revision", 7},
                             {"files_changed", 2},
                             {"validated", true},
                             {"approved", false},
                             {"digest", 77},
                             {"requirements", json::array({{{"satisfied", true},
                                                            {"rule", "rule-a"},
                                                            {"team", "team-a"},
                                                            {"pattern", "p-a"},
                                                            {"reason", "two approvals"},
                                                            {"satisfied_by", json::array({"ann", 3, "bob"})}},
                                                           {{"satisfied", false},
                                                            {"rule", "rule-b"},
                                                            {"reason", "r"},
                                                            {"satisfied_by", json::array()}}})}};
    server.route("GET", "/api/v1/change-sets/12", ok(change_set));
    server.route("GET", "/api/v1/change-sets/12/reviews",
                 ok({{"items", json::array({{{"reviewer", "bob"},
                                             {"decision", "approve"},
                                             {"current", true},
                                             {"acting_teams", json::array({"core"})},
                                             {"created_at", "2026-01-02T03:04:05.678Z"}}})}}));
    CliResult show = run_in_wc({"changeset", "show"});
    EXPECT_EQ(show.status, 0) << show.err;
    EXPECT_EQ(show.out,
              "change set:   CS-12 \n"
              "state:        open\n"
              "external ref: -\n"
              "author:       ann\n"
              "base:         r7\n"
              "files:        2\n"
              "validated:    yes\n"
              "approved:     no\n"
              "link:         " +
                  link("12") +
                  "\n\nrequirements:\n"
                  "  [x] rule-a (team-a): two approvals \u2014 approved by ann, bob\n"
                  "  [ ] rule-b: r\n"
                  "\nreviews:\n"
                  "  REVIEWER  DECISION  CURRENT  AS    AT                    COMMENT\n"
                  "  bob       approve   yes      core  2026-01-02T03:04:05Z  -\n");
    const json both = json::parse(run_in_wc({"changeset", "show", "-o", "json"}).out);
    EXPECT_EQ(both["change_set"], change_set);
    EXPECT_EQ(both["reviews"]["items"][0]["reviewer"], "bob");

    server.clear_requests();
    server.route("POST", "/api/v1/change-sets/12/reviews",
                 ok({{"decision", "approve"}, {"acting_teams", {"a", "b"}}}));
    // The change set is fetched first because the review must carry its digest. An explicit empty
    // -m is sent as an empty comment, while the reject below, given neither -m nor --as, sends
    // neither key.
    CliResult review = run({"changeset", "review", "12", "approve", "-m", "", "--as", "a", "b"});
    EXPECT_EQ(review.out, "approve CS-12 as a,b\n");
    EXPECT_EQ(sent(), (V{"GET /api/v1/change-sets/12", "POST /api/v1/change-sets/12/reviews"}));
    EXPECT_EQ(last_body(),
              (json{{"decision", "approve"}, {"digest", 77}, {"comment", ""}, {"acting_teams", {"a", "b"}}}));
    // Without a digest in the record the key is still sent, as null.
    server.route("GET", "/api/v1/change-sets/12", ok({{"number", 12}}));
    EXPECT_EQ(run({"changeset", "review", "12", "reject"}).status, 0);
    EXPECT_EQ(last_body(), (json{{"decision", "reject"}, {"digest", nullptr}}));

    server.route(
        "POST", "/api/v1/change-sets/12/merge",
        ok({{"revision", 8},
            {"rollouts", json::array({{{"number", 3}, {"agent_kind", "vector"}, {"state", "running"}}})}}));
    CliResult merge = run_in_wc({"changeset", "merge", "--rollout"});
    EXPECT_EQ(merge.out, "merged CS-12 as r8\nrollout RO-3 (vector) running\n");
    EXPECT_EQ(last_body(), (json{{"digest", nullptr}, {"start_rollout", true}}));

    server.route("POST", "/api/v1/change-sets", ok({{"number", 20}, {"files_changed", 4}}));
    // The "--" ends the options, so that "-41" is read as the revision and not as a flag. The
    // reply has no id, which a revert accepts, unlike submit.
    CliResult revert = run({"changeset", "revert", "-m", "Undo", "--", "-41"});
    EXPECT_EQ(revert.status, 0) << revert.err;
    EXPECT_EQ(revert.out, "CS-20 draft reverting r-41: 4 file(s)\n" + link("20") + "\n");
    EXPECT_EQ(last_body(), (json{{"revert_revision", -41}, {"title", "Undo"}, {"external_ref", nullptr}}));

    // An error reply: nothing printed, 3 for a conflict.
    server.route("POST", "/api/v1/change-sets/12/merge", Reply::json(409, R"({"title":"stale digest"})"));
    CliResult conflict = run({"changeset", "merge", "12"});
    EXPECT_EQ(conflict.status, 3);
    EXPECT_EQ(conflict.out, "");
    EXPECT_EQ(conflict.err, "error: 409 stale digest\n");
}

}  // namespace
}  // namespace cv::e2e::delivery_test
