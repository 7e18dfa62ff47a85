/*
 * Computes the rows and cell texts that need more than a field lookup, for rollouts, change sets,
 * pins, agents, options, stages and daily test results. The usual shape is one function that makes
 * the row of a single record and a collect function that applies it to a reply array, through
 * rows_of or a loop of its own. Cells are known only by their position, so a change to their order
 * or number must be matched in the headers printed with them. Agent instances work the other way
 * round: their cells go straight into a CellTable, and the row form is read back from one.
 */
#include "cv-commands/views/computed_rows.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/cells.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/selector_table.hpp"

namespace cv::commands {

using nlohmann::json;

std::string string_or_empty(const Record& value) {
    return std::string(value.string_or({}));
}

// The selector is parsed only to learn whether it is valid and empty; what is printed is the
// reply's own compact JSON. A value the parser rejects by throwing falls back to its plain cell
// text, so one odd selector does not stop the whole table.
std::string selector_json_text(const Record& value) {
    try {
        const core::Selector selector = core::parse_selector_table(value.to_json());
        return selector.empty() ? std::string("(all hosts)") : value.compact_text();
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

// Nothing is reserved for a value that is not an array.
std::vector<TableRow> rows_of(const Record& items, TableRow (*row_of)(const Record&)) {
    std::vector<TableRow> rows;
    rows.reserve(items.is_array() ? items.size() : 0);
    for (const Record item : items.elements()) rows.push_back(row_of(item));
    return rows;
}

// Finds the stage by its position in the "stages" array, counted from 0, and not by the stage's
// own "idx". With three stages a current_stage of 1 gives the second, while 3, a negative number
// or a missing one gives nothing.
std::optional<Record> current_rollout_stage(const Record& rollout) {
    const auto current = rollout["current_stage"].as_i64();
    const Record stages = rollout["stages"];
    if (!current || *current < 0 || !stages.is_array()) return std::nullopt;
    std::int64_t at = 0;
    for (const Record stage : stages.elements()) {
        if (at++ == *current) return stage;
    }
    return std::nullopt;
}

std::string revision_text(const Record& revision) {
    if (revision.is_null()) return "-";
    return "r" + json_value_text(revision);
}

// Each side is handled on its own, so a rollout without an earlier revision still shows its goal:
// null and 4 give "- → r4".
std::string rollout_revisions_text(const Record& rollout) {
    return fmt::format("{} → {}", revision_text(rollout["from_revision"]),
                       revision_text(rollout["to_revision"]));
}

TableRow rollout_row(const Record& rollout) {
    const auto stage = current_rollout_stage(rollout);
    // The number is printed as its JSON text behind the prefix, so 7 gives "RO-7".
    return {"RO-" + rollout["number"].compact_text(),
            json_field_text(rollout, "agent_kind"),
            json_field_text(rollout, "state"),
            rollout_revisions_text(rollout),
            stage ? json_field_text(*stage, "name") : std::string("-"),
            short_timestamp(rollout, "created_at")};
}

std::vector<TableRow> collect_rollout_rows(const Record& items) {
    return rows_of(items, rollout_row);
}

// The base revision goes through revision_text, so it shows as "r12", or as "-" when there is
// none; the two flags are printed as their plain value text.
TableRow changeset_row(const Record& change_set) {
    return {"CS-" + change_set["number"].compact_text(), json_field_text(change_set, "state"),
            json_value_text(change_set["approved"]),     json_value_text(change_set["validated"]),
            json_field_text(change_set, "author"),       revision_text(change_set["base_revision"]),
            json_field_text(change_set, "title")};
}

std::vector<TableRow> collect_changeset_rows(const Record& items) {
    return rows_of(items, changeset_row);
}

TableRow pin_row(const Record& pin) {
    std::string target;
    // A pin names either one agent or a set of them by kinds and selector. A string "agent_id"
    // decides for the first, and the kinds and the selector are then not shown.
    if (const auto agent = pin["agent_id"].string()) {
        target = "agent ";
        target += *agent;
    } else {
        target = json_value_text(pin["agent_kinds"]) + " " + selector_json_text(pin["selector"]);
    }
    return {json_field_text(pin, "id"),
            revision_text(pin["revision"]),
            std::move(target),
            json_value_text(pin["agents"]),
            json_value_text(pin["active_now"]),
            short_timestamp(pin, "starts_at"),
            short_timestamp(pin, "expires_at"),
            json_field_text(pin, "reason")};
}

std::vector<TableRow> collect_pin_rows(const Record& items) {
    return rows_of(items, pin_row);
}

std::vector<TableRow> collect_log_rows(const Record& items, const std::optional<std::string>& path) {
    // Only the presence of a path reaches history_rows; its text plays no part in the rows.
    return history_rows(items, path.has_value());
}

// The first three cells come from the nested "agent" object, the last two from the item itself.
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

// The key cells come first in the order of `keys` and the count is always last, so a row has one
// cell more than group_key_cells returns.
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

TableRow option_row(std::string_view name, const Record& option, std::span<const std::string> required) {
    const Record type = option["type"];
    const Record default_value = option["default"];
    std::string default_text;
    // A string default is shown without its quotes and other values as JSON, so false and 0 stay
    // visible. Only a missing or null default shows "-"; an empty string shows as an empty cell.
    if (const auto text = default_value.string()) {
        default_text = *text;
    } else if (default_value.is_null()) {
        default_text = "-";
    } else {
        default_text = json_compact_text(default_value);
    }
    std::string description;
    if (const auto d = option["description"].string()) {
        // Only the first line is kept, so that a long description does not break the table;
        // without a line feed, find gives npos and substr takes the whole text.
        std::string_view first = d->substr(0, d->find('\n'));
        // The view is shorter than the text only when a line feed was found, so the carriage
        // return of "a\r\nb" is dropped, while one that merely ends a single line stays.
        if (first.size() < d->size() && first.ends_with('\r')) first.remove_suffix(1);
        description = first;
    }
    bool is_required = false;
    for (const std::string& r : required) is_required = is_required || r == name;
    // A string type is shown without quotes; a type of another form, such as a list of types, goes
    // through the general value text.
    const auto type_text = type.string();
    return {std::string(name), type_text ? std::string(*type_text) : json_value_text(type),
            is_required ? "yes" : "-", std::move(default_text), std::move(description)};
}

std::vector<TableRow> collect_option_rows(const Record& properties, std::span<const std::string> required) {
    std::vector<TableRow> rows;
    const auto members = properties.members();
    rows.reserve(members.size());
    for (const auto& [name, option] : members) rows.push_back(option_row(name, option, required));
    return rows;
}

// Joins the output's id and its counter as one text: id "out1" with 42 gives "out1=42". A counter
// sent as a string is printed without its quotes, and an id that is not a string leaves nothing
// before the "=".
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

std::vector<std::string> collect_item_texts(const Record& array) {
    std::vector<std::string> texts;
    for (const Record item : array.elements()) texts.push_back(json_value_text(item));
    return texts;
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

namespace {

// "r{revision}" of the holder's integer `revision`, "-" without one.
void append_revision_cell(const Record& holder, std::string& out) {
    // A holder without an integer "revision" gives "-", so an agent with no desired or applied
    // state still fills its column.
    if (const auto revision = holder["revision"].as_i64()) {
        fmt::format_to(std::back_inserter(out), "r{}", *revision);
    } else {
        out += '-';
    }
}

}  // namespace

// Adds one row of eight cells and ends it. Every path must add the same number of cells before
// end_row, or later cells would move under the wrong headers.
void add_agent_instance_cells(const Record& agent, CellTable& rows) {
    const Record host = agent["host_name"], kind = agent["kind"], version = agent["version"],
                 health = agent["health"], sync = agent["sync"], sync_reason = agent["sync_reason"],
                 desired = agent["desired"], applied = agent["applied"];
    const bool pending = agent["pending_approval"].is_true();
    const bool quarantined = agent["quarantined"].is_true();
    // One buffer per thread, kept between calls so that its memory can be reused over many agents.
    // The append functions add to what is there, so it must be cleared before each cell.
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
    // The reason is joined to the state in one cell: "drifted" with reason "manual" gives "drifted
    // (manual)". A reason that is not a string is left out.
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
    // Both flags share one column, so the case of both is tested first and joined with a comma;
    // the next branch may then take a false `pending` to mean quarantined.
    if (pending && quarantined) {
        rows.add_cell("pending-approval,quarantined");
    } else if (pending || quarantined) {
        rows.add_cell(pending ? "pending-approval" : "quarantined");
    } else {
        rows.add_cell("-");
    }
    rows.end_row();
}

// Goes through a table of one row so that a single agent shows the same cells as a listing, with
// the rules kept in one place.
TableRow agent_instance_record_row(const Record& agent) {
    CellTable one;
    add_agent_instance_cells(agent, one);
    TableRow row;
    // first_cell(1) is where a second row would begin, which is also the number of cells in the
    // only row.
    for (std::size_t i = 0; i < one.first_cell(1); ++i) row.emplace_back(one.cell(i));
    return row;
}

TableRow rollout_stage_row(const Record& stage) {
    std::string guardrails;
    // All guardrails go into one cell, parted by "; ", which is added only after earlier text.
    for (const Record g : stage["guardrails"].elements()) {
        if (!guardrails.empty()) guardrails += "; ";
        guardrails += guardrail_text(g);
    }
    return {json_value_text(stage["idx"]),
            json_field_text(stage, "name"),
            json_field_text(stage, "state"),
            fmt::format("{}/{}", stage["agents_applied"].i64_or_zero(), stage["agents_total"].i64_or_zero()),
            json_field_text(stage, "bake_time"),
            guardrails.empty() ? std::string("-") : std::move(guardrails)};
}

// Gives name, value over threshold, and verdict: "errors" with value 1.5, threshold 2 and ok false
// reads "errors 1.50/2 BREACHED". A missing "ok" shows "?", so that an unknown verdict is not
// taken for a passed or a breached one.
std::string guardrail_text(const Record& guardrail) {
    const auto value = guardrail["value"].as_number();
    const auto ok = guardrail["ok"].as_bool();
    return fmt::format("{} {}/{} {}", guardrail["name"].string_or({}),
                       value ? fmt::format("{:.2f}", *value) : std::string("-"),
                       json_value_text(guardrail["threshold"]), !ok ? "?" : (*ok ? "ok" : "BREACHED"));
}

std::vector<std::string> change_set_labels(const Record& change_sets) {
    std::vector<std::string> labels;
    labels.reserve(change_sets.is_array() ? change_sets.size() : 0);
    // The elements are the numbers themselves here, unlike in changeset_row, which reads a
    // "number" member; 7 gives "CS-7".
    for (const Record cs : change_sets.elements()) labels.push_back("CS-" + cs.compact_text());
    return labels;
}

namespace {

std::string day_millis_text(const Record& value) {
    const auto ms = value.as_i64();
    // The division is done in double so that the part below a second survives: 1500 gives "1.5s".
    // A value that is not an integer gives "-".
    return ms ? fmt::format("{:.1f}s", static_cast<double>(*ms) / 1000.0) : std::string("-");
}

}  // namespace

// Only the two percentiles are converted from milliseconds to seconds; the day and the counts are
// shown as the reply holds them.
TableRow test_day_cells(const Record& day) {
    return {json_field_text(day, "day"),   json_field_text(day, "passed"), json_field_text(day, "failed"),
            json_field_text(day, "error"), day_millis_text(day["p50_ms"]), day_millis_text(day["p95_ms"])};
}

}  // namespace cv::commands
