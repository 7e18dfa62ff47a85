// `suite`: list and show suites, run one (or tests named with --test) and follow the run, list,
// show and cancel runs. The grammar, the command records and the handlers; what `suite run` sends,
// how it follows a run and what it keeps of it.
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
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

// The arguments of `suite run`, as the grammar guarantees them: a name or tests (never both), at
// most one source, retries 0..2, max_parallel >= 1, evidence "trace" or "always".
struct SuiteRunArgs {
    std::optional<std::string> name;
    std::vector<std::string> tests;
    std::optional<std::int64_t> revision;
    std::optional<std::string> change_set;
    bool files = false;
    std::optional<std::string> runner;
    std::optional<std::string> label;
    std::optional<std::string> idempotency_key;
    std::optional<std::string> queue_timeout;
    std::optional<std::string> timeout;
    bool cancel_on_timeout = false;
    std::optional<std::filesystem::path> junit;
    std::optional<std::filesystem::path> report;
    std::optional<std::filesystem::path> out;
    std::optional<std::string> environment;
    std::vector<std::string> params;
    std::optional<std::uint8_t> retries;
    std::optional<std::uint32_t> max_parallel;
    bool fail_fast = false;
    bool no_fail_fast = false;
    std::optional<std::string> evidence;
};

namespace suite_cmd {
struct List {};
struct Show {
    std::string name;
};
struct Runs {
    std::optional<std::string> suite;
    std::optional<std::string> state;
    std::optional<std::string> result;
    std::optional<std::string> label;
    std::optional<std::string> environment;
};
struct RunShow {
    std::string id;
    std::optional<std::filesystem::path> junit;
    std::optional<std::filesystem::path> report;
    std::optional<std::filesystem::path> evidence;
};
struct Cancel {
    std::string id;
};
}  // namespace suite_cmd

using SuiteCommand = std::variant<suite_cmd::List, suite_cmd::Show, SuiteRunArgs, suite_cmd::Runs,
                                  suite_cmd::RunShow, suite_cmd::Cancel>;

// The commands of `suite`.
inline constexpr CommandRow kSuiteCommands[] = {
    {"list", Effect::remote_read, "Suites of the head revision with their test patterns"},
    {"show", Effect::remote_read, "A suite with the tests it resolves to and its latest runs"},
    {"run", Effect::remote_run, "Run a suite, or tests named with --test, once; waits and prints each case"},
    {"runs", Effect::remote_read, "Suite runs, newest first"},
    {"run-show", Effect::remote_read,
     "A suite run with its cases, tries and the comparison with the previous run; --junit writes its JUnit "
     "XML, --report its HTML audit report, --evidence the evidence of failed tries"},
    {"cancel", Effect::remote_run, "Cancel a suite run: queued cases at once, claimed ones by their runners"},
};

void suite_command_augment(CommandSpec& cmd);
void suite_run_args_augment(CommandSpec& run);
SuiteCommand suite_command_from_matches(const Matches& matches);
SuiteRunArgs suite_run_args_from_matches(const Matches& matches);

int run_suite(CommandContext& ctx, SuiteCommand command);
int run_suite(CommandContext& ctx, const Matches& matches);

}  // namespace cv::commands
