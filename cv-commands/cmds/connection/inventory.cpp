// `inventory`: its grammar, the reading of its subcommand's record from the parse result, and its
// handler; and the push of a local file that inventory and targets share.
#include "cv-commands/views/connection/inventory.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/connection/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/views/connection/connection.hpp"
#include "cv-commands/views/spec/preview.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using json = nlohmann::json;

// Declares, reads and runs `inventory push` and `inventory records`, and holds the file push that
// `targets` uses too. push_file reads a local file, posts it to the push path of the resource it
// is given and derives the exit code from the reply. The caller supplies the resource path and the
// function that prints a real run, so the two commands differ only in those. Exit code 3 means the
// push was held or, in a dry run, would exceed something.
void inventory_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(
        make_command("push", about_of(kInventoryCommands, "push"),
                     {required_positional("connection", "CONNECTION"), path_positional("file", "FILE"),
                      make_flag("dry_run", "dry-run", "Print the effect; write nothing")}));
    cmd.subs.push_back(
        make_command("records", about_of(kInventoryCommands, "records"),
                     {required_positional("connection", "CONNECTION"),
                      make_flag("missing", "missing", "Only records whose host never reported")}));
}

InventoryCommand inventory_command_from_matches(const Matches& m) {
    if (m.path.size() < 2) throw missing_subcommand_error();
    const std::string_view name = subcommand_at(m, 1);
    if (name == "push") {
        std::string connection = required_value(m, "connection");
        std::filesystem::path file = required_value(m, "file");
        return inventory_cmd::Push{std::move(connection), std::move(file), m.flag("dry_run")};
    }
    if (name == "records") return inventory_cmd::Records{required_value(m, "connection"), m.flag("missing")};
    throw unknown_subcommand_error(name);
}

// Only the last extension of the name counts, not the content. "hosts.CSV" gives ".CSV", four
// characters, lowered to "csv", so text/csv; "hosts.csv.bak" and a name without an extension give
// application/json. The size test comes first so that an empty extension is never indexed.
std::string_view push_content_type(const std::filesystem::path& file) {
    const std::string extension = file.extension().string();
    const bool csv =
        extension.size() == 4 && extension[0] == '.' && ascii_lower(extension.substr(1)) == "csv";
    return csv ? "text/csv" : "application/json";
}

int push_file(const CommandContext& ctx, std::string_view resource_path, const std::filesystem::path& file,
              bool dry_run, RunView print_run) {
    // An absolute `file` replaces the working directory in this join; a relative one is placed
    // under it.
    const std::filesystem::path resolved = ctx.cwd / file;
    // The whole file is in memory before the request is built, so a read that throws sends
    // nothing.
    std::string body = read_text_file(resolved);
    // For "/api/v1/targets/web" a dry run posts to "/api/v1/targets/web/push?dry_run=true". The
    // resource path must therefore carry no query and no trailing slash.
    ApiRequest request = request_new(HttpMethod::POST,
                                     fmt::format("{}/push{}", resource_path, dry_run ? "?dry_run=true" : ""));
    request = request_header(std::move(request), "content-type", std::string(push_content_type(resolved)));
    request.body = std::move(body);
    // A reply that is not one JSON value is refused here, as the JSON library words it.
    const json value = json_from_slice(send_checked(*ctx.api, std::move(request)).body);
    RecordDoc doc;
    const Record run = doc.parse(value);
    // A dry run is judged by `exceeded`, not by `state`: a non-empty array returns 3, an empty one
    // or any other value returns 0.
    if (dry_run) {
        const Record exceeded = run["exceeded"];
        const bool held = exceeded.is_array() && !exceeded.empty();
        print_push_effect(ctx, run, held);
        return held ? 3 : 0;
    }
    print_run(ctx, run);
    // The run is printed first, so a caller that gets 3 has also seen which run is held.
    return run["state"].string() == "held" ? 3 : 0;
}

int run_inventory(CommandContext& ctx, InventoryCommand command) {
    if (auto* push = std::get_if<inventory_cmd::Push>(&command)) {
        return push_file(ctx, connection_api_path(push->connection), push->file, push->dry_run,
                         print_connection_run);
    }
    const auto& records = std::get<inventory_cmd::Records>(command);
    const std::string path = fmt::format("{}/records{}", connection_api_path(records.connection),
                                         records.missing ? "?missing=true" : "");
    print_inventory_records(ctx, get_first_page_record(ctx, path).root());
    return 0;
}

int run_inventory(CommandContext& ctx, const Matches& matches) {
    return run_inventory(ctx, inventory_command_from_matches(matches));
}

}  // namespace cv::commands
