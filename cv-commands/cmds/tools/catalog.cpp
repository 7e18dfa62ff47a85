// `catalog search` and `catalog show`: the plug-ins of an agent kind's catalog bundle, by default
// the bundle of the highest version. Their grammar, the reader of their records and their run.
#include "cv-commands/cmds/tools/catalog.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/cmds/tools/commands.hpp"
#include "cv-commands/grammar/grammar_read.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/views/tools/catalog.hpp"
#include "cv-core/semver.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

// The empty check matters because `all_of` is true for an empty range: without it the empty
// identifier in "1..2" would count as a number.
bool is_numeric_identifier(std::string_view id) noexcept {
    return !id.empty() && std::all_of(id.begin(), id.end(), [](char c) { return c >= '0' && c <= '9'; });
}

// Build metadata identifiers one by one: numeric ones by value (then length) and below alphanumeric
// ones, alphanumeric ones in byte order; a shorter list that starts the same is below.
std::strong_ordering compare_build(std::string_view a, std::string_view b) noexcept {
    // No build metadata ranks below some, and two empty texts are equal. The check stands before
    // the loop, so an empty rest after a trailing dot is still compared as an identifier.
    if (a.empty() || b.empty()) return !a.empty() <=> !b.empty();
    for (;;) {
        const auto da = a.find('.');
        const auto db = b.find('.');
        const std::string_view ia = a.substr(0, da);
        const std::string_view ib = b.substr(0, db);
        const bool na = is_numeric_identifier(ia);
        const bool nb = is_numeric_identifier(ib);
        std::strong_ordering order = std::strong_ordering::equal;
        if (na && nb) {
            // Leading zeros are cut so that the longer rest is the larger number, and equal
            // lengths compare by digit; no conversion means no overflow, however long the number.
            // "10" is above "9" by length. For "000" the search finds nothing, and `min` turns
            // that into the full size, since `substr` would throw on a larger position.
            const std::string_view ta = ia.substr(std::min(ia.find_first_not_of('0'), ia.size()));
            const std::string_view tb = ib.substr(std::min(ib.find_first_not_of('0'), ib.size()));
            order = ta.size() <=> tb.size();
            if (order == 0) order = ta <=> tb;
            // Equal values written with different numbers of zeros still need an order: "007"
            // ranks above "7".
            if (order == 0) order = ia.size() <=> ib.size();
        } else if (na != nb) {
            order = na ? std::strong_ordering::less : std::strong_ordering::greater;
        } else {
            order = ia <=> ib;
        }
        if (order != 0) return order;
        // All identifiers so far are equal and at least one text has ended. The one that goes on
        // is higher, as "a.1" is above "a"; if both ended, they are equal.
        if (da == std::string_view::npos || db == std::string_view::npos)
            return (da != std::string_view::npos) <=> (db != std::string_view::npos);
        // Drops the compared identifier and its dot, so the next round starts at the following
        // identifier.
        a.remove_prefix(da + 1);
        b.remove_prefix(db + 1);
    }
}

}  // namespace

// "1.30.0+10" ranks above "1.30.0+9": their precedence is equal, and the build metadata decides by
// value. If either text is not a full version, both are compared as bytes, so "1.9" ranks above
// "1.10".
std::strong_ordering compare_catalog_versions(std::string_view a, std::string_view b) noexcept {
    const auto va = core::try_parse_version(a);
    const auto vb = core::try_parse_version(b);
    if (va && vb) {
        const auto order = core::compare_precedence(*va, *vb);
        return order != 0 ? order : compare_build(va->build, vb->build);
    }
    return a <=> b;
}

// Fetches the bundle list on each call and keeps nothing, so a command that needs the version more
// than once should hold on to the result.
std::string find_catalog_bundle(const CommandContext& ctx, AgentKind kind) {
    const std::string_view name = enum_name(kind);
    const RecordDoc reply = api_get_record(*ctx.api, "/api/v1/catalog/bundles");
    std::vector<std::string> candidates;
    for (const Record item : reply.root()["items"].elements()) {
        const auto k = item["agent_kind"].string();
        const auto v = item["version"].string();
        // Entries without a text for the kind or the version are passed over, and the kind must
        // match the enum's name exactly.
        if (k && v && *k == name) candidates.emplace_back(*v);
    }
    // This has to come before the search below, which returns the end iterator for an empty list,
    // and that must not be dereferenced.
    if (candidates.empty()) throw Error(fmt::format("no catalog bundle for {}", name));
    // By version order 1.10.0 wins over 1.9.0, where plain string order would pick 1.9.0. Among
    // equal versions the first one listed is returned.
    return *std::max_element(
        candidates.begin(), candidates.end(),
        [](const std::string& x, const std::string& y) { return compare_catalog_versions(x, y) < 0; });
}

int run_catalog(CommandContext& ctx, const CatalogCommand& command) {
    if (const auto* search = std::get_if<catalog_cmd::Search>(&command)) {
        // A version given by the user goes into the path without a look at the bundle list; only
        // its absence costs the extra request.
        const std::string version =
            search->version ? *search->version : find_catalog_bundle(ctx, search->kind);
        const std::string path =
            path_with_query(fmt::format("/api/v1/catalog/{}/{}/plugins", enum_name(search->kind),
                                        encode_path_segment(version)),
                            {{"q", search->query}});
        const RecordDoc reply = api_get_record(*ctx.api, path);
        print_catalog_list(ctx, reply.root());
        return 0;
    }
    const auto& show = std::get<catalog_cmd::Show>(command);
    // The first dot divides section and plug-in, so "inputs.cpu" becomes "inputs" and "cpu", and
    // any later dot stays in the plug-in's name. The check comes before the version lookup, so a
    // name without a dot fails without a request.
    const auto dot = show.plugin.find('.');
    if (dot == std::string::npos) throw plugin_name_error();
    const std::string version = show.version ? *show.version : find_catalog_bundle(ctx, show.kind);
    const std::string path =
        fmt::format("/api/v1/catalog/{}/{}/plugins/{}/{}", enum_name(show.kind), encode_path_segment(version),
                    encode_path_segment(std::string_view(show.plugin).substr(0, dot)),
                    encode_path_segment(std::string_view(show.plugin).substr(dot + 1)));
    const RecordDoc reply = api_get_record(*ctx.api, path);
    // The view gets the version that was really used, which may have been looked up and is then
    // not in `show.version`.
    print_catalog_plugin(ctx, reply.root(), show.kind, version);
    return 0;
}

namespace {

// Takes the allowed values from the enum itself, the same one `enum_value` reads the argument
// into, so grammar and reader accept the same kinds.
ArgSpec kind_values(ArgSpec a) {
    a.values = enum_values<AgentKind>();
    return a;
}

}  // namespace

void catalog_command_augment(CommandSpec& cmd) {
    CommandSpec search = make_command("search", about_of(kCatalogCommands, "search"));
    search.args.push_back(make_positional("query", "QUERY", "", true));
    // With the default, the reader can ask for "kind" as a required value even when --kind is not
    // typed. The text has to be one of the values `kind_values` sets.
    search.args.push_back(with_default(kind_values(make_option("kind", "kind", "KIND", "")), "telegraf"));
    search.args.push_back(make_option("version", "version", "VERSION", ""));
    cmd.subs.push_back(std::move(search));

    CommandSpec show = make_command("show", about_of(kCatalogCommands, "show"));
    // Here the kind is a required positional and comes before the plug-in, as in `catalog show
    // telegraf inputs.cpu`; in `search` it is an option.
    show.args.push_back(kind_values(make_positional("kind", "KIND", "", true)));
    show.args.push_back(make_positional("plugin", "PLUGIN", "SECTION.PLUGIN, e.g. inputs.cpu", true));
    show.args.push_back(make_option("version", "version", "VERSION", ""));
    cmd.subs.push_back(std::move(show));
}

CatalogCommand catalog_command_from_matches(const Matches& m) {
    const std::string_view name = subcommand_at(m, 1);
    if (name.empty()) throw missing_subcommand_error();
    if (name == "search") {
        // Braced initialisers run from left to right, so a missing query is reported before a bad
        // kind.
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

int run_catalog_command(CommandContext& ctx, const Matches& matches) {
    return run_catalog(ctx, catalog_command_from_matches(matches));
}

}  // namespace cv::commands
