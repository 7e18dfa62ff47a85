// `test import-chrome`: a Chrome Recorder export converted into a Test file (and with --interval a
// Monitor file), written into the working copy as one change of it, or into the working directory.
// Its grammar, reader and run.
#include <fmt/format.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/cmds/test/commands.hpp"
#include "cv-commands/cmds/test/files.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "cv-core/selector_table.hpp"
#include "cv-runner/import.hpp"

namespace cv::commands {

using nlohmann::json;
namespace fs = std::filesystem;

// The keys given first here ("name", "file", "owner", "selector", "interval") are the ones
// test_import_chrome_from_matches looks up, so a renamed key must change in both functions.
void test_import_chrome_augment(CommandSpec& cmd) {
    cmd.args.push_back(make_positional("name", "NAME", "", true));
    cmd.args.push_back(path_arg(make_positional("file", "FILE", "", true)));
    cmd.args.push_back(
        make_option("owner", "owner", "OWNER", "Owner team (default: a placeholder to fill in)"));
    cmd.args.push_back(make_option("selector", "selector", "SELECTOR",
                                   "The monitor's runner selector in the short form (needs --interval)"));
    cmd.args.push_back(make_option("interval", "interval", "INTERVAL",
                                   "Also write a Monitor that runs the test at this interval"));
}

test_cmd::ImportChrome test_import_chrome_from_matches(const Matches& m) {
    // The order of these values must follow the order of the struct's fields: the last three have
    // the same type, so swapping two of them would still compile and would put, say, the interval
    // into the selector.
    return test_cmd::ImportChrome{required_value(m, "name"), required_value(m, "file"), m.get("owner"),
                                  m.get("selector"), m.get("interval")};
}

// Reading, parsing, the selector and the conversion all come before the first write, so an input
// refused by any of them leaves the disk as it was. Failures leave as exceptions; both output
// forms return 0.
int run_test_import_chrome(CommandContext& ctx, const test_cmd::ImportChrome& c) {
    const std::string text = read_text_file(ctx.cwd / c.file);
    json recording;
    try {
        recording = json_from_slice(text);
    } catch (const Error& e) {
        // The parser sees only the text, so its error is thrown again with the file's name as the
        // user gave it.
        throw file_error(c.file, e.full_text());
    }
    runner::ChromeImportOptions options;
    options.name = c.name;
    // The warning below tests whether --owner was given, not this value, so an explicit "--owner
    // unowned" is taken without one.
    options.owner = c.owner.value_or("unowned");
    options.interval = c.interval;
    if (c.selector) options.selector = core::selector_to_json(parse_selector_arg(*c.selector));
    const runner::ChromeImportResult result = runner::import_chrome_recording(options, recording);

    std::vector<std::string> warnings;
    if (!c.owner) warnings.push_back("metadata.owner is unowned: set the owning team");
    warnings.insert(warnings.end(), result.warnings.begin(), result.warnings.end());
    std::vector<TypedValue> typed;
    for (const auto& v : result.typed_values) {
        // The message carries the length and the selector but not the typed text, so what was
        // typed is not repeated on the terminal or in the JSON reply.
        warnings.push_back(fmt::format("line {}: typed value ({} characters) for {} is a literal in the spec",
                                       v.line, v.length, v.selector));
        typed.push_back({v.line, v.selector, v.length});
    }

    const std::optional<WorkingCopy> wc = find_working_copy(ctx.cwd, Settle::to_write);
    // Inside a working copy the result paths count from its root, not from the current folder:
    // with a result path of tests/login.toml, a run started in {root}/tests writes
    // {root}/tests/login.toml, not {root}/tests/tests/login.toml.
    const fs::path base = wc ? wc->root : ctx.cwd;
    if (wc) {
        // In a working copy the files are written as one change of it: under its lock, so they never
        // mix with a pull's or a rebase's, and as its owner, so a run as root leaves them the owner's.
        const OwnerIds as_owner = act_as_owner_of(*wc);
        WorkingRoot at = *wc;
        // Declared after `as_owner` and so destroyed before it: the lock is let go while the
        // process still acts as the owner.
        const WorkingCopyLock lock = lock_working_copy(at, "test import-chrome");
        WorkingCopyChange change{.command = "test import-chrome"};
        change.files.push_back({.path = result.path, .text = result.file});
        // The Monitor goes into the same change as the Test it runs, so the working copy takes
        // both in one step.
        if (result.monitor)
            change.files.push_back({.path = result.monitor->path, .text = result.monitor->file});
        change_working_copy(at, change);
    } else {
        // Outside a working copy there is no lock and no shared change: these are two separate
        // writes, and when the second fails the Test file stays.
        write_working_file(base, result.path, result.file);
        if (result.monitor) write_working_file(base, result.monitor->path, result.monitor->file);
    }
    const fs::path test_file = base / result.path;
    std::optional<fs::path> monitor_file;
    if (result.monitor) monitor_file = base / result.monitor->path;

    if (ctx.output == OutputFormat::json) {
        json out = json::object();
        out["path"] = result.path;
        out["file"] = path_string(test_file);
        // `monitor_file` is set only when `result.monitor` is, which makes the dereference valid.
        // Without a Monitor the key stays in the reply as null.
        out["monitor"] = monitor_file
                             ? json{{"path", result.monitor->path}, {"file", path_string(*monitor_file)}}
                             : json(nullptr);
        out["warnings"] = warnings;
        out["dropped_passwords"] = result.dropped_passwords;
        out["typed_values"] = serialize_typed_literals(typed);
        print_json_response(ctx, out);
        return 0;
    }
    std::string out = fmt::format("wrote {}\n", path_string(test_file));
    if (monitor_file) out += fmt::format("wrote {}\n", path_string(*monitor_file));
    // The text form mentions dropped passwords only when there are some, while the JSON form
    // always gives the count.
    if (result.dropped_passwords != 0)
        out += fmt::format("dropped {} password value(s): use secret references\n", result.dropped_passwords);
    for (const auto& w : warnings) out += fmt::format("warning: {}\n", w);
    write_output(ctx, out);
    return 0;
}

}  // namespace cv::commands
