/*
 * Turns fleet replies into terminal text. The row builders read Records and return TableRow
 * vectors or fill a CellTable; the print functions pass print_view or print_line_view a lambda
 * that assembles those rows into the final text. The agent columns are defined once, in
 * agent_list_table, and the agents section of the host detail is rendered through the same
 * definition. The lambdas capture their arguments by reference, so they may run only while the
 * print function is still active. Header lists and row builders are matched by position alone: a
 * column added to one needs a cell at the same place in the other.
 */
#include "cv-commands/views/fleet/listings.hpp"

#include <fmt/format.h>

#include <array>
#include <nlohmann/json.hpp>

#include "cv-commands/output/cells.hpp"
#include "cv-commands/views/common/rows.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// "r{revision}" of the holder's integer `revision`, "-" without one.
void append_revision_cell(const Record& holder, std::string& out) {
    // The test is on the presence of an integer, not on its value, so revision 7 gives "r7" and
    // revision 0 gives "r0" rather than "-".
    if (const auto revision = holder["revision"].as_i64()) {
        fmt::format_to(std::back_inserter(out), "r{}", *revision);
    } else {
        out += '-';
    }
}

}  // namespace

std::string render_agent_table(const Record& agents, CellForm form) {
    // Goes through the listing's own table definition, so the agents inside a host detail cannot
    // drift from the agent listing in columns or cell text.
    return listing_table_text(agent_list_table(), agents, form);
}

std::vector<TableRow> placement_rows(const Record& items) {
    std::vector<TableRow> rows;
    // A placement with two groups gives two rows that repeat its name, owner and label; one
    // without groups gives no row at all.
    for (const Record placement : items.elements()) {
        const Record groups = placement["groups"];
        for (const Record group : groups.elements()) {
            const Record hosts = group["hosts"];
            // The size counts only when hosts is an array; any other value means nothing was
            // picked. The cast makes it signed, so that it can be compared with and subtracted
            // from wanted.
            const std::int64_t picked = hosts.is_array() ? static_cast<std::int64_t>(hosts.size()) : 0;
            const std::int64_t wanted = group["count"].i64_or_zero();
            // wanted - picked only when positive: picked is never negative, so it cannot overflow.
            const std::int64_t shortfall = wanted <= picked ? 0 : wanted - picked;
            // A count of 5 with three hosts prints "3/5" and a shortfall of 2; a count of 2 with
            // three hosts prints "3/2" and 0.
            rows.push_back({json_field_text(placement, "name"), json_field_text(placement, "owner"),
                            json_field_text(placement, "label"), json_field_text(group, "spread_value"),
                            fmt::format("{}/{}", picked, wanted), fmt::format("{}", shortfall),
                            json_value_text(hosts)});
        }
    }
    return rows;
}

void print_placements(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        return render_table({"PLACEMENT", "OWNER", "LABEL", "SPREAD", "PICKED", "SHORTFALL", "HOSTS"},
                            placement_rows(reply["items"]), cell_form(ctx));
    });
}

ListingTable host_list_table() {
    // Static storage keeps the columns alive after the return, so a table that refers to them
    // stays valid.
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"KIND", "kind"},
                                          {"OWNER", "owner"},
                                          {"LAST SEEN", "last_seen_at"},
                                          {"LABELS", "labels"}};
    return json_columns_table(kColumns);
}

void print_host_detail(const CommandContext& ctx, const Record& host, const Record& matches) {
    static constexpr Column kLabelColumns[] = {
        {"KEY", "key"}, {"VALUE", "value"}, {"SOURCE", "source"}, {"EFFECTIVE", "effective"}};
    static constexpr Column kMatchColumns[] = {
        {"PATH", "path"}, {"KIND", "kind"}, {"AGENT KIND", "agent_kind"}, {"PRECEDENCE", "precedence"}};
    // print_view receives host as the reply, so matches is used only inside the lambda that builds
    // the text.
    print_view(ctx, host, [&] {
        const std::array<DetailLine, 5> lines{{{"name", json_field_text(host, "name")},
                                               {"kind", json_field_text(host, "kind")},
                                               {"availability", json_field_text(host, "availability")},
                                               {"owner", json_field_text(host, "owner")},
                                               {"last seen", short_timestamp(host, "last_seen_at")}}};
        // Every section appends to this one string. Each heading starts with a line feed of its
        // own, which leaves an empty line after the block before it.
        std::string text = render_fields(lines, cell_form(ctx));
        text += "\nlabels:\n";
        append_indented(render_json_table(host["label_sources"], kLabelColumns, cell_form(ctx)), text);
        text += "\nagents:\n";
        append_indented(render_agent_table(host["agents"], cell_form(ctx)), text);
        text += "\nmatching spec objects:\n";
        // matches is handed over whole, while the two sections above pass a member of host.
        append_indented(items_table(matches, kMatchColumns, cell_form(ctx)), text);
        return text;
    });
}

void print_host_labels(const CommandContext& ctx, const Record& reply) {
    print_line_view(ctx, reply, [&] {
        return fmt::format("{}: {}", json_field_text(reply, "name"), json_value_text(reply["labels"]));
    });
}

void print_host_availability(const CommandContext& ctx, const Record& reply) {
    print_line_view(ctx, reply, [&] {
        return fmt::format("{}: {}", json_field_text(reply, "name"), json_field_text(reply, "availability"));
    });
}

void print_owner_changed(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        // Only string items are collected, and the count is taken from them: ["a", 3, "b"] reports
        // 2 host(s) and lists a and b.
        const auto hosts = collect_owner_hosts(reply["hosts"]);
        std::string text = fmt::format("owner changed on {} host(s)\n", hosts.size());
        indented_lines(hosts, cell_form(ctx), text);
        return text;
    });
}

ListingTable agent_list_table() {
    ListingTable table;
    // Eight headers for the eight cells add_agent_instance_cells adds per agent, in the same
    // order.
    table.headers = {"HOST", "KIND", "VERSION", "HEALTH", "SYNC", "DESIRED", "APPLIED", "FLAGS"};
    // The lambda captures nothing, so it can be called long after this function has returned. The
    // buffer sits outside the loop so that its storage is reused from agent to agent.
    table.add_rows = [](const Record& items, CellTable& rows) {
        std::string cell;
        for (const Record agent : items.elements()) add_agent_instance_cells(agent, rows, cell);
    };
    return table;
}

void print_agents_pipelines(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        // The footer goes through cell_text because the history status is text from the reply; the
        // closing line feed is added afterwards so that it stays a real line end.
        return render_table({"HOST", "KIND", "HEALTH", "VALUE", "COMPONENT"},
                            collect_pipeline_rows(reply["items"]), cell_form(ctx)) +
               cell_text(fmt::format("history: {}, agents: {}", json_value_text(reply["history_status"]),
                                     json_value_text(reply["total"])),
                         cell_form(ctx)) +
               '\n';
    });
}

void print_agents_summary(const CommandContext& ctx, const Record& reply, std::span<const std::string> keys) {
    print_view(ctx, reply, [&] {
        // The keys are a read-only view of the caller's strings, so they are copied before the
        // extra header is added. Keys kind and health give the headers kind, health, AGENTS, which
        // is the cell order of summary_row.
        std::vector<std::string> headers(keys.begin(), keys.end());
        headers.emplace_back("AGENTS");
        return render_table(std::span<const std::string>(headers),
                            collect_summary_rows(reply["groups"], keys), cell_form(ctx)) +
               fmt::format("total: {}\n", json_value_text(reply["total"]));
    });
}

TableRow pipeline_record_row(const Record& item) {
    const Record agent = item["agent"];
    // The first three cells come from the nested agent and the last two from the item itself; the
    // order is that of the headers in print_agents_pipelines.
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
    // The count goes last, under the AGENTS header that print_agents_summary adds after the keys.
    row.push_back(json_value_text(group["count"]));
    return row;
}

std::vector<TableRow> collect_summary_rows(const Record& groups, std::span<const std::string> keys) {
    std::vector<TableRow> rows;
    rows.reserve(groups.size());
    for (const Record group : groups.elements()) rows.push_back(summary_row(group, keys));
    return rows;
}

std::vector<std::string> collect_owner_hosts(const Record& array) {
    return collect_str_items(array);
}

void add_agent_instance_cells(const Record& agent, CellTable& rows, std::string& cell) {
    const Record host = agent["host_name"], kind = agent["kind"], version = agent["version"],
                 health = agent["health"], sync = agent["sync"], sync_reason = agent["sync_reason"],
                 desired = agent["desired"], applied = agent["applied"];
    // Only a JSON true sets a flag; a missing member, null or a string leaves it off.
    const bool pending = agent["pending_approval"].is_true();
    const bool quarantined = agent["quarantined"].is_true();
    // append_value_text adds to the buffer, so it has to be cleared first or the cell would still
    // hold the text of the one before.
    auto value_cell = [&rows, &cell](const Record& value) {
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
    // The reason is optional: sync "behind" with reason "held" gives "behind (held)", and without
    // a string reason the sync text stands alone.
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
    // Both flags share one cell, joined by a comma without a space. The last branch still adds
    // "-", since a skipped cell would leave the row one short.
    if (pending && quarantined) {
        rows.add_cell("pending-approval,quarantined");
    } else if (pending || quarantined) {
        rows.add_cell(pending ? "pending-approval" : "quarantined");
    } else {
        rows.add_cell("-");
    }
    // Closes the row after its eighth cell; the next agent's cells then start a new one.
    rows.end_row();
}

void indented_lines(std::span<const std::string> texts, CellForm form, std::string& out) {
    for (const std::string& t : texts) {
        // The indent is written directly and only the text passes through append_line, which also
        // ends the line.
        out += "  ";
        append_line(t, form, out);
    }
}

}  // namespace cv::commands
