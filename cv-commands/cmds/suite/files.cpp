// The working copy's changed files that `suite run --files` sends: Tests, TestModules, Suites and
// Environments changed against the base copy, and the Secrets the changed Tests and Environments name.
#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-commands/cmds/suite/run.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/rules/parameters.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Picks the files for a run in two passes, because the walk can meet a Secret before the file that
// names it. The first pass sorts changed files by their checked kind, gathers the secret names
// that Tests and Environments refer to, and sets changed Secrets aside; the second adds the
// Secrets that were named. These path prefixes decide only where no kind is known: for deletions
// and for files that fail the check.
constexpr std::string_view kWatched[] = {"tests/", "test-modules/", "suites/", "environments/"};

bool is_watched(std::string_view path) {
    for (std::string_view prefix : kWatched) {
        if (path.starts_with(prefix)) return true;
    }
    return false;
}

// The content pointer refers to a text inside the overlay, so a candidate is usable only while
// that overlay lives unchanged.
struct SecretCandidate {
    std::string name;
    std::string path;
    const std::string* content;
};

}  // namespace

ChangedTestFiles select_changed_test_files(const CommandContext& ctx) {
    const WorkingCopy wc = require_working_copy(ctx.cwd, Settle::yes, &ctx.said_once);
    const Overlay overlay = working_copy_changes(wc);

    std::map<std::string, std::string> selected;
    std::vector<std::string> deleted;
    std::set<std::string> referenced;
    std::vector<SecretCandidate> secrets;
    for (const auto& [path, text] : overlay) {
        if (!text) {
            // A deletion outside the watched folders, such as that of a Secret kept elsewhere, is
            // passed over without a note.
            if (is_watched(path)) deleted.push_back(path);
            continue;
        }
        auto checked = spec::check_spec_file(path, *text);
        const auto* file = std::get_if<spec::CheckedSpecFile>(&checked);
        // Without a parsed object no references can be gathered, so a changed Secret that only a
        // broken file names is not sent.
        if (file == nullptr) {
            // The server judges a broken file that a run would use.
            if (is_watched(path)) selected.emplace(path, *text);
            continue;
        }
        const spec::KindSpec& object = file->object.spec;
        if (const auto* test = std::get_if<spec::Test>(&object)) {
            for (const auto& [name, secret] : test->secrets) {
                if (secret.secret_ref) referenced.insert(*secret.secret_ref);
            }
        } else if (const auto* environment = std::get_if<spec::Environment>(&object)) {
            for (const auto& [name, value] : environment->values) {
                if (auto ref = spec::secret_ref_of(value)) referenced.insert(std::move(*ref));
            }
        } else if (std::holds_alternative<spec::Secret>(object)) {
            secrets.push_back({file->object.metadata.name, path, &*text});
            continue;
        } else if (!std::holds_alternative<spec::TestModule>(object) &&
                   !std::holds_alternative<spec::Suite>(object)) {
            // A well-formed file of another kind is left out even when it lies in a watched
            // folder: its kind counts, not its path.
            continue;
        }
        selected.emplace(path, *text);
    }
    for (const SecretCandidate& s : secrets) {
        // The match is on the metadata name, not the path. If Secrets a and b both changed and a
        // changed Test names only a, then a is sent and b stays out.
        if (referenced.contains(s.name)) selected.emplace(s.path, *s.content);
    }
    if (selected.empty()) {
        throw UsageError(
            "--files: no Test, TestModule, Suite or Environment file changed in the working copy (corvalctl "
            "status)");
    }
    // The count includes the Secrets added above; exactly kMaxRunFiles files still pass.
    if (selected.size() > kMaxRunFiles) {
        throw UsageError(
            fmt::format("--files: {} changed files; a run takes at most {}", selected.size(), kMaxRunFiles));
    }
    // The notes come after both checks, so a refused selection prints only its error.
    for (const std::string& path : deleted) {
        write_error_line(ctx,
                         fmt::format("note: {} is deleted in the working copy; deletions are not sent, the "
                                     "head revision's file stays",
                                     path));
    }
    return {wc.base.revision, changed_file_bodies(selected)};
}

json serialize_map_rows(const std::map<std::string, std::string>& files) {
    // Starting from an explicit array makes an empty map serialize as [] rather than null; the
    // rows follow the map's path order.
    json out = json::array();
    for (const auto& [path, text] : files) out.push_back(json{{"path", path}, {"content", text}});
    return out;
}

json changed_file_bodies(const std::map<std::string, std::string>& files) {
    return serialize_map_rows(files);
}

}  // namespace cv::commands
