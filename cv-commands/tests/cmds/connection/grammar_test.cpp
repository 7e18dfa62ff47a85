// The grammars of `connection`, `inventory`, `targets` and `connector` through the root parser:
// what each accepts, what it refuses, and the command values the matches are read into.
#include "cv-commands/grammar/grammar.hpp"

#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv-commands/cli/root.hpp"
#include "cv-commands/cmds/connection/commands.hpp"
#include "cv-commands/cmds/connection/connector.hpp"
#include "cv-commands/cmds/connection/targets.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands {
namespace {

using V = std::vector<std::string>;

using test::accepted;
using test::line_of;

// The root parser with a version of its own, to see which `--version` answers.
ParseOutcome parse_versioned(const V& args) {
    // Refusals come back in the outcome rather than as an exception, so the tests can look at the
    // status, the text and the stream it is meant for.
    return parse_command_line(args, "9.9.9 (test)");
}

// Every row must be turned down by the parser itself with status 2, before any matches are
// converted into a command value.
TEST(ConnectionGrammar, Refusals) {
    struct Case {
        V args;
        std::string refusal;  // a text the message holds
    };
    // Versions of targets are 32-bit: 2147483648 and -2147483649 each lie one step outside the
    // range. The latter is refused as an invalid value and not as an unknown option, since VERSION
    // may start with a minus. An option given twice is refused even when both values agree, as
    // with `--min-assurance low`, and a flag such as `--dry-run` takes no value, not even `true`.
    const std::vector<Case> cases = {
        {{"connection", "list", "extra"}, "extra"},
        {{"connection", "show"}, "CONNECTION"},
        {{"connection", "update", "c"}, "FILE"},
        {{"connection", "create", ""}, "FILE"},
        {{"connection", "cloud-manage", "c"}, "ACTION"},
        {{"connection", "cloud-manage", "c", "Renew"}, "possible values: check, renew, disconnect"},
        {{"connection", "cloud-export", "c", "l"}, "SIGNAL"},
        {{"connection", "cloud-export", "c", "l", "traces"}, "possible values: metrics, logs"},
        {{"connection", "cloud-export", "c", "l", "logs", "--min-assurance", "HIGH"},
         "possible values: low, high"},
        {{"connection", "cloud-export", "c", "l", "logs", "--change-set", "a", "--change-set", "b"},
         "multiple times"},
        {{"connection", "cloud-export", "c", "l", "logs", "--min-assurance", "low", "--min-assurance", "low"},
         "multiple times"},
        {{"inventory", "push", "c", ""}, "FILE"},
        {{"inventory", "push", "c", "f.csv", "--dry-run", "--dry-run"}, "multiple times"},
        {{"inventory", "push", "c", "f.csv", "--dry-run=true"}, "unexpected value"},
        {{"inventory", "records", "c", "--missing", "--missing"}, "multiple times"},
        {{"targets", "push", "web", ""}, "FILE"},
        {{"targets", "push", "web", "f", "--dry-run", "--dry-run"}, "multiple times"},
        {{"targets", "list", "extra"}, "extra"},
        {{"targets", "diff", "web"}, "VERSION"},
        {{"targets", "versions"}, "NAME"},
        {{"targets", "runs"}, "NAME"},
        {{"targets", "diff", "web", "5", "--against", "2147483648"}, "invalid value '2147483648'"},
        {{"targets", "diff", "web", "-2147483649"}, "invalid value"},
        {{"targets", "diff", "web", "0x10"}, "invalid value '0x10'"},
        {{"targets", "show", "web", "--version", "x"}, "invalid value 'x'"},
        {{"targets", "show", "web", "--version", "1", "--version", "2"}, "multiple times"},
        // The version option belongs to `targets show` alone.
        {{"targets", "versions", "web", "--version"}, "--version"},
        {{"connection", "list", "--version"}, "--version"},
        {{"connector", "show"}, "CONNECTOR"},
        {{"connector", "workloads", "x"}, "x"},
    };
    for (const Case& c : cases) {
        const ParseOutcome out = parse_versioned(c.args);
        EXPECT_FALSE(out.cli.has_value()) << line_of(c.args);
        EXPECT_EQ(out.status, 2) << line_of(c.args);
        // The text is searched for the fragment instead of compared, so the wording around it may
        // change without breaking a row.
        EXPECT_NE(out.text.find(c.refusal), std::string::npos) << line_of(c.args) << ": " << out.text;
    }
}

// Contrasts help shown because a subcommand is lacking with help that was asked for.
TEST(ConnectionGrammar, BareGroupsAnswerWithTheirHelp) {
    for (const char* group : {"connection", "inventory", "targets", "connector"}) {
        const ParseOutcome out = parse_versioned({group});
        EXPECT_EQ(out.status, 2) << group;
        // The help counts as an error message here: status 2, and not meant for standard output,
        // so a script reading the output does not take it for a result.
        EXPECT_FALSE(out.to_stdout) << group;
        EXPECT_NE(out.text.find("corvalctl " + std::string(group)), std::string::npos) << out.text;
    }
    // Asking for help wins over the lacking CONNECTION, LAYER_PATH and SIGNAL, which would
    // otherwise be refused; the status is 0 and the text goes to standard output.
    const ParseOutcome help = parse_versioned({"connection", "cloud-export", "-h"});
    EXPECT_EQ(help.status, 0);
    EXPECT_TRUE(help.to_stdout);
    for (const char* text : {"--min-assurance", "low", "CONNECTION", "LAYER_PATH", "SIGNAL",
                             "Add to this draft change set instead of a new one"}) {
        EXPECT_NE(help.text.find(text), std::string::npos) << text << "\n" << help.text;
    }
    // At the root `--version` prints the text handed to the parser. Below it the same word is
    // refused for `connection list`, and `targets show` uses it as an option with a value.
    const ParseOutcome version = parse_versioned({"--version"});
    EXPECT_EQ(version.text, "corvalctl 9.9.9 (test)\n");
}

// Takes lines through the parser and then through the conversion, so a value name that differs
// between the two shows up here.
TEST(ConnectionGrammar, ConnectionValues) {
    namespace c = connection_cmd;
    // Only the three required values are given, which shows what each option reads as when it is
    // left out.
    const auto bare = std::get<c::CloudExport>(
        connection_command_from_matches(accepted({"connection", "cloud-export", "c", "a/b", "metrics"})));
    EXPECT_EQ(bare.connection, "c");
    EXPECT_EQ(bare.layer_path, "a/b");
    EXPECT_EQ(bare.signal, "metrics");
    EXPECT_FALSE(bare.change_set.has_value());
    EXPECT_TRUE(bare.measurements.empty() && bare.inputs.empty() && bare.labels.empty());
    // The default is filled in, so a reader gets `low` instead of an empty optional, unlike
    // `change_set` above.
    EXPECT_EQ(bare.min_assurance, "low");

    // The repeatable options are mixed on purpose: each list keeps its own values in the order
    // given. Commas do not split a value, so `cpu,mem` stays one measurement, and labels are not
    // checked for a key and value here: `a=b=c` and `nokey` both pass through unchanged. An empty
    // CONNECTION is accepted as well.
    const auto full = std::get<c::CloudExport>(connection_command_from_matches(
        accepted({"connection", "cloud-export", "", "l", "logs", "--measurement", "cpu,mem", "--label",
                  "a=b=c", "--measurement", "disk", "--change-set", "CS-12", "--input", "x", "--label",
                  "nokey", "--min-assurance", "high"})));
    EXPECT_EQ(full.connection, "");
    EXPECT_EQ(full.measurements, (V{"cpu,mem", "disk"}));
    EXPECT_EQ(full.labels, (V{"a=b=c", "nokey"}));
    EXPECT_EQ(full.inputs, V{"x"});
    EXPECT_EQ(full.change_set, "CS-12");
    EXPECT_EQ(full.min_assurance, "high");

    // A lone `-` is read as a value, not as the start of an option.
    EXPECT_EQ(std::get<c::CloudDiscover>(
                  connection_command_from_matches(accepted({"connection", "cloud-discover", "-"})))
                  .file,
              "-");
    // An empty FILE gets through for this subcommand, while `connection create` and the push
    // commands refuse one. Code that uses `file` has to expect an empty text.
    EXPECT_EQ(std::get<c::CloudDiscover>(
                  connection_command_from_matches(accepted({"connection", "cloud-discover", ""})))
                  .file,
              "");
    // The action stays text; the parser has already limited it to check, renew and disconnect.
    const auto manage = std::get<c::CloudManage>(
        connection_command_from_matches(accepted({"connection", "cloud-manage", "c", "renew"})));
    EXPECT_EQ(manage.action, "renew");
    const auto update = std::get<c::Update>(
        connection_command_from_matches(accepted({"connection", "update", "a b", "dir/c.json"})));
    EXPECT_EQ(update.connection, "a b");
    EXPECT_EQ(update.file, "dir/c.json");
    // The space in the run is kept, since nothing trims or splits a value on its way to the
    // record.
    const auto discard = std::get<c::Discard>(
        connection_command_from_matches(accepted({"connection", "discard", "c", "r 1"})));
    EXPECT_EQ(discard.run, "r 1");
    EXPECT_TRUE(
        std::holds_alternative<c::List>(connection_command_from_matches(accepted({"connection", "list"}))));

    // The flag stands before the positional values, which shows that it does not swallow `c` as a
    // value of its own.
    const auto push = std::get<inventory_cmd::Push>(
        inventory_command_from_matches(accepted({"inventory", "push", "--dry-run", "c", "x.csv"})));
    EXPECT_TRUE(push.dry_run);
    EXPECT_EQ(push.file, "x.csv");
    const auto records = std::get<inventory_cmd::Records>(
        inventory_command_from_matches(accepted({"inventory", "records", "c"})));
    EXPECT_FALSE(records.missing);
}

TEST(ConnectionGrammar, TargetsAndConnectorValues) {
    namespace t = targets_cmd;
    // The version arrives as a number, while the name and the search text stay as typed.
    const auto show = std::get<t::Show>(
        targets_command_from_matches(accepted({"targets", "show", "web", "--version", "3", "--q", "db"})));
    EXPECT_EQ(show.name, "web");
    EXPECT_EQ(show.version, 3);
    EXPECT_EQ(show.q, "db");
    const auto plain = std::get<t::Show>(targets_command_from_matches(accepted({"targets", "show", "web"})));
    EXPECT_FALSE(plain.version.has_value() || plain.q.has_value());

    // No `--` is needed before a negative VERSION here, unlike the REV of `changeset revert`,
    // which takes -3 only after one.
    const auto negative =
        std::get<t::Diff>(targets_command_from_matches(accepted({"targets", "diff", "web", "-5"})));
    EXPECT_EQ(negative.version, -5);
    EXPECT_FALSE(negative.against.has_value());
    // Both ends of the 32-bit range must be accepted; the refusals above cover the next number on
    // either side.
    const auto bounds = std::get<t::Diff>(targets_command_from_matches(
        accepted({"targets", "diff", "web", "-2147483648", "--against", "2147483647"})));
    // The digits 2147483648 do not fit a 32-bit int, so the suffix picks a type that holds them
    // before the minus is applied.
    EXPECT_EQ(bounds.version, -2147483648LL);
    EXPECT_EQ(bounds.against, 2147483647);
    // Zero is an ordinary version and must not be mistaken for an absent one.
    EXPECT_EQ(
        std::get<t::Diff>(targets_command_from_matches(accepted({"targets", "diff", "web", "0"}))).version,
        0);

    const auto push =
        std::get<t::Push>(targets_command_from_matches(accepted({"targets", "push", "web", "t.csv"})));
    EXPECT_FALSE(push.dry_run);
    EXPECT_TRUE(std::get<t::Push>(
                    targets_command_from_matches(accepted({"targets", "push", "web", "t.csv", "--dry-run"})))
                    .dry_run);

    // The slash belongs to the connector's name, which is kept whole.
    EXPECT_EQ(std::get<connector_cmd::Forget>(
                  connector_command_from_matches(accepted({"connector", "forget", "prod/agents"})))
                  .connector,
              "prod/agents");
    EXPECT_TRUE(std::holds_alternative<connector_cmd::Workloads>(
        connector_command_from_matches(accepted({"connector", "workloads"}))));
}

// The message of the usage error `convert` throws, or "" when it throws none.
template <class Convert>
std::string usage_message(Convert convert) {
    // Any other exception passes through this helper and fails the test, so a wrong error type
    // can't be mistaken for a usage error.
    try {
        convert();
    } catch (const UsageError& e) {
        return e.what();
    }
    // Each message expected below has text in it, so a conversion that throws nothing fails its
    // comparison.
    return "";
}

// The matches are built by hand because the parser would refuse these lines first; this is how the
// messages of the conversion itself are reached. One object serves all the steps, and values set
// earlier stay in it.
TEST(ConnectionGrammar, ConversionErrors) {
    Matches m;
    m.path = {"connection"};
    EXPECT_EQ(usage_message([&] { connection_command_from_matches(m); }),
              "a subcommand is required but one was not provided");
    m.path = {"connection", "nope"};
    EXPECT_EQ(usage_message([&] { connection_command_from_matches(m); }),
              "the subcommand 'nope' wasn't recognized");
    m.path = {"targets", "diff"};
    // With the name present, the version is the first value found lacking, and the message must
    // name it.
    m.values["name"] = {"web"};
    EXPECT_EQ(usage_message([&] { targets_command_from_matches(m); }),
              "the following required argument was not provided: version");
    m.path = {"connector", "show"};
    EXPECT_EQ(usage_message([&] { connector_command_from_matches(m); }),
              "the following required argument was not provided: connector");
    // No entry for the `missing` flag exists in these matches. An absent flag reads as false,
    // whereas an absent required value is an error.
    m.path = {"inventory", "records"};
    m.values["connection"] = {"c"};
    EXPECT_FALSE(std::get<inventory_cmd::Records>(inventory_command_from_matches(m)).missing);
    // The connection value is still set from the step before, yet the path alone decides that a
    // subcommand is lacking.
    m.path = {"inventory"};
    EXPECT_EQ(usage_message([&] { inventory_command_from_matches(m); }),
              "a subcommand is required but one was not provided");
}

}  // namespace
}  // namespace cv::commands
