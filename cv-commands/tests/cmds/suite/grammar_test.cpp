// The grammars of `suite`, `monitor`, `runner` and `environment` through the root parser: what each
// accepts, what it refuses (before any handler runs), its help, and the records read from the matches.
#include "cv-commands/grammar/grammar.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cv-commands/cmds/suite/commands.hpp"
#include "cv-commands/cmds/suite/environment.hpp"
#include "cv-commands/cmds/suite/monitor.hpp"
#include "cv-commands/cmds/suite/runner.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands {
namespace {

using V = std::vector<std::string>;

using test::accepted;
using test::GrammarCase;
using test::line_of;

// Here too the ids differ from the spelling: `--ref` fills `label`, `--env` fills `environment`,
// `--param` fills `params`. The rows with `--label` and `--environment` make sure that the ids
// themselves aren't accepted as options. An expected `V{}` states that the id has no value, as for
// `name` when only `--test` is given.
TEST(SuiteGrammar, AcceptedValuesAndRefusals) {
    // A revision is a signed decimal number: -1 passes, while 0x10 and a value of twenty nines,
    // too large for 64 bits, are refused. Other texts go through unjudged: `--timeout soon`, an
    // empty `--env` and `--state queued,running` are accepted as they stand, so code behind the
    // grammar has to interpret them. Empty paths are the exception and are refused for `--junit`,
    // `--out` and `--evidence` of `run-show`. That `--evidence` is a path, while the one of `suite
    // run` takes only `trace` or `always`.
    const std::vector<GrammarCase> cases = {
        // NAME xor --test; patterns in order, unchanged.
        {{"suite", "run", "smoke"}, {{"name", V{"smoke"}}, {"tests", V{}}}, ""},
        {{"suite", "run", "--test", "a*", "--test", "b"}, {{"tests", V{"a*", "b"}}, {"name", V{}}}, ""},
        {{"suite", "run"}, {}, "one of the arguments '<NAME>' or '--test <PATTERN>' is required"},
        {{"suite", "run", "smoke", "--test", "a"}, {}, "--test"},
        // At most one source.
        {{"suite", "run", "s", "--revision=-1"}, {{"revision", V{"-1"}}}, ""},
        {{"suite", "run", "s", "--revision", "99999999999999999999"},
         {},
         "invalid value '99999999999999999999'"},
        {{"suite", "run", "s", "--revision", "0x10"}, {}, "invalid value '0x10'"},
        {{"suite", "run", "s", "--revision", "1", "--change-set", "CS-2"},
         {},
         "the argument '--revision <REVISION>' cannot be used with '--change-set <CS>'"},
        {{"suite", "run", "s", "--revision", "1", "--files"}, {}, "cannot be used with"},
        {{"suite", "run", "s", "--change-set", "2", "--files"}, {}, "cannot be used with"},
        {{"suite", "run", "s", "--files"}, {{"files", V{"true"}}}, ""},
        // Ranges.
        {{"suite", "run", "s", "--retries", "0"}, {{"retries", V{"0"}}}, ""},
        {{"suite", "run", "s", "--retries", "2"}, {{"retries", V{"2"}}}, ""},
        {{"suite", "run", "s", "--retries", "3"},
         {},
         "invalid value '3' for '--retries <N>': expected a whole number from 0 to 2"},
        {{"suite", "run", "s", "--retries", "-1"},
         {},
         "invalid value '-1' for '--retries <N>': expected a whole number from 0 to 2"},
        {{"suite", "run", "s", "--max-parallel", "1"}, {{"max_parallel", V{"1"}}}, ""},
        {{"suite", "run", "s", "--max-parallel", "4294967295"}, {{"max_parallel", V{"4294967295"}}}, ""},
        {{"suite", "run", "s", "--max-parallel", "0"},
         {},
         "invalid value '0' for '--max-parallel <N>': expected a whole number from 1 to 4294967295"},
        {{"suite", "run", "s", "--max-parallel", "4294967296"},
         {},
         "invalid value '4294967296' for '--max-parallel <N>': expected a whole number from 1 to 4294967295"},
        // Possible values, case-sensitive.
        {{"suite", "run", "s", "--evidence", "always"}, {{"evidence", V{"always"}}}, ""},
        {{"suite", "run", "s", "--evidence", "TRACE"}, {}, "[possible values: trace, always]"},
        // Relations of the flags.
        {{"suite", "run", "s", "--fail-fast", "--no-fail-fast"}, {}, "--no-fail-fast"},
        {{"suite", "run", "s", "--cancel-on-timeout"}, {}, "--timeout"},
        {{"suite", "run", "s", "--cancel-on-timeout", "--timeout", "soon"},
         {{"cancel_on_timeout", V{"true"}}, {"timeout", V{"soon"}}},
         ""},
        {{"suite", "run", "s", "--files", "--files"}, {}, "multiple times"},
        {{"suite", "run", "s", "--fail-fast=true"}, {}, "--fail-fast"},
        // Texts and paths: repeatable options keep their order, never split; empty paths refused.
        {{"suite", "run", "s", "--param", "a=1,b=2", "--param", "x", "--param", "a=3"},
         {{"params", V{"a=1,b=2", "x", "a=3"}}},
         ""},
        {{"suite", "run", "s", "--runner", "a", "--runner", "b"}, {}, "multiple times"},
        {{"suite", "run", "s", "--ref", "abc", "--env", "", "--queue-timeout", "2h"},
         {{"label", V{"abc"}}, {"environment", V{""}}, {"queue_timeout", V{"2h"}}},
         ""},
        {{"suite", "run", "s", "--label", "x"}, {}, "--label"},
        {{"suite", "run", "s", "--junit", "r/j.xml", "--out", "ev"},
         {{"junit", V{"r/j.xml"}}, {"out", V{"ev"}}},
         ""},
        {{"suite", "run", "s", "--junit", ""}, {}, "a value is required for '--junit <FILE>'"},
        {{"suite", "run", "s", "--out="}, {}, "--out"},
        {{"suite", "run", "a", "b"}, {}, "b"},
        // The other subcommands.
        {{"suite", "runs", "--state", "queued,running", "--ref", "r", "--env", "e", "--suite", ""},
         {{"state", V{"queued,running"}}, {"label", V{"r"}}, {"environment", V{"e"}}, {"suite", V{""}}},
         ""},
        {{"suite", "runs", "--suite", "a", "--suite", "b"}, {}, "multiple times"},
        {{"suite", "runs", "--environment", "e"}, {}, "--environment"},
        {{"suite", "show"}, {}, "NAME"},
        {{"suite", "show", "a", "b"}, {}, "b"},
        {{"suite", "list", "x"}, {}, "x"},
        {{"suite", "run-show", "7", "--evidence", "dir"}, {{"id", V{"7"}}, {"evidence", V{"dir"}}}, ""},
        {{"suite", "run-show", "7", "--evidence", ""}, {}, "--evidence"},
        {{"suite", "cancel"}, {}, "ID"},
        {{"monitor", "list", "--status", "", "--test", "t"}, {{"status", V{""}}, {"test", V{"t"}}}, ""},
        {{"monitor", "run", "m"}, {{"name", V{"m"}}, {"runner", V{}}}, ""},
        {{"monitor", "show"}, {}, "NAME"},
        {{"runner", "list", "--group", "pool", "--selector", "os=linux"},
         {{"group", V{"pool"}}, {"selector", V{"os=linux"}}},
         ""},
        {{"runner", "drain", "h", "--reason", "patch day"},
         {{"host", V{"h"}}, {"reason", V{"patch day"}}},
         ""},
        {{"runner", "resume"}, {}, "HOST"},
        {{"environment", "list", "x"}, {}, "x"},
        {{"environment", "show", "staging"}, {{"name", V{"staging"}}}, ""},
    };
    test::expect_grammar_cases(cases);
}

// A bare group is a usage failure with status 2 whose text stays off standard output. The rest
// pins the order of the options in the help of `suite run`, along with a few placeholders and one
// description.
TEST(SuiteGrammar, GroupHelpOnStandardErrorAndOptionsInOrder) {
    for (const char* group : {"suite", "monitor", "runner", "environment"}) {
        const ParseOutcome out = test::parse_line({group});
        EXPECT_EQ(out.status, 2) << group;
        EXPECT_FALSE(out.to_stdout);
    }
    const std::string run_help = test::parse_line({"suite", "run", "--help"}).text;
    // Moves forward with each option found, so an option printed earlier than the one before it in
    // the list below is missed and fails the test.
    std::size_t at = 0;
    for (const char* option :
         {"--test PATTERN",   "--revision REVISION", "--change-set CS",     "--files",
          "--runner R",       "--ref REF",           "--idempotency-key K", "--queue-timeout D",
          "--timeout D",      "--cancel-on-timeout", "--junit FILE",        "--report FILE",
          "--out DIR",        "--env NAME",          "--param K=V",         "--retries N",
          "--max-parallel N", "--fail-fast",         "--no-fail-fast",      "--evidence MODE"}) {
        // The leading dashes keep similar options apart: "--timeout D" doesn't occur inside
        // "--queue-timeout D", where a single dash precedes "timeout", and the same holds for
        // "--fail-fast" and "--no-fail-fast".
        const std::size_t found = run_help.find(option, at);
        // Ends the test at the first option out of place, since npos as the next starting point
        // would make the remaining searches fail as well. The whole help is printed to show the
        // actual order.
        ASSERT_NE(found, std::string::npos) << option << "\n" << run_help;
        at = found;
    }
    // The placeholder belongs to the subcommand: the same option reads `--env NAME` in the help of
    // `suite run`.
    EXPECT_NE(test::parse_line({"suite", "runs", "-h"}).text.find("--env E"), std::string::npos);
    EXPECT_NE(test::parse_line({"runner", "list", "-h"}).text.find("--group KEY"), std::string::npos);
    // The sentence is searched as one piece, so wrapping it over two lines in the help would fail
    // this check.
    EXPECT_NE(test::parse_line({"runner", "list", "-h"})
                  .text.find("Corvalith Agent instances with their engines, load, desktop, trust and drain"),
              std::string::npos);
}

// Converts accepted lines into the typed records the commands use. Each `std::get` throws if the
// variant holds another subcommand, so the choice of alternative is tested along with the fields.
TEST(SuiteGrammar, RecordsReadFromTheMatches) {
    // The smallest valid run: a name and nothing else. It fixes what the record holds when options
    // are absent, namely empty lists, unset values and false flags. The variant is a named local
    // because `a` refers into it.
    const SuiteCommand plain = suite_command_from_matches(accepted({"suite", "run", "smoke"}));
    const auto& a = std::get<SuiteRunArgs>(plain);
    EXPECT_EQ(a.name, "smoke");
    EXPECT_TRUE(a.tests.empty() && a.params.empty());
    EXPECT_FALSE(a.revision || a.change_set || a.files || a.retries || a.max_parallel || a.timeout);
    EXPECT_FALSE(a.fail_fast || a.no_fail_fast || a.cancel_on_timeout);

    // The opposite case, with patterns in place of a name and values at the edges of their ranges.
    // The revision follows its option after a space, which shows that "-7" is read as a value
    // there and not as an option; the table above uses the form with "=".
    const SuiteCommand full = suite_command_from_matches(accepted(
        {"suite", "run", "--test", "t*", "--revision", "-7", "--retries", "0", "--max-parallel", "4294967295",
         "--no-fail-fast", "--timeout", "1m", "--cancel-on-timeout", "--report", "r.html"}));
    const auto& b = std::get<SuiteRunArgs>(full);
    EXPECT_FALSE(b.name);
    EXPECT_EQ(b.tests, V{"t*"});
    EXPECT_EQ(b.revision, -7);
    EXPECT_EQ(b.retries, 0);
    // The largest 32-bit unsigned value arrives whole; a signed 32-bit field couldn't hold it.
    EXPECT_EQ(b.max_parallel, 4294967295u);
    // The two fail-fast flags are separate fields, not one switch. Both are false when neither is
    // given, so "not stated" remains distinct from an explicit `--no-fail-fast`.
    EXPECT_TRUE(b.no_fail_fast && b.cancel_on_timeout && !b.fail_fast);
    EXPECT_EQ(b.report, std::filesystem::path("r.html"));

    // The result of `std::get` is copied into `runs`, so the temporary command may go at the end
    // of the statement. Binding a reference here would leave it dangling.
    const auto runs =
        std::get<suite_cmd::Runs>(suite_command_from_matches(accepted({"suite", "runs", "--ref", "x"})));
    // The value given with `--ref` ends up in `label`, the same name as its id in the grammar.
    EXPECT_EQ(runs.label, "x");
    EXPECT_FALSE(runs.suite || runs.state || runs.result || runs.environment);

    const auto drain =
        std::get<runner_cmd::Drain>(runner_command_from_matches(accepted({"runner", "drain", "h"})));
    EXPECT_EQ(drain.host, "h");
    // `--reason` is optional for a drain, whereas `agent quarantine` is refused without one.
    EXPECT_FALSE(drain.reason);
    const auto run = std::get<monitor_cmd::Run>(
        monitor_command_from_matches(accepted({"monitor", "run", "m", "--runner", "r1"})));
    EXPECT_EQ(run.runner, "r1");
    // The field is read while the temporary command still exists, which lasts until the end of the
    // full expression, so no local is needed.
    EXPECT_EQ(std::get<environment_cmd::Show>(
                  environment_command_from_matches(accepted({"environment", "show", "e"})))
                  .name,
              "e");
}

}  // namespace
}  // namespace cv::commands
