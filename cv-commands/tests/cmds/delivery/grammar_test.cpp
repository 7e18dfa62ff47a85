// The grammars of `rollout`, `pin` and `secret` through the root parser: what each accepts, what it
// refuses, and the records the matches are read into.
#include "cv-commands/grammar/grammar.hpp"

#include <gtest/gtest.h>

#include <map>
#include <string>
#include <vector>

#include "cv-commands/cli/root.hpp"
#include "cv-commands/cmds/delivery/rollout.hpp"
#include "cv-commands/cmds/delivery/secret.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands {
namespace {

using V = std::vector<std::string>;

using test::accepted;
using test::GrammarCase;

// Rows have three parts: arguments, expected values, and a piece of the refusal, or an empty text
// where the line is accepted.
TEST(DeliveryGrammar, AcceptedValuesAndRefusals) {
    // A negative number for an option must be attached with `=`: `--to=-3` parses, while in `--to
    // -3` the second word is taken for an unknown option. A positional one needs `--` before it.
    // Kinds match by exact case, are not split at commas and keep their repeats, so telegraf,
    // vector, vector stays three entries. Since `--kind` takes one value each time, the `alloy`
    // after `--kind vector` is left over and refused. An empty reason or message is a valid value,
    // but an empty `--from-file` is not.
    const std::vector<GrammarCase> cases = {
        // rollout: KIND by exact name, --to a strict i64, --reason optional and single.
        {{"rollout", "start", "elastic-agent", "--to", "42", "--policy", "canary"},
         {{"kind", V{"elastic-agent"}}, {"to", V{"42"}}, {"policy", V{"canary"}}},
         ""},
        {{"rollout", "start", "vector", "--to=-3"}, {{"to", V{"-3"}}}, ""},
        {{"rollout", "start", "vector", "--to", "+7"}, {{"to", V{"7"}}}, ""},
        {{"rollout", "start", "vector", "--to", "-3"}, {}, "unexpected argument '-3'"},
        {{"pin", "create", "--reason", "r", "--revision=-1", "--kind", "vector", "--selector", "a=b"},
         {{"revision", V{"-1"}}},
         ""},
        {{"rollout", "start", "Vector"}, {}, "invalid value 'Vector'"},
        {{"rollout", "start", "telegraf-agent"}, {}, "invalid value"},
        {{"rollout", "start", "vector", "--to", "abc"}, {}, "invalid value 'abc'"},
        {{"rollout", "start-stage", "RO-1"}, {{"ro", V{"RO-1"}}}, ""},
        {{"rollout", "approve", "12", "--reason", "a", "--reason", "b"}, {}, "multiple times"},
        {{"rollout", "wait", "1", "2"}, {}, "2"},
        {{"rollout", "wait", "1", "--timeout", "3"}, {}, "--timeout"},
        // pin: one kind per --kind occurrence, --selector excludes --agent.
        {{"pin", "create", "--revision", "42", "--reason", "", "--selector", "env=prod", "--kind", "telegraf",
          "--kind", "vector", "--kind", "vector"},
         {{"kind", V{"telegraf", "vector", "vector"}}, {"reason", V{""}}},
         ""},
        {{"pin", "create", "--revision", "1", "--reason", "r", "--kind", "telegraf,vector"},
         {},
         "invalid value"},
        {{"pin", "create", "--revision", "1", "--reason", "r", "--kind", "vector", "alloy"}, {}, "alloy"},
        {{"pin", "create", "--revision", "1", "--reason", "r", "--agent", "h", "--selector", "a=b"},
         {},
         "cannot be used with"},
        {{"pin", "create", "--revision", "1", "--reason", "r", "--selector", "a=b", "--agent", "h"},
         {},
         "cannot be used with"},
        {{"pin", "create", "--revision", "1"}, {}, "--reason"},
        {{"pin", "list", "--kind", "vector"}, {}, "--kind"},
        {{"pin", "delete", "a b/c"}, {{"id", V{"a b/c"}}}, ""},
        // secret: one value per option, an empty --from-file refused, VERSION negative only after "--".
        {{"secret", "list", "--unset", "--owner", "team-a"},
         {{"unset", V{"true"}}, {"owner", V{"team-a"}}},
         ""},
        {{"secret", "list", "--unset", "--unset"}, {}, "multiple times"},
        {{"secret", "list", "--owner", "a", "--owner", "b"}, {}, "multiple times"},
        {{"secret", "set", "n", "-m", "", "--change-set", "42", "--from-file", "value.txt"},
         {{"message", V{""}}, {"change_set", V{"42"}}, {"from_file", V{"value.txt"}}},
         ""},
        {{"secret", "set", "n", "--from-file", ""}, {}, "--from-file"},
        {{"secret", "disable", "n", "+3"}, {{"version", V{"3"}}}, ""},
        {{"secret", "disable", "n", "-2"}, {}, "unexpected argument '-2'"},
        {{"secret", "disable", "n", "--", "-2"}, {{"version", V{"-2"}}}, ""},
        {{"secret", "disable", "n", "3.0"}, {}, "invalid value '3.0'"},
        {{"secret", "disable", "n"}, {}, "VERSION"},
        {{"secret", "deliveries", "a", "b"}, {}, "b"},
    };
    test::expect_grammar_cases(cases);
}

// Follows accepted lines into the typed records, where kinds become enum values, numbers become
// integers and options left out become empty.
TEST(DeliveryGrammar, RecordsReadFromTheMatches) {
    const auto start =
        std::get<rollout_cmd::Start>(rollout_command_from_matches(accepted({"rollout", "start", "alloy"})));
    EXPECT_EQ(start.kind, AgentKind::Alloy);
    EXPECT_FALSE(start.to);
    // `start-stage` does not share the record of `start`. It is read into `Steer`, which carries
    // the subcommand's name as text in `action` and the rollout and reason in `act`, so code that
    // handles it has to look at `action` to tell what was asked.
    const auto steer = std::get<rollout_cmd::Steer>(
        rollout_command_from_matches(accepted({"rollout", "start-stage", "RO-4"})));
    EXPECT_EQ(steer.action, "start-stage");
    EXPECT_EQ(steer.act.ro, "RO-4");
    EXPECT_FALSE(steer.act.reason);

    // Choosing an agent leaves the selector empty, as the grammar refuses the two together. The
    // single `--kind` still gives a list, here with one entry.
    const auto pin = std::get<pin_cmd::Create>(pin_command_from_matches(accepted(
        {"pin", "create", "--revision", "42", "--reason", "hold", "--agent", "web-01", "--kind", "vector"})));
    EXPECT_EQ(pin.revision, 42);
    EXPECT_EQ(pin.agent, "web-01");
    EXPECT_EQ(pin.kind, (std::vector<AgentKind>{AgentKind::Vector}));
    EXPECT_FALSE(pin.selector);
    EXPECT_FALSE(pin.from);

    const auto set =
        std::get<secret_cmd::Set>(secret_command_from_matches(accepted({"secret", "set", "alerts_webhook"})));
    EXPECT_EQ(set.name, "alerts_webhook");
    // One check for three optionals: the condition is true as soon as any of them holds a value,
    // even an empty text.
    EXPECT_FALSE(set.from_file || set.message || set.change_set);
    const auto list = std::get<secret_cmd::List>(secret_command_from_matches(accepted({"secret", "list"})));
    EXPECT_FALSE(list.unset);

    // A path the grammar cannot produce reaches the reader's own message.
    Matches none;
    // The path names the group with nothing after it. The matches are filled by hand to call the
    // reader without the parser in front of it.
    none.path = {"pin"};
    try {
        pin_command_from_matches(none);
        // Without this line a reader that returned normally would let the test pass, because the
        // comparison sits in the catch block.
        ADD_FAILURE() << "no subcommand was accepted";
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "a subcommand is required but one was not provided");
    }
}

// At most one line end is removed, so a secret that itself ends in a line break can keep it by
// having one more: `v\n\n` gives `v\n`.
TEST(DeliveryGrammar, SecretLineEnds) {
    // `\r\n` goes as a pair, but a `\r` without a `\n` after it is part of the value and stays.
    // Line breaks inside the text are untouched, and a text that is nothing but a line end becomes
    // empty. The views point at string literals, which live as long as the program.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"v\n", "v"},       {"v\r\n", "v"}, {"v\n\n", "v\n"}, {"v\r", "v\r"},
        {"a\nb\n", "a\nb"}, {"", ""},       {"\n", ""},       {"v", "v"},
    };
    for (const auto& [in, out] : cases) EXPECT_EQ(strip_line_end(in), out) << in;
}

}  // namespace
}  // namespace cv::commands
