// `connection`: its grammar, the reading of its subcommand's record from the parse result, and its
// handler; what it prints is in views/connection/inventory.
#include "cv-commands/views/connection/connection.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/connection/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/connection/inventory.hpp"
#include "cv-commands/views/spec/preview.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using json = nlohmann::json;

namespace {

// Turns a parsed `connection` command line into HTTP requests under one API root and prints the
// replies. The augment function declares the arguments, the reader turns the matches into one
// alternative of a variant, and `run_connection` visits that variant with a handler that sends the
// request. Grammar and reader share argument ids as plain strings, so a renamed id has to change
// in both. Paths to one connection go through `connection_segment`, which refuses an empty name
// before anything is sent. The returned int is 0 except after a waited run, which can give 3.
constexpr std::string_view kConnections = "/api/v1/connections";

// A request with a JSON body, its reply read as a record.
RecordDoc send_json_record(const CommandContext& ctx, HttpMethod method, std::string_view path,
                           const json& body) {
    return send_record(*ctx.api, request_json_body(request_new(method, std::string(path)), body));
}

// `print_outcome` of a reply record: the reply in json mode ({"ok": true} for a null one), else
// `message`.
void print_connection_outcome(const CommandContext& ctx, const Record& reply, std::string_view message) {
    if (ctx.output == OutputFormat::json && !reply.is_null()) {
        print_json_response(ctx, reply);
        return;
    }
    // Reached in text mode, or in json mode with a null reply; neither has a record to print,
    // hence the nullptr.
    print_outcome(ctx, nullptr, message);
}

// The connection name as one path segment; an empty CONNECTION is refused.
std::string connection_segment(std::string_view name) {
    // The TypedId carries the argument's name as the user knows it, so the refusal reads
    // "CONNECTION must not be empty".
    return id_segment(name, TypedId{"CONNECTION"});
}

// The run segment of "{connection}/runs/{run}/…"; an empty RUN is refused.
std::string run_segment(std::string_view run) {
    // Without the refusal an empty run would give "/runs//apply", a path that names no run.
    return id_segment(run, TypedId{"RUN"});
}

// Starts a run, waits for the operation behind it, then fetches and prints the newest run. Returns
// 3 when the operation failed or the run is held, otherwise 0; with `no_wait` it returns 0 as soon
// as the run is started, whatever becomes of it.
int run_and_wait(const CommandContext& ctx, const std::string& connection) {
    // Called for its check alone, since the result is dropped. It comes before the POST so that a
    // refused interval does not leave a run already started.
    if (!ctx.no_wait) checked_poll_interval(ctx);
    RecordDoc started =
        send_json_record(ctx, HttpMethod::POST, connection_api_path(connection) + "/run", json::object());
    if (ctx.no_wait) {
        print_id_line(ctx, started.root());
        return 0;
    }
    const RecordDoc operation = wait_operation(ctx, std::move(started));
    // The operation record is used only for its state; the run itself is read from the list.
    // `limit=1` is enough because runs come newest first.
    const RecordDoc runs = api_get_record(*ctx.api, connection_api_path(connection) + "/runs?limit=1");
    // Stays a default Record when the list is empty; otherwise the loop takes the first item and
    // stops.
    Record run;
    for (const Record item : runs.root()["items"].elements()) {
        run = item;
        break;
    }
    print_connection_run(ctx, run);
    // Tested after printing, so the run is shown even when the exit status is 3. A failed
    // operation decides the status on its own; the run's state matters only when the operation did
    // not fail.
    if (operation.root()["state"].string() == "failed") return 3;
    return run["state"].string() == "held" ? 3 : 0;
}

// The standard input read to its end as one JSON value.
json discovery_from_stdin(const CommandContext& ctx) {
    // Stays empty when there is no input stream, when reading throws an Error, or when the text
    // yields no JSON value, so all three end in the same discovery error.
    std::optional<json> value;
    try {
        if (ctx.in) value = try_json_from_slice(ctx.in->read_to_string());
    } catch (const Error&) {
        value.reset();
    }
    if (!value) throw cloud_discovery_stdin_error();
    // `*value` is not a local variable name, so a plain return would copy the whole document; the
    // move avoids that.
    return std::move(*value);
}

// Builds the export request from the typed options. An absent change set is sent as an explicit
// null, and empty lists as [], so the body has the same seven keys each time.
json export_body(const connection_cmd::CloudExport& e) {
    // Starts as an object so that no labels gives {} and not null.
    json labels = json::object();
    for (const std::string& label : e.labels) {
        // Splits at the first '=', so "env=a=b" gives key "env" with value "a=b", and "env=" gives
        // an empty value. A label without '=' is refused before the request is sent. When a key is
        // repeated the last one wins: "env=a" then "env=b" sends "b".
        const auto eq = label.find('=');
        if (eq == std::string::npos) throw label_item_error(label);
        labels[label.substr(0, eq)] = label.substr(eq + 1);
    }
    return json{{"layer_path", e.layer_path},
                {"signal", e.signal},
                {"change_set_id", e.change_set ? json(*e.change_set) : json(nullptr)},
                {"measurements", e.measurements},
                {"inputs", e.inputs},
                {"labels", std::move(labels)},
                {"min_assurance", e.min_assurance}};
}

// Asks the server to draft one step and reports which one it chose. The step comes from the reply
// and not from an option, so the same command is run again after the change set is merged.
int cloud_export(const CommandContext& ctx, const connection_cmd::CloudExport& e) {
    const std::string path = connection_api_path(e.connection) + "/grafana-cloud/export";
    const RecordDoc doc = send_json_record(ctx, HttpMethod::POST, path, export_body(e));
    const Record reply = doc.root();
    // Only "writer" selects the Secret wording; every other step value is reported as a Route.
    const std::string drafted = reply["step"].string() == "writer"
                                    ? "writer Secret " + json_field_text(reply, "secret")
                                    : "Route " + json_field_text(reply, "route");
    print_connection_outcome(
        ctx, reply,
        fmt::format("drafted the {} in change set {}; merge it, then run cloud-export again for the "
                    "next step",
                    drafted, json_field_text(reply, "change_set_id")));
    return 0;
}

// Visitor with one overload for each alternative of ConnectionCommand; an alternative added
// without an overload fails to compile in `std::visit`. It holds the context by reference, so it
// must not outlive the call.
struct ConnectionHandler {
    const CommandContext& ctx;

    int operator()(const connection_cmd::List&) const {
        print_connection_list(ctx, get_first_page_record(ctx, kConnections).root());
        return 0;
    }
    int operator()(const connection_cmd::Show& c) const {
        const RecordDoc reply = api_get_record(*ctx.api, connection_api_path(c.connection));
        print_connection_detail(ctx, reply.root());
        return 0;
    }
    int operator()(const connection_cmd::Create& c) const {
        // A relative file is resolved against `ctx.cwd`, while an absolute one replaces it, as
        // `operator/` of std::filesystem does. The file is read while the arguments are evaluated,
        // so a failed read sends nothing.
        const RecordDoc reply =
            send_json_record(ctx, HttpMethod::POST, kConnections, read_json_file(ctx.cwd / c.file));
        print_connection_outcome(ctx, reply.root(),
                                 "created connection " + json_field_text(reply.root(), "name"));
        return 0;
    }
    int operator()(const connection_cmd::Update& c) const {
        // Built before the file is read, so an empty CONNECTION is reported first.
        const std::string path = connection_api_path(c.connection);
        const RecordDoc reply =
            send_json_record(ctx, HttpMethod::PATCH, path, read_json_file(ctx.cwd / c.file));
        print_connection_outcome(ctx, reply.root(),
                                 "updated connection " + json_field_text(reply.root(), "name"));
        return 0;
    }
    int operator()(const connection_cmd::Delete& c) const {
        // Takes the collection path and the name segment separately, so the segment is made here
        // directly instead of through `connection_api_path`. The message shows the name as typed.
        delete_and_confirm(ctx, kConnections, connection_segment(c.connection),
                           "deleted connection " + c.connection);
        return 0;
    }
    int operator()(const connection_cmd::Runs& c) const {
        print_connection_runs(ctx,
                              get_first_page_record(ctx, connection_api_path(c.connection) + "/runs").root());
        return 0;
    }
    int operator()(const connection_cmd::Run& c) const { return run_and_wait(ctx, c.connection); }
    int operator()(const connection_cmd::Apply& c) const {
        // For connection "cmdb" and run "42" this gives "/api/v1/connections/cmdb/runs/42/apply".
        const std::string path =
            fmt::format("{}/runs/{}/apply", connection_api_path(c.connection), run_segment(c.run));
        const RecordDoc run = send_json_record(ctx, HttpMethod::POST, path, json::object());
        // Prints the run from the reply and returns 0 whatever its state, unlike `run_and_wait`.
        print_connection_run(ctx, run.root());
        return 0;
    }
    int operator()(const connection_cmd::Discard& c) const {
        const std::string path =
            fmt::format("{}/runs/{}/discard", connection_api_path(c.connection), run_segment(c.run));
        const RecordDoc reply = send_json_record(ctx, HttpMethod::POST, path, json::object());
        print_connection_outcome(ctx, reply.root(), "discarded run " + c.run);
        return 0;
    }
    int operator()(const connection_cmd::CloudSetup& c) const {
        const RecordDoc reply =
            api_get_record(*ctx.api, connection_api_path(c.connection) + "/grafana-cloud");
        print_value_pretty(ctx, reply.root());
        return 0;
    }
    int operator()(const connection_cmd::CloudDiscover& c) const {
        // Only the exact text "-" means standard input; a file of that name can still be given as
        // "./-".
        json body = c.file == "-" ? discovery_from_stdin(ctx) : read_json_file(ctx.cwd / c.file);
        // The path has no connection name: discovery takes everything it needs from the body.
        const RecordDoc reply =
            send_json_record(ctx, HttpMethod::POST, "/api/v1/connections/grafana-cloud/discover", body);
        print_value_pretty(ctx, reply.root());
        return 0;
    }
    int operator()(const connection_cmd::CloudManage& c) const {
        const std::string path = connection_api_path(c.connection) + "/grafana-cloud/manage";
        // The action is forwarded as typed; the grammar's value list is what limits it to check,
        // renew or disconnect.
        const RecordDoc reply = send_json_record(ctx, HttpMethod::POST, path, json{{"action", c.action}});
        print_connection_outcome(ctx, reply.root(), c.action + ": done");
        return 0;
    }
    int operator()(const connection_cmd::CloudExport& c) const { return cloud_export(ctx, c); }
};

// Shared by the subcommands that name a connection, so they all use the id "connection" that the
// reader asks for.
ArgSpec connection_arg() {
    return required_positional("connection", "CONNECTION");
}

}  // namespace

// Adds the subcommands with their arguments. The order within an argument list is the order in
// which positionals are typed. Each name must match a row of `kConnectionCommands`, which supplies
// the help text, and a branch in `connection_command_from_matches`.
void connection_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kConnectionCommands, "list")));
    cmd.subs.push_back(make_command("show", about_of(kConnectionCommands, "show"), {connection_arg()}));
    cmd.subs.push_back(
        make_command("create", about_of(kConnectionCommands, "create"), {path_positional("file", "FILE")}));
    cmd.subs.push_back(make_command("update", about_of(kConnectionCommands, "update"),
                                    {connection_arg(), path_positional("file", "FILE")}));
    cmd.subs.push_back(make_command("delete", about_of(kConnectionCommands, "delete"), {connection_arg()}));
    cmd.subs.push_back(make_command("runs", about_of(kConnectionCommands, "runs"), {connection_arg()}));
    cmd.subs.push_back(make_command("run", about_of(kConnectionCommands, "run"), {connection_arg()}));
    cmd.subs.push_back(make_command("apply", about_of(kConnectionCommands, "apply"),
                                    {connection_arg(), required_positional("run", "RUN")}));
    cmd.subs.push_back(make_command("discard", about_of(kConnectionCommands, "discard"),
                                    {connection_arg(), required_positional("run", "RUN")}));
    cmd.subs.push_back(
        make_command("cloud-setup", about_of(kConnectionCommands, "cloud-setup"), {connection_arg()}));
    // A plain positional and not a path one, because the value may be "-".
    cmd.subs.push_back(make_command("cloud-discover", about_of(kConnectionCommands, "cloud-discover"),
                                    {required_positional("file", "FILE")}));
    cmd.subs.push_back(make_command("cloud-manage", about_of(kConnectionCommands, "cloud-manage"),
                                    {connection_arg(), with_values(required_positional("action", "ACTION"),
                                                                   {"check", "renew", "disconnect"})}));
    ArgSpec min_assurance =
        with_values(make_option("min_assurance", "min-assurance", "MIN_ASSURANCE"), {"low", "high"});
    // Gives the option a value when it is not typed, so the reader can fetch it with
    // `required_value`. It repeats the default in the CloudExport struct; keep the two equal.
    min_assurance.default_value = "low";
    // Ids and flags differ for the repeatable options: `--measurement` is stored under
    // "measurements", and the reader uses the id.
    cmd.subs.push_back(
        make_command("cloud-export", about_of(kConnectionCommands, "cloud-export"),
                     {connection_arg(), required_positional("layer_path", "LAYER_PATH"),
                      with_values(required_positional("signal", "SIGNAL"), {"metrics", "logs"}),
                      make_option("change_set", "change-set", "CHANGE_SET",
                                  "Add to this draft change set instead of a new one"),
                      repeated(make_option("measurements", "measurement", "MEASUREMENTS",
                                           "Telegraf: export only this measurement (repeatable)")),
                      repeated(make_option("inputs", "input", "INPUTS",
                                           "Vector: a component output the sink reads (repeatable)")),
                      repeated(make_option("labels", "label", "LABELS",
                                           "Vector logs: a static stream label KEY=VALUE (repeatable)")),
                      std::move(min_assurance)}));
}

ConnectionCommand connection_command_from_matches(const Matches& m) {
    namespace c = connection_cmd;
    // `path[0]` is `connection` and `path[1]` the subcommand, so a shorter path means none was
    // given. This must come before index 1 is read.
    if (m.path.size() < 2) throw missing_subcommand_error();
    const std::string_view name = subcommand_at(m, 1);
    if (name == "list") return c::List{};
    if (name == "show") return c::Show{required_value(m, "connection")};
    if (name == "create") return c::Create{required_value(m, "file")};
    if (name == "update") {
        // Read in the order the positionals are typed, so when both are missing the error is the
        // one for the connection.
        std::string connection = required_value(m, "connection");
        return c::Update{std::move(connection), required_value(m, "file")};
    }
    if (name == "delete") return c::Delete{required_value(m, "connection")};
    if (name == "runs") return c::Runs{required_value(m, "connection")};
    if (name == "run") return c::Run{required_value(m, "connection")};
    // Both take the same two positionals, so they are read once and only the resulting type
    // differs.
    if (name == "apply" || name == "discard") {
        std::string connection = required_value(m, "connection");
        std::string run = required_value(m, "run");
        if (name == "apply") return c::Apply{std::move(connection), std::move(run)};
        return c::Discard{std::move(connection), std::move(run)};
    }
    if (name == "cloud-setup") return c::CloudSetup{required_value(m, "connection")};
    if (name == "cloud-discover") return c::CloudDiscover{required_value(m, "file")};
    if (name == "cloud-manage") {
        std::string connection = required_value(m, "connection");
        return c::CloudManage{std::move(connection), required_value(m, "action")};
    }
    if (name == "cloud-export") {
        c::CloudExport e;
        e.connection = required_value(m, "connection");
        e.layer_path = required_value(m, "layer_path");
        e.signal = required_value(m, "signal");
        // Optional, unlike the fields above: when it is not given it stays empty and `export_body`
        // sends null.
        e.change_set = m.get("change_set");
        e.measurements = m.get_all("measurements");
        e.inputs = m.get_all("inputs");
        e.labels = m.get_all("labels");
        e.min_assurance = required_value(m, "min_assurance");
        return e;
    }
    // Also reached by a subcommand that was added to the grammar but has no branch above.
    throw unknown_subcommand_error(name);
}

std::string connection_api_path(std::string_view name) {
    return fmt::format("{}/{}", kConnections, connection_segment(name));
}

// Runs an already built command, so a caller can skip the parser. The result is the handler's exit
// status.
int run_connection(CommandContext& ctx, ConnectionCommand command) {
    return std::visit(ConnectionHandler{ctx}, command);
}

// Reading finishes before the handler starts, so a usage error in the matches is thrown before any
// request is sent.
int run_connection(CommandContext& ctx, const Matches& matches) {
    return run_connection(ctx, connection_command_from_matches(matches));
}

}  // namespace cv::commands
