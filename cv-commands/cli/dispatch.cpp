#include "cv-commands/cli/dispatch.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/api/error.hpp"
#include "cv-commands/cli/exit_status.hpp"
#include "cv-commands/cli/root.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/diagnostic.hpp"

namespace cv::commands {

int dispatch(const Cli& cli, CommandContext& ctx) {
    const std::string command = cli.matches.path.empty() ? std::string() : cli.matches.path.front();
    if (const TopCommand* top = find_top_command(command)) return top->handler(ctx, cli.matches);
    // The grammar accepts only the commands of the table; anything else is a fault of the program.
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
