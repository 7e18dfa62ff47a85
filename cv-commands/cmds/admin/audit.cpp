// `audit`: the tenant's audit events, and the sinks that carry them elsewhere. Its options, reader,
// grammar and run; what it prints is in views/admin/.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

namespace {

// Reads audit events and lists, creates, updates or deletes audit sinks through the API. The
// matches become one alternative of AuditCommand, and AuditRun, visited on it, sends the request
// and prints the result. A new verb needs a grammar entry, a variant alternative, a branch in the
// reader and an AuditRun overload; std::visit does not compile without the last. Subcommand names
// and argument ids in the grammar must equal the strings the reader uses.
constexpr std::string_view kSinks = "/api/v1/audit/sinks";

namespace audit_cmd {
// Each filter is optional and independent of the others. The values are kept as typed; `since` is
// not checked as a time here.
struct Events {
    std::optional<std::string> object;  // KIND/ID
    std::optional<std::string> actor;
    std::optional<std::string> since;
    std::optional<std::string> action;
};
struct SinkList {};
struct SinkCreate {
    std::filesystem::path file;  // as given; read relative to the working directory
};
struct SinkUpdate {
    std::string id;
    std::filesystem::path file;
};
struct SinkDelete {
    std::string id;
};
}  // namespace audit_cmd

using AuditCommand = std::variant<audit_cmd::Events, audit_cmd::SinkList, audit_cmd::SinkCreate,
                                  audit_cmd::SinkUpdate, audit_cmd::SinkDelete>;

// The second level is read only below `sink`, since `events` has no subcommands. For example,
// `audit sink update S1 f.json` gives "sink", then "update", and ends as SinkUpdate with id "S1"
// and file "f.json".
AuditCommand audit_command_from_matches(const Matches& m) {
    using namespace audit_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "events") return Events{m.get("object"), m.get("actor"), m.get("since"), m.get("action")};
    if (verb != "sink") throw unknown_subcommand_error(verb);
    const std::string_view sink = required_subcommand(m, 2);
    if (sink == "list") return SinkList{};
    if (sink == "create") return SinkCreate{required_value(m, "file")};
    if (sink == "update") {
        std::string id = required_value(m, "id");
        return SinkUpdate{std::move(id), required_value(m, "file")};
    }
    if (sink == "delete") return SinkDelete{required_value(m, "id")};
    throw unknown_subcommand_error(sink);
}

// Update and delete share this path, so both put the id through id_segment before it becomes part
// of the URL.
std::string sink_path(std::string_view id) {
    return fmt::format("{}/{}", kSinks, id_segment(id, TypedId{"ID"}));
}

struct AuditRun {
    const CommandContext& ctx;

    void operator()(const audit_cmd::Events& c) const {
        std::optional<std::string> kind;
        std::optional<std::string> id;
        if (c.object) {
            // The split is at the first slash, so "a/b/c" gives kind "a" and id "b/c". Only a
            // missing slash is refused, before any request is sent; without --object both filters
            // stay unset.
            const std::size_t slash = c.object->find('/');
            if (slash == std::string::npos) throw UsageError("--object is KIND/ID");
            kind = c.object->substr(0, slash);
            id = c.object->substr(slash + 1);
        }
        const std::string path = path_with_query("/api/v1/audit/events", {{"object_kind", kind},
                                                                          {"object_id", id},
                                                                          {"actor_id", c.actor},
                                                                          {"since", c.since},
                                                                          {"action", c.action}});
        print_listing(ctx, path, audit_events_table());
    }
    void operator()(const audit_cmd::SinkList&) const {
        // The fetched record is a temporary that lives until the print call returns, so what
        // root() refers to is still there while it prints.
        print_audit_sinks(ctx, get_first_page_record(ctx, kSinks).root());
    }
    void operator()(const audit_cmd::SinkCreate& c) const {
        // The file is read before the request goes out, so a failure to read it creates nothing.
        // Joining with `cwd` leaves an absolute path as it is.
        const nlohmann::json reply = api_post(*ctx.api, kSinks, read_json_file(ctx.cwd / c.file));
        // The id comes from the reply, as the caller gave none; update and delete print the id
        // that was typed.
        print_outcome(ctx, reply, fmt::format("created audit sink {}", json_field_text(reply, "id")));
    }
    void operator()(const audit_cmd::SinkUpdate& c) const {
        // Building the path first means that an exception over the id comes before the file is
        // read or anything is sent.
        const std::string path = sink_path(c.id);
        const nlohmann::json reply = api_patch(*ctx.api, path, read_json_file(ctx.cwd / c.file));
        print_outcome(ctx, reply, fmt::format("updated audit sink {}", c.id));
    }
    void operator()(const audit_cmd::SinkDelete& c) const {
        api_delete(*ctx.api, sink_path(c.id));
        // Reached only when the delete did not throw. The null stands in for a reply, as none is
        // kept from the call.
        print_outcome(ctx, nullptr, fmt::format("deleted audit sink {}", c.id));
    }
};

}  // namespace

void audit_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command(
        "events", about_of(kAuditCommands, "events"),
        {make_option("object", "object", "OBJECT", "KIND/ID"), make_option("actor", "actor", "ACTOR"),
         make_option("since", "since", "SINCE", "RFC 3339"), make_option("action", "action", "ACTION")}));
    // Texts are looked up by the path below `audit`, hence "sink list" and not "list". In `update`
    // the order of the positionals sets the order on the command line: ID, then FILE.
    cmd.subs.push_back(make_group(
        "sink", "Audit sinks",
        {make_command("list", about_of(kAuditCommands, "sink list")),
         make_command("create", about_of(kAuditCommands, "sink create"), {path_positional("file", "FILE")}),
         make_command("update", about_of(kAuditCommands, "sink update"),
                      {required_positional("id", "ID"), path_positional("file", "FILE")}),
         make_command("delete", about_of(kAuditCommands, "sink delete"),
                      {required_positional("id", "ID")})}));
}

int run_audit(CommandContext& ctx, const Matches& matches) {
    // The reader finishes before the visit starts, so an unknown subcommand throws before any
    // request. The temporary variant outlives the visit, which lets the overloads take references
    // into it.
    std::visit(AuditRun{ctx}, audit_command_from_matches(matches));
    return 0;
}

}  // namespace cv::commands
