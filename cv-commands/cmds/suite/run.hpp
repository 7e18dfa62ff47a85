// What `suite run` does besides parsing: the request body, the changed files of --files, the follow
// loop's wait and statuses, and the reports and evidence a run leaves (shared with `suite run-show`).
#pragma once

#include <chrono>
#include <cstdint>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/cmds/suite/commands.hpp"

namespace cv::commands {

// ---- suite run ----

// The statuses of `suite run`.
inline constexpr int kSuitePassed = 0;
inline constexpr int kSuiteFailed = 4;
inline constexpr int kSuiteOtherResult = 5;
inline constexpr int kSuiteCancelled = 6;
inline constexpr int kSuiteNoResult = 7;
inline constexpr int kSuiteInterrupted = 130;

// The status of a finished run from its `result`: "passed" 0, "failed" 4, "cancelled" 6, any other
// string 5, absent or not a string 7.
int suite_run_exit_status(const Record& run);

// `--timeout` as a duration; the usage error "--timeout {value quoted}: {parser message}".
std::chrono::nanoseconds parse_timeout_arg(std::string_view option, std::string_view text);

// The `wait` of one poll in whole seconds: 5 live or 60 otherwise, no more than what remains of the
// deadline (when there is one), truncated, at least 1.
std::int64_t poll_wait_seconds(bool live, std::optional<std::chrono::nanoseconds> remaining);

// The request body of the run without its `source` (name or tests, the optional texts, params,
// numbers and flags). Bad --param items are usage errors.
nlohmann::json suite_run_body(const SuiteRunArgs& args);
// The change set as sent: every leading "CS-" removed.
std::string change_set_value(std::string_view text);

// The handler of `suite run`: its exit status, or the error that ended it.
int run_suite_run(CommandContext& ctx, const SuiteRunArgs& args);

// The changed Test, TestModule, Suite and Environment files of the working copy (with the Secrets
// the changed Tests and Environments name) that `--files` sends, at most 100, in path order; the
// deletion notes go to standard error.
struct ChangedTestFiles {
    std::int64_t base_revision = 0;
    nlohmann::json files;  // [{"path", "content"}]
};
inline constexpr std::size_t kMaxRunFiles = 100;
ChangedTestFiles select_changed_test_files(const CommandContext& ctx);

// ---- reports ----

// The files a suite run's reports wrote, resolved against the working directory.
struct ReportDownloads {
    std::optional<std::filesystem::path> junit_file;
    std::optional<std::filesystem::path> report_file;
    std::vector<std::filesystem::path> evidence_files;
};

// One test run whose evidence is kept: the folder below the evidence directory (one component made
// from the case's test), the "try-{n}" label when the case failed more than once, the test run.
struct EvidenceItem {
    std::string test;
    std::optional<std::string> label;
    std::string test_run;
    bool operator==(const EvidenceItem&) const = default;
};
std::vector<EvidenceItem> evidence_download_items(const Record& run);

// The case's `test` as one folder name (`server_chosen_name`): "/", "\", ":" and control characters
// become "_", a name beginning with "." gets a "_" first; "", "." or ".." becomes "case".
std::string evidence_folder_name(std::string_view test);

// Downloads the evidence of each item of `evidence_download_items` into dir/test[/try-n]: the test
// run's record, then its evidence files. The files written, in order.
std::vector<std::filesystem::path> download_run_evidence(const CommandContext& ctx, const Record& run,
                                                         const std::filesystem::path& dir);

// Writes the JUnit XML, the report and the evidence of the failed attempts, as far as each was asked
// for, in that order.
ReportDownloads download_suite_reports(const CommandContext& ctx, const Record& run,
                                       const std::optional<std::filesystem::path>& junit,
                                       const std::optional<std::filesystem::path>& report,
                                       const std::optional<std::filesystem::path>& evidence_dir);

// The end of `suite run`: the run with the written paths in json mode (and the summary on standard
// error), else the tries table (unless live), excluded lines, "wrote" lines, comparison and summary.
void write_suite_run_outputs(const CommandContext& ctx, const Record& run, bool live,
                             const ReportDownloads& written);

// Prints the run with "junit_file", "report_file" and "evidence_files" set for what was written.
void print_run_with_written_files(const CommandContext& ctx, const Record& run,
                                  const ReportDownloads& written);
// "wrote {}\n" per written file: JUnit, report, then evidence.
std::string wrote_lines(const ReportDownloads& written);

// [{"path": ..., "content": ...}] per entry, in path order.
nlohmann::json serialize_map_rows(const std::map<std::string, std::string>& files);

// [{"path", "content"}] per file, in path order.
nlohmann::json changed_file_bodies(const std::map<std::string, std::string>& files);

}  // namespace cv::commands
