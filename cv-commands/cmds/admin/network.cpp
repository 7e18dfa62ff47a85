// `trust-anchor` and `zone`: the certificate authorities agents may present identities from, and the
// network zones whose labels hosts take by address. For each: its options, reader, grammar and run;
// what they print is in views/admin/.
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "cv-commands/cmds/admin/lookup.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/admin/admin.hpp"
#include "cv-core/json_util.hpp"

namespace cv::commands {

namespace {

// Turns parsed trust anchor and network zone commands into requests to the HTTP API and prints the
// replies. The augment functions declare the grammar, the readers turn the matches into one
// alternative of a variant, and a single visitor carries out either variant. The first name given
// to each argument in the grammar is the key the readers ask for, so the two must change together.
// Reading finishes before the visitor starts, so a bad verb throws before a request is made.
constexpr std::string_view kTrustAnchors = "/api/v1/trust-anchors";
constexpr std::string_view kZones = "/api/v1/network-zones";

namespace trust_anchor_cmd {
struct List {};
// An option that was not given stays empty here and is sent as JSON null, so the request body
// carries the same four keys whichever options were used.
struct Create {
    std::string name;
    std::filesystem::path ca_cert;  // as given; read relative to the working directory
    std::optional<std::string> crl_url;
    std::optional<std::string> host_mapping;
};
struct Delete {
    std::string id;  // the identifier or the name
};
}  // namespace trust_anchor_cmd

using TrustAnchorCommand =
    std::variant<trust_anchor_cmd::List, trust_anchor_cmd::Create, trust_anchor_cmd::Delete>;

namespace zone_cmd {
struct List {};
struct Create {
    std::string cidr;
    std::vector<std::string> labels;  // KEY=VALUE
};
struct Delete {
    std::string id;  // the identifier or the range
};
}  // namespace zone_cmd

using ZoneCommand = std::variant<zone_cmd::List, zone_cmd::Create, zone_cmd::Delete>;

// The verb sits at level 1 of the matches. A verb added to the grammar needs a branch here too, or
// it ends in the throw at the bottom.
TrustAnchorCommand trust_anchor_command_from_matches(const Matches& m) {
    using namespace trust_anchor_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{};
    if (verb == "create") {
        std::string name = required_value(m, "name");
        return Create{std::move(name), required_value(m, "ca_cert"), m.get("crl_url"), m.get("host_mapping")};
    }
    if (verb == "delete") return Delete{required_value(m, "id")};
    throw unknown_subcommand_error(verb);
}

ZoneCommand zone_command_from_matches(const Matches& m) {
    using namespace zone_cmd;
    const std::string_view verb = required_subcommand(m, 1);
    if (verb == "list") return List{};
    // The labels stay raw KEY=VALUE strings at this point; they are parsed when the command runs.
    if (verb == "create") return Create{required_value(m, "cidr"), m.get_all("labels")};
    if (verb == "delete") return Delete{required_value(m, "id")};
    throw unknown_subcommand_error(verb);
}

// One visitor serves both variants because the List, Create and Delete of the two namespaces are
// distinct types, so overload resolution picks the right handler. An alternative without an
// overload here fails to compile. The context is held by reference and must outlive the visit.
struct NetworkRun {
    const CommandContext& ctx;

    void operator()(const trust_anchor_cmd::List&) const {
        print_trust_anchors(ctx, get_first_page_record(ctx, kTrustAnchors).root());
    }
    void operator()(const trust_anchor_cmd::Create& c) const {
        // The certificate is read while the body is built, before the request goes out. Joining
        // with the working directory leaves an absolute path as it is: from /work, ca.pem becomes
        // /work/ca.pem, while /etc/ca.pem stays /etc/ca.pem.
        const nlohmann::json body{{"name", c.name},
                                  {"ca_cert", read_text_file(ctx.cwd / c.ca_cert)},
                                  {"crl_url", core::text_or_null(c.crl_url)},
                                  {"host_mapping", core::text_or_null(c.host_mapping)}};
        const nlohmann::json reply = api_post(*ctx.api, kTrustAnchors, body);
        print_outcome(ctx, reply,
                      fmt::format("created trust anchor {} ({})", c.name, json_field_text(reply, "id")));
    }
    void operator()(const trust_anchor_cmd::Delete& c) const {
        // The argument may be an identifier or a name, so it is resolved first. The request uses
        // the resolved segment, and the message shows the resolved identifier even when a name was
        // typed.
        const FoundId found = find_by_name(ctx, kTrustAnchors, "name", c.id);
        delete_and_confirm(ctx, kTrustAnchors, found.segment(),
                           fmt::format("deleted trust anchor {}", found.id));
    }

    void operator()(const zone_cmd::List&) const {
        print_zone_list(ctx, get_first_page_record(ctx, kZones).root());
    }
    void operator()(const zone_cmd::Create& c) const {
        // Parsing the labels here puts any complaint about their form ahead of the request.
        const nlohmann::json body{{"cidr", c.cidr}, {"labels", parse_key_values(c.labels)}};
        const nlohmann::json reply = api_post(*ctx.api, kZones, body);
        // Both the range and the identifier come from the reply, so the message shows what the
        // server returned and not what was typed.
        print_outcome(ctx, reply,
                      fmt::format("created zone {} ({})", json_field_text(reply, "cidr"),
                                  json_field_text(reply, "id")));
    }
    void operator()(const zone_cmd::Delete& c) const {
        // A zone has no name, so its range takes that role in the lookup.
        const FoundId found = find_by_name(ctx, kZones, "cidr", c.id);
        delete_and_confirm(ctx, kZones, found.segment(), fmt::format("deleted zone {}", found.id));
    }
};

}  // namespace

void trust_anchor_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kTrustAnchorCommands, "list")));
    // Built as a local because the required mark and the value kind are set after make_option
    // returns.
    ArgSpec ca_cert = make_option("ca_cert", "ca-cert", "CA_CERT", "CA certificate(s), PEM");
    ca_cert.required = true;
    ca_cert.kind = ValueKind::path;
    cmd.subs.push_back(make_command(
        "create", about_of(kTrustAnchorCommands, "create"),
        {required_positional("name", "NAME"), ca_cert, make_option("crl_url", "crl-url", "CRL_URL"),
         make_option("host_mapping", "host-mapping", "HOST_MAPPING")}));
    cmd.subs.push_back(
        make_command("delete", about_of(kTrustAnchorCommands, "delete"), {required_positional("id", "ID")}));
}

int run_trust_anchor(CommandContext& ctx, const Matches& matches) {
    std::visit(NetworkRun{ctx}, trust_anchor_command_from_matches(matches));
    return 0;
}

void zone_command_augment(CommandSpec& cmd) {
    cmd.subs.push_back(make_command("list", about_of(kZoneCommands, "list")));
    ArgSpec labels = required_positional("labels", "LABELS");
    labels.action = ArgAction::append;
    cmd.subs.push_back(make_command("create", about_of(kZoneCommands, "create"),
                                    {required_positional("cidr", "CIDR"), labels}));
    cmd.subs.push_back(
        make_command("delete", about_of(kZoneCommands, "delete"), {required_positional("id", "ID")}));
}

int run_zone(CommandContext& ctx, const Matches& matches) {
    std::visit(NetworkRun{ctx}, zone_command_from_matches(matches));
    return 0;
}

}  // namespace cv::commands
