/*
 * Exercises the check of a whole spec file, from its path and text to either a list of findings or
 * the checked object with its canonical text. The stages run in order: the path, then size and
 * syntax, then the schema, then rules on directory, metadata and kind; a failure in an early stage
 * keeps the later ones from reporting. Most tests compare findings rendered as
 * "code|path|message", with "-" where a finding has no path. Valid cases matter as much as failing
 * ones, because they fix the edge of each rule.
 */
#include "cv-spec/rules/check.hpp"

#include <gtest/gtest.h>

#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-spec/tests/spec_check_util.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::spec {
namespace {

using check_testing::finding_lines;

// `extra_metadata` takes further TOML lines for the metadata table, such as a labels line with its
// newline.
std::string doc(std::string_view kind, std::string_view name, std::string_view owner, std::string_view spec,
                std::string_view extra_metadata = "") {
    return check_testing::spec_document(kind, name, owner, spec, extra_metadata);
}

// Must stay above `approval`, whose initializer reads it: objects at namespace scope in one source
// file are initialized in the order of their definitions.
const std::string approval_spec = "anyHost = {}\n";
const std::string approval = doc("ApprovalPolicy", "p1", "ops", approval_spec);

TEST(CheckSpecPath, PathRule) {
    // The limit is 1024 bytes for the whole path, of which ".toml" takes 5. So a name of 1019
    // letters passes and one of 1020 fails, and "a/" plus 1017 letters comes to 1024 again.
    const std::string long_dir(1024 - 5 - 1, 'a');
    // Segments may not be empty, start with a dot, or end in a dot or space, and control
    // characters and invalid UTF-8 are refused. Device names are matched without regard to case,
    // with or without an extension and in directories too, but only as whole names, so console and
    // com10 pass. The literal with \x7f is split in two because the following b is a hex digit and
    // would be read as part of the escape.
    const struct {
        std::string path;
        bool ok;
    } cases[] = {
        {"layers/web.toml", true},
        {"layers/deep/er/web.toml", true},
        {"layers/caf\u00e9.toml", true},
        {".toml", false},
        {"a.toml", true},
        {"layers/web.TOML", false},
        {"layers/.hidden.toml", false},
        {"layers/./web.toml", false},
        {"layers/../web.toml", false},
        {"layers//web.toml", false},
        {"/layers/web.toml", false},
        {"layers\\web.toml", false},
        {"layers/we\tb.toml", false},
        {"layers/we\u0085b.toml", false},
        {"layers/we\x7f"
         "b.toml",
         false},
        {"layers/\xff.toml", false},
        {std::string(1019, 'a') + ".toml", true},
        {std::string(1020, 'a') + ".toml", false},
        {"a/" + long_dir.substr(0, 1017) + ".toml", true},
        // Windows forms that would escape the working copy or alias another file.
        {"C:/Windows/x.toml", false},
        {"C:x.toml", false},
        {"layers/a:b.toml", false},
        {"layers/CON.toml", false},
        {"layers/nul.toml", false},
        {"layers/com1.toml", false},
        {"layers/Lpt9.toml", false},
        {"aux/x.toml", false},
        {"layers/console.toml", true},
        {"layers/com10.toml", true},
        {"layers/x./a.toml", false},
        {"layers/x /a.toml", false},
    };
    for (const auto& c : cases) EXPECT_EQ(check_spec_path(c.path), c.ok) << c.path;
    EXPECT_EQ(std::string(1024, 'a').size(), 1024u);
}

TEST(CheckSpecFile, StagesGiveOneFinding) {
    // The text is broken as well, yet only the path is reported: a file with a bad path is not
    // looked at further.
    EXPECT_EQ(finding_lines("layers/x.toml/", "= broken"),
              std::vector<std::string>{"spec.invalid_path|-|invalid spec path \"layers/x.toml/\""});
    // The newline in the path appears as \n in the message, so the finding stays on one line.
    EXPECT_EQ(finding_lines("bad\n.toml", "="),
              std::vector<std::string>{"spec.invalid_path|-|invalid spec path \"bad\\n.toml\""});

    auto syntax = check_spec_file("policies/approval/p.toml", "a = 1\n\nb = = 2\n");
    const auto& list = std::get<std::vector<core::Diagnostic>>(syntax);
    ASSERT_EQ(list.size(), 1u);
    EXPECT_EQ(list[0].code, "spec.syntax");
    EXPECT_EQ(list[0].line, 3u);
    EXPECT_FALSE(list[0].path);

    // The document is valid apart from the added table, so the schema finding is the only one
    // expected.
    const auto schema = finding_lines("policies/approval/p.toml", approval + "\n[extra]\n");
    ASSERT_EQ(schema.size(), 1u);
    EXPECT_EQ(schema[0], "spec.schema|-|unknown top-level key \"extra\"");

    // A text of '#' characters is one legal comment, so nothing but its size can fail it, and one
    // byte over the limit is enough.
    const std::string big(max_spec_text_bytes + 1, '#');
    EXPECT_EQ(finding_lines("policies/approval/p.toml", big),
              std::vector<std::string>{"spec.syntax|-|file is 1048577 bytes, the limit is 1048576"});
}

std::string finding_file(std::string_view name) {
    // Opened in binary mode so that the bytes reach the parser unchanged, line ends included. A
    // missing file reads as empty and is reported here under its name, instead of surfacing later
    // as a puzzling result.
    std::ifstream in(std::string(CV_SOURCE_DIR) + "/fuzz/findings/" + std::string(name), std::ios::binary);
    std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    EXPECT_FALSE(text.empty()) << name;
    return text;
}

// Hostile files found by fuzzing: each gets one clean finding (or passes), never a crash.
TEST(CheckSpecFile, FuzzFindingsGetOneCleanAnswer) {
    // Shared by several files below, which have to give the same wording whatever else stands
    // beside the long number.
    const std::string digits =
        "Error while parsing floating-point: exceeds length limit of 128 digits (consider using exponent "
        "notation)";
    const struct {
        const char* name;
        std::string message;  // the finding; empty when the file passes
    } cases[] = {
        {"deep-tables-behind-quote-comment-80kb.toml", "nesting deeper than 32"},
        {"deep-tables-behind-quote-comment-1mib.toml", "nesting deeper than 32"},
        {"long-float-129-digits-1.toml", digits},
        {"long-float-129-digits-2.toml", digits},
        {"long-float-129-digits-3.toml",
         "Error while parsing value: numeric value too long to identify type - cannot exceed 126 characters"},
        // One unrelated line apart: the verdict on the float must not depend on which reader ran.
        {"long-float-beside-plain-lines.toml", digits},
        {"long-float-beside-a-date.toml", digits},
        {"comment-before-headerless-table-layer.toml", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const auto lines = finding_lines("layers/f.toml", finding_file(c.name));
        if (c.message.empty()) {
            // The streamed part is evaluated only when the expectation fails, so front() is not
            // called on an empty list.
            EXPECT_TRUE(lines.empty()) << lines.front();
            continue;
        }
        ASSERT_EQ(lines.size(), 1u);
        EXPECT_EQ(lines[0], "spec.syntax|-|" + c.message);
    }
    // Inputs that stop the TOML library on an internal assertion when it is built with its checks.
    for (const char* name : {"parser-assert-1.toml", "parser-assert-2.toml", "parser-assert-3.toml"}) {
        // Only the code is compared, not the message: what counts is that the file is answered
        // with a single syntax finding.
        const auto lines = finding_lines("layers/f.toml", finding_file(name));
        ASSERT_EQ(lines.size(), 1u) << name;
        EXPECT_TRUE(lines[0].starts_with("spec.syntax|-|")) << lines[0];
    }
}

// After a line-ending backslash the full reader trims Unicode blanks such as U+FEFF, TOML only
// spaces and tabs; the quick reader leaves such text to the full one, so one reading holds.
TEST(CheckSpecFile, ValueAfterALineEndingBackslashDoesNotDependOnTheReader) {
    // The two literals put U+00A0 and U+3000 after the backslash, the second one behind an empty
    // line, so the blank in question is met in the middle of the trimming and not just at its
    // start.
    for (const std::string& text : {finding_file("bom-after-line-ending-backslash.toml"),
                                    std::string("a = \"\"\"x\\\n  \xC2\xA0y\"\"\"\n"),
                                    std::string("a = \"\"\"x\\\n\n\xE3\x80\x80y\"\"\"\n")}) {
        EXPECT_EQ(parse_spec_text(text), read_spec_toml(text)) << text;
    }
    // The loop only asks that both readings agree; this line also fixes what the reading is.
    EXPECT_EQ(parse_spec_text(finding_file("bom-after-line-ending-backslash.toml"))["a"], "");
}

// A merge key holding a tab: the canonical text keeps the one segment with its tab and is a
// fixed point.
TEST(CheckSpecFile, MergeKeyWithATabIsAFixedPoint) {
    // The result is either the canonical text or the findings. The ASSERT on the variant comes
    // before std::get so that a refused file fails the test with a clear message and not with an
    // exception.
    const auto first =
        canonicalize_spec_file("layers/web.toml", finding_file("canonical_roundtrip/merge-key-tab.toml"));
    ASSERT_TRUE(std::holds_alternative<std::string>(first));
    const std::string& text = std::get<std::string>(first);
    const auto again = canonicalize_spec_file("layers/web.toml", text);
    ASSERT_TRUE(std::holds_alternative<std::string>(again));
    EXPECT_EQ(std::get<std::string>(again), text);
    const auto merge = parse_spec_text(text)["spec"]["instances"]["inputs.disk"]["merge"];
    // The quote marks belong to the expected key: it is a path written in TOML key notation, with
    // one segment of a, tab and b. The outer parentheses keep the comma inside the braces from
    // splitting the macro's arguments.
    EXPECT_EQ(merge, (nlohmann::json{{"\"a\tb\"", "append"}})) << text;
}

TEST(CheckSpecFile, RuleFindingsSortedByMessage) {
    // Wrong directory ("a ApprovalPolicy ...") sorts before the owner finding ("owner ...") and the
    // name finding ("invalid ...") before both.
    const auto lines = finding_lines("layers/p.toml", doc("ApprovalPolicy", "P", "Ops", approval_spec));
    // A bad path is reported alone, but these rules do not stop at the first hit: one document
    // that breaks three of them gives three findings, in the order of their messages and not of
    // their paths or codes.
    EXPECT_EQ(lines, (std::vector<std::string>{
                         "spec.wrong_directory|-|a ApprovalPolicy must live under policies/approval/",
                         "spec.invalid_name|metadata.name|invalid ApprovalPolicy name \"P\"",
                         "spec.invalid_owner|metadata.owner|owner \"Ops\" is not a team slug",
                     }));
}

TEST(CheckSpecFile, MetadataRules) {
    const std::string name253(253, 'a');
    const std::string owner63(63, 'o');
    // Lengths are tried on both sides of the limit: names of 253 and 254 characters, owners of 63
    // and 64, label values of 256 and 257. A label finding names only the key, even when the value
    // is what is too long. The two bad labels come out as "-x" before "Bad" although the source
    // has them the other way round, because '-' sorts before letters.
    const struct {
        std::string name;
        std::string owner;
        std::string labels;
        std::vector<std::string> expected;
    } cases[] = {
        {"p1", "ops", "", {}},
        {name253, owner63, "", {}},
        {name253 + "a",
         "ops",
         "",
         {"spec.invalid_name|metadata.name|invalid ApprovalPolicy name \"" + name253 + "a\""}},
        {"p-", "ops", "", {"spec.invalid_name|metadata.name|invalid ApprovalPolicy name \"p-\""}},
        {"p.", "ops", "", {"spec.invalid_name|metadata.name|invalid ApprovalPolicy name \"p.\""}},
        {"My_Secret",
         "ops",
         "",
         {"spec.invalid_name|metadata.name|invalid ApprovalPolicy name \"My_Secret\""}},
        {"p1", "", "", {"spec.invalid_owner|metadata.owner|owner \"\" is not a team slug"}},
        {"p1",
         owner63 + "o",
         "",
         {"spec.invalid_owner|metadata.owner|owner \"" + owner63 + "o\" is not a team slug"}},
        {"p1",
         "ops",
         "labels = { Bad = \"x\", good = \"y\", \"-x\" = \"z\" }\n",
         {"spec.invalid_label|metadata.labels|invalid label \"-x\"",
          "spec.invalid_label|metadata.labels|invalid label \"Bad\""}},
        {"p1",
         "ops",
         "labels = { tier = \"" + std::string(257, 'v') + "\" }\n",
         {"spec.invalid_label|metadata.labels|invalid label \"tier\""}},
        {"p1", "ops", "labels = { tier = \"" + std::string(256, 'v') + "\" }\n", {}},
    };
    // The path has an extra directory below policies/approval/, which is allowed, so only the
    // metadata can cause a finding. The name and owner are streamed because the cases have no
    // labels of their own.
    for (const auto& c : cases)
        EXPECT_EQ(finding_lines("policies/approval/deep/p.toml",
                                doc("ApprovalPolicy", c.name, c.owner, approval_spec, c.labels)),
                  c.expected)
            << c.name << " " << c.owner;
}

TEST(CheckSpecFile, SecretNamesAndPassingKinds) {
    // Secret names accept upper case and underscores, which an ApprovalPolicy name like
    // "My_Secret" may not have. The file is called my.toml, so its name need not match the
    // object's.
    const std::string secret = doc("Secret", "My_Secret_2", "ops", "grant = {}\n");
    const auto lines = finding_lines("secrets/my.toml", secret);
    EXPECT_TRUE(lines.empty()) << (lines.empty() ? "" : lines[0]);
    EXPECT_TRUE(finding_lines("policies/approval/p.toml", approval).empty());
}

TEST(CheckSpecFile, CanonicalTextAndLimit) {
    // Valid, but with spec before metadata, owner before name and kind before apiVersion. The
    // comment stands above apiVersion and must move to the top with it.
    const std::string messy =
        "kind = \"ApprovalPolicy\"\n# who approves\napiVersion = \"v1\"\n[spec]\nanyHost = {}\n"
        "[metadata]\nowner = \"ops\"\nname = \"p1\"\n";
    auto result = check_spec_file("policies/approval/p.toml", messy);
    ASSERT_TRUE(std::holds_alternative<CheckedSpecFile>(result));
    const auto& checked = std::get<CheckedSpecFile>(result);
    EXPECT_EQ(checked.path, "policies/approval/p.toml");
    EXPECT_EQ(checked.object.kind, SpecKind::ApprovalPolicy);
    EXPECT_EQ(checked.canonical_text,
              "# who approves\napiVersion = \"v1\"\nkind = \"ApprovalPolicy\"\n\n[metadata]\nname = "
              "\"p1\"\nowner = "
              "\"ops\"\n\n[spec]\nanyHost = {}\n");

    // The canonical text is a fixed point, and canonicalize gives the same text.
    auto again = canonicalize_spec_file("policies/approval/p.toml", checked.canonical_text);
    ASSERT_TRUE(std::holds_alternative<std::string>(again));
    EXPECT_EQ(std::get<std::string>(again), checked.canonical_text);

    // The same text under layers/ is in the wrong directory for its kind. Both entry points have
    // to give equal findings, so a caller may use either one to validate.
    auto failing = canonicalize_spec_file("layers/p.toml", messy);
    ASSERT_TRUE(std::holds_alternative<std::vector<core::Diagnostic>>(failing));
    EXPECT_EQ(std::get<std::vector<core::Diagnostic>>(failing),
              std::get<std::vector<core::Diagnostic>>(check_spec_file("layers/p.toml", messy)));
}

TEST(CheckSpecFile, CanonicalSizeLimit) {
    // A comment block carried into the canonical text grows it past the limit while the source
    // (same comments) is just below it, the layout difference making up the rest.
    const std::string base =
        "apiVersion = \"v1\"\nkind = \"ApprovalPolicy\"\n[metadata]\nname = \"p1\"\nowner = \"ops\"\n"
        "[spec]\nanyHost = {}\n";
    // std::get throws when the check gave findings, so a size computed below always belongs to an
    // accepted file.
    auto canonical_of = [](const std::string& text) {
        return std::get<CheckedSpecFile>(check_spec_file("policies/approval/p.toml", text)).canonical_text;
    };
    const std::size_t plain = canonical_of(base).size();
    // Each end-of-file comment line "#x...\n" is carried as it is.
    auto with_comment = [&](std::size_t n) { return base + "#" + std::string(n, 'x') + "\n"; };
    // The overhead is what a comment costs beyond its x's: the '#', its newline and whatever
    // spacing the writer adds. Measuring it with 10 characters keeps the arithmetic right if that
    // spacing changes.
    const std::size_t one = canonical_of(with_comment(10)).size();
    const std::size_t overhead = one - plain - 10;
    // Solves plain + overhead + fill = limit, so the first text lands exactly on 1048576 bytes and
    // passes, and one more x gives the 1048577 named in the finding.
    const std::size_t fill = max_spec_text_bytes - plain - overhead;
    EXPECT_EQ(canonical_of(with_comment(fill)).size(), max_spec_text_bytes);
    // The source text itself stays within the reading limit.
    ASSERT_LE(with_comment(fill + 1).size(), max_spec_text_bytes);
    // The canonical layout puts blank lines before [metadata] and [spec] that the source lacks, so
    // the source is still within the limit and only the check on the written text can refuse it.
    EXPECT_EQ(finding_lines("policies/approval/p.toml", with_comment(fill + 1)),
              std::vector<std::string>{
                  "spec.syntax|-|file is 1048577 bytes in canonical form, the limit is 1048576"});
}

TEST(CheckSpecFile, RouteRules) {
    const std::string tg = "agentKind = \"telegraf\"\n";
    const std::string tg_msg =
        "spec.invalid_route|spec.output|a telegraf route's output is { plugin = \"outputs.<plugin>\", "
        "options = { "
        "\u2026 } }";
    const std::string ea_msg = "spec.invalid_route|spec.output|an elastic-agent route's output needs a type";
    const std::string alloy_msg =
        "spec.invalid_route|spec.output|an alloy route's output is { plugin = \"<component type>\", options "
        "= { "
        "\u2026 } }";
    // What `output` must look like depends on agentKind. Telegraf needs "outputs." followed by a
    // lower-case plugin name and allows only options beside it, vector takes "sinks.", and
    // logstash the singular "output.", so "outputs.http" fails there. Alloy wants at least two
    // non-empty lower-case parts, as in prometheus.remote_write. Elastic-agent has no plugin key
    // at all: it needs a string `type` and accepts other keys such as hosts.
    const struct {
        std::string spec;
        std::vector<std::string> expected;
    } cases[] = {
        {tg + "output = { plugin = \"outputs.influxdb_v2\" }\n", {}},
        {tg + "output = { plugin = \"outputs.file\", options = { files = [\"stdout\"] } }\n", {}},
        {tg + "output = { plugin = \"outputs.file\", other = 1 }\n", {tg_msg}},
        {tg + "output = { plugin = \"outputs\" }\n", {tg_msg}},
        {tg + "output = { plugin = \"outputs.\" }\n", {tg_msg}},
        {tg + "output = { plugin = \"sinks.x\" }\n", {tg_msg}},
        {tg + "output = { plugin = \"outputs.Influx\" }\n", {tg_msg}},
        {tg + "output = { plugin = 3 }\n", {tg_msg}},
        {"agentKind = \"vector\"\noutput = { plugin = \"sinks.http\" }\n", {}},
        {"agentKind = \"logstash\"\noutput = { plugin = \"outputs.http\" }\n",
         {"spec.invalid_route|spec.output|a logstash route's output is { plugin = \"output.<plugin>\", "
          "options = { "
          "\u2026 } }"}},
        {"agentKind = \"elastic-agent\"\noutput = { type = \"elasticsearch\", hosts = [\"h\"] }\n", {}},
        {"agentKind = \"elastic-agent\"\noutput = { hosts = [\"h\"] }\n", {ea_msg}},
        {"agentKind = \"elastic-agent\"\noutput = { type = 1 }\n", {ea_msg}},
        {"agentKind = \"alloy\"\noutput = { plugin = \"prometheus.remote_write\" }\n", {}},
        {"agentKind = \"alloy\"\noutput = { plugin = \"prometheus\" }\n", {alloy_msg}},
        {"agentKind = \"alloy\"\noutput = { plugin = \"prometheus..x\" }\n", {alloy_msg}},
        {"agentKind = \"alloy\"\noutput = { plugin = \"Prometheus.x\" }\n", {alloy_msg}},
    };
    for (const auto& c : cases) {
        // The rest of the document is valid, so a finding can only come from the output under
        // test.
        const std::string text = doc("Route", "r1", "ops", c.spec);
        EXPECT_EQ(finding_lines("routes/r1.toml", text), c.expected) << c.spec;
    }
}

TEST(CheckSpecFile, LayerRules) {
    // Common start of the cases, which add an agentKind. It has to come first, because the keys
    // would otherwise fall into the [spec.instances...] table that ends several of them.
    const std::string head = "precedence = 10\nselector = {}\n";
    // One instance can break two rules at once: settings.global is neither settings.agent nor a
    // part of it, and a settings instance may not be raw. For elastic-agent, `type` is checked
    // only when present, so options with just an id pass, and so does an instance marked absent.
    // In the finding's path the dotted instance key is quoted to show that it is a single segment.
    const struct {
        std::string spec;
        std::vector<std::string> expected;
    } cases[] = {
        {head + "agentKind = "
                "\"telegraf\"\n[spec.instances.\"inputs.cpu\"]\n[spec.instances.\"settings.agent\"]\n",
         {}},
        {head + "agentKind = \"telegraf\"\n[spec.instances.\"settings.global\"]\nraw = \"x\"\n",
         {"spec.instance_key|spec.instances.\"settings.global\"|instance key \"settings.global\": settings "
          "keys are "
          "settings.agent[.<part>]",
          "spec.raw_settings|spec.instances.\"settings.global\"|settings instances cannot be raw"}},
        {head + "agentKind = \"elastic-agent\"\n[spec.instances.\"inputs.sys\"]\noptions = { type = 3 }\n",
         {"elastic.input_type|spec.instances.\"inputs.sys\"|options.type must be a string"}},
        {head + "agentKind = \"elastic-agent\"\n[spec.instances.\"inputs.sys\"]\nensure = \"absent\"\n", {}},
        {head + "agentKind = \"elastic-agent\"\n[spec.instances.\"inputs.sys\"]\noptions = { id = 3 }\n", {}},
        {head + "agentKind = \"telegraf\"\ntags = { \"\" = \"x\" }\n",
         {"spec.invalid_tag|spec.tags|empty tag key"}},
    };
    for (const auto& c : cases) {
        const std::string text = doc("Layer", "web", "ops", c.spec);
        // The file sits one directory below layers/, so the cases also show that a Layer may live
        // in a subdirectory.
        EXPECT_EQ(finding_lines("layers/sub/web.toml", text), c.expected) << c.spec;
    }
}

}  // namespace
}  // namespace cv::spec
