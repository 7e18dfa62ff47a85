/*
 * Runs the error-building functions behind the commands through one table that pins the exact text
 * and the process exit status of each result. An error is built, cloned into a shared pointer,
 * then asked for its full text and passed to exit_code_for. The last check in the loop wraps the
 * same error in Error::context and asks for the status again. Scripts can depend on both text and
 * status, so a change to either has to show up here as an edited row.
 */
#include "cv-commands/output/messages.hpp"

#include <gtest/gtest.h>

#include "cv-commands/cli/exit_status.hpp"

namespace cv::commands {
namespace {

TEST(Messages, TextsAndExitStatuses) {
    // Two diagnostics show the separator: file_diagnostics_error joins their messages with "; "
    // after a single path prefix.
    cv::core::Diagnostic d1, d2;
    d1.message = "invalid name";
    d2.message = "missing owner";
    const std::vector<cv::core::Diagnostic> diagnostics = {d1, d2};
    struct Case {
        // The errors are held as clones behind a base pointer, so one array can hold whatever each
        // function returns and it outlives the temporary.
        std::shared_ptr<const Error> error;
        std::string text;
        // The status follows the kind of error, not its wording: usage_error_from_string("bad")
        // gives 2, error_from_string("worse") gives 1.
        int status;
    } cases[] = {
        {invalid_selector_error("bad key").clone(), "invalid selector: bad key", 2},
        {key_value_error("a\"b").clone(), "expected KEY=VALUE, got \"a\\\"b\"", 2},
        {label_item_error("x").clone(), "--label x: expected KEY=VALUE", 2},
        {table_item_error("geo").clone(), "--table geo: expected NAME=FILE", 2},
        {table_file_error("geo=g.csv", "row 3: 3 cells for 2 columns").clone(),
         "--table geo=g.csv: row 3: 3 cells for 2 columns", 2},
        {events_line_error("ev.jsonl", 3, "expected value at line 1 column 1").clone(),
         "ev.jsonl:3: expected value at line 1 column 1", 2},
        {fact_item_error("os").clone(), "--fact \"os\": expected VAR=LABEL", 2},
        {group_key_error("Team").clone(), "--group \"Team\": not a label key", 2},
        {viewport_error("800").clone(), "--viewport \"800\": expected WIDTHxHEIGHT", 2},
        {environment_not_found_error("staging").clone(),
         "--env staging: no Environment of that name in the working copy or the head revision", 2},
        {option_value_error("--timeout", "5x", "unknown unit").clone(), "--timeout \"5x\": unknown unit", 2},
        {no_agents_for_version_error("vector").clone(),
         "no vector agents to take the version from; give --version", 2},
        {plugin_name_error().clone(), "expected SECTION.PLUGIN, e.g. inputs.cpu", 2},
        {no_connector_error("k8s").clone(), "no connector k8s", 2},
        {no_agent_url_error().clone(), "no agent URL: give --agent-url or log in", 2},
        {no_change_set_error().clone(), "no change set given and the working copy has none", 2},
        {cloud_discovery_stdin_error().clone(), "expected Cloud discovery JSON on stdin", 1},
        {file_error("a\xff.json", "No such file or directory").clone(),
         "a\xEF\xBF\xBD.json: No such file or directory", 1},
        {file_diagnostics_error("tests/t.toml", diagnostics).clone(),
         "tests/t.toml: invalid name; missing owner", 1},
        {http_status_error(502).clone(), "HTTP 502", 1},
        {no_context_error("prod").clone(), "no context \"prod\"", 1},
        {archive_path_error("../x").clone(), "archive contains an invalid path \"../x\"", 1},
        {writing_file_error("/etc/a", "Permission denied").clone(), "writing /etc/a: Permission denied", 1},
        {enrollment_member_error("certificate").clone(), "the enrollment response has no certificate", 1},
        {usage_error_from_string("bad").clone(), "bad", 2},
        {error_from_string("worse").clone(), "worse", 1},
        {format_error("{} as is").clone(), "{} as is", 1},
        {format_error("host {} has no {} agent", "h1", "vector").clone(), "host h1 has no vector agent", 1},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(c.error->full_text(), c.text);
        // The expected text is streamed on failure because the loop has no other sign of which row
        // broke.
        EXPECT_EQ(exit_code_for(*c.error), c.status) << c.text;
        // The kind stays visible beneath a context layer.
        EXPECT_EQ(exit_code_for(Error::context("reading x", *c.error)), c.status) << c.text;
    }
}

}  // namespace
}  // namespace cv::commands
