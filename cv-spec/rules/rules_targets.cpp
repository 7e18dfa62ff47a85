/*
 * Checks a Targets spec and reads the `with` value that names a target set. For a spec, the source
 * is first classified into one form, and that form then decides which query checks run and which
 * syntax an attribute value must have. Spec problems are appended to the findings and checking
 * goes on, so one pass can report several. The `with` reader and the format parser it calls
 * instead stop at the first problem and return its text.
 */
#include "cv-spec/rules/rules_targets.hpp"

#include <arpa/inet.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"
#include "cv-core/glob.hpp"
#include "cv-core/selector.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/schema/kinds.hpp"

namespace cv::spec {

namespace {

// Unknown stands for a contradictory source that already has its finding; later checks that depend
// on the form then stay quiet.
enum class SourceForm { Unknown, QueryIpv4, QueryHost, Push, Hosts };

// Covers U+0000 to U+001F, DEL and the range U+0080 to U+009F.
bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

// No control character, decoded as UTF-8 (an invalid byte decodes to U+FFFD, which is printable).
bool has_no_controls(std::string_view text) noexcept {
    // next_code_point advances `pos` itself, which is why the loop has no increment.
    std::size_t pos = 0;
    while (pos < text.size())
        if (is_control(next_code_point(text, pos))) return false;
    return true;
}

// 1 to 63 bytes, the first a-z, the rest a-z 0-9 _.
bool is_column_name(std::string_view s) noexcept {
    // The empty test must come first, because s[0] is read in the same condition.
    if (s.empty() || s.size() > 63 || !(s[0] >= 'a' && s[0] <= 'z')) return false;
    for (char c : s)
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_')) return false;
    return true;
}

// The limit counts bytes, not characters: 256 bytes hold only 128 two-byte characters.
bool is_view_name(std::string_view s) noexcept {
    return !s.empty() && s.size() <= 256 && has_no_controls(s);
}

bool is_ipv4_network(std::string_view entry) {
    const std::size_t slash = entry.find('/');
    if (slash == std::string_view::npos) return false;
    const std::string_view address = entry.substr(0, slash);
    std::string_view prefix = entry.substr(slash + 1);
    if (address.size() > 15) return false;
    in_addr parsed{};
    // inet_pton needs a terminated string, which a view into the middle of `entry` is not, hence
    // the copy. It returns 1 only for a well-formed address.
    if (inet_pton(AF_INET, std::string(address).c_str(), &parsed) != 1) return false;
    // One plus sign is dropped, so "/+8" reads like "/8".
    if (!prefix.empty() && prefix[0] == '+') prefix.remove_prefix(1);
    // Two digits at most keep `bits` at 99 or below, so the sum cannot overflow; "024" fails here
    // for its length.
    if (prefix.empty() || prefix.size() > 2) return false;
    for (char c : prefix)
        if (c < '0' || c > '9') return false;
    int bits = 0;
    // For "24", bits goes 0, 2, 24.
    for (char c : prefix) bits = bits * 10 + (c - '0');
    return bits <= 32;
}

// `rest` is written only on a match and points into the memory of `value`, so it must not outlive
// it.
bool starts_with_then(std::string_view value, std::string_view prefix, std::string_view& rest) noexcept {
    if (!value.starts_with(prefix)) return false;
    rest = value.substr(prefix.size());
    return true;
}

// The source form, with at most one finding.
SourceForm check_source_form(const TargetSource& s, Findings& out) {
    const bool query_fields =
        s.network_view || !s.networks.empty() || !s.network_attrs.empty() || s.name || s.dns_view;
    // Three combinations are refused: connection and hosts together, neither of them, and an
    // object without a connection. Returning here keeps the query-field test below from adding a
    // second finding.
    if ((s.connection && s.hosts) || (!s.connection && !s.hosts) || (s.object && !s.connection)) {
        out.add("targets.source",
                "source names a connection (with an Infoblox query or for pushes) or hosts, not both",
                "spec.source");
        return SourceForm::Unknown;
    }
    // Any object other than Ipv4Address is treated as a host query.
    if (s.connection && s.object)
        return *s.object == WapiObject::Ipv4Address ? SourceForm::QueryIpv4 : SourceForm::QueryHost;
    // Only sources without an object get here. The form is still returned after the finding, so
    // attribute values are checked as well.
    if (query_fields)
        out.add("targets.source",
                "query fields (networkView, networks, networkAttrs, name, dnsView) need an object",
                "spec.source");
    return s.connection ? SourceForm::Push : SourceForm::Hosts;
}

// Called for the two query forms only; the else branch relies on that and takes any other form to
// be a host query.
void check_query(const TargetSource& s, SourceForm form, Findings& out) {
    if (form == SourceForm::QueryIpv4) {
        if (s.name || s.dns_view)
            out.add("targets.query", "name and dnsView are for record:host", "spec.source");
        // Equal emptiness means both are given or both are missing. With one network and no
        // attributes the test compares false with true, and no finding is added.
        if (s.networks.empty() == s.network_attrs.empty())
            out.add("targets.query", "ipv4address takes networks or networkAttrs", "spec.source");
        for (const std::string& network : s.networks)
            if (!is_ipv4_network(network))
                out.add("targets.query", cv::quoted(network) + " is not an IPv4 network in CIDR notation",
                        "spec.source.networks");
        for (const auto& [name, value] : s.network_attrs)
            if (!is_extensible_attribute_name(name) || value.size() > 256 || !has_no_controls(value))
                out.add("targets.query", "invalid extensible attribute " + cv::quoted(name),
                        "spec.source.networkAttrs");
    } else {
        if (s.network_view || !s.networks.empty() || !s.network_attrs.empty())
            out.add("targets.query", "networkView, networks and networkAttrs are for ipv4address",
                    "spec.source");
        if (!s.name) {
            out.add("targets.query", "record:host takes a name pattern", "spec.source");
        } else {
            // The glob is compiled only to learn whether it throws; the result is discarded.
            try {
                (void)core::compile_glob(*s.name);
            } catch (const Error& e) {
                out.add("targets.query", "name " + cv::quoted(*s.name) + ": " + e.what(), "spec.source.name");
            }
        }
    }
    // Both views are checked whatever the form, so a view that does not belong to the form can get
    // a second finding for its content.
    for (const auto* view : {&s.network_view, &s.dns_view})
        if (*view && !is_view_name(**view))
            out.add("targets.query", "invalid view " + cv::quoted(**view), "spec.source");
}

// The explanation for an attribute value that does not fit the form, or nothing.
std::optional<std::string_view> attribute_value_fault(SourceForm form, std::string_view value) {
    // The texts returned below are string literals, so the views stay valid after the call. They
    // continue a sentence that check_targets_source starts with the attribute name and value.
    std::string_view rest;
    switch (form) {
        // Without a known form there is no syntax to measure against, and the source already has a
        // finding.
        case SourceForm::Unknown:
            return std::nullopt;
        case SourceForm::QueryHost:
            if (starts_with_then(value, "extattrs.", rest) && is_extensible_attribute_name(rest))
                return std::nullopt;
            return "is not extattrs.<attribute>";
        case SourceForm::QueryIpv4:
            if (starts_with_then(value, "extattrs.", rest) && is_extensible_attribute_name(rest))
                return std::nullopt;
            // The two prefixes cannot be confused: "network.extattrs.Site" does not start with
            // "extattrs.", so it fails the first test and leaves "Site" in `rest` here.
            if (starts_with_then(value, "network.extattrs.", rest) && is_extensible_attribute_name(rest))
                return std::nullopt;
            return "is not extattrs.<attribute> or network.extattrs.<attribute>";
        case SourceForm::Push:
            if (is_column_name(value)) return std::nullopt;
            return "is not a column name ([a-z][a-z0-9_]*)";
        case SourceForm::Hosts:
            if (starts_with_then(value, "labels.", rest) && core::is_label_key(rest)) return std::nullopt;
            return "is not labels.<label key>";
    }
    // Reached only if `form` holds none of the listed enumerators, since each case returns.
    return std::nullopt;
}

}  // namespace

bool is_extensible_attribute_name(std::string_view name) noexcept {
    if (name.empty() || name.size() > 128 || !has_no_controls(name)) return false;
    return name.find_first_of("&,=~") == std::string_view::npos;
}

void check_targets_source(const Targets& spec, Findings& out) {
    const TargetSource& s = spec.source;
    // Must run before the query and attribute checks, which both depend on the form.
    const SourceForm form = check_source_form(s, out);
    if (s.connection && !is_slug(*s.connection))
        out.add("spec.invalid_name", "invalid connection name " + cv::quoted(*s.connection),
                "spec.source.connection");
    if (form == SourceForm::QueryIpv4 || form == SourceForm::QueryHost) check_query(s, form, out);
    if (spec.max < 1 || spec.max > 20000) out.add("targets.max", "max is 1 to 20000", "spec.max");
    if (spec.limits.removed_percent && *spec.limits.removed_percent > 100)
        out.add("targets.limits", "removedPercent is at most 100", "spec.limits");
    for (const auto& [name, value] : spec.attrs) {
        const std::string path = key_path("spec.attrs", name);
        // The names key, address and name are reserved even though they fit the pattern. The value
        // is checked regardless, so one attribute can get two findings under the same path.
        if (!is_column_name(name) || name == "key" || name == "address" || name == "name")
            out.add("targets.attr",
                    "attribute " + cv::quoted(name) +
                        " must match [a-z][a-z0-9_]* and not be key, address or name",
                    path);
        if (auto fault = attribute_value_fault(form, value))
            out.add("targets.attr",
                    "attribute " + name + ": " + cv::quoted(value) + " " + std::string(*fault), path);
    }
}

// Collects plain characters in `literal` and flushes them whenever a field starts and at the end.
// "{name}-{site}" becomes the field name, the literal "-" and the field site.
std::variant<std::vector<FormatPiece>, std::string> check_target_format(std::string_view format) {
    std::vector<FormatPiece> pieces;
    std::string literal;
    bool any_field = false;
    // Empty text is skipped, so adjacent fields like "{a}{b}" give no empty piece between them.
    // The clear is needed because a moved-from string has an unspecified value.
    const auto close_literal = [&] {
        if (!literal.empty()) pieces.push_back({false, std::move(literal)});
        literal.clear();
    };
    for (std::size_t i = 0; i < format.size(); ++i) {
        const char c = format[i];
        if (c == '{') {
            // A doubled brace is one literal brace. The extra increment skips its second half,
            // which would otherwise be read as the start of a field.
            if (i + 1 < format.size() && format[i + 1] == '{') {
                literal += '{';
                ++i;
                continue;
            }
            const std::size_t end = format.find('}', i + 1);
            if (end == std::string_view::npos) return "format " + cv::quoted(format) + ": unterminated {";
            // For "{address}", i is 0 and end is 8, so 7 characters from position 1 are taken. An
            // empty "{}" fails the column-name test below.
            const std::string_view name = format.substr(i + 1, end - i - 1);
            if (!is_column_name(name))
                return "format " + cv::quoted(format) + ": {" + std::string(name) + "} is not a field";
            close_literal();
            pieces.push_back({true, std::string(name)});
            any_field = true;
            // Jumps to the closing brace, and the loop increment then steps past it. A '}' seen by
            // the loop therefore never closes a field.
            i = end;
        } else if (c == '}') {
            if (i + 1 < format.size() && format[i + 1] == '}') {
                literal += '}';
                ++i;
                continue;
            }
            return "format " + cv::quoted(format) + ": a single } (write }})";
        } else {
            literal += c;
        }
    }
    close_literal();
    // Text alone, or an empty format, would give the same result for every target.
    if (!any_field) return "format " + cv::quoted(format) + " names no field";
    return pieces;
}

ParamTargetsResult check_param_targets(const nlohmann::json& value) {
    // Not an error: the separate result lets the caller tell an ordinary value from a faulty
    // targets form.
    if (!value.is_object() || !value.contains("targets")) return NotTargetsForm{};
    for (const auto& [key, _] : value.items())
        if (key != "targets" && key != "where" && key != "format")
            return "unknown key " + cv::quoted(key) + " (targets, where, format)";
    ParamTargets result;
    const nlohmann::json& targets = value.at("targets");
    // The type test must stay first, because get_ref throws when the value is not a string.
    if (!targets.is_string() ||
        !is_valid_object_name(SpecKind::Targets, targets.get_ref<const std::string&>()))
        return std::string("targets names a target set");
    result.targets = targets.get<std::string>();
    if (auto where = value.find("where"); where != value.end()) {
        if (!where->is_object()) return std::string("where is a table of attribute = value");
        // The default nlohmann object is a sorted map, which gives the ascending attribute order
        // that ParamTargets promises.
        for (const auto& [attribute, term] : where->items()) {
            if (term.is_string()) {
                // The flag tells literal text from a label key: os = "linux" is stored with false
                // and "linux", rack = { label = "r" } with true and "r".
                result.where.push_back({attribute, false, term.get<std::string>()});
            } else if (term.is_object() && term.size() == 1 && term.contains("label") &&
                       term.at("label").is_string()) {
                result.where.push_back({attribute, true, term.at("label").get<std::string>()});
            } else {
                return "where." + attribute + " is a string or { label = \"<key>\" }";
            }
        }
    }
    // The default goes through the same parser as a given format, so the result always holds
    // parsed pieces.
    std::string format = "{address}";
    if (auto f = value.find("format"); f != value.end()) {
        if (!f->is_string()) return std::string("format is a string");
        format = f->get<std::string>();
    }
    auto pieces = check_target_format(format);
    if (auto* error = std::get_if<std::string>(&pieces)) return std::move(*error);
    result.format = std::move(std::get<std::vector<FormatPiece>>(pieces));
    return result;
}

}  // namespace cv::spec
