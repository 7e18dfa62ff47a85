// `secret`: the grammar of its five subcommands, the reader of their matches and the handler.
#include "cv-commands/cmds/delivery/secret.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <utility>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/connection/inventory.hpp"
#include "cv-commands/views/delivery/secret.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// Turns a parsed `secret` command line into a typed record and the record into a request whose
// reply is printed. The grammar names each argument by a string id, and the matches reader looks
// it up by the same id, so both must change together. The handler then branches on the alternative
// held by the variant. For `set`, the value is read and checked before the request is sent, and a
// change set decides whether it is staged or written as a new version.
CommandSpec subcommand(std::string name, std::string about, bool with_name) {
    CommandSpec c = make_command(std::move(name), std::move(about));
    if (with_name) c.args.push_back(make_positional("name", "NAME", "", true));
    return c;
}

// Callers append suffixes such as "/versions" or "/deliveries" that bring their own slash, so the
// result must end without one.
std::string secret_path(std::string_view name) {
    return "/api/v1/secrets/" + id_segment(name, TypedId{"NAME"});
}

// The value of `set`: the whole file, unchanged; or standard input to its end without its last line
// end, read with the terminal's echo off when it is a terminal. The value appears in no message.
std::string read_secret_value(const CommandContext& ctx, const secret_cmd::Set& s) {
    // This return skips the trimming below: a file ending in "\n" gives a value ending in "\n". An
    // absolute path replaces ctx.cwd in the join.
    if (s.from_file) return read_text_file(ctx.cwd / *s.from_file);
    std::string text;
    if (ctx.stdin_is_terminal) {
        text = ctx.in->read_hidden(*ctx.err, fmt::format("value of {} (end with Ctrl-D):\n", s.name),
                                   ctx.interrupt.get(), HiddenRead::to_end);
        if (!is_valid_utf8(text)) throw Error(std::string(kInvalidUtf8Text));
    } else {
        text = ctx.in->read_to_string();
    }
    // The stripped view is a prefix of `text`, so its length alone is enough to cut the string in
    // place. Only one line end goes: "abc\n\n" becomes "abc\n".
    text.resize(strip_line_end(text).size());
    return text;
}

int set_secret(CommandContext& ctx, const secret_cmd::Set& s) {
    json body = json::object();
    body["value"] = read_secret_value(ctx, s);
    // Catches an empty file, empty input and input that was just a line end, before any request is
    // made.
    if (body["value"].get_ref<const std::string&>().empty()) throw error_from_message("empty secret value");
    body["comment"] = core::text_or_null(s.message);
    if (s.change_set) {
        // The change set and the secret name are separate path segments, each converted on its
        // own.
        const std::string path =
            fmt::format("/api/v1/change-sets/{}/secrets/{}", id_segment(*s.change_set, TypedId{"CS"}),
                        id_segment(s.name, TypedId{"NAME"}));
        const RecordDoc reply = api_put_record(*ctx.api, path, body);
        print_secret_staged(ctx, reply.root(), s.name, *s.change_set);
    } else {
        // Without a change set the body is posted to the secret's collection of versions, and the
        // path carries no version number.
        const RecordDoc reply = api_post_record(*ctx.api, secret_path(s.name) + "/versions", body);
        print_secret_written(ctx, reply.root(), s.name);
    }
    return 0;
}

}  // namespace

// "\r\n" is tested first, since removing only "\n" from "abc\r\n" would leave the "\r" behind. The
// result views the caller's buffer and lives no longer than it.
std::string_view strip_line_end(std::string_view text) noexcept {
    if (text.ends_with("\r\n")) {
        text.remove_suffix(2);
    } else if (text.ends_with('\n')) {
        text.remove_suffix(1);
    }
    return text;
}

void secret_command_augment(CommandSpec& cmd) {
    CommandSpec list = subcommand("list", about_of(kSecretCommands, "list"), false);
    list.args.push_back(make_option("owner", "owner", "OWNER", ""));
    list.args.push_back(make_flag("unset", "unset", "Only referenced secrets without a value"));
    cmd.subs.push_back(std::move(list));

    cmd.subs.push_back(subcommand("show", about_of(kSecretCommands, "show"), true));

    CommandSpec set = subcommand("set", about_of(kSecretCommands, "set"), true);
    ArgSpec from_file = make_option("from_file", "from-file", "FROM_FILE", "");
    from_file.kind = ValueKind::path;
    set.args.push_back(std::move(from_file));
    ArgSpec message = make_option("message", "message", "MESSAGE", "");
    message.short_name = 'm';
    set.args.push_back(std::move(message));
    set.args.push_back(
        make_option("change_set", "change-set", "CS",
                    "Stage the first value of a Secret this change set adds; its merge writes it"));
    cmd.subs.push_back(std::move(set));

    CommandSpec disable = subcommand("disable", about_of(kSecretCommands, "disable"), true);
    ArgSpec version = integer_arg(make_positional("version", "VERSION", "", true), ValueKind::i64);
    version.hyphen_value_needs_separator = true;
    // VERSION is appended after the NAME that `subcommand` added, which gives the order NAME,
    // VERSION.
    disable.args.push_back(std::move(version));
    cmd.subs.push_back(std::move(disable));

    cmd.subs.push_back(subcommand("deliveries", about_of(kSecretCommands, "deliveries"), true));
}

// The records are filled by position, so values must follow the field order in secret.hpp. The
// three optional texts of Set share one type, and swapping two of them would still compile.
SecretCommand secret_command_from_matches(const Matches& m) {
    using namespace secret_cmd;
    const std::string_view name = subcommand_at(m, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "list") return List{m.get("owner"), m.flag("unset")};
    if (name == "show") return Show{required_value(m, "name")};
    if (name == "set")
        return Set{required_value(m, "name"), m.get("from_file"), m.get("message"), m.get("change_set")};
    if (name == "disable") {
        Disable d{required_value(m, "name")};
        const auto version = parse_i64(required_value(m, "version"));
        // Text that parse_i64 rejects is reported as a missing version, so the dereference below
        // has a value.
        if (!version) throw missing_argument_error("version");
        d.version = *version;
        return d;
    }
    if (name == "deliveries") return Deliveries{required_value(m, "name")};
    throw unknown_subcommand_error(name);
}

int run_secret(CommandContext& ctx, const SecretCommand& command) {
    using namespace secret_cmd;
    if (const auto* list = std::get_if<List>(&command)) {
        // Without the flag the optional stays empty, so path_with_query receives no value instead
        // of "false".
        std::optional<std::string> unset;
        if (list->unset) unset = "true";
        const std::string path =
            path_with_query("/api/v1/secrets", {{"owner", list->owner}, {"unset", unset}});
        print_secret_list(ctx, get_first_page_record(ctx, path).root());
        return 0;
    }
    if (const auto* show = std::get_if<Show>(&command)) {
        print_secret_detail(ctx, api_get_record(*ctx.api, secret_path(show->name)).root());
        return 0;
    }
    if (const auto* set = std::get_if<Set>(&command)) return set_secret(ctx, *set);
    if (const auto* disable = std::get_if<Disable>(&command)) {
        // The request body is an empty object; the path says it all, ending in
        // "/versions/3/disable" for version 3.
        const RecordDoc reply = api_post_record(
            *ctx.api, fmt::format("{}/versions/{}/disable", secret_path(disable->name), disable->version),
            json::object());
        if (ctx.output == OutputFormat::json) {
            print_json_response(ctx, reply.root());
        } else {
            // The text line is built from the command's own arguments, whereas the JSON form
            // prints the reply.
            write_output_line(ctx, fmt::format("{}: version {} disabled", disable->name, disable->version));
        }
        return 0;
    }
    // The other four alternatives have returned by now, so std::get cannot throw. A new
    // alternative needs its own branch above this line.
    const std::string& name = std::get<Deliveries>(command).name;
    print_listing(ctx, secret_path(name) + "/deliveries", secret_deliveries_table());
    return 0;
}

int run_secret(CommandContext& ctx, const Matches& matches) {
    return run_secret(ctx, secret_command_from_matches(matches));
}

}  // namespace cv::commands
