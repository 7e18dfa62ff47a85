/*
 * Checks one spec file from its path and text, and yields either the parsed object with its
 * canonical text or a list of findings. check_spec_file() goes through path, syntax, schema, rules
 * and canonical size in that order, and the first stage that fails ends the check, since later
 * stages need the results of earlier ones. The rule stage gathers all its findings in one
 * collector before it returns. canonicalize_spec_file() runs the same check and keeps only the
 * text.
 */
#include "cv-spec/rules/check.hpp"

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/findings.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/rules/rules_layer.hpp"
#include "cv-spec/rules/rules_targets.hpp"
#include "cv-spec/rules/template_check.hpp"
#include "cv-spec/text/canonical.hpp"
#include "cv-spec/text/comments.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {

namespace {

// Works on decoded code points, not bytes: U+0080 to U+009F are control characters, but the same
// values occur as continuation bytes in ordinary UTF-8 letters. The backslash is refused because
// Windows takes it as a separator.
bool is_path_control(char32_t c) noexcept {
    return c < 0x20 || c == U'\\' || (c >= 0x7F && c <= 0x9F);
}

char ascii_upper(char c) noexcept {
    return c >= 'a' && c <= 'z' ? static_cast<char>(c - 'a' + 'A') : c;
}

// Only `s` is folded, so `upper` must already be in upper case.
bool equals_upper(std::string_view s, std::string_view upper) noexcept {
    if (s.size() != upper.size()) return false;
    for (std::size_t i = 0; i < s.size(); ++i)
        if (ascii_upper(s[i]) != upper[i]) return false;
    return true;
}

// A Windows device name as a path piece, with or without extension ("CON", "nul.toml", "COM1.x",
// "LPT²"); compared without regard to ASCII case.
bool is_windows_device_piece(std::string_view piece) noexcept {
    // Everything from the first dot on is dropped, then trailing spaces, so "nul.tar.toml" and
    // "con .toml" are compared as "nul" and "con".
    std::string_view stem = piece.substr(0, piece.find('.'));
    while (!stem.empty() && stem.back() == ' ') stem.remove_suffix(1);
    for (std::string_view name : {"CON", "PRN", "AUX", "NUL", "CONIN$", "CONOUT$"})
        if (equals_upper(stem, name)) return true;
    for (std::string_view name : {"COM", "LPT"}) {
        if (stem.size() < 4 || !equals_upper(stem.substr(0, 3), name)) continue;
        // COM1 leaves one digit and is refused, while COM10 leaves two and is an ordinary name.
        // The superscript digits take more than one byte each, so they are compared as strings.
        const std::string_view rest = stem.substr(3);
        if (rest.size() == 1 && rest[0] >= '0' && rest[0] <= '9') return true;
        if (rest == "\u00b9" || rest == "\u00b2" || rest == "\u00b3") return true;
    }
    return false;
}

std::vector<core::Diagnostic> one_finding(std::string_view path, std::string_view code, std::string message,
                                          std::optional<std::uint32_t> line = std::nullopt) {
    Findings out{std::string(path)};
    out.add_unpathed(code, std::move(message));
    auto items = std::move(out).take();
    // Only the syntax error passes a line; the other callers have no single place to point at and
    // leave it empty.
    items.front().line = line;
    return items;
}

}  // namespace

bool check_spec_path(std::string_view path) noexcept {
    if (path.size() < 5 || !path.ends_with(".toml")) return false;
    if (path.size() > max_spec_path_bytes) return false;
    if (path.front() == '/') return false;
    // Rules out drive prefixes such as "C:" as well as Windows alternate data streams.
    if (path.find(':') != std::string_view::npos) return false;
    std::size_t start = 0;
    for (;;) {
        const std::size_t slash = path.find('/', start);
        const std::string_view piece = path.substr(start, slash == path.npos ? path.npos : slash - start);
        // An empty piece comes from a doubled slash. The test for a leading dot covers "." and
        // "..", so a path can't climb out of its directory, and also hidden files and a bare
        // ".toml".
        if (piece.empty() || piece.front() == '.') return false;
        // Windows drops trailing dots and spaces from names, which would let two different paths
        // mean the same file.
        if (piece.back() == '.' || piece.back() == ' ') return false;
        if (is_windows_device_piece(piece)) return false;
        if (slash == path.npos) break;
        start = slash + 1;
    }
    // Must come before the loop: a bad byte decodes to U+FFFD, which is_path_control() would let
    // pass.
    if (!is_valid_utf8(path)) return false;
    std::size_t pos = 0;
    while (pos < path.size())
        if (is_path_control(next_code_point(path, pos))) return false;
    return true;
}

std::vector<core::Diagnostic> check_spec_rules(std::string_view path, const SpecObject& object) {
    Findings out{std::string(path)};
    check_metadata_rules(object.kind, object.metadata, out);
    // The branch is chosen at compile time from the type held by the variant. A new kind without a
    // branch here still compiles, but gets only the metadata rules.
    std::visit(
        [&](const auto& spec) {
            using S = std::decay_t<decltype(spec)>;
            if constexpr (std::is_same_v<S, LayerSpec>) {
                check_layer_rules(spec, out);
            } else if constexpr (std::is_same_v<S, RouteSpec>) {
                check_route_rules(spec, out);
            } else if constexpr (std::is_same_v<S, Test>) {
                check_test_rules(spec, out);
            } else if constexpr (std::is_same_v<S, TestModule>) {
                check_test_module_rules(spec, out);
            } else if constexpr (std::is_same_v<S, Monitor>) {
                check_monitor_rules(spec, out);
            } else if constexpr (std::is_same_v<S, Suite>) {
                check_suite_rules(spec, out);
            } else if constexpr (std::is_same_v<S, Usage>) {
                check_usage_rules(spec, out);
            } else if constexpr (std::is_same_v<S, Workload>) {
                // The one check that also needs the object's name, which is part of the metadata
                // and not of the spec.
                check_workload(object.metadata.name, spec, out);
            } else if constexpr (std::is_same_v<S, RolloutPolicy>) {
                check_rollout_policy_rules(spec, out);
            } else if constexpr (std::is_same_v<S, SettingsSpec>) {
                check_settings_rules(spec, out);
            } else if constexpr (std::is_same_v<S, Placement>) {
                check_placement_rules(spec, out);
            } else if constexpr (std::is_same_v<S, TemplateSpec>) {
                check_template(spec, out);
            } else if constexpr (std::is_same_v<S, Targets>) {
                check_targets_source(spec, out);
            } else if constexpr (std::is_same_v<S, Pipeline>) {
                check_pipeline_rules(spec, out);
            } else if constexpr (std::is_same_v<S, Attachment>) {
                check_attachment_rules(spec, out);
            } else if constexpr (std::is_same_v<S, Environment>) {
                check_environment_rules(spec, out);
            }
            // Secret and ApprovalPolicy have no rules beyond the metadata.
        },
        object.spec);
    return std::move(out).take();
}

SpecFileCheck check_spec_file(std::string_view path, std::string_view text) {
    if (!check_spec_path(path))
        return one_finding(path, "spec.invalid_path", "invalid spec path " + cv::quoted(path));
    nlohmann::json document;
    try {
        document = parse_spec_text(text);
    } catch (const ParseError& e) {
        return one_finding(path, "spec.syntax", e.message(), e.line());
    }
    SpecObject object;
    try {
        object = parse_spec_document(document);
    } catch (const Error& e) {
        return one_finding(path, "spec.schema", e.what());
    }
    auto findings = check_spec_rules(path, object);
    if (!findings.empty()) {
        // Puts the findings in an order that doesn't depend on the sequence in which the rules
        // ran.
        sort_findings_by_message(findings);
        return findings;
    }
    // Built from the parsed object, so the layout of the source is lost; its comments are not part
    // of the object and are taken from the text separately.
    std::string canonical =
        canonical_spec_text(spec_object_to_json(object), object.kind, carry_source_comments(text));
    // The limit applies to the canonical form, whose size can differ from that of the text passed
    // in.
    if (canonical.size() > max_spec_text_bytes)
        return one_finding(path, "spec.syntax",
                           "file is " + std::to_string(canonical.size()) +
                               " bytes in canonical form, the limit is " +
                               std::to_string(max_spec_text_bytes));
    // The object is moved only now, after its JSON form and kind have been used above.
    return CheckedSpecFile{std::move(object), std::string(path), std::move(canonical)};
}

CanonicalSpecText canonicalize_spec_file(std::string_view path, std::string_view text) {
    auto result = check_spec_file(path, text);
    // Moves the text out of the local result; the parsed object is discarded with the rest.
    // Callers who need both use check_spec_file().
    if (auto* checked = std::get_if<CheckedSpecFile>(&result)) return std::move(checked->canonical_text);
    return std::move(std::get<std::vector<core::Diagnostic>>(result));
}

}  // namespace cv::spec
