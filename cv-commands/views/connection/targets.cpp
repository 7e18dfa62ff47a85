#include "cv-commands/views/connection/targets.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cv-commands/output/print.hpp"
#include "cv-commands/views/connection/inventory.hpp"
#include "cv-commands/views/view.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

// The headers of the targets table: KEY, ADDRESS, NAME, then each attribute name upper-cased.
std::vector<std::string> target_headers(std::span<const std::string> attr_keys) {
    std::vector<std::string> headers{"KEY", "ADDRESS", "NAME"};
    headers.reserve(attr_keys.size() + 3);
    for (const std::string& k : attr_keys) headers.push_back(unicode_upper(k));
    return headers;
}

// Adds the cell text of `value`; a string is added as it is, without a copy of its own.
void add_target_value_cell(const Record& value, std::string& scratch, CellTable& rows) {
    if (const auto text = value.string()) {
        rows.add_cell(text->empty() ? std::string_view("-") : *text);
        return;
    }
    scratch.clear();
    append_value_text(value, scratch);
    rows.add_cell(scratch);
}

// One row per target: the texts of "key", "address" and "name", then per attribute name (sorted,
// distinct) the target's attrs.{name} when it is a string (unchanged, "" included), "-" otherwise.
void add_target_rows(const Record& targets, std::span<const std::string> attr_keys, CellTable& rows) {
    std::string scratch;
    std::vector<std::string_view> attr_cells(attr_keys.size());
    for (const Record target : targets.elements()) {
        for (const std::string_view field : {"key", "address", "name"})
            add_target_value_cell(target[field], scratch, rows);
        std::fill(attr_cells.begin(), attr_cells.end(), std::string_view("-"));
        for (const auto& [name, value] : target["attrs"].members()) {
            const auto text = value.string();
            if (!text) continue;
            const auto at = std::lower_bound(attr_keys.begin(), attr_keys.end(), name);
            if (at != attr_keys.end() && *at == name) attr_cells[at - attr_keys.begin()] = *text;
        }
        for (const std::string_view cell : attr_cells) rows.add_cell(cell);
        rows.end_row();
    }
}

// The targets table's headers and rows.
struct TargetsTable {
    std::vector<std::string> header_texts;
    CellTable rows;

    explicit TargetsTable(const Record& targets) {
        const std::vector<std::string> keys = target_attr_keys(targets);
        header_texts = target_headers(keys);
        add_target_rows(targets, keys, rows);
    }
    std::vector<std::string_view> headers() const { return {header_texts.begin(), header_texts.end()}; }
};

std::string target_detail_fields(const Record& reply, bool version) {
    if (version) {
        const DetailLine lines[] = {{"version", json_field_text(reply, "version")},
                                    {"targets", json_field_text(reply, "count")},
                                    {"created", json_field_text(reply, "created_at")}};
        return render_fields(lines);
    }
    const DetailLine lines[] = {{"name", json_field_text(reply, "name")},
                                {"owner", json_field_text(reply, "owner")},
                                {"source", json_field_text(reply, "source")},
                                {"connection", json_field_text(reply, "connection")},
                                {"version", json_field_text(reply, "/version/version")},
                                {"targets", json_field_text(reply, "total")},
                                {"uses", json_field_text(reply, "uses")},
                                {"held run", json_field_text(reply, "/held_run/id")}};
    return render_fields(lines);
}

}  // namespace

std::vector<std::string> target_attr_keys(const Record& targets) {
    // Views into the reply while collecting: a name shared by every target is copied once.
    std::vector<std::string_view> names;
    for (const Record target : targets.elements()) {
        for (const auto& member : target["attrs"].members()) {
            const auto at = std::lower_bound(names.begin(), names.end(), member.first);
            if (at == names.end() || *at != member.first) names.insert(at, member.first);
        }
    }
    return {names.begin(), names.end()};
}

std::string render_targets_table(const Record& targets) {
    const TargetsTable table(targets);
    return render_table(table.headers(), table.rows);
}

std::string render_targets_table(const nlohmann::json& targets) {
    RecordDoc doc;
    return render_targets_table(doc.parse(targets));
}

void print_target_list(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"OWNER", "owner"},
                                          {"SOURCE", "source"},
                                          {"CONNECTION", "connection"},
                                          {"VERSION", "/version/version"},
                                          {"TARGETS", "/version/count"},
                                          {"USES", "uses"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

void print_target_detail(const CommandContext& ctx, const Record& reply, bool version) {
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, reply);
        return;
    }
    const TargetsTable table(reply["targets"]);
    write_output(ctx, target_detail_fields(reply, version) + "\n");
    write_table(*ctx.out, table.headers(), table.rows);
}

void print_target_versions(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {
        {"VERSION", "version"}, {"TARGETS", "count"}, {"RUN", "run_id"}, {"CREATED", "created_at"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

void print_target_diff(const CommandContext& ctx, const Record& reply) {
    print_view(ctx, reply, [&] {
        std::string text =
            fmt::format("v{} → v{}\n", json_field_text(reply, "against"), json_field_text(reply, "version"));
        for (auto [member, sign] : {std::pair{"added", '+'}, std::pair{"removed", '-'}}) {
            for (const Record item : reply[member].elements()) {
                text += fmt::format("{} {} {}\n", sign, json_field_text(item, "key"),
                                    json_field_text(item, "attrs"));
            }
        }
        for (const Record item : reply["changed"].elements()) {
            const Record before = item["before"];
            const Record after = item["after"];
            text += fmt::format("~ {} {} → {}\n", json_field_text(after, "key"),
                                json_field_text(before, "attrs"), json_field_text(after, "attrs"));
        }
        return text;
    });
}

void print_target_runs(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"RUN", "id"},
                                          {"TRIGGER", "trigger"},
                                          {"STATE", "state"},
                                          {"TARGETS", "/effect/targets/count"},
                                          {"ADDED", "/effect/targets/added"},
                                          {"REMOVED", "/effect/targets/removed"},
                                          {"VERSION", "/effect/targets/version"},
                                          {"CREATED", "created_at"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

void print_target_run(const CommandContext& ctx, const Record& reply) {
    print_connection_run(ctx, reply);
}

void print_target_list(const CommandContext& ctx, const nlohmann::json& reply) {
    RecordDoc doc;
    print_target_list(ctx, doc.parse(reply));
}

void print_target_detail(const CommandContext& ctx, const nlohmann::json& reply, bool version) {
    RecordDoc doc;
    print_target_detail(ctx, doc.parse(reply), version);
}

void print_target_versions(const CommandContext& ctx, const nlohmann::json& reply) {
    RecordDoc doc;
    print_target_versions(ctx, doc.parse(reply));
}

void print_target_diff(const CommandContext& ctx, const nlohmann::json& reply) {
    RecordDoc doc;
    print_target_diff(ctx, doc.parse(reply));
}

void print_target_runs(const CommandContext& ctx, const nlohmann::json& reply) {
    RecordDoc doc;
    print_target_runs(ctx, doc.parse(reply));
}

void print_target_run(const CommandContext& ctx, const nlohmann::json& reply) {
    RecordDoc doc;
    print_target_run(ctx, doc.parse(reply));
}

}  // namespace cv::commands
