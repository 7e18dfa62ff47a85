/*
 * Checks a Suite: its environment and parameters, test names, matrix and exclusions, case rows,
 * schedule and notifications. check_suite_rules runs the parts in a fixed order, and they share
 * only the spec and the findings list. The one dependency is in the matrix: check_matrix must run
 * first, because its result decides whether check_matrix_exclude may expand the combinations.
 * Faults are gathered rather than stopping at the first, so one run can report many of them.
 */
#include <algorithm>
#include <limits>
#include <nlohmann/json.hpp>
#include <set>
#include <string>

#include "cv-core/cron.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/field_rules.hpp"
#include "cv-spec/rules/matrix.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/rules/rules_common.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::spec {

namespace {

// Also passed to expand_matrix as its limit, so the count check and the expansion agree on the
// same bound.
constexpr std::uint64_t kMaxCombinations = 32;
constexpr std::size_t kMaxCases = 64;
// Only message text. The test itself is is_param_identifier, so a change to that rule must be
// repeated here.
constexpr std::string_view kIdentifierForm = "([A-Za-z_$][A-Za-z0-9_$]*)";
constexpr std::string_view kScalarValues = "values must be strings, numbers, booleans or lists of them";

// 1 to 253 bytes of a-z, 0-9, ".", "-" and "*".
bool is_test_name_pattern(std::string_view text) noexcept {
    if (text.empty() || text.size() > 253) return false;
    return std::all_of(text.begin(), text.end(), [](char c) {
        return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '.' || c == '-' || c == '*';
    });
}

// Shared by the tests and quarantine lists, which take the same patterns.
std::string not_a_test_name(std::string_view entry) {
    return cv::quoted(entry) +
           " is not a test name (lowercase letters, digits, . and -, * for any run of them)";
}

// Not blank, at most 128 characters counted untrimmed, no control character.
bool is_printable_128(std::string_view text) noexcept {
    // Trimming serves only the blank test. The limit counts code points and not bytes, so 128
    // two-byte letters (256 bytes) still fit.
    return !trim_unicode(text).empty() && code_point_count(text) <= 128 && !has_control_char(text);
}

void check_scalars_and_tests(const Suite& spec, Findings& out) {
    if (spec.retries > 2) out.add("suite.retries", "retries is 0 to 2", "spec.retries");
    // Zero is reported, while leaving maxParallel out is allowed.
    if (spec.max_parallel && *spec.max_parallel == 0) {
        out.add("suite.max_parallel", "maxParallel is at least 1", "spec.maxParallel");
    }
    // Either source of tests is enough; an empty list is a fault only when there is no selector.
    if (spec.tests.empty() && !spec.test_selector) {
        out.add("suite.tests", "a suite names at least one test or sets testSelector", "spec.tests");
    }
    for (const std::string& entry : spec.tests) {
        if (!is_test_name_pattern(entry)) out.add("suite.test_name", not_a_test_name(entry), "spec.tests");
    }
    // Setup and teardown go through the object-name rule for Tests and not the pattern rule used
    // for the lists.
    if (spec.setup && !is_valid_object_name(SpecKind::Test, *spec.setup)) {
        out.add("suite.setup", "invalid setup test name " + cv::quoted(*spec.setup), "spec.setup");
    }
    if (spec.teardown && !is_valid_object_name(SpecKind::Test, *spec.teardown)) {
        out.add("suite.teardown", "invalid teardown test name " + cv::quoted(*spec.teardown),
                "spec.teardown");
    }
    for (const std::string& entry : spec.quarantine) {
        if (!is_test_name_pattern(entry))
            out.add("suite.quarantine", not_a_test_name(entry), "spec.quarantine");
    }
}

// Returns whether the matrix is valid and small enough to expand.
bool check_matrix(const Suite& spec, Findings& out) {
    // Faults clear this flag instead of returning, so all keys are looked at in one pass.
    bool valid = true;
    std::uint64_t count = 1;
    for (const auto& [key, values] : spec.matrix) {
        const std::string path = key_path("spec.matrix", key);
        if (!is_param_identifier(key)) {
            out.add(
                "suite.matrix",
                "matrix key " + cv::quoted(key) + " must be an identifier " + std::string(kIdentifierForm),
                path);
            valid = false;
        }
        if (values.empty()) {
            out.add("suite.matrix", "matrix." + key + ": list of values cannot be empty", path);
            valid = false;
            // Skipping the empty list also keeps n from being zero in the division below.
            continue;
        }
        for (const nlohmann::json& value : values) {
            if (!is_scalar_or_scalar_list(value)) {
                out.add("suite.matrix", "matrix." + key + ": " + std::string(kScalarValues), path);
                valid = false;
            }
        }
        const std::uint64_t n = values.size();
        // Multiplies but sticks at the largest value instead of wrapping, since a wrapped product
        // could come out small and pass the limit. Lists of 4, 3 and 3 values give 4, 12, then 36,
        // which is over 32.
        count = count > std::numeric_limits<std::uint64_t>::max() / n
                    ? std::numeric_limits<std::uint64_t>::max()
                    : count * n;
    }
    if (count > kMaxCombinations) {
        out.add("suite.matrix",
                "matrix produces " + std::to_string(count) + " combinations; at most " +
                    std::to_string(kMaxCombinations) + " are allowed",
                "spec.matrix");
        valid = false;
    }
    return valid;
}

void check_matrix_exclude(const Suite& spec, bool matrix_valid, Findings& out) {
    // Tracks the exclude entries only; the matrix has its own flag, and both must hold before
    // expanding.
    bool valid = true;
    for (std::size_t i = 0; i < spec.matrix_exclude.size(); ++i) {
        const JsonMap& entry = spec.matrix_exclude[i];
        const std::string path = key_path("spec.matrixExclude", i);
        const std::string index = std::to_string(i);
        if (entry.empty()) {
            out.add("suite.matrix_exclude", "matrixExclude entry cannot be empty", path);
            valid = false;
        }
        for (const auto& [key, value] : entry) {
            if (!is_param_identifier(key)) {
                out.add("suite.matrix_exclude",
                        "matrixExclude." + index + ": key " + cv::quoted(key) + " must be an identifier " +
                            std::string(kIdentifierForm),
                        path);
                valid = false;
            } else if (!spec.matrix.contains(key)) {
                // Reached only for a well-formed key, so a malformed one is not also reported as
                // missing from the matrix. The value is checked in either case.
                out.add("suite.matrix_exclude",
                        "matrixExclude." + index + ": key " + cv::quoted(key) + " is not in matrix", path);
                valid = false;
            }
            if (!is_scalar_or_scalar_list(value)) {
                out.add("suite.matrix_exclude",
                        "matrixExclude." + index + "." + key + ": " + std::string(kScalarValues), path);
                valid = false;
            }
        }
    }
    // Expansion needs a matrix known to be within the limit and well-formed entries; otherwise the
    // faults already reported stand alone.
    if (!(matrix_valid && valid)) return;
    std::vector<nlohmann::json> excludes;
    excludes.reserve(spec.matrix_exclude.size());
    for (const JsonMap& entry : spec.matrix_exclude) {
        // expand_matrix takes its excludes as JSON objects, so each map is rebuilt as one.
        nlohmann::json object = nlohmann::json::object();
        for (const auto& [key, value] : entry) object[key] = value;
        excludes.push_back(std::move(object));
    }
    try {
        // No value list is empty at this point, so the matrix has at least one combination before
        // exclusion, and an empty result means the entries removed them all.
        if (expand_matrix(spec.matrix, excludes, kMaxCombinations).empty()) {
            out.add("suite.matrix_exclude", "matrixExclude excludes every combination of matrix",
                    "spec.matrixExclude");
        }
    } catch (const Error&) {
        // The count was checked above; a matrix that still does not expand was already reported.
    }
}

void check_cases(const Suite& spec, Findings& out) {
    // Going over the limit does not end the check; the rows are still examined one by one.
    if (spec.cases.size() > kMaxCases) {
        out.add("suite.cases",
                "suite has " + std::to_string(spec.cases.size()) + " cases; at most " +
                    std::to_string(kMaxCases) + " are allowed",
                "spec.cases");
    }
    // The views point at names held in spec.cases, which must not change while the set is in use.
    std::set<std::string_view> seen;
    for (std::size_t i = 0; i < spec.cases.size(); ++i) {
        const SuiteCaseRow& row = spec.cases[i];
        const std::string base = key_path("spec.cases", i);
        const std::string index = std::to_string(i);
        if (!is_printable_128(row.name)) {
            out.add("suite.cases", "cases." + index + ".name must be 1 to 128 printable characters",
                    base + ".name");
        } else if (!seen.insert(row.name).second) {
            // Only printable names enter the set, so two blank names are reported as invalid and
            // not as duplicates. A name used three times gives two findings, at the second and
            // third rows.
            out.add("suite.cases", "case name " + cv::quoted(row.name) + " appears twice", base + ".name");
        }
        for (const auto& [key, value] : row.params) {
            const std::string path = key_path(base + ".params", key);
            if (!is_param_identifier(key)) {
                out.add("suite.cases",
                        "cases." + index + ".params." + key + ": key must be an identifier " +
                            std::string(kIdentifierForm),
                        path);
            }
            // Independent of the key test, so one parameter can be reported for both its key and
            // its value.
            if (!is_scalar_or_scalar_list(value)) {
                out.add("suite.cases",
                        "cases." + index + ".params." + key + ": " + std::string(kScalarValues), path);
            }
        }
    }
}

void check_schedule(const Suite& spec, Findings& out) {
    // A timezone without a schedule is reported here and still checked below, so an unknown zone
    // on its own gives two findings.
    if (!spec.schedule && spec.timezone)
        out.add("suite.timezone", "timezone requires schedule", "spec.timezone");
    if (spec.schedule) {
        // parse_cron signals a bad expression by throwing, and the parsed result is not needed.
        // Catching Error turns the failure into a finding and lets the remaining checks run.
        try {
            (void)core::parse_cron(*spec.schedule);
        } catch (const Error& e) {
            out.add("suite.schedule", "invalid schedule " + cv::quoted(*spec.schedule) + ": " + e.full_text(),
                    "spec.schedule");
        }
    }
    if (spec.timezone && !is_known_time_zone(*spec.timezone)) {
        out.add("suite.timezone",
                "timezone " + cv::quoted(*spec.timezone) +
                    " is not an IANA time zone such as UTC or Europe/Berlin",
                "spec.timezone");
    }
}

// Exactly one "/", neither first nor last, no white space and no control character.
bool is_github_repo(std::string_view repo) noexcept {
    // The npos test must come first, as npos + 1 wraps to 0. In "owner/" the slash is at 5 and 5 +
    // 1 equals the size 6, so the missing second part is caught; "a/b/c" fails on its second
    // slash.
    const std::size_t slash = repo.find('/');
    return slash != std::string_view::npos && slash != 0 && slash + 1 != repo.size() &&
           repo.find('/', slash + 1) == std::string_view::npos && !has_unicode_space(repo) &&
           !has_control_char(repo);
}

void check_notify_url(const SuiteNotify& n, const std::string& index, const std::string& base,
                      Findings& out) {
    constexpr std::string_view kHttps = "https://";
    // The equality test catches a bare scheme. This finding ends the check, so the same URL is not
    // also reported as having no host.
    if (!n.url.starts_with(kHttps) || n.url == kHttps || has_control_char(n.url)) {
        out.add("suite.notify_url",
                "notify." + index + ".url " + cv::quoted(n.url) + " must be an https:// URL", base + ".url");
        return;
    }
    std::string_view rest = n.url;
    while (rest.starts_with(kHttps)) rest.remove_prefix(kHttps.size());
    const std::string_view host = rest.substr(0, rest.find_first_of("/?#"));
    if (host.empty() || has_unicode_space(host)) {
        out.add("suite.notify_url", "notify." + index + ".url " + cv::quoted(n.url) + " has no host",
                base + ".url");
    }
}

void check_notify(const Suite& spec, Findings& out) {
    for (std::size_t i = 0; i < spec.notify.size(); ++i) {
        const SuiteNotify& n = spec.notify[i];
        const std::string base = key_path("spec.notify", i);
        const std::string index = std::to_string(i);
        check_notify_url(n, index, base, out);
        // Each unknown outcome gets its own finding; an empty list gives none.
        for (const std::string& on : n.on) {
            if (on != "passed" && on != "failed" && on != "error" && on != "cancelled") {
                out.add("suite.notify_on",
                        "notify." + index + ".on: " + cv::quoted(on) +
                            " is not \"passed\", \"failed\", \"error\" or \"cancelled\"",
                        base + ".on");
            }
        }
        if (n.secret_ref && !is_identifier(*n.secret_ref)) {
            out.add("suite.notify_secret",
                    "notify." + index + ".secretRef " + cv::quoted(*n.secret_ref) + " is not a Secret name",
                    base + ".secretRef");
        }
        const std::string repo_path = base + ".repo";
        // What repo must look like depends on the kind, and for kinds other than these two it is
        // not checked here.
        if (n.kind == SuiteNotifyKind::Github) {
            if (!n.repo) {
                out.add("suite.notify_repo", "notify." + index + ": github requires repo (\"owner/repo\")",
                        repo_path);
            } else if (!is_github_repo(*n.repo)) {
                out.add(
                    "suite.notify_repo",
                    "notify." + index + ".repo " + cv::quoted(*n.repo) + " must be \"owner/repo\" for github",
                    repo_path);
            }
        } else if (n.kind == SuiteNotifyKind::Gitlab) {
            // Looser than the github form: a bare id such as "42" and a nested path such as
            // "a/b/c" both pass. Absent, blank and spaced values share one message.
            if (!n.repo || trim_unicode(*n.repo).empty() || has_unicode_space(*n.repo) ||
                has_control_char(*n.repo)) {
                out.add("suite.notify_repo",
                        "notify." + index + ": gitlab requires repo (project id or path)", repo_path);
            }
        }
        // Optional, but once given it may not be blank.
        if (n.context && !is_printable_128(*n.context)) {
            out.add("suite.notify_context",
                    "notify." + index + ".context must be 1 to 128 printable characters", base + ".context");
        }
    }
}

}  // namespace

void check_suite_rules(const Suite& spec, Findings& out) {
    check_environment_values("suite", spec.environment, spec.params, out);
    check_scalars_and_tests(spec, out);
    // An empty matrix skips both matrix checks, and exclusions without a matrix get a single
    // finding instead of one for each entry.
    if (!spec.matrix.empty()) {
        const bool matrix_valid = check_matrix(spec, out);
        check_matrix_exclude(spec, matrix_valid, out);
    } else if (!spec.matrix_exclude.empty()) {
        out.add("suite.matrix_exclude", "matrixExclude requires matrix", "spec.matrixExclude");
    }
    check_cases(spec, out);
    check_schedule(spec, out);
    check_notify(spec, out);
}

}  // namespace cv::spec
