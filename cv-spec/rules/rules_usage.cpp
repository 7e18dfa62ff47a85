/*
 * Checks a usage spec: its interval, port and handling of unmapped apps, then its products, then
 * the web domains if a web part is present. Findings are appended and checking continues, so a bad
 * product or domain does not hide the next one. Both lists are also compared within themselves,
 * because two entries reported under one name could not be told apart.
 */
#include <map>
#include <set>
#include <string>

#include "cv-core/error.hpp"
#include "cv-core/glob.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/rules.hpp"

namespace cv::spec {

namespace {

bool is_product_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (const char c : name) {
        if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '_' || c == '-')) return false;
    }
    return true;
}

// The glob error text of `pattern`, or none when it compiles.
std::optional<std::string> glob_error(std::string_view pattern) {
    // Compiled only for the exception; the compiled glob is thrown away.
    try {
        (void)core::compile_glob(pattern);
        return std::nullopt;
    } catch (const Error& e) {
        return e.full_text();
    }
}

// The name a web domain is reported under: trimmed, every leading "*." removed, ASCII lower case.
std::string reporting_name(std::string_view domain) {
    // " *.Example.COM " becomes "example.com". Removing the prefix in a loop turns
    // "*.*.example.com" into the same name.
    std::string_view s = trim_unicode(domain);
    while (s.starts_with("*.")) s.remove_prefix(2);
    return ascii_lower(s);
}

void check_products(const Usage& spec, Findings& out) {
    // Holds valid names only, so a repeated invalid name is reported as invalid each time but not
    // as a duplicate.
    std::set<std::string, std::less<>> seen;
    for (std::size_t i = 0; i < spec.products.size(); ++i) {
        const Product& product = spec.products[i];
        const std::string base = key_path("spec.products", i);
        const std::string name_path = base + ".name";
        const bool valid = is_product_name(product.name);
        // `valid` has to be tested first, since the insert is a side effect that would otherwise
        // record bad names too.
        if (valid && !seen.insert(product.name).second) {
            out.add("usage.product_name", "product " + cv::quoted(product.name) + " is named twice",
                    name_path);
        }
        if (!valid) {
            out.add("usage.product_name",
                    "product name " + cv::quoted(product.name) + " must match [a-z0-9_-]+", name_path);
        }
        // "other" fits the name pattern, so it needs a test of its own.
        if (product.name == "other") {
            out.add("usage.product_name",
                    cv::quoted(product.name) + " is the name unmatched apps are reported under", name_path);
        }
        const std::string match_path = base + ".match";
        if (product.match.empty()) {
            out.add("usage.product_match", "a product needs at least one match pattern", match_path);
        }
        for (std::size_t j = 0; j < product.match.size(); ++j) {
            if (auto error = glob_error(product.match[j])) {
                out.add("usage.product_match", "pattern " + cv::quoted(product.match[j]) + ": " + *error,
                        key_path(match_path, j));
            }
        }
    }
}

void check_web(const UsageWeb& web, Findings& out) {
    if (web.domains.empty()) {
        out.add("usage.web_domains", "web.domains lists the domains to count; without one, remove web",
                "spec.web.domains");
    }
    std::map<std::string, std::string, std::less<>> reported;  // reporting name -> latest domain
    for (std::size_t j = 0; j < web.domains.size(); ++j) {
        const std::string& domain = web.domains[j];
        const std::string path = key_path("spec.web.domains", j);
        // A domain that fails here or in the next test is left out of `reported`, so it cannot
        // cause a clash finding later.
        if (auto error = glob_error(domain)) {
            out.add("usage.web_domains", "domain " + cv::quoted(domain) + ": " + *error, path);
            continue;
        }
        if (domain.empty() || domain == "*") {
            out.add("usage.web_domains", "a domain allowlist cannot be \"*\"", path);
            continue;
        }
        std::string name = reporting_name(domain);
        // An existing entry stays untouched, and `name` is copied into the map, so it can still be
        // used in the message.
        auto [it, inserted] = reported.try_emplace(name, domain);
        if (!inserted) {
            out.add("usage.web_domains",
                    cv::quoted(domain) + " and " + cv::quoted(it->second) + " would both be reported as " +
                        cv::quoted(name),
                    path);
            // Keeps the latest domain, so each clash names the nearest earlier one: with three
            // equal names, the second is reported against the first and the third against the
            // second.
            it->second = domain;
        }
    }
    if (web.idle_threshold && !read_duration(*web.idle_threshold)) {
        out.add("spec.invalid_duration", "invalid idleThreshold " + cv::quoted(*web.idle_threshold),
                "spec.web.idleThreshold");
    }
}

}  // namespace

void check_usage_rules(const Usage& spec, Findings& out) {
    // `interval` stays in scope for the else branch, which runs only when the text was readable.
    // "1h" is 3600 seconds and passes; 59 minutes are 3540 and do not.
    if (const auto interval = read_duration(spec.interval); !interval) {
        out.add("spec.invalid_duration", "invalid duration " + cv::quoted(spec.interval), "spec.interval");
    } else if (interval->seconds < 3600) {
        out.add("usage.interval", "interval is at least 1h: the source reports whole hours", "spec.interval");
    }
    if (spec.port < 1024) out.add("usage.port", "port is above 1023", "spec.port");
    // An absent value is accepted; only a given one must be one of the two words.
    if (spec.apps.unmapped && *spec.apps.unmapped != "drop" && *spec.apps.unmapped != "bucket") {
        out.add("usage.unmapped", "unmapped is drop or bucket, not " + cv::quoted(*spec.apps.unmapped),
                "spec.apps.unmapped");
    }
    check_products(spec, out);
    if (spec.web) check_web(*spec.web, out);
}

}  // namespace cv::spec
