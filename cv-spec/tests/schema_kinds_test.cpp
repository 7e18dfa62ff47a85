// Suite, template, settings, policy, targets, usage, secret, pipeline and attachment records:
// refusals with their paths, array forms and write-back rules.
#include <gtest/gtest.h>

#include <functional>

#include "cv-spec/schema/schema_misc.hpp"
#include "cv-spec/schema/schema_policy.hpp"
#include "cv-spec/schema/schema_settings.hpp"
#include "cv-spec/schema/schema_suite.hpp"
#include "cv-spec/tests/schema_test_util.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;
using schema_testing::read_failure;
using schema_testing::round_trip;

using Reader = std::function<std::string(std::string_view)>;

// Hides the record type behind one std::function signature, so rows for many different records can
// share a table. The type is fixed where the row is written, and the text is read only when the
// loop calls the Reader.
template <class T>
Reader failure_of() {
    return [](std::string_view toml) { return read_failure<T>(toml); };
}

// The counterpart of failure_of for documents that must be accepted: it gives the written JSON as
// text instead of an error.
template <class T>
Reader written_of() {
    return [](std::string_view toml) {
        // Starts as false so that a result counts as stable only when round_trip says so.
        bool stable = false;
        std::string out = round_trip<T>(toml, &stable);
        // The prefix makes an unstable result differ from the expected JSON, so the table's single
        // string comparison covers both the text and the stability.
        return stable ? out : "(unstable) " + out;
    };
}

// Takes JSON rather than TOML because the top level of a TOML document is a table and TOML has no
// null. Arrays handed in as the whole record, and null elements in them, can only be built this
// way. As with a table row, a successful read gives a fixed text that can be expected or not.
template <class T>
std::string array_failure(json v) {
    try {
        (void)read_spec_part<T>(std::move(v));
    } catch (const SchemaReadError& e) {
        return e.rendered();
    }
    return "(read fine)";
}

// An inline TOML table used as the selector of the Usage rows. Being a std::string, it lets the
// string literals around it be joined with +.
const std::string sel = "{ matchLabels = { env = \"prod\" } }";

// Required fields are checked in the order of the schema, so a document lacking several names just
// the first. For RolloutPolicy, the empty text reports appliesTo, and adding appliesTo moves the
// error on to stages. An empty text is a valid empty table, which is why it gets as far as a
// missing field at all.
TEST(SchemaKinds, Refusals) {
    // Two spellings are easy to mix up: a Suite has the key timezone, while a policy Window has
    // timeZone. Each refuses the other's form, and there is a row for both. Keys and variants are
    // compared exactly, so "High" and "Telegraf" fail in the same manner.
    const struct {
        // Picks the record type for the row. With a std::map as the type, the document's top-level
        // keys are the map's keys, so the path begins with an entry's name, as in web.template or
        // cpu.
        Reader read;
        // Array form is used here inside a table to reach nested positions. In stages = [["a", {},
        // "1h", [[["mon"], "1", "2"]]]] the windows sit at index 3 of the stage, and the first
        // window has three of its four elements, which gives stages[0][3][0] with length 3.
        std::string toml;
        // A missing field is reported at the record that lacks it, as in notify[0], whereas an
        // unknown key or bad value adds its own name to the path, as in notify[0].kind. At the top
        // level a missing field has no path, so the message stands without a prefix.
        std::string message;
    } cases[] = {
        // Suite, template uses, alerts, parameters.
        {failure_of<Suite>(), "matrix = { os = \"linux\" }",
         "matrix.os: invalid type: string \"linux\", expected a sequence"},
        {failure_of<Suite>(), "matrixExclude = [1]",
         "matrixExclude[0]: invalid type: integer `1`, expected a map"},
        {failure_of<Suite>(), "[[notify]]\nrepo = \"r\"", "notify[0]: missing field `kind`"},
        {failure_of<Suite>(), "[[notify]]\nkind = \"slack\"\nurl = \"u\"",
         "notify[0].kind: unknown variant `slack`, expected one of `webhook`, `github`, `gitlab`"},
        {failure_of<Suite>(), "notify = [[\"webhook\"]]",
         "notify[0]: invalid length 1, expected struct SuiteNotify with 6 elements"},
        {failure_of<Suite>(), "cases = [[]]",
         "cases[0]: invalid length 0, expected struct SuiteCaseRow with 2 elements"},
        {failure_of<Suite>(), "retries = -1", "retries: invalid value: integer `-1`, expected u32"},
        {failure_of<Suite>(), "timeZone = \"UTC\"",
         "timeZone: unknown field `timeZone`, expected one of `tests`, `testSelector`, `setup`, `teardown`, "
         "`selector`, `environment`, `params`, `matrix`, `matrixExclude`, `cases`, `quarantine`, `retries`, "
         "`maxParallel`, `failFast`, `schedule`, `timezone`, `notify`"},
        {failure_of<std::map<std::string, Use>>(), "web = { template = 5 }",
         "web.template: invalid type: integer `5`, expected a string"},
        {failure_of<std::map<std::string, Alert>>(), "cpu = { expr = \"up\" }",
         "cpu: missing field `window`"},
        {failure_of<std::map<std::string, Alert>>(), "cpu = { window = \"5m\" }", "cpu: missing field `for`"},
        {failure_of<ForEach>(), "", "missing field `param`"},
        // Settings sections have their own key sets.
        {failure_of<LogstashSettings>(), "heartbeat = { logLevel = \"info\" }",
         "heartbeat.logLevel: unknown field `logLevel`, expected `interval` or `caFile`"},
        {failure_of<ElasticSettings>(), "tap = {}",
         "tap: unknown field `tap`, expected one of `pollTimeout`, `projectedLabels`, `upgradeSourceUri`"},
        {failure_of<AlloySettings>(), "stabilityLevel = \"beta\"",
         "stabilityLevel: unknown variant `beta`, expected one of `experimental`, `public-preview`, "
         "`generally-available`"},
        {failure_of<AlloySettings>(), "stabilityLevel = { experimental = true }",
         "stabilityLevel.experimental: invalid type: boolean `true`, expected unit"},
        {failure_of<VectorSettings>(), "pollInterval = 5",
         "pollInterval: invalid type: integer `5`, expected a string"},
        {failure_of<TestSettings>(), "failedRunsKept = 3.0",
         "failedRunsKept: invalid type: floating point `3.0`, expected u32"},
        {failure_of<AssistantSettings>(), "mcp = \"yes\"",
         "mcp: invalid type: string \"yes\", expected a boolean"},
        {failure_of<UseDefaults>(), "tags = { env = 1 }",
         "tags.env: invalid type: integer `1`, expected a string"},
        // Policies.
        {failure_of<RolloutPolicy>(), "", "missing field `appliesTo`"},
        {failure_of<RolloutPolicy>(), "appliesTo = { agentKinds = [] }", "missing field `stages`"},
        {failure_of<RolloutPolicy>(), "appliesTo = { agentKinds = [] }\nstages = []\nguardrails = \"x\"",
         "guardrails: invalid type: string \"x\", expected struct Guardrails"},
        {failure_of<RolloutPolicy>(),
         "appliesTo = { agentKinds = [] }\n[[stages]]\nname = \"a\"\nselector = {}\n[[stages]]\nname = "
         "\"b\"\n"
         "selector = {}\nwindows = [{ days = [\"mon\", \"tue\", 3], from = \"1\", to = \"2\", timeZone = "
         "\"UTC\" }]",
         "stages[1].windows[0].days[2]: invalid type: integer `3`, expected a string"},
        {failure_of<RolloutPolicy>(),
         "appliesTo = { agentKinds = [] }\nstages = [[\"a\", {}, \"1h\", [[[\"mon\"], \"1\", \"2\"]]]]",
         "stages[0][3][0]: invalid length 3, expected struct Window with 4 elements"},
        {failure_of<RolloutPolicy>(),
         "appliesTo = { agentKinds = [] }\nstages = [{ name = \"a\", selector = {}, windows = [{ days = [], "
         "from = "
         "\"1\", to = \"2\", timezone = \"UTC\" }] }]",
         "stages[0].windows[0].timezone: unknown field `timezone`, expected one of `days`, `from`, `to`, "
         "`timeZone`"},
        {failure_of<RolloutPolicy>(), "appliesTo = []\nstages = []",
         "appliesTo: invalid length 0, expected struct AppliesTo with 1 element"},
        {failure_of<ApprovalPolicy>(), "requireExternalRef = true", "missing field `anyHost`"},
        {failure_of<Placement>(), "among = {}\ncount = 1", "missing field `label`"},
        {failure_of<Placement>(), "among = {}\ncount = 1\nlabel = []",
         "label: invalid type: sequence, expected a map"},
        // Targets, usage, secrets, pipelines, attachments.
        {failure_of<Targets>(), "", "missing field `source`"},
        {failure_of<Targets>(), "source = {}\nkey = \"id\"",
         "key: unknown variant `id`, expected `address` or `name`"},
        {failure_of<Targets>(), "source = { object = \"record-host\" }",
         "source.object: unknown variant `record-host`, expected `ipv4address` or `record:host`"},
        {failure_of<Targets>(), "source = { hosts = {} }", "source.hosts: missing field `selector`"},
        {failure_of<Targets>(), "source = {}\nusableBy = { teams = [1] }",
         "usableBy.teams[0]: invalid type: integer `1`, expected a string"},
        {failure_of<Usage>(), "selector = " + sel + "\ninterval = \"1h\"", "missing field `port`"},
        {failure_of<Usage>(), "selector = " + sel + "\ninterval = \"1h\"\nport = 70000",
         "port: invalid value: integer `70000`, expected u16"},
        {failure_of<Usage>(), "selector = " + sel + "\ninterval = \"1h\"\nport = 1\nweb = {}",
         "web: missing field `domains`"},
        {failure_of<Usage>(),
         "selector = " + sel + "\ninterval = \"1h\"\nport = 1\nproducts = [[\"a\", [\"b\"], 3]]",
         "products[0]: invalid length 3, expected fewer elements in array"},
        {failure_of<Usage>(),
         "selector = " + sel + "\ninterval = \"1h\"\nport = 1\nproducts = [[5, [\"b\"], 3]]",
         "products[0][0]: invalid type: integer `5`, expected a string"},
        {failure_of<Secret>(), "", "missing field `grant`"},
        {failure_of<Secret>(), "grant = {}\nminAssurance = \"High\"",
         "minAssurance: unknown variant `High`, expected `low` or `high`"},
        {failure_of<Secret>(), "grant = {}\nminAssurance = 1",
         "minAssurance: invalid type: integer `1`, expected string or map"},
        {failure_of<Secret>(), "grant = {}\nminAssurance = {}",
         "minAssurance: invalid value: map, expected map with a single key"},
        {failure_of<Secret>(), "grant = {}\nminAssurance = { high = true }",
         "minAssurance.high: invalid type: boolean `true`, expected unit"},
        {failure_of<Secret>(), "grant = {}\nsource = { connection = \"c\" }", "source: missing field `path`"},
        {failure_of<Pipeline>(), "layer = \"l\"", "missing field `inputs`"},
        {failure_of<Pipeline>(),
         "layer = \"l\"\n[inputs.prom]\nsource = \"s\"\nprofile = \"prometheus\"\nurl = \"u\"\nusername = "
         "\"n\"",
         "inputs.prom.profile: unknown variant `prometheus`, expected `prometheus-remote-write`"},
        {failure_of<Pipeline>(),
         "layer = \"l\"\n[inputs.prom]\nsource = \"s\"\nprofile = \"prometheus-remote-write\"\nurl = \"u\"\n"
         "username = \"n\"\npassword = \"hunter2\"\nsenders = {}",
         "inputs.prom.password: invalid type: string \"hunter2\", expected struct SecretRef"},
        {failure_of<Pipeline>(),
         "layer = \"l\"\ninputs = { prom = [\"s\", \"prometheus-remote-write\", \"u\", \"n\", [\"S\"], { "
         "teams = [] }] }",
         "inputs.prom: invalid length 6, expected struct PublishedInput with 7 elements"},
        {failure_of<Attachment>(), "", "missing field `pipeline`"},
        {failure_of<Attachment>(), "pipeline = \"p\"\ninput = \"i\"\nselector = {}\nagentKind = \"Telegraf\"",
         "agentKind: unknown variant `Telegraf`, expected one of `telegraf`, `elastic-agent`, "
         "`corvalith-agent`, "
         "`vector`, `logstash`, `alloy`"},
    };
    for (const auto& c : cases) {
        // Several rows share a message, such as "missing field `stages`" style texts that do not
        // name the record, so the trace shows the document that failed.
        SCOPED_TRACE(c.toml);
        EXPECT_EQ(c.read(c.toml), c.message);
    }
}

// The length in these messages is the position of the first required field that is missing, not
// the size of the array. Optional positions before it are filled with defaults and counted. An
// empty Attachment array therefore reports 1: position 0, the agent kind, may be missing, and
// position 1 may not.
TEST(SchemaKinds, ShortArrays) {
    EXPECT_EQ(array_failure<Attachment>(json::array()),
              "invalid length 1, expected struct Attachment with 6 elements");
    // A single element lands on position 0, which is the agent kind rather than the pipeline. The
    // array form follows the schema's order, not the order in which people tend to write the keys.
    EXPECT_EQ(
        array_failure<Attachment>(json::array({"p"})),
        "[0]: unknown variant `p`, expected one of `telegraf`, `elastic-agent`, `corvalith-agent`, `vector`, "
        "`logstash`, `alloy`");
    // Source is the only required field of Targets and comes last of six, so five positions are
    // passed over before the error.
    EXPECT_EQ(array_failure<Targets>(json::array()),
              "invalid length 5, expected struct Targets with 6 elements");
    EXPECT_EQ(array_failure<Secret>(json::array()),
              "invalid length 1, expected struct Secret with 5 elements");
    // Two elements are given but 3 is reported: position 2 may be missing, and the required label
    // is at position 3.
    EXPECT_EQ(array_failure<Placement>(json::array({json::object(), 1u})),
              "invalid length 3, expected struct Placement with 5 elements");
    using AlertMap = std::map<std::string, Alert>;
    // The braces build an object with the one key "a", because its single element is a pair
    // starting with a string. The null fills position 0, position 1 is passed over, and the
    // required window at position 2 is missing, hence length 2.
    EXPECT_EQ(array_failure<AlertMap>(json{{"a", json::array({nullptr})}}),
              "a: invalid length 2, expected struct Alert with 7 elements");
    // With the window given at position 2, the error moves one further, to the required for at
    // position 3. Both nulls are accepted as "not given".
    EXPECT_EQ(array_failure<AlertMap>(json{{"a", json::array({nullptr, nullptr, "5m"})}}),
              "a: invalid length 3, expected struct Alert with 7 elements");
    // Five of the seven elements of a PublishedInput. The last one is a SecretRef in array form, a
    // record of one field.
    const json input5 = json::array({"s", "prometheus-remote-write", "u", "n", json::array({"S"})});
    // Position 5 is optional and skipped, so the missing seventh element is reported as length 6
    // although five were given. The path shows both kinds of container: [1] is the second field of
    // the Pipeline array and x the key in its map of inputs.
    EXPECT_EQ(array_failure<Pipeline>(json::array({"l", json{{"x", input5}}})),
              "[1].x: invalid length 6, expected struct PublishedInput with 7 elements");
    EXPECT_EQ(array_failure<Pipeline>(json::array({"l"})),
              "invalid length 1, expected struct Pipeline with 2 elements");
    // Succeeds because the empty arrays mean different things by position. The first element,
    // [[]], is an AppliesTo in array form holding an empty list of kinds; the other two are an
    // empty list of stages and a Guardrails with no elements given.
    EXPECT_EQ(array_failure<RolloutPolicy>(
                  json::array({json::array({json::array()}), json::array(), json::array()})),
              "(read fine)");
    EXPECT_EQ(array_failure<SecretRef>(json::array()),
              "invalid length 0, expected struct SecretRef with 1 element");
    // Records without a required field read any short array, the empty one included.
    EXPECT_EQ(read_spec_part<Suite>(json::array()), Suite{});
    // Equality with a default-constructed record shows that the skipped positions keep the member
    // initializers.
    EXPECT_EQ(read_spec_part<TelegrafSettings>(json::array()), TelegrafSettings{});
    // Two of five elements are enough, since grant at position 1 is the last required field.
    const Secret s = read_spec_part<Secret>(json::array({"high", json::object()}));
    EXPECT_EQ(s.min_assurance, Assurance::High);
    // Selector, interval and port fill the first three positions, and what follows may be missing.
    const Usage u = read_spec_part<Usage>(json::array({json::object(), "1h", 9100u}));
    EXPECT_EQ(u.port, 9100);
    const Usage by_table =
        read_spec_part<Usage>(parse_spec_text("selector = {}\ninterval = \"1h\"\nport = 1\n"
                                              "products = [{ name = \"n\", match = [\"m\"] }]"));
    const Usage by_array = read_spec_part<Usage>(
        parse_spec_text("selector = {}\ninterval = \"1h\"\nport = 1\nproducts = [[\"n\", [\"m\"]]]"));
    // A product may be a table or an array of name and match. The forms may be mixed with a table
    // around them, and the resulting records must not differ.
    EXPECT_EQ(by_table, by_array);
}

// Follows each document from TOML through the record to JSON. The expected strings have their keys
// in byte order because nlohmann::json sorts them, so the order in the TOML does not matter:
// params written as b, a come out as a, b. List order and duplicates are kept, as requiredTags
// with "a" twice shows.
TEST(SchemaKinds, WriteBack) {
    // Whether a zero is written depends on the field. For Suite, retries = 0 and failFast = false
    // disappear as defaults, while maxParallel = 0 stays, since giving it differs from leaving it
    // out. Similarly, failedRunsKept = 0 is kept, but mcp = false leaves an empty object.
    const struct {
        // Built by written_of with the record type of the row. Unlike the Readers in the refusal
        // table, these are given documents that must read without an error.
        Reader write;
        // An empty section is not always the same as no section. For TelegrafSettings, telemetry =
        // {} and tap = {} are written with their defaults filled in, enabled true for the first
        // and false for the second. For Targets, limits = {} and a usableBy with no teams vanish,
        // but limits = { removedMin = 0 } remains.
        std::string toml;
        // Some keys appear without being in the TOML, because their defaults are written out: max
        // 1000 for Targets, apps for Usage, minAssurance "low" for Secret, enabled false for
        // Attachment. The opposite also occurs: an agentKind of "telegraf" is dropped while
        // "alloy" is written. A ratio given as the integer 1 comes back as 1.0, since the field is
        // a floating point number.
        std::string written;
    } cases[] = {
        {written_of<Suite>(), "retries = 0\nfailFast = false\nmaxParallel = 0", R"({"maxParallel":0})"},
        {written_of<Suite>(),
         "retries = 2\nfailFast = true\nparams = { b = 1, a = 2.5 }\nmatrix = { os = [\"l\"] }\n"
         "matrixExclude = [{ os = \"l\" }]",
         R"({"failFast":true,"matrix":{"os":["l"]},"matrixExclude":[{"os":"l"}],"params":{"a":2.5,"b":1},"retries":2})"},
        {written_of<Suite>(), "[[notify]]\nkind = \"github\"\nurl = \"u\"\n[[cases]]\nname = \"c\"",
         R"({"cases":[{"name":"c"}],"notify":[{"kind":"github","url":"u"}]})"},
        {written_of<Use>(), "template = \"t\"\nwith = { b = 1, a = [1, \"x\"] }\ntags = {}",
         R"({"template":"t","with":{"a":[1,"x"],"b":1}})"},
        {written_of<Alert>(), "window = \"5m\"\nfor = \"1m\"", R"({"for":"1m","window":"5m"})"},
        {written_of<ForEach>(), "param = \"hosts\"", R"({"param":"hosts"})"},
        {written_of<TelegrafSettings>(), "telemetry = {}\ntap = {}",
         R"({"tap":{"enabled":false},"telemetry":{"enabled":true}})"},
        {written_of<TelegrafSettings>(), "telemetry = { enabled = false }\nhostTag = \"agent\"",
         R"({"hostTag":"agent","telemetry":{"enabled":false}})"},
        {written_of<AlloySettings>(), "communityComponents = false\nstabilityLevel = \"public-preview\"",
         R"({"stabilityLevel":"public-preview"})"},
        {written_of<AlloySettings>(), "communityComponents = true", R"({"communityComponents":true})"},
        {written_of<TestSettings>(), "failedRunsKept = 0", R"({"failedRunsKept":0})"},
        {written_of<AssistantSettings>(), "mcp = false", R"({})"},
        {written_of<RetentionSettings>(), "silentAgents = \"7d\"", R"({"silentAgents":"7d"})"},
        {written_of<AlertingSettings>(), "requiredTags = [\"a\", \"a\"]", R"({"requiredTags":["a","a"]})"},
        {written_of<UseDefaults>(), "tags = { team = \"a\", env = \"b\" }",
         R"({"tags":{"env":"b","team":"a"}})"},
        {written_of<RolloutPolicy>(), "appliesTo = { agentKinds = [] }\nstages = []",
         R"({"appliesTo":{"agentKinds":[]},"guardrails":{},"stages":[]})"},
        {written_of<RolloutPolicy>(),
         "appliesTo = { agentKinds = [\"corvalith-agent\"] }\nguardrails = { minInSyncRatio = 1 "
         "}\n[[stages]]\n"
         "name = \"a\"\nselector = {}\napproval = false\nwindows = []",
         R"({"appliesTo":{"agentKinds":["corvalith-agent"]},"guardrails":{"minInSyncRatio":1.0},"stages":[{"name":"a","selector":{}}]})"},
        {written_of<ApprovalPolicy>(), "anyHost = {}\nrequireExternalRef = false", R"({"anyHost":{}})"},
        {written_of<Placement>(), "among = {}\ncount = 0\nlabel = {}",
         R"({"among":{},"count":0,"label":{}})"},
        {written_of<Targets>(), "source = {}", R"({"max":1000,"source":{}})"},
        {written_of<Targets>(), "source = {}\nkey = \"address\"\nusableBy = { teams = [] }\nlimits = {}",
         R"({"max":1000,"source":{}})"},
        {written_of<Targets>(),
         "source = { object = \"record:host\", hosts = { selector = {} } }\nkey = \"name\"\nusableBy = { "
         "teams = "
         "[\"t\"] }\nlimits = { removedMin = 0 }\nattrs = { z = \"1\", a = \"2\" }",
         R"({"attrs":{"a":"2","z":"1"},"key":"name","limits":{"removedMin":0},"max":1000,"source":{"hosts":{"selector":{}},"object":"record:host"},"usableBy":{"teams":["t"]}})"},
        {written_of<Usage>(), "selector = {}\ninterval = \"1h\"\nport = 1\nproducts = []",
         R"({"apps":{},"interval":"1h","port":1,"selector":{}})"},
        {written_of<Usage>(),
         "selector = {}\ninterval = \"1h\"\nport = 1\nproducts = [{ name = \"n\", match = [] }]\n"
         "web = { domains = [] }",
         R"({"apps":{},"interval":"1h","port":1,"products":[{"match":[],"name":"n"}],"selector":{},"web":{"domains":[]}})"},
        {written_of<Secret>(), "grant = {}", R"({"grant":{},"minAssurance":"low"})"},
        {written_of<Secret>(), "grant = {}\nconstraints = {}\nallowInUnreviewed = false",
         R"({"constraints":{"charset":"any"},"grant":{},"minAssurance":"low"})"},
        {written_of<Secret>(), "grant = {}\nallowInUnreviewed = true\nminAssurance = \"high\"",
         R"({"allowInUnreviewed":true,"grant":{},"minAssurance":"high"})"},
        {written_of<Pipeline>(), "layer = \"l\"\ninputs = {}", R"({"inputs":{},"layer":"l"})"},
        {written_of<Pipeline>(),
         "layer = \"l\"\n[inputs.zeta]\nsource = \"s\"\nprofile = \"prometheus-remote-write\"\nurl = \"u\"\n"
         "username = \"n\"\npassword = { secretRef = \"S\" }\nsenders = {}\nusableBy = { teams = [] }\n"
         "[inputs.alpha]\nsource = \"s\"\nprofile = \"prometheus-remote-write\"\nurl = \"u\"\nusername = "
         "\"n\"\n"
         "password = { secretRef = \"S\" }\nsenders = {}\nusableBy = { teams = [\"t\"] }",
         R"({"inputs":{"alpha":{"password":{"secretRef":"S"},"profile":"prometheus-remote-write","senders":{},"source":"s","url":"u","usableBy":{"teams":["t"]},"username":"n"},"zeta":{"password":{"secretRef":"S"},"profile":"prometheus-remote-write","senders":{},"source":"s","url":"u","username":"n"}},"layer":"l"})"},
        {written_of<Attachment>(), "pipeline = \"p\"\ninput = \"i\"\nselector = {}\nagentKind = \"telegraf\"",
         R"({"enabled":false,"input":"i","pipeline":"p","selector":{}})"},
        {written_of<Attachment>(),
         "pipeline = \"p\"\ninput = \"i\"\nselector = {}\nagentKind = \"alloy\"\nenabled = true",
         R"({"agentKind":"alloy","enabled":true,"input":"i","pipeline":"p","selector":{}})"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.toml);
        // Compares text rather than parsed JSON, so the form of numbers counts as well: 1 and 1.0
        // would be equal as JSON values but differ here.
        EXPECT_EQ(c.write(c.toml), c.written);
    }
}

// The name decides which alternative of the SettingsSpec variant is read; the JSON carries no type
// of its own. This matters because an empty object is valid for all ten sections, so the content
// could not tell them apart.
TEST(SchemaKinds, SettingsByName) {
    const SettingsSpec alloy = parse_settings_spec("alloy", json::object());
    EXPECT_TRUE(std::holds_alternative<AlloySettings>(alloy));
    // Nothing is written for a fresh AlloySettings, so an empty section survives the trip as an
    // empty object.
    EXPECT_EQ(settings_spec_to_json(alloy), json::object());
    const SettingsSpec tel = parse_settings_spec("telegraf", parse_spec_text("telemetry = {}"));
    // The section that was given empty comes back with its default spelled out, the same result as
    // in the write-back table but reached through the variant.
    EXPECT_EQ(settings_spec_to_json(tel), json::parse(R"({"telemetry":{"enabled":true}})"));
    // The section names, in the order of SettingsSpec's alternatives.
    const char* const names[] = {"telegraf", "elastic-agent", "vector",    "logstash",  "alloy",
                                 "tests",    "usage",         "retention", "assistant", "alerting"};
    for (std::size_t i = 0; i < std::size(names); ++i) {
        const SettingsSpec s = parse_settings_spec(names[i], json::object());
        // Ties each name to its alternative by position: "telegraf" must select index 0 and
        // "alerting" index 9. The name is added to the output because the loop has no trace.
        EXPECT_EQ(s.index(), i) << names[i];
    }
    // Guards the loop's coverage: an alternative added to SettingsSpec without a name in the list
    // would otherwise go untested.
    EXPECT_EQ(std::variant_size_v<SettingsSpec>, std::size(names));
    // Section names are matched by exact case, so "Alloy" is unknown although "alloy" exists.
    try {
        (void)parse_settings_spec("Alloy", json::object());
        // Reached only if the name was accepted; without it the test would pass when nothing is
        // thrown.
        FAIL();
    } catch (const Error& e) {
        // what() returns a char pointer, so EXPECT_STREQ is needed to compare the characters
        // instead of the addresses.
        EXPECT_STREQ(e.what(),
                     "unknown Settings object \"Alloy\"; expected one of telegraf, elastic-agent, vector, "
                     "logstash, alloy, tests, usage, retention, assistant, alerting");
    }
    // A valid name with bad content: the error has the same text as a direct read of
    // LogstashSettings. The path starts inside the section, at heartbeat, and does not mention
    // "logstash".
    try {
        (void)parse_settings_spec("logstash", parse_spec_text("heartbeat = { logLevel = \"x\" }"));
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(),
                     "heartbeat.logLevel: unknown field `logLevel`, expected `interval` or `caFile`");
    }
}

}  // namespace
}  // namespace cv::spec
