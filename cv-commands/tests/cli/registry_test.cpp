// The command registry: the effect table against the grammar, the assistant rule, and the catalog.
#include "cv-commands/cli/registry.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <map>
#include <nlohmann/json.hpp>
#include <set>
#include <string>
#include <vector>

#include "cv-commands/cli/root.hpp"
#include "cv-commands/output/print.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands {
namespace {

using cv::testing::StringWriter;

TEST(EffectTable, RowsByClassAndUniquePaths) {
    std::map<Effect, int> counts;
    std::set<std::string_view> paths;
    for (const auto& row : effects()) {
        ++counts[row.effect];
        // insert reports false for a path already in the set, so a second row for one command
        // fails here with its path.
        EXPECT_TRUE(paths.insert(row.path).second) << row.path;
    }
    // The classes add up to the whole table: 7 + 11 + 81 + 3 + 9 + 72 = 183. A new command
    // therefore changes the total, the count of its class and the sizes checked in the tests
    // further down.
    EXPECT_EQ(effects().size(), 183u);
    EXPECT_EQ(counts[Effect::local_read], 7);
    EXPECT_EQ(counts[Effect::local_stage], 11);
    EXPECT_EQ(counts[Effect::remote_read], 81);
    EXPECT_EQ(counts[Effect::remote_stage], 3);
    EXPECT_EQ(counts[Effect::remote_run], 9);
    EXPECT_EQ(counts[Effect::remote_write], 72);
    EXPECT_EQ(effect_name(Effect::local_read), "local-read");
    EXPECT_EQ(effect_name(Effect::remote_write), "remote-write");
    // Lookup takes the whole path as written: the prefix of a longer path finds nothing, and
    // neither does a different case.
    EXPECT_EQ(find_effect("agent diagnostics request"), Effect::remote_write);
    EXPECT_FALSE(find_effect("agent diagnostics").has_value());
    EXPECT_FALSE(find_effect("Agent show").has_value());
}

// This ties the effect table to the grammar: comparing the two lists in order catches a missing
// row, an extra one and one in the wrong place.
TEST(EffectTable, WalkOfTheGrammarHasTheSamePathsInItsOrder) {
    const CommandSpec root = build_cli_command();
    std::vector<RunnableCommand> runnable;
    collect_runnable_commands("", root, runnable);
    std::vector<std::string> walked;
    for (const auto& r : runnable) walked.push_back(r.path);
    std::vector<std::string> table;
    for (const auto& row : effects()) table.push_back(row.path);
    EXPECT_EQ(walked, table);
    EXPECT_EQ(runnable.size(), 183u);
}

TEST(EffectTable, WalkOrderAndWhatIsNotListed) {
    // A grammar with generated-looking help commands and nested groups.
    CommandSpec root;
    CommandSpec a;
    a.name = "a";
    a.subcommand_required = true;
    CommandSpec b;
    b.name = "b";
    b.subcommand_required = true;
    CommandSpec leaf;
    leaf.name = "leaf";
    CommandSpec help;
    help.name = "help";
    b.subs = {leaf, help};
    a.subs = {b, leaf, help};
    CommandSpec opt;
    opt.name = "opt";  // subcommands optional: listed, then its children
    opt.subs = {leaf, help};
    CommandSpec only_help;
    only_help.name = "solo";  // required, but its only subcommand is a help command
    // With help left out, solo has nothing below it to run, so it is listed itself although it
    // asks for a subcommand.
    only_help.subcommand_required = true;
    only_help.subs = {help};
    root.subs = {a, opt, only_help, help};
    std::vector<RunnableCommand> runnable;
    collect_runnable_commands("", root, runnable);
    std::vector<std::string> paths;
    for (const auto& r : runnable) paths.push_back(r.path);
    // Traced: a and b need a subcommand, so only their leaves are listed, depth first, with b's
    // leaf ahead of a's own. opt can run alone, so it comes before its leaf. The help commands are
    // left out at each level.
    EXPECT_EQ(paths, (std::vector<std::string>{"a b leaf", "a leaf", "opt", "opt leaf", "solo"}));
}

TEST(Catalog, EntriesInGrammarOrder) {
    const auto entries = catalog_entries(build_cli_command());
    ASSERT_EQ(entries.size(), 183u);
    // These positions are relied on again in JsonShape, which takes login, context use and
    // commands by the indexes 0, 2 and 3.
    EXPECT_EQ(entries[0].name, "login");
    EXPECT_EQ(entries[0].effect, Effect::remote_read);
    EXPECT_EQ(entries[1].name, "context list");
    EXPECT_EQ(entries[1].effect, Effect::local_read);
    EXPECT_EQ(entries[2].name, "context use");
    EXPECT_EQ(entries[2].effect, Effect::local_stage);
    EXPECT_EQ(entries[3].name, "commands");
    EXPECT_EQ(entries[3].effect, Effect::local_read);
    EXPECT_EQ(entries[0].about, "Store a context (server and API token) and make it current");
    // Gives end() for a name that has no entry, which the checks below use both ways.
    auto find = [&](std::string_view name) {
        return std::find_if(entries.begin(), entries.end(),
                            [&](const CommandEntry& e) { return e.name == name; });
    };
    // These names have no entry of their own: "context" leads to "context list" and "context use"
    // but is not listed itself. "agents" below is both an entry and the start of "agents summary".
    for (const char* gone :
         {"rollout", "agent", "agent diagnostics", "test explore", "platform tenant", "context"}) {
        EXPECT_EQ(find(gone), entries.end()) << gone;
    }
    const auto agents = find("agents");
    ASSERT_NE(agents, entries.end());
    EXPECT_EQ((agents + 1)->name, "agents summary");
    EXPECT_EQ((agents + 2)->name, "agents pipelines");
    for (const auto& e : entries) {
        EXPECT_NE(e.name, "help");
        EXPECT_FALSE(e.name.ends_with(" help")) << e.name;
        EXPECT_TRUE(e.usage.starts_with("corvalctl " + e.name)) << e.usage;
        EXPECT_EQ(e.usage.find("Usage"), std::string::npos) << e.usage;
        for (const auto& a : e.args) {
            // The global options are listed once in global_args, so they must not be repeated
            // under a command.
            EXPECT_NE(a.name, "output");
            EXPECT_NE(a.name, "no_wait");
            EXPECT_NE(a.name, "context");
            EXPECT_NE(a.long_name, "help");
            // The root's version flag is never a command's argument; a command's own --version
            // (`render`, the `agents` filter) takes a value.
            if (a.long_name == "version") {
                EXPECT_TRUE(a.takes_value) << e.name;
            }
        }
    }
    EXPECT_EQ(find("context use")->usage, "corvalctl context use [OPTIONS] NAME");
    EXPECT_EQ(find("tenant show")->about, "Limits and usage");
}

TEST(Catalog, AssistantRule) {
    const CommandSpec root = build_cli_command();
    const auto all = catalog_entries(root);
    const auto offered = catalog_entries(root, true);
    // Of the 183 commands, 72 write remotely and are refused by their effect, and four more by
    // their path: login, commands, context use and context list. 183 - 72 - 4 = 107.
    EXPECT_EQ(offered.size(), 107u);
    std::vector<std::string> expected;
    for (const auto& e : all) {
        // The offered list must equal the full one filtered by the assistant mark, so the mark and
        // the filter cannot drift apart.
        if (e.assistant) expected.push_back(e.name);
    }
    std::vector<std::string> got;
    for (const auto& e : offered) {
        got.push_back(e.name);
        EXPECT_TRUE(e.assistant);
        EXPECT_NE(e.effect, Effect::remote_write) << e.name;
    }
    EXPECT_EQ(got, expected);  // same order
    for (const char* path : {"login", "commands", "context use", "context list"}) {
        EXPECT_EQ(std::find(got.begin(), got.end(), path), got.end()) << path;
    }
    EXPECT_FALSE(offered_to_assistant("rollout start", Effect::remote_write));
    EXPECT_TRUE(offered_to_assistant("rollout list", Effect::remote_read));
    // "rollout list" with the same effect is offered, so this refusal comes from the path and not
    // from the effect.
    EXPECT_FALSE(offered_to_assistant("login", Effect::remote_read));
}

TEST(Catalog, ArgEntries) {
    ArgSpec hidden = make_option("secret", "secret", "S", "");
    hidden.hidden = true;
    // A hidden argument gives no entry, so the result has to be checked before it is read; the
    // calls below dereference it directly because their arguments are visible.
    EXPECT_FALSE(catalog_arg_entry(hidden).has_value());

    ArgSpec paths = make_positional("paths", "PATHS", "Only report diagnostics of these files", false);
    // append means that the argument may be given repeatedly, which the entry shows as multiple.
    paths.action = ArgAction::append;
    const ArgEntry p = *catalog_arg_entry(paths);
    EXPECT_TRUE(p.positional);
    EXPECT_FALSE(p.long_name.has_value());
    EXPECT_FALSE(p.short_name.has_value());
    EXPECT_TRUE(p.takes_value);
    EXPECT_TRUE(p.multiple);
    EXPECT_FALSE(p.default_value.has_value());
    // What an entry does not have is left out of its JSON rather than written as null: here long,
    // short, values and default.
    EXPECT_EQ(arg_entry_json(p), nlohmann::json::parse(R"({"name":"paths","positional":true,"required":false,
        "takes_value":true,"multiple":true,"help":"Only report diagnostics of these files"})"));

    const auto globals = global_options();
    ASSERT_EQ(globals.size(), 3u);
    EXPECT_EQ(arg_entry_json(*catalog_arg_entry(globals[0])), nlohmann::json::parse(R"({
        "name": "output", "long": "output", "short": "o", "positional": false, "required": false,
        "takes_value": true, "multiple": false, "values": ["table", "json"], "default": "table",
        "help": "Output format: tables for people, or the API response unchanged"})"));
    // A flag takes no value but still has a default, and it is the string "false", not a JSON
    // boolean.
    EXPECT_EQ(arg_entry_json(*catalog_arg_entry(globals[1])), nlohmann::json::parse(R"({
        "name": "no_wait", "long": "no-wait", "positional": false, "required": false,
        "takes_value": false, "multiple": false, "default": "false",
        "help": "Print the operation id instead of waiting for long operations"})"));
    EXPECT_EQ(arg_entry_json(*catalog_arg_entry(globals[2])), nlohmann::json::parse(R"({
        "name": "context", "long": "context", "positional": false, "required": false,
        "takes_value": true, "multiple": false, "help": "Context to use instead of the current one"})"));
}

TEST(Catalog, JsonShape) {
    const nlohmann::json full = command_catalog(false);
    const nlohmann::json assistant = command_catalog(true);
    EXPECT_EQ(full["program"], "corvalctl");
    // The assistant's catalog carries another program name as well as fewer commands; the global
    // options are the same in both.
    EXPECT_EQ(assistant["program"], "cv");
    EXPECT_EQ(full["version"], "1.0.0-rc.11");
    EXPECT_EQ(full["commands"].size(), 183u);
    EXPECT_EQ(assistant["commands"].size(), 107u);
    EXPECT_EQ(full["global_args"], assistant["global_args"]);
    EXPECT_EQ(full["global_args"].size(), 3u);
    std::vector<std::string> keys;
    for (const auto& [k, v] : full.items()) keys.push_back(k);
    // The JSON library iterates an object in key order, so the expected lists are alphabetical,
    // not in the order the fields were set.
    EXPECT_EQ(keys, (std::vector<std::string>{"commands", "global_args", "program", "version"}));
    for (const auto& c : assistant["commands"]) EXPECT_EQ(c["assistant"], true);
    const auto& login = full["commands"][0];
    keys.clear();
    for (const auto& [k, v] : login.items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"about", "args", "assistant", "effect", "name", "usage"}));
    EXPECT_EQ(login["effect"], "remote-read");
    ASSERT_EQ(login["args"].size(), 3u);
    EXPECT_EQ(login["args"][0]["name"], "server");
    EXPECT_EQ(login["args"][0]["required"], true);
    EXPECT_EQ(login["args"][2]["long"], "ca-cert");
    const auto& commands = full["commands"][3];
    EXPECT_EQ(commands["name"], "commands");
    ASSERT_EQ(commands["args"].size(), 2u);
    EXPECT_EQ(commands["args"][0]["default"], "false");
    EXPECT_EQ(commands["args"][1]["name"], "assistant");
    EXPECT_EQ(full["commands"][2]["args"][0], nlohmann::json::parse(R"({"name":"name","positional":true,
        "required":true,"takes_value":true,"multiple":false,"help":""})"));
}

struct CommandsRun {
    std::string out;
    std::string err;
    int status = -1;
};

// Runs the command without the parser: each flag is stored as the value "true" under its name. r
// is declared before ctx so that its strings outlive the writers built on them.
CommandsRun run_with(std::vector<std::string> flags) {
    CommandsRun r;
    CommandContext ctx;
    ctx.out = std::make_unique<StringWriter>(r.out);
    ctx.err = std::make_unique<StringWriter>(r.err);
    Matches m;
    m.path = {"commands"};
    for (const auto& f : flags) m.values[f] = {"true"};
    r.status = run_commands(ctx, m);
    return r;
}

// Splits text in which each line ends in a newline, the last one too: "a\nb\n" gives "a" and "b",
// with no empty line after them.
std::vector<std::string> lines_of(const std::string& text) {
    std::vector<std::string> lines;
    std::size_t at = 0;
    while (at < text.size()) {
        const auto nl = text.find('\n', at);
        lines.push_back(text.substr(at, nl - at));
        at = nl + 1;
    }
    return lines;
}

TEST(CommandsCommand, TableAndJson) {
    CommandsRun table = run_with({});
    EXPECT_EQ(table.status, 0);
    auto lines = lines_of(table.out);
    // One header line and 183 commands; the assistant's table below has the header and 107
    // commands, so 108 lines.
    ASSERT_EQ(lines.size(), 184u);
    EXPECT_TRUE(lines[0].starts_with("COMMAND ")) << lines[0];
    EXPECT_NE(lines[0].find("EFFECT"), std::string::npos);
    EXPECT_TRUE(lines[0].ends_with("PURPOSE"));
    EXPECT_TRUE(lines[1].starts_with("login ")) << lines[1];
    EXPECT_NE(lines[1].find("remote-read"), std::string::npos);
    EXPECT_TRUE(lines[2].starts_with("context list ")) << lines[2];
    EXPECT_NE(lines[2].find("local-read"), std::string::npos);
    EXPECT_TRUE(lines[3].starts_with("context use ")) << lines[3];
    EXPECT_NE(lines[3].find("local-stage"), std::string::npos);
    EXPECT_TRUE(table.err.empty());

    CommandsRun assistant = run_with({"assistant"});
    lines = lines_of(assistant.out);
    ASSERT_EQ(lines.size(), 108u);
    // The whole line is searched, so the phrase may not stand in a purpose text either.
    for (const auto& line : lines) EXPECT_EQ(line.find("remote-write"), std::string::npos) << line;

    CommandsRun json = run_with({"json"});
    EXPECT_EQ(json.status, 0);
    ASSERT_TRUE(json.out.ends_with("}\n"));
    EXPECT_EQ(nlohmann::json::parse(json.out), command_catalog(false));
    // The indent is two spaces, and "commands" leads because it sorts before the other keys.
    EXPECT_TRUE(json.out.starts_with("{\n  \"commands\": [\n"));

    CommandsRun both = run_with({"json", "assistant"});
    // The flags combine: json picks the form and assistant picks the catalog.
    EXPECT_EQ(nlohmann::json::parse(both.out)["program"], "cv");
}

// The listing is made from the command tables, not the grammar: it must say what the grammar's own
// walk says, row for row, and its compile-time layout must be the run-time one.
TEST(CommandsCommand, ListingFromTheTablesIsTheGrammarsWalk) {
    static constexpr std::string_view kHeaders[] = {"COMMAND", "EFFECT", "PURPOSE"};
    for (const bool assistant_only : {false, true}) {
        SCOPED_TRACE(assistant_only);
        std::vector<std::string_view> cells;
        const auto entries = catalog_entries(build_cli_command(), assistant_only);
        // The cells go in row by row, three to a row in the order of kHeaders. They are views, so
        // entries must stay alive until the table is rendered.
        for (const auto& e : entries) {
            cells.push_back(e.name);
            cells.push_back(effect_name(e.effect));
            cells.push_back(e.about);
        }
        const std::string walked = render_table(kHeaders, cells, 3, CellForm::bytes);
        // walked is the yardstick: both ways to get the listing must match it byte for byte.
        EXPECT_EQ(render_command_listing(assistant_only, CellForm::bytes), walked);
        EXPECT_EQ(command_listing(assistant_only), walked);
        // On a terminal the same text: no cell of the tables needs an escape or a second column.
        EXPECT_EQ(render_command_listing(assistant_only, CellForm::terminal), walked);
    }
}

}  // namespace
}  // namespace cv::commands

namespace cv::commands {
namespace {

TEST(CatalogArgs, GlobalOptionsListedOnceHiddenNever) {
    ArgSpec output = make_option("output", "output", "FORMAT", "output format");
    output.global = true;
    output.values = enum_values<OutputFormat>();
    ArgSpec secret = make_flag("debug", "debug", "");
    secret.hidden = true;
    ArgSpec kind = make_option("kind", "kind", "KIND", "agent kind");
    kind.values = enum_values<AgentKind>();
    // output is global, secret is hidden, and kind and name are neither: so the command's own list
    // has two entries, the global list has one, and secret is in neither.
    const ArgSpec args[] = {output, secret, kind, make_positional("name", "NAME", "", true)};
    const auto own = catalog_command_args(args);
    ASSERT_EQ(own.size(), 2u);
    EXPECT_EQ(own[0].name, "kind");
    EXPECT_EQ(own[0].values, (std::vector<std::string>{"telegraf", "elastic-agent", "corvalith-agent",
                                                       "vector", "logstash", "alloy"}));
    EXPECT_EQ(own[1].name, "name");
    const auto globals = catalog_global_args(args);
    ASSERT_EQ(globals.size(), 1u);
    EXPECT_EQ(globals[0].values, (std::vector<std::string>{"table", "json"}));
    // With nothing but global and hidden arguments the command's own list is empty.
    const ArgSpec only_globals[] = {output, secret};
    EXPECT_TRUE(catalog_command_args(only_globals).empty());
    // EnrollAgentKind has a list of its own: five values instead of the six above, and in another
    // order, so neither list can stand in for the other.
    EXPECT_EQ(enum_values<EnrollAgentKind>(),
              (std::vector<std::string>{"telegraf", "vector", "logstash", "alloy", "corvalith-agent"}));
}

}  // namespace
}  // namespace cv::commands
