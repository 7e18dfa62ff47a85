#include "cv-commands/views/computed_rows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/rows.hpp"
#include "cv-commands/views/cells.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/selector_table.hpp"

namespace cv::commands {

using nlohmann::json;

std::string string_or_empty(const json& value) {
    return value.is_string() ? value.get<std::string>() : std::string();
}

std::string selector_json_text(const json& value) {
    try {
        const core::Selector selector = core::parse_selector_table(value);
        return selector.empty() ? std::string("(all hosts)") : json_compact_text(value);
    } catch (const std::exception&) {
        return json_value_text(value);
    }
}

std::vector<TableRow> rows_of(const json& items, TableRow (*row_of)(const json&)) {
    std::vector<TableRow> rows;
    if (!items.is_array()) return rows;
    rows.reserve(items.size());
    for (const json& item : items) rows.push_back(row_of(item));
    return rows;
}

TableRow rollout_row(const json& rollout) {
    std::string stage = "-";
    const auto current = core::json_as_i64(json_member(rollout, "current_stage"));
    const json& stages = json_member(rollout, "stages");
    if (current && stages.is_array() && *current >= 0 &&
        static_cast<std::uint64_t>(*current) < stages.size()) {
        stage = json_field_text(stages[static_cast<std::size_t>(*current)], "name");
    }
    return {"RO-" + json_compact_text(json_member(rollout, "number")),
            json_field_text(rollout, "agent_kind"),
            json_field_text(rollout, "state"),
            fmt::format("r{} → r{}", json_compact_text(json_member(rollout, "from_revision")),
                        json_compact_text(json_member(rollout, "to_revision"))),
            std::move(stage),
            short_timestamp(rollout, "created_at")};
}

std::vector<TableRow> collect_rollout_rows(const json& items) {
    return rows_of(items, rollout_row);
}

TableRow changeset_row(const json& change_set) {
    return {"CS-" + json_compact_text(json_member(change_set, "number")),
            json_field_text(change_set, "state"),
            json_value_text(json_member(change_set, "approved")),
            json_value_text(json_member(change_set, "validated")),
            json_field_text(change_set, "author"),
            "r" + json_compact_text(json_member(change_set, "base_revision")),
            json_field_text(change_set, "title")};
}

std::vector<TableRow> collect_changeset_rows(const json& items) {
    return rows_of(items, changeset_row);
}

TableRow pin_row(const json& pin) {
    std::string target;
    if (const std::string* agent = json_string_member(pin, "agent_id")) {
        target = "agent " + *agent;
    } else {
        target = json_value_text(json_member(pin, "agent_kinds")) + " " +
                 selector_json_text(json_member(pin, "selector"));
    }
    return {json_field_text(pin, "id"),
            "r" + json_compact_text(json_member(pin, "revision")),
            std::move(target),
            json_value_text(json_member(pin, "agents")),
            json_value_text(json_member(pin, "active_now")),
            short_timestamp(pin, "starts_at"),
            short_timestamp(pin, "expires_at"),
            json_field_text(pin, "reason")};
}

std::vector<TableRow> collect_pin_rows(const json& items) {
    return rows_of(items, pin_row);
}

std::vector<TableRow> collect_log_rows(const json& items, const std::optional<std::string>& path) {
    return history_rows(items, path.has_value());
}

TableRow pipeline_record_row(const Record& item) {
    const Record agent = item["agent"];
    return {json_value_text(agent["host_name"]), json_value_text(agent["kind"]),
            json_value_text(agent["health"]), json_value_text(item["value"]),
            json_value_text(item["component_id"])};
}

std::vector<TableRow> collect_pipeline_rows(const Record& items) {
    std::vector<TableRow> rows;
    rows.reserve(items.size());
    for (const Record item : items.elements()) rows.push_back(pipeline_record_row(item));
    return rows;
}

TableRow summary_row(const Record& group, std::span<const std::string> keys) {
    TableRow row = group_key_cells(keys, group);
    row.push_back(json_value_text(group["count"]));
    return row;
}

std::vector<TableRow> collect_summary_rows(const Record& groups, std::span<const std::string> keys) {
    std::vector<TableRow> rows;
    rows.reserve(groups.size());
    for (const Record group : groups.elements()) rows.push_back(summary_row(group, keys));
    return rows;
}

TableRow summary_row(const json& group, std::span<const std::string> keys) {
    RecordDoc doc;
    return summary_row(doc.parse(group), keys);
}

std::vector<TableRow> collect_summary_rows(const json& groups, std::span<const std::string> keys) {
    RecordDoc doc;
    return collect_summary_rows(doc.parse(groups), keys);
}

TableRow option_row(std::string_view name, const json& option, std::span<const std::string> required) {
    const json& type = json_member(option, "type");
    const json& default_value = json_member(option, "default");
    std::string default_text;
    if (default_value.is_string()) {
        default_text = default_value.get<std::string>();
    } else if (default_value.is_null()) {
        default_text = "-";
    } else {
        default_text = json_compact_text(default_value);
    }
    std::string description;
    if (const std::string* d = json_string_member(option, "description")) {
        std::string_view first(*d);
        first = first.substr(0, first.find('\n'));
        if (first.size() < d->size() && first.ends_with('\r')) first.remove_suffix(1);
        description = first;
    }
    bool is_required = false;
    for (const std::string& r : required) is_required = is_required || r == name;
    return {std::string(name), type.is_string() ? type.get<std::string>() : json_value_text(type),
            is_required ? "yes" : "-", std::move(default_text), std::move(description)};
}

std::vector<TableRow> collect_option_rows(const json& properties, std::span<const std::string> required) {
    std::vector<TableRow> rows;
    if (!properties.is_object()) return rows;
    rows.reserve(properties.size());
    for (auto it = properties.begin(); it != properties.end(); ++it) {
        rows.push_back(option_row(it.key(), it.value(), required));
    }
    return rows;
}

std::string output_counter_text(const Record& output) {
    const Record sent = output["sent_events_total"];
    std::string text(output["output_id"].string_or({}));
    text += '=';
    if (const auto s = sent.string()) {
        text += *s;
    } else {
        text += sent.compact_text();
    }
    return text;
}

std::vector<std::string> collect_output_counters(const Record& outputs) {
    std::vector<std::string> texts;
    for (const Record output : outputs.elements()) texts.push_back(output_counter_text(output));
    return texts;
}

std::vector<std::string> collect_output_counters(const json& outputs) {
    RecordDoc doc;
    return collect_output_counters(doc.parse(outputs));
}

std::vector<DetailLine> object_member_lines(const json& object) {
    std::vector<DetailLine> lines;
    if (!object.is_object()) return lines;
    for (auto it = object.begin(); it != object.end(); ++it) {
        lines.push_back({it.key(), json_value_text(it.value())});
    }
    return lines;
}

std::vector<std::string> collect_item_texts(const json& array) {
    if (!array.is_array()) return {};
    const auto& items = array.get_ref<const json::array_t&>();
    return item_texts(std::span<const json>(items.data(), items.size()));
}

std::vector<std::string> item_texts(std::span<const json> values) {
    std::vector<std::string> texts;
    texts.reserve(values.size());
    for (const json& v : values) texts.push_back(json_value_text(v));
    return texts;
}

std::vector<std::string> member_names(const json& object) {
    std::vector<std::string> names;
    if (!object.is_object()) return names;
    for (auto it = object.begin(); it != object.end(); ++it) names.push_back(it.key());
    return names;
}

std::vector<std::string> collect_str_items(const json& array) {
    std::vector<std::string> out;
    if (!array.is_array()) return out;
    for (const json& item : array) {
        if (item.is_string()) out.push_back(item.get<std::string>());
    }
    return out;
}

std::vector<std::string> collect_str_items(const Record& array) {
    std::vector<std::string> out;
    for (const Record item : array.elements()) {
        if (const auto text = item.string()) out.emplace_back(*text);
    }
    return out;
}

std::vector<std::string> collect_owner_hosts(const Record& array) {
    return collect_str_items(array);
}

std::vector<std::string> collect_owner_hosts(const json& array) {
    return collect_str_items(array);
}

namespace {

// "r{revision}" of the holder's integer `revision`, "-" without one.
void append_revision_cell(const Record& holder, std::string& out) {
    if (const auto revision = holder["revision"].as_i64()) {
        fmt::format_to(std::back_inserter(out), "r{}", *revision);
    } else {
        out += '-';
    }
}

std::string millis_text(const json& value) {
    const auto ms = core::json_as_i64(value);
    return ms ? fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0) : std::string("-");
}

}  // namespace

TableRow record_row_of_value(TableRow (*row_of)(const Record&), const json& value) {
    RecordDoc doc;
    return row_of(doc.parse(value));
}

void add_agent_instance_cells(const Record& agent, CellTable& rows) {
    const Record host = agent["host_name"], kind = agent["kind"], version = agent["version"],
                 health = agent["health"], sync = agent["sync"], sync_reason = agent["sync_reason"],
                 desired = agent["desired"], applied = agent["applied"];
    const bool pending = agent["pending_approval"].is_true();
    const bool quarantined = agent["quarantined"].is_true();
    thread_local std::string cell;
    auto value_cell = [&rows](const Record& value) {
        cell.clear();
        append_value_text(value, cell);
        rows.add_cell(cell);
    };
    value_cell(host);
    value_cell(kind);
    value_cell(version);
    value_cell(health);
    cell.clear();
    append_value_text(sync, cell);
    if (const auto reason = sync_reason.string()) {
        cell += " (";
        cell += *reason;
        cell += ')';
    }
    rows.add_cell(cell);
    cell.clear();
    append_revision_cell(desired, cell);
    rows.add_cell(cell);
    cell.clear();
    append_revision_cell(applied, cell);
    rows.add_cell(cell);
    if (pending && quarantined) {
        rows.add_cell("pending-approval,quarantined");
    } else if (pending || quarantined) {
        rows.add_cell(pending ? "pending-approval" : "quarantined");
    } else {
        rows.add_cell("-");
    }
    rows.end_row();
}

TableRow agent_instance_record_row(const Record& agent) {
    CellTable one;
    add_agent_instance_cells(agent, one);
    TableRow row;
    for (std::size_t i = 0; i < one.first_cell(1); ++i) row.emplace_back(one.cell(i));
    return row;
}

TableRow rollout_stage_row(const json& stage) {
    std::string guardrails;
    const json& list = json_member(stage, "guardrails");
    if (list.is_array()) {
        for (const json& g : list) {
            if (!guardrails.empty()) guardrails += "; ";
            guardrails += guardrail_text(g);
        }
    }
    return {json_value_text(json_member(stage, "idx")),
            json_field_text(stage, "name"),
            json_field_text(stage, "state"),
            fmt::format("{}/{}", core::json_i64_or_zero(json_member(stage, "agents_applied")),
                        core::json_i64_or_zero(json_member(stage, "agents_total"))),
            json_field_text(stage, "bake_time"),
            guardrails.empty() ? std::string("-") : std::move(guardrails)};
}

std::string guardrail_text(const json& guardrail) {
    const json& value = json_member(guardrail, "value");
    const json& ok = json_member(guardrail, "ok");
    return fmt::format("{} {}/{} {}", string_or_empty(json_member(guardrail, "name")),
                       value.is_number() ? fmt::format("{:.2f}", value.get<double>()) : std::string("-"),
                       json_value_text(json_member(guardrail, "threshold")),
                       !ok.is_boolean() ? "?" : (ok.get<bool>() ? "ok" : "BREACHED"));
}

std::vector<std::string> change_set_labels(const json& change_sets) {
    std::vector<std::string> labels;
    if (!change_sets.is_array()) return labels;
    for (const json& cs : change_sets) labels.push_back("CS-" + json_compact_text(cs));
    return labels;
}

TableRow test_day_row(const json& day) {
    return {json_field_text(day, "day"),
            json_field_text(day, "passed"),
            json_field_text(day, "failed"),
            json_field_text(day, "error"),
            millis_text(json_member(day, "p50_ms")),
            millis_text(json_member(day, "p95_ms"))};
}

}  // namespace cv::commands
