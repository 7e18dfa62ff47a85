/*
 * Renders what a change would do to agents, hosts and members as indented plain text.
 * render_target_impact chooses between a target-set text and a record-push text by the shape of
 * the effect, and render_agents_impact writes counts, a table of groups and the requirements. The
 * effect texts open with label lines and then add list sections, and server strings go through the
 * cell helpers in the given form. count_agents_rows makes the rows of the group table, whose
 * headers must be built from the same keys.
 */
#include "cv-commands/views/common/impact_text.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <string_view>
#include <vector>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// A list-line member: the string, or the empty text.
std::string_view str(const Record& record, std::string_view key) {
    return record[key].string_or("");
}

// Reads both numbers from the effect itself, for example "3 of 40" for 3 changed agents out of 40.
std::string agents_of_total(const Record& effect) {
    return fmt::format("{} of {}", json_field_text(effect, "agents_changed"),
                       json_field_text(effect, "agents_total"));
}

// The count of a section heading: a whole number of at least 1.
std::optional<std::int64_t> section_count(const Record& value) {
    // A missing value, a value that is no whole number, zero and negatives all give nullopt, and
    // the callers then leave out heading and list alike.
    auto n = value.as_i64();
    if (n && *n >= 1) return n;
    return std::nullopt;
}

// `t` is the `targets` object inside `effect`. Most lines read `t`, but the agent counts stand one
// level up, in `effect`.
void target_set_effect(const Record& effect, const Record& t, CellForm form, std::string& out) {
    const DetailLine lines[] = {
        {"target set", json_field_text(t, "set")},   {"targets", json_field_text(t, "count")},
        {"added", json_field_text(t, "added")},      {"removed", json_field_text(t, "removed")},
        {"changed", json_field_text(t, "changed")},  {"version written", json_field_text(t, "version")},
        {"agents changed", agents_of_total(effect)},
    };
    out += render_fields(lines, form);
    for (const Record c : t["changes"].elements()) {
        out += fmt::format("  {} {}\n", cell_text(str(c, "change"), form), cell_text(str(c, "key"), form));
    }
    // The heading shows the reported count, not the length of the list below. The two members are
    // read separately, so they need not agree, and a count of 0 hides the list even if it has
    // entries.
    if (auto n = section_count(t["dropped_count"])) {
        out += fmt::format("dropped records ({}):\n", *n);
        for (const Record d : t["dropped"].elements())
            out += fmt::format("  {}\n", cell_text(d.string_or(""), form));
    }
}

// Gives one text for the label changes of a host. A label `env` going from "test" to "prod" reads
// "env: test", the arrow of `form`, then "prod". A side without a string shows an en dash, which
// marks a label being added or removed.
std::string label_changes(const Record& labels, CellForm form) {
    std::string out;
    for (const auto& [key, change] : labels.members()) {
        // Written before each pair but the first, so the text has no trailing comma.
        if (!out.empty()) out += ", ";
        out += fmt::format("{}: {} {} {}", key, change["before"].string_or("\u2013"), arrow_text(form),
                           change["after"].string_or("\u2013"));
    }
    return out;
}

void record_push_effect(const Record& e, CellForm form, std::string& out) {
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
    out += render_fields(lines, form);
    for (const Record c : e["changes"].elements()) {
        // The joined label text goes through cell_text as one piece, since it holds label names
        // and values from the server. "(created)" is fixed text and appears only for a boolean
        // true.
        out += fmt::format("  {}{}: {}\n", cell_text(str(c, "host"), form),
                           c["created"].is_true() ? " (created)" : "",
                           cell_text(label_changes(c["labels"], form), form));
    }
    // One line per membership change, in the order change, user, team; a missing part is empty but
    // keeps its space.
    for (const Record m : e["member_changes"].elements()) {
        out += fmt::format("  {} {} {}\n", cell_text(str(m, "change"), form), cell_text(str(m, "user"), form),
                           cell_text(str(m, "team"), form));
    }
    // As with dropped records, the heading uses the reported count and the list is skipped when
    // that count is below 1.
    if (auto n = section_count(e["problem_count"])) {
        out += fmt::format("problems ({}):\n", *n);
        for (const Record p : e["problems"].elements()) {
            out += fmt::format("  {} {}: {}\n", cell_text(str(p, "code"), form),
                               cell_text(str(p, "key"), form), cell_text(str(p, "detail"), form));
        }
    }
}

}  // namespace

// An object under `targets` selects the target-set text. Anything else, including a missing
// member, falls to the record-push text, so a new kind of effect would land there too.
std::string render_target_impact(const Record& effect, CellForm form) {
    std::string out;
    const Record targets = effect["targets"];
    if (targets.is_object()) {
        target_set_effect(effect, targets, form, out);
    } else {
        record_push_effect(effect, form, out);
    }
    return out;
}

std::string render_agents_impact(const Record& impact, std::span<const std::string> group_keys,
                                 CellForm form) {
    // Pairs of member name and printed label; the order here is the order of the lines.
    static constexpr std::pair<std::string_view, std::string_view> kCounts[] = {
        {"agents_changed", "agents changed"},
        {"agents_render_error", "render errors"},
        {"distinct_artifacts", "distinct artifacts"},
        {"by_kind", "by kind"},
    };
    std::vector<DetailLine> lines;
    for (auto [member, label] : kCounts) {
        const Record v = impact[member];
        // A count the reply does not give is left out entirely, with no placeholder line.
        if (!v.is_null()) lines.push_back({label, json_value_text(v)});
    }
    std::string out = render_fields(lines, form);

    const Record groups = impact["groups"];
    if (groups.is_array() && !groups.empty()) {
        // Copied because the list may have to be filled in from the groups below.
        std::vector<std::string> keys(group_keys.begin(), group_keys.end());
        if (keys.empty()) {
            // Reads only the first group, so a key that appears only in later groups gets no
            // column. Taking begin() relies on the check above that the groups are not empty.
            for (const auto& [k, v] : (*groups.elements().begin())["key"].members()) keys.emplace_back(k);
        }
        std::vector<std::string> headers;
        headers.reserve(keys.size() + 1);
        // One header per key plus the count: keys "os" and "zone" give OS, ZONE and AGENTS.
        // count_agents_rows gets the same `keys`, which keeps cells under their headers.
        for (const std::string& k : keys) headers.push_back(unicode_upper(k));
        headers.emplace_back("AGENTS");
        out += '\n';
        // The group rows are built on a library value until their builder reads records.
        out += render_table(std::span<const std::string>(headers), count_agents_rows(groups.to_json(), keys),
                            form);
    }

    const Record requirements = impact["requirements"];
    if (requirements.is_array() && !requirements.empty()) {
        out += "\nrequirements:\n";
        for (const Record r : requirements.elements()) {
            const auto team = r["team"].string();
            // The optional parts bring their own spaces and commas, so a missing one leaves no
            // gap. With all of them the line reads "  owners team core, four eyes (satisfied):
            // reason".
            append_line(fmt::format("  {}{}{}{}: {}", str(r, "rule"),
                                    team ? " team " + std::string(*team) : std::string(),
                                    r["four_eyes"].is_true() ? ", four eyes" : "",
                                    r["satisfied"].is_true() ? " (satisfied)" : "", str(r, "reason")),
                        form, out);
        }
    }
    return out;
}

// Each row has one cell per key and a last one for the count, so it fits headers made from the
// same keys in the same order.
std::vector<TableRow> count_agents_rows(const json& groups, std::span<const std::string> group_keys) {
    std::vector<TableRow> rows;
    if (!groups.is_array()) return rows;
    for (const json& group : groups) {
        TableRow row;
        row.reserve(group_keys.size() + 1);
        const json& key = json_member(group, "key");
        // Looks the cells up by name, so groups that list their keys in another order still land
        // in the right columns.
        for (const std::string& k : group_keys) row.push_back(json_value_text(json_member(key, k)));
        // `count` is preferred and `agents` is the fallback. The contains test must come before
        // the lookup, because operator[] on a const JSON object requires the key to exist.
        if (group.is_object() && group.contains("count")) {
            row.push_back(json_value_text(group["count"]));
        } else if (group.is_object() && group.contains("agents")) {
            row.push_back(json_value_text(group["agents"]));
        } else {
            // Keeps the row as wide as the headers when the group has neither count.
            row.emplace_back("-");
        }
        rows.push_back(std::move(row));
    }
    return rows;
}

}  // namespace cv::commands
