/*
 * Spec tables written as TOML are read into typed Layer, Route, Template and Settings values, and
 * the tests pin both the refusals and the JSON form. Text goes through parse_spec_text into a JSON
 * value, then through the reader of its kind; the writers turn the typed value back into JSON,
 * which must read as an equal value. Refusal rows share spec_failure and compare whole messages,
 * so they also fix the order of the checks wherever a row holds more than one fault. The last
 * tests cover whole documents and the small helpers for tags and labels.
 */
#include "cv-spec/schema/hand_kinds.hpp"

#include <gtest/gtest.h>

#include "cv-spec/schema/document.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;

// The message of reading the TOML text as the spec table of `kind`, or "(read fine)".
std::string spec_failure(SpecKind kind, std::string_view name, std::string_view toml) {
    // The TOML parse sits inside the try as well, so a row with broken syntax shows up as a wrong
    // message. Exceptions that are not an Error pass through and fail the test.
    try {
        (void)parse_kind_spec(kind, name, parse_spec_text(toml));
    } catch (const Error& e) {
        return e.what();
    }
    return "(read fine)";
}

// The text is the body of the spec table alone, without the metadata and the [spec] header of a
// document.
struct ReadCase {
    std::string toml;
    std::string message;
};

// The smallest Layer the reader accepts. It ends in a line feed so that rows can append to it;
// they must put plain keys before any [table] header, or TOML would count those keys as part of
// that table.
const std::string base = "precedence = 1\nagentKind = \"telegraf\"\nselector = {}\n";
// The same layer for the one agent kind used here that may carry upgradeTo.
const std::string elastic = "precedence = 1\nagentKind = \"elastic-agent\"\nselector = {}\n";

// Unknown fields are refused before missing ones: with agentKind and "zzz" but no precedence,
// "zzz" is reported. Precedence comes before agentKind, and agentVersions before selector. A new
// check has to be placed with this order in mind, since a spec with two faults reports only the
// first.
TEST(LayerSpec, RefusalsInCheckOrder) {
    // JSON objects keep their keys sorted, so the first fault is the first in key order, not in
    // writing order: tags = { b = 1, a = 2 } reports tags.a. For the same reason a clash on both
    // env and zone names env.
    const ReadCase rows[] = {
        {"", "missing or non-integer precedence"},
        {"precednce = 1", "unknown field \"precednce\""},
        {"agentKind = \"telegraf\"\nzzz = 1", "unknown field \"zzz\""},
        {"precedence = 1.0", "missing or non-integer precedence"},
        {"precedence = \"1\"", "missing or non-integer precedence"},
        {"precedence = 1", "missing agentKind"},
        {"precedence = 1\nagentKind = 3", "missing agentKind"},
        {"precedence = 1\nagentKind = \"Telegraf\"", "unknown AgentKind \"Telegraf\""},
        {"precedence = 1\nagentKind = \"corvalith-agent\"",
         "agentKind corvalith-agent is configured by Test, Monitor and Usage objects"},
        {"precedence = 1\nagentKind = \"telegraf\"\nagentVersions = 5", "agentVersions must be a string"},
        {"precedence = 1\nagentKind = \"telegraf\"", "missing selector (use selector = {} for every host)"},
        {base + "tags = 5", "tags must be a table"},
        {base + "tags = { b = 1, a = 2 }", "tags.a must be a string"},
        {base + "tagsFromLabels = 5",
         "tagsFromLabels: invalid type: integer `5`, expected a map (a table of tag name = label key)"},
        {base + "tagsFromLabels = { env = 1 }",
         "tagsFromLabels: env: invalid type: integer `1`, expected a string (a table of tag name = label "
         "key)"},
        {base + "tags = { env = \"a\", zone = \"z\" }\ntagsFromLabels = { zone = \"k\", env = \"e\" }",
         "tag env is both in tags and tagsFromLabels"},
        {base + "upgradeTo = 5", "upgradeTo must be a string"},
        {base + "upgradeTo = \"9.5.6\"", "upgradeTo is for elastic-agent layers"},
        {elastic + "upgradeTo = \"9.5\"", "upgradeTo \"9.5\" is not a version like 9.5.6"},
        {elastic + "upgradeTo = \"09.5.6\"", "upgradeTo \"09.5.6\" is not a version like 9.5.6"},
        {base + "useDefaults = { tags = 5 }", "useDefaults: tags: invalid type: integer `5`, expected a map"},
        {base + "useDefaults = { team = {} }",
         "useDefaults: team: unknown field `team`, expected `tags` or `alertLabels`"},
        {base + "[uses.web]\ntemplate = \"t\"\nwith = 5",
         "uses: web.with: invalid type: integer `5`, expected a map"},
        {base + "[uses.web]\nnotes = \"n\"", "uses: web: missing field `template`"},
        {base + "routes = \"x\"", "routes: invalid type: string \"x\", expected a sequence"},
        {base + "routes = [\"a\", \"b\", 3]", "routes: [2]: invalid type: integer `3`, expected a string"},
        {base + "instances = 5", "instances must be a table"},
        {base + "instances.web.ensure = \"gone\"",
         "instances.\"web\".ensure must be \"present\" or \"absent\""},
        // Steps run in their order: a bad route is reported after the uses, before the instances.
        {base + "routes = [1]\ninstances = 5\n[uses.web]\nnotes = \"n\"",
         "uses: web: missing field `template`"},
        {base + "routes = [1]\ninstances = 5", "routes: [0]: invalid type: integer `1`, expected a string"},
    };
    for (const ReadCase& row : rows)
        EXPECT_EQ(spec_failure(SpecKind::Layer, "web", row.toml), row.message) << row.toml;
}

// The wording after the prefix belongs to the version and selector readers, so only the prefix is
// fixed here.
TEST(LayerSpec, FaultsOfNestedReadersKeepTheirPrefix) {
    const std::string versions = spec_failure(SpecKind::Layer, "l", base + "agentVersions = \"abc\"");
    EXPECT_TRUE(versions.starts_with("agentVersions \"abc\": ")) << versions;
    // Something must follow the prefix, so a reason lost on the way up is noticed.
    EXPECT_GT(versions.size(), std::string("agentVersions \"abc\": ").size());
    const std::string selector =
        spec_failure(SpecKind::Layer, "l", "precedence = 1\nagentKind = \"vector\"\nselector = 5");
    EXPECT_TRUE(selector.starts_with("selector: ")) << selector;
}

// Precedence is a signed 64-bit number: negative values and the largest one are accepted, and the
// tests below go one step past the top.
TEST(LayerSpec, AcceptedValues) {
    const struct {
        std::string toml;
        std::int64_t precedence;
    } rows[] = {
        {"precedence = -3\nagentKind = \"vector\"\nselector = {}", -3},
        {"precedence = 9223372036854775807\nagentKind = \"vector\"\nselector = {}", INT64_MAX},
    };
    for (const auto& row : rows) {
        const LayerSpec layer = parse_layer_spec(parse_spec_text(row.toml));
        EXPECT_EQ(layer.precedence, row.precedence);
        EXPECT_EQ(layer.agent_kind, core::AgentKind::Vector);
        EXPECT_TRUE(layer.routes.empty());
        EXPECT_TRUE(layer.instances.empty());
    }
    json too_large = parse_spec_text(base);
    // 9223372036854775808 is INT64_MAX + 1. It is set in the JSON value directly because a TOML
    // integer is a signed 64-bit number and cannot hold it. The reader must refuse it with the
    // usual message instead of wrapping it to a negative precedence.
    too_large["precedence"] = std::uint64_t{9223372036854775808u};
    try {
        (void)parse_layer_spec(too_large);
        ADD_FAILURE() << "read fine";
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "missing or non-integer precedence");
    }
    const LayerSpec upgraded =
        parse_layer_spec(parse_spec_text(elastic + "upgradeTo = \"9.5.6-rc.1+build.5\"\n"
                                                   "agentVersions = \">=8.1, <9\""));
    EXPECT_EQ(upgraded.upgrade_to, "9.5.6-rc.1+build.5");
    // An ASSERT, not an EXPECT, because the next lines dereference the optional.
    ASSERT_TRUE(upgraded.agent_versions);
    EXPECT_EQ(upgraded.agent_versions->text, ">=8.1, <9");
    // The comma separates two comparators, >=8.1 and <9, while the text is kept as written.
    EXPECT_EQ(upgraded.agent_versions->requirement.comparators.size(), 2u);
}

// Empty instances, routes and uses are left out, but an empty selector is still written because
// the reader requires one. An ensure of "present" is the default and is dropped too, so the web
// instance becomes {}. Object keys come out sorted, whereas routes keep their given order: "b"
// stays before "a".
TEST(LayerSpec, JsonFormFollowsTheWriteRules) {
    const struct {
        std::string toml;
        std::string json;
    } rows[] = {
        {"precedence = 5\nagentKind = \"telegraf\"\nselector = {}\ninstances = {}\nroutes = []\nuses = {}",
         R"({"agentKind":"telegraf","precedence":5,"selector":{}})"},
        {"precedence = -2\nagentKind = \"alloy\"\nselector = {}\nuseDefaults.alertLabels = { sev = \"p1\" }",
         R"({"agentKind":"alloy","precedence":-2,"selector":{},"useDefaults":{"alertLabels":{"sev":"p1"}}})"},
        {elastic +
             "routes = [\"b\", \"a\"]\ntags = { env = \"prod\" }\ntagsFromLabels = { app = \"k8s/app\" }\n"
             "upgradeTo = \"9.5.6\"\nagentVersions = \"^9\"\n"
             "[uses.cpu]\ntemplate = \"cpu\"\nwith = { n = 5 }\n[instances.web]\nensure = \"present\"\n",
         R"({"agentKind":"elastic-agent","agentVersions":"^9","instances":{"web":{}},"precedence":1,)"
         R"("routes":["b","a"],"selector":{},"tags":{"env":"prod"},"tagsFromLabels":{"app":"k8s/app"},)"
         R"("upgradeTo":"9.5.6","uses":{"cpu":{"template":"cpu","with":{"n":5}}}})"},
    };
    for (const auto& row : rows) {
        const LayerSpec layer = parse_layer_spec(parse_spec_text(row.toml));
        const json written = layer_spec_to_json(layer);
        EXPECT_EQ(written.dump(), row.json) << row.toml;
        // Leaving fields out loses nothing, since the reader fills in the same defaults for a
        // missing field.
        EXPECT_EQ(parse_layer_spec(written), layer);
    }
    const json negative =
        layer_spec_to_json(parse_layer_spec(parse_spec_text("precedence = -1\nagentKind = "
                                                            "\"vector\"\nselector = {}")));
    // is_number_integer is also true for unsigned numbers, so the second test is needed to show
    // that the value is stored as signed.
    EXPECT_TRUE(negative["precedence"].is_number_integer() && !negative["precedence"].is_number_unsigned());
    const json positive = layer_spec_to_json(parse_layer_spec(parse_spec_text(base)));
    // Values from zero up are stored as unsigned, the type nlohmann's own parser gives them, so a
    // written spec and one parsed from JSON text hold the same number type.
    EXPECT_TRUE(positive["precedence"].is_number_unsigned());
}

// As in a Layer, an unknown field is reported before a missing agentKind. An output that is
// absent, a string or a list gets one and the same message, while an empty table is accepted.
// Positions in list messages count from 0: the 2 in ["a", 2] is reported as [1].
TEST(RouteSpec, RefusalsAndJsonForm) {
    const ReadCase rows[] = {
        {"", "missing agentKind"},
        {"outputs = {}", "unknown field \"outputs\""},
        {"agentKind = \"vector\"", "route needs an [spec.output] table"},
        {"agentKind = \"vector\"\noutput = \"x\"", "route needs an [spec.output] table"},
        {"agentKind = \"vector\"\noutput = []", "route needs an [spec.output] table"},
        {"agentKind = \"vector\"\nusableBy = \"x\"\noutput = {}", "expected a table"},
        {"agentKind = \"vector\"\nusableBy = { team = [] }\noutput = {}", "unknown field \"team\""},
        {"agentKind = \"vector\"\nusableBy = { teams = 5 }\noutput = {}",
         "usableBy.teams: invalid type: integer `5`, expected a sequence"},
        {"agentKind = \"vector\"\nusableBy = { teams = [\"a\", 2] }\noutput = {}",
         "usableBy.teams: [1]: invalid type: integer `2`, expected a string"},
    };
    for (const ReadCase& row : rows)
        EXPECT_EQ(spec_failure(SpecKind::Route, "r", row.toml), row.message) << row.toml;

    // The required output is written even when empty, while an empty usableBy disappears.
    const RouteSpec bare =
        parse_route_spec(parse_spec_text("agentKind = \"vector\"\noutput = {}\nusableBy = {}"));
    EXPECT_EQ(route_spec_to_json(bare).dump(), R"({"agentKind":"vector","output":{}})");
    // The url stands before n in the text but after it in the JSON, because object keys are
    // sorted; the teams are a list and keep their order.
    const RouteSpec full = parse_route_spec(parse_spec_text(
        "agentKind = \"telegraf\"\nusableBy.teams = [\"web\", \"db\"]\n[output.prom]\nurl = \"u\"\n"
        "n = 3\n"));
    const json written = route_spec_to_json(full);
    EXPECT_EQ(
        written.dump(),
        R"({"agentKind":"telegraf","output":{"prom":{"n":3,"url":"u"}},"usableBy":{"teams":["web","db"]}})");
    EXPECT_EQ(parse_route_spec(written), full);
}

// Rows with two faults fix the order: useTag before params, alerts before usableBy, usableBy
// before instances. Within one instance forEach is read before ensure is refused, so { ensure =
// "absent", forEach = {} } reports the missing param.
TEST(TemplateSpec, RefusalsInCheckOrder) {
    // A complete Template already, since agentKind is the only required field; the fault of each
    // row built on it comes from what the row appends.
    const std::string t = "agentKind = \"telegraf\"\n";
    const ReadCase rows[] = {
        {"", "missing agentKind"},
        {"agentKind = \"x\"\nuse_tag = \"a\"", "unknown field \"use_tag\""},
        {t + "useTag = 1", "useTag must be a string"},
        {t + "useTag = 1\nparams.p = {}", "useTag must be a string"},
        {t + "params.p = {}", "params: p: missing field `type`"},
        {t + "params.p = { type = \"text\" }",
         "params: p.type: unknown variant `text`, expected one of `string`, `integer`, `number`, `boolean`, "
         "`duration`, `list`, `table`, `secret`"},
        {t + "alerts.a = { window = \"5m\" }", "alerts: a: missing field `for`"},
        {t + "alerts.a = { for = \"5m\" }", "alerts: a: missing field `window`"},
        {t + "alerts.a = { window = \"5m\" }\nusableBy = 3", "alerts: a: missing field `for`"},
        {t + "usableBy = 3\ninstances = 3", "expected a table"},
        {t + "instances = 3", "instances must be a table"},
        {t + "instances.web = 5", "instances.\"web\" must be a table"},
        {t + "instances.web.forEach = {}", "instances.\"web\".forEach: missing field `param`"},
        {t + "instances.web.forEach = 5",
         "instances.\"web\".forEach: invalid type: integer `5`, expected struct ForEach"},
        {t + "instances.web.forEach = { param = \"p\", tig = 1 }",
         "instances.\"web\".forEach: tig: unknown field `tig`, expected `param` or `tag`"},
        {t + "instances.web.forEach = { param = 1 }",
         "instances.\"web\".forEach: param: invalid type: integer `1`, expected a string"},
        {t + "instances.web = { ensure = \"absent\" }",
         "instances.\"web\": template instances take no ensure"},
        {t + "instances.web = { merge = {} }", "instances.\"web\": template instances take no merge"},
        {t + "instances.web = { ensure = \"absent\", forEach = {} }",
         "instances.\"web\".forEach: missing field `param`"},
        // The known-keys check of every instance runs after all of them passed the template rules.
        {t + "instances.a = { zzz = 1 }\ninstances.b = { ensure = \"present\" }",
         "instances.\"b\": template instances take no ensure"},
        {t + "instances.a = { zzz = 1 }\ninstances.b = { raw = 1 }",
         "instances.\"a\": unknown field \"zzz\""},
        {t + "instances.\"a\\u001b\" = { zzz = 1 }", "instances.\"a\\u{1b}\": unknown field \"zzz\""},
    };
    for (const ReadCase& row : rows)
        EXPECT_EQ(spec_failure(SpecKind::Template, "t", row.toml), row.message) << row.toml;
}

// The repeat settings stay inside their instance in the written form, and an instance without them
// gets no forEach key. Parameters, alerts and team limits must survive the same round trip.
TEST(TemplateSpec, JsonFormCarriesForEach) {
    const TemplateSpec tpl = parse_template_spec(parse_spec_text(
        "agentKind = \"telegraf\"\nuseTag = \"svc\"\nusableBy.teams = [\"web\"]\n"
        "[params.ports]\ntype = \"list\"\ndefault = [80]\n"
        "[alerts.down]\nexpr = \"up == 0\"\nwindow = \"5m\"\nfor = \"1m\"\n"
        "[instances.a]\noptions = { x = 1 }\nforEach = { param = \"ports\", tag = \"port\" }\n"
        "[instances.b]\nnotes = \"n\"\n"));
    // Has to stop the test on failure, as the next line reads through the optional.
    ASSERT_TRUE(tpl.instances.at("a").for_each);
    EXPECT_EQ(tpl.instances.at("a").for_each->tag, "port");
    EXPECT_FALSE(tpl.instances.at("b").for_each);
    const json written = template_spec_to_json(tpl);
    EXPECT_EQ(
        written.dump(),
        R"({"agentKind":"telegraf","alerts":{"down":{"expr":"up == 0","for":"1m","window":"5m"}},)"
        R"("instances":{"a":{"forEach":{"param":"ports","tag":"port"},"options":{"x":1}},"b":{"notes":"n"}},)"
        R"("params":{"ports":{"default":[80],"type":"list"}},"usableBy":{"teams":["web"]},"useTag":"svc"})");
    EXPECT_EQ(parse_template_spec(written), tpl);
    // With nothing but agentKind, no empty params, alerts or instances may appear in the output.
    EXPECT_EQ(template_spec_to_json(parse_template_spec(parse_spec_text("agentKind = \"vector\""))).dump(),
              R"({"agentKind":"vector"})");
}

// For Settings the object's name picks the section whose fields are allowed, which is why the
// reader takes a name besides the kind. The match is exact, so "Telegraf" is refused with the list
// of names.
TEST(SettingsSpec, NameChoosesTheSection) {
    EXPECT_EQ(
        spec_failure(SpecKind::Settings, "Telegraf", ""),
        "unknown Settings object \"Telegraf\"; expected one of telegraf, elastic-agent, vector, logstash, "
        "alloy, tests, usage, retention, assistant, alerting");
    // The allowed fields are those of the chosen section: the heartbeat of logstash takes only
    // interval and caFile.
    EXPECT_EQ(spec_failure(SpecKind::Settings, "logstash", "heartbeat = { logLevel = \"x\" }"),
              "heartbeat.logLevel: unknown field `logLevel`, expected `interval` or `caFile`");
    // An empty section is valid, so no setting of elastic-agent is required.
    EXPECT_EQ(spec_failure(SpecKind::Settings, "elastic-agent", ""), "(read fine)");
}

TEST(Document, HandReadKindsRoundTrip) {
    // The quoted keys "inputs.cpu" and "a.b" hold a dot and must each stay one key instead of
    // being split into nested tables. In the first text, routes has to come before the
    // [spec.instances] header to remain a field of spec.
    const std::string docs[] = {
        "apiVersion = \"v1\"\nkind = \"Layer\"\n[metadata]\nname = \"web\"\nowner = \"team\"\n[spec]\n" +
            base +
            "routes = [\"r\"]\n[spec.instances.\"inputs.cpu\"]\nensure = \"absent\"\nmerge = { \"a.b\" = "
            "\"append\" }\n",
        "apiVersion = \"v1\"\nkind = \"Route\"\n[metadata]\nname = \"r\"\nowner = \"team\"\n[spec]\n"
        "agentKind = \"vector\"\n[spec.output.sink]\nkind = \"http\"\n",
        "apiVersion = \"v1\"\nkind = \"Template\"\n[metadata]\nname = \"t\"\nowner = \"team\"\n[spec]\n"
        "agentKind = \"alloy\"\n[spec.instances.x.forEach]\nparam = \"hosts\"\n",
    };
    for (const std::string& doc : docs) {
        const SpecObject object = parse_spec_document(parse_spec_text(doc));
        // The kind's number is used as the index of the variant, so the alternatives must stand in
        // the same order as the SpecKind values. A kind added in one place only, or at another
        // position, breaks this.
        EXPECT_EQ(object.spec.index(), static_cast<std::size_t>(object.kind));
        const json written = spec_object_to_json(object);
        // Compares the whole object, so metadata has to survive the round trip as well as the
        // spec.
        EXPECT_EQ(parse_spec_document(written), object) << written.dump();
    }
    // An empty instances table is a known field with a valid value, so the check moves on to the
    // first missing field.
    EXPECT_EQ(spec_failure(SpecKind::Layer, "l", "[instances]\n"), "missing or non-integer precedence");
    try {
        (void)parse_spec_document(parse_spec_text(
            "apiVersion = \"v1\"\nkind = \"Route\"\n[metadata]\nname = \"r\"\nowner = \"team\"\n"));
        ADD_FAILURE() << "read fine";
    } catch (const Error& e) {
        // A document without a [spec] table is read as if it were empty: the message is the one an
        // empty Route gives, with "spec: " in front.
        EXPECT_STREQ(e.what(), "spec: missing agentKind");
    }
}

TEST(TypedFields, Lookups) {
    // Only keys are compared and the first shared one in key order is returned: both maps hold a
    // and b, and a is the answer although the second map lists b first. The last row shares a
    // value but no key, so it finds nothing.
    EXPECT_EQ(first_shared_key({{"a", "1"}, {"b", "2"}}, {{"b", "x"}, {"a", "y"}}), "a");
    EXPECT_EQ(first_shared_key({{"a", "1"}}, {}), std::nullopt);
    EXPECT_EQ(first_shared_key({{"a", "1"}}, {{"b", "1"}}), std::nullopt);

    Use use;
    use.tags = {{"team", "x"}};
    use.alert_labels = {{"sev", "p2"}};
    UseDefaults defaults;
    defaults.tags = {{"team", "y"}, {"env", "prod"}};
    // The use's own value wins and defaults only fill gaps: team stays "x" rather than "y", and
    // env is taken over as "prod".
    EXPECT_EQ(effective_use_tags(use, defaults), (TextMap{{"env", "prod"}, {"team", "x"}}));
    // The defaults hold no alert labels here, and their tags must not leak into the result.
    EXPECT_EQ(effective_use_alert_labels(use, defaults), (TextMap{{"sev", "p2"}}));
}

}  // namespace
}  // namespace cv::spec
