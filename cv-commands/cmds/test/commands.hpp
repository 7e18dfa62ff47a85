// The `test` group: the server's tests with their runs, evidence and history, trial runs of a local
// Test file, the Chrome Recorder import, and the `test explore` sessions. Grammars, command records
// and handlers; the Test-file helpers they share are declared here too.
#pragma once

#include <cstdint>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <variant>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

// ---- test explore ----

namespace explore_cmd {
struct Start {
    std::optional<std::string> url;
    std::optional<std::string> app;
    std::optional<std::string> test;
    std::optional<std::string> environment;
    std::vector<std::string> params;
    std::vector<std::string> allow;
    std::optional<std::string> viewport;
    std::optional<std::string> runner;
    std::optional<std::string> screenshot;
};
struct Do {
    std::optional<std::string> script;
    std::optional<std::string> file;
    std::optional<std::string> screenshot;
    std::optional<std::string> session;
};
struct Snapshot {
    std::optional<std::string> screenshot;
    std::optional<std::string> session;
};
struct Stop {
    std::optional<std::string> session;
};
struct List {};
struct Runners {};
struct Pair {};
}  // namespace explore_cmd

using ExploreCommand =
    std::variant<explore_cmd::Start, explore_cmd::Do, explore_cmd::Snapshot, explore_cmd::Stop,
                 explore_cmd::List, explore_cmd::Runners, explore_cmd::Pair>;

void explore_command_augment(CommandSpec& cmd);
// The viewport of `--viewport WIDTHxHEIGHT` as {"width", "height"}: blanks around the numbers and
// an "X" are fine, each number is decimal with an optional "+" and fits 32 bits. Anything else is
// the usage error "--viewport {}: expected WIDTHxHEIGHT" with the text quoted.
nlohmann::json parse_viewport(std::string_view text);
// The record of the `explore` subcommand at depth 2 of the matches.
ExploreCommand explore_command_from_matches(const Matches& matches);

// ---- test ----

namespace test_cmd {
struct List {};
struct Show {
    std::string name;
};
struct Runs {
    std::string name;
    bool all = false;
};
struct RunShow {
    std::string run;
    std::optional<std::string> evidence;
};
struct History {
    std::string name;
    std::optional<std::string> environment;
    std::optional<std::uint16_t> days;
};
struct Try {
    std::string file;
    std::optional<std::string> out;
    std::optional<std::string> runner;
    std::optional<std::string> environment;
    std::vector<std::string> params;
};
struct ImportChrome {
    std::string name;
    std::string file;
    std::optional<std::string> owner;
    std::optional<std::string> selector;
    std::optional<std::string> interval;
};
}  // namespace test_cmd

using TestCommand = std::variant<test_cmd::List, test_cmd::Show, test_cmd::Runs, test_cmd::RunShow,
                                 test_cmd::History, test_cmd::Try, ExploreCommand, test_cmd::ImportChrome>;

// The commands of `test`.
inline constexpr CommandRow kTestCommands[] = {
    {"list", Effect::remote_read, "Tests with the monitors that run them"},
    {"show", Effect::remote_read, "A test with its monitors and latest runs"},
    {"runs", Effect::remote_read, "Failed runs of a test, by any monitor or on request"},
    {"run-show", Effect::remote_read, "A run; --evidence downloads its evidence"},
    {"history", Effect::remote_read,
     "A test's kept runs per environment: counts, flaky rate and daily durations"},
    {"try", Effect::remote_run, "Run a Test file once on an exploration runner"},
    {"explore start", Effect::remote_run, "Open a session at URL, or at a Test file's startUrl"},
    {"explore do", Effect::remote_run, "Run a script fragment against the session's page"},
    {"explore snapshot", Effect::remote_run, "The page without acting"},
    {"explore stop", Effect::remote_run, "End the session"},
    {"explore list", Effect::remote_read, "Your open sessions"},
    {"explore runners", Effect::remote_read, "Exploration runners you may use"},
    {"explore pair", Effect::remote_write,
     "A pairing code and the command that lends this computer as your exploration runner"},
    {"import-chrome", Effect::local_stage,
     "Convert a Chrome Recorder export into a Test file, and with --interval a Monitor file"},
};

void test_command_augment(CommandSpec& cmd);
// The record of the subcommand the matches chose; a missing or unknown subcommand, or a required
// value the matches lack, is a usage error with the parser's message.
TestCommand test_command_from_matches(const Matches& matches);

// The dispatch arm of `test`.
int run_test(CommandContext& ctx, const Matches& matches);
int run_test(CommandContext& ctx, TestCommand command);
int run_test_explore(CommandContext& ctx, ExploreCommand command);

// `test try` (try.cpp) and `test import-chrome` (import_chrome.cpp): the arguments each adds to its
// command, the reader of its record, and its run.
void test_try_augment(CommandSpec& cmd);
test_cmd::Try test_try_from_matches(const Matches& matches);
int run_test_try(CommandContext& ctx, const test_cmd::Try& c);
void test_import_chrome_augment(CommandSpec& cmd);
test_cmd::ImportChrome test_import_chrome_from_matches(const Matches& matches);
int run_test_import_chrome(CommandContext& ctx, const test_cmd::ImportChrome& c);

}  // namespace cv::commands
