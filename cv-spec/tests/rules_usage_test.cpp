/*
 * Pins the findings check_usage_rules gives for Usage specs, as exact rows of rule id, field path
 * and message. The tests hand TOML fragments to usage_rows, which adds a valid selector, interval
 * and port around them and runs the check. Whole vectors are compared, so the order of rows,
 * repeats and missing rows all count.
 */
#include "cv-spec/tests/rules_kind_util.hpp"

namespace cv::spec {
namespace {

using rules_testing::Row;

// The defaults 1h and 9999 pass the rules, so a test that gives just extra sees findings from
// extra alone. The values are pasted in without escaping, so an interval with a quote in it would
// break the TOML.
std::vector<Row> usage_rows(std::string_view extra, std::string_view interval = "1h", int port = 9999) {
    std::string body = "selector = {}\ninterval = \"" + std::string(interval) +
                       "\"\nport = " + std::to_string(port) + "\n" + std::string(extra);
    return rules_testing::check_rows<Usage>("Usage", body, check_usage_rules);
}

TEST(UsageRules, IntervalCountsWholeSecondsAndPortMustBeAbove1023) {
    struct Case {
        std::string interval;
        int port;
        std::vector<Row> want;
    };
    // The limits are inclusive: 1h and 1024 pass, 1023 does not. 59m59.9s is 3599.9 seconds and
    // must not be rounded up to the 3600 of an hour. 1w does not parse, so it gives the duration
    // finding without the minimum finding on top.
    const Case cases[] = {
        {"1h", 1024, {}},
        {"90m", 65535, {}},
        {"30m",
         9999,
         {{"usage.interval", "spec.interval", "interval is at least 1h: the source reports whole hours"}}},
        {"59m59.9s",
         9999,
         {{"usage.interval", "spec.interval", "interval is at least 1h: the source reports whole hours"}}},
        {"1w", 9999, {{"spec.invalid_duration", "spec.interval", "invalid duration \"1w\""}}},
        {"1h", 1023, {{"usage.port", "spec.port", "port is above 1023"}}},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(usage_rows("", c.interval, c.port), c.want) << c.interval << " " << c.port;
    }
}

// The comparison is case-sensitive, and the message quotes the value as written.
TEST(UsageRules, UnmappedIsExactlyDropOrBucket) {
    EXPECT_EQ(usage_rows("apps = { unmapped = \"drop\" }"), std::vector<Row>{});
    EXPECT_EQ(usage_rows("apps = { unmapped = \"bucket\" }"), std::vector<Row>{});
    EXPECT_EQ(usage_rows("apps = { unmapped = \"Drop\" }"),
              (std::vector<Row>{
                  {"usage.unmapped", "spec.apps.unmapped", "unmapped is drop or bucket, not \"Drop\""}}));
}

TEST(UsageRules, ProductNamesRepeatsOtherAndPatterns) {
    // In this raw string TOML sees "tail\\" and reads one backslash; the message escapes it again,
    // so it shows two.
    const auto got = usage_rows(R"(products = [
  { name = "office", match = ["excel*"] },
  { name = "office", match = ["word*"] },
  { name = "Bad Name", match = ["x"] },
  { name = "Bad Name", match = ["y"] },
  { name = "other", match = ["a"] },
  { name = "other", match = [] },
  { name = "tools", match = ["[z-a]", "ok", "tail\\"] },
])");
    // Indexes count from 0, and a repeat is reported at the later entry: office at 1, not 0. The
    // second "Bad Name" gets the syntax row again but no repeat row, while the second "other" gets
    // both repeat and reserved name. An empty match list is reported at the list, a bad pattern at
    // its own index, so "ok" at 1 leaves a gap between 0 and 2.
    const std::vector<Row> want = {
        {"usage.product_name", "spec.products.1.name", "product \"office\" is named twice"},
        {"usage.product_name", "spec.products.2.name", "product name \"Bad Name\" must match [a-z0-9_-]+"},
        {"usage.product_name", "spec.products.3.name", "product name \"Bad Name\" must match [a-z0-9_-]+"},
        {"usage.product_name", "spec.products.4.name",
         "\"other\" is the name unmatched apps are reported under"},
        {"usage.product_name", "spec.products.5.name", "product \"other\" is named twice"},
        {"usage.product_name", "spec.products.5.name",
         "\"other\" is the name unmatched apps are reported under"},
        {"usage.product_match", "spec.products.5.match", "a product needs at least one match pattern"},
        {"usage.product_match", "spec.products.6.match.0", "pattern \"[z-a]\": reversed range z-a"},
        {"usage.product_match", "spec.products.6.match.2", "pattern \"tail\\\\\": trailing backslash"},
    };
    EXPECT_EQ(got, want);
}

TEST(UsageRules, WebDomainsAllowlistAndReportingNameClashes) {
    EXPECT_EQ(usage_rows("web = { domains = [] }"),
              (std::vector<Row>{{"usage.web_domains", "spec.web.domains",
                                 "web.domains lists the domains to count; without one, remove web"}}));
    const auto got = usage_rows(
        R"(web = { domains = ["*", "", "[b-a]", "*.Example.com", "example.COM", " *.*.example.com "], idleThreshold = "soon" })");
    // An empty domain is treated as "*". Entries 3, 4 and 5 all reduce to example.com once case,
    // outer spaces and leading "*." parts are dropped; entry 3 comes first and so has no row.
    const std::vector<Row> want = {
        {"usage.web_domains", "spec.web.domains.0", "a domain allowlist cannot be \"*\""},
        {"usage.web_domains", "spec.web.domains.1", "a domain allowlist cannot be \"*\""},
        {"usage.web_domains", "spec.web.domains.2", "domain \"[b-a]\": reversed range b-a"},
        {"usage.web_domains", "spec.web.domains.4",
         "\"example.COM\" and \"*.Example.com\" would both be reported as \"example.com\""},
        // The map keeps the latest domain, so the third clash names the second.
        {"usage.web_domains", "spec.web.domains.5",
         "\" *.*.example.com \" and \"example.COM\" would both be reported as \"example.com\""},
        {"spec.invalid_duration", "spec.web.idleThreshold", "invalid idleThreshold \"soon\""},
    };
    EXPECT_EQ(got, want);
}

}  // namespace
}  // namespace cv::spec
