// The grammars of `agents`, `agent`, `hosts`, `host`, `usage` and `agent enroll` through the root
// parser: what each accepts, what it refuses, and the records the matches are read into.
#include "cv-commands/grammar/grammar.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cv-commands/cmds/fleet/agents.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/cmds/fleet/usage.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands {
namespace {

using test::accepted;
using test::GrammarCase;
using test::line_of;

// Each row pairs one command line with its outcome. A row whose last member is empty lists the
// values the parse should yield; a row with an empty map gives a fragment of the message it should
// be refused with. Values are texts held under argument ids, and an id need not match the option's
// spelling: `--of` fills `outputs`, `--into` fills `inputs`. Renaming an id therefore breaks rows
// here even when the command line itself is unchanged.
TEST(FleetGrammar, AcceptedValuesAndRefusals) {
    using V = std::vector<std::string>;
    // Numeric ranges are pinned at both ends and one step beyond: `agents pipelines --minutes`
    // takes 5 and 1440 but refuses 4 and 1441. Numbers come back normalized, so "060" yields "60".
    // Commas split only where the option allows it: `agents --kind telegraf,vector` gives two
    // kinds, `agents summary --kind alloy,vector` is one invalid value, and `--of a,b` stays one
    // text. Position matters too: `-o` before `agents` still reaches the summary, while `-o`
    // between `agents` and `summary` is refused.
    const std::vector<GrammarCase> cases = {
        // agents: repeatable kinds split at ",", a sort that begins with "-".
        {{"agents", "--kind", "telegraf,vector", "--kind", "alloy", "--sort", "-last_seen_at"},
         {{"kind", V{"telegraf", "vector", "alloy"}}, {"sort", V{"-last_seen_at"}}},
         ""},
        {{"agents", "--sort=-host_name", "--health", ""}, {{"sort", V{"-host_name"}}, {"health", V{""}}}, ""},
        {{"agents", "--kind", "Vector"}, {}, "invalid value 'Vector'"},
        {{"agents", "--kind", "vector,x"}, {}, "invalid value 'x'"},
        {{"agents", "--health", "ok", "summary", "--by", "a"}, {}, "cannot be used with '--health'"},
        {{"agents", "--sort", "-x", "pipelines"}, {}, "cannot be used with '--sort'"},
        {{"agents", "-o", "json", "summary", "--by", "a"}, {}, "cannot be used with '-o'"},
        {{"agents", "--no-wait", "pipelines"}, {}, "cannot be used with '--no-wait'"},
        {{"-o", "json", "agents", "summary", "--by", "a"}, {{"output", V{"json"}}, {"by", V{"a"}}}, ""},
        {{"agents", "summary", "--by", "health,sync", "--by", "version", "-o", "json"},
         {{"by", V{"health", "sync", "version"}}, {"output", V{"json"}}},
         ""},
        {{"agents", "summary", "--by", "a", "--health", "ok"}, {}, "--health"},
        {{"agents", "summary"}, {}, "--by"},
        {{"agents", "summary", "--by", "a", "--kind", "alloy"}, {{"kind", V{"alloy"}}}, ""},
        {{"agents", "summary", "--by", "a", "--kind", "alloy,vector"}, {}, "invalid value 'alloy,vector'"},
        {{"agents", "summary", "--by", "a", "--kind", "alloy", "--kind", "vector"}, {}, "multiple times"},
        // agents pipelines: defaults, ranges, its own kinds.
        {{"agents", "pipelines"}, {{"measure", V{"errors"}}, {"minutes", V{"60"}}, {"limit", V{"20"}}}, ""},
        {{"agents", "pipelines", "--minutes", "5", "--limit", "1"},
         {{"minutes", V{"5"}}, {"limit", V{"1"}}},
         ""},
        {{"agents", "pipelines", "--minutes", "1440", "--limit", "100"},
         {{"minutes", V{"1440"}}, {"limit", V{"100"}}},
         ""},
        {{"agents", "pipelines", "--minutes", "060"}, {{"minutes", V{"60"}}}, ""},
        {{"agents", "pipelines", "--minutes", "4"}, {}, "4 is not in 5..=1440"},
        {{"agents", "pipelines", "--minutes", "1441"}, {}, "1441 is not in 5..=1440"},
        {{"agents", "pipelines", "--limit", "0"}, {}, "0 is not in 1..=100"},
        {{"agents", "pipelines", "--limit", "101"}, {}, "101 is not in 1..=100"},
        {{"agents", "pipelines", "--measure", "latency"}, {}, "received, sent, discarded, errors"},
        {{"agents", "pipelines", "--kind", "alloy"}, {}, "[possible values: vector, telegraf, logstash]"},
        // agent tap: defaults, ranges, repeatable --of and --into with one value each.
        {{"agent", "tap", "web-1"},
         {{"host", V{"web-1"}}, {"limit", V{"5"}}, {"interval_ms", V{"500"}}, {"seconds", V{"10"}}},
         ""},
        {{"agent", "tap", "web-1", "--of", "a", "--of", "b*", "--into", "c"},
         {{"outputs", V{"a", "b*"}}, {"inputs", V{"c"}}},
         ""},
        {{"agent", "tap", "web-1", "--of", "a,b"}, {{"outputs", V{"a,b"}}}, ""},
        {{"agent", "tap", "web-1", "--of", "a", "b"}, {}, "b"},
        {{"agent", "tap", "web-1", "--outputs", "a"}, {}, "--outputs"},
        {{"agent", "tap", "web-1", "--limit", "1", "--interval-ms", "100", "--seconds", "0", "--max-events",
          "0"},
         {{"limit", V{"1"}}, {"interval_ms", V{"100"}}, {"seconds", V{"0"}}, {"max_events", V{"0"}}},
         ""},
        {{"agent", "tap", "web-1", "--limit", "100", "--interval-ms", "10000", "--seconds", "4294967295",
          "--max-events", "4294967295"},
         {{"limit", V{"100"}},
          {"interval_ms", V{"10000"}},
          {"seconds", V{"4294967295"}},
          {"max_events", V{"4294967295"}}},
         ""},
        {{"agent", "tap", "web-1", "--limit", "0"}, {}, "0 is not in 1..=100"},
        {{"agent", "tap", "web-1", "--limit", "101"}, {}, "101 is not in 1..=100"},
        {{"agent", "tap", "web-1", "--interval-ms", "99"}, {}, "99 is not in 100..=10000"},
        {{"agent", "tap", "web-1", "--interval-ms", "10001"}, {}, "10001 is not in 100..=10000"},
        {{"agent", "tap", "web-1", "--seconds", "4294967296"}, {}, "4294967296 is not in 0..=4294967295"},
        {{"agent", "tap", "web-1", "--max-events", "4294967296"}, {}, "4294967296 is not in 0..=4294967295"},
        {{"agent", "tap", "web-1", "--seconds", "-1"}, {}, "--seconds"},
        {{"agent", "tap", "web-1", "--limit", "5", "--limit", "6"}, {}, "multiple times"},
        // agent pipeline and config.
        {{"agent", "pipeline", "web-1"},
         {{"which", V{"applied"}}, {"measure", V{"received"}}, {"minutes", V{"15"}}},
         ""},
        {{"agent", "pipeline", "web-1", "--minutes", "5"}, {{"minutes", V{"5"}}}, ""},
        {{"agent", "pipeline", "web-1", "--minutes", "60"}, {{"minutes", V{"60"}}}, ""},
        {{"agent", "pipeline", "web-1", "--minutes", "4"}, {}, "4 is not in 5..=60"},
        {{"agent", "pipeline", "web-1", "--minutes", "61"}, {}, "61 is not in 5..=60"},
        {{"agent", "pipeline", "web-1", "--which", "Applied"},
         {},
         "[possible values: applied, served, desired]"},
        {{"agent", "config", "web-1", "--served"}, {{"served", V{"true"}}}, ""},
        {{"agent", "config", "web-1", "--desired", "--applied"},
         {},
         "the argument '--desired' cannot be used with '--applied'"},
        {{"agent", "config", "web-1", "--served", "--served"}, {}, "multiple times"},
        // The agent reference.
        {{"agent", "show", "--kind", "vector", "web-1"}, {{"host", V{"web-1"}}, {"kind", V{"vector"}}}, ""},
        {{"agent", "show", "web-1", "--kind", "Vector"}, {}, "invalid value 'Vector'"},
        {{"agent", "show"}, {}, "HOST"},
        {{"agent", "show", "web-1", "--kind", "vector", "--kind", "alloy"}, {}, "multiple times"},
        {{"agent", "logs", "web-1", "--level", "debug"}, {{"level", V{"debug"}}}, ""},
        {{"agent", "approve", "web-1", "env=prod", "tier=web"}, {{"labels", V{"env=prod", "tier=web"}}}, ""},
        {{"agent", "approve", "web-1", "x"}, {{"labels", V{"x"}}}, ""},
        {{"agent", "quarantine", "web-1"}, {}, "--reason"},
        {{"agent", "quarantine", "web-1", "--reason", ""}, {{"reason", V{""}}}, ""},
        {{"agent", "action", "web-1"}, {}, "ACTION"},
        {{"agent", "action", "web-1", "settings", "log_level=debug"},
         {{"action", V{"settings"}}, {"data", V{"log_level=debug"}}},
         ""},
        {{"agent", "diagnostics", "request", "web-1", "--cpu"}, {{"cpu", V{"true"}}}, ""},
        {{"agent", "diagnostics", "request", "web-1", "--cpu", "--cpu"}, {}, "multiple times"},
        {{"agent", "diagnostics", "list", "web-1", "--kind", "vector"}, {}, "--kind"},
        {{"agent", "diagnostics", "download", "web-1", "a1"}, {{"action", V{"a1"}}}, ""},
        {{"agent", "diagnostics", "download", "web-1", "a1", "--out", ""}, {}, "--out"},
        {{"agent", "diagnostics", "download", "web-1"}, {}, "ACTION"},
        {{"agent", "diagnostics", "web-1"}, {}, "web-1"},
        // hosts and host.
        {{"hosts", "--sort", "-name", "--kind", "anything"},
         {{"sort", V{"-name"}}, {"kind", V{"anything"}}},
         ""},
        {{"hosts", "--selector", "a", "--selector", "b"}, {}, "multiple times"},
        {{"host", "label", "web-01"}, {}, "LABELS"},
        {{"host", "label", "web-01", "env=prod", "tier-"}, {{"labels", V{"env=prod", "tier-"}}}, ""},
        {{"host", "owner", "--selector", "env in (prod)", "--none"}, {{"none", V{"true"}}}, ""},
        {{"host", "owner", "--selector", "s", "--team", "core"}, {{"team", V{"core"}}}, ""},
        {{"host", "owner", "--selector", "s"},
         {},
         "one of the arguments '--team <TEAM>' or '--none' is required"},
        {{"host", "owner", "--selector", "s", "--team", "core", "--none"}, {}, "cannot be used with"},
        {{"host", "owner", "--team", "core"}, {}, "--selector"},
        {{"host", "owner", "--selector", "s", "--team", "a", "--team", "b"}, {}, "multiple times"},
        {{"host", "set-availability", "web-01", "intermittent"}, {{"availability", V{"intermittent"}}}, ""},
        {{"host", "set-availability", "web-01", "Always_On"},
         {},
         "[possible values: always_on, intermittent]"},
        {{"usage", "show"}, {}, "HOST"},
        {{"usage", "show", "a b"}, {{"host", V{"a b"}}}, ""},
        // agent enroll.
        {{"agent", "enroll", "telegraf", "--token", "crv_x"},
         {{"agent", V{"telegraf"}}, {"token", V{"crv_x"}}, {"root", V{"/"}}},
         ""},
        {{"agent", "enroll", "Telegraf", "--token", "t"},
         {},
         "[possible values: telegraf, vector, logstash, alloy, corvalith-agent]"},
        {{"agent", "enroll", "elastic-agent", "--token", "t"}, {}, "invalid value 'elastic-agent'"},
        {{"agent", "enroll", "vector", "--token", "t", "--cert", "c.pem"}, {}, "--key"},
        {{"agent", "enroll", "vector", "--token", "t", "--key", "k.pem"}, {}, "--cert"},
        {{"agent", "enroll", "vector", "--token", "t", "--cert", "c", "--key", "k"},
         {{"cert", V{"c"}}, {"key", V{"k"}}},
         ""},
        {{"agent", "enroll", "telegraf", "--token", "t", "--reuse"}, {}, "--out"},
        {{"agent", "enroll", "corvalith-agent", "--token", "t", "--reuse", "--out", "f"},
         {{"reuse", V{"true"}}},
         ""},
        {{"agent", "enroll", "telegraf", "--token", "t", "--format", "json"},
         {},
         "[possible values: env, plist]"},
        {{"agent", "enroll", "vector", "--token", "t", "--format", "plist", "--beyla"},
         {{"format", V{"plist"}}},
         ""},
    };
    // The suite grammar's table goes through this same helper, so a change in how it reads a row
    // affects both tables.
    test::expect_grammar_cases(cases);
}

// The same help text can end a line in two ways. A group named without a subcommand is a usage
// failure, with status 2 and text kept off standard output; help asked for through `help`,
// `--help` or `-h` ends with status 0 on standard output. The second half of the test fixes the
// order in which `agent` lists its subcommands.
TEST(FleetGrammar, GroupHelpAndTheHelpSubcommand) {
    // One line with the outcome expected of it. The text is checked by a fragment, so rewording
    // the rest of a help page leaves its row valid.
    struct Case {
        std::vector<std::string> args;
        int status;
        // Goes with the status in this table: true beside 0, false beside 2.
        bool to_stdout;
        std::string holds;
    };
    const Case cases[] = {
        {{"agent"}, 2, false, "Sample the events of a Vector, Logstash or Telegraf agent"},
        {{"agent", "diagnostics"},
         2,
         false,
         "Download a ready bundle (secret-admin; recorded as a secret delivery)"},
        {{"host"}, 2, false, "Set (KEY=VALUE) or remove (KEY-) manual labels"},
        {{"usage"}, 2, false, "What a host is configured to collect, and how collection is going"},
        {{"agent", "help", "tap"}, 0, true, "Events per interval (and pod)"},
        {{"agent", "tap", "--help"}, 0, true, "Events kept; at most tap.maxEvents"},
        {{"agent", "tap", "-h"}, 0, true, "Duration; at most tap.maxSeconds of the kind's Settings"},
        {{"agent", "help"}, 0, true, "Print this message or the help of the given subcommand(s)"},
        {{"agent", "diagnostics", "help", "download"}, 0, true, "Output file (default: the bundle's name)"},
        {{"agent", "enroll", "--help"}, 0, true, "Enrollment token (crv_\u2026)"},
    };
    for (const Case& c : cases) {
        // The checks below don't name the row they belong to; the trace adds the command line to
        // each failure in this pass of the loop.
        SCOPED_TRACE(line_of(c.args));
        const ParseOutcome out = test::parse_line(c.args);
        // Help never yields a command, even when it succeeds, so an empty `cli` alone doesn't mean
        // an error. The status tells the two apart.
        EXPECT_FALSE(out.cli.has_value());
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.to_stdout, c.to_stdout);
        EXPECT_NE(out.text.find(c.holds), std::string::npos) << out.text;
    }
    // The subcommands of `agent` in their declared order.
    const std::string help = test::parse_line({"agent"}).text;
    // Offset of the last name found. Each search starts from it, so a subcommand listed ahead of
    // its predecessor is no longer found and the test fails. With `tap` printed before `live`, for
    // example, the search for `tap` would begin after its entry.
    std::size_t at = 0;
    for (const char* name :
         {"show", "config", "pipeline", "live", "tap", "restart", "logs", "events", "approve", "quarantine",
          "release", "action", "diagnostics", "revoke-credential", "forget", "enroll"}) {
        // The two spaces in front and the one behind tie the match to an entry of the listing. A
        // bare search for "config" or "events" could stop at the same word inside a description
        // and move the offset too far.
        const std::size_t found = help.find(std::string("  ") + name + " ", at);
        // Stops at the first missing name. Going on would store npos in `at`, and the searches
        // after it would fail too and hide which name was out of place.
        ASSERT_NE(found, std::string::npos) << name;
        // The next search begins at this match, not behind it. That is enough because the names
        // all differ, so no entry can be matched twice.
        at = found;
    }
}

// Covers the step after parsing: `accepted` turns a line into matches, and the `*_from_matches`
// functions turn those into typed records. The commands are variants, and `std::get` throws when
// another alternative is held, so each access also checks that the right subcommand was chosen.
// The last part skips the parser and hands the conversion matches built by hand.
TEST(FleetGrammar, RecordsReadFromTheMatches) {
    {
        // The variant is kept in a named local because `tap` refers into it. Calling `std::get` on
        // the returned temporary directly would leave that reference dangling. The blocks below
        // follow the same pattern.
        const AgentCommand command = agent_command_from_matches(accepted({"agent", "tap", "web-1"}));
        const auto& tap = std::get<agent_cmd::Tap>(command);
        EXPECT_EQ(tap.agent_ref.host, "web-1");
        EXPECT_FALSE(tap.agent_ref.kind);
        EXPECT_TRUE(tap.outputs.empty());
        EXPECT_TRUE(tap.inputs.empty());
        // None of these numbers is on the line. They are the grammar's defaults, the texts "5",
        // "500" and "10", converted to unsigned numbers; `max_events` has no such default and
        // reads as unset.
        EXPECT_EQ(tap.limit, 5u);
        EXPECT_EQ(tap.interval_ms, 500u);
        EXPECT_EQ(tap.seconds, 10u);
        EXPECT_FALSE(tap.max_events);
    }
    {
        const AgentCommand command = agent_command_from_matches(
            accepted({"agent", "config", "web-1", "--kind", "vector", "--served"}));
        const auto& config = std::get<agent_cmd::Config>(command);
        // The text "vector" has become the enum value by now. Spelling was settled by the grammar,
        // which refuses "Vector".
        EXPECT_EQ(config.agent_ref.kind, AgentKind::Vector);
        // The three sources are independent booleans in the record, so nothing in its type stops
        // two from being set. It is the grammar that refuses `--desired` together with
        // `--applied`.
        EXPECT_FALSE(config.desired);
        EXPECT_TRUE(config.served);
        EXPECT_FALSE(config.applied);
    }
    {
        const AgentCommand command =
            agent_command_from_matches(accepted({"agent", "diagnostics", "download", "web-1", "a1"}));
        // Diagnostics commands are a variant inside the agent variant, so two accesses are needed:
        // the inner `std::get` picks the diagnostics group, the outer one the download.
        const auto& download = std::get<diagnostics_cmd::Download>(std::get<DiagnosticsCommand>(command));
        EXPECT_EQ(download.action, "a1");
        // The help names the bundle's name as the default file, yet the record leaves `out` unset.
        // Code that uses the record has to supply that name itself.
        EXPECT_FALSE(download.out);
    }
    {
        const AgentCommand command =
            agent_command_from_matches(accepted({"agent", "enroll", "alloy", "--token", "crv_t", "--beyla"}));
        const auto& enroll = std::get<EnrollArgs>(command);
        EXPECT_EQ(enroll.agent, EnrollAgentKind::alloy);
        EXPECT_EQ(enroll.token, "crv_t");
        // Filled in by the grammar's default, unlike `format` below, which stays unset when the
        // option is absent.
        EXPECT_EQ(enroll.root, "/");
        EXPECT_TRUE(enroll.beyla);
        EXPECT_FALSE(enroll.reuse);
        EXPECT_FALSE(enroll.format);
    }
    {
        // Repeated kinds are kept as given: "vector,vector" yields two entries, not one. Code that
        // needs distinct kinds can't rely on the filter for that.
        const AgentsArgs args = agents_args_from_matches(accepted({"agents", "--kind", "vector,vector"}));
        // `agents` may stand without a subcommand, unlike `agent`; the record then has an empty
        // `command`.
        EXPECT_FALSE(args.command);
        EXPECT_EQ(args.filter.kind, (std::vector<AgentKind>{AgentKind::Vector, AgentKind::Vector}));
        const AgentsArgs pipelines =
            agents_args_from_matches(accepted({"agents", "pipelines", "--minutes", "060"}));
        // A leading zero doesn't switch to octal: "060" is sixty, where an octal reading would
        // give 48.
        EXPECT_EQ(std::get<AgentsPipelines>(*pipelines.command).minutes, 60u);
    }
    {
        const HostCommand owner =
            host_command_from_matches(accepted({"host", "owner", "--selector", "env in (prod)", "--none"}));
        EXPECT_TRUE(std::get<host_cmd::Owner>(owner).none);
        // The selector arrives as one argument and is passed on unchanged, with its spaces and
        // parentheses.
        EXPECT_EQ(std::get<host_cmd::Owner>(owner).selector, "env in (prod)");
    }
    // The conversion's own guard messages.
    auto refusal = [](std::vector<std::string> path) {
        // Only the path is set, with no values at all. The parser would refuse such lines before
        // any conversion, so building the matches by hand is what lets these guards run.
        Matches bare;
        bare.path = std::move(path);
        try {
            agent_command_from_matches(bare);
        } catch (const UsageError& e) {
            // Only a `UsageError` is turned into text. An exception of another type leaves the
            // lambda and fails the test.
            return std::string(e.what());
        }
        // Equals none of the expected messages, so a conversion that accepts incomplete matches
        // shows up as a readable mismatch.
        return std::string("(accepted)");
    };
    // A path of one element names the group but no subcommand. With a second element, an unknown
    // name gets a message of its own, as the next check shows.
    EXPECT_EQ(refusal({"agent"}), "a subcommand is required but one was not provided");
    EXPECT_EQ(refusal({"agent", "frobnicate"}), "the subcommand 'frobnicate' wasn't recognized");
    // The guard names the argument by its id, `host`, where the parser's refusals show `HOST`.
    EXPECT_EQ(refusal({"agent", "show"}), "the following required argument was not provided: host");
    // The download needs an action as well as a host. With both absent the host is the one
    // reported, so this also fixes which of the two is read first.
    EXPECT_EQ(refusal({"agent", "diagnostics", "download"}),
              "the following required argument was not provided: host");
}

}  // namespace
}  // namespace cv::commands
