// The grammars of `import`, `vector-vrl`, `telegraf-parse`, `catalog` and `mib`, the reading of
// their records from the matches, and their dispatch arms.
#include <utility>

#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-commands/cmds/tools/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"

namespace cv::commands {

namespace {

// Each command here has two halves tied together by argument ids: an `_augment` function that adds
// arguments or subcommands to a CommandSpec, and a `_from_matches` function that reads the parsed
// Matches back into a plain record. The `run_..._command` functions at the end join them: the
// record is read in full first and then handed to the command's run, so a reading error is thrown
// before the run starts. The ids are bare strings, so renaming one in the grammar means renaming
// it in the reader too.
constexpr std::string_view kOwnerHelp = "Owner team of the layers";
constexpr std::string_view kSelectorHelp = "Selector of the layers, short form (default: every host)";
constexpr std::string_view kPrefixHelp = "Directory of the layers in the working copy";

// The default lets the user leave the option out while the readers still fetch it with
// `required_value`.
ArgSpec owner_option() {
    return with_default(make_option("owner", "owner", "OWNER", std::string(kOwnerHelp)), "admins");
}

// The options after PATH or DIR that every layer import but Hiera's takes.
void layer_options(CommandSpec& cmd) {
    cmd.args.push_back(owner_option());
    // No default here: the record keeps the selector optional, so the run can tell an absent
    // selector from a typed one.
    cmd.args.push_back(make_option("selector", "selector", "SELECTOR", std::string(kSelectorHelp)));
    // The default is text and takes the same i64 reading as a typed value: "400" becomes 400 in
    // the reader.
    cmd.args.push_back(
        with_default(int_option("precedence", "precedence", "PRECEDENCE", "", ValueKind::i64), "400"));
    cmd.args.push_back(
        with_default(make_option("prefix", "prefix", "PREFIX", std::string(kPrefixHelp)), "layers/imported"));
}

// Serves the formats that need nothing beyond the common options. The positional's id must stay
// "path", which is the id the reader passes for these subcommands.
CommandSpec vector_like(std::string name, std::string about) {
    CommandSpec c = make_command(std::move(name), std::move(about));
    c.args.push_back(path_positional("path", "PATH", "A config file or a config directory"));
    layer_options(c);
    return c;
}

// `path_id` is the id of the positional, "dir" for telegraf and "path" for the other layer
// imports; the remaining ids are those `layer_options` defines, so a subcommand read here must
// have called it.
ImportVectorArgs layer_args_from_matches(const Matches& m, std::string_view path_id) {
    ImportVectorArgs a;
    a.path = required_value(m, path_id);
    a.owner = required_value(m, "owner");
    a.selector = m.get("selector");
    const auto precedence = i64_value(m, "precedence");
    // An empty result becomes a usage error instead of a read of an empty optional; with the
    // grammar's default in place a value is there even when none was typed.
    if (!precedence) throw missing_argument_error("precedence");
    a.precedence = *precedence;
    a.prefix = required_value(m, "prefix");
    return a;
}

// The values of a repeated argument that must be given at least once.
std::vector<std::string> required_values(const Matches& m, std::string_view id) {
    // Only emptiness is refused; the values keep the order and the duplicates `get_all` returns.
    std::vector<std::string> values = m.get_all(id);
    if (values.empty()) throw missing_argument_error(id);
    return values;
}

// Without a default, so the reader's `get` leaves the version empty when it is not typed and the
// run has to settle it.
ArgSpec version_option(std::string help) {
    return make_option("version", "version", "VERSION", std::move(help));
}

// The accepted words come from the same enum that `enum_value<AgentKind>` reads later, so a new
// kind reaches the grammar and the reader together. It wraps an option and a positional alike.
ArgSpec kind_values(ArgSpec a) {
    a.values = enum_values<AgentKind>();
    return a;
}

}  // namespace

// ---- import ----

void import_command_augment(CommandSpec& cmd) {
    // Built by hand instead of through `vector_like`, because its positional has the id "dir" and
    // it has an option of its own, `--local`.
    CommandSpec telegraf = make_command("telegraf", about_of(kImportCommands, "telegraf"));
    telegraf.args.push_back(path_positional("dir", "DIR", "telegraf.conf or a directory of *.conf files"));
    telegraf.args.push_back(
        path_option("local", "local", "LOCAL",
                    "Side-by-side mode: the config directory that stays on the hosts; its "
                    "input plugins that the import also defines are reported"));
    layer_options(telegraf);
    // The spec is moved away here, so arguments have to be added before this line to reach the
    // command.
    cmd.subs.push_back(std::move(telegraf));

    cmd.subs.push_back(vector_like("vector", about_of(kImportCommands, "vector")));

    CommandSpec logstash = make_command("logstash", about_of(kImportCommands, "logstash"));
    logstash.args.push_back(
        path_positional("path", "PATH", "A pipeline config file, or a directory of them (one pipeline)"));
    layer_options(logstash);
    logstash.args.push_back(
        make_flag("escapes", "escapes", "The config is read with config.support_escapes: true"));
    cmd.subs.push_back(std::move(logstash));

    cmd.subs.push_back(vector_like("alloy", about_of(kImportCommands, "alloy")));

    CommandSpec hiera = make_command("hiera", about_of(kImportCommands, "hiera"));
    hiera.args.push_back(
        path_positional("dir", "DIR", "The directory with hiera.yaml (a Puppet environment or module)"));
    // Hiera takes the owner and a prefix with its own default, but no selector or precedence. Its
    // reader therefore can't use `layer_args_from_matches`, which would throw for the missing
    // precedence.
    hiera.args.push_back(owner_option());
    hiera.args.push_back(
        with_default(make_option("prefix", "prefix", "PREFIX",
                                 "Directory of the layers in the working copy, one subdirectory per level"),
                     "layers/hiera"));
    // The id is "facts" while the user types `--fact`; the reader asks for the id. The VAR=LABEL
    // text is stored as typed and split only by the run.
    hiera.args.push_back(repeated(make_option(
        "facts", "fact", "VAR=LABEL",
        "The label a fact or variable of the hierarchy's paths corresponds to, e.g. ::datacenter=dc "
        "(repeatable)")));
    cmd.subs.push_back(std::move(hiera));

    cmd.subs.push_back(vector_like("filebeat", about_of(kImportCommands, "filebeat")));
    cmd.subs.push_back(vector_like("winlogbeat", about_of(kImportCommands, "winlogbeat")));
}

ImportCommand import_command_from_matches(const Matches& m) {
    const std::string_view name = subcommand_at(m, 1);
    // An empty name means `import` was typed with no subcommand, which gets its own error rather
    // than being reported as an unknown name.
    if (name.empty()) throw missing_subcommand_error();
    // The inner braces build the argument record, the common layer arguments first and the
    // telegraf-only ones after them.
    if (name == "telegraf") return import_cmd::Telegraf{{layer_args_from_matches(m, "dir"), m.get("local")}};
    if (name == "vector") return import_cmd::Vector{layer_args_from_matches(m, "path")};
    if (name == "logstash")
        return import_cmd::Logstash{{layer_args_from_matches(m, "path"), m.flag("escapes")}};
    if (name == "alloy") return import_cmd::Alloy{layer_args_from_matches(m, "path")};
    if (name == "hiera") {
        // The fields are filled by position and the first three are all strings, so swapping two
        // would still compile. Braces evaluate from left to right, so a missing DIR is reported
        // first.
        return import_cmd::Hiera{{required_value(m, "dir"), required_value(m, "owner"),
                                  required_value(m, "prefix"), m.get_all("facts")}};
    }
    if (name == "filebeat" || name == "winlogbeat") {
        // Two subcommands share one record; the name is copied into it because the run picks the
        // kind of beat from it.
        return import_cmd::Beat{layer_args_from_matches(m, "path"), std::string(name)};
    }
    // Reached when a subcommand is in the grammar but has no branch above, so a new one needs
    // both.
    throw unknown_subcommand_error(name);
}

// ---- vector-vrl and telegraf-parse ----

void vector_vrl_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(
        version_option("Vector version (default: the most common among the tenant's Vector agents)"));
    ArgSpec program =
        path_option("program", "program", "PROGRAM", "The VRL program (the `source` of a remap transform)");
    // Marked by hand, since options built by these helpers can otherwise be left out; the reader's
    // `required_value` relies on it.
    program.required = true;
    cmd.args.push_back(std::move(program));
    cmd.args.push_back(
        make_option("time", "time", "TIME", "What now() returns (RFC 3339; default: the current time)"));
    cmd.args.push_back(make_option("timezone", "timezone", "TIMEZONE",
                                   "Timezone for functions taking one (IANA name; default UTC)"));
    // Typed as `--table`, read as "tables". The NAME=FILE pairs are passed on unsplit.
    cmd.args.push_back(repeated(make_option("tables", "table", "NAME=FILE",
                                            "An enrichment table NAME=FILE: a JSON array of row objects, or "
                                            "CSV with a header line (repeatable)")));
    cmd.args.push_back(repeated(
        path_positional("events", "EVENTS", "Event files: a JSON array, one JSON value, or JSON lines")));
}

VectorVrlArgs vector_vrl_args_from_matches(const Matches& m) {
    VectorVrlArgs a;
    a.version = m.get("version");
    a.program = required_value(m, "program");
    a.time = m.get("time");
    a.timezone = m.get("timezone");
    a.tables = m.get_all("tables");
    // At least one event file is needed, while `tables` above may be empty, hence the two
    // different ways of reading a list.
    a.events = required_values(m, "events");
    return a;
}

void telegraf_parse_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(
        version_option("Telegraf version (default: the most common among the tenant's Telegraf agents)"));
    ArgSpec parser = make_option("parser", "parser", "PARSER", "Parser (data_format), e.g. json_v2");
    parser.required = true;
    cmd.args.push_back(std::move(parser));
    ArgSpec config = path_option("config", "config", "CONFIG", "Parser config (TOML)");
    config.required = true;
    cmd.args.push_back(std::move(config));
    // The id has an underscore and the typed option a hyphen: `--metric-name` is read back as
    // "metric_name".
    cmd.args.push_back(make_option("metric_name", "metric-name", "METRIC_NAME", ""));
    cmd.args.push_back(
        make_option("time", "time", "TIME", "Time for metrics without a timestamp (RFC 3339)"));
    cmd.args.push_back(repeated(path_positional("samples", "SAMPLES", "")));
}

// The parser, its config and at least one sample must be present; the version, metric name and
// time stay empty optionals when not typed.
TelegrafParseArgs telegraf_parse_args_from_matches(const Matches& m) {
    TelegrafParseArgs a;
    a.version = m.get("version");
    a.parser = required_value(m, "parser");
    a.config = required_value(m, "config");
    a.metric_name = m.get("metric_name");
    a.time = m.get("time");
    a.samples = required_values(m, "samples");
    return a;
}

// ---- catalog ----

void catalog_command_augment(CommandSpec& cmd) {
    CommandSpec search = make_command("search", about_of(kCatalogCommands, "search"));
    search.args.push_back(make_positional("query", "QUERY", "", true));
    // In `search` the kind is an option that falls back to telegraf, while in `show` it is a
    // required positional. Both use the id "kind", so the reader treats them alike.
    search.args.push_back(with_default(kind_values(make_option("kind", "kind", "KIND", "")), "telegraf"));
    search.args.push_back(version_option(""));
    cmd.subs.push_back(std::move(search));

    CommandSpec show = make_command("show", about_of(kCatalogCommands, "show"));
    show.args.push_back(kind_values(make_positional("kind", "KIND", "", true)));
    show.args.push_back(make_positional("plugin", "PLUGIN", "SECTION.PLUGIN, e.g. inputs.cpu", true));
    show.args.push_back(version_option(""));
    cmd.subs.push_back(std::move(show));
}

CatalogCommand catalog_command_from_matches(const Matches& m) {
    const std::string_view name = subcommand_at(m, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "search") {
        // Search takes the query first and Show the kind first: the order follows the fields of
        // each record, not a common pattern.
        return catalog_cmd::Search{required_value(m, "query"),
                                   enum_value<AgentKind>(required_value(m, "kind"), "kind"),
                                   m.get("version")};
    }
    if (name == "show") {
        return catalog_cmd::Show{enum_value<AgentKind>(required_value(m, "kind"), "kind"),
                                 required_value(m, "plugin"), m.get("version")};
    }
    throw unknown_subcommand_error(name);
}

// ---- mib ----

void mib_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(repeated(
        make_option("objects", "object", "NAME",
                    "Only these objects and those below them; with --telegraf, the objects to poll")));
    cmd.args.push_back(
        make_flag("telegraf", "telegraf", "Print inputs.snmp options with numeric OIDs for the objects"));
    // The default satisfies the reader's `required_value`, so a plain listing without `--telegraf`
    // need not name an instance.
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
    a.files = required_values(m, "files");
    return a;
}

// ---- the dispatch arms ----

int run_import_command(CommandContext& ctx, const Matches& matches) {
    // The record is built as an argument, so a missing or unknown subcommand throws before
    // `run_import` is entered. The arms below work the same way.
    return run_import(ctx, import_command_from_matches(matches));
}

int run_vector_vrl_command(CommandContext& ctx, const Matches& matches) {
    return run_vector_vrl(ctx, vector_vrl_args_from_matches(matches));
}

int run_telegraf_parse_command(CommandContext& ctx, const Matches& matches) {
    return run_telegraf_parse(ctx, telegraf_parse_args_from_matches(matches));
}

int run_catalog_command(CommandContext& ctx, const Matches& matches) {
    return run_catalog(ctx, catalog_command_from_matches(matches));
}

int run_mib_command(CommandContext& ctx, const Matches& matches) {
    return run_mib(ctx, mib_args_from_matches(matches));
}

}  // namespace cv::commands
