#include "cv-commands/views/test.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/json_util.hpp"
#include "cv-commands/output.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/suite_rows.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

constexpr Column kRunColumns[] = {{"RUN", "id"},        {"MONITOR", "monitor"}, {"SUITE RUN", "suite_run"},
                                  {"RUNNER", "runner"}, {"RESULT", "result"},   {"STARTED", "started_at"}};

std::int64_t i64_or_zero(const json& value) {
    return core::json_as_i64(value).value_or(0);
}

}  // namespace

std::string render_test_history(std::string_view name, const json& reply, std::uint16_t days) {
    const json& items = json_member(reply, "items");
    if (!items.is_array() || items.empty())
        return fmt::format("{}: no kept runs in the last {} days\n", name, days);
    std::string text;
    for (const json& item : items) {
        const std::string* env = json_string_member(item, "environment");
        const std::string label = env != nullptr ? "environment " + *env : std::string("no environment");
        std::string flaky;
        const std::int64_t final_cases = i64_or_zero(json_member(item, "final_cases"));
        if (final_cases != 0) {
            const std::int64_t flaky_cases = i64_or_zero(json_member(item, "flaky_cases"));
            flaky = fmt::format("; flaky {} of {} suite run case(s) ({:.0f}%)", flaky_cases, final_cases,
                                static_cast<double>(flaky_cases) * 100.0 / static_cast<double>(final_cases));
        }
        text += fmt::format("{}: {} run(s), {} passed, {} failed, {} error{}\n", label,
                            i64_or_zero(json_member(item, "runs")), i64_or_zero(json_member(item, "passed")),
                            i64_or_zero(json_member(item, "failed")), i64_or_zero(json_member(item, "error")),
                            flaky);
        append_indented(render_table({"DAY", "PASSED", "FAILED", "ERROR", "P50", "P95"},
                                     rows_of(json_member(item, "days"), test_day_row)),
                        text);
        text += '\n';
    }
    text += fmt::format("kept runs of the last {} days only (durations of passed runs)\n", days);
    return text;
}

void print_environment_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},         {"OWNER", "owner"},
                                          {"SELECTOR", "selector"}, {"VALUES", "value_names"},
                                          {"SUITES", "suites"},     {"MONITORS", "monitors"}};
    print_items_table(ctx, reply, kColumns);
}

void print_test_list(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"OWNER", "owner"},
                                          {"TARGET", "target"},
                                          {"TIMEOUT", "timeout"},
                                          {"MONITORS", "monitors"}};
    print_items_table(ctx, reply, kColumns);
}

void print_test_detail(const CommandContext& ctx, const json& reply) {
    static constexpr Column kMonitors[] = {{"MONITOR", "name"},
                                           {"INTERVAL", "interval"},
                                           {"RUNNERS", "/runners/total"},
                                           {"FAILED", "/runners/failed"},
                                           {"LAST RUN", "last_run_at"}};
    print_view(ctx, reply, [&] {
        const std::array<DetailLine, 6> lines{
            {{"name", json_field_text(reply, "name")},
             {"owner", json_field_text(reply, "owner")},
             {"path", json_field_text(reply, "path")},
             {"target", json_field_text(reply, "target")},
             {"timeout", json_field_text(reply, "timeout")},
             {"selector", json_value_text(json_member(reply, "selector"))}}};
        std::string text = render_fields(lines);
        const json& monitors = json_member(reply, "monitor_summaries");
        if (monitors.is_array() && !monitors.empty()) text += "\n" + render_json_table(monitors, kMonitors);
        const json& runs = json_member(reply, "recent_runs");
        if (runs.is_array() && !runs.empty()) text += "\n" + render_json_table(runs, kRunColumns);
        return text;
    });
}

void print_test_runs(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"RUN", "id"},        {"MONITOR", "monitor"},    {"SUITE RUN", "suite_run"}, {"RUNNER", "runner"},
        {"RESULT", "result"}, {"STARTED", "started_at"}, {"MS", "duration_ms"},      {"MESSAGE", "message"}};
    print_items_table(ctx, reply, kColumns);
}

void print_test_history(const CommandContext& ctx, const json& reply, std::string_view name,
                        std::uint16_t days) {
    print_view(ctx, reply, [&] { return render_test_history(name, reply, days); });
}

void print_explore_runners(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"RUNNER", "name"},           {"PAIRED", "paired"},          {"ONLINE", "online"},
        {"DESKTOP", "desktop"},       {"SESSIONS", "open_sessions"}, {"MAX", "sessions"},
        {"LAST SEEN", "last_seen_at"}};
    print_items_table(ctx, reply, kColumns);
}

void print_explore_sessions(const CommandContext& ctx, const json& reply) {
    static constexpr Column kColumns[] = {
        {"SESSION", "id"}, {"RUNNER", "/runner/name"}, {"START URL", "start_url"}, {"UNTIL", "expires_at"}};
    print_items_table(ctx, reply, kColumns);
}

void print_lend_instructions(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format(
            "Run on the computer to lend (until {}; the code works once):\n\n  {}\n\n"
            "It serves your exploration sessions until stopped with Ctrl-C.\n",
            json_field_text(reply, "expires_at"), json_field_text(reply, "command"));
    });
}

void print_suite_detail(const CommandContext& ctx, const json& reply) {
    print_view(ctx, reply, [&] {
        return fmt::format("{}\n{}\n", render_case_tries_table(reply), suite_run_summary(reply));
    });
}

void print_suite_run_started(const CommandContext& ctx, const json& reply, std::string_view run_id) {
    print_view(ctx, reply, [&] {
        const std::array<DetailLine, 3> lines{{{"run", json_field_text(reply, "id")},
                                               {"state", json_field_text(reply, "state")},
                                               {"cases", json_field_text(reply, "/counts/cases")}}};
        return render_fields(lines) + fmt::format("\ncorvalctl suite run-show {}\n", run_id);
    });
}

}  // namespace cv::commands
