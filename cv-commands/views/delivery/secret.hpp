// Views of the secret replies. No view prints a secret's value.
#pragma once

#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/views/common/view.hpp"

namespace cv::commands {

void print_secret_list(const CommandContext& ctx, const Record& reply);

void print_secret_detail(const CommandContext& ctx, const Record& reply);

void print_secret_staged(const CommandContext& ctx, const Record& reply, std::string_view name,
                         std::string_view change_set);

void print_secret_written(const CommandContext& ctx, const Record& reply, std::string_view name);

// TIME, VERSION, HOST, AGENT, CHANNEL, ASSURANCE of a secret's deliveries.
ListingTable secret_deliveries_table();

}  // namespace cv::commands
