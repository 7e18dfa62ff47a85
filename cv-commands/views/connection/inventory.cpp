/*
 * Small views that pass a reply nearly unchanged to the shared printers, plus a helper that turns
 * a message into a usage error; none of them depends on another.
 */
#include "cv-commands/views/connection/inventory.hpp"

#include <string>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

UsageError error_from_message(std::string_view message) {
    return usage_error_from_string(std::string(message));
}

void print_value_pretty(const CommandContext& ctx, const Record& reply) {
    print_json_response(ctx, reply);
}

void print_id_line(const CommandContext& ctx, const Record& reply) {
    // The id is copied into a string of its own, so the returned line does not depend on the
    // reply's storage.
    print_line_view(ctx, reply, [&] { return std::string(reply["id"].string_or({})); });
}

void print_inventory_records(const CommandContext& ctx, const Record& reply) {
    static constexpr Column kColumns[] = {{"KEY", "key"},
                                          {"HOST", "host"},
                                          {"LABELS", "labels"},
                                          {"AGENTS", "agents"},
                                          {"LAST SEEN", "last_seen_at"}};
    print_listing_reply(ctx, reply, json_columns_table(kColumns));
}

}  // namespace cv::commands
