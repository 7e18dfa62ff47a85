/*
 * Checks the functions that turn one reply object into the cells of a table row, along with the
 * small collectors, tables and summary lines built from such values. Most tests hand expect_rows a
 * function and a table of JSON texts with their expected cells, and it parses each text into the
 * kind of value the function accepts. Values are otherwise wrapped with AsRecord or parsed into a
 * RecordDoc, which has to stay alive while its Records are in use. Many cases feed missing members
 * or members of the wrong type, to pin down which cells become "-", empty or zero.
 */
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <type_traits>

#include "cv-commands/api/record.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

// One JSON text and the cells it must give, in column order.
struct RowCase {
    const char* item;
    TableRow row;
};

// Takes row functions of two kinds, those that accept a Record and those that accept a json value,
// so both can share the same form of case table.
template <class RowOf>
void expect_rows(RowOf row_of, std::initializer_list<RowCase> cases) {
    for (const RowCase& c : cases) {
        // Decided at compile time: the branch not taken is not instantiated, so a function that
        // accepts just one of the two types still compiles. A plain if would need both calls to be
        // valid.
        if constexpr (std::is_invocable_v<RowOf, const Record&>) {
            // Must outlive the call below, which reads the Record parsed from it.
            RecordDoc doc;
            EXPECT_EQ(row_of(doc.parse(std::string(c.item))), c.row) << c.item;
        } else {
            // json::parse throws on malformed text, so a typing error in a case ends the test
            // instead of giving an odd row.
            EXPECT_EQ(row_of(json::parse(c.item)), c.row) << c.item;
        }
    }
}

// A value read as a reply record, kept for the document's life.
Record row_record(RecordDoc& doc, std::string_view text) {
    return doc.parse(std::string(text));
}

// The stage index counts from zero, so 1 in a, b, c gives "b". The cell is "-" for an index past
// the end (3 of one stage), a negative one, 1.5, the text "1", a missing stage list and a stage
// without a name. A missing number reads RO-null, and a number sent as text keeps its quotes.
TEST(ComputedRows, Rollout) {
    expect_rows(
        rollout_row,
        {
            {R"({"number":12,"agent_kind":"vector","state":"running","from_revision":4,"to_revision":5,
             "current_stage":1,"stages":[{"name":"a"},{"name":"b"},{"name":"c"}],
             "created_at":"2024-05-01T10:00:00.123Z"})",
             {"RO-12", "vector", "running", "r4 → r5", "b", "2024-05-01T10:00:00Z"}},
            {R"({"from_revision":4})", {"RO-null", "-", "-", "r4 → -", "-", "-"}},
            {R"({"number":"7","current_stage":3,"stages":[{"name":"a"}]})",
             {"RO-\"7\"", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":-1,"stages":[{"name":"a"}]})", {"RO-null", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":1.5,"stages":[{"name":"a"},{"name":"b"}]})",
             {"RO-null", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":"1","stages":[{"name":"a"},{"name":"b"}]})",
             {"RO-null", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":0})", {"RO-null", "-", "-", "- → -", "-", "-"}},
            {R"({"current_stage":0,"stages":[{}]})", {"RO-null", "-", "-", "- → -", "-", "-"}},
        });
}

TEST(ComputedRows, ChangeSetAndPin) {
    // Booleans read yes or no, and a missing one is "-" rather than "no". The number differs from
    // the other cells: when missing it gives CS-null.
    expect_rows(
        changeset_row,
        {
            {R"({"number":12,"state":"open","approved":true,"validated":false,"author":"ann","base_revision":3,"title":"t"})",
             {"CS-12", "open", "yes", "no", "ann", "r3", "t"}},
            {"{}", {"CS-null", "-", "-", "-", "-", "-", "-"}},
        });
    // The target cell has an order of choice. An agent_id wins over the kinds, so the first case
    // reads "agent a1" although it lists vector. Otherwise the kinds are followed by the selector:
    // "(all hosts)" when it is empty, compact JSON when it has content, and plain text when it is
    // a string.
    expect_rows(
        pin_row,
        {
            {R"({"id":"p1","revision":4,"agent_id":"a1","agent_kinds":["vector"],"agents":1,"active_now":true,
             "starts_at":"2024-05-01T10:00:00.5Z","reason":"hold"})",
             {"p1", "r4", "agent a1", "1", "yes", "2024-05-01T10:00:00Z", "-", "hold"}},
            {R"({"agent_kinds":["telegraf","vector"],"selector":{}})",
             {"-", "-", "telegraf,vector (all hosts)", "-", "-", "-", "-", "-"}},
            {R"({"selector":{"matchLabels":{"env":"prod"}}})",
             {"-", "-", "- {\"matchLabels\":{\"env\":\"prod\"}}", "-", "-", "-", "-", "-"}},
            {R"({"selector":"weird"})", {"-", "-", "- weird", "-", "-", "-", "-", "-"}},
        });
}

TEST(ComputedRows, PipelinesAndSummary) {
    // The first three cells come from the nested agent object, the last two from the item itself.
    expect_rows(
        pipeline_row,
        {
            {R"({"agent":{"host_name":"h","kind":"vector","health":"ok"},"value":3,"component_id":"c"})",
             {"h", "vector", "ok", "3", "c"}},
            {R"({"value":null})", {"-", "-", "-", "-", "-"}},
        });
    // The keys decide the columns: one cell for each, in this order, and then the count. A key the
    // item lacks, here version, gives "-" and does not shift the count.
    const std::vector<std::string> keys{"agent_kind", "version"};
    EXPECT_EQ(
        summary_row(cv::testing::AsRecord(json::parse(R"({"key":{"agent_kind":"vector"},"count":4})")), keys),
        (TableRow{"vector", "-", "4"}));
    EXPECT_TRUE(collect_summary_rows(cv::testing::AsRecord(json::object()), keys).empty());
}

// The cells are name, type, required, default and description. A missing type is "-" while an
// empty one stays empty. A list is joined with commas as a type (a,b) but kept as JSON as a
// default ([1,2]).
TEST(ComputedRows, PluginOptionsSortedWithTheirCellRules) {
    const json properties = json::parse(R"({
        "zeta":{"type":"string","default":"info","description":"first\r\nsecond"},
        "alpha":{"type":"","default":10,"description":5},
        "mid":{"type":["a","b"],"default":[1,2]},
        "nul":{"default":null}})");
    // Neither the number 5 nor "ghost", which names no property, may add a row.
    const std::vector<std::string> required =
        collect_str_items(cv::testing::AsRecord(json::parse(R"(["zeta", 5, "ghost"])")));
    // A description is cut at its first line break, with the carriage return removed too, so
    // "first\r\nsecond" leaves "first". A description that is no text, such as 5, gives an empty
    // cell.
    EXPECT_EQ(collect_option_rows(cv::testing::AsRecord(properties), required),
              (std::vector<TableRow>{{"alpha", "", "-", "10", ""},
                                     {"mid", "a,b", "-", "[1,2]", ""},
                                     {"nul", "-", "-", "-", ""},
                                     {"zeta", "string", "yes", "info", "first"}}));
}

TEST(ComputedRows, CollectorsOfTexts) {
    // Text and number counters look the same in the result. A missing output_id leaves the part
    // before the equals sign empty, and a missing counter reads null.
    EXPECT_EQ(collect_output_counters(cv::testing::AsRecord(json::parse(
                  R"([{"output_id":"o1","sent_events_total":"12"},{"sent_events_total":12},{}])"))),
              (std::vector<std::string>{"o1=12", "=12", "=null"}));
    // Items that are no strings are kept as text here, and null becomes "-", so the result has as
    // many entries as the list.
    EXPECT_EQ(collect_item_texts(cv::testing::AsRecord(json::parse(R"(["a",1,null])"))),
              (std::vector<std::string>{"a", "1", "-"}));
    EXPECT_TRUE(collect_item_texts(cv::testing::AsRecord(json("a"))).empty());
    // Unlike the item texts above, host names must be strings: the number and the null are
    // dropped, not shown.
    EXPECT_EQ(collect_owner_hosts(cv::testing::AsRecord(json::parse(R"(["h1",2,"h2",null])"))),
              (std::vector<std::string>{"h1", "h2"}));
    EXPECT_TRUE(collect_owner_hosts(cv::testing::AsRecord(json())).empty());
}

// A revision must be an integer inside an object: 11.0 is a float and 12 is a bare number, and
// both give "-". The flags need the JSON value true, so the text "true" sets none. An empty
// sync_reason still gets its parentheses, which a missing one does not.
TEST(FleetRows, AgentInstance) {
    expect_rows(
        agent_instance_row,
        {
            {"{}", {"-", "-", "-", "-", "-", "-", "-", "-"}},
            {R"({"host_name":"h","kind":"vector","version":"1","health":"ok","sync":"behind","sync_reason":"queued",
             "desired":{"revision":12},"applied":{"revision":11.0},"pending_approval":true,"quarantined":true})",
             {"h", "vector", "1", "ok", "behind (queued)", "r12", "-", "pending-approval,quarantined"}},
            {R"({"sync_reason":"","desired":12,"pending_approval":"true","quarantined":true})",
             {"-", "-", "-", "-", "- ()", "-", "-", "quarantined"}},
            {R"("text")", {"-", "-", "-", "-", "-", "-", "-", "-"}},
        });
}

// Missing or fractional agent counts are taken as 0, so 10.5 gives 0/0 and not "-". Guardrail
// values are rounded to two decimals (0.0312 gives 0.03) while thresholds stay as sent, and
// several guardrails are joined with semicolons.
TEST(FleetRows, RolloutStageAndGuardrails) {
    expect_rows(
        rollout_stage_row,
        {
            {R"({"idx":0,"name":"canary","state":"baking","agents_applied":3,"agents_total":10,"bake_time":"10m",
             "guardrails":[{"name":"error_rate","value":0.0312,"threshold":0.05,"ok":false},{"name":"p","value":3,"threshold":1,"ok":true}]})",
             {"0", "canary", "baking", "3/10", "10m", "error_rate 0.03/0.05 BREACHED; p 3.00/1 ok"}},
            {R"({"agents_total":10.5,"guardrails":[]})", {"-", "-", "-", "0/0", "-", "-"}},
            {R"({"guardrails":"x"})", {"-", "-", "-", "0/0", "-", "-"}},
            {"7", {"-", "-", "-", "0/0", "-", "-"}},
        });
    // One document serves the checks below in turn, which works because each Record is used up in
    // its own statement.
    RecordDoc doc;
    // The value "3" is text, not a number, and gives "-". Without an ok member the verdict is a
    // question mark.
    EXPECT_EQ(guardrail_text(row_record(doc, R"({"name":"x","value":"3"})")), "x -/- ?");
    // On a reply that is no object the name is empty text, which leaves the leading space.
    EXPECT_EQ(guardrail_text(row_record(doc, "1")), " -/- ?");
    EXPECT_EQ(change_set_labels(row_record(doc, R"([7, 9, "x"])")),
              (std::vector<std::string>{"CS-7", "CS-9", "CS-\"x\""}));
}

// Milliseconds become seconds with one decimal: 1234 gives 1.2s and -1500 gives -1.5s. Zero is a
// real value and gives 0.0s, but the float 1234.0 is not accepted and gives "-".
TEST(FleetRows, TestDay) {
    expect_rows(test_day_cells,
                {
                    {R"({"day":"2024-05-01","passed":3,"failed":0,"error":1,"p50_ms":1234,"p95_ms":2000})",
                     {"2024-05-01", "3", "0", "1", "1.2s", "2.0s"}},
                    {R"({"p50_ms":0,"p95_ms":-1500})", {"-", "-", "-", "-", "0.0s", "-1.5s"}},
                    {R"({"p50_ms":1234.0,"p95_ms":null})", {"-", "-", "-", "-", "-", "-"}},
                });
}

TEST(SuiteRows, RunRow) {
    // Two cells have a fallback. The result cell shows the state while there is no result, and the
    // requester cell shows the trigger when nobody is named, as in the second case.
    expect_rows(
        suite_run_list_row,
        {
            {R"({"id":"r1","suite":"smoke","result":"passed","environment":"staging","source":{"kind":"revision","revision":42},
             "ref":"main","counts":{"cases":12,"flaky":1},"requested_by":{"display_name":"Ann"},"created_at":"2024-05-01T10:00:00.1Z"})",
             {"r1", "smoke", "passed", "staging", "revision", "r42", "main", "12", "1", "Ann",
              "2024-05-01T10:00:00Z"}},
            {R"({"state":"running","source":{"kind":"git"},"trigger":"schedule"})",
             {"-", "-", "running", "-", "git", "-", "-", "-", "-", "schedule", "-"}},
            {"{}", {"-", "-", "-", "-", "-", "-", "-", "-", "-", "-", "-"}},
        });
}

TEST(SuiteRows, FailedAttemptRuns) {
    RecordDoc doc;
    const Record c = row_record(doc, R"({"result":"failed","test_run":"c","tries":[
        {"try":1,"result":"failed","test_run":"a"},{"try":2,"result":"passed","test_run":"b"},
        {"result":"Failed","test_run":"d"},{"result":"error","test_run":5},
        {"try":2.5,"result":"unknown","test_run":"e"},{"try":-3,"result":"error","test_run":"f"}]})");
    // The earlier tries come first, in their order, and the case itself is added as the last
    // attempt: 6 tries and the case make 7.
    const std::vector<Record> attempts = case_attempt_values(c);
    // Guards the back and front calls below, which are undefined on an empty vector.
    ASSERT_EQ(attempts.size(), 7u);
    EXPECT_EQ(attempts.back().compact_text(), c.compact_text());
    // The compact text has its keys sorted, so try moves behind test_run although the reply sent
    // it first.
    EXPECT_EQ(attempts.front().compact_text(), R"({"result":"failed","test_run":"a","try":1})");
    // The results failed, error and unknown count, matched exactly, so "Failed" is left out like
    // "passed". The run 5 is no string and is left out too. A try that is missing or fractional
    // becomes 1, which is why e and c carry 1, while -3 is kept.
    EXPECT_EQ(failed_attempt_runs(attempts),
              (std::vector<AttemptRun>{{1, "a"}, {1, "e"}, {-3, "f"}, {1, "c"}}));
}

TEST(SuiteRows, TriesTableAndSummary) {
    const json run =
        json::parse(R"({"id":"812","suite":"smoke","result":"passed","retries":2,"environment":"staging",
        "source":{"kind":"revision","revision":42},"state":"finished",
        "counts":{"cases":2,"passed":1,"flaky":1,"failed":0},
        "cases":[{"test":"login","variant":"chrome","phase":"setup","result":"passed","flaky":true,"try":2,
                  "runner":{"name":"r1"},"duration_ms":1234,
                  "tries":[{"try":1,"result":"failed","runner":{"name":"r2"},"message":"boom"}]},
                 {"test":"cart","state":"running","waiting":{"message":"no runner"}}]})");
    // The total is retries plus one, so 2 retries give "of 3". The earlier try of login comes
    // before its final one and has no duration to show. The cart case has no result yet, so its
    // state stands in, and its message is the waiting one.
    EXPECT_EQ(render_case_tries_table(AsRecord(run), CellForm::bytes),
              "TEST                    RESULT          TRY     RUNNER  DURATION  MESSAGE\n"
              "[setup] login [chrome]  failed          1 of 3  r2      -         boom\n"
              "[setup] login [chrome]  passed (flaky)  2 of 3  r1      1.2s      -\n"
              "cart                    running         1 of 3  -       -         no runner\n");
    // The run is finished, so the line has no "not ended" part, although cart is still running.
    // The zero failed count is left out.
    EXPECT_EQ(suite_run_summary(AsRecord(run), CellForm::bytes),
              "passed suite run 812 (suite smoke, r42, environment staging): 2 case(s), 1 passed, 1 flaky");
    const json other = json::parse(R"({"state":"running","trigger":"schedule","source":{"kind":"files"},
        "counts":{"cases":3},"cases":[{"state":"finished"}],"excluded":[{}],"ref":"dev"})");
    // Not ended is the case count minus the finished cases: 3 - 1 = 2. Without a suite the line
    // says "tests", and a source other than a revision is marked unreviewed.
    EXPECT_EQ(suite_run_summary(AsRecord(other), CellForm::bytes),
              "running suite run - (tests, -, scheduled, files (unreviewed), ref dev): 3 case(s), 2 not "
              "ended, 1 excluded");
    // Without retries the TRY column is dropped altogether.
    EXPECT_EQ(render_case_tries_table(AsRecord(json::object()), CellForm::bytes),
              "TEST  RESULT  RUNNER  DURATION  MESSAGE\n");
}

TEST(SuiteRows, SmallLists) {
    // A named document, because the runner values are read from a Record that belongs to it.
    RecordDoc waiting;
    // The bare 2 counts as an entry as well, so items are not filtered by type at this step.
    EXPECT_EQ(waiting_runner_values(row_record(waiting, R"({"runners":[{"runner":{"name":"a"}},2]})")).size(),
              2u);
    EXPECT_TRUE(waiting_runner_values(AsRecord(json())).empty());
    const json product = "Chromium", version = 120;
    // The collector takes pointers to values, so product and version are named variables that live
    // through the call. The number 120 is dropped because it is no string.
    const json* values[] = {&product, &version};
    EXPECT_EQ(collect_str_values(values), (std::vector<std::string>{"Chromium"}));
    // The bodies come out ordered by path, although b.toml is given first.
    EXPECT_EQ(changed_file_bodies({{"b.toml", "y"}, {"a.toml", "x"}}),
              json::parse(R"([{"path":"a.toml","content":"x"},{"path":"b.toml","content":"y"}])"));
    const std::set<std::string> set{"b", "a"};
    // The results are read through a dereference below, so the set stays a named local for as long
    // as they are used.
    const auto refs = sorted_text_refs(set);
    ASSERT_EQ(refs.size(), 2u);
    EXPECT_EQ(*refs[0], "a");
    EXPECT_EQ(vector_config_env_line(), "VECTOR_CONFIG=/etc/vector/corvalith.toml\n");
}

}  // namespace
}  // namespace cv::commands
