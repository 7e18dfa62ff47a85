// The argument shapes of the grammar model, each through a grammar of the test's own: what the parser
// accepts and refuses, and what the catalog says of the same arguments.
#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <string>
#include <vector>

#include "cv-commands/cli/registry.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/tests/grammar/grammar_cases.hpp"

namespace cv::commands {
namespace {

// Builds one small command tree and checks three views of it: what the parser accepts or refuses,
// what the catalog reports and what the synopses print. sample_grammar assembles the tree with
// command and appended, giving its subcommands different argument shapes. The parse test runs a
// table of lines through expect_grammar_cases with that tree in place of the program's grammar.
// The catalog test looks arguments up with arg_named and compares the synopses of the same tree.
// Values, groups and conflicts refer to argument ids, which can differ from the option's spelling.
ArgSpec appended(ArgSpec a) {
    a.action = ArgAction::append;
    return a;
}

CommandSpec command(std::string name, std::vector<ArgSpec> args) {
    CommandSpec c;
    c.name = std::move(name);
    // Reads c.name because the parameter was moved from on the line before.
    c.about = "about " + c.name;
    c.args = std::move(args);
    return c;
}

// Commands are copied into the tree when they are pushed, so every required flag, group, conflict
// and nested command must be set before its push_back; a later change to the local would not reach
// the tree.
CommandSpec sample_grammar() {
    CommandSpec root;
    root.name = "corvalctl";
    root.about = "sample";
    root.subcommand_required = true;
    // The table relies on these for -o and --no-wait, which are accepted both before and after a
    // subcommand.
    root.args = global_options();

    ArgSpec offset = make_positional("offset", "OFFSET", "", false);
    // A signed kind lets "-5" be read as a value instead of an option.
    offset.kind = ValueKind::i64;
    // An IntRange narrows the kind, so retries stops at 2 although its type holds 255. Without
    // one, the bounds are those of the type: count accepts 4294967295 and refuses 4294967296.
    root.subs.push_back(
        command("nums", {int_option("port", "port", "N", "", ValueKind::u16, IntRange{1, 65535}),
                         int_option("count", "count", "N", "", ValueKind::u32),
                         int_option("retries", "retries", "N", "", ValueKind::u8, IntRange{0, 2}),
                         int_option("delta", "delta", "N", "", ValueKind::i32),
                         int_option("max_uses", "max-uses", "N", "", ValueKind::i64), offset}));

    ArgSpec sort = make_option("sort", "sort", "SORT", "");
    // Lets the word after --sort begin with "-", so "-created" becomes its value. A following
    // "--all" is still read as a flag, because --sort has its one value by then.
    sort.allow_hyphen_values = true;
    ArgSpec file = make_option("file", "file", "FILE", "");
    // A path refuses the empty text, whether it is given as a separate word or as "--file=".
    file.kind = ValueKind::path;
    ArgSpec target = make_positional("target", "TARGET", "", false);
    target.kind = ValueKind::path;
    root.subs.push_back(command("paths", {sort, file, target, make_flag("all", "all", "")}));

    CommandSpec bind = command(
        "bind", {make_option("user", "user", "USER", ""), make_option("team", "team", "TEAM", ""),
                 make_option("role", "role", "ROLE", ""), make_option("revision", "revision", "R", ""),
                 make_option("change_set", "change-set", "CS", ""), make_flag("files", "files", "")});
    // The indexes follow the order of the list above: user, team, role. Both user and team are
    // marked required although they exclude each other; the subject group turns that into a demand
    // for one of them.
    bind.args[0].required = bind.args[1].required = bind.args[2].required = true;
    // The first flag of a group allows several members together, and the second demands that one
    // be given. "subject" and "source" therefore take at most one member each, while "Bind" lets
    // --user and --role stand together although it also contains the exclusive pair.
    bind.groups = {{"subject", {"user", "team"}, false, false},
                   {"source", {"revision", "change_set", "files"}, false, false},
                   {"Bind", {"user", "team", "role"}, true, false}};
    root.subs.push_back(bind);

    ArgSpec name = make_positional("name", "NAME", "", false);
    // Both lists hold the id "tests", not the spelling "--test". Together they mean exactly one of
    // the two: a bare "run" is refused, and so is "run suite-a --test t*".
    name.required_unless = {"tests"};
    name.conflicts = {"tests"};
    ArgSpec tests = appended(make_option("tests", "test", "PATTERN", ""));
    root.subs.push_back(command("run", {name, tests}));

    CommandSpec exactly = command("pick", {make_option("a", "a", "A", ""), make_option("b", "b", "B", "")});
    // No member is required by itself here; the group's second flag makes the empty line fail, and
    // the unset first flag refuses --a with --b.
    exactly.groups = {{"one", {"a", "b"}, false, true}};
    root.subs.push_back(exactly);

    CommandSpec agents = command(
        "agents", {make_option("sort", "sort", "SORT", ""), make_option("health", "health", "HEALTH", "")});
    agents.args[0].allow_hyphen_values = true;
    // With this set, an option given between "agents" and "summary" is refused, a global one
    // included: "agents -o json summary" fails, while "-o json agents summary" is accepted.
    // "--sort=summary" is still a value, because the word is joined to its option.
    agents.args_conflict_with_subcommands = true;
    // Appending and splitting combine into one list: "--by health,version --by kind" gives health,
    // version, kind in that order.
    ArgSpec by = appended(make_option("by", "by", "BY", ""));
    by.delimiter = ',';
    by.required = true;
    agents.subs.push_back(command("summary", {by}));
    root.subs.push_back(agents);

    CommandSpec zone = command("zone", {});
    zone.subcommand_required = true;
    // Appending makes a positional take all the remaining values, so it has to follow the name.
    // Being required, it needs at least one: "zone create dmz" alone is refused.
    ArgSpec labels = appended(make_positional("labels", "LABELS", "", true));
    zone.subs.push_back(command("create", {make_positional("name", "NAME", "", true), labels}));
    root.subs.push_back(zone);

    ArgSpec as = appended(make_option("acting_as", "as", "ACTING_AS", ""));
    // Appending alone takes one value per occurrence, as --of does. With this flag an occurrence
    // takes words up to the next option, so "--as a b --of x" gives a and b, while "--as a 7
    // approve" swallows both positionals and the line fails for want of CS.
    as.multiple_values = true;
    root.subs.push_back(
        command("review",
                {make_positional("cs", "CS", "", true), make_positional("decision", "DECISION", "", true), as,
                 appended(make_option("of", "of", "OF", "")), make_option("into", "into", "INTO", "")}));

    // This command declares a --version that takes a value, which must win over the root's version
    // flag after "show". The option q is a long name of one letter, written "--q" and not "-q".
    root.subs.push_back(
        command("show", {make_option("version", "version", "VERSION", ""), make_option("q", "q", "Q", "")}));
    return root;
}

TEST(GrammarModel, ShapesParseAndRefuse) {
    const CommandSpec root = sample_grammar();
    using V = std::vector<std::string>;
    // An empty last field means the line must be accepted, and only the ids listed are compared,
    // so other values go unchecked. Otherwise the last field is a part of the refusal text.
    // Integer cases sit on both sides of a bound: 65535 passes for port and 65536 fails.
    const std::vector<test::GrammarCase> cases = {
        // Integer kinds with their ranges; signed kinds take a leading "-", as options and positionals.
        {{"nums", "--port", "65535", "--count", "4294967295", "--retries", "2", "--delta", "-2147483648"},
         {{"port", V{"65535"}}, {"count", V{"4294967295"}}, {"retries", V{"2"}}, {"delta", V{"-2147483648"}}},
         ""},
        {{"nums", "-5", "--max-uses", "-1"}, {{"offset", V{"-5"}}, {"max_uses", V{"-1"}}}, ""},
        {{"nums", "--port", "0"}, {}, "0 is not in 1..=65535"},
        {{"nums", "--port", "65536"}, {}, "65536 is not in 1..=65535"},
        {{"nums", "--count", "4294967296"}, {}, "4294967296 is not in 0..=4294967295"},
        {{"nums", "--retries", "3"}, {}, "3 is not in 0..=2"},
        {{"nums", "--delta", "2147483648"}, {}, "2147483648 is not in -2147483648..=2147483647"},
        {{"nums", "--port", "-1"}, {}, "expected a whole number from 0"},
        {{"nums", "--delta", "x"}, {}, "expected a whole number"},
        // Values that begin with "-".
        {{"paths", "--sort", "-created"}, {{"sort", V{"-created"}}}, ""},
        {{"paths", "--sort", "-created", "--all"}, {{"sort", V{"-created"}}, {"all", V{"true"}}}, ""},
        {{"agents", "--sort", "-last_seen_at"}, {{"sort", V{"-last_seen_at"}}}, ""},
        // Paths refuse the empty text.
        {{"paths", "--file", ""}, {}, "a value is required for '--file <FILE>' but none was supplied"},
        {{"paths", "--file="}, {}, "--file"},
        {{"paths", ""}, {}, "a value is required for '<TARGET>'"},
        {{"paths", "--file", "a b", "dir/x"}, {{"file", V{"a b"}}, {"target", V{"dir/x"}}}, ""},
        // A flag or an option that is not repeatable, given twice; global options too.
        {{"paths", "--all", "--all"}, {}, "the argument '--all' cannot be used multiple times"},
        {{"paths", "--sort", "a", "--sort=b"},
         {},
         "the argument '--sort <SORT>' cannot be used multiple times"},
        {{"-o", "json", "paths", "-o", "table"},
         {},
         "the argument '--output <OUTPUT>' cannot be used multiple times"},
        {{"--no-wait", "paths", "--no-wait"}, {}, "the argument '--no-wait' cannot be used multiple times"},
        {{"run", "--test", "a", "--test", "b"}, {{"tests", V{"a", "b"}}}, ""},
        // Groups: members that exclude each other yet are required; at most one of a group.
        {{"bind", "--user", "u", "--role", "r"}, {{"user", V{"u"}}, {"role", V{"r"}}}, ""},
        {{"bind", "--team", "t", "--role", "r", "--files"}, {{"team", V{"t"}}, {"files", V{"true"}}}, ""},
        {{"bind", "--role", "r"}, {}, "one of the arguments '--user <USER>' or '--team <TEAM>' is required"},
        {{"bind", "--user", "u", "--team", "t", "--role", "r"},
         {},
         "the argument '--user <USER>' cannot be used with '--team <TEAM>'"},
        {{"bind", "--user", "u"}, {}, "the argument '--role <ROLE>' is required"},
        {{"bind", "--user", "u", "--role", "r", "--revision", "3", "--files"},
         {},
         "the argument '--revision <R>' cannot be used with '--files'"},
        {{"pick"}, {}, "one of the arguments '--a <A>' or '--b <B>' is required"},
        {{"pick", "--b", "1"}, {{"b", V{"1"}}}, ""},
        {{"pick", "--a", "1", "--b", "2"}, {}, "the argument '--a <A>' cannot be used with '--b <B>'"},
        // Required unless another is given, and excluded by it.
        {{"run", "suite-a"}, {{"name", V{"suite-a"}}}, ""},
        {{"run", "--test", "t*"}, {{"tests", V{"t*"}}}, ""},
        {{"run"}, {}, "one of the arguments '<NAME>' or '--test <PATTERN>' is required"},
        {{"run", "suite-a", "--test", "t*"}, {}, "cannot be used with"},
        // A command whose options and subcommands exclude each other; global options count.
        {{"agents", "--health", "ok"}, {{"health", V{"ok"}}}, ""},
        {{"agents", "summary", "--by", "health,version", "--by", "kind", "-o", "json"},
         {{"by", V{"health", "version", "kind"}}, {"output", V{"json"}}},
         ""},
        {{"-o", "json", "agents", "summary", "--by", "x"}, {{"by", V{"x"}}}, ""},
        {{"agents", "--health", "ok", "summary", "--by", "x"},
         {},
         "the subcommand 'summary' cannot be used with '--health'"},
        {{"agents", "-o", "json", "summary", "--by", "x"},
         {},
         "the subcommand 'summary' cannot be used with '-o'"},
        {{"agents", "--sort=summary"}, {{"sort", V{"summary"}}}, ""},
        {{"agents", "summary", "--by", "x", "--health", "ok"}, {}, "--health"},
        // One or more values: a required positional, an option up to the next option.
        {{"zone", "create", "dmz", "10.0.0.0/8", "192.168.0.0/16"},
         {{"labels", V{"10.0.0.0/8", "192.168.0.0/16"}}},
         ""},
        {{"zone", "create", "dmz"}, {}, "LABELS"},
        {{"review", "7", "approve", "--as", "a", "b", "--of", "x", "--of", "y", "--as", "c"},
         {{"acting_as", V{"a", "b", "c"}}, {"of", V{"x", "y"}}, {"cs", V{"7"}}, {"decision", V{"approve"}}},
         ""},
        {{"review", "--as", "a", "7", "approve"}, {}, "CS"},
        {{"review", "7", "approve", "--of", "x", "y"}, {}, "y"},
        {{"review", "7", "approve", "--into", "x", "--into", "y"}, {}, "cannot be used multiple times"},
        // A subcommand's own --version and one-letter long options; the root's --version stays its own.
        {{"show", "--version", "3", "--q", "x"}, {{"version", V{"3"}}, {"q", V{"x"}}}, ""},
        {{"show", "--q=y"}, {{"q", V{"y"}}}, ""},
        {{"paths", "--version"}, {}, "--version"},
    };
    // The address of root selects the sample tree; without it the lines would run against the
    // program's own grammar. An accepted case that is refused ends the helper at once, so the
    // cases after it do not run, but the checks below still do.
    test::expect_grammar_cases(cases, &root);
    // The "v" passed in is the version text, printed after the root's name. This outcome goes to
    // standard output, unlike the refusals above.
    const ParseOutcome version = parse_with_grammar(root, {"--version"}, "v");
    EXPECT_EQ(version.text, "corvalctl v\n");
    EXPECT_TRUE(version.to_stdout);
}

// Searches only the direct subcommands of root and their own arguments, so "agents summary" is out
// of reach. The result refers into root, which must outlive it.
const ArgSpec& arg_named(const CommandSpec& root, std::string_view command, std::string_view id) {
    for (const auto& c : root.subs) {
        if (c.name != command) continue;
        for (const auto& a : c.args) {
            if (a.id == id) return a;
        }
    }
    // There is no argument to refer to, so a wrong name in the table ends the test with an
    // exception instead of comparing the wrong entry.
    throw std::runtime_error("no such argument");
}

TEST(GrammarModel, CatalogEntriesFollowTheModel) {
    // Kept in a local for the whole test because arg_named returns references into it.
    const CommandSpec root = sample_grammar();
    struct Expect {
        std::string_view command, id;
        bool required, multiple, takes_value;
    };
    for (const Expect& e : std::vector<Expect>{
             {"bind", "user", true, false, true},  // exactly one of --user and --team: both shown required
             {"bind", "team", true, false, true},
             {"run", "name", false, false, true},  // required unless --test
             {"review", "acting_as", false, true, true},
             {"review", "of", false, true, true},
             {"review", "into", false, false, true},
             {"paths", "all", false, false, false},
         }) {
        SCOPED_TRACE(std::string(e.command) + " " + std::string(e.id));
        const auto entry = catalog_arg_entry(arg_named(root, e.command, e.id));
        // The entry is optional, so the test must stop here before it is dereferenced below.
        ASSERT_TRUE(entry.has_value());
        // An exclusive pair is still shown as required, since the entry follows the argument's own
        // flag and not its group. The name of "run" is shown as optional because its need depends
        // on another argument.
        EXPECT_EQ(entry->required, e.required);
        EXPECT_EQ(entry->multiple, e.multiple);
        EXPECT_EQ(entry->takes_value, e.takes_value);
    }
    // A required positional taking one or more values.
    const auto zone =
        std::find_if(root.subs.begin(), root.subs.end(), [](const auto& c) { return c.name == "zone"; });
    // Stops the test before the end iterator could be dereferenced.
    ASSERT_NE(zone, root.subs.end());
    // Picks "create", the only subcommand of zone, and its second argument, the labels. Putting
    // another argument before the labels in sample_grammar would shift this index.
    const auto entry = catalog_arg_entry(zone->subs.at(0).args.at(1));
    ASSERT_TRUE(entry.has_value());
    EXPECT_TRUE(entry->required);
    EXPECT_TRUE(entry->multiple);
    EXPECT_TRUE(entry->positional);
    // The synopses agree with the parser's for every shape.
    const auto rendered = usage_texts(root);
    // The key is the command path below the root, joined by a space, while the text starts with
    // the program's name. The dots mark an argument that takes several values.
    EXPECT_EQ(rendered.at("zone create"), "corvalctl zone create [OPTIONS] NAME LABELS...");
    // The brackets show a name that may be left out. --test is covered by [OPTIONS], so the
    // synopsis does not say that one of the two is needed.
    EXPECT_EQ(rendered.at("run"), "corvalctl run [OPTIONS] [NAME]");
    // Compares the synopsis made for one command with the one made from the whole tree. Only
    // top-level commands are visited, so nested ones such as "agents summary" are not compared
    // here.
    for (const auto& c : root.subs) {
        EXPECT_EQ(usage_text(c.name, c), rendered.at(c.name)) << c.name;
    }
}

}  // namespace
}  // namespace cv::commands
