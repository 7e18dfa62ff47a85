/*
 * Turns JSON impact data into plain text, built up in one string that is returned whole.
 * render_target_impact picks one of two layouts by looking at the effect's "targets" member, and
 * each layout appends a block of labelled fields first, then its indented lists.
 * render_agents_impact stands apart: it writes the counts it finds, then a table of groups and a
 * list of requirements, each left out when it has no entries. Names and details in the list lines
 * are read as views into the JSON, so the document must stay unchanged while the text is built.
 */
#include "cv-commands/workcopy/impact_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/output/view_rows.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;

// A list-line member: the string, or the empty text.
std::string_view str(const json& record, std::string_view key) {
    const std::string* s = json_string_member(record, key);
    return s != nullptr ? std::string_view(*s) : std::string_view();
}

// Both numbers sit at the top level of the effect, not inside "targets", which is why
// target_set_effect takes the effect as well as its `t`.
std::string agents_of_total(const json& effect) {
    return fmt::format("{} of {}", json_field_text(effect, "agents_changed"),
                       json_field_text(effect, "agents_total"));
}

// The count of a section heading: a whole number of at least 1.
std::optional<std::int64_t> section_count(const json& value) {
    auto n = core::json_as_i64(value);
    // Zero and negative counts end up as none, just like a value that does not convert, so a
    // caller skips the heading and its list together.
    if (n && *n >= 1) return n;
    return std::nullopt;
}

const json& array_or_empty(const json& value) {
    // Static because a reference to it is returned. The array test matters: a range-for over a
    // JSON object would walk its values, and over a lone string or number would yield that value
    // once.
    static const json empty = json::array();
    return value.is_array() ? value : empty;
}

void target_set_effect(const json& effect, const json& t, std::string& out) {
    const DetailLine lines[] = {
        {"target set", json_field_text(t, "set")},   {"targets", json_field_text(t, "count")},
        {"added", json_field_text(t, "added")},      {"removed", json_field_text(t, "removed")},
        {"changed", json_field_text(t, "changed")},  {"version written", json_field_text(t, "version")},
        {"agents changed", agents_of_total(effect)},
    };
    out += render_fields(lines);
    for (const json& c : array_or_empty(json_member(t, "changes"))) {
        out += fmt::format("  {} {}\n", str(c, "change"), str(c, "key"));
    }
    // The heading shows the count member, not the length of the list, so the two may differ; with
    // a count of 0 the list is not printed even if it has entries.
    if (auto n = section_count(json_member(t, "dropped_count"))) {
        out += fmt::format("dropped records ({}):\n", *n);
        for (const json& d : array_or_empty(json_member(t, "dropped"))) {
            // get_ref throws on a value of another type, so an entry that is not a string becomes
            // a line of two spaces.
            out += fmt::format("  {}\n", d.is_string() ? d.get_ref<const std::string&>() : std::string());
        }
    }
}

std::string label_changes(const json& labels) {
    if (!labels.is_object()) return {};
    std::string out;
    for (const auto& [key, change] : labels.items()) {
        if (!out.empty()) out += ", ";
        const std::string* before = json_string_member(change, "before");
        const std::string* after = json_string_member(change, "after");
        // A dash marks a side without a string, while an empty string prints as nothing. For
        // example, env with before "dev" and after "prod", and tier with only after "1", give
        // "env: dev → prod, tier: – → 1".
        out += fmt::format("{}: {} \u2192 {}", key, before ? *before : "\u2013", after ? *after : "\u2013");
    }
    return out;
}

void record_push_effect(const json& e, std::string& out) {
    const DetailLine lines[] = {
        {"records", json_field_text(e, "records")},
        {"matched", json_field_text(e, "matched")},
        {"hosts created", json_field_text(e, "hosts_created")},
        {"hosts changed", json_field_text(e, "hosts_changed")},
        {"hosts losing labels", json_field_text(e, "hosts_losing_labels")},
        {"agents changed", agents_of_total(e)},
        {"keys changed", json_field_text(e, "keys_changed")},
        {"sensitive keys", json_field_text(e, "sensitive_keys")},
        {"members added", json_field_text(e, "members_added")},
        {"members removed", json_field_text(e, "members_removed")},
        {"members pending", json_field_text(e, "members_pending")},
    };
    out += render_fields(lines);
    for (const json& c : array_or_empty(json_member(e, "changes"))) {
        // Comparing with a JSON true accepts that boolean alone: a 1 or "true" counts as not
        // created, and no type error is thrown.
        const bool created = json_member(c, "created") == json(true);
        out += fmt::format("  {}{}: {}\n", str(c, "host"), created ? " (created)" : "",
                           label_changes(json_member(c, "labels")));
    }
    for (const json& m : array_or_empty(json_member(e, "member_changes"))) {
        out += fmt::format("  {} {} {}\n", str(m, "change"), str(m, "user"), str(m, "team"));
    }
    if (auto n = section_count(json_member(e, "problem_count"))) {
        out += fmt::format("problems ({}):\n", *n);
        for (const json& p : array_or_empty(json_member(e, "problems"))) {
            out += fmt::format("  {} {}: {}\n", str(p, "code"), str(p, "key"), str(p, "detail"));
        }
    }
}

}  // namespace

std::string render_target_impact(const json& effect) {
    std::string out;
    const json& targets = json_member(effect, "targets");
    if (targets.is_object()) {
        target_set_effect(effect, targets, out);
    } else {
        record_push_effect(effect, out);
    }
    return out;
}

std::string render_agents_impact(const json& impact, std::span<const std::string> group_keys) {
    static constexpr std::pair<std::string_view, std::string_view> kCounts[] = {
        {"agents_changed", "agents changed"},
        {"agents_render_error", "render errors"},
        {"distinct_artifacts", "distinct artifacts"},
        {"by_kind", "by kind"},
    };
    std::vector<DetailLine> lines;
    for (auto [member, label] : kCounts) {
        const json& v = json_member(impact, member);
        // A zero is not null, so it still gets its line.
        if (!v.is_null()) lines.push_back({label, json_value_text(v)});
    }
    std::string out = render_fields(lines);

    const json& groups = json_member(impact, "groups");
    if (groups.is_array() && !groups.empty()) {
        std::vector<std::string> keys(group_keys.begin(), group_keys.end());
        // Without requested keys the columns come from the first group alone, in the order its key
        // object iterates; a key found only in a later group gets no column. If that first key is
        // not an object, AGENTS is the only heading.
        if (keys.empty()) {
            const json& first_key = json_member(groups.front(), "key");
            if (first_key.is_object()) {
                for (const auto& [k, v] : first_key.items()) keys.push_back(k);
            }
        }
        std::vector<std::string> headers;
        headers.reserve(keys.size() + 1);
        for (const std::string& k : keys) headers.push_back(unicode_upper(k));
        headers.emplace_back("AGENTS");
        out += '\n';
        // Headings and rows are made from the same `keys`, which keeps them in one order with the
        // agents column last.
        out += render_table(std::span<const std::string>(headers), count_agents_rows(groups, keys));
    }

    const json& requirements = json_member(impact, "requirements");
    if (requirements.is_array() && !requirements.empty()) {
        out += "\nrequirements:\n";
        for (const json& r : requirements) {
            const std::string* team = json_string_member(r, "team");
            // The optional parts bring their own separators. Rule "approval", team "ops",
            // four_eyes true, satisfied false and reason "one missing" give "  approval team ops,
            // four eyes: one missing".
            out += fmt::format("  {}{}{}{}: {}\n", str(r, "rule"), team ? " team " + *team : std::string(),
                               json_member(r, "four_eyes") == json(true) ? ", four eyes" : "",
                               json_member(r, "satisfied") == json(true) ? " (satisfied)" : "",
                               str(r, "reason"));
        }
    }
    return out;
}

}  // namespace cv::commands
