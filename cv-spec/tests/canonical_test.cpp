/*
 * Pins down how a spec object, held as JSON, is written as canonical TOML, and where comments
 * taken from a source text land in it. Some tests build the object and a set of comments keyed by
 * path, then compare the whole output; others send TOML text through round_trip, which parses,
 * writes, parses and writes again to catch a changed value or an unstable layout. The JSON carries
 * no comments, so they travel beside it and must be collected from the same text that was parsed.
 * Boundary tests ask the layout predicates directly and then confirm the choice in written text.
 */
#include "cv-spec/text/canonical.hpp"

#include <gtest/gtest.h>

#include <algorithm>
#include <fstream>
#include <iterator>
#include <nlohmann/json.hpp>
#include <string>
#include <utility>
#include <vector>

#include "cv-core/text.hpp"
#include "cv-spec/tests/spec_corpus.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace {

using namespace cv::spec;
using nlohmann::json;
using samples::corpus;

// The lines of `text` that are comments once trimmed of Unicode white space, trimmed.
std::vector<std::string> comment_lines(std::string_view text) {
    // Works on lines without parsing them: a line inside a multi-line string that begins with '#'
    // counts too, while a comment that follows a value on its line does not. The results are
    // copies, so they do not depend on `text` staying alive.
    std::vector<std::string> out;
    std::size_t start = 0;
    while (start < text.size()) {
        // For a last line without a newline, find gives npos; clamping it to the size takes the
        // rest of the text, and the next start, size + 1, ends the loop.
        const std::size_t end = std::min(text.find('\n', start), text.size());
        const std::string_view line = cv::trim_unicode(text.substr(start, end - start));
        if (line.starts_with('#')) out.emplace_back(line);
        start = end + 1;
    }
    return out;
}

std::string canonical(const json& object, SpecKind kind, const CarriedComments& comments = {}) {
    return canonical_spec_text(object, kind, comments);
}

// Reads `text`, writes it canonically with its comments, and checks that the canonical text reads
// back to the same value and is its own canonical form.
std::string round_trip(const std::string& text, SpecKind kind) {
    // Comparing dumps is stricter than comparing JSON values: nlohmann treats 1 and 1.0 as equal
    // but prints them differently. It also sorts object keys, so key order in the text plays no
    // part. The checks are EXPECT, so a failure still returns the first canonical text for the
    // caller to compare.
    const json value = parse_spec_text(text);
    const std::string once = canonical(value, kind, carry_source_comments(text));
    const json back = parse_spec_text(once);
    EXPECT_EQ(back.dump(), value.dump()) << once;
    // The second pass takes its comments from the written text, so a comment placed where the
    // reader ties it to a different item shows up as a difference. A comment already lost in the
    // first writing does not show here; callers that care look for it in the returned text.
    EXPECT_EQ(canonical(back, kind, carry_source_comments(once)), once);
    return once;
}

TEST(Canonical, EnvelopeOnly) {
    // The top level is a closed set for the writer: `other` is left out without an error, and
    // apiVersion comes before kind whatever order the input had.
    EXPECT_EQ(
        canonical(json::parse(R"({"kind":"Route","apiVersion":"corvalith/v1","other":1})"), SpecKind::Route),
        "apiVersion = \"corvalith/v1\"\nkind = \"Route\"\n");
    // An empty table still gets its header, unlike a table whose content is only sections.
    EXPECT_EQ(canonical(json::parse(R"({"kind":"Route","metadata":{},"spec":{}})"), SpecKind::Route),
              "kind = \"Route\"\n\n[metadata]\n\n[spec]\n");
    // A metadata that is a string and a spec that is an array are skipped, not refused, which
    // leaves an empty text here.
    EXPECT_EQ(canonical(json::parse(R"({"metadata":"x","spec":[1]})"), SpecKind::Route), "");
    EXPECT_EQ(canonical(json::object(), SpecKind::Route), "");
}

TEST(Canonical, TestObjectLayout) {
    // Parsing into JSON sorts the keys, so any other order in the expected text comes from the
    // writer: timeout, environments and script come in its own order, the unlisted `zeta` follows
    // them, and the sections browser, secrets and params come after the plain keys of [spec]. They
    // have to, because in TOML a key line after a section header would belong to that section.
    const json object = json::parse(R"({
      "apiVersion": "corvalith/v1", "kind": "Test",
      "metadata": {"name": "checkout", "owner": "web-team", "labels": {"tier": "1", "app": "shop"},
                   "description": "Checkout flow"},
      "spec": {
        "script": "export default 1;\n",
        "timeout": "5m",
        "zeta": 1,
        "browser": {"startUrl": "https://shop", "locale": "en-GB", "cookies": [{"value": "v", "name": "c"}]},
        "params": {"user": {"type": "string", "required": true}},
        "secrets": {"PASSWORD": {"secretRef": "shop-pw"}},
        "environments": ["staging"]
      }})");
    // Paths are lists of raw keys, and an array element is named by its index as a string, so "0"
    // is the first cookie. A bare "#" is a comment line like the others and must be kept.
    CarriedComments comments;
    comments.before[{"apiVersion"}] = {"# checkout test"};
    comments.before[{"spec", "timeout"}] = {"# how long", "#"};
    // The script becomes a multi-line string, so its trailing comment can only stand after the
    // closing quotes, two spaces away.
    comments.inline_[{"spec", "script"}] = "# the script";
    comments.before[{"spec", "browser", "cookies", "0"}] = {"# session"};
    comments.before[{"spec", "params"}] = {"# inputs"};
    // No such key exists in the object. The writer looks comments up by the items it writes, so
    // this one disappears without an error.
    comments.before[{"spec", "gone"}] = {"# dropped"};
    comments.end_lines = {"# end"};
    EXPECT_EQ(canonical(object, SpecKind::Test, comments), R"(# checkout test
apiVersion = "corvalith/v1"
kind = "Test"

[metadata]
name = "checkout"
owner = "web-team"
description = "Checkout flow"
labels = { app = "shop", tier = "1" }

[spec]
# how long
#
timeout = "5m"
environments = ["staging"]
script = '''
export default 1;
'''  # the script
zeta = 1

[spec.browser]
startUrl = "https://shop"
locale = "en-GB"

# session
[[spec.browser.cookies]]
name = "c"
value = "v"

[spec.secrets]
PASSWORD = { secretRef = "shop-pw" }

# inputs
[spec.params]
user = { type = "string", required = true }

# end
)");
}

TEST(Canonical, TablesWithOnlySectionsHaveNoHeader) {
    // `spec` holds nothing but an array of tables, so [spec] itself is not written. Its comment
    // and that of stage 0 both land above the first [[spec.stages]], outer item first. Within a
    // stage the known keys come in the writer's order and `extra` last.
    const json object = json::parse(R"({"kind": "RolloutPolicy", "spec": {"stages": [
        {"bakeTime": "1h", "name": "canary", "selector": {"matchLabels": {"ring": "0"}}, "extra": true},
        {"name": "half"}, {"name": "all"}]}})");
    CarriedComments comments;
    comments.before[{"spec"}] = {"# stages only"};
    comments.before[{"spec", "stages", "0"}] = {"# first"};
    comments.before[{"spec", "stages", "2"}] = {"# last"};
    // Three stages have the indexes 0 to 2, so index 3 names nothing that is written.
    comments.before[{"spec", "stages", "3"}] = {"# beyond the array"};
    EXPECT_EQ(canonical(object, SpecKind::RolloutPolicy, comments), R"(kind = "RolloutPolicy"

# stages only
# first
[[spec.stages]]
name = "canary"
selector = { matchLabels = { ring = "0" } }
bakeTime = "1h"
extra = true

[[spec.stages]]
name = "half"

# last
[[spec.stages]]
name = "all"
)");
    // a, b and c each hold just one table, so the single header [spec.a.b.c] stands for the three
    // of them and the comment of `a` has to move down to it.
    const json nested = json::parse(R"({"kind": "Layer", "spec": {"a": {"b": {"c": {"d": 1}}}}})");
    CarriedComments on_a;
    on_a.before[{"spec", "a"}] = {"# a has no header"};
    // The comments of a table without a header go with the header of its first section, where a
    // reader of the written text finds them again: writing it once more moves nothing.
    EXPECT_EQ(canonical(nested, SpecKind::Layer, on_a),
              "kind = \"Layer\"\n\n# a has no header\n[spec.a.b.c]\nd = 1\n");
}

TEST(Canonical, InlineAndSectionChoices) {
    // Covers the choice between inline and section form side by side. `deep` has two entries and
    // stays inline, `big` has five and becomes [spec.tags.big]; `constraints`, `refs` and
    // `matchExpressions` stay inline although they are arrays of tables. A key with a dot,
    // "inputs.cpu", is quoted in its header so that it remains one segment.
    const json object = json::parse(R"({"spec": {
        "empty": {},
        "selector": {"matchExpressions": [{"key": "os", "operator": "In", "values": ["linux"]}]},
        "constraints": [{"a": 1}, {"b": 2}],
        "refs": [{"secretRef": "x"}],
        "matchExpressions": [{"key": "k", "operator": "Exists"}],
        "tags": {"team": "web", "deep": {"a": 1, "b": 2}, "big": {"a": 1, "b": 2, "c": 3, "d": 4, "e": 5}},
        "uses": {"cpu": {"with": {"interval": "10s"}, "template": "cpu", "notes": "n"}},
        "instances": {"inputs.cpu": {"x": 1}}
    }})");
    // The raw string opens with a line break for readability; taking the address of its character
    // 1 skips that break, so the expected text begins at "[spec]".
    EXPECT_EQ(canonical(object, SpecKind::Layer), &R"(
[spec]
selector = { matchExpressions = [{ key = "os", operator = "In", values = ["linux"] }] }
constraints = [{ a = 1 }, { b = 2 }]
empty = {}
matchExpressions = [{ key = "k", operator = "Exists" }]
refs = [{ secretRef = "x" }]

[spec.tags]
deep = { a = 1, b = 2 }
team = "web"

[spec.tags.big]
a = 1
b = 2
c = 3
d = 4
e = 5

[spec.uses.cpu]
template = "cpu"
with = { interval = "10s" }
notes = "n"

[spec.instances."inputs.cpu"]
x = 1
)"[1]);
}

// A table of `entries` string entries whose inline text is exactly `length` bytes.
json table_of_length(std::size_t entries, std::size_t length) {
    // Measures the table with empty strings first, then pads k0 by the missing bytes; an 'x' needs
    // no escape, so each adds exactly one. With four entries the base is 38 bytes, so a length of
    // 80 gives k0 42 characters. `length` must not be below the base, or the unsigned subtraction
    // wraps. The cap of 1000 has to stay above the lengths asked for, because measuring stops once
    // past it.
    json t = json::object();
    for (std::size_t i = 0; i < entries; ++i) t["k" + std::to_string(i)] = "";
    const std::size_t base = canonical_value_length(t, 1000);
    t["k0"] = std::string(length - base, 'x');
    EXPECT_EQ(canonical_value_length(t, 1000), length);
    return t;
}

TEST(Canonical, FreeFormTablesInlineUpToFourEntriesAndEightyBytes) {
    struct Case {
        json table;
        bool inline_form;
    };
    // Both limits are tried on their edge: 80 bytes pass and 81 do not, and five entries fail even
    // at 60 bytes. A nested table normally rules out the inline form, whether it stands directly
    // in the table or in an array, unless the nested one is of a kind that is inline anyway, as
    // with secretRef or label.
    const Case cases[] = {
        {table_of_length(4, 80), true},
        {table_of_length(4, 81), false},
        {table_of_length(5, 60), false},
        {json::object({{"a", json::object({{"b", 1}})}}), false},
        {json::object({{"a", json::object({{"secretRef", "s"}})}}), true},
        {json::object({{"a", json::array({json::object({{"b", 1}})})}}), false},
        {json::object({{"a", json::array({json::object({{"label", "l"}})})}}), true},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(is_inline_table("with", c.table, true), c.inline_form) << c.table.dump();
        EXPECT_EQ(is_inline_table("anything", c.table, true), c.inline_form) << c.table.dump();
        // None of the case tables has a secretRef of its own, so without the flag the answer must
        // be false for all of them: the size rule applies only to free-form tables.
        EXPECT_FALSE(is_inline_table("anything", c.table, false) && !c.table.contains("secretRef"));
        const json object = json::object(
            {{"spec", json::object({{"uses", json::object({{"u", json::object({{"with", c.table}})}})}})}});
        const std::string text = canonical(object, SpecKind::Layer);
        // A section would be written as [spec.uses.u.with], so finding "with = {" at a line start
        // tells the two forms apart. The predicate and the writer must agree.
        EXPECT_EQ(text.find("\nwith = {") != std::string::npos, c.inline_form) << text;
        EXPECT_EQ(parse_spec_text(text).dump(), object.dump());
    }
    // Keys that are always inline, whatever the flag.
    EXPECT_TRUE(is_inline_table("labels", table_of_length(9, 300), false));
    // These tables are recognised by their keys, not their size. One foreign key such as `other`
    // ends the exception, and an empty `targets` array does not qualify either.
    EXPECT_TRUE(is_inline_table("x", json::object({{"param", "p"}, {"format", "f"}}), false));
    EXPECT_FALSE(is_inline_table("x", json::object({{"param", "p"}, {"other", "f"}}), false));
    EXPECT_TRUE(is_inline_table("x", json::object({{"targets", "t"}, {"where", "w"}}), false));
    EXPECT_FALSE(is_inline_table("x", json::object({{"targets", json::array()}}), false));
}

TEST(Canonical, BrowserIsInlineOnlyWithItsThreeKeys) {
    // The three keys are startUrl, viewport and allowHosts, and an empty table qualifies as well.
    // Adding locale breaks the exception, but with the free-form flag the same table is inline
    // again because it is small.
    EXPECT_TRUE(is_inline_table("browser", json::object(), false));
    EXPECT_TRUE(is_inline_table(
        "browser", json::parse(R"({"startUrl":"u","viewport":{"w":1},"allowHosts":[]})"), false));
    EXPECT_FALSE(is_inline_table("browser", json::parse(R"({"startUrl":"u","locale":"de"})"), false));
    EXPECT_TRUE(is_inline_table("browser", json::parse(R"({"startUrl":"u","locale":"de"})"), true));
    const json object =
        json::parse(R"({"spec": {"browser": {"startUrl": "https://x", "viewport": {"width": 800}}}})");
    EXPECT_EQ(canonical(object, SpecKind::Test),
              "[spec]\nbrowser = { startUrl = \"https://x\", viewport = { width = 800 } }\n");
}

TEST(Canonical, ParameterDefinitionsInlineUpTo120Bytes) {
    // The text around the description, { type = "string", description = "" }, takes 37 bytes, so n
    // = 83 gives exactly 120 and n = 84 gives 121. The ASSERT below guards that sum, since the two
    // boundary checks mean nothing without it.
    const auto param = [](std::size_t n) {
        return json::object({{"type", "string"}, {"description", std::string(n, 'd')}});
    };
    ASSERT_EQ(canonical_value_length(param(83), 1000), 120u);
    EXPECT_TRUE(fits_inline_param(param(83)));
    EXPECT_FALSE(fits_inline_param(param(84)));
    // Short enough, but a default that is itself a table with entries keeps the definition out of
    // the inline form.
    EXPECT_FALSE(fits_inline_param(json::object({{"type", "table"}, {"default", json::object({{"a", 1}})}})));
    EXPECT_TRUE(fits_inline_param(json::object()));
    json spec = json::object(
        {{"params",
          json::object({{"a", param(83)},
                        {"b", param(84)},
                        {"e", json::object()},
                        {"t", json::object({{"type", "table"}, {"default", json::object({{"x", 1}})}})}})}});
    // Inline definitions `a` and `e` come first under [spec.params], then `b` and `t` as sections,
    // so no key line slips into the wrong table. The empty definition is written with two spaces
    // between its braces, and the inline form puts type before description while the section form
    // of `b` does not.
    const std::string text = canonical(json::object({{"spec", spec}}), SpecKind::Template);
    EXPECT_EQ(
        text,
        "[spec.params]\na = { type = \"string\", description = \"" + std::string(83, 'd') +
            "\" }\ne = {  }\n\n[spec.params.b]\ndescription = \"" + std::string(84, 'd') +
            "\"\ntype = \"string\"\n\n[spec.params.t]\ntype = \"table\"\n\n[spec.params.t.default]\nx = 1\n");
    EXPECT_EQ(parse_spec_text(text)["spec"].dump(), spec.dump());
}

TEST(Canonical, ValuesTomlCannotHoldStopTheWriter) {
    // TOML has no null, and its integers are signed 64-bit, so the largest unsigned value cannot
    // be written. Throwing keeps the writer from producing text that would read back as something
    // else.
    EXPECT_THROW(canonical(json::parse(R"({"spec": {"a": null}})"), SpecKind::Layer), NotToml);
    EXPECT_THROW(canonical(json::parse(R"({"spec": {"a": [1, 18446744073709551615]}})"), SpecKind::Layer),
                 NotToml);
    // The detail names the exact place, with keys joined by dots and array positions in brackets
    // counted from 0: the null in the second case of a suite is at spec.cases[1].name.
    const std::pair<std::string, std::string> cases[] = {
        {R"({"spec": {"t": {"x": 1, "y": [{"z": null}]}}})", "spec.t.y[0].z: null"},
        {R"({"metadata": {"labels": {"a": null}}})", "metadata.labels.a: null"},
        {R"({"apiVersion": 18446744073709551615})", "apiVersion: integer 18446744073709551615"},
        {R"({"spec": {"cases": [{"name": "a"}, {"name": null}]}})", "spec.cases[1].name: null"},
    };
    for (const auto& [object, detail] : cases) {
        try {
            canonical(json::parse(object), SpecKind::Suite);
            ADD_FAILURE() << object;
        } catch (const NotToml& e) {
            EXPECT_EQ(e.detail(), detail);
        }
    }
    // A null under a top-level key that is not written does no harm, and 9223372036854775807 is
    // the largest integer that still fits.
    EXPECT_NO_THROW(
        canonical(json::parse(R"({"ignored": null, "spec": {"a": 9223372036854775807}})"), SpecKind::Layer));
}

TEST(Canonical, KeyLineWithItsComments) {
    // Comments are looked up by the raw key `a b`, while the line itself shows the key in quotes.
    CarriedComments comments;
    comments.before[{"spec", "a b"}] = {"# above"};
    comments.inline_[{"spec", "a b"}] = "# after";
    EXPECT_EQ(canonical(json::parse(R"({"spec": {"a b": 1}})"), SpecKind::Layer, comments),
              "[spec]\n# above\n\"a b\" = 1  # after\n");
}

TEST(Canonical, CorpusOfAllKindsRoundTrips) {
    // Ties the corpus size to the number of kinds, so adding a kind without a corpus file fails
    // here.
    ASSERT_EQ(std::size(corpus), spec_kind_count);
    for (const auto& file : corpus) {
        SCOPED_TRACE(std::string(spec_kind_name(file.kind)));
        const std::string text = round_trip(file.text, file.kind);
        // Every comment of the source is in the canonical text.
        for (const auto& line : comment_lines(file.text))
            EXPECT_NE(text.find(line), std::string::npos) << line;
        // A canonical text with CRLF line ends gives the same canonical text.
        std::string crlf;
        for (char c : file.text) {
            if (c == '\n') crlf += '\r';
            crlf += c;
        }
        // Files with multi-line strings are left out: there the line ends are part of the value,
        // so changing them can change what is read.
        if (file.text.find("'''") == std::string::npos && file.text.find("\"\"\"") == std::string::npos) {
            EXPECT_EQ(canonical(parse_spec_text(crlf), file.kind, carry_source_comments(crlf)), text);
        }
    }
}

TEST(Canonical, LayerLayoutWithCommentsMovedWithTheirItems) {
    // Depends on the Layer document being the first entry of the corpus. The `with` table has
    // three entries and 53 bytes and stays inline, while `tags` becomes a section although it
    // would fit on a line.
    const std::string text = round_trip(corpus[0].text, SpecKind::Layer);
    // The comment above `kind` (first in the source) moves with it.
    EXPECT_EQ(text, R"(apiVersion = "corvalith/v1"
# Web tier telemetry
kind = "Layer"

[metadata]
name = "web-frontend"
owner = "web-team"  # owning team
labels = { "app.kubernetes.io/name" = "web", tier = "frontend" }

[spec]
precedence = 100
agentKind = "telegraf"
routes = ["prom-remote"]
selector = { matchLabels = { role = "web" } }
upgradeTo = "1.30.1"

[spec.tags]
env = "prod"
region = "eu-west-1"

# defaults for every use
[spec.useDefaults.tags]
team = "web"

[spec.uses.cpu]
template = "cpu-basic"
with = { interval = "10s", percpu = false, totalcpu = true }
notes = '''
Collect CPU.
Alert at 90%.
'''

[spec.instances."inputs.disk"]
ignore_fs = ["tmpfs"]
mount_points = ["/", "/var"]
)");
}

}  // namespace

namespace {

// The layout turns around here: tags are inline in the source and become a section, the selector
// is a section and becomes an inline key. Each leading comment must go along with its item and not
// stay at its old place.
TEST(Canonical, CommentsFollowTheirItemsAcrossLayouts) {
    const std::string source = R"(kind = "Layer"
[spec]
# tags, inline in the source
tags = { team = "web" }  # who owns it
precedence = 5
# the selector, a section in the source
[spec.selector]
matchLabels = { role = "db" }
)";
    EXPECT_EQ(round_trip(source, SpecKind::Layer), R"(kind = "Layer"

[spec]
precedence = 5
# the selector, a section in the source
selector = { matchLabels = { role = "db" } }

# tags, inline in the source
[spec.tags]
team = "web"
)");
    // A comment of an element beyond the written array is dropped.
    const std::string cases =
        "kind = \"Suite\"\n[[spec.cases]]\nname = \"a\"\n# second\n[[spec.cases]]\nname = \"b\"\n";
    json one = parse_spec_text(cases);
    // Only the value is cut; the comments still come from the full source, so the one at index 1
    // no longer has an element to belong to.
    one["spec"]["cases"].erase(1);
    EXPECT_EQ(canonical(one, SpecKind::Suite, carry_source_comments(cases)),
              "kind = \"Suite\"\n\n[[spec.cases]]\nname = \"a\"\n");
    EXPECT_NE(canonical(parse_spec_text(cases), SpecKind::Suite, carry_source_comments(cases))
                  .find("# second\n[[spec.cases]]"),
              std::string::npos);
}

// A comment line at every position of every corpus file (and of files made to have tables
// without a header of their own): the canonical text must be its own canonical form, comments
// included.
TEST(Canonical, CommentsAtEveryPositionStayWhereTheCanonicalTextPutsThem) {
    std::vector<std::pair<std::string, SpecKind>> sources;
    for (const auto& file : corpus) sources.emplace_back(file.text, file.kind);
    sources.emplace_back("kind=\"Layer\"\n#\n[spec]\nb={r=\"\"}", SpecKind::Layer);
    sources.emplace_back(
        "kind = \"Layer\"\n[spec]\nx.y.z = 1\n[spec.uses.cpu]\ntemplate = \"t\"\n[[spec.b.c]]\nd = 1\n",
        SpecKind::Layer);
    for (const auto& [text, kind] : sources) {
        // Collects the start of every line. For a text that ends in a newline the last start
        // equals its size, so a comment is tried after the final line too.
        std::vector<std::size_t> starts{0};
        for (std::size_t i = 0; i < text.size(); ++i)
            if (text[i] == '\n') starts.push_back(i + 1);
        for (std::size_t at : starts) {
            // Tried once directly against its neighbours and once with blank lines around it, so
            // that stability does not hang on one spacing.
            for (std::string_view comment : {"# here\n", "\n# here\n\n"}) {
                std::string edited = text;
                if (at == text.size() && !text.ends_with('\n')) edited += '\n';
                edited.insert(std::min(at, edited.size()), comment);
                // An insertion that lands inside a multi-line string and still parses simply
                // becomes part of that string's value, and the round trip is checked for it like
                // for the others.
                try {
                    parse_spec_text(edited);
                } catch (const ParseError&) {
                    continue;  // inside a multi-line string
                }
                SCOPED_TRACE(edited);
                round_trip(edited, kind);
            }
        }
    }
}

TEST(Canonical, FuzzFindingsAreFixedPoints) {
    for (const char* name :
         {"comment-before-headerless-table-min.toml", "comment-before-headerless-table-layer.toml"}) {
        std::ifstream in(std::string(CV_SOURCE_DIR) + "/fuzz/findings/" + name, std::ios::binary);
        const std::string text{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
        // A file that cannot be opened reads as empty, and an empty text would pass the round trip
        // without testing anything.
        ASSERT_FALSE(text.empty()) << name;
        const std::string once = round_trip(text, SpecKind::Layer);
        // A writer that dropped the comment in its first pass would still reach a fixed point, so
        // its presence is checked separately.
        EXPECT_NE(once.find("#"), std::string::npos) << once;
    }
}

}  // namespace
