// `assistant providers`: the LLM providers of the tenant's assistant, read or replaced. Its options,
// reader, grammar and run; what it prints is in views/admin/.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"

namespace cv::commands {

namespace {

constexpr std::string_view kProviders = "/api/v1/assistant/providers";

// `providers get`, or `providers set` with the file of the new list.
struct AssistantArgs {
    std::optional<std::filesystem::path> set_from;  // as given; read relative to the working directory
};

AssistantArgs assistant_args_from_matches(const Matches& m) {
    const std::string_view group = required_subcommand(m, 1);
    if (group != "providers") throw unknown_subcommand_error(group);
    const std::string_view verb = required_subcommand(m, 2);
    if (verb == "get") return {};
    if (verb == "set") return {required_value(m, "file")};
    throw unknown_subcommand_error(verb);
}

// The list replaced under the current version's ETag, so that a change made meanwhile is refused.
void set_providers(const CommandContext& ctx, const std::filesystem::path& file) {
    using nlohmann::json;
    json body = read_json_file(ctx.cwd / file);
    if (body.is_array()) body = json{{"items", std::move(body)}};
    const ApiResponse current = send_checked(*ctx.api, request_new(HttpMethod::GET, std::string(kProviders)));
    ApiRequest put = request_json_body(request_new(HttpMethod::PUT, std::string(kProviders)), body);
    if (auto etag = find_header(current, "etag"))
        put = request_header(std::move(put), "if-match", std::string(*etag));
    const json reply = try_json_from_slice(send_checked(*ctx.api, std::move(put)).body).value_or(nullptr);
    const json& items = json_member(reply, "items");
    print_outcome(ctx, reply, fmt::format("set {} provider(s)", items.is_array() ? items.size() : 0));
}

}  // namespace

void assistant_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_group("providers", "LLM providers",
                                  {make_command("get", about_of(kAssistantCommands, "providers get")),
                                   make_command("set", about_of(kAssistantCommands, "providers set"),
                                                {path_positional("file", "FILE")})}));
}

int run_assistant(CommandContext& ctx, const Matches& matches) {
    const AssistantArgs args = assistant_args_from_matches(matches);
    if (args.set_from) {
        set_providers(ctx, *args.set_from);
    } else {
        print_assistant_providers(ctx, get_first_page_record(ctx, kProviders).root());
    }
    return 0;
}

}  // namespace cv::commands
