/*
 * Writes a spec held as JSON into TOML text with a fixed key order and puts carried comments back
 * at their places. canonical_spec_text creates a CanonicalWriter, and write_document emits
 * apiVersion, kind, metadata and spec in that order. For each table, classify_entries orders the
 * entries and decides whether each becomes a key line or a section; write_entries then writes them
 * and recurses into the sections. The text and the comments still waiting for a line are shared
 * through the writer, while the header and comment paths grow and shrink with the recursion.
 */
#include "cv-spec/text/canonical.hpp"

#include <array>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <vector>

#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {

using nlohmann::json;

namespace {

using Keys = std::span<const std::string_view>;

constexpr std::string_view metadata_order[] = {"name", "owner", "description", "labels"};
constexpr std::string_view param_definition_order[] = {"type",   "required", "default",
                                                       "values", "alert",    "description"};

constexpr std::string_view layer_order[] = {"precedence",  "agentKind", "agentVersions",  "routes",
                                            "selector",    "tags",      "tagsFromLabels", "upgradeTo",
                                            "useDefaults", "uses",      "instances"};
constexpr std::string_view route_order[] = {"agentKind", "usableBy", "output"};
constexpr std::string_view secret_order[] = {"minAssurance", "grant", "constraints", "source",
                                             "allowInUnreviewed"};
constexpr std::string_view test_order[] = {"timeout", "selector", "environments", "browser",
                                           "desktop", "evidence", "secrets",      "imports",
                                           "script",  "params",   "files"};
constexpr std::string_view test_module_order[] = {"script"};
constexpr std::string_view monitor_order[] = {"test",    "interval",    "selector",
                                              "timeout", "environment", "params"};
constexpr std::string_view suite_order[] = {
    "tests",       "testSelector", "setup",         "teardown", "selector",   "environment",
    "params",      "matrix",       "matrixExclude", "cases",    "quarantine", "retries",
    "maxParallel", "failFast",     "schedule",      "timezone", "notify"};
constexpr std::string_view usage_order[] = {"selector", "interval", "port", "apps", "web", "products"};
constexpr std::string_view workload_order[] = {
    "connector",      "agentKind",   "version",           "image",          "replicas", "labels",
    "podAnnotations", "ports",       "resources",         "persistence",    "volumes",  "maxUnavailable",
    "nodeSelector",   "tolerations", "priorityClassName", "topologySpread", "env",      "podMonitor"};
constexpr std::string_view rollout_policy_order[] = {"appliesTo", "stages", "guardrails"};
constexpr std::string_view approval_policy_order[] = {"anyHost", "requireExternalRef", "externalRefPattern"};
constexpr std::string_view settings_order[] = {
    "projectedLabels", "hostTag",      "watchInterval",   "pollTimeout",      "upgradeSourceUri",
    "heartbeat",       "status",       "metricLabels",    "failedRunsKept",   "passedRunsKept",
    "suiteRunsKept",   "statusEvents", "agentLogs",       "secretDeliveries", "artifactsUnreferenced",
    "silentAgents",    "diagnostics",  "defaultModel",    "promptAddendum",   "mcp",
    "labels",          "requiredTags", "requiredAnyTags", "forbiddenTags",    "forbiddenAlertLabels"};
constexpr std::string_view placement_order[] = {"among", "count", "spread", "label", "grace"};
constexpr std::string_view template_order[] = {"agentKind", "usableBy",  "useTag",
                                               "params",    "instances", "alerts"};
constexpr std::string_view targets_order[] = {"usableBy", "key", "attrs", "max", "limits", "source"};
constexpr std::string_view pipeline_order[] = {"layer",    "inputs",   "source",   "profile", "url",
                                               "username", "password", "usableBy", "senders"};
constexpr std::string_view attachment_order[] = {"agentKind", "pipeline",     "input",
                                                 "selector",  "measurements", "enabled"};
constexpr std::string_view environment_order[] = {"selector", "values"};

// Indexed by the numeric value of SpecKind, so the positions must follow that enum. A surplus
// entry fails to compile, but a shortfall would silently leave empty orders at the end.
constexpr std::array<Keys, spec_kind_count> spec_orders = {
    Keys(layer_order),       Keys(route_order),          Keys(secret_order),          Keys(test_order),
    Keys(test_module_order), Keys(monitor_order),        Keys(suite_order),           Keys(usage_order),
    Keys(workload_order),    Keys(rollout_policy_order), Keys(approval_policy_order), Keys(settings_order),
    Keys(placement_order),   Keys(template_order),       Keys(targets_order),         Keys(pipeline_order),
    Keys(attachment_order),  Keys(environment_order),
};

constexpr std::string_view browser_order[] = {"startUrl", "allowHosts",  "viewport",    "locale",
                                              "timezone", "colorScheme", "permissions", "geolocation",
                                              "httpAuth", "cookies"};
constexpr std::string_view desktop_order[] = {"app", "args", "allowHosts"};
constexpr std::string_view use_order[] = {"template", "with", "tags", "alertLabels", "notes"};
constexpr std::string_view alert_order[] = {"expr",    "absent",      "window", "for",
                                            "summary", "description", "labels"};

constexpr std::string_view case_order[] = {"name", "params"};
constexpr std::string_view stage_order[] = {"name", "selector", "bakeTime"};
constexpr std::string_view notify_order[] = {"kind", "url", "on", "secretRef", "repo", "context"};
constexpr std::string_view cookie_order[] = {"name",   "value",    "domain",  "path",
                                             "secure", "httpOnly", "sameSite"};

// Object-valued entries under these keys are always inline.
constexpr std::string_view inline_table_keys[] = {
    "grant",       "among",        "label",        "attrs",        "hosts",       "labels",
    "limits",      "anyHost",      "forEach",      "selector",     "usableBy",    "viewport",
    "httpAuth",    "appliesTo",    "heartbeat",    "constraints",  "matchLabels", "alertLabels",
    "geolocation", "testSelector", "networkAttrs", "matrixExclude"};
// Arrays of tables under these keys stay inline arrays.
constexpr std::string_view extra_inline_array_keys[] = {"browser", "matchExpressions"};
// Tables below these keys are free-form.
constexpr std::string_view free_form_keys[] = {"tags", "with", "output", "options"};
// Outside free-form tables, a browser table stays inline only while all its keys are among these.
constexpr std::string_view inline_browser_keys[] = {"startUrl", "viewport", "allowHosts"};

bool listed(Keys keys, std::string_view key) noexcept {
    for (const auto k : keys) {
        if (k == key) return true;
    }
    return false;
}

// Keys whose tables are inline keep their arrays of tables inline as well: an array of tables
// under "labels" stays one key line instead of becoming [[...]] sections.
bool is_inline_array_key(std::string_view key) noexcept {
    return listed(inline_table_keys, key) || listed(extra_inline_array_keys, key);
}

// get_ref throws when the value is not an object, so callers must have checked that. The reference
// lives only as long as the table.
const json::object_t& members(const json& table) {
    return table.get_ref<const json::object_t&>();
}

// A non-empty array of tables none of which is an always-inline value form.
bool is_array_of_plain_tables(const json& v) {
    if (!v.is_array() || v.empty()) return false;
    for (const auto& item : v) {
        // One always-inline item keeps the whole array on a key line, because an array cannot be
        // split between inline items and [[...]] sections.
        if (!item.is_object() || is_always_inline_table(item)) return false;
    }
    return true;
}

// A value that would need a section of its own inside an inline candidate.
bool holds_nested_section(const json& table) {
    for (const auto& [key, item] : members(table)) {
        if (item.is_object() && !is_always_inline_table(item)) return true;
        if (is_array_of_plain_tables(item)) return true;
    }
    return false;
}

// KeyLine is "key = value", Section is one [path] table, and Sections is a run of [[path]] tables,
// one per array element.
enum class Form { KeyLine, Section, Sections };

struct Classified {
    Form form;
    bool param_definition = false;  // key line written with the parameter definition order
};

// Here path names the table that holds the key, without the key itself. The tests run from
// specific to general and the first match wins. For example, spec.params.port has the path {spec,
// params}, so a short definition becomes a key line in parameter order; one that is too long falls
// through to the general rule.
Classified classify(const CommentPath& path, std::string_view key, const json& value, bool free_form) {
    if (value.is_object()) {
        if (path.size() == 2 && path[1] == "params" && fits_inline_param(value)) return {Form::KeyLine, true};
        if (path.size() == 2 && (path[1] == "secrets" || path[1] == "files")) return {Form::KeyLine};
        // The path of a case is {spec, cases, index}, hence the size of 3.
        if (path.size() == 3 && path[0] == "spec" && path[1] == "cases" && key == "params")
            return {Form::KeyLine};
        // "with" counts as free-form already at its own level, so a small one may stay on one
        // line. The other free-form keys affect only what lies below them.
        if (is_inline_table(key, value, free_form || key == "with")) return {Form::KeyLine};
        return {Form::Section};
    }
    if (value.is_array() && is_array_of_plain_tables(value) && !is_inline_array_key(key))
        return {Form::Sections};
    return {Form::KeyLine};
}

// The entries of one table in canonical order, each with its form.
struct Entry {
    // Key and value are borrowed, not copied, so the JSON they refer to must outlive the entry.
    std::string_view key;
    const json* value;
    Classified form;
};

std::vector<Entry> classify_entries(const CommentPath& path, const json& table, KeyOrder order,
                                    bool free_form) {
    std::vector<Entry> entries;
    for (const auto& [key, value] : ordered_keys(table, order)) {
        entries.push_back({key, value, classify(path, key, *value, free_form)});
    }
    return entries;
}

// A table gets its own header line when it is empty or has at least one key line.
bool needs_header(const std::vector<Entry>& entries) {
    // An empty table without a header would vanish from the text. A table holding only sections
    // can do without one, since a header such as [spec.uses.cpu] already implies spec.uses.
    if (entries.empty()) return true;
    for (const auto& e : entries) {
        if (e.form.form == Form::KeyLine) return true;
    }
    return false;
}

// Unlike in classify, path ends with the table's own key: a use is {spec, uses, name}, hence size
// 3. Other tables get an empty order.
Keys section_order(const CommentPath& path) {
    if (path.size() == 2 && path[1] == "browser") return browser_order;
    if (path.size() == 2 && path[1] == "desktop") return desktop_order;
    if (path.size() == 3 && path[1] == "uses") return use_order;
    if (path.size() == 3 && path[1] == "alerts") return alert_order;
    return {};
}

// Must be called before an element's index is added to path, since the size tests expect the path
// of the array itself. "stages" is the exception, matching at whatever depth it occurs.
Keys element_order(std::string_view key, const CommentPath& path) {
    const bool under_spec = path.size() == 2 && path[0] == "spec";
    if (key == "cases" && under_spec && path[1] == "cases") return case_order;
    if (key == "stages") return stage_order;
    if (key == "notify" && under_spec && path[1] == "notify") return notify_order;
    if (key == "cookies" && path.size() == 3 && path[1] == "browser") return cookie_order;
    return {};
}

// Adds nothing at the start of the text or where it already ends in a blank line. It relies on the
// previous write having ended its own line.
void blank_line(std::string& out) {
    if (!out.empty() && (out.size() == 1 || !out.ends_with("\n\n"))) out += '\n';
}

// Maps a key to one of 64 bits from its length, first and last characters. For "cpu" that is 3*31
// + 99*7 + 117 = 903, and 903 & 63 = 7, so bit 7. Different keys may share a bit, which costs only
// a needless lookup. The empty key is handled first because front() and back() need a character.
std::uint64_t key_bit(std::string_view key) noexcept {
    if (key.empty()) return 1;
    const auto mix = key.size() * 31 + static_cast<unsigned char>(key.front()) * 7 +
                     static_cast<unsigned char>(key.back());
    return std::uint64_t{1} << (mix & 63);
}

// The state of one writing run: the text so far and the comments to put back.
struct CanonicalWriter {
    // Both comment maps must feed the filter; a path left out here would have its comment skipped
    // without a lookup. The carried comments are held by reference and must outlive the writer.
    explicit CanonicalWriter(const CarriedComments& carried) : comments(carried) {
        for (const auto& [path, lines] : comments.before) {
            if (!path.empty()) commented_key_bits |= key_bit(path.back());
        }
        for (const auto& [path, line] : comments.inline_) {
            if (!path.empty()) commented_key_bits |= key_bit(path.back());
        }
    }

    std::string out;
    const CarriedComments& comments;
    // A 64-bit filter over the last keys of the paths that carry comments: most items have none,
    // and one bit test spares them the search by whole path.
    std::uint64_t commented_key_bits = 0;
    // Comment lines of a table written without a header of its own, waiting for the first line
    // written for it (the header of its first section), where a reader finds them again.
    std::vector<std::string> deferred;
};

// False means there is certainly no comment for the path; true only means the map is worth
// searching.
bool may_have_comments(const CanonicalWriter& w, const CommentPath& path) {
    return !path.empty() && (w.commented_key_bits & key_bit(path.back())) != 0;
}

void write_lines(std::string& out, const std::vector<std::string>& lines) {
    for (const auto& line : lines) {
        out += line;
        out += '\n';
    }
}

const std::vector<std::string>* before_lines(const CanonicalWriter& w, const CommentPath& path) {
    if (!may_have_comments(w, path)) return nullptr;
    const auto it = w.comments.before.find(path);
    return it == w.comments.before.end() ? nullptr : &it->second;
}

// The comments before the item at `path` (after those of headerless tables above it).
void write_before(CanonicalWriter& w, const CommentPath& path) {
    // Cleared once written, so the waiting lines of outer tables appear exactly once, ahead of the
    // item's own.
    if (!w.deferred.empty()) {
        write_lines(w.out, w.deferred);
        w.deferred.clear();
    }
    if (const auto* lines = before_lines(w, path)) write_lines(w.out, *lines);
}

// The comments of a table that gets no header: written before its first section's header, the
// place a reader of the written text gives them to, so that writing it again moves nothing.
void defer_before(CanonicalWriter& w, const CommentPath& path) {
    // Appending keeps the outer table's lines before the inner one's when several headerless
    // tables are nested.
    if (const auto* lines = before_lines(w, path))
        w.deferred.insert(w.deferred.end(), lines->begin(), lines->end());
}

void write_header(std::string& out, const std::vector<std::string>& header_path, bool array) {
    out += array ? "[[" : "[";
    for (std::size_t i = 0; i < header_path.size(); ++i) {
        if (i > 0) out += '.';
        append_toml_key(out, header_path[i]);
    }
    out += array ? "]]\n" : "]\n";
}

// Puts the carried trailing comment two spaces after the value. The newline is written either way,
// so each key line must end through here.
void finish_key_line(CanonicalWriter& w, const CommentPath& path) {
    if (!w.comments.inline_.empty() && may_have_comments(w, path)) {
        const auto it = w.comments.inline_.find(path);
        if (it != w.comments.inline_.end()) {
            w.out += "  ";
            w.out += it->second;
        }
    }
    w.out += '\n';
}

}  // namespace

// Recognises reference forms by their keys. "label" must stand alone, so { label = "site" }
// matches and { label = "site", x = 1 } does not, whereas secretRef or param decides whatever else
// is present. "each" must be true and "targets" a text; a non-object gives false.
bool is_always_inline_table(const json& table) {
    if (!table.is_object()) return false;
    const auto& m = members(table);
    if (m.size() == 1 && m.begin()->first == "label") return true;
    for (const auto& [key, value] : m) {
        if (key == "secretRef" || key == "param") return true;
        if (key == "each" && value.is_boolean() && value.get<bool>()) return true;
        if (key == "targets" && value.is_string()) return true;
    }
    return false;
}

// Requires an object, as members throws otherwise. The fixed key lists and reference forms are
// tried before size matters; only free-form tables are then measured, and they stay inline with at
// most four keys, no nested section and a length of at most 80.
bool is_inline_table(std::string_view key, const json& table, bool free_form) {
    const auto& m = members(table);
    // Decided by its keys alone: startUrl with viewport stays inline, while adding locale gives it
    // a section. In free-form content a browser table is inline regardless.
    if (key == "browser" && !free_form) {
        for (const auto& [k, v] : m) {
            if (!listed(inline_browser_keys, k)) return false;
        }
        return true;
    }
    if (listed(inline_table_keys, key) || key == "browser") return true;
    if (m.empty()) return true;
    bool has_param = false;
    bool only_param_ref = true;  // every key is `param` or `format`
    for (const auto& [k, v] : m) {
        if (k == "secretRef") return true;
        if (k == "targets" && v.is_string()) return true;
        has_param = has_param || k == "param";
        only_param_ref = only_param_ref && (k == "param" || k == "format");
    }
    // { param, format } is a plain reference and stays inline; a further key beside them sends the
    // table on to the free-form test.
    if (has_param && only_param_ref) return true;
    if (!free_form) return false;
    if (holds_nested_section(table) || table.size() >= 5) return false;
    return canonical_value_length(table, 80) <= 80;
}

bool fits_inline_param(const json& table) {
    // Stricter than holds_nested_section: an object member refuses the line even if it is an
    // always-inline form.
    for (const auto& [key, item] : members(table)) {
        if (item.is_object() || is_array_of_plain_tables(item)) return false;
    }
    return canonical_value_length(table, 120) <= 120;
}

namespace {

// Writes the body of a table whose header, if needed, is already out. The two paths differ inside
// arrays: the second stage has the header path {spec, stages} but the comment path {spec, stages,
// 1}. Each push is matched by a pop, so callers get both paths back unchanged.
void write_entries(CanonicalWriter& w, std::vector<std::string>& header_path, CommentPath& comment_path,
                   const std::vector<Entry>& entries, bool free_form) {
    for (const auto& e : entries) {
        // Key lines go first because TOML assigns a key line to the latest header; written after a
        // subsection, it would land in that subsection.
        if (e.form.form != Form::KeyLine) continue;
        comment_path.emplace_back(e.key);
        write_before(w, comment_path);
        append_toml_key(w.out, e.key);
        w.out += " = ";
        if (e.form.param_definition) {
            append_inline_table(w.out, *e.value, param_definition_order);
        } else {
            append_canonical_value(w.out, *e.value);
        }
        finish_key_line(w, comment_path);
        comment_path.pop_back();
    }
    for (const auto& e : entries) {
        if (e.form.form == Form::KeyLine) continue;
        header_path.emplace_back(e.key);
        comment_path.emplace_back(e.key);
        // Once set, the free-form state is passed down, so it holds at every depth below such a
        // key.
        const bool free2 = free_form || listed(free_form_keys, e.key);
        if (e.form.form == Form::Sections) {
            const Keys eorder = element_order(e.key, comment_path);
            for (std::size_t i = 0; i < e.value->size(); ++i) {
                comment_path.push_back(std::to_string(i));
                blank_line(w.out);
                write_before(w, comment_path);
                write_header(w.out, header_path, true);
                write_entries(w, header_path, comment_path,
                              classify_entries(comment_path, (*e.value)[i], eorder, free2), free2);
                comment_path.pop_back();
            }
        } else {
            // The children are classified before the header is written, because whether there is a
            // header depends on their forms.
            const auto inner = classify_entries(comment_path, *e.value, section_order(comment_path), free2);
            if (needs_header(inner)) {
                blank_line(w.out);
                write_before(w, comment_path);
                write_header(w.out, header_path, false);
            } else {
                defer_before(w, comment_path);
            }
            write_entries(w, header_path, comment_path, inner, free2);
        }
        header_path.pop_back();
        comment_path.pop_back();
    }
}

// Only the four top-level members named here are written, and metadata or spec is passed over when
// it is not an object.
void write_document(CanonicalWriter& w, const json& object, SpecKind kind) {
    CommentPath path;
    std::vector<std::string> header;
    path.reserve(16);
    header.reserve(16);
    // These root keys must come before the first header, or TOML would read them as part of that
    // table.
    for (const std::string_view name : {"apiVersion", "kind"}) {
        const auto it = object.find(name);
        if (it == object.end()) continue;
        path.assign({std::string(name)});
        write_before(w, path);
        w.out += name;
        w.out += " = ";
        append_canonical_value(w.out, *it);
        finish_key_line(w, path);
    }
    if (const auto it = object.find("metadata"); it != object.end() && it->is_object()) {
        path.assign({"metadata"});
        header.assign({"metadata"});
        blank_line(w.out);
        write_before(w, path);
        // metadata gets its header unconditionally, unlike spec below, which can go without one
        // when it holds only sections.
        write_header(w.out, header, false);
        write_entries(w, header, path, classify_entries(path, *it, metadata_order, false), false);
    }
    if (const auto it = object.find("spec"); it != object.end() && it->is_object()) {
        path.assign({"spec"});
        header.assign({"spec"});
        blank_line(w.out);
        // The kind is used as an index without a range check, so it must be a real SpecKind below
        // spec_kind_count.
        const auto entries = classify_entries(path, *it, spec_orders[static_cast<std::size_t>(kind)], false);
        if (needs_header(entries)) {
            write_before(w, path);
            write_header(w.out, header, false);
        } else {
            defer_before(w, path);
        }
        write_entries(w, header, path, entries, false);
    }
    // Closing comments are set off by a blank line. Any lines still deferred go ahead of them
    // rather than being dropped.
    if (!w.comments.end_lines.empty() || !w.deferred.empty()) {
        blank_line(w.out);
        write_lines(w.out, w.deferred);
        write_lines(w.out, w.comments.end_lines);
    }
}

}  // namespace

// A value that is not an object gives an empty text, even when comments were carried.
std::string canonical_spec_text(const json& object, SpecKind kind, const CarriedComments& comments) {
    CanonicalWriter w(comments);
    if (!object.is_object()) return w.out;
    w.out.reserve(4096);
    try {
        write_document(w, object, kind);
    } catch (const NotToml&) {
        // Walk the written members again to name the place of the value at fault.
        for (const std::string_view name : {"apiVersion", "kind", "metadata", "spec"}) {
            if (const auto it = object.find(name); it != object.end()) check_toml_representable(*it, name);
        }
        // Reached when the second walk finds nothing to report; the first error is then passed on
        // instead of being lost.
        throw;
    }
    // out is a member, not a local variable, so without the explicit move the whole text would be
    // copied.
    return std::move(w.out);
}

}  // namespace cv::spec
