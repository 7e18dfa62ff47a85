// `vector-vrl` and `telegraf-parse`: their grammar and the readers of their records; their run reads
// the local inputs, fetches the plug-in module, runs it once in the sandbox on this thread and
// prints what it answered.
#include "cv-commands/cmds/tools/run_plugin.hpp"

#include <fmt/format.h>

#include <map>
#include <nlohmann/json.hpp>
#include <set>

#include "cv-commands/api/error.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/tools/commands.hpp"
#include "cv-commands/cmds/tools/module_cache.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-core/base64.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-wasm/plugins.hpp"

namespace cv::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

// Turns local files into one plug-in request, has the sandbox answer it, and maps the answer to
// printed text or JSON plus an exit status. Both runs take the same path: settle the version, read
// the inputs, fetch the module, call it through run_in_cache, print, then derive the status. Event
// and table files are first tried as one whole JSON value and then line by line, with this nesting
// limit in both passes. The readers and text builders take only their arguments and share no
// state. The option ids declared in the augment functions are the keys by which the from_matches
// functions read them back.
constexpr std::size_t kInputNesting = 256;
constexpr std::string_view kTooDeep = "nesting deeper than 256 levels";

// A failed parse, too deep nesting included, becomes nullopt and its message is lost, so callers
// can fall back to reading lines. Only Error is caught; other exceptions pass through.
std::optional<json> one_json_value(std::string_view text) {
    try {
        return json_from_slice_nested(text, kInputNesting, kTooDeep);
    } catch (const Error&) {
        return std::nullopt;
    }
}

// Calls `line_fn(line, number)` for every line that holds more than white space; lines are split at
// "\n", a "\r" before it dropped, numbered from 1 over all lines.
template <class F>
void for_each_content_line(std::string_view text, F line_fn) {
    std::size_t number = 0;
    // Consuming the text until it is empty means a final "\n" opens no extra line. For "a\n\nb\n"
    // the calls are ("a", 1) and ("b", 3): the blank line is skipped but still counted.
    while (!text.empty()) {
        ++number;
        const auto nl = text.find('\n');
        // Without a newline nl is npos, and substr(0, npos) takes the whole remaining text as the
        // last line.
        std::string_view line = text.substr(0, nl);
        text = nl == std::string_view::npos ? std::string_view() : text.substr(nl + 1);
        if (line.ends_with('\r')) line.remove_suffix(1);
        if (!trim_unicode(line).empty()) line_fn(line, number);
    }
}

// Splits at every comma, so there is one cell more than there are commas and at least one cell:
// "a, b," gives "a", "b" and "". The empty last cell counts when a row is compared with the
// header.
std::vector<std::string> csv_cells(std::string_view line) {
    std::vector<std::string> cells;
    for (;;) {
        const auto comma = line.find(',');
        cells.emplace_back(trim_unicode(line.substr(0, comma)));
        if (comma == std::string_view::npos) return cells;
        line.remove_prefix(comma + 1);
    }
}

// The sandbox of one plug-in run: no fuel, 5 s, 512 MiB of memory, 32 MiB of output and of request.
std::unique_ptr<wasm::WasmRuntime> plugin_runtime(const fs::path& compiled) {
    wasm::SandboxOptions o;
    o.cache_dir = compiled;
    o.timeout = {5, 0};
    // The limits are byte counts; shifting by 20 multiplies by 1,048,576, so 32 becomes
    // 33,554,432.
    o.memory_limit = 512ull << 20;
    o.stdout_limit = 32ull << 20;
    o.request_limit = 32ull << 20;
    o.max_modules = 8;
    return wasm::WasmRuntime::create(std::move(o));
}

// `run` with a plug-in runtime whose compiled modules are kept in the user's cache. Root started
// with another user's home (`sudo -E`) makes and writes the cache as that user, so it stays theirs.
template <class Run>
auto run_in_cache(const CommandContext& ctx, Run&& run) {
    const fs::path compiled = compiled_module_cache_dir(ctx);
    // The owner switch must come before the folder is made, or the new folders would belong to
    // root. Locals are destroyed in reverse order, so the runtime is gone before as_owner is.
    const OwnerIds as_owner = act_as_owner_of(ctx.cache_dir.path());
    ensure_private_dir(compiled);
    const auto runtime = plugin_runtime(compiled);
    // The plain auto return type drops references, so the result leaves by value; it must not
    // point into the runtime, which is destroyed on return.
    return run(*runtime);
}

// The fetched module, with the hash its fetch computed.
wasm::ModuleSource module_source(const ModuleBytes& module) {
    return wasm::ModuleSource::of_hashed_bytes(module.bytes(), module.id());
}

}  // namespace

std::vector<json> read_event_text(std::string_view text, std::string_view shown_path) {
    std::vector<json> events;
    if (auto whole = one_json_value(text)) {
        // Only a whole-file array is spread into events. In the line pass below, an array on one
        // line stays a single event.
        if (whole->is_array()) {
            for (json& e : *whole) events.push_back(std::move(e));
        } else {
            events.push_back(std::move(*whole));
        }
        return events;
    }
    for_each_content_line(text, [&](std::string_view line, std::size_t number) {
        try {
            events.push_back(json_from_slice_nested(line, kInputNesting, kTooDeep));
        } catch (const Error& e) {
            // The first bad line ends the read, and the events gathered so far are discarded. This
            // pass supplies the message for the user, since the whole-value attempt reports
            // nothing.
            throw events_line_error(shown_path, number, e.message());
        }
    });
    return events;
}

std::vector<json> parse_table_input(std::string_view text) {
    std::vector<json> rows;
    // An array commits the file to the JSON form, so a non-object element is an error and not a
    // reason to try CSV. Any other JSON value goes on to the CSV reader: a lone 5 is a header with
    // one column named "5".
    if (auto whole = one_json_value(text); whole && whole->is_array()) {
        return json_table_rows(std::move(whole->get_ref<json::array_t&>()));
    }
    std::optional<std::vector<std::string>> columns;
    std::size_t row_number = 0;
    for_each_content_line(text, [&](std::string_view line, std::size_t) {
        // Counts lines with content, header included, so it can differ from the line number in the
        // file. With a header of two columns, a blank line and then "x", the message is "row 2: 1
        // cells for 2 columns".
        ++row_number;
        std::vector<std::string> cells = csv_cells(line);
        if (!columns) {
            columns = std::move(cells);
            return;
        }
        if (cells.size() != columns->size()) {
            throw Error(
                fmt::format("row {}: {} cells for {} columns", row_number, cells.size(), columns->size()));
        }
        json row = json::object();
        // When the header names a column twice, the later cell overwrites the earlier one.
        for (std::size_t i = 0; i < cells.size(); ++i) row[(*columns)[i]] = std::move(cells[i]);
        rows.push_back(std::move(row));
    });
    // A header without rows passes this check and gives an empty table; only a text without any
    // content line fails.
    if (!columns) throw Error("an empty table");
    return rows;
}

std::map<std::string, std::vector<json>> read_tables(const CommandContext& ctx,
                                                     const std::vector<std::string>& items) {
    std::map<std::string, std::vector<json>> tables;
    for (const std::string& item : items) {
        // The first "=" ends the name, so "t=a=b.csv" is table "t" read from "a=b.csv".
        const auto eq = item.find('=');
        if (eq == std::string::npos) throw table_item_error(item);
        // Read outside the try, so a failure to read the file keeps its own error and only parse
        // errors are wrapped with the item. An absolute FILE replaces the working directory when
        // the paths are joined.
        const std::string text = read_text_file(ctx.cwd / item.substr(eq + 1));
        try {
            tables[item.substr(0, eq)] = parse_table_input(text);
        } catch (const Error& e) {
            throw table_file_error(item, e.message());
        }
    }
    return tables;
}

std::string vrl_text_output(const wasm::VrlResponse& r) {
    std::string out = r.diagnostics_text;
    std::size_t errors = 0;
    for (const wasm::VrlResult& result : r.results) {
        // A dropped event hides any output it carries, while an error is printed after either
        // form. An event with both an output and an error therefore takes two lines.
        if (result.dropped) {
            out += "# dropped (abort)\n";
        } else if (result.output) {
            out += json_compact_text(*result.output);
            out += '\n';
        }
        if (result.error) {
            ++errors;
            out += fmt::format("# error: {}\n", *result.error);
        }
    }
    out += fmt::format("# vector {} (vrl {}): {} event(s), {} error(s)\n", r.vector_version, r.vrl_version,
                       r.results.size(), errors);
    return out;
}

// A program that did not compile fails even with no events. A dropped event alone does not change
// the status.
int vrl_exit_status(const wasm::VrlResponse& r) {
    if (!r.compiled) return 3;
    for (const wasm::VrlResult& result : r.results) {
        if (result.error) return 3;
    }
    return 0;
}

int run_vector_vrl(CommandContext& ctx, const VectorVrlArgs& args) {
    // The tenant's agents are consulted only when no version was given.
    const std::string version = args.version ? *args.version : agent_versions(ctx, "vector");
    wasm::VrlRequest request;
    request.program = read_text_file(ctx.cwd / args.program);
    for (const std::string& file : args.events) {
        const fs::path path = ctx.cwd / file;
        // Errors show the path joined with the working directory, not the argument as typed.
        for (json& e : read_event_text(read_text_file(path), path.native()))
            request.events.push_back(std::move(e));
    }
    request.enrichment_tables = read_tables(ctx, args.tables);
    request.default_time = args.time;
    request.timezone = args.timezone;

    // Fetched after all inputs are read, so a bad input file ends the run before any download. The
    // local must outlive the sandbox call, because module_source passes a view into its mapped
    // file.
    const ModuleBytes module = fetch_wasm_module(ctx, "vector", version, "vrl");
    const wasm::VrlResponse response = run_in_cache(ctx, [&](wasm::WasmRuntime& runtime) {
        return wasm::run_vrl_plugin(runtime, module_source(module), request);
    });

    if (ctx.output == OutputFormat::json) {
        print_json_response(ctx, wasm::vrl_response_to_value(response));
    } else {
        write_output(ctx, vrl_text_output(response));
    }
    return vrl_exit_status(response);
}

// ---- telegraf-parse ----

namespace {

// A field's kind as the summary names it: the scalar kinds by their JSON names, anything else "other".
std::string_view field_kind(const json& value) {
    // Null, arrays and objects all become "other", so a field that is null in one metric and an
    // array in another shows no type conflict.
    return value.is_boolean() || value.is_number() || value.is_string() ? core::json_kind_name(value)
                                                                        : "other";
}

}  // namespace

// Sets and maps remove duplicates and sort the keys, so the summary does not depend on the order
// of samples. Metrics of a sample that also has an error are still counted.
json summarize_telegraf_results(const std::vector<wasm::SampleResult>& results) {
    std::set<std::string> tag_keys;
    std::map<std::string, std::set<std::string>> field_kinds;
    std::size_t metrics = 0;
    std::size_t errors = 0;
    for (const wasm::SampleResult& result : results) {
        if (result.error) ++errors;
        for (const wasm::Metric& metric : result.metrics) {
            ++metrics;
            for (const auto& [key, value] : metric.tags) tag_keys.insert(key);
            for (const auto& [key, value] : metric.fields) field_kinds[key].emplace(field_kind(value));
        }
    }
    // Started as an explicit array and object so that a reply without fields gives [] and {}
    // instead of null.
    json field_keys = json::array();
    json conflicts = json::object();
    for (const auto& [key, kinds] : field_kinds) {
        field_keys.push_back(key);
        // A field seen once as a string and once as a boolean has two kinds and is listed with
        // both; repeated strings leave one kind and no entry.
        if (kinds.size() >= 2) conflicts[key] = kinds;
    }
    return {{"errors", errors},
            {"metrics", metrics},
            {"tag_keys", tag_keys},
            {"field_keys", std::move(field_keys)},
            {"type_conflicts", std::move(conflicts)}};
}

// The summary must come from summarize_telegraf_results: reading a missing key of a const json
// object is undefined behavior.
std::string telegraf_text_output(const wasm::TelegrafReply& reply, const json& summary) {
    std::string out;
    for (const wasm::SampleResult& result : reply.results) {
        out += fmt::format("# {}\n", result.sample);
        out += result.line_protocol;
        // Ends the line protocol with a newline so that the next "#" line starts on its own line;
        // empty text gets no blank line.
        if (!result.line_protocol.empty() && !result.line_protocol.ends_with('\n')) out += '\n';
        for (const std::string& w : result.warnings) out += fmt::format("# warning: {}\n", w);
        if (result.error) out += fmt::format("# error: {}\n", *result.error);
    }
    out += fmt::format("# telegraf {}: {} metric(s); tags: {}; fields: {}\n", reply.telegraf_version,
                       summary["metrics"].get<std::size_t>(), json_value_text(summary["tag_keys"]),
                       json_value_text(summary["field_keys"]));
    for (const auto& [key, kinds] : summary["type_conflicts"].items()) {
        out += fmt::format("# type conflict: {} is {}\n", key, json_value_text(kinds));
    }
    return out;
}

int run_telegraf_parse(CommandContext& ctx, const TelegrafParseArgs& args) {
    const std::string version = args.version ? *args.version : agent_versions(ctx, "telegraf");
    wasm::TelegrafRequest request;
    request.parser = args.parser;
    request.config_toml = read_text_file(ctx.cwd / args.config);
    request.metric_name = args.metric_name;
    request.default_time = args.time;
    for (const std::string& sample : args.samples) {
        const std::string bytes = read_binary_file(ctx.cwd / sample);
        request.samples.push_back(wasm::telegraf_sample(sample, byte_span(bytes)));
    }
    // The parquet parser comes from a module of its own; every other parser name uses the shared
    // one.
    const std::string module_name = args.parser == "parquet" ? "parsers-parquet" : "parsers";
    const ModuleBytes module = fetch_wasm_module(ctx, "telegraf", version, module_name);
    const wasm::TelegrafReply reply = run_in_cache(ctx, [&](wasm::WasmRuntime& runtime) {
        return wasm::run_telegraf_plugin(runtime, module_source(module), request);
    });

    // Computed once, for the printed reply in either format and for the exit status.
    const json summary = summarize_telegraf_results(reply.results);
    if (ctx.output == OutputFormat::json) {
        json value = wasm::telegraf_reply_to_value(reply);
        value["summary"] = summary;
        print_json_response(ctx, value);
    } else {
        write_output(ctx, telegraf_text_output(reply, summary));
    }
    // One failed sample is enough for status 3, but the results of all samples have been printed
    // by then.
    return summary["errors"].get<std::size_t>() > 0 ? 3 : 0;
}

// Checks every element before handing the same vector back, so no partial result escapes. An empty
// array passes and gives a table without rows, unlike an empty CSV text.
std::vector<json> json_table_rows(std::vector<json> elements) {
    for (const json& e : elements) {
        if (!e.is_object()) throw Error("a JSON table is an array of objects");
    }
    return elements;
}

// The first string of each option is the id used for lookup, the second its spelling on the
// command line: the values of --table are found under "tables".
void vector_vrl_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(
        make_option("version", "version", "VERSION",
                    "Vector version (default: the most common among the tenant's Vector agents)"));
    ArgSpec program =
        path_option("program", "program", "PROGRAM", "The VRL program (the `source` of a remap transform)");
    program.required = true;
    cmd.args.push_back(std::move(program));
    cmd.args.push_back(
        make_option("time", "time", "TIME", "What now() returns (RFC 3339; default: the current time)"));
    cmd.args.push_back(make_option("timezone", "timezone", "TIMEZONE",
                                   "Timezone for functions taking one (IANA name; default UTC)"));
    cmd.args.push_back(repeated(make_option("tables", "table", "NAME=FILE",
                                            "An enrichment table NAME=FILE: a JSON array of row objects, or "
                                            "CSV with a header line (repeatable)")));
    cmd.args.push_back(repeated(
        path_positional("events", "EVENTS", "Event files: a JSON array, one JSON value, or JSON lines")));
}

// Options left out stay nullopt here; the default version is chosen later, in run_vector_vrl.
VectorVrlArgs vector_vrl_args_from_matches(const Matches& m) {
    VectorVrlArgs a;
    a.version = m.get("version");
    a.program = required_value(m, "program");
    a.time = m.get("time");
    a.timezone = m.get("timezone");
    a.tables = m.get_all("tables");
    a.events = required_values(m, "events");
    return a;
}

void telegraf_parse_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(
        make_option("version", "version", "VERSION",
                    "Telegraf version (default: the most common among the tenant's Telegraf agents)"));
    ArgSpec parser = make_option("parser", "parser", "PARSER", "Parser (data_format), e.g. json_v2");
    parser.required = true;
    cmd.args.push_back(std::move(parser));
    ArgSpec config = path_option("config", "config", "CONFIG", "Parser config (TOML)");
    config.required = true;
    cmd.args.push_back(std::move(config));
    cmd.args.push_back(make_option("metric_name", "metric-name", "METRIC_NAME", ""));
    cmd.args.push_back(
        make_option("time", "time", "TIME", "Time for metrics without a timestamp (RFC 3339)"));
    cmd.args.push_back(repeated(path_positional("samples", "SAMPLES", "")));
}

// Each id must match the one declared above, such as "metric_name" for --metric-name.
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

int run_vector_vrl_command(CommandContext& ctx, const Matches& matches) {
    return run_vector_vrl(ctx, vector_vrl_args_from_matches(matches));
}

int run_telegraf_parse_command(CommandContext& ctx, const Matches& matches) {
    return run_telegraf_parse(ctx, telegraf_parse_args_from_matches(matches));
}

}  // namespace cv::commands
