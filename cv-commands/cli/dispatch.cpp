#include "cv-commands/cli/dispatch.hpp"

#include <array>
#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/api/error.hpp"
#include "cv-commands/cli/exit_status.hpp"
#include "cv-commands/cli/registry.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/changeset/commands.hpp"
#include "cv-commands/cmds/connection/commands.hpp"
#include "cv-commands/cmds/connection/connector.hpp"
#include "cv-commands/cmds/connection/targets.hpp"
#include "cv-commands/cmds/delivery/rollout.hpp"
#include "cv-commands/cmds/delivery/secret.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/cmds/fleet/usage.hpp"
#include "cv-commands/cmds/spec/preview.hpp"
#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/cmds/suite/commands.hpp"
#include "cv-commands/cmds/suite/environment.hpp"
#include "cv-commands/cmds/suite/monitor.hpp"
#include "cv-commands/cmds/suite/runner.hpp"
#include "cv-commands/cmds/test/commands.hpp"
#include "cv-commands/cmds/tools/commands.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/diagnostic.hpp"

namespace cv::commands {
namespace {

int run_builtin(CommandContext&, const Matches&) {
    throw UsageError("login and context are commands of corvalctl itself");
}

constexpr std::array<DispatchArm, 51> kArms{{
    {"login", run_builtin},
    {"context", run_builtin},
    {"commands", run_commands},
    {"spec", run_spec_command},
    {"status", run_status_command},
    {"diff", run_diff_command},
    {"log", run_log_command},
    {"restore", run_restore_command},
    {"rebase", run_rebase_command},
    {"validate", run_validate_command},
    {"render", run_render_command},
    {"explain", run_explain_command},
    {"impact", run_impact_command},
    {"changeset", run_changeset},
    {"hosts", run_hosts},
    {"host", run_host},
    {"agents", run_agents},
    {"agent", run_agent},
    {"placements", run_placements},
    {"inventory", run_inventory},
    {"targets", run_targets},
    {"releases", run_releases},
    {"rollout", run_rollout},
    {"pin", run_pin},
    {"secret", run_secret},
    {"test", run_test},
    {"suite", run_suite},
    {"monitor", run_monitor},
    {"environment", run_environment},
    {"runner", run_runner},
    {"usage", run_usage},
    {"telegraf-parse", run_telegraf_parse_command},
    {"vector-vrl", run_vector_vrl_command},
    {"mib", run_mib_command},
    {"import", run_import_command},
    {"catalog", run_catalog_command},
    {"user", run_user},
    {"team", run_team},
    {"role-binding", run_role_binding},
    {"connection", run_connection},
    {"connector", run_connector},
    {"service-account", run_service_account},
    {"token", run_token},
    {"mcp-grant", run_mcp_grant},
    {"enrollment-token", run_enrollment_token},
    {"trust-anchor", run_trust_anchor},
    {"zone", run_zone},
    {"audit", run_audit},
    {"assistant", run_assistant},
    {"tenant", run_tenant},
    {"platform", run_platform},
}};

}  // namespace

std::span<const DispatchArm> dispatch_arms() noexcept {
    return kArms;
}

int dispatch(const Cli& cli, CommandContext& ctx) {
    const std::string command = cli.matches.path.empty() ? std::string() : cli.matches.path.front();
    for (const DispatchArm& arm : kArms) {
        if (arm.command != command) continue;
        if (arm.handler == nullptr) throw Error(command + ": not available in this build");
        return arm.handler(ctx, cli.matches);
    }
    // The grammar accepts only the commands above; anything else is a fault of the program.
    throw Error("unknown command " + cv::quoted(command));
}

int report_failure(const Error& error, CommandContext& ctx) noexcept {
    const int status = exit_code_for(error);
    // Standard output's reader has gone on purpose (`| head -1`): the run ends without a report.
    if (find_error<OutputClosed>(error)) return status;
    // Error texts may carry what a server or a plug-in module wrote: on a terminal, the console's
    // error writer shows their control characters as escapes, never obeys them.
    const auto report_line = [&](const std::string& line) { write_error_line(ctx, line); };
    try {
        if (const ApiError* api = find_error<ApiError>(error)) {
            if (ctx.output == OutputFormat::json) {
                try {
                    print_json_response(ctx, api->body());
                } catch (...) {
                    // The report on standard error follows all the same.
                }
            }
            report_line("error: " + api_error_message(*api));
            // A diagnostic is server text from end to end: on a terminal it keeps to its line.
            const CellForm form = error_cell_form(ctx);
            for (const Diagnostic& d : api->diagnostics())
                report_line("  " + cell_text(diagnostic_line(d), form));
        } else {
            report_line("error: " + error.full_text());
        }
    } catch (...) {
        // Building the report failed (memory): the status stands.
    }
    return status;
}

int run_command(const Cli& cli, CommandContext& ctx) {
    if (ctx.output != OutputFormat::json) ctx.output = cli.global.output;
    if (!ctx.no_wait) ctx.no_wait = cli.global.no_wait;
    try {
        return dispatch(cli, ctx);
    } catch (...) {
        return report_failure(*current_error(), ctx);
    }
}

}  // namespace cv::commands
