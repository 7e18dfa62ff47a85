// What a suite run leaves behind: its JUnit XML, its HTML report and the evidence of its failed
// attempts, downloaded into files, and the closing output of `suite run`.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/suite/run.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/platform.hpp"
#include "cv-commands/views/suite/rows.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

// The report joined to the working directory, its parents made (by the platform's walk, which
// refuses a planted link before making anything), its body written over it as it arrives and put in
// place at once.
fs::path download_report(const CommandContext& ctx, const std::string& run_segment, std::string_view what,
                         const fs::path& path) {
    // An absolute path replaces the working directory in this join: with /work as the directory,
    // out/j.xml becomes /work/out/j.xml while /tmp/j.xml stays as it is.
    const fs::path resolved = ctx.cwd / path;
    // The folders and the staged file are made inside the callback, so api_get_into_file decides
    // when that happens.
    core::StagedFile file =
        api_get_into_file(*ctx.api, fmt::format("/api/v1/suite-runs/{}/{}", run_segment, what), [&] {
            if (resolved.has_parent_path()) open_folder_path(resolved.parent_path(), 0777);
            return ctx.platform.begin_replacing_file(resolved, 0666);
        });
    // Reached only when the download returned without throwing, so a transfer that threw is never
    // committed here.
    file.commit(core::Durability::synced);
    return resolved;
}

// The conversion is lossy, so the text is for messages and JSON; file operations keep using the
// path itself.
std::string path_text(const fs::path& path) {
    return lossy_utf8(path.native());
}

}  // namespace

std::string evidence_folder_name(std::string_view test) {
    return server_chosen_name(test).value_or("case");
}

std::vector<EvidenceItem> evidence_download_items(const Record& run) {
    std::vector<EvidenceItem> items;
    for (const Record c : run["cases"].elements()) {
        const auto test = c["test"].string();
        // A case whose `test` is absent or not text goes into the same "case" folder as one whose
        // name gives no usable folder name.
        const std::string folder = test ? evidence_folder_name(*test) : std::string("case");
        const std::vector<Record> attempts = case_attempt_values(c);
        const std::vector<AttemptRun> failed = failed_attempt_runs(attempts);
        for (const AttemptRun& a : failed) {
            std::optional<std::string> label;
            // The count is of failed attempts, not of all tries. A case that failed once and then
            // passed writes straight into its folder; one that failed tries 1 and 3 gets try-1 and
            // try-3, which keeps their files apart.
            if (failed.size() >= 2) label = fmt::format("try-{}", a.try_number);
            // The folder is copied, not moved, because further failed attempts of the same case
            // need it again.
            items.push_back({folder, std::move(label), a.test_run});
        }
    }
    return items;
}

std::vector<fs::path> download_run_evidence(const CommandContext& ctx, const Record& run,
                                            const fs::path& dir) {
    std::vector<fs::path> written;
    for (const EvidenceItem& item : evidence_download_items(run)) {
        const RecordDoc test_run =
            api_get_record(*ctx.api, "/api/v1/test-runs/" + encode_path_segment(item.test_run));
        // Folder "login" with label "try-2" gives "login/try-2"; without a label it is just
        // "login".
        const std::string folder = item.label ? item.test + "/" + *item.label : item.test;
        for (fs::path& p :
             download_evidence(ctx, item.test_run, test_run.root(), contained_path(dir, folder)))
            written.push_back(std::move(p));
    }
    return written;
}

ReportDownloads download_suite_reports(const CommandContext& ctx, const Record& run,
                                       const std::optional<fs::path>& junit,
                                       const std::optional<fs::path>& report,
                                       const std::optional<fs::path>& evidence_dir) {
    ReportDownloads out;
    // Encoded once here because download_report puts the segment into its URL as it stands.
    const std::string run_segment = encode_path_segment(json_field_text(run, "id"));
    if (junit) out.junit_file = download_report(ctx, run_segment, "junit", *junit);
    if (report) out.report_file = download_report(ctx, run_segment, "report", *report);
    // The evidence directory is joined to the working directory here, whereas download_report does
    // that join itself for the two single files.
    if (evidence_dir) out.evidence_files = download_run_evidence(ctx, run, ctx.cwd / *evidence_dir);
    return out;
}

void print_run_with_written_files(const CommandContext& ctx, const Record& run,
                                  const ReportDownloads& written) {
    // The values are finished JSON texts, not plain strings: paths are quoted and escaped by
    // path_json, and the evidence list is already an array text.
    std::vector<std::pair<std::string_view, std::string>> set;
    const auto path_json = [](const fs::path& p) {
        std::string text;
        append_json_string(path_text(p), text);
        return text;
    };
    if (written.junit_file) set.emplace_back("junit_file", path_json(*written.junit_file));
    if (written.report_file) set.emplace_back("report_file", path_json(*written.report_file));
    // With no evidence written the key is left out instead of holding an empty array, so a reader
    // of the JSON must expect it to be absent.
    if (!written.evidence_files.empty()) {
        std::vector<std::string> files;
        for (const fs::path& p : written.evidence_files) files.push_back(path_text(p));
        set.emplace_back("evidence_files", string_array_text(files));
    }
    // Stays empty when nothing was written or when object_text_with yields no text; the run is
    // then printed as it was received.
    std::optional<std::string> shown;
    if (!set.empty()) shown = object_text_with(run, set);
    if (!shown) {
        print_json_response(ctx, run);
        return;
    }
    // The extended text is parsed again so that it goes through the same print_json_response as an
    // unchanged run.
    RecordDoc doc;
    print_json_response(ctx, doc.parse(std::move(*shown)));
}

std::string wrote_lines(const ReportDownloads& written) {
    std::string text;
    auto wrote = [&](const fs::path& p) { text += "wrote " + path_text(p) + "\n"; };
    if (written.junit_file) wrote(*written.junit_file);
    if (written.report_file) wrote(*written.report_file);
    for (const fs::path& p : written.evidence_files) wrote(p);
    return text;
}

void write_suite_run_outputs(const CommandContext& ctx, const Record& run, bool live,
                             const ReportDownloads& written) {
    if (ctx.output == OutputFormat::json) {
        print_run_with_written_files(ctx, run, written);
        // The summary goes to standard error so that standard output holds only the JSON.
        write_error_line(ctx, suite_run_summary(run, error_cell_form(ctx)));
        return;
    }
    const CellForm form = cell_form(ctx);
    std::string text;
    // In live mode follow_suite_run has already shown the progress of the cases, so the table is
    // left out.
    if (!live) text += render_case_tries_table(run, form);
    text += excluded_lines_text(run, form);
    text += wrote_lines(written);
    if (auto comparison = suite_run_comparison_text(run, form)) text += *comparison + "\n";
    text += suite_run_summary(run, form) + "\n";
    // The parts are gathered into one text and written in a single call, in the order in which
    // they were appended.
    write_output(ctx, text);
}

}  // namespace cv::commands
