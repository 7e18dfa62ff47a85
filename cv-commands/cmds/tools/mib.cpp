// `mib`: the objects of SNMP MIB files with their numeric OIDs, or inputs.snmp options for chosen
// objects. Its grammar, the reader of its record and its run.
#include "cv-mib/mib.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/cmds/tools/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// The objects a selection names, or its usage error.
template <class T>
T selected_or_fail(std::variant<T, mib::UnknownMibObjects> result) {
    // `result` is a by-value parameter, so the wanted alternative can be moved out of it below.
    // The error text names the unknown objects, and the caller sees either a usable value or an
    // exception.
    if (auto* unknown = std::get_if<mib::UnknownMibObjects>(&result)) {
        throw UsageError(mib::fmt_unknown_objects(*unknown));
    }
    return std::move(std::get<T>(result));
}

std::string unresolved_line(const mib::UnresolvedMibObject& u) {
    // Checked first, because here the number and not the parent is the cause. Sub-identifiers are
    // 32-bit unsigned, so 4294967295 still fits and 4294967296 is reported.
    if (u.oversized_subidentifier) {
        return fmt::format("unresolved: {} ({}) has the sub-identifier {}, above 4294967295", u.name,
                           u.module, *u.oversized_subidentifier);
    }
    return fmt::format("unresolved: {} ({}) is under {}, which no given file defines", u.name, u.module,
                       u.parent);
}

json object_json(const mib::MibObject& o) {
    json j = {
        {"name", o.name}, {"module", o.module}, {"oid", o.oid}, {"kind", mib::mib_object_kind_name(o.kind)}};
    // Optional properties are left out when unset, not written as null, and an empty index is left
    // out as well.
    if (o.syntax) j["syntax"] = *o.syntax;
    if (o.access) j["access"] = *o.access;
    if (o.units) j["units"] = *o.units;
    if (o.description) j["description"] = *o.description;
    if (!o.index.empty()) j["index"] = o.index;
    return j;
}

}  // namespace

// Reads and parses all the files together, applies the selection, and builds the telegraf options
// if asked. Both steps that can reject a name come before any output, so a usage error is not
// mixed with a partial listing.
int run_mib(CommandContext& ctx, const MibArgs& args) {
    std::vector<mib::MibSource> sources;
    sources.reserve(args.files.size());
    for (const std::string& file : args.files) {
        // Invalid bytes are replaced on reading: descriptions may reach the JSON output, and
        // nlohmann's default dump throws on invalid UTF-8.
        sources.push_back({file, lossy_utf8(read_binary_file(ctx.cwd / file))});
    }
    const mib::ParsedMibs parsed = mib::parse_mib(sources);
    const auto selected = selected_or_fail(mib::select_mib_objects(parsed, args.objects));
    std::optional<std::string> telegraf;
    if (args.telegraf) {
        // An empty selection is fine for the listing, but the options need to be told which
        // objects to poll.
        if (args.objects.empty()) throw UsageError("--telegraf needs --object NAME");
        telegraf = selected_or_fail(mib::mib_to_snmp_fields(parsed, args.objects, args.instance));
    }
    // Unresolved objects are reported but don't fail the command, which still returns 0.
    for (const auto& u : parsed.unresolved) write_error_line(ctx, unresolved_line(u));

    if (ctx.output == OutputFormat::json) {
        json objects = json::array();
        for (const mib::MibObject* o : selected) objects.push_back(object_json(*o));
        json unresolved = json::array();
        for (const auto& u : parsed.unresolved) {
            unresolved.push_back({{"name", u.name}, {"module", u.module}, {"parent", u.parent}});
        }
        json out = {{"modules", parsed.modules},
                    {"objects", std::move(objects)},
                    {"unresolved", std::move(unresolved)}};
        // In JSON the options are added beside the objects; in text they replace the table.
        if (telegraf) out["telegraf"] = *telegraf;
        print_json_response(ctx, out);
    } else if (telegraf) {
        if (!telegraf->empty()) write_output(ctx, *telegraf);
    } else {
        std::vector<TableRow> rows;
        rows.reserve(selected.size());
        for (const mib::MibObject* o : selected) {
            // The cells follow the order of the column heads below, and unset properties become
            // empty cells.
            rows.push_back({o->name, o->oid, std::string(mib::mib_object_kind_name(o->kind)),
                            o->syntax.value_or(""), o->access.value_or(""), o->units.value_or("")});
        }
        write_output(
            ctx, render_table({"NAME", "OID", "KIND", "SYNTAX", "ACCESS", "UNITS"}, rows, cell_form(ctx)));
    }
    return 0;
}

void mib_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(repeated(
        make_option("objects", "object", "NAME",
                    "Only these objects and those below them; with --telegraf, the objects to poll")));
    cmd.args.push_back(
        make_flag("telegraf", "telegraf", "Print inputs.snmp options with numeric OIDs for the objects"));
    // Used only with `--telegraf`; the default keeps `required_value` satisfied otherwise.
    cmd.args.push_back(with_default(
        make_option("instance", "instance", "KEY", "Instance key of the printed options"), "inputs.snmp"));
    cmd.args.push_back(repeated(
        path_positional("files", "FILE", "MIB files; names resolve across them and the SNMPv2-SMI roots")));
}

MibArgs mib_args_from_matches(const Matches& m) {
    MibArgs a;
    a.objects = m.get_all("objects");
    a.telegraf = m.flag("telegraf");
    a.instance = required_value(m, "instance");
    // At least one file must be given, while `objects` may be empty.
    a.files = required_values(m, "files");
    return a;
}

int run_mib_command(CommandContext& ctx, const Matches& matches) {
    return run_mib(ctx, mib_args_from_matches(matches));
}

}  // namespace cv::commands
