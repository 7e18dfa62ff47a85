/*
 * Formats secret replies: a list, a detail block with its version table, two one-line
 * confirmations and the column set for deliveries. Tables are described by static arrays that pair
 * a header with the JSON key of its cell, so adding a column means adding one pair. The print
 * functions build their text in a lambda given to `print_view`, while the deliveries function
 * returns a table description for its caller to use.
 */
#include "cv-commands/views/delivery/secret.hpp"

#include "cv-commands/output/print.hpp"

namespace cv::commands {

void print_secret_list(const CommandContext& ctx, const Record& reply) {
    // The keys with a leading slash are paths into nested objects; they reach the same
    // `referenced_by` members that `print_secret_detail` reads in two steps.
    static constexpr Column kColumns[] = {{"NAME", "name"},
                                          {"OWNER", "owner"},
                                          {"CURRENT", "current_version"},
                                          {"MIN ASSURANCE", "min_assurance"},
                                          {"SPEC REFS", "/referenced_by/spec_objects"},
                                          {"AGENTS", "/referenced_by/agents"}};
    print_view(ctx, reply, [&] { return render_json_table(reply["items"], kColumns, cell_form(ctx)); });
}

void print_secret_detail(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kVersions[] = {{"VERSION", "version"},
                                           {"STATE", "state"},
                                           {"BY", "created_by"},
                                           {"AT", "created_at"},
                                           {"COMMENT", "comment"}};
    print_view(ctx, reply, [&] {
        const Record refs = reply["referenced_by"];
        // The array size is fixed at 8, so a new label line needs the size raised with it.
        const std::array<DetailLine, 8> lines{{{"name", json_field_text(reply, "name")},
                                               {"owner", json_field_text(reply, "owner")},
                                               {"description", json_field_text(reply, "description")},
                                               {"min assurance", json_field_text(reply, "min_assurance")},
                                               {"grant", json_value_text(reply["grant"])},
                                               {"current version", json_field_text(reply, "current_version")},
                                               {"referenced by", json_value_text(refs["spec_objects"])},
                                               {"agents", json_value_text(refs["agents"])}}};
        return render_fields(lines, cell_form(ctx)) + "\n" +
               render_json_table(reply["versions"], kVersions, cell_form(ctx));
    });
}

void print_secret_staged(const CommandContext& ctx, const Record& reply, std::string_view name,
                         std::string_view change_set) {
    // The name and change set come from the caller, not from the reply. The text ends with its own
    // newline, as `print_view` is handed finished text here.
    print_view(ctx, reply, [&] {
        return fmt::format("{}: value staged in {}; its merge writes it\n", name, change_set);
    });
}

void print_secret_written(const CommandContext& ctx, const Record& reply, std::string_view name) {
    // Only the version number is taken from the reply; the name is the caller's argument.
    print_view(ctx, reply, [&] {
        return fmt::format("{}: version {} written\n", name, json_field_text(reply, "version"));
    });
}

ListingTable secret_deliveries_table() {
    // Static storage keeps the columns alive after the return, which matters if the table refers
    // to them instead of holding its own.
    static constexpr Column kColumns[] = {{"TIME", "ts"},         {"VERSION", "version"},
                                          {"HOST", "host"},       {"AGENT", "agent_id"},
                                          {"CHANNEL", "channel"}, {"ASSURANCE", "assurance"}};
    return json_columns_table(kColumns);
}

}  // namespace cv::commands
