// Parsing the command line: outcomes, statuses, where texts go, and the values handlers read.
#include "cv-commands/grammar/grammar.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <cstdlib>
#include <functional>
#include <string>
#include <vector>

#include "cv-commands/cli/registry.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands {
namespace {

// Feeds word lists to the command line parser and checks the ParseOutcome that comes back: a
// parsed command in cli, or else a text with an exit status and the stream it goes to. parse_words
// asks the parser of the real grammar; other tests call parse_with_grammar, either with the full
// grammar, to compare the two answers, or with a small grammar built here. ContextEnv pins
// CORVALCTL_CONTEXT, which is state of the whole process, so it must be constructed before the
// parse that depends on it. Further tests hold the grammar model, its help and usage texts and the
// enum names against each other. Many expected texts are literal, so a new wording or table order
// has to be carried over here.
const std::string kVersionText = "1.0.0-rc.11 (0123456789ab)";

// Takes the words by value so that a test can write a braced list in the call. The words start
// after the program name: an empty list stands for corvalctl run alone.
ParseOutcome parse_words(std::vector<std::string> args) {
    return parse_command_line(args, kVersionText);
}

// Keeps CORVALCTL_CONTEXT as the test wants it and restores it afterwards.
class ContextEnv {
  public:
    // A null pointer removes the variable, while "" sets it to an empty text. The two are
    // different states of the environment, and tests use both.
    explicit ContextEnv(const char* value) {
        // The old value is copied into a string before the environment changes, because the
        // pointer from getenv may no longer be valid after setenv or unsetenv.
        if (const char* old = std::getenv("CORVALCTL_CONTEXT")) old_ = old;
        if (value) {
            ::setenv("CORVALCTL_CONTEXT", value, 1);
        } else {
            ::unsetenv("CORVALCTL_CONTEXT");
        }
    }
    // Runs on each way out of the scope, including the early return of a failed ASSERT, so a
    // failing test does not pass its context on to the next one.
    ~ContextEnv() {
        if (old_) {
            ::setenv("CORVALCTL_CONTEXT", old_->c_str(), 1);
        } else {
            ::unsetenv("CORVALCTL_CONTEXT");
        }
    }

  private:
    // Empty when the variable did not exist at construction; a variable that existed with an empty
    // value is held as "" and is set to "" again.
    std::optional<std::string> old_;
};

// One row of the outcome table, filled by position: the order of the fields is part of how the
// rows are written, so a new field belongs at the end or the rows must change with it.
struct OutcomeCase {
    std::vector<std::string> args;
    int status;
    // False means the text is meant for standard error.
    bool to_stdout;
    std::string contains;      // a text the output must hold
    std::string not_contains;  // a text it must not hold ("" = no check)
};

// The rows hold only lines that end in a text instead of a command to run, hence the one check for
// an empty cli in the loop. Asking for help gives status 0 on standard output, while the same kind
// of help given for an incomplete line has status 2 on standard error.
TEST(ParseOutcomes, HelpVersionAndErrorsGoWhereTheyBelong) {
    ContextEnv env(nullptr);
    const std::vector<OutcomeCase> cases = {
        // Help and version asked for: standard output, status 0.
        {{"--version"}, 0, true, "corvalctl 1.0.0-rc.11 (0123456789ab)\n", ""},
        {{"-h"}, 0, true, "Command-line client of the Corvalith management API", ""},
        {{"--help"}, 0, true, "Usage: corvalctl", ""},
        {{"help"}, 0, true, "Command-line client of the Corvalith management API", ""},
        {{"help", "rollout"}, 0, true, "corvalctl rollout", ""},
        {{"help", "rollout", "list"}, 0, true, "Usage: corvalctl rollout list", ""},
        {{"rollout", "help", "list"}, 0, true, "Usage: corvalctl rollout list", ""},
        {{"rollout", "list", "--help"}, 0, true, "Usage: corvalctl rollout list", ""},
        {{"-h", "rollout"}, 0, true, "Usage: corvalctl rollout", ""},
        {{"context", "use", "-h"}, 0, true, "NAME", ""},
        // A command that needs a subcommand, given alone: its help on standard error, status 2.
        {{}, 2, false, "Subcommands:", "error:"},
        {{"rollout"}, 2, false, "Usage: corvalctl rollout", "error:"},
        {{"tenant"}, 2, false, "Limits and usage", "error:"},
        {{"context"}, 2, false, "Make a context current", "error:"},
        {{"agent", "diagnostics"}, 2, false, "Usage: corvalctl agent diagnostics", "error:"},
        {{"--no-wait", "rollout"}, 2, false, "Usage: corvalctl rollout", "error:"},
        // ... but with an argument after it, the missing-command error and no help.
        {{"-o", "json"}, 2, false, "error:", "Subcommands:"},
        {{"rollout", "-o", "json"}, 2, false, "error:", "Subcommands:"},
        {{"agent", "diagnostics", "--no-wait"}, 2, false, "error:", "Subcommands:"},
        // The version flag is the root's alone.
        {{"status", "--version"}, 2, false, "--version", ""},
        {{"rollout", "list", "--version"}, 2, false, "--version", ""},
        // One command per level; no abbreviations, no aliases, case matters.
        {{"status", "rebase"}, 2, false, "rebase", ""},
        {{"agents", "summary", "pipelines"}, 2, false, "pipelines", ""},
        {{"rollout", "list", "show"}, 2, false, "show", ""},
        {{"roll"}, 2, false, "roll", ""},
        {{"Rollout", "list"}, 2, false, "Rollout", ""},
        {{"rollout", "lis"}, 2, false, "lis", ""},
        // Commands without arguments take none.
        {{"status", "x"}, 2, false, "x", ""},
        {{"rebase", "x"}, 2, false, "x", ""},
        {{"placements", "--all"}, 2, false, "--all", ""},
        {{"releases", "x"}, 2, false, "x", ""},
        {{"tenant", "show", "x"}, 2, false, "x", ""},
        {{"context", "list", "x"}, 2, false, "x", ""},
        {{"context", "list", "--json"}, 2, false, "--json", ""},
        {{"context", "use", "a", "b"}, 2, false, "b", ""},
        {{"context", "use"}, 2, false, "error:", ""},
        {{"login"}, 2, false, "--server", ""},
        {{"login", "--server"}, 2, false, "error:", ""},
        // Values of the global options.
        {{"--output", "yaml", "status"}, 2, false, "table, json", ""},
        {{"-o", "JSON", "status"}, 2, false, "table, json", ""},
        {{"status", "--output=Json"}, 2, false, "table, json", ""},
        {{"status", "-o"}, 2, false, "error:", ""},
        {{"status", "--context"}, 2, false, "error:", ""},
        {{"--no-wait=true", "status"}, 2, false, "error:", ""},
        {{"status", "--bogus"}, 2, false, "--bogus", ""},
        {{"help", "bogus"}, 2, false, "bogus", ""},
        {{"help", "rollout", "bogus"}, 2, false, "bogus", ""},
        {{"status", std::string("caf\xC3", 4)}, 2, false, "invalid UTF-8", ""},
        {{"context", "use", std::string("\xFF")}, 2, false, "invalid UTF-8", ""},
    };
    for (const auto& c : cases) {
        std::string line;
        // Brackets around each word keep the borders visible in a failure message: {"rollout",
        // "list"} becomes [rollout][list], and a line without words becomes an empty text.
        for (const auto& a : c.args) line += "[" + a + "]";
        SCOPED_TRACE(line);
        const ParseOutcome out = parse_words(c.args);
        EXPECT_FALSE(out.cli.has_value());
        EXPECT_EQ(out.status, c.status);
        EXPECT_EQ(out.to_stdout, c.to_stdout);
        EXPECT_NE(out.text.find(c.contains), std::string::npos) << out.text;
        // The guard is needed because find("") succeeds at position 0, so an empty text would
        // count as found in each output and fail the row.
        if (!c.not_contains.empty()) {
            EXPECT_EQ(out.text.find(c.not_contains), std::string::npos) << out.text;
        }
    }
}

// The position moves forward through the help text from one command to the next, so a command that
// is listed out of table order is not found after its predecessor and the test stops there.
TEST(ParseOutcomes, RootHelpListsTheCommandsInTableOrderThenHelp) {
    const ParseOutcome out = parse_words({});
    std::size_t at = out.text.find("Subcommands:");
    ASSERT_NE(at, std::string::npos);
    for (const TopCommand& top : top_level_commands()) {
        // The line break and two blanks in front, and the blank behind, tie the match to a whole
        // name at the start of an entry: the entry of "agents" does not pass for "agent".
        const std::string line = "\n  " + std::string(top.name) + " ";
        const std::size_t next = out.text.find(line, at);
        ASSERT_NE(next, std::string::npos) << top.name;
        EXPECT_NE(out.text.find(std::string(top.about), next), std::string::npos) << top.name;
        // One past the match is enough to keep the same entry from being found again, and the next
        // entry's own line break is still ahead.
        at = next + 1;
    }
    EXPECT_NE(out.text.find("\n  help ", at), std::string::npos);
    EXPECT_NE(out.text.find("L0\u2013L2 diagnostics of the base plus the overlay"), std::string::npos);
    EXPECT_NE(out.text.find("MCP clients connected as a user (docs/mcp.md)"), std::string::npos);
}

// A line of command names alone is answered from the grammar of its one top-level command without
// building the parser: it must be what the parser over the whole grammar makes of it, for every
// command and every command on the way to one, with and without a context from the environment.
TEST(ParseOutcomes, LinesOfCommandNamesAreParsedAsTheWholeGrammarParsesThem) {
    // The full grammar is built once and used for each comparison; parse_words gets only the words
    // and chooses its own way to the answer.
    const CommandSpec root = build_cli_command();
    std::vector<std::vector<std::string>> lines;
    // Splits each path at its blanks and records the words gathered so far after each step. The
    // path "rollout list" gives {rollout} and then {rollout, list}, so groups that cannot run
    // alone are compared too.
    for (const auto& row : effects()) {
        std::vector<std::string> words;
        std::string_view rest = row.path;
        for (;;) {
            const auto blank = rest.find(' ');
            // When no blank is left, blank is npos and substr takes the whole rest, which is the
            // last word; the loop ends after that word is recorded.
            words.emplace_back(rest.substr(0, blank));
            // Commands of one group share their first words, so without this search {rollout}
            // would be added again for each command under it.
            if (std::find(lines.begin(), lines.end(), words) == lines.end()) lines.push_back(words);
            if (blank == std::string_view::npos) break;
            rest.remove_prefix(blank + 1);
        }
    }
    // Two lines that no path yields: "help" as an extra word after a complete command, and a name
    // that the grammar does not know.
    lines.push_back({"rollout", "list", "help"});
    lines.push_back({"nothing"});
    // The cast gives the list a single element type. A bare nullptr beside string literals would
    // leave the compiler without a common type to deduce for the loop.
    for (const char* context : {static_cast<const char*>(nullptr), "", "staging"}) {
        ContextEnv env(context);
        for (const auto& line : lines) {
            const ParseOutcome quick = parse_words(line);
            const ParseOutcome whole = parse_with_grammar(root, line, kVersionText);
            const std::string shown = ::testing::PrintToString(line) + (context ? context : "(unset)");
            EXPECT_EQ(quick.status, whole.status) << shown;
            EXPECT_EQ(quick.text, whole.text) << shown;
            EXPECT_EQ(quick.to_stdout, whole.to_stdout) << shown;
            // This has to be an ASSERT: the lines below read both cli values, which is only valid
            // when the two sides agree that there is one.
            ASSERT_EQ(quick.cli.has_value(), whole.cli.has_value()) << shown;
            if (!quick.cli) continue;
            EXPECT_EQ(quick.cli->matches.path, whole.cli->matches.path) << shown;
            EXPECT_EQ(quick.cli->matches.values, whole.cli->matches.values) << shown;
            EXPECT_EQ(quick.cli->global.context, whole.cli->global.context) << shown;
            EXPECT_EQ(quick.cli->global.output, whole.cli->global.output) << shown;
        }
    }
}

// Pins the size and the ends of the table. Adding or removing a top-level command changes 51, and
// one that cannot run without a subcommand changes 33 as well.
TEST(ParseOutcomes, TopLevelTable) {
    const auto tops = top_level_commands();
    ASSERT_EQ(tops.size(), 51u);
    EXPECT_EQ(tops.front().name, "login");
    EXPECT_EQ(tops.back().name, "platform");
    int required = 0;
    for (const auto& t : tops) required += t.subcommand_required ? 1 : 0;
    EXPECT_EQ(required, 33);
}

// The five lines say the same thing with the options before, between and after the command words,
// and with the value apart, after "=" or joined to the short option. They must give the same path
// and the same global values.
TEST(ParseValues, GlobalOptionsAnywhere) {
    ContextEnv env(nullptr);
    const std::vector<std::vector<std::string>> same = {
        {"-o", "json", "--no-wait", "rollout", "list"}, {"rollout", "list", "-o", "json", "--no-wait"},
        {"rollout", "-o", "json", "list", "--no-wait"}, {"--output=json", "rollout", "--no-wait", "list"},
        {"rollout", "list", "-ojson", "--no-wait"},
    };
    for (const auto& args : same) {
        const ParseOutcome out = parse_words(args);
        ASSERT_TRUE(out.cli.has_value()) << out.text;
        EXPECT_EQ(out.cli->matches.path, (std::vector<std::string>{"rollout", "list"}));
        EXPECT_EQ(out.cli->global.output, OutputFormat::json);
        EXPECT_TRUE(out.cli->global.no_wait);
        EXPECT_FALSE(out.cli->global.context.has_value());
    }
    const ParseOutcome plain = parse_words({"status"});
    ASSERT_TRUE(plain.cli.has_value());
    EXPECT_EQ(plain.cli->global.output, OutputFormat::table);
    EXPECT_FALSE(plain.cli->global.no_wait);
    EXPECT_FALSE(plain.cli->global.context.has_value());
    // The same settings can be read in two ways: typed in global, and as text in matches under the
    // argument's id. The default shows up in both, and the id is written no_wait although the
    // option is --no-wait.
    EXPECT_EQ(plain.cli->matches.get("output"), "table");
    EXPECT_FALSE(plain.cli->matches.flag("no_wait"));
}

// Each block has its own ContextEnv, which puts the variable back before the next block begins.
// With "staging" in the environment, --context prod wins.
TEST(ParseValues, ContextFromOptionOrEnvironment) {
    {
        ContextEnv env("staging");
        auto out = parse_words({"status"});
        ASSERT_TRUE(out.cli.has_value());
        EXPECT_EQ(out.cli->global.context, "staging");
        out = parse_words({"status", "--context", "prod"});
        ASSERT_TRUE(out.cli.has_value());
        EXPECT_EQ(out.cli->global.context, "prod");
    }
    {
        ContextEnv env("");  // an empty variable counts as unset
        auto out = parse_words({"status"});
        ASSERT_TRUE(out.cli.has_value());
        EXPECT_FALSE(out.cli->global.context.has_value());
    }
}

TEST(ParseValues, CommandsOfTheShell) {
    ContextEnv env(nullptr);
    auto out = parse_words({"login", "--server", "https://x.example//"});
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    LoginArgs login = login_args_from_matches(out.cli->matches);
    // The two slashes at the end come through untouched: neither the parser nor
    // login_args_from_matches tidies the address.
    EXPECT_EQ(login.server, "https://x.example//");
    EXPECT_FALSE(login.name.has_value());
    EXPECT_FALSE(login.ca_cert.has_value());

    out = parse_words({"login", "--ca-cert", "certs/ca.pem", "--server", "https://x.example", "--name", "n"});
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    login = login_args_from_matches(out.cli->matches);
    EXPECT_EQ(login.name, "n");
    EXPECT_EQ(login.ca_cert, "certs/ca.pem");

    out = parse_words({"context", "use", "list"});  // a name that is also a command name
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    EXPECT_EQ(out.cli->matches.path, (std::vector<std::string>{"context", "use"}));
    EXPECT_EQ(out.cli->matches.get("name"), "list");

    out = parse_words({"commands"});
    ASSERT_TRUE(out.cli.has_value());
    EXPECT_FALSE(commands_args_from_matches(out.cli->matches).json);
    EXPECT_FALSE(commands_args_from_matches(out.cli->matches).assistant);
    // Both orders of the two flags are tried, so neither may depend on the other having been read
    // first.
    for (auto args : {std::vector<std::string>{"commands", "--json", "--assistant"},
                      std::vector<std::string>{"commands", "--assistant", "--json"}}) {
        out = parse_words(args);
        ASSERT_TRUE(out.cli.has_value());
        EXPECT_TRUE(commands_args_from_matches(out.cli->matches).json);
        EXPECT_TRUE(commands_args_from_matches(out.cli->matches).assistant);
    }
}

// The names are given as b, a, c, so a parser that sorted them would fail. Without paths the
// command still parses, and get_all returns an empty list.
TEST(ParseValues, ValidatePathsKeepTheirOrder) {
    auto out = parse_words({"validate"});
    ASSERT_TRUE(out.cli.has_value());
    EXPECT_TRUE(out.cli->matches.get_all("paths").empty());
    out = parse_words({"validate", "b.toml", "a.toml", "c.toml"});
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    EXPECT_EQ(out.cli->matches.get_all("paths"), (std::vector<std::string>{"b.toml", "a.toml", "c.toml"}));
}

// Names that differ by one "s" or that occur at two levels must each lead to their own command;
// path_text joins the words with blanks, which makes the paths easy to compare.
TEST(ParseValues, DistinctNearNames) {
    for (const auto& [args, path] : std::vector<std::pair<std::vector<std::string>, std::string>>{
             {{"host", "show", "h"}, "host show"},
             {{"hosts"}, "hosts"},
             {{"agent", "show", "h"}, "agent show"},
             {{"agents"}, "agents"},
             {{"agents", "summary", "--by", "health"}, "agents summary"},
             {{"agents", "pipelines"}, "agents pipelines"},
             {{"platform", "tenant", "list"}, "platform tenant list"},
             {{"platform", "audit"}, "platform audit"},
             {{"tenant", "show"}, "tenant show"},
         }) {
        const auto out = parse_words(args);
        ASSERT_TRUE(out.cli.has_value()) << path << ": " << out.text;
        EXPECT_EQ(out.cli->matches.path_text(), path);
    }
}

// Every runnable command parses to its own path, and its help is reachable both ways.
// The least a command line of `cmd` must hold: one value for each required argument, the first
// accepted value where the argument names them; of required arguments that exclude each other,
// only the first.
std::vector<std::string> required_values(const CommandSpec& cmd) {
    std::vector<std::string> out;
    // Ids of the arguments already chosen, which is what a later argument of the same group is
    // tested against.
    std::vector<std::string> given;
    // An argument is left out when a group that admits only one member holds both it and an
    // argument already given. With a group of a and b, both required, a is taken first and b is
    // then skipped. Groups marked multiple exclude nothing.
    const auto excluded = [&](const ArgSpec& a) {
        for (const ArgGroup& g : cmd.groups) {
            if (g.multiple || std::find(g.members.begin(), g.members.end(), a.id) == g.members.end())
                continue;
            for (const std::string& other : given) {
                if (std::find(g.members.begin(), g.members.end(), other) != g.members.end()) return true;
            }
        }
        return false;
    };
    for (const ArgSpec& a : cmd.args) {
        if (!a.required || excluded(a)) continue;
        // Recorded before the words are written, so that the arguments after this one see it as
        // given.
        given.push_back(a.id);
        // An option adds its name and a value, a flag only its name, and a positional only its
        // value.
        if (!a.positional) out.push_back("--" + a.long_name);
        // Where the argument lists no accepted values, "1" is used, since it reads equally well as
        // text and as a number.
        if (a.action != ArgAction::set_true) out.push_back(a.values.empty() ? "1" : a.values.front());
    }
    return out;
}

// Builds a minimal line for each row of effects() and expects the parser to come back with that
// row's path, then asks for the help of the same path.
TEST(ParseValues, EveryRunnableCommandParses) {
    const CommandSpec root = build_cli_command();
    for (const auto& row : effects()) {
        std::vector<std::string> args;
        std::string path(row.path);
        const CommandSpec* at_cmd = &root;
        // Cuts the path into words and walks down the grammar with it. For "host owner", of 10
        // characters, the blank is at 4, so the next word starts at 5; the second search finds
        // nothing and is held to 10, and at becomes 11, which ends the loop.
        for (std::size_t at = 0; at <= path.size();) {
            const auto blank = std::min(path.find(' ', at), path.size());
            args.push_back(path.substr(at, blank - at));
            at = blank + 1;
            // The loop keeps to the list it started with, so moving at_cmd inside it is harmless.
            // The pointer leads into root, which has to stay alive and unchanged meanwhile.
            for (const CommandSpec& sub : at_cmd->subs) {
                if (sub.name == args.back()) at_cmd = &sub;
            }
        }
        if (path == "login") args.insert(args.end(), {"--server", "https://x.example"});
        if (path == "context use") args.push_back("dev");
        // The two commands above got their words by hand; adding the generated ones as well would
        // give their required arguments twice.
        if (path != "login" && path != "context use") {
            const auto values = required_values(*at_cmd);
            args.insert(args.end(), values.begin(), values.end());
        }
        // Exactly one of --team and --none, neither of them required alone.
        if (path == "host owner") args.push_back("--none");
        // NAME or --test.
        if (path == "suite run") args.push_back("smoke");
        const auto out = parse_words(args);
        ASSERT_TRUE(out.cli.has_value()) << path << ": " << out.text;
        EXPECT_EQ(out.cli->matches.path_text(), path);

        std::vector<std::string> help{"help"};
        help.insert(help.end(), args.begin(), args.end());
        // Cuts off the values after the command words, leaving "help" and the path. For "host
        // owner" there is one blank, so 1 + 1 + 1 = 3 words stay: help, host, owner; --none is
        // dropped.
        help.resize(1 + std::count(path.begin(), path.end(), ' ') + 1);
        const auto h = parse_words(help);
        EXPECT_EQ(h.status, 0) << path << ": " << h.text;
        EXPECT_NE(h.text.find("corvalctl " + path), std::string::npos) << h.text;
    }
}

// The catalog's synopses are rendered from the model; they must read as the parser renders them.
TEST(Usage, ModelRenderingMatchesTheParser) {
    // Not const, because a command made up for this test is added below.
    CommandSpec root = build_cli_command();
    // Positional shapes the root grammar may not have yet.
    CommandSpec extra;
    extra.name = "zz-shapes";
    extra.args.push_back(make_positional("file", "FILE", "", true));
    // Its value name repeats FILE on purpose: the synopsis expected below shows it as [OTHER],
    // taken from the id, and so keeps the two positionals apart.
    extra.args.push_back(make_positional("other", "FILE", "", false));
    ArgSpec rest = make_positional("rest", "REST", "", false);
    // Append makes the positional take several values, which the synopsis shows as "...".
    rest.action = ArgAction::append;
    extra.args.push_back(rest);
    extra.args.push_back(make_flag("all", "all", ""));
    root.subs.push_back(extra);
    // Has to come after the made-up command is added, or the walk below would meet a path that has
    // no rendered text.
    const auto rendered = usage_texts(root);
    std::size_t checked = 0;
    // A std::function, because the lambda calls itself by name; it returns void, as ASSERT
    // requires of the function it stands in.
    std::function<void(const std::string&, const CommandSpec&)> walk = [&](const std::string& prefix,
                                                                           const CommandSpec& cmd) {
        for (const auto& sub : cmd.subs) {
            const std::string path = prefix.empty() ? sub.name : prefix + " " + sub.name;
            const auto it = rendered.find(path);
            ASSERT_NE(it, rendered.end()) << path;
            EXPECT_EQ(usage_text(path, sub), it->second);
            ++checked;
            walk(path, sub);
        }
    };
    walk("", root);
    // The walk proves that each command has a rendered text; equal counts prove the reverse, that
    // no text is left over for a path the grammar lacks.
    EXPECT_EQ(checked, rendered.size());
    EXPECT_EQ(usage_text("zz-shapes", root.subs.back()),
              "corvalctl zz-shapes [OPTIONS] FILE [OTHER] [REST...]");
    // Brackets around SUBCOMMAND mean that the command also runs alone, as agents does; rollout
    // needs one and is shown without them.
    EXPECT_EQ(rendered.at("agents"), "corvalctl agents [OPTIONS] [SUBCOMMAND]");
    EXPECT_EQ(rendered.at("rollout"), "corvalctl rollout [OPTIONS] SUBCOMMAND");
}

// The model's own features, on a grammar of the test's own.
CommandSpec test_grammar() {
    // The single command "run" collects the features under test: number kinds, a default, repeated
    // and comma-separated values, accepted values, a conflict and a short name.
    CommandSpec root;
    root.name = "corvalctl";
    root.about = "test";
    root.subcommand_required = true;
    root.args = global_options();
    CommandSpec run;
    run.name = "run";
    run.about = "Run";
    ArgSpec limit = make_option("limit", "limit", "N", "How many");
    limit.kind = ValueKind::u64;
    // Defaults are kept as text, as if typed by the user, and matches returns them as text too.
    limit.default_value = "20";
    run.args.push_back(limit);
    ArgSpec offset = make_option("offset", "offset", "N", "Offset");
    offset.kind = ValueKind::i64;
    run.args.push_back(offset);
    ArgSpec kind = make_option("kind", "kind", "KIND", "Agent kinds");
    kind.action = ArgAction::append;
    // With append and this delimiter, "--kind vector,alloy --kind=telegraf" gives three values in
    // the order in which they were written.
    kind.delimiter = ',';
    kind.values = enum_values<AgentKind>();
    run.args.push_back(kind);
    ArgSpec agent = make_positional("agent", "AGENT", "", true);
    // A narrower list than that of --kind above: elastic-agent is accepted there but refused here.
    agent.values = enum_values<EnrollAgentKind>();
    run.args.push_back(agent);
    ArgSpec all = make_flag("all", "all", "Every one");
    // Names the other argument by its id. The conflict is declared on this side only, and giving
    // both is refused.
    all.conflicts = {"offset"};
    run.args.push_back(all);
    ArgSpec label = make_option("label", "label", "KEY=VALUE", "Labels");
    label.short_name = 'l';
    label.action = ArgAction::append;
    run.args.push_back(label);
    root.subs.push_back(run);
    return root;
}

TEST(GrammarModel, ValuesAreCheckedAndNormalised) {
    const CommandSpec root = test_grammar();
    // Catches root by reference and runs the parser directly on the small grammar, so the real
    // command table plays no part in these results.
    auto p = [&](std::vector<std::string> args) { return parse_with_grammar(root, args, "v"); };

    auto out = p({"run", "vector"});
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    EXPECT_EQ(out.cli->matches.get("limit"), "20");  // the default
    EXPECT_EQ(out.cli->matches.get("agent"), "vector");
    EXPECT_FALSE(out.cli->matches.has("kind"));
    EXPECT_FALSE(out.cli->matches.has("all"));

    // The same line as the accepted one further down, plus --all; the conflict is thus the only
    // difference between refusal and success.
    out = p({"run", "alloy", "--limit", "010", "--offset=-7", "--kind", "vector,alloy", "--kind=telegraf",
             "-l", "a=1", "--label", "b=2", "--all"});
    EXPECT_FALSE(out.cli.has_value());  // --all and --offset exclude each other
    EXPECT_EQ(out.status, 2);

    out = p({"run", "alloy", "--limit", "010", "--offset=-7", "--kind", "vector,alloy", "--kind=telegraf",
             "-l", "a=1", "--label", "b=2"});
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    // The stored text is the number written afresh, so "010" is read back as "10" and handlers
    // need not deal with leading zeros.
    EXPECT_EQ(out.cli->matches.get("limit"), "10");  // decimal, not octal
    EXPECT_EQ(out.cli->matches.get("offset"), "-7");
    EXPECT_EQ(out.cli->matches.get_all("kind"), (std::vector<std::string>{"vector", "alloy", "telegraf"}));
    EXPECT_EQ(out.cli->matches.get_all("label"), (std::vector<std::string>{"a=1", "b=2"}));

    // Each line breaks one rule: other notations, a sign or a blank in an unsigned number, values
    // one past the largest (2^64 for u64, 2^63 for i64), a shortened or wrongly cased name inside
    // a list, a value outside the accepted ones, and a single-valued option given twice.
    for (const auto& bad : std::vector<std::vector<std::string>>{
             {"run", "vector", "--limit", "0x10"},
             {"run", "vector", "--limit", "-1"},
             {"run", "vector", "--limit", " 5"},
             {"run", "vector", "--limit", "1e3"},
             {"run", "vector", "--limit", "18446744073709551616"},
             {"run", "vector", "--offset", "9223372036854775808"},
             {"run", "vector", "--kind", "tel"},
             {"run", "vector", "--kind", "vector,Alloy"},
             {"run", "elastic-agent"},
             {"run", "Telegraf"},
             {"run", "vector", "--limit", "1", "--limit", "2"},
         }) {
        out = p(bad);
        EXPECT_FALSE(out.cli.has_value()) << bad.back();
        EXPECT_EQ(out.status, 2) << bad.back();
        EXPECT_FALSE(out.to_stdout);
    }
    out = p({"run", "elastic-agent"});
    EXPECT_NE(out.text.find("telegraf, vector, logstash, alloy, corvalith-agent"), std::string::npos)
        << out.text;
}

using test::command_paths;

// Puts ", " between the items, as the help does in its lists of possible values; {"env", "plist"}
// becomes "env, plist". Besides naming paths in failure messages, it therefore builds expected
// texts, and its separator has to match the help.
std::string joined(const std::vector<std::string>& items) {
    std::string out;
    for (const auto& item : items) out += (out.empty() ? "" : ", ") + item;
    return out;
}

// The help entry of an argument: from its flags or its positional name to the next entry (the
// description may stand on a line of its own).
std::string help_entry(const std::string& help, const ArgSpec& arg) {
    std::string upper = arg.id;
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // Builds the beginning of the entry as the help prints it: for the output option that is a
    // line break, two blanks and "-o,--output"; a positional stands under its value name, or its
    // id in capitals when it has none.
    std::string start = "\n  ";
    if (arg.positional) {
        start += arg.value_name.empty() ? upper : arg.value_name;
    } else {
        if (arg.short_name)
            start += "-" + std::string(1, arg.short_name) + (arg.long_name.empty() ? "" : ",");
        if (!arg.long_name.empty()) start += "--" + arg.long_name;
    }
    std::size_t at = help.find(start);
    // A hit counts only if the name ends there, in a blank, a line break or "..."; otherwise it is
    // the beginning of a longer name and the search goes on.
    while (at != std::string::npos && help[at + start.size()] != ' ' && help[at + start.size()] != '\n' &&
           help.compare(at + start.size(), 3, "...") != 0) {
        at = help.find(start, at + 1);
    }
    // An empty result means that the help has no such entry; callers must test for it before they
    // look at the contents.
    if (at == std::string::npos) return {};
    // An entry runs on while the next line is indented by at least four blanks, since a new entry
    // starts after two.
    std::size_t end = help.find('\n', at + 1);
    while (end != std::string::npos && help.compare(end, 5, "\n    ") == 0) end = help.find('\n', end + 1);
    // Leaves out the line break in front and the one that ends the entry, so that a caller can
    // test how the entry ends.
    return help.substr(at + 1, end - at - 1);
}

// Takes the accepted values from the grammar and looks for them in the printed help of each
// command, so a list that is missing, stale or in another order is caught wherever it occurs.
TEST(Help, EveryArgumentWithPossibleValuesListsThemInOrder) {
    const CommandSpec root = build_cli_command();
    std::size_t checked = 0;
    for (const auto& [path, cmd] : command_paths(root)) {
        std::vector<std::string> args = path;
        args.push_back("-h");
        const ParseOutcome out = parse_words(args);
        ASSERT_EQ(out.status, 0) << joined(path) << ": " << out.text;
        for (const ArgSpec& arg : cmd->args) {
            if (arg.hidden) continue;
            const std::string line = help_entry(out.text, arg);
            SCOPED_TRACE(joined(path) + " " + arg.id);
            ASSERT_FALSE(line.empty()) << out.text;
            const std::size_t values_at = line.find("[possible values: ");
            // The opposite case is checked as well: an argument that accepts free values must not
            // show a list.
            if (arg.values.empty()) {
                EXPECT_EQ(values_at, std::string::npos) << line;
                continue;
            }
            // The list has to close the entry, and comparing it as one text makes the order of the
            // values count.
            EXPECT_TRUE(line.ends_with("[possible values: " + joined(arg.values) + "]")) << line;
            if (!arg.help.empty()) {
                EXPECT_NE(line.find(arg.help + " [possible values: "), std::string::npos);
            }
            ++checked;
        }
    }
    // Guards against a test that passes because no argument with accepted values was ever looked
    // at.
    EXPECT_GT(checked, 0u);
    // The global option in the root's help, and examples of the groups.
    EXPECT_NE(parse_words({"-h"}).text.find("the API response unchanged [possible values: table, json]\n"),
              std::string::npos);
    const std::pair<std::vector<std::string>, std::string> examples[] = {
        {{"connection", "cloud-export", "-h"}, "--min-assurance MIN_ASSURANCE=low"},
        {{"enrollment-token", "create", "-h"},
         "--kind KIND REQUIRED        [possible values: telegraf, elastic-agent, corvalith-agent, vector, "
         "logstash, alloy]\n"},
        {{"agent", "enroll", "-h"}, "[possible values: telegraf, vector, logstash, alloy, corvalith-agent]"},
        {{"agent", "enroll", "-h"}, "[possible values: env, plist]"},
        {{"rollout", "start", "-h"},
         "[possible values: telegraf, elastic-agent, corvalith-agent, vector, logstash, alloy]"},
        {{"pin", "create", "-h"},
         "[possible values: telegraf, elastic-agent, corvalith-agent, vector, logstash, alloy]"},
    };
    for (const auto& [args, text] : examples) {
        EXPECT_NE(parse_words(args).text.find(text), std::string::npos) << args[0] << " " << args[1];
    }
}

// Moves on by one character after each hit, so overlapping hits are counted too. The part must not
// be empty, as an empty text is found at each position.
std::size_t occurrences(const std::string& text, const std::string& part) {
    std::size_t n = 0;
    for (std::size_t at = text.find(part); at != std::string::npos; at = text.find(part, at + 1)) ++n;
    return n;
}

// Every command's help, the root's included: its own options, then the global options once in a
// section of their own, then its subcommands; a positional shown by its name once; no line ending
// in a blank.
TEST(Help, EveryCommandListsTheGlobalOptionsOnceInTheirOwnSection) {
    ContextEnv env(nullptr);
    const CommandSpec root = build_cli_command();
    auto paths = command_paths(root);
    // The root is put in front with an empty path, so its line is just --help and it goes through
    // the same checks as the commands.
    paths.insert(paths.begin(), {std::vector<std::string>{}, &root});
    for (const auto& [path, cmd] : paths) {
        std::vector<std::string> args = path;
        args.push_back("--help");
        const ParseOutcome out = parse_words(args);
        SCOPED_TRACE(joined(path));
        ASSERT_EQ(out.status, 0) << out.text;
        const std::string& text = out.text;
        EXPECT_EQ(occurrences(text, "\nGlobal options:\n"), 1u) << text;
        const std::size_t options_at = text.find("\nOptions:\n  -h,--help ");
        const std::size_t globals_at = text.find("\nGlobal options:\n");
        ASSERT_NE(options_at, std::string::npos) << text;
        EXPECT_LT(options_at, globals_at) << text;
        for (const std::string entry : {"\n  -o,--output OUTPUT=table ", "\n  --no-wait ",
                                        "\n  --context CONTEXT (Env:CORVALCTL_CONTEXT)\n"}) {
            // The count comes before the position check for a reason: a missing entry has the
            // position npos, which is greater than globals_at and would pass the comparison by
            // itself.
            EXPECT_EQ(occurrences(text, entry), 1u) << entry << "\n" << text;
            EXPECT_GT(text.find(entry), globals_at) << entry;
        }
        if (!cmd->subs.empty()) {
            EXPECT_GT(text.find("\nSubcommands:\n"), globals_at) << text;
        }
        EXPECT_EQ(text.find(" \n"), std::string::npos) << text;
        for (const ArgSpec& arg : cmd->args) {
            if (!arg.positional) continue;
            const std::string name = arg.value_name.empty() ? arg.id : arg.value_name;
            // Looks for the name printed twice in a row, such as "RO RO", which happens when the
            // value name is shown after the positional's own name; the next line does the same for
            // positionals that take several values.
            EXPECT_EQ(text.find(name + " " + name), std::string::npos) << text;
            EXPECT_EQ(text.find(name + "... " + name), std::string::npos) << text;
        }
    }
    // A positional's entry: its name once, "..." when it takes several, REQUIRED when it must be given.
    EXPECT_NE(parse_words({"rollout", "show", "-h"}).text.find("\nPositionals:\n  RO REQUIRED\n"),
              std::string::npos);
    EXPECT_NE(parse_words({"restore", "-h"}).text.find("\n  PATHS... REQUIRED           Files to restore\n"),
              std::string::npos);
}

TEST(Refusals, NearestValidValueOrSubcommandIsSuggested) {
    // The first row and the one for "stauts" spell out the message in full, with its blank lines
    // and closing hint; the others hold only the part that matters. "help" can be suggested as
    // well, and names are compared within the group that was reached: "strat" after "rollout help"
    // leads to "start".
    const std::pair<std::vector<std::string>, std::string> cases[] = {
        {{"-o", "jsn", "status"},
         "error: invalid value 'jsn' for '--output <OUTPUT>'\n  [possible values: table, json]\n\n"
         "  tip: a similar value exists: 'json'\n\nRun with --help for more information.\n"},
        {{"rollout", "start", "telegrf"},
         "invalid value 'telegrf' for '<KIND>'\n  [possible values: telegraf, elastic-agent, "
         "corvalith-agent, vector, "
         "logstash, alloy]\n\n  tip: a similar value exists: 'telegraf'\n\nRun with"},
        {{"stauts"},
         "error: unrecognized subcommand 'stauts'\n\n  tip: a similar subcommand exists: 'status'\n\n"
         "Run with --help for more information.\n"},
        {{"changeset", "sumbit"}, "'sumbit'\n\n  tip: a similar subcommand exists: 'submit'\n"},
        {{"agent", "diagnostics", "reqest"}, "tip: a similar subcommand exists: 'request'"},
        {{"hlep"}, "tip: a similar subcommand exists: 'help'"},
        {{"help", "rollot"}, "tip: a similar subcommand exists: 'rollout'"},
        {{"rollout", "help", "strat"}, "tip: a similar subcommand exists: 'start'"},
    };
    for (const auto& [args, text] : cases) {
        const ParseOutcome out = parse_words(args);
        EXPECT_EQ(out.status, 2);
        EXPECT_NE(out.text.find(text), std::string::npos) << args[0] << ": " << out.text;
    }
    // Nothing near enough: no tip.
    for (const auto& args : std::vector<std::vector<std::string>>{
             {"-o", "yaml", "status"}, {"zzz"}, {"changeset", "q"}, {"rollout", "start", "fluentd"}}) {
        const ParseOutcome out = parse_words(args);
        EXPECT_EQ(out.status, 2);
        // Makes sure the line was refused with an error; help printed for an incomplete line has
        // no tip either and would pass the check below.
        EXPECT_TRUE(out.text.starts_with("error: ")) << out.text;
        EXPECT_EQ(out.text.find("tip:"), std::string::npos) << out.text;
    }
}

// One "=" right after the short option's letter is a separator and not part of the value: "-m=a=b"
// gives "a=b", with the second "=" kept.
TEST(ParseValues, ShortOptionWithEqualsSign) {
    for (const auto& args : std::vector<std::vector<std::string>>{{"-o=json", "rollout", "list"},
                                                                  {"rollout", "list", "-o=json"},
                                                                  {"rollout", "-o=json", "list"}}) {
        const ParseOutcome out = parse_words(args);
        ASSERT_TRUE(out.cli.has_value()) << out.text;
        EXPECT_EQ(out.cli->global.output, OutputFormat::json);
    }
    auto out = parse_words({"changeset", "submit", "-m=a=b"});
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    EXPECT_EQ(out.cli->matches.get("message"), "a=b");
    out = parse_words({"changeset", "submit", "-m", "=x"});  // a separate value keeps its "="
    ASSERT_TRUE(out.cli.has_value()) << out.text;
    EXPECT_EQ(out.cli->matches.get("message"), "=x");
    // The refused value is quoted as jsn and not as =jsn, so the separator is gone before the
    // value is checked.
    out = parse_words({"status", "-o=jsn"});
    EXPECT_NE(out.text.find("invalid value 'jsn'"), std::string::npos) << out.text;
}

// Building only the group that the line names changes nothing the parser answers.
TEST(ParseOutcomes, OneGroupAnswersAsTheWholeGrammar) {
    ContextEnv env(nullptr);
    const CommandSpec whole = build_cli_command();
    // Lines where the group is hard to tell from the words: none named, a wrong option in front,
    // "--" in between, or a group name that is really the value of --context. In "--context
    // rollout rollout list" the first rollout is the context and the second the command.
    std::vector<std::vector<std::string>> lines = {
        {},
        {"-h"},
        {"--help"},
        {"help"},
        {"--version"},
        {"stauts"},
        {"-o", "json"},
        {"--context", "rollout"},
        {"--context", "rollout", "rollout", "list"},
        {"-o=json", "--no-wait", "rollout", "list", "--bogus"},
        {"help", "rollout", "start"},
        {"--bogus", "rollout", "list"},
        {"rollout", "--", "list"},
        {"commands", "--json"},
        {"-o", "jsn", "rollout"},
    };
    // Adds four lines for each command: the bare path, then the path with -h, with --bogus and
    // with x. push_back stores a copy, so the same vector can be changed and added again.
    for (const auto& [path, cmd] : command_paths(whole)) {
        std::vector<std::string> line = path;
        lines.push_back(line);
        line.push_back("-h");
        lines.push_back(line);
        // Replaces the last word instead of adding one, so each of these lines is the path plus a
        // single extra word.
        line.back() = "--bogus";
        lines.push_back(line);
        line.back() = "x";
        lines.push_back(line);
    }
    for (const auto& args : lines) {
        const ParseOutcome lazy = parse_words(args);
        const ParseOutcome full = parse_with_grammar(whole, args, kVersionText);
        // Set only after both parses, but ahead of the comparisons, so a mismatch is reported
        // together with the line that caused it.
        SCOPED_TRACE(joined(args));
        EXPECT_EQ(lazy.text, full.text);
        EXPECT_EQ(lazy.status, full.status);
        EXPECT_EQ(lazy.to_stdout, full.to_stdout);
        ASSERT_EQ(lazy.cli.has_value(), full.cli.has_value());
        if (lazy.cli) {
            EXPECT_EQ(lazy.cli->matches.path, full.cli->matches.path);
            EXPECT_EQ(lazy.cli->matches.values, full.cli->matches.values);
        }
    }
}

// The order of the names is checked along with the names, because help and error messages print
// the lists in this order. Parsing wants the exact name: "JSON" and the shortened "tel" give no
// value, and elastic-agent belongs to AgentKind but not to EnrollAgentKind.
TEST(Enums, NamesAndParsing) {
    EXPECT_EQ(enum_values<OutputFormat>(), (std::vector<std::string>{"table", "json"}));
    EXPECT_EQ(enum_values<EnvFormat>(), (std::vector<std::string>{"env", "plist"}));
    EXPECT_EQ(enum_values<EnrollAgentKind>(),
              (std::vector<std::string>{"telegraf", "vector", "logstash", "alloy", "corvalith-agent"}));
    EXPECT_EQ(enum_values<AgentKind>(),
              (std::vector<std::string>{"telegraf", "elastic-agent", "corvalith-agent", "vector", "logstash",
                                        "alloy"}));
    EXPECT_EQ(enum_values<ReviewDecision>(), (std::vector<std::string>{"approve", "reject", "comment"}));
    EXPECT_EQ(parse_enum<AgentKind>("elastic-agent"), AgentKind::ElasticAgent);
    EXPECT_EQ(enum_name(AgentKind::Alloy), "alloy");
    EXPECT_EQ(parse_enum<EnrollAgentKind>("corvalith-agent"), EnrollAgentKind::corvalith_agent);
    EXPECT_FALSE(parse_enum<EnrollAgentKind>("elastic-agent").has_value());
    EXPECT_FALSE(parse_enum<OutputFormat>("JSON").has_value());
    EXPECT_FALSE(parse_enum<AgentKind>("tel").has_value());
    EXPECT_EQ(parse_enum<ReviewDecision>("comment"), ReviewDecision::comment);
}

}  // namespace
}  // namespace cv::commands
