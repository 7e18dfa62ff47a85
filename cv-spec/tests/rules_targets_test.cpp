/*
 * Tests the rules for target sets at two levels. The first two tests wrap a spec body in a
 * complete document and compare its findings, each flattened to code|path|message. The last two
 * call the parameter and format checks directly; these return a variant of a result or an error
 * text, which is turned into one short string so that a table can hold good and bad outcomes
 * alike.
 */
#include "cv-spec/rules/rules_targets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-spec/tests/spec_check_util.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;

// The text is checked as a whole document, so the expected lines can carry codes from outside the
// target rules, such as spec.invalid_name.
std::vector<std::string> targets_findings(std::string_view spec) {
    return check_testing::finding_lines("targets/t1.toml",
                                        check_testing::spec_document("Targets", "t1", "net", spec));
}

// This line also answers a source with neither connection nor hosts, as in the case that gives
// object and networks alone and in the empty source of the next test.
const std::string both_msg =
    "targets.source|spec.source|source names a connection (with an Infoblox query or for pushes) or hosts, "
    "not both";
// Having a connection is not enough: without object, the query fields are refused for a connection
// just as for hosts.
const std::string query_fields_msg =
    "targets.source|spec.source|query fields (networkView, networks, networkAttrs, name, dnsView) need an "
    "object";

TEST(TargetsRules, SourceFormsAndQueries) {
    // Incomplete on purpose: used alone it draws the "takes networks or networkAttrs" line. Giving
    // both of those draws the same line, so a valid query has exactly one of them.
    const std::string ipv4 = "[spec.source]\nconnection = \"ib\"\nobject = \"ipv4address\"\n";
    const struct {
        std::string spec;
        std::vector<std::string> expected;
    } cases[] = {
        {ipv4 + "networks = [\"10.0.0.0/8\"]\n", {}},
        {ipv4 + "networks = [\"10.0.0.0/8\"]\nhosts = { selector = {} }\n", {both_msg}},
        {"[spec.source]\nconnection = \"IB\"\nhosts = { selector = {} }\n",
         {"spec.invalid_name|spec.source.connection|invalid connection name \"IB\"", both_msg}},
        {"[spec.source]\nhosts = { selector = {} }\nnetworkView = \"default\"\n", {query_fields_msg}},
        {"[spec.source]\nconnection = \"ib\"\nnetworks = [\"10.0.0.0/8\"]\n", {query_fields_msg}},
        {"[spec.source]\nobject = \"ipv4address\"\nnetworks = [\"10.0.0.0/8\"]\n", {both_msg}},
        {ipv4, {"targets.query|spec.source|ipv4address takes networks or networkAttrs"}},
        {ipv4 + "networks = [\"10.0.0.0/8\"]\nnetworkAttrs = { Site = \"x\" }\nname = \"x*\"\n",
         {"targets.query|spec.source|ipv4address takes networks or networkAttrs",
          "targets.query|spec.source|name and dnsView are for record:host"}},
        {ipv4 + "networks = [\"10.0.0.0\", \"10.0.0.0/33\", \"10.0.0.0/\", \"10.0.0.0/-1\", \"10.0.0.0/0\", "
                "\"10.0.0.0/+24\", \"010.0.0.0/8\", \"10.0.0/8\"]\n",
         {"targets.query|spec.source.networks|\"010.0.0.0/8\" is not an IPv4 network in CIDR notation",
          "targets.query|spec.source.networks|\"10.0.0.0\" is not an IPv4 network in CIDR notation",
          "targets.query|spec.source.networks|\"10.0.0.0/\" is not an IPv4 network in CIDR notation",
          "targets.query|spec.source.networks|\"10.0.0.0/-1\" is not an IPv4 network in CIDR notation",
          "targets.query|spec.source.networks|\"10.0.0.0/33\" is not an IPv4 network in CIDR notation",
          "targets.query|spec.source.networks|\"10.0.0/8\" is not an IPv4 network in CIDR notation"}},
        {ipv4 + "networkAttrs = { \"a=b\" = \"x\", Site = \"" + std::string(257, 'v') +
             "\", Ok = \"fine\" }\n",
         {"targets.query|spec.source.networkAttrs|invalid extensible attribute \"Site\"",
          "targets.query|spec.source.networkAttrs|invalid extensible attribute \"a=b\""}},
        {"[spec.source]\nconnection = \"ib\"\nobject = \"record:host\"\n",
         {"targets.query|spec.source|record:host takes a name pattern"}},
        {"[spec.source]\nconnection = \"ib\"\nobject = \"record:host\"\nname = 'web\\'\nnetworkView = \"\"\n",
         {"targets.query|spec.source|invalid view \"\"",
          "targets.query|spec.source.name|name \"web\\\\\": trailing backslash",
          "targets.query|spec.source|networkView, networks and networkAttrs are for ipv4address"}},
        {"[spec.source]\nconnection = \"ib\"\nobject = \"record:host\"\nname = \"*.example.com\"\ndnsView = "
         "\"default\"\n",
         {}},
    };
    for (const auto& c : cases) EXPECT_EQ(targets_findings(c.spec), c.expected) << c.spec;
}

TEST(TargetsRules, MaxLimitsAndAttributes) {
    const std::string hosts = "[spec.source]\nhosts = { selector = {} }\n";
    // A connection without an object is the form for pushes, in which attribute values name
    // columns.
    const std::string push = "[spec.source]\nconnection = \"ib\"\n";
    // Keys such as max and attrs stand before the source text, because after the [spec.source]
    // header they would belong to that table. What an attribute value may be depends on the
    // source: labels.<key> for hosts, a column name for pushes, extattrs or network.extattrs for
    // ipv4address, and extattrs alone for record:host. Thus network.extattrs.Site passes with
    // ipv4address and fails with record:host. The name address is refused even though its value,
    // labels.x, is well formed.
    const struct {
        std::string spec;
        std::vector<std::string> expected;
    } cases[] = {
        {"max = 1\n" + hosts, {}},
        {"max = 20000\n" + hosts, {}},
        {"max = 0\n" + hosts, {"targets.max|spec.max|max is 1 to 20000"}},
        {"max = 20001\n" + hosts, {"targets.max|spec.max|max is 1 to 20000"}},
        {"limits = { removedPercent = 100, removedMin = 999999 }\n" + hosts, {}},
        {"limits = { removedPercent = 101 }\n" + hosts,
         {"targets.limits|spec.limits|removedPercent is at most 100"}},
        {"attrs = { site = \"labels.site\", zone = \"labels.\" }\n" + hosts,
         {"targets.attr|spec.attrs.zone|attribute zone: \"labels.\" is not labels.<label key>"}},
        {"attrs = { address = \"labels.x\", 9x = \"labels.y\" }\n" + hosts,
         {"targets.attr|spec.attrs.9x|attribute \"9x\" must match [a-z][a-z0-9_]* and not be key, address or "
          "name",
          "targets.attr|spec.attrs.address|attribute \"address\" must match [a-z][a-z0-9_]* and not be key, "
          "address "
          "or name"}},
        {"attrs = { site = \"Column\", rack = \"rack_no\" }\n" + push,
         {"targets.attr|spec.attrs.site|attribute site: \"Column\" is not a column name ([a-z][a-z0-9_]*)"}},
        {"attrs = { site = \"network.extattrs.Site\", b = \"extattrs.B\", c = \"x\" }\n"
         "[spec.source]\nconnection = \"ib\"\nobject = \"ipv4address\"\nnetworks = [\"10.0.0.0/8\"]\n",
         {"targets.attr|spec.attrs.c|attribute c: \"x\" is not extattrs.<attribute> or "
          "network.extattrs.<attribute>"}},
        {"attrs = { site = \"network.extattrs.Site\" }\n"
         "[spec.source]\nconnection = \"ib\"\nobject = \"record:host\"\nname = \"*\"\n",
         {"targets.attr|spec.attrs.site|attribute site: \"network.extattrs.Site\" is not "
          "extattrs.<attribute>"}},
        // No form is known after the first source message: values are not tested.
        {"attrs = { site = \"anything\" }\n[spec.source]\n", {both_msg}},
    };
    for (const auto& c : cases) EXPECT_EQ(targets_findings(c.spec), c.expected) << c.spec;
}

// Flattens the three possible outcomes into text. A result reads as the set name, then the
// conditions, then the format pieces, as in "r site=eu zone~zone {address}".
std::string param_outcome(const json& value) {
    auto r = check_param_targets(value);
    if (std::holds_alternative<NotTargetsForm>(r)) return "(not a targets form)";
    if (auto* e = std::get_if<std::string>(&r)) return "error: " + *e;
    // The two tests above leave ParamTargets as the remaining alternative. If the variant gained
    // another, std::get would throw here.
    const auto& p = std::get<ParamTargets>(r);
    std::string out = p.targets;
    // The ~ marks a value that is a label key, so it cannot be mistaken for a literal value
    // written with =.
    for (const auto& w : p.where) out += " " + w.attribute + (w.label ? "~" : "=") + w.value;
    for (const auto& f : p.format) out += f.field ? " {" + f.text + "}" : " '" + f.text + "'";
    return out;
}

TEST(TargetsRules, ParamTargets) {
    // The key targets makes a table a targets form; a table with where alone is not one and is no
    // error either. One error is returned at most: of zzz and aaa, aaa is named, as json objects
    // keep their keys sorted. Without a format the result is {address}. In these initializers, a
    // list made up of pairs that each start with a string becomes an object, not an array.
    const struct {
        json value;
        std::string expected;
    } cases[] = {
        {json("x"), "(not a targets form)"},
        {json{{"where", json::object()}}, "(not a targets form)"},
        {json{{"targets", "routers"}}, "routers {address}"},
        {json{{"targets", "routers"}, {"zzz", 1}, {"aaa", 2}},
         "error: unknown key \"aaa\" (targets, where, format)"},
        {json{{"targets", 3}}, "error: targets names a target set"},
        {json{{"targets", "Routers"}}, "error: targets names a target set"},
        {json{{"targets", "r"}, {"where", "x"}}, "error: where is a table of attribute = value"},
        {json{{"targets", "r"}, {"where", {{"site", "eu"}, {"zone", {{"label", "zone"}}}}}},
         "r site=eu zone~zone {address}"},
        {json{{"targets", "r"}, {"where", {{"zone", {{"label", 3}}}}}},
         "error: where.zone is a string or { label = \"<key>\" }"},
        {json{{"targets", "r"}, {"format", 3}}, "error: format is a string"},
        {json{{"targets", "r"}, {"format", "{name}:{port}"}}, "r {name} ':' {port}"},
        {json{{"targets", "r"}, {"format", "x"}}, "error: format \"x\" names no field"},
    };
    for (const auto& c : cases) EXPECT_EQ(param_outcome(c.value), c.expected) << c.value.dump();
}

TEST(TargetsRules, TargetFormat) {
    // Doubled braces stand for literal ones, so "{{x}}{a}" gives the single text piece {x} and
    // then the field a. "{{}}" is therefore just the text {} and fails for having no field. A
    // field runs to the next closing brace, which is why "{a{b}" complains about {a{b} as a whole.
    const struct {
        std::string format;
        std::string expected;
    } cases[] = {
        {"{address}", "{address}"},
        {"{name}-{site}", "{name} '-' {site}"},
        {"{{x}}{a}", "'{x}' {a}"},
        {"{{}}", "error: format \"{{}}\" names no field"},
        {"", "error: format \"\" names no field"},
        {"{Bad}", "error: format \"{Bad}\": {Bad} is not a field"},
        {"x{}", "error: format \"x{}\": {} is not a field"},
        {"{a{b}", "error: format \"{a{b}\": {a{b} is not a field"},
        {"{address", "error: format \"{address\": unterminated {"},
        {"a}b{x}", "error: format \"a}b{x}\": a single } (write }})"},
    };
    for (const auto& c : cases) {
        auto r = check_target_format(c.format);
        std::string got;
        if (auto* e = std::get_if<std::string>(&r)) {
            got = "error: " + *e;
        } else {
            for (const auto& f : std::get<std::vector<FormatPiece>>(r)) {
                // Separates the pieces with one space and puts none before the first.
                if (!got.empty()) got += ' ';
                got += f.field ? "{" + f.text + "}" : "'" + f.text + "'";
            }
        }
        EXPECT_EQ(got, c.expected) << c.format;
    }
}

}  // namespace
}  // namespace cv::spec
