// The grammars of `connection` and `inventory`, and the readers of their matches.
#include <utility>

#include "cv-commands/cmds/admin/args.hpp"
#include "cv-commands/cmds/connection/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"

namespace cv::commands {

using admin::option;
using admin::positional;
using admin::sub;

namespace {

// Builds the subcommand trees of `connection` and `inventory` and turns their parse results into
// typed command values. Each augment function registers arguments under string ids, and the
// matching reader fetches the values by the same ids, so an id has to change in both places at
// once. The readers copy values into a variant alternative and check little beyond presence; they
// send no request and open no file. The CONNECTION argument is built in one place because nearly
// all of these subcommands take it.
ArgSpec connection_arg() {
    return positional("connection", "CONNECTION");
}

}  // namespace

// Each name appears here, as the key for about_of, and in the comparisons of
// connection_command_from_matches; all three must agree. The order inside an argument list is the
// order on the command line, so `update` takes CONNECTION and then FILE.
void connection_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(sub("list", about_of(kConnectionCommands, "list")));
    cmd.subs.push_back(sub("show", about_of(kConnectionCommands, "show"), {connection_arg()}));
    cmd.subs.push_back(
        sub("create", about_of(kConnectionCommands, "create"), {path_positional("file", "FILE")}));
    cmd.subs.push_back(sub("update", about_of(kConnectionCommands, "update"),
                           {connection_arg(), path_positional("file", "FILE")}));
    cmd.subs.push_back(sub("delete", about_of(kConnectionCommands, "delete"), {connection_arg()}));
    cmd.subs.push_back(sub("runs", about_of(kConnectionCommands, "runs"), {connection_arg()}));
    cmd.subs.push_back(sub("run", about_of(kConnectionCommands, "run"), {connection_arg()}));
    cmd.subs.push_back(
        sub("apply", about_of(kConnectionCommands, "apply"), {connection_arg(), positional("run", "RUN")}));
    cmd.subs.push_back(sub("discard", about_of(kConnectionCommands, "discard"),
                           {connection_arg(), positional("run", "RUN")}));
    cmd.subs.push_back(sub("cloud-setup", about_of(kConnectionCommands, "cloud-setup"), {connection_arg()}));
    cmd.subs.push_back(
        sub("cloud-discover", about_of(kConnectionCommands, "cloud-discover"), {positional("file", "FILE")}));
    // The three accepted words are listed only here: the reader copies `action` as text without
    // comparing it again.
    cmd.subs.push_back(sub(
        "cloud-manage", about_of(kConnectionCommands, "cloud-manage"),
        {connection_arg(), with_values(positional("action", "ACTION"), {"check", "renew", "disconnect"})}));
    // Built as a local because the default is set after construction. That default is why the
    // reader can fetch the value with required_value although the user may leave the option out.
    ArgSpec min_assurance =
        with_values(option("min_assurance", "min-assurance", "MIN_ASSURANCE"), {"low", "high"});
    min_assurance.default_value = "low";
    // For the repeatable options the id is plural and the flag singular: `--measurement cpu
    // --measurement mem` is read back as two values under "measurements". The help texts tie some
    // options to Telegraf, Vector or logs, but neither this list nor the reader compares them with
    // SIGNAL.
    cmd.subs.push_back(sub("cloud-export", about_of(kConnectionCommands, "cloud-export"),
                           {connection_arg(), positional("layer_path", "LAYER_PATH"),
                            with_values(positional("signal", "SIGNAL"), {"metrics", "logs"}),
                            option("change_set", "change-set", "CHANGE_SET",
                                   "Add to this draft change set instead of a new one"),
                            repeated(option("measurements", "measurement", "MEASUREMENTS",
                                            "Telegraf: export only this measurement (repeatable)")),
                            repeated(option("inputs", "input", "INPUTS",
                                            "Vector: a component output the sink reads (repeatable)")),
                            repeated(option("labels", "label", "LABELS",
                                            "Vector logs: a static stream label KEY=VALUE (repeatable)")),
                            std::move(min_assurance)}));
}

// Maps the subcommand name to its alternative. Values are read in command-line order, so when
// several are missing the error concerns the first one.
ConnectionCommand connection_command_from_matches(const Matches& m) {
    namespace c = connection_cmd;
    // The path needs the command itself and one subcommand; index 1 below is read only after this
    // check.
    if (m.path.size() < 2) throw missing_subcommand_error();
    const std::string_view name = subcommand_at(m, 1);
    if (name == "list") return c::List{};
    if (name == "show") return c::Show{required_value(m, "connection")};
    if (name == "create") return c::Create{required_value(m, "file")};
    if (name == "update") {
        std::string connection = required_value(m, "connection");
        return c::Update{std::move(connection), required_value(m, "file")};
    }
    if (name == "delete") return c::Delete{required_value(m, "connection")};
    if (name == "runs") return c::Runs{required_value(m, "connection")};
    if (name == "run") return c::Run{required_value(m, "connection")};
    // Both subcommands take the same two values, so they are read once and the name then decides
    // only which type carries them.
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
    // Filled field by field because several members are plain strings, and a positional
    // initializer could swap them without a compile error. `change_set` is read with get and not
    // required_value, since leaving it out is a valid request for a new draft.
    if (name == "cloud-export") {
        c::CloudExport e;
        e.connection = required_value(m, "connection");
        e.layer_path = required_value(m, "layer_path");
        e.signal = required_value(m, "signal");
        e.change_set = m.get("change_set");
        e.measurements = m.get_all("measurements");
        e.inputs = m.get_all("inputs");
        e.labels = m.get_all("labels");
        e.min_assurance = required_value(m, "min_assurance");
        return e;
    }
    // Also the end for a subcommand that was registered above but given no branch here.
    throw unknown_subcommand_error(name);
}

// The flags are registered as id and then long name: the user types `--dry-run`, the reader asks
// for "dry_run".
void inventory_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(sub("push", about_of(kInventoryCommands, "push"),
                           {connection_arg(), path_positional("file", "FILE"),
                            make_flag("dry_run", "dry-run", "Print the effect; write nothing")}));
    cmd.subs.push_back(
        sub("records", about_of(kInventoryCommands, "records"),
            {connection_arg(), make_flag("missing", "missing", "Only records whose host never reported")}));
}

// Turns the parse result into a Push or a Records value, with the same check for a missing
// subcommand as the `connection` reader.
InventoryCommand inventory_command_from_matches(const Matches& m) {
    if (m.path.size() < 2) throw missing_subcommand_error();
    const std::string_view name = subcommand_at(m, 1);
    if (name == "push") {
        std::string connection = required_value(m, "connection");
        // The path is stored as typed; it is neither resolved nor checked for existence at this
        // point.
        std::filesystem::path file = required_value(m, "file");
        return inventory_cmd::Push{std::move(connection), std::move(file), m.flag("dry_run")};
    }
    if (name == "records") return inventory_cmd::Records{required_value(m, "connection"), m.flag("missing")};
    throw unknown_subcommand_error(name);
}

}  // namespace cv::commands
