// The `import` commands: their grammar and the reader of their records; their run locates the
// working copy, runs the importer, writes every file it returns under the working-copy root as one
// change of the working copy (holding its lock), then reports the layers.
#include "cv-alloy/import.hpp"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cv-commands/cmds/tools/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-core/text.hpp"
#include "cv-elastic/import.hpp"
#include "cv-lscl/import.hpp"
#include "cv-spec/import/import_helpers.hpp"
#include "cv-telegraf/hiera.hpp"
#include "cv-telegraf/import.hpp"

namespace cv::commands {

using nlohmann::json;
using spec::ImportedLayer;

namespace {

// Turns configs of other agents into layers of the working copy. `run_import` visits the command
// record with ImportRunner, whose overloads resolve the typed path, call the importer for the
// format and get a list of ImportedLayer. The list goes through `write_into_working_copy`, which
// takes on the owner's ids and then the lock, to `write_import_results`, which plans the files,
// commits them as one change and prints the report. The order matters: the importer finishes
// before the ids change or the lock is taken, and the report follows the commit. The grammar and
// the record reader close the file.
spec::ImportOptions import_options(const ImportVectorArgs& args) {
    spec::ImportOptions o;
    o.owner = args.owner;
    o.prefix = args.prefix;
    // The short form is parsed and turned into JSON here, so a selector that doesn't parse fails
    // before the importer runs. When none was typed the option keeps its initial value.
    if (args.selector) o.selector = core::selector_to_json(parse_selector_arg(*args.selector));
    o.precedence = args.precedence;
    return o;
}

// Every file of the layers, in writing order, each path once. A path that could not name a spec
// file, or one path given two different texts, fails before anything is written.
std::vector<FileEdit> plan_writes(const std::vector<ImportedLayer>& layers) {
    std::vector<FileEdit> files;
    // Keys and values are views into `layers`, which outlives the map, so no text is copied just
    // to compare it.
    std::map<std::string_view, std::string_view> seen;
    auto add = [&](std::string_view path, std::string_view text) {
        spec::require_import_path(path);
        // `emplace` leaves an existing entry alone, so `at->second` is the first text seen for the
        // path. Two layers that both bring a file `a` with text "x" give one edit; "x" and then
        // "y" is the error.
        const auto [at, fresh] = seen.emplace(path, text);
        if (fresh) {
            files.push_back({std::string(path), std::string(text)});
        } else if (at->second != text) {
            throw Error(fmt::format("{}: the import would write two different files to this path", path));
        }
    };
    for (const ImportedLayer& layer : layers) {
        // The layer's own file goes ahead of its extra files, which fixes the order of the edits.
        add(layer.path, layer.text);
        for (const auto& [path, text] : layer.files) add(path, text);
    }
    return files;
}

json strings_json(const std::vector<std::string>& items) {
    // An empty list becomes [] rather than null, so readers of the report can loop over it
    // unconditionally.
    return json(items);
}

// Extra files are listed by path only; their texts are in the working copy by the time this is
// printed.
json import_results_json(const std::vector<ImportedLayer>& layers) {
    json items = json::array();
    for (const ImportedLayer& layer : layers) {
        json files = json::array();
        for (const auto& [path, text] : layer.files) files.push_back(path);
        // Each inner pair starts with a string, which makes nlohmann build an object and not a
        // nested array.
        items.push_back({{"source", layer.source},
                         {"path", layer.path},
                         {"instances", strings_json(layer.instances)},
                         {"files", std::move(files)},
                         {"secrets", strings_json(layer.secrets)},
                         {"warnings", strings_json(layer.warnings)}});
    }
    return items;
}

// One head line per layer with the number of instances, then a `+` line per extra file and a line
// per warning. No layers give an empty string, which the caller uses to print nothing.
std::string import_results_text(const std::vector<ImportedLayer>& layers, CellForm form) {
    std::string out;
    for (const ImportedLayer& layer : layers) {
        out += fmt::format("{} {} {} ({} instance(s))\n", layer.source, arrow_text(form), layer.path,
                           layer.instances.size());
        for (const auto& file : layer.files) out += fmt::format("  + {}\n", file.first);
        for (const auto& warning : layer.warnings) out += fmt::format("  warning: {}\n", warning);
    }
    return out;
}

std::filesystem::path input_path(const CommandContext& ctx, const std::string& typed) {
    // A relative path is taken from the command's directory and an absolute one replaces it: with
    // /home/u, `conf` gives /home/u/conf, while /etc/vector stays as it is.
    return ctx.cwd / typed;
}

// The facts of `--fact VAR=LABEL` values: split at the first "=", both sides trimmed; a later
// variable replaces an earlier one.
std::map<std::string, std::string> hiera_facts(const std::vector<std::string>& items) {
    std::map<std::string, std::string> facts;
    for (const std::string& item : items) {
        // Only the first "=" splits, so a label may contain one: `a=b=c` gives the variable `a`
        // and the label `b=c`.
        const auto eq = item.find('=');
        if (eq == std::string::npos) throw fact_item_error(item);
        // Slicing a view avoids temporary strings; it points into `item`, which lives for the
        // whole pass of the loop.
        const std::string_view text = item;
        facts[std::string(trim_unicode(text.substr(0, eq)))] = std::string(trim_unicode(text.substr(eq + 1)));
    }
    return facts;
}

// Writes the layers into the working copy and reports them. The writes hold the working copy's lock,
// so they never mix with those of a pull or a rebase, and are made as the working copy's owner (a
// run as root leaves the files the owner's). The importer has already read its input by then, with
// the rights the command was run with.
int write_into_working_copy(const CommandContext& ctx, const WorkingCopy& wc,
                            const std::vector<ImportedLayer>& layers) {
    // Declared before the lock, so it is destroyed after it: the lock is both taken and released
    // while acting as the owner.
    const OwnerIds as_owner = act_as_owner_of(wc);
    WorkingRoot at = wc;
    const WorkingCopyLock lock = lock_working_copy(at, "import");
    return write_import_results(ctx, at, layers);
}

// Runs the importer of a layer import and writes its layers.
template <class Importer>
int run_layer_import(CommandContext& ctx, const ImportVectorArgs& args, Importer importer) {
    // Looked up before the options and the input, so running outside a working copy fails without
    // reading any config.
    const WorkingCopy wc = require_working_copy(ctx.cwd, Settle::to_write);
    const spec::ImportOptions options = import_options(args);
    // The importer runs while the arguments are evaluated, thus before the callee switches ids and
    // locks. Moving the call inside would read the input with the owner's rights and hold the lock
    // during the conversion.
    return write_into_working_copy(ctx, wc, importer(input_path(ctx, args.path), options));
}

// Has one overload per alternative of ImportCommand; an alternative without a matching one does
// not compile. The overloads differ in the importer and in how they shape its result into a list
// of layers.
struct ImportRunner {
    CommandContext& ctx;

    int operator()(const import_cmd::Vector& c) {
        return run_layer_import(ctx, c.args, alloy::import_vector_config);
    }
    int operator()(const import_cmd::Alloy& c) {
        // This importer returns a single layer, so the lambda wraps it in a one-element list to
        // fit `run_layer_import`.
        return run_layer_import(ctx, c.args,
                                [](const std::filesystem::path& path, const spec::ImportOptions& o) {
                                    return std::vector<ImportedLayer>{alloy::import_alloy_config(path, o)};
                                });
    }
    int operator()(const import_cmd::Logstash& c) {
        // The lambda adds the `escapes` flag to the two arguments an importer is given. Capturing
        // by reference is fine because it is called before this overload returns.
        return run_layer_import(ctx, c.args.common,
                                [&](const std::filesystem::path& path, const spec::ImportOptions& o) {
                                    return lscl::import_logstash_path(path, o, c.args.escapes);
                                });
    }
    int operator()(const import_cmd::Telegraf& c) {
        return run_layer_import(
            ctx, c.args.common, [&](const std::filesystem::path& dir, const spec::ImportOptions& o) {
                std::vector<ImportedLayer> layers = telegraf::import_telegraf_dir(dir, o);
                // The local directory is read with the same options as the main one, and a
                // relative path is again taken from the command's directory.
                if (c.args.local) {
                    // Side by side: the local directory's layers only add warnings; they are never written.
                    telegraf::warn_local_duplicates(
                        layers, telegraf::import_telegraf_dir(input_path(ctx, *c.args.local), o));
                }
                return layers;
            });
    }
    int operator()(const import_cmd::Hiera& c) {
        // Does its own steps instead of using `run_layer_import`, since its options are of another
        // type and its result carries warnings beside the layers. The order is kept: working copy,
        // conversion, then ids and lock.
        const WorkingCopy wc = require_working_copy(ctx.cwd, Settle::to_write);
        spec::HieraOptions options;
        options.owner = c.args.owner;
        options.prefix = c.args.prefix;
        options.facts = hiera_facts(c.args.facts);
        telegraf::HieraImport result = telegraf::convert_hiera(input_path(ctx, c.args.dir), options);
        // Warnings of the whole run have no place of their own in the report, so they are appended
        // to those of the first layer. The check is needed because `front()` of an empty vector is
        // undefined.
        if (!result.layers.empty()) {
            auto& first = result.layers.front().warnings;
            first.insert(first.end(), result.warnings.begin(), result.warnings.end());
        }
        return write_into_working_copy(ctx, wc, result.layers);
    }
    int operator()(const import_cmd::Beat& c) {
        // Any name but "winlogbeat" counts as filebeat; the reader builds this record for just
        // those two names.
        const spec::BeatKind beat =
            c.beat == "winlogbeat" ? spec::BeatKind::winlogbeat : spec::BeatKind::filebeat;
        return run_layer_import(
            ctx, c.args, [&](const std::filesystem::path& path, const spec::ImportOptions& o) {
                return std::vector<ImportedLayer>{elastic::import_beats_config(beat, path, o)};
            });
    }
};

}  // namespace

// Expects the caller to hold the working copy's lock already, as `write_into_working_copy` does.
// The report is printed after the change, so a failed import prints no list of layers; warnings
// don't alter the result, which is 0.
int write_import_results(const CommandContext& ctx, const WorkingRoot& root,
                         const std::vector<ImportedLayer>& layers) {
    // Every file or none: a failure before the change is committed changes nothing, and one after it,
    // or a kill, is completed by the next run in the working copy.
    change_working_copy(root, {.command = "import", .files = plan_writes(layers)});
    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, json{{"items", import_results_json(layers)}});
    } else {
        const std::string text = import_results_text(layers, cell_form(ctx));
        // An import without layers prints nothing as text, while the JSON form still prints an
        // empty `items` list.
        if (!text.empty()) write_output(ctx, text);
    }
    return 0;
}

int run_import(CommandContext& ctx, const ImportCommand& command) {
    return std::visit(ImportRunner{ctx}, command);
}

namespace {

constexpr std::string_view kOwnerHelp = "Owner team of the layers";
constexpr std::string_view kSelectorHelp = "Selector of the layers, short form (default: every host)";
constexpr std::string_view kPrefixHelp = "Directory of the layers in the working copy";

ArgSpec owner_option() {
    return with_default(make_option("owner", "owner", "OWNER", std::string(kOwnerHelp)), "admins");
}

// The options after PATH or DIR that every layer import but Hiera's takes.
void layer_options(CommandSpec& cmd) {
    // Pushed here so that owner, selector, precedence and prefix exist for each subcommand read
    // with `layer_args_from_matches`.
    cmd.args.push_back(owner_option());
    cmd.args.push_back(make_option("selector", "selector", "SELECTOR", std::string(kSelectorHelp)));
    cmd.args.push_back(
        with_default(int_option("precedence", "precedence", "PRECEDENCE", "", ValueKind::i64), "400"));
    cmd.args.push_back(
        with_default(make_option("prefix", "prefix", "PREFIX", std::string(kPrefixHelp)), "layers/imported"));
}

CommandSpec vector_like(std::string name, std::string about) {
    CommandSpec c = make_command(std::move(name), std::move(about));
    c.args.push_back(path_positional("path", "PATH", "A config file or a config directory"));
    layer_options(c);
    return c;
}

// Keeps the selector optional and requires the rest; owner, precedence and prefix have defaults,
// so in practice it is the path that can be missing.
ImportVectorArgs layer_args_from_matches(const Matches& m, std::string_view path_id) {
    ImportVectorArgs a;
    a.path = required_value(m, path_id);
    a.owner = required_value(m, "owner");
    a.selector = m.get("selector");
    // Read as 64 bits, in line with the `ValueKind::i64` the option is declared with.
    a.precedence = required_integer<std::int64_t>(m, "precedence");
    a.prefix = required_value(m, "prefix");
    return a;
}

}  // namespace

void import_command_augment(CommandSpec& cmd) {
    CommandSpec telegraf = make_command("telegraf", about_of(kImportCommands, "telegraf"));
    telegraf.args.push_back(path_positional("dir", "DIR", "telegraf.conf or a directory of *.conf files"));
    telegraf.args.push_back(
        path_option("local", "local", "LOCAL",
                    "Side-by-side mode: the config directory that stays on the hosts; its "
                    "input plugins that the import also defines are reported"));
    layer_options(telegraf);
    // Added to the parent only once complete, because the move empties the local spec.
    cmd.subs.push_back(std::move(telegraf));

    cmd.subs.push_back(vector_like("vector", about_of(kImportCommands, "vector")));

    CommandSpec logstash = make_command("logstash", about_of(kImportCommands, "logstash"));
    logstash.args.push_back(
        path_positional("path", "PATH", "A pipeline config file, or a directory of them (one pipeline)"));
    layer_options(logstash);
    // A flag, so absence reads as false; it is passed through the record to the Logstash importer.
    logstash.args.push_back(
        make_flag("escapes", "escapes", "The config is read with config.support_escapes: true"));
    cmd.subs.push_back(std::move(logstash));

    cmd.subs.push_back(vector_like("alloy", about_of(kImportCommands, "alloy")));

    CommandSpec hiera = make_command("hiera", about_of(kImportCommands, "hiera"));
    hiera.args.push_back(
        path_positional("dir", "DIR", "The directory with hiera.yaml (a Puppet environment or module)"));
    // The common `layer_options` is not used: selector and precedence have no counterpart in
    // Hiera's record, and the prefix has another default.
    hiera.args.push_back(owner_option());
    hiera.args.push_back(
        with_default(make_option("prefix", "prefix", "PREFIX",
                                 "Directory of the layers in the working copy, one subdirectory per level"),
                     "layers/hiera"));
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
    if (name.empty()) throw missing_subcommand_error();
    if (name == "telegraf") return import_cmd::Telegraf{{layer_args_from_matches(m, "dir"), m.get("local")}};
    if (name == "vector") return import_cmd::Vector{layer_args_from_matches(m, "path")};
    if (name == "logstash")
        return import_cmd::Logstash{{layer_args_from_matches(m, "path"), m.flag("escapes")}};
    if (name == "alloy") return import_cmd::Alloy{layer_args_from_matches(m, "path")};
    // Read field by field because its ids differ from the common set; an empty `facts` list is
    // accepted.
    if (name == "hiera") {
        return import_cmd::Hiera{{required_value(m, "dir"), required_value(m, "owner"),
                                  required_value(m, "prefix"), m.get_all("facts")}};
    }
    if (name == "filebeat" || name == "winlogbeat") {
        return import_cmd::Beat{layer_args_from_matches(m, "path"), std::string(name)};
    }
    // The names compared above must match those added in `import_command_augment`; one added only
    // there ends here.
    throw unknown_subcommand_error(name);
}

int run_import_command(CommandContext& ctx, const Matches& matches) {
    return run_import(ctx, import_command_from_matches(matches));
}

}  // namespace cv::commands
