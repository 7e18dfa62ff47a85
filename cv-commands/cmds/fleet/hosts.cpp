// `hosts`, `host` and `placements`: their grammar, the reading of their record from the parse result,
// and their run; what they print is in views/fleet/listings.
#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/fleet/commands.hpp"
#include "cv-commands/cmds/fleet/common.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/fleet/listings.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace {

// The list handed to the `set-availability` grammar as its accepted values. The handler copies the
// chosen word into the request body unchanged, so an entry here is also the text that is sent.
constexpr std::string_view kAvailability[] = {"always_on", "intermittent"};

// The `manual_labels` object of `host label`: KEY=VALUE sets (split at the first "="), KEY- removes;
// a later item for a key replaces an earlier one.
json manual_labels(const std::vector<std::string>& items) {
    json labels = json::object();
    for (const auto& item : items) {
        if (const auto eq = item.find('='); eq != std::string::npos) {
            labels[item.substr(0, eq)] = item.substr(eq + 1);
        } else if (!item.empty() && item.back() == '-') {
            labels[item.substr(0, item.size() - 1)] = nullptr;
        } else {
            throw UsageError("expected KEY=VALUE or KEY-, got " + cv::quoted(item));
        }
    }
    return labels;
}

}  // namespace

// Declares the options of `hosts`. The ids given first ("selector", "kind", "sort") are the keys
// hosts_args_from_matches looks up, so renaming one means changing both places.
void hosts_args_augment(CommandSpec& cmd) {
    cmd.args.push_back(make_option("selector", "selector", "SELECTOR",
                                   "Selector in the short form, e.g. 'stage in (prod),!decommissioned'"));
    cmd.args.push_back(make_option("kind", "kind", "KIND", "Host kind (server, client, pod)"));
    ArgSpec sort = make_option("sort", "sort", "SORT",
                               "Order: name, kind, owner or last_seen_at; a leading '-' descends");
    // A descending order such as `-name` starts with a hyphen, so without this the parser could
    // take the value for another option.
    sort.allow_hyphen_values = true;
    cmd.args.push_back(std::move(sort));
}

HostsArgs hosts_args_from_matches(const Matches& m) {
    // The values fill HostsArgs by position: selector, kind, sort. They come from the same getter,
    // so a swapped pair would still compile and send one option's text under another's name.
    return {m.get("selector"), m.get("kind"), m.get("sort")};
}

// Adds the five subcommands of `host`. Each name appears three times: in make_command, in the
// lookup of its description in kHostCommands, and in host_command_from_matches, which picks the
// record by comparing the same string. The three must agree.
void host_command_augment(CommandSpec& cmd) {
    CommandSpec show = make_command("show", about_of(kHostCommands, "show"));
    show.args.push_back(host_argument());
    cmd.subs.push_back(std::move(show));

    CommandSpec label = make_command("label", about_of(kHostCommands, "label"));
    label.args.push_back(host_argument());
    // Required and repeated together mean one or more labels, so `host label web1 env=a old-`
    // gives one host and two label items.
    label.args.push_back(repeated(make_positional("labels", "LABELS", "", true)));
    cmd.subs.push_back(std::move(label));

    CommandSpec forget = make_command("forget", about_of(kHostCommands, "forget"));
    forget.args.push_back(host_argument());
    cmd.subs.push_back(std::move(forget));

    CommandSpec owner = make_command("owner", about_of(kHostCommands, "owner"));
    ArgSpec selector = make_option("selector", "selector", "SELECTOR", "");
    // The owner change picks its hosts by selector alone and takes no host argument, so the
    // selector is mandatory.
    selector.required = true;
    owner.args.push_back(std::move(selector));
    ArgSpec team = make_option("team", "team", "TEAM", "Team slug");
    // Together these two rules ask for exactly one of `--team` and `--none`: leaving out both
    // breaks the first, giving both breaks the second.
    team.required_unless = {"none"};
    team.conflicts = {"none"};
    owner.args.push_back(std::move(team));
    owner.args.push_back(make_flag("none", "none", "Clear the owner"));
    cmd.subs.push_back(std::move(owner));

    CommandSpec availability = make_command("set-availability", about_of(kHostCommands, "set-availability"));
    availability.args.push_back(host_argument());
    ArgSpec value = make_positional("availability", "AVAILABILITY", "", true);
    value.values = accepted_values(kAvailability);
    availability.args.push_back(std::move(value));
    cmd.subs.push_back(std::move(availability));
}

HostCommand host_command_from_matches(const Matches& m) {
    using namespace host_cmd;
    // Index 1 is the level below `host` itself. An empty name means that no subcommand was typed,
    // and gets its own error, apart from the one for an unknown name at the end.
    const std::string_view name = subcommand_at(m, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "show") return Show{required_value(m, "host")};
    if (name == "label") {
        std::string host = required_value(m, "host");
        std::vector<std::string> labels = m.get_all("labels");
        // Checked here as well as in the grammar: an empty list would otherwise turn into a PATCH
        // with an empty `manual_labels` object.
        if (labels.empty()) throw missing_argument_error("labels");
        return Label{std::move(host), std::move(labels)};
    }
    if (name == "forget") return Forget{required_value(m, "host")};
    // `team` stays optional and `none` is carried beside it; the handler turns the pair into a
    // team name or null.
    if (name == "owner") return Owner{required_value(m, "selector"), m.get("team"), m.flag("none")};
    if (name == "set-availability") {
        std::string host = required_value(m, "host");
        return SetAvailability{std::move(host), required_value(m, "availability")};
    }
    // A subcommand added to the grammar but not to the comparisons above ends up here.
    throw unknown_subcommand_error(name);
}

// ---- hosts ----

int run_hosts(CommandContext& ctx, HostsArgs args) {
    // Runs before the path is built, so a selector that does not parse stops the command ahead of
    // the listing request.
    check_selector(args.selector);
    const std::string path = path_with_query(
        "/api/v1/hosts", {{"selector", args.selector}, {"kind", args.kind}, {"sort", args.sort}});
    print_listing(ctx, path, host_list_table());
    return 0;
}

// The overload is chosen by the second parameter: a parse result is first read into HostsArgs,
// then handled by the overload above. `run_host` is split the same way.
int run_hosts(CommandContext& ctx, const Matches& matches) {
    return run_hosts(ctx, hosts_args_from_matches(matches));
}

// ---- host ----

int run_host(CommandContext& ctx, HostCommand command) {
    using namespace host_cmd;
    if (auto* show = std::get_if<Show>(&command)) {
        const RecordDoc host = api_get_record(*ctx.api, host_api_path(show->host));
        // The files come from the latest spec revision, narrowed to this host by `matches_host`.
        // The name is a query value here but part of the path in the request before it, hence the
        // two path helpers.
        const RecordDoc files = api_get_record(
            *ctx.api, path_with_query("/api/v1/spec/revisions/latest/files", {{"matches_host", show->host}}));
        if (ctx.output == OutputFormat::json) {
            json both = json::object();
            both["files"] = files.root().to_json();
            both["host"] = host.root().to_json();
            print_json_response(ctx, both);
        } else {
            print_host_detail(ctx, host.root(), files.root());
        }
        return 0;
    }
    if (auto* label = std::get_if<Label>(&command)) {
        const std::string path = host_api_path(label->host);
        json body = json::object();
        // All labels go out in one PATCH, with sets as strings and removals as nulls: `env=a old-`
        // becomes {"env":"a","old":null}.
        body["manual_labels"] = manual_labels(label->labels);
        const RecordDoc reply = send_body_record(ctx, HttpMethod::PATCH, path, body);
        print_host_labels(ctx, reply.root());
        return 0;
    }
    if (auto* forget = std::get_if<Forget>(&command)) {
        // The delete comes first, so the confirmation is not printed ahead of the request it
        // reports on.
        api_delete(*ctx.api, host_api_path(forget->host));
        return print_ok_message(ctx, "forgot host " + forget->host);
    }
    if (auto* owner = std::get_if<Owner>(&command)) {
        json body = json::object();
        // A null owner is the form that clears it. The test of `team` also guards the dereference,
        // for a command record that has neither a team nor `none` set.
        body["owner"] = owner->none || !owner->team ? json(nullptr) : json(*owner->team);
        body["selector"] = owner->selector;
        const RecordDoc reply = send_body_record(ctx, HttpMethod::POST, "/api/v1/hosts/owner", body);
        print_owner_changed(ctx, reply.root());
        return 0;
    }
    const auto& availability = std::get<SetAvailability>(command);
    const std::string path = host_api_path(availability.host);
    json body = json::object();
    // Uses the same PATCH path as `host label`; the member name in the body is what tells the two
    // changes apart.
    body["availability"] = availability.availability;
    const RecordDoc reply = send_body_record(ctx, HttpMethod::PATCH, path, body);
    print_host_availability(ctx, reply.root());
    return 0;
}

int run_host(CommandContext& ctx, const Matches& matches) {
    return run_host(ctx, host_command_from_matches(matches));
}

// ---- placements ----

int run_placements(CommandContext& ctx, const Matches&) {
    // The command takes no arguments, so the parse result is left unnamed and the path is fixed.
    const RecordDoc reply = api_get_record(*ctx.api, "/api/v1/placements");
    print_placements(ctx, reply.root());
    return 0;
}

}  // namespace cv::commands
