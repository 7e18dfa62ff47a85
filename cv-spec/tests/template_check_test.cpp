/*
 * Checks the rules for Template files by running whole documents through the spec file check and
 * comparing the complete list of findings. Each table entry holds only the body of the spec;
 * template_findings wraps it in a document and returns one line per finding, so an extra, missing
 * or reordered finding fails the entry. The expected lists are ordered by key path and then by
 * message, not by code. Two helpers of the rules, marker_field_name and reference_form, are called
 * directly, and the later tests show their effect on alert parameters and instance options.
 */
#include "cv-spec/rules/template_check.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-spec/tests/spec_check_util.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;

// "code|path|message" per finding of a Template file, in sorted order.
std::vector<std::string> template_findings(std::string_view spec) {
    // The body lands right after the "[spec]" line, so plain keys such as agentKind and dotted
    // ones such as params.p must come before the first table header in it. After a header they
    // would belong to that table.
    return check_testing::finding_lines("templates/t1.toml",
                                        check_testing::spec_document("Template", "t1", "obs", spec));
}

TEST(TemplateCheck, MarkerFieldNames) {
    // A capital gets an underscore before it unless it opens the name, and is then lowered. Runs
    // of capitals are not kept together, which is why URL becomes u_r_l.
    EXPECT_EQ(marker_field_name("fooBar"), "foo_bar");
    EXPECT_EQ(marker_field_name("URL"), "u_r_l");
    EXPECT_EQ(marker_field_name("Applied"), "applied");
}

// A reference is recognised by its exact set of keys. An additional key makes the object ordinary
// data, and so does "each" with false. Wrong types are handled more loosely: a format of 3 is
// dropped while the param reference stays, and the number 1 among the tagKeys is skipped, leaving
// a and b.
TEST(TemplateCheck, ReferenceForms) {
    const struct {
        json value;
        // The reference written as text, with "-" for a value that is no reference.
        std::string expected;
    } cases[] = {
        {json{{"param", "p"}}, "param p"},
        {json{{"param", "p"}, {"format", "x{}"}}, "param p x{}"},
        {json{{"param", "p"}, {"format", 3}}, "param p"},
        {json{{"param", "p"}, {"other", 1}}, "-"},
        {json{{"each", true}}, "each"},
        {json{{"each", false}}, "-"},
        {json{{"component", "sources.a.b"}}, "component sources.a.b"},
        {json{{"component", "x"}, {"more", 1}}, "-"},
        {json{{"tagKeys", json::array({"a", 1, "b"})}}, "tagKeys a,b"},
        {json("param"), "-"},
    };
    for (const auto& c : cases) {
        auto ref = reference_form(c.value);
        std::string got = "-";
        if (ref) {
            switch (ref->kind) {
                case ReferenceForm::Kind::Param:
                    // The format is added only when present, so "param p" also proves that a
                    // format of the wrong type was not kept.
                    got = "param " + ref->name + (ref->format ? " " + *ref->format : "");
                    break;
                case ReferenceForm::Kind::Each:
                    got = "each";
                    break;
                case ReferenceForm::Kind::Component:
                    got = "component " + ref->name;
                    break;
                case ReferenceForm::Kind::TagKeys:
                    got = "tagKeys ";
                    for (std::size_t i = 0; i < ref->keys.size(); ++i) got += (i ? "," : "") + ref->keys[i];
                    break;
            }
        }
        EXPECT_EQ(got, c.expected) << c.value.dump();
    }
}

// The name limit is 63 characters: 63 letters pass and 64 are refused, although the message quotes
// only the pattern. Checks on one parameter are independent, so n with a wrongly typed default
// that is also required gives two findings, as does the string alert parameter of a vector
// template.
TEST(TemplateCheck, Parameters) {
    // A valid instance that most entries end with. Without one, the list would also hold the
    // template.no_instances finding.
    const std::string inst = "[spec.instances.\"inputs.cpu\"]\n";
    const std::string tg = "agentKind = \"telegraf\"\n";
    const struct {
        std::string spec;
        std::vector<std::string> expected;
    } cases[] = {
        {tg + "params." + std::string(63, 'a') + " = { type = \"string\" }\n" + inst, {}},
        {tg + "params." + std::string(64, 'a') + " = { type = \"string\" }\n" + inst,
         {"template.param_name|spec.params." + std::string(64, 'a') + "|parameter name \"" +
          std::string(64, 'a') + "\" must match [A-Za-z][A-Za-z0-9_]*"}},
        {tg + "params._x = { type = \"string\" }\n" + inst,
         {"template.param_name|spec.params._x|parameter name \"_x\" must match [A-Za-z][A-Za-z0-9_]*"}},
        {tg + "params.n = { type = \"integer\", default = \"x\", required = true }\n" + inst,
         {"template.param_default|spec.params.n|default of n: expected a integer",
          "template.param_default|spec.params.n|parameter n is required and has a default"}},
        {tg + "params.n = { type = \"integer\", values = [\"a\"] }\n" + inst,
         {"template.param_values|spec.params.n|values are for string parameters (n)"}},
        // fooBar takes the field foo_bar first; foo_bar repeats it; Applied reserves "applied".
        {tg +
             "params.fooBar = { type = \"number\", alert = true }\nparams.foo_bar = { type = \"number\", "
             "alert = "
             "true }\nparams.Applied = { type = \"integer\", alert = true }\n" +
             inst,
         {"template.alert_param|spec.params.Applied|alert parameter Applied repeats or reserves a marker "
          "field",
          "template.alert_param|spec.params.foo_bar|alert parameter foo_bar repeats or reserves a marker "
          "field"}},
        {"agentKind = \"vector\"\nparams.s = { type = \"string\", alert = true "
         "}\n[spec.instances.\"sources.a.b\"]\n",
         {"template.alert_param|spec.params.s|alert parameter s must be an integer or number",
          "template.alerts_telegraf|spec.params.s|alert parameters are for telegraf templates"}},
    };
    for (const auto& c : cases) EXPECT_EQ(template_findings(c.spec), c.expected) << c.spec;
}

// Where a check stops matters as much as what it finds. The entry with the key "input.cpu" also
// has a forEach over the unknown parameter "nope", but only the key is reported. Reserved names
// concern the third part: "inputs.cpu.marker" is refused, while in "inputs.marker" the word is the
// type and passes. Of the three different forEach tags, "host" and the template's own useTag "use"
// are refused one by one, "_x" is accepted, and their disagreement adds a single finding on
// spec.instances.
TEST(TemplateCheck, Instances) {
    const std::string tg = "agentKind = \"telegraf\"\n";
    const std::string vec = "agentKind = \"vector\"\n";
    const struct {
        std::string spec;
        std::vector<std::string> expected;
    } cases[] = {
        {tg, {"template.no_instances|spec.instances|a template needs at least one instance"}},
        {tg + "[spec.instances.\"input.cpu\"]\nforEach = { param = \"nope\" }\n",
         {"spec.instance_key|spec.instances.\"input.cpu\"|instance key \"input.cpu\": section must be one of "
          "inputs, "
          "outputs, processors, aggregators, secretstores, settings"}},
        {tg + "[spec.instances.\"settings.agent\"]\n",
         {"template.settings|spec.instances.\"settings.agent\"|templates hold no settings instances"}},
        {vec + "[spec.instances.\"sources.file\"]\n",
         {"template.vector_name|spec.instances.\"sources.file\"|sources.file: vector template instances are "
          "named "
          "(<section>.<type>.<name>), the name joins the component id"}},
        {vec + "[spec.instances.\"sources.file.marker-x\"]\n",
         {"template.reserved_name|spec.instances.\"sources.file.marker-x\"|sources.file.marker-x: instance "
          "names "
          "marker and marker-\u2026 are reserved"}},
        {tg + "[spec.instances.\"inputs.cpu.marker\"]\n[spec.instances.\"inputs.marker\"]\n",
         {"template.reserved_name|spec.instances.\"inputs.cpu.marker\"|inputs.cpu.marker: instance names "
          "marker and "
          "marker-\u2026 are reserved"}},
        {tg + "params.p = { type = \"string\" }\n[spec.instances.\"inputs.a\"]\nforEach = { param = \"q\" }\n"
              "[spec.instances.\"inputs.b\"]\nforEach = { param = \"p\" }\n",
         {"template.unknown_param|spec.instances.\"inputs.a\"|inputs.a: forEach names no parameter \"q\"",
          "template.for_each|spec.instances.\"inputs.b\"|inputs.b: forEach parameter p is not a list"}},
        {tg + "useTag = \"use\"\nparams.p = { type = \"list\" }\n"
              "[spec.instances.\"inputs.a\"]\nforEach = { param = \"p\", tag = \"host\" }\n"
              "[spec.instances.\"inputs.b\"]\nforEach = { param = \"p\", tag = \"use\" }\n"
              "[spec.instances.\"inputs.c\"]\nforEach = { param = \"p\", tag = \"_x\" }\n",
         {"template.for_each|spec.instances|every tagged forEach of a template names the same parameter and "
          "tag",
          "template.tag|spec.instances.\"inputs.a\"|inputs.a: invalid or reserved forEach tag \"host\"",
          "template.tag|spec.instances.\"inputs.b\"|inputs.b: invalid or reserved forEach tag \"use\""}},
        {tg + "params.p = { type = \"list\" }\n"
              "[spec.instances.\"inputs.a\"]\nforEach = { param = \"p\", tag = \"t\" }\n"
              "[spec.instances.\"inputs.b\"]\nforEach = { param = \"p\", tag = \"t\" }\n",
         {}},
        {vec + "params.p = { type = \"list\" }\n"
               "[spec.instances.\"sources.a.x\"]\nforEach = { param = \"p\", tag = \"t\" }\n",
         {"template.tags_telegraf|spec.instances.\"sources.a.x\"|forEach tags are for telegraf templates"}},
    };
    // The body is printed on a mismatch, since the entries have no names.
    for (const auto& c : cases) EXPECT_EQ(template_findings(c.spec), c.expected) << c.spec;
}

// The search goes through nested tables and arrays. In the first entry y is a list whose element
// names q, and its format of 1 does not hide the reference. z has an additional key, so r is not
// looked up, but the search still enters it and reports s. In the vector entry "sources.a.x" may
// refer to itself, whereas "sinks.b.y" may not, because it has a forEach. An empty tagKeys list
// still counts as the reference form and is refused there.
TEST(TemplateCheck, References) {
    const struct {
        std::string spec;
        std::vector<std::string> expected;
    } cases[] = {
        {"agentKind = \"telegraf\"\nparams.p = { type = \"string\" }\n[spec.instances.\"inputs.a\"]\noptions "
         "= { x = "
         "{ param = \"p\" }, y = [{ param = \"q\", format = 1 }], z = { param = \"r\", other = { param = "
         "\"s\" } }, "
         "w = { each = true }, t = { tagKeys = [\"a\"] } }\n",
         {"template.reference|spec.instances.\"inputs.a\"|inputs.a: no parameter \"q\"",
          "template.reference|spec.instances.\"inputs.a\"|inputs.a: no parameter \"s\"",
          "template.reference|spec.instances.\"inputs.a\"|inputs.a: { each = true } needs forEach"}},
        {"agentKind = \"vector\"\nparams.p = { type = \"list\" }\n"
         "[spec.instances.\"sources.a.x\"]\noptions = { self = { component = \"sources.a.x\" } }\n"
         "[spec.instances.\"sinks.b.y\"]\nforEach = { param = \"p\" }\noptions = { e = { each = true }, c = "
         "{ "
         "component = \"sinks.b.y\" }, d = { component = \"nope\" }, t = { tagKeys = [] } }\n",
         {"template.reference|spec.instances.\"sinks.b.y\"|sinks.b.y: component \"nope\" is no instance of "
          "the "
          "template without forEach",
          "template.reference|spec.instances.\"sinks.b.y\"|sinks.b.y: component \"sinks.b.y\" is no instance "
          "of the "
          "template without forEach",
          "template.reference|spec.instances.\"sinks.b.y\"|sinks.b.y: tagKeys is for telegraf templates"}},
        {"agentKind = \"telegraf\"\n[spec.instances.\"inputs.a\"]\noptions = { c = { component = \"x\" } }\n",
         {"template.reference|spec.instances.\"inputs.a\"|inputs.a: component references are for vector and "
          "logstash "
          "templates"}},
    };
    // The three findings of an entry share one path, so they follow their messages: "no parameter"
    // sorts before the one that starts with a brace.
    for (const auto& c : cases) EXPECT_EQ(template_findings(c.spec), c.expected) << c.spec;
}

// Missing useTag ends the alert checks early: the alert "bad" has a lower-case name and both expr
// and absent, yet only template.use_tag is reported. With useTag set, "both" gets the name and the
// expr or absent findings, but its window "nope" is not examined. In alert X the parameter p is
// used twice and gives two identical lines, so findings are not merged. The duration finding sits
// on the window key itself and therefore sorts last.
TEST(TemplateCheck, UseTagAndAlerts) {
    // Appended after the alert tables; its header also closes the last of them.
    const std::string inst = "[spec.instances.\"inputs.cpu\"]\n";
    const struct {
        std::string spec;
        std::vector<std::string> expected;
    } cases[] = {
        {"agentKind = \"telegraf\"\nuseTag = \"use\"\nparams.limit = { type = \"number\", alert = true }\n"
         "[spec.alerts.HighLoad]\nexpr = \"load1 > $param.limit\"\nwindow = \"5m\"\nfor = \"10m\"\n" +
             inst,
         {}},
        {"agentKind = \"vector\"\nuseTag = \"__x\"\n[spec.instances.\"sources.a.b\"]\n[spec.alerts.A]\nexpr "
         "= "
         "\"up\"\nwindow = \"5m\"\nfor = \"1m\"\n",
         {"template.alerts_telegraf|spec.alerts|alerts are for telegraf templates",
          "template.tag|spec.useTag|invalid or reserved useTag \"__x\"",
          "template.tags_telegraf|spec.useTag|useTag is for telegraf templates"}},
        {"agentKind = \"telegraf\"\n[spec.alerts.bad]\nexpr = \"up\"\nabsent = \"x\"\nwindow = \"5m\"\nfor = "
         "\"1m\"\n" +
             inst,
         {"template.use_tag|spec.useTag|a template with alerts sets useTag: its alerts tell the uses apart "
          "by it"}},
        {"agentKind = \"telegraf\"\nuseTag = \"use\"\n[spec.alerts.both]\nexpr = \"up\"\nabsent = "
         "\"x\"\nwindow = "
         "\"nope\"\nfor = \"1m\"\n" +
             inst,
         {"template.alert|spec.alerts.both|alert both has either expr or absent",
          "template.alert_name|spec.alerts.both|alert name \"both\" must match [A-Z][A-Za-z0-9_]*"}},
        {"agentKind = \"telegraf\"\nuseTag = \"use\"\nparams.p = { type = \"string\" }\n"
         "[spec.alerts.X]\nexpr = \"a > $param.p and b > $param.p\"\nwindow = \"soon\"\nfor = \"1m\"\n"
         "labels = { __x = \"1\", ok = \"2\" }\n" +
             inst,
         {"template.alert_param|spec.alerts.X|alert X: $param.p is no alert parameter",
          "template.alert_param|spec.alerts.X|alert X: $param.p is no alert parameter",
          // The rendered rule carries the window as written, which PromQL refuses.
          "template.promql|spec.alerts.X|alert X: 1:120: parse error: unexpected character in duration "
          "expression: 's'",
          "template.alert_label|spec.alerts.X|alert X: invalid label \"__x\"",
          "spec.invalid_duration|spec.alerts.X.window|alert X: invalid window \"soon\""}},
    };
    for (const auto& c : cases) EXPECT_EQ(template_findings(c.spec), c.expected) << c.spec;

    // A rule the PromQL parser refuses is reported with the parser's text.
    const auto promql = template_findings(
        "agentKind = \"telegraf\"\nuseTag = \"use\"\n[spec.alerts.X]\nexpr = \"a >\"\n"
        "window = \"5m\"\nfor = \"1m\"\n" +
        inst);
    // Stops the test before the first element is read from an empty list.
    ASSERT_EQ(promql.size(), 1u);
    // Only the start is compared, because the rest is the wording of the PromQL parser.
    EXPECT_TRUE(promql[0].starts_with("template.promql|spec.alerts.X|alert X: ")) << promql[0];
}

}  // namespace
}  // namespace cv::spec
