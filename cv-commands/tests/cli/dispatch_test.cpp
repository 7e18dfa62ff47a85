/*
 * Checks how a command is run and how its failure is reported. report_failure writes an error line
 * and any diagnostics to the context's error writer, prints an API error's body on the output
 * writer when the format is JSON, and returns the exit status. run_command puts the global options
 * into the context and runs the handler for the path. The tests give the context writers that fill
 * strings, then compare text and status.
 */
#include "cv-commands/cli/dispatch.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/error.hpp"
#include "cv-commands/cli/registry.hpp"
#include "cv-commands/cli/root.hpp"

using namespace cv::commands;
using nlohmann::json;

namespace {

// Appends to a string owned by the test, which must outlive the writer. With fail set, write_all
// throws before it appends, as an output that can no longer be written would.
class MemoryWriter final : public Writer {
  public:
    explicit MemoryWriter(std::string& sink, bool fail = false) : sink_(sink), fail_(fail) {}
    void flush() override {}
    void write_all(std::string_view bytes) override {
        if (fail_) throw cv::Error("Broken pipe");
        sink_.append(bytes);
    }

  private:
    std::string& sink_;
    bool fail_;
};

// out and err are declared before ctx, so they are destroyed after the writers that refer to them.
// The writers refer to these very members, so a Captured must stay where it was built.
struct Captured {
    std::string out;
    std::string err;
    CommandContext ctx;
    explicit Captured(OutputFormat output = OutputFormat::table, bool failing_out = false) {
        ctx.out = std::make_unique<MemoryWriter>(out, failing_out);
        ctx.err = std::make_unique<MemoryWriter>(err);
        ctx.output = output;
    }
};

// A 422 with two diagnostics, one with a file and line and one warning without them, plus the JSON
// body that the JSON report prints.
ApiError unprocessable() {
    Diagnostic first;
    first.code = "spec.invalid_name";
    first.message = "bad name";
    first.file = "layers/a.toml";
    first.line = 3;
    Diagnostic second;
    second.severity = Severity::warning;
    second.level = Level::schema;
    second.code = "schema.unknown";
    second.message = "unknown key";
    return ApiError(422, "validation_failed", "Unprocessable", std::string("2 problems"), {first, second},
                    json{{"detail", "2 problems"}, {"code", "validation_failed"}});
}

Cli cli_for(std::vector<std::string> path, OutputFormat output = OutputFormat::table, bool no_wait = false) {
    Cli cli;
    cli.matches.path = std::move(path);
    cli.global.output = output;
    cli.global.no_wait = no_wait;
    return cli;
}

}  // namespace

TEST(DispatchReport, ApiErrorForm) {
    const ApiError api = unprocessable();
    const std::string expected_err =
        "error: 422 2 problems (validation_failed)\n"
        "  " +
        diagnostic_line(api.diagnostics()[0]) +
        "\n"
        "  " +
        diagnostic_line(api.diagnostics()[1]) + "\n";
    {
        Captured c;
        EXPECT_EQ(report_failure(api, c.ctx), 3);
        EXPECT_EQ(c.err, expected_err);
        EXPECT_EQ(c.out, "");
    }
    {  // Under a context layer of the handler: the same report, the wrapper's text dropped.
        Captured c(OutputFormat::json);
        EXPECT_EQ(report_failure(cv::Error::context("submitting change set", api), c.ctx), 3);
        EXPECT_EQ(c.err, expected_err);
        // The keys come out sorted, code before detail, because the JSON library keeps objects in
        // key order.
        EXPECT_EQ(c.out, "{\n  \"code\": \"validation_failed\",\n  \"detail\": \"2 problems\"\n}\n");
    }
    {  // The body cannot be printed: the report on standard error stands.
        Captured c(OutputFormat::json, true);
        // The throw from the output writer must not replace the report or change the status, which
        // stays 3.
        EXPECT_EQ(report_failure(api, c.ctx), 3);
        EXPECT_EQ(c.err, expected_err);
    }
}

TEST(DispatchReport, TitleCodeAndStatus) {
    struct Case {
        ApiError error;
        const char* line;
        int status;
    };
    // The text after the status is the detail if there is one, else the title: 412 has both and
    // shows "stale", not "HTTP 412". The code follows in parentheses only where one is given.
    const Case cases[] = {
        {ApiError(404, "", "Not Found", std::nullopt, {}, json(nullptr)), "error: 404 Not Found\n", 1},
        {ApiError(409, "conflict", "Conflict", std::nullopt, {}, json(nullptr)),
         "error: 409 Conflict (conflict)\n", 3},
        {ApiError(412, "", "HTTP 412", std::string("stale"), {}, json(nullptr)), "error: 412 stale\n", 3},
        {ApiError(500, "", "HTTP 500", std::nullopt, {}, json("oops")), "error: 500 HTTP 500\n", 1},
    };
    for (const Case& c : cases) {
        Captured cap;
        EXPECT_EQ(report_failure(c.error, cap.ctx), c.status);
        EXPECT_EQ(cap.err, c.line);
    }
}

TEST(DispatchReport, OtherErrorsShowTheirFullText) {
    Captured c(OutputFormat::json);
    const cv::Error e = cv::Error::context("reading a.json", cv::Error("expected value at line 1 column 1"));
    EXPECT_EQ(report_failure(e, c.ctx), 1);
    EXPECT_EQ(c.err, "error: reading a.json: expected value at line 1 column 1\n");
    EXPECT_EQ(c.out, "") << "only an API error prints a body";

    Captured u;
    // A usage error gives 2 even under a context layer, and unlike an API error it keeps the
    // layer's text in the report.
    EXPECT_EQ(report_failure(cv::Error::context("--label", cv::UsageError("expected KEY=VALUE")), u.ctx), 2);
    EXPECT_EQ(u.err, "error: --label: expected KEY=VALUE\n");
}

TEST(Dispatch, EachTopLevelCommandHasItsHandler) {
    for (const TopCommand& top : top_level_commands()) {
        EXPECT_NE(top.handler, nullptr) << top.name;
        // Comparing addresses shows that the lookup returns the table's own entry.
        EXPECT_EQ(find_top_command(top.name), &top);
        EXPECT_EQ(top.before_context, top.name == "login" || top.name == "context") << top.name;
    }
    EXPECT_EQ(find_top_command("nothing"), nullptr);
    EXPECT_EQ(find_top_command("commands")->handler, &run_commands);
}

TEST(Dispatch, Builtins) {
    for (const char* builtin : {"login", "context"}) {
        Captured c;
        EXPECT_EQ(run_command(cli_for({builtin}), c.ctx), 2);
        EXPECT_EQ(c.err, "error: login and context are commands of corvalctl itself\n");
    }
}

TEST(Dispatch, GlobalOptionsReachTheContext) {
    Captured c;
    EXPECT_EQ(c.ctx.output, OutputFormat::table);
    EXPECT_EQ(run_command(cli_for({"commands"}, OutputFormat::json, true), c.ctx), 0);
    EXPECT_EQ(c.ctx.output, OutputFormat::json);
    EXPECT_TRUE(c.ctx.no_wait);
    EXPECT_TRUE(c.out.starts_with("COMMAND")) << "`commands` prints its table whatever --output says";

    Captured plain;
    run_command(cli_for({"commands"}), plain.ctx);
    EXPECT_EQ(plain.ctx.output, OutputFormat::table);
    EXPECT_FALSE(plain.ctx.no_wait);
}
