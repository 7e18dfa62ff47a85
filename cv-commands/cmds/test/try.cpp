// `test try`: a Test file run once on an exploration runner, with its test modules and the values of
// an Environment. Its grammar, reader and run; the files it keeps with --out are written by files.cpp.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/cmds/test/commands.hpp"
#include "cv-commands/cmds/test/files.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/collectors.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/javascript/js_module.hpp"

namespace cv::commands {

using nlohmann::json;
namespace fs = std::filesystem;

// The first name of each option is the id the reader asks for, the second the one typed: --env is
// read as "environment" and --param as "params".
void test_try_augment(CommandSpec& cmd) {
    cmd.args.push_back(path_arg(make_positional("file", "FILE", "", true)));
    cmd.args.push_back(path_arg(make_option(
        "out", "out", "OUT", "Write result.json, a snapshot per step and the last screenshot here")));
    cmd.args.push_back(
        make_option("runner", "runner", "RUNNER",
                    "Exploration runner: host name or agent id (default: picked by the server)"));
    cmd.args.push_back(make_option(
        "environment", "env", "NAME",
        "Take the values of this Environment: the working copy's file, else the head revision's"));
    ArgSpec param =
        make_option("params", "param", "K=V", "A parameter's value, above the environment's (repeatable)");
    // Appending collects every --param given, which `get_all` then hands over as a list; the other
    // options here are read as single values.
    param.action = ArgAction::append;
    cmd.args.push_back(std::move(param));
}

test_cmd::Try test_try_from_matches(const Matches& m) {
    return test_cmd::Try{required_value(m, "file"), m.get("out"), m.get("runner"), m.get("environment"),
                         m.get_all("params")};
}

namespace {

// Builds the text form: a line for the run, one per step, then the message and the output when
// there are any. A missing duration is shown as 0 ms.
std::string try_text(const Record& reply) {
    std::string text = fmt::format("{}: {} in {} ms on {}\n", json_field_text(reply, "test"),
                                   json_field_text(reply, "result"), reply["duration_ms"].i64_or_zero(),
                                   json_field_text(reply["runner"], "name"));
    std::size_t number = 0;
    for (const Record step : reply["steps"].elements()) {
        // Steps are numbered by their position, from 1, and not by anything in the reply.
        ++number;
        const auto result = step["result"].string();
        const auto name = step["name"].string();
        const auto error = step["error"].string();
        const auto line = step["line"].as_i64();
        text += fmt::format("  {:02} {} {}{}{}\n", number, result ? *result : "-", name ? *name : "",
                            line ? fmt::format(" (line {})", *line) : "",
                            error ? ": " + std::string(*error) : std::string());
    }
    if (const auto message = reply["message"].string()) {
        text += *message;
        text += '\n';
    }
    // The end of the output is trimmed so that the text closes with exactly one newline, however
    // many the script printed.
    if (const auto output = reply["output"].string(); output && !output->empty())
        text += fmt::format("--- output\n{}\n", cv::trim_unicode_end(std::string(*output)));
    return text;
}

// The try reply as printed: the evidence parts without their data and text (null evidence when
// there is none), and the files written.
std::string try_shown_text(const Record& reply, const std::vector<fs::path>& written) {
    const Record evidence = reply["evidence"];
    std::string evidence_text;
    // An absent member is told apart from one that is present but not an array: the first is
    // printed as null, the second goes out as it came.
    if (!reply.contains("evidence")) {
        evidence_text = "null";
    } else if (evidence.is_array()) {
        static constexpr std::string_view kDropped[] = {"data", "text"};
        evidence_text = "[";
        for (const Record part : evidence.elements()) {
            if (evidence_text.size() > 1) evidence_text += ',';
            // `object_text_with` gives nothing for a part that is not an object; such a part is
            // kept whole.
            evidence_text += object_text_with(part, {}, kDropped).value_or(part.compact_text());
        }
        evidence_text += ']';
    } else {
        evidence_text = evidence.compact_text();
    }
    // These replace members of the same name in the reply, so the shortened evidence takes the
    // place of the full one.
    const std::pair<std::string_view, std::string> members[] = {{"evidence", std::move(evidence_text)},
                                                                {"files", path_texts(written)}};
    return object_text_with(reply, members).value_or(reply.compact_text());
}

}  // namespace

// Sends the test file with all it needs in one request, writes the files asked for, then prints.
// The written paths are part of the output, so the writing has to come first.
int run_test_try(CommandContext& ctx, const test_cmd::Try& c) {
    const TestFile file = load_test_file(ctx, c.file);
    json body = json::object();
    body["path"] = file.path;
    body["content"] = file.text;
    // Modules are read only when the script imports some, so a test without imports does not
    // depend on the module files around it.
    if (spec::script_imports_modules(file.test)) {
        const std::vector<ModuleFile> modules = read_test_modules(ctx, c.file);
        if (!modules.empty()) body["module_files"] = module_file_values(modules);
    }
    if (c.runner) body["runner"] = *c.runner;
    if (c.environment) {
        body["environment"] = *c.environment;
        // The name is sent in either case; the file's path and text go along only when the working
        // copy has a matching Environment. Without them the server has just the name to go by.
        if (auto found = load_working_copy_environments(ctx, *c.environment)) {
            body["environment_file"] = {{"path", std::move(found->path)},
                                        {"content", std::move(found->text)}};
        }
    }
    if (!c.params.empty()) {
        json params = json::object();
        // Assignment by key means that a key met twice in the parsed list ends with its later
        // value.
        for (auto& [key, value] : parse_key_values(c.params)) params[key] = value;
        body["params"] = std::move(params);
    }
    const RecordDoc doc = send_record(
        *ctx.api, request_json_body(request_new(HttpMethod::POST, "/api/v1/tools/tests/try"), body));
    const Record reply = doc.root();
    std::vector<fs::path> written;
    // This takes the full reply, including the "data" and "text" of the evidence that
    // `try_shown_text` leaves out of the printed JSON. An absolute --out path replaces the working
    // directory in the join.
    if (c.out) written = write_try_output(ctx.cwd / *c.out, reply);
    if (ctx.output == OutputFormat::json) {
        RecordDoc shown;
        print_json_response(ctx, shown.parse(try_shown_text(reply, written)));
    } else {
        std::string text = try_text(reply);
        append_wrote_lines(written, text);
        write_output(ctx, text);
    }
    // The exit code comes from the run's reply and not from the request having succeeded, and it
    // is the same for both output forms.
    return run_result_exit_code(reply);
}

}  // namespace cv::commands
