/*
 * Checks the specs of tests, test modules and monitors and appends what it finds, without stopping
 * at the first problem. For a test, the timeout, script and imports come first, then the browser
 * or desktop target, then secrets, parameters, files and environments. Helpers that signal bad
 * input by throwing Error are wrapped, so that their text becomes a finding and the remaining
 * entries are still checked. Tests and monitors share the timeout check, and tests and modules
 * share the script limit.
 */
#include "cv-spec/rules/rules.hpp"

#include <nlohmann/json.hpp>
#include <string>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/field_rules.hpp"
#include "cv-spec/rules/rules_common.hpp"
#include "cv-spec/rules/parameters.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::spec {

namespace {

// This is 256 * 1024. The messages spell out the limit as "256 KiB", so a change here must be
// carried into both of them.
constexpr std::size_t kMaxScriptBytes = 262'144;
// Equals the "10m" written in the message of check_test_rules; the two have to change together.
constexpr std::uint64_t kMaxTestTimeoutSeconds = 600;
constexpr std::uint64_t kMaxMonitorTimeoutSeconds = 60;
constexpr std::size_t kMaxFiles = 32;
// This is 768 * 1024, the "768 KiB" of the message, and applies to the decoded contents of all
// files together.
constexpr std::uint64_t kMaxFileBytes = 786'432;

// 1 to 253 bytes of a-z, 0-9, "*", "-" and ".".
bool is_environment_pattern(std::string_view text) noexcept {
    if (text.empty() || text.size() > 253) return false;
    for (const char c : text) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '*' || c == '-' || c == '.'))
            return false;
    }
    return true;
}

// Unreadable text always gets the general duration code, while `code` and `message` are used only
// for a duration over the limit. The path is fixed, so this fits only a spec whose field is
// spec.timeout.
void check_timeout(const std::string& text, std::uint64_t max_seconds, std::string_view code,
                   std::string message, Findings& out) {
    const auto d = read_duration(text);
    if (!d) {
        out.add("spec.invalid_duration", "invalid duration " + cv::quoted(text), "spec.timeout");
    } else if (duration_exceeds(*d, max_seconds)) {
        out.add(code, std::move(message), "spec.timeout");
    }
}

void check_secrets(const Test& spec, Findings& out) {
    for (const auto& [name, secret] : spec.secrets) {
        const std::string path = key_path("spec.secrets", name);
        if (!is_identifier(name)) {
            out.add("test.secret_name", "secret name " + cv::quoted(name) + " must match [A-Za-z0-9_]+",
                    path);
        }
        // The reference is optional. A bad one is reported under the path of the secret, so one
        // entry can get two findings there.
        if (secret.secret_ref && !is_identifier(*secret.secret_ref)) {
            out.add("test.secret_name",
                    "secretRef " + cv::quoted(*secret.secret_ref) + " is not a Secret name", path);
        }
    }
}

void check_params(const Test& spec, Findings& out) {
    for (const auto& [name, param] : spec.params) {
        const std::string path = key_path("spec.params", name);
        if (!is_param_identifier(name)) {
            out.add(
                "test.param_name",
                "parameter name " + cv::quoted(name) + " must be an identifier ([A-Za-z_$][A-Za-z0-9_$]*)",
                path);
        }
        // A name may be used on one side only. The clash is reported here alone, since
        // check_secrets does not look at the parameters.
        if (spec.secrets.contains(name)) {
            out.add("test.param_name", name + " is both a parameter and a secret", path);
        }
        if (param.type == ParamType::Duration || param.type == ParamType::Table ||
            param.type == ParamType::Secret) {
            out.add("test.param_type",
                    "parameter " + name +
                        ": a test parameter is a string, integer, number, boolean or list, not a " +
                        std::string(param_type_name(param.type)),
                    path);
        }
        if (param.alert)
            out.add("test.param_type", "parameter " + name + ": alert is for template parameters", path);
        if (param.required && param.default_value) {
            out.add("test.param_default", "parameter " + name + " is required and has a default", path);
        }
        // The default is checked even when `required` already made it a finding, so both problems
        // show in one pass.
        if (param.default_value) {
            try {
                check_list_param_value(param, *param.default_value);
            } catch (const Error& e) {
                out.add("test.param_default", "default of " + name + ": " + e.full_text(), path);
            }
        }
        // An empty `values` means no restriction was given and is accepted for every type.
        if (!param.values.empty() && param.type != ParamType::String && param.type != ParamType::List) {
            out.add("test.param_values", "values are for string or list parameters (" + name + ")", path);
        }
    }
}

void check_files(const Test& spec, Findings& out) {
    if (spec.files.empty()) return;
    // Returns at once: for a desktop test the names and contents are not looked at.
    if (spec.desktop) {
        out.add("test.files", "files are for browser tests (app.upload)", "spec.files");
        return;
    }
    // Too many files do not end the check; each one is still examined below.
    if (spec.files.size() > kMaxFiles) {
        out.add("test.files",
                std::to_string(spec.files.size()) + " files; a test has at most " + std::to_string(kMaxFiles),
                "spec.files");
    }
    std::uint64_t total = 0;
    for (const auto& [name, content] : spec.files) {
        const std::string path = key_path("spec.files", name);
        try {
            check_file_name(name);
        } catch (const Error& e) {
            out.add("test.files", e.full_text(), path);
        }
        // Kept apart from the name check, so a file with a bad name still counts towards the
        // total. Content that fails to decode adds nothing to it.
        try {
            total += decode_file_content(content).size();
        } catch (const Error& e) {
            out.add("test.files", name + ": " + e.full_text(), path);
        }
    }
    // The comparison is strict, so exactly 786432 bytes still pass.
    if (total > kMaxFileBytes) {
        out.add(
            "test.files",
            "the files are " + std::to_string(total) + " bytes; a test's files are at most 768 KiB in all",
            "spec.files");
    }
}

}  // namespace

void check_test_rules(const Test& spec, Findings& out) {
    check_timeout(spec.timeout, kMaxTestTimeoutSeconds, "test.timeout", "timeout is at most 10m", out);
    if (spec.script.size() > kMaxScriptBytes) {
        out.add("test.script_size", "script is larger than 256 KiB", "spec.script");
    }
    for (const std::string& entry : spec.imports) {
        if (!is_valid_object_name(SpecKind::TestModule, entry)) {
            out.add("test.imports", "invalid TestModule name " + cv::quoted(entry), "spec.imports");
        }
    }
    // Equal presence means both or neither is set. That gives a single finding and skips the
    // checks for either target.
    if (spec.browser.has_value() == spec.desktop.has_value()) {
        out.add("test.target", "a test has either browser or desktop", "spec");
    } else if (spec.browser) {
        check_browser_urls(spec, out);
    } else {
        // Exactly one target is set and it is not the browser, so `desktop` can be dereferenced.
        check_test_desktop(spec, *spec.desktop, out);
    }
    check_secrets(spec, out);
    check_params(spec, out);
    check_files(spec, out);
    for (const std::string& entry : spec.environments) {
        if (!is_environment_pattern(entry)) {
            out.add(
                "test.environments",
                cv::quoted(entry) +
                    " is not an environment name (lowercase letters, digits, . and -, * for any run of them)",
                "spec.environments");
        }
    }
}

void check_test_module_rules(const TestModule& spec, Findings& out) {
    if (spec.script.size() > kMaxScriptBytes) {
        out.add("test_module.script_size", "script is larger than 256 KiB", "spec.script");
    }
}

void check_monitor_rules(const Monitor& spec, Findings& out) {
    check_environment_values("monitor", spec.environment, spec.params, out);
    if (!read_duration(spec.interval)) {
        out.add("spec.invalid_duration", "invalid duration " + cv::quoted(spec.interval), "spec.interval");
    }
    // Unlike a test's timeout, this one may be absent, and then nothing is checked.
    if (spec.timeout) {
        check_timeout(*spec.timeout, kMaxMonitorTimeoutSeconds, "monitor.timeout", "timeout is at most 60s",
                      out);
    }
    // Only an empty name is refused here; the form of the name is not examined.
    if (spec.test.empty()) out.add("monitor.test", "test names the Test to run", "spec.test");
}

}  // namespace cv::spec
