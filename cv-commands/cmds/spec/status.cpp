// `status`: the working copy's changed files against its base, with the base revision and the
// change set. Local files only.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/collectors.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"

namespace cv::commands {

namespace {

// Compares the working copy with its base under a shared lock and prints one text line or JSON
// entry per change. run_status takes what it needs in one comparison, drops the lock, then merges
// the oversized files into the change map so that both output formats list them. The exit status
// comes from the oversized files alone, whatever syntax errors are found.
char change_letter(std::string_view kind) {
    return kind == "added" ? 'A' : kind == "deleted" ? 'D' : 'M';
}

// The change set and its state are each optional: revision 12 with change set 7 in state open
// gives "base r12, change set CS-7 (open when last submitted)", and without a state the text ends
// after CS-7.
std::string base_line(const BaseInfo& base, CellForm form) {
    std::string line = fmt::format("base r{}", base.revision);
    if (base.change_set) {
        line += fmt::format(", change set CS-{}", base.change_set->number);
        if (base.change_set->state) {
            line += fmt::format(" ({} when last submitted)", cell_text(*base.change_set->state, form));
        }
    }
    return line;
}

}  // namespace

void report_oversized_files(const CommandContext& ctx, const std::vector<OversizedSpecFile>& files) {
    for (const OversizedSpecFile& file : files)
        write_error_line(ctx, fmt::format("error: {}: {}", file.path, oversized_spec_file_text(file)));
}

int run_status(CommandContext& ctx) {
    LockedWorkingCopy held = require_working_copy_shared(ctx.cwd, &ctx.said_once);
    const WorkingCopy& wc = held.wc;
    WorkingCopyComparison compared = compare_working_copy(wc, true, held.lock.valid());
    held.lock.release();  // all is read: a writer need not wait while this prints
    // Mutable because the oversized files are added below, with an empty text rather than none: a
    // missing text stands for a deletion.
    Overlay& changes = compared.changes;
    const SpecFileMap& base = compared.base;
    const std::vector<OversizedSpecFile>& oversized = compared.oversized;
    // A file too large to read is a change all the same, listed in its place with its finding.
    for (const OversizedSpecFile& file : oversized) changes.emplace(file.path, std::string());
    const int status = oversized.empty() ? 0 : 1;

    if (ctx.output == OutputFormat::json) {
        print_json_response(
            ctx, nlohmann::json{
                     {"base_revision", core::json_int(wc.base.revision)},
                     {"change_set", wc.base.change_set ? change_set_ref_to_value(*wc.base.change_set)
                                                       : nlohmann::json(nullptr)},
                     {"files", status_json_entries(changes, base)},
                     {"root", lossy_utf8(wc.root.native())},
                 });
        // The findings go to standard error here, which keeps standard output pure JSON; the text
        // form carries them in its line suffixes instead.
        report_oversized_files(ctx, oversized);
        return status;
    }
    std::string out = base_line(wc.base, cell_form(ctx)) + "\n";
    if (changes.empty()) out += "no changes\n";
    // One cursor is enough only while oversized follows the path order of changes. With changes a,
    // b, c and b too large, a leaves the cursor alone, b takes the finding and moves it on, and c
    // is checked as usual.
    auto big = oversized.begin();
    for (const auto& [path, text] : changes) {
        std::string suffix;
        if (big != oversized.end() && big->path == path) {
            suffix = fmt::format("  ({})", oversized_spec_file_text(*big++));
        } else if (text) {
            // A modified file was checked already when it was compared with its base.
            std::optional<std::size_t> errors;
            if (const auto checked = compared.syntax_errors.find(path);
                checked != compared.syntax_errors.end()) {
                errors = checked->second;
            } else {
                // A file absent from syntax_errors is checked here; one that passes leaves errors
                // unset and so gets no suffix.
                const spec::SpecFileCheck check = spec::check_spec_file(path, *text);
                if (const auto* findings = std::get_if<std::vector<core::Diagnostic>>(&check))
                    errors = findings->size();
            }
            if (errors) suffix = fmt::format("  ({} syntax error(s))", *errors);
        }
        out += fmt::format("{} {}{}\n", change_letter(change_kind(base, path, text)), path, suffix);
    }
    write_output(ctx, out);
    return status;
}

int run_status_command(CommandContext& ctx, const Matches&) {
    grow_heap_for_working_copy();
    return run_status(ctx);
}

}  // namespace cv::commands
