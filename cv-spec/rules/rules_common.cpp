/*
 * Holds the value-form tests that the rules share: agent instance keys, DNS names, quantities,
 * object keys and cookie values, plus two checks that write findings themselves.
 * check_raw_sections splits a key into its dotted parts, looks up the sections of the agent kind
 * and returns a message or nothing, leaving it to the caller to report it. The yes-or-no tests
 * judge form alone and keep no state, so they can be called in any order.
 */
#include "cv-spec/rules/rules_common.hpp"

#include <nlohmann/json.hpp>
#include <span>

#include "cv-core/duration.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::spec {

namespace {

bool is_lower_alnum(char c) noexcept {
    return (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9');
}

bool is_word_part(std::string_view part) noexcept {
    // Refusing an empty part is what rejects keys with a doubled or trailing dot, such as
    // "inputs..cpu", once they are split.
    if (part.empty()) return false;
    for (char c : part)
        if (!is_lower_alnum(c) && c != '_') return false;
    return true;
}

bool is_id_part(std::string_view part) noexcept {
    if (part.empty()) return false;
    // Differs from is_word_part by the hyphen, which is allowed in ids and instance names but not
    // in plugin names.
    for (char c : part)
        if (!is_lower_alnum(c) && c != '_' && c != '-') return false;
    return true;
}

// The span points into the static tables of sections_of, so it stays valid after that function
// returns. Making those tables ordinary locals would leave it dangling.
struct KindSections {
    std::span<const std::string_view> sections;
    std::string_view settings_part;  // empty when the kind has no settings section
};

// Constant tables: every instance key of a file is checked against them.
KindSections sections_of(core::AgentKind kind) {
    using core::AgentKind;
    static constexpr std::string_view telegraf[] = {"inputs",      "outputs",      "processors",
                                                    "aggregators", "secretstores", "settings"};
    static constexpr std::string_view elastic[] = {"inputs", "settings"};
    static constexpr std::string_view vector[] = {"sources", "transforms", "sinks", "enrichment_tables",
                                                  "settings"};
    static constexpr std::string_view logstash[] = {"input", "filter", "output"};
    switch (kind) {
        case AgentKind::Telegraf:
            return {telegraf, "agent"};
        case AgentKind::ElasticAgent:
            return {elastic, "agent"};
        case AgentKind::Vector:
            return {vector, "global"};
        case AgentKind::Logstash:
            // The list has no "settings", so the settings branch of check_raw_sections is not
            // reached for this kind and the empty part is not compared.
            return {logstash, {}};
        case AgentKind::CorvalithAgent:
        case AgentKind::Alloy:
            break;
    }
    // An empty section list makes check_raw_sections refuse every key of such a kind. Alloy keys
    // are handled before the lookup.
    return {};
}

bool is_digit(char c) noexcept {
    return c >= '0' && c <= '9';
}

// Optional sign, digits, optional fraction, optional exponent; at least one digit before the
// exponent; nothing else.
bool is_decimal_number(std::string_view s, bool& negative) noexcept {
    // "+.5e3" and "5." are accepted; "." has no digit and "1e" has no exponent digit, so both
    // fail. `negative` is set as soon as the sign is read and means something only when the result
    // is true.
    std::size_t i = 0;
    negative = false;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
        negative = s[i] == '-';
        ++i;
    }
    std::size_t digits = 0;
    while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && is_digit(s[i])) ++i, ++digits;
    }
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && is_digit(s[i])) ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    // Leftover text makes the whole number invalid, as in "1.2.3", where scanning stops at the
    // second dot.
    return i == s.size();
}

bool is_zero_number(std::string_view s) noexcept {
    for (char c : s) {
        // Expects text that is_decimal_number has accepted. Stopping at the exponent keeps "0e5" a
        // zero, since the 5 does not change the value.
        if (c == 'e' || c == 'E') break;
        if (c >= '1' && c <= '9') return false;
    }
    return true;
}

}  // namespace

// Gives at least one part, even for an empty key, so callers may read parts[0] unchecked. Empty
// parts are kept: "a..b" gives "a", "" and "b". The views point into `key` and must not outlive
// its text.
std::vector<std::string_view> split_instance_key(std::string_view key) {
    std::vector<std::string_view> parts;
    std::size_t start = 0;
    for (;;) {
        std::size_t dot = key.find('.', start);
        if (dot == std::string_view::npos) {
            parts.push_back(key.substr(start));
            return parts;
        }
        parts.push_back(key.substr(start, dot - start));
        start = dot + 1;
    }
}

std::optional<std::string> check_raw_sections(core::AgentKind kind, std::string_view key) {
    const auto parts = split_instance_key(key);
    if (kind == core::AgentKind::Alloy) {
        // The parts before the label are word parts and may number more than two:
        // "prometheus.scrape.default" passes, "prometheus.scrape" is too short.
        bool ok = parts.size() >= 3;
        for (std::size_t i = 0; ok && i + 1 < parts.size(); ++i) ok = is_word_part(parts[i]);
        if (ok) {
            const std::string_view label = parts.back();
            // The label may not begin with a digit, which is_word_part alone would allow: "pods1"
            // passes and "1pods" fails. The empty test must come before label[0].
            ok = !label.empty() && ((label[0] >= 'a' && label[0] <= 'z') || label[0] == '_') &&
                 is_word_part(label);
        }
        if (ok) return std::nullopt;
        return "instance key " + cv::quoted(key) +
               ": alloy keys are component ids, <namespace>.<type>.<label> with a label of [a-z_][a-z0-9_]*";
    }
    const KindSections ks = sections_of(kind);
    const std::string_view section = parts[0];
    bool listed = false;
    for (auto s : ks.sections) listed = listed || s == section;
    if (!listed) {
        std::string list;
        for (std::size_t i = 0; i < ks.sections.size(); ++i) {
            if (i) list += ", ";
            list += ks.sections[i];
        }
        return "instance key " + cv::quoted(key) + ": section must be one of " + list;
    }
    // Settings keys are settled before the plugin forms, which would otherwise accept any word as
    // the second part. For Telegraf "settings.agent" and "settings.agent.x" pass, while
    // "settings.global" is refused; for Vector it is the other way round.
    if (section == "settings") {
        bool ok = parts.size() >= 2 && parts[1] == ks.settings_part;
        for (std::size_t i = 2; ok && i < parts.size(); ++i) ok = is_word_part(parts[i]);
        if (ok) return std::nullopt;
        return "instance key " + cv::quoted(key) + ": settings keys are settings." +
               std::string(ks.settings_part) + "[.<part>]";
    }
    if (kind == core::AgentKind::ElasticAgent) {
        if (parts.size() == 2 && is_id_part(parts[1])) return std::nullopt;
        return "instance key " + cv::quoted(key) + ": elastic-agent inputs are inputs.<id>";
    }
    // A hyphen is allowed in the name but not in the plugin: "inputs.cpu.my-host" passes and
    // "inputs.my-cpu" fails. A fourth part is refused.
    if ((parts.size() == 2 && is_word_part(parts[1])) ||
        (parts.size() == 3 && is_word_part(parts[1]) && is_id_part(parts[2])))
        return std::nullopt;
    return "instance key " + cv::quoted(key) + " must be <section>.<plugin>[.<name>]";
}

void check_environment_values(std::string_view prefix, const std::optional<std::string>& environment,
                              const std::map<std::string, nlohmann::json>& params, Findings& out) {
    // An absent environment is accepted. `prefix` begins the finding codes, so different spec
    // kinds can share this check.
    if (environment && !is_valid_object_name(SpecKind::Environment, *environment))
        out.add(std::string(prefix) + ".environment",
                cv::quoted(*environment) + " is not an environment name", "spec.environment");
    for (const auto& [name, value] : params) {
        if (!is_scalar_or_scalar_list(value))
            out.add(std::string(prefix) + ".params",
                    "params." + name + ": a value is a string, number, boolean or list of them",
                    key_path("spec.params", name));
    }
}

void check_telemetry_interval(Findings& out, const std::optional<std::string>& interval) {
    if (!interval) return;
    bool ok = false;
    // Text that does not parse throws cv::Error; catching it turns the failure into the same
    // finding as a value out of range.
    try {
        const core::Duration d = core::parse_duration(*interval);
        // Both ends are accepted, so "15s" and "5m" (300 seconds) pass. The nanos test refuses
        // fractions, including one just above 300 seconds.
        ok = d.nanos == 0 && d.seconds >= 15 && d.seconds <= 300;
    } catch (const Error&) {
        ok = false;
    }
    if (!ok)
        out.add("settings.telemetry_interval", "telemetry.interval must be whole seconds from 15s to 5m",
                "spec.telemetry.interval");
}

bool is_dns_label(std::string_view text, std::size_t max_len) noexcept {
    // The empty test comes first because front() and back() need at least one character.
    if (text.empty() || text.size() > max_len || text.front() == '-' || text.back() == '-') return false;
    for (char c : text)
        if (!is_lower_alnum(c) && c != '-') return false;
    return true;
}

bool is_dns_name(std::string_view text) noexcept {
    if (text.empty() || text.size() > 253) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t dot = text.find('.', start);
        const std::string_view piece =
            text.substr(start, dot == std::string_view::npos ? text.npos : dot - start);
        // An empty piece is not a label, so a leading, doubled or trailing dot fails: "a.b." ends
        // in an empty third piece. The 253 limit counts the dots as well.
        if (!is_dns_label(piece, 63)) return false;
        if (dot == std::string_view::npos) return true;
        start = dot + 1;
    }
}

bool is_quantity(std::string_view text) noexcept {
    // The suffix is the run of letters at the end, so "5Gi" splits into "5" and "Gi". "1e3" ends
    // in a digit and stays whole as a number, while "1e" becomes "1" with the unknown suffix "e"
    // and is refused.
    std::size_t end = text.size();
    while (end > 0 && is_ascii_letter(text[end - 1])) --end;
    const std::string_view number = text.substr(0, end);
    const std::string_view suffix = text.substr(end);
    bool negative = false;
    if (number.empty() || !is_decimal_number(number, negative)) return false;
    // A minus sign is accepted on zero alone: "-0" passes and "-1" fails. The sign is cut off
    // before the digits are looked at.
    if (negative && !is_zero_number(number.substr(1))) return false;
    static constexpr std::string_view suffixes[] = {"", "Ki", "Mi", "Gi", "Ti", "m", "k", "M", "G", "T"};
    // The suffix must match whole and in case: "k" passes, "K" and "KI" do not.
    for (auto s : suffixes)
        if (suffix == s) return true;
    return false;
}

bool is_object_key(std::string_view text) noexcept {
    // "." and ".." are refused because as file names they mean directories; other dotted names
    // such as "..a" pass.
    if (text.empty() || text.size() > 253 || text == "." || text == "..") return false;
    for (char c : text)
        if (!is_ascii_letter(c) && !is_digit(c) && c != '.' && c != '_' && c != '-') return false;
    return true;
}

bool is_cookie_value(std::string_view text) noexcept {
    if (text.size() > 4096) return false;
    for (char ch : text) {
        const auto c = static_cast<unsigned char>(ch);
        // The gaps between the ranges are the double quote (0x22), comma (0x2C), semicolon (0x3B)
        // and backslash (0x5C). Blanks, control characters and bytes above 0x7E fall outside them,
        // so non-ASCII text is refused; an empty value passes.
        const bool ok = c == 0x21 || (c >= 0x23 && c <= 0x2B) || (c >= 0x2D && c <= 0x3A) ||
                        (c >= 0x3C && c <= 0x5B) || (c >= 0x5D && c <= 0x7E);
        if (!ok) return false;
    }
    return true;
}

}  // namespace cv::spec
