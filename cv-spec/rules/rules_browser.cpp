/*
 * Checks the browser and desktop sections of a test and appends what it finds to the caller's
 * Findings. check_browser_urls is the way in for a browser: it handles startUrl and allowHosts,
 * then passes the rest to check_test_browser. A literal setting is checked for its form; a
 * parameter reference has no value yet, so it goes through a ParamRefCheck bound to the test,
 * which looks at the parameter's declaration instead. The literal URLs also yield a host list and
 * a start scheme, which the cookie and httpAuth checks share. check_test_desktop uses the same
 * reference checks for its own settings.
 */
#include <cmath>
#include <set>
#include <string>
#include <vector>

#include "cv-core/text.hpp"
#include "cv-spec/rules/field_rules.hpp"
#include "cv-spec/rules/rules.hpp"
#include "cv-spec/rules/rules_common.hpp"

namespace cv::spec {

namespace {

constexpr std::size_t kMaxCookies = 50;
constexpr std::string_view kAllowHostsForm =
    "an allowHosts entry is a host or { param = \"<name>\" }, without format";

// What is known of the start URL when a cookie leaves `secure` out. Unknown stands for a URL taken
// from a parameter, and the cookie rules treat it differently from Other.
enum class Scheme : std::uint8_t { Unknown, Https, Other };

// A reference without a format passes, since the value is then used alone. With a format,
// "{}/login" passes and "/login" does not, because the parameter's value would have no place in
// it.
bool lacks_placeholder(const ParamString& value) {
    return value.format && value.format->find("{}") == std::string::npos;
}

// An HTTP token: printable ASCII without blank, double quote and separators.
bool is_cookie_name(std::string_view name) noexcept {
    if (name.empty()) return false;
    for (const char ch : name) {
        // As an unsigned value, a UTF-8 byte such as 0xC3 is 195 and fails the upper bound whether
        // or not char is signed. The lower bound 0x21 drops the blank and the control characters.
        const auto c = static_cast<unsigned char>(ch);
        if (c < 0x21 || c > 0x7E) return false;
        if (std::string_view("\"()<>@,;:\\/[]?={}").find(ch) != std::string_view::npos) return false;
    }
    return true;
}

// The hosts of the allow list and the start URL, when all of them are literals.
std::optional<std::vector<std::string>> allowed_hosts(const TestBrowser& browser) {
    // No value means "not known", which callers treat as a reason to skip the allow list test. One
    // reference is enough for that: the host it resolves to could be the very one that permits a
    // domain, so judging by the remaining literals could report a good setting.
    if (browser.start_url.is_param) return std::nullopt;
    std::vector<std::string> hosts;
    for (const ParamString& entry : browser.allow_hosts) {
        if (entry.is_param) return std::nullopt;
        hosts.push_back(url_host(entry.text));
    }
    // The start URL's own host counts as allowed, so a cookie for it needs no allowHosts entry. It
    // also means a returned list has at least one host.
    hosts.push_back(url_host(browser.start_url.text));
    return hosts;
}

Scheme start_scheme(const TestBrowser& browser) {
    if (browser.start_url.is_param) return Scheme::Unknown;
    return browser.start_url.text.starts_with("https://") ? Scheme::Https : Scheme::Other;
}

void check_permissions_and_place(const TestBrowser& browser, Findings& out) {
    // The views point into browser.permissions, which outlives this set. Accepted entries alone
    // are inserted, so an unknown word written twice gives two "is not one of" findings and no
    // "listed twice".
    std::set<std::string_view> granted;
    for (std::size_t i = 0; i < browser.permissions.size(); ++i) {
        const std::string& entry = browser.permissions[i];
        const std::string path = key_path("spec.browser.permissions", i);
        // This word has its own branch ahead of the general one so that the finding can give the
        // reason for the refusal.
        if (entry == "clipboard-read") {
            out.add("test.browser",
                    "permission \"clipboard-read\" is not granted: the runner's browser and its clipboard "
                    "are shared "
                    "by concurrent runs",
                    path);
        } else if (entry != "geolocation" && entry != "notifications" && entry != "clipboard-write") {
            out.add("test.browser",
                    "permission " + cv::quoted(entry) +
                        " is not one of geolocation, notifications, clipboard-write",
                    path);
        } else if (!granted.insert(entry).second) {
            out.add("test.browser", "permission " + cv::quoted(entry) + " is listed twice", path);
        }
    }
    if (browser.geolocation) {
        const Geolocation& g = *browser.geolocation;
        const bool accuracy_ok = !g.accuracy || (*g.accuracy >= 0 && *g.accuracy <= 100000);
        // The limits themselves are accepted, and an absent accuracy passes. The negated `<=`
        // matters for NaN: it compares false with everything, so `!(x <= 90)` reports it where `x
        // > 90` would let it through.
        if (!(std::fabs(g.latitude) <= 90) || !(std::fabs(g.longitude) <= 180) || !accuracy_ok) {
            out.add("test.browser",
                    "geolocation is latitude \u221290 to 90, longitude \u2212180 to 180, accuracy 0 to "
                    "100000 metres",
                    "spec.browser.geolocation");
        }
        // This runs whatever the range check found, so one geolocation can give two findings.
        if (std::find(browser.permissions.begin(), browser.permissions.end(), "geolocation") ==
            browser.permissions.end()) {
            out.add("test.browser", "geolocation needs \"geolocation\" in permissions",
                    "spec.browser.geolocation");
        }
    }
}

// The rules below are independent of one another, so one cookie can give several findings. `hosts`
// and `scheme` are worked out once by check_test_browser and are the same for the whole list.
void check_cookie(const TestCookie& cookie, std::size_t index, Scheme scheme,
                  const std::optional<std::vector<std::string>>& hosts, const ParamRefCheck& param_ref,
                  Findings& out) {
    // Two forms of the same path: check_browser_string puts "spec.browser" in front of the field
    // itself, while the direct findings need the full key path.
    const std::string field = key_path("cookies", index);
    const std::string base = "spec.browser." + field;
    const std::string& name = cookie.name;
    if (!is_cookie_name(name)) {
        out.add("test.browser",
                "cookie name " + cv::quoted(name) + " is not a token (letters, digits and !#$%&'*+-.^_`|~)",
                base + ".name");
    }
    check_browser_string(
        param_ref, field + ".value", cookie.value, [](std::string_view v) { return is_cookie_value(v); },
        "has characters a cookie cannot carry (space, quote, comma, semicolon, backslash, control)", out);
    if (cookie.path && !cookie.path->starts_with("/")) {
        out.add("test.browser", "cookie " + name + ": path starts with /", base + ".path");
    }
    if (cookie.same_site && *cookie.same_site != "Strict" && *cookie.same_site != "Lax" &&
        *cookie.same_site != "None") {
        out.add("test.browser",
                "cookie " + name + ": sameSite " + cv::quoted(*cookie.same_site) +
                    " is not \"Strict\", \"Lax\" or \"None\"",
                base + ".sameSite");
    }
    // An explicit `secure = true` passes and an explicit false fails, even on an https start URL.
    // Left out, `secure` is taken from the start URL: https passes, while Other and Unknown are
    // reported.
    if (cookie.same_site == "None" && cookie.secure != true && !(!cookie.secure && scheme == Scheme::Https)) {
        out.add("test.browser", "cookie " + name + ": sameSite \"None\" needs secure", base + ".sameSite");
    }
    const bool host_prefix = name.starts_with("__Host-");
    if (host_prefix || name.starts_with("__Secure-")) {
        // Here an omitted `secure` is reported only when the start URL is a literal other than
        // https. With a start URL from a parameter the prefix rule stays silent, unlike the
        // sameSite "None" rule above.
        const bool insecure = cookie.secure == false || (!cookie.secure && scheme == Scheme::Other);
        if (insecure)
            out.add("test.browser", "cookie " + name + ": its prefix needs secure", base + ".secure");
    }
    // An omitted path passes; a written one must be exactly "/". The __Secure- prefix has no such
    // limit.
    if (host_prefix && (cookie.domain || (cookie.path && *cookie.path != "/"))) {
        out.add("test.browser", "cookie " + name + ": a __Host- cookie has no domain and path /",
                base + ".domain");
    }
    if (cookie.domain) {
        const std::string& domain = *cookie.domain;
        // Leading dots are dropped, so ".example.com" is compared as "example.com". For an empty
        // or all-dots domain find_first_not_of gives npos; min turns that into the size, so substr
        // yields an empty view instead of throwing.
        const std::string_view bare =
            std::string_view(domain).substr(std::min(domain.find_first_not_of('.'), domain.size()));
        // A wildcard, port, path or blank is refused first, so the allow list is asked about a
        // bare host. When `hosts` has no value that second test is skipped.
        if (bare.empty() || bare.find_first_of("*:/ ") != std::string_view::npos) {
            out.add("test.browser",
                    "cookie " + name + ": domain " + cv::quoted(domain) + " is not a host name",
                    base + ".domain");
        } else if (hosts && !host_in_allow_list(*hosts, bare)) {
            out.add("test.browser", "cookie " + name + ": domain " + domain + " is outside allowHosts",
                    base + ".domain");
        }
    }
}

void check_http_auth(const std::map<std::string, TestSecret>& secrets, const TestHttpAuth& auth,
                     const std::optional<std::vector<std::string>>& hosts, const ParamRefCheck& param_ref,
                     Findings& out) {
    // HTTP Basic credentials are sent as user:password and split at the first colon, so a colon in
    // the user name would move part of it into the password.
    if (!auth.user.is_param && (auth.user.text.empty() || auth.user.text.find(':') != std::string::npos ||
                                has_control_char(auth.user.text))) {
        out.add("test.browser", "httpAuth.user is empty or has a colon or control character",
                "spec.browser.httpAuth.user");
    }
    // The literal was judged above, so `accepts` takes everything and the empty expectation is not
    // printed. The call is made for its reference and format checks.
    check_browser_string(
        param_ref, "httpAuth.user", auth.user, [](std::string_view) { return true; }, "", out);
    // The setting holds the name of a secret, a key of the test's `secrets`, so an unknown name is
    // a fault here.
    if (!secrets.contains(auth.password)) {
        out.add("test.browser",
                "httpAuth.password names an entry of secrets; " + cv::quoted(auth.password) + " is none",
                "spec.browser.httpAuth.password");
    }
    for (std::size_t i = 0; i < auth.hosts.size(); ++i) {
        const std::string& host = auth.hosts[i];
        const std::string path = key_path("spec.browser.httpAuth.hosts", i);
        // Unlike a cookie domain, an entry may contain `*`, since it is a pattern. A port, path or
        // blank is still refused.
        if (host.find_first_of(" /:") != std::string::npos) {
            out.add("test.browser", "httpAuth.hosts: " + cv::quoted(host) + " is not a host pattern", path);
        } else if (hosts && !host_in_allow_list(*hosts, host)) {
            out.add("test.browser", "httpAuth.hosts: " + host + " is outside allowHosts", path);
        }
    }
}

// The reference checks of an allowHosts list (browser or desktop) below `base`.
void check_allow_host_refs(const std::vector<ParamString>& entries, std::string_view base,
                           const ParamRefCheck& param_ref, Findings& out) {
    for (std::size_t i = 0; i < entries.size(); ++i) {
        const ParamString& entry = entries[i];
        // Literal entries are not judged here; this loop looks at references alone.
        if (!entry.is_param) continue;
        const std::string path = key_path(base, i);
        param_ref(entry.text, path, out);
        // A format is reported even if it contains "{}", because an entry must be a whole host. It
        // can come on top of a finding from param_ref.
        if (entry.format) out.add("test.allow_hosts", std::string(kAllowHostsForm), path);
    }
}

ParamRefCheck bind_param_ref(const Test& test) {
    // The test is captured by reference, so the returned check must not outlive it. The callers
    // here use it within their own call.
    return [&test](std::string_view name, const std::string& path, Findings& out) {
        check_param_ref(test, name, path, out);
    };
}

}  // namespace

void check_param_ref(const Test& test, std::string_view name, const std::string& path, Findings& out) {
    const auto it = test.params.find(std::string(name));
    if (it == test.params.end()) {
        out.add("test.param_ref", std::string(name) + " is not a parameter of the test", path);
    } else if (it->second.type != ParamType::String) {
        out.add("test.param_ref", std::string(name) + " is not a string parameter", path);
    }
}

void check_browser_string(const ParamRefCheck& param_ref, std::string_view field, const ParamString& value,
                          const std::function<bool(std::string_view)>& accepts, std::string_view expectation,
                          Findings& out) {
    const std::string path = key_path("spec.browser", field);
    // A literal ends here, so the format rule applies to references alone. A reference can give
    // two findings, one for its parameter and one for its format.
    if (!value.is_param) {
        if (!accepts(value.text)) {
            out.add("test.browser",
                    std::string(field) + ": " + cv::quoted(value.text) + " " + std::string(expectation),
                    path);
        }
        return;
    }
    param_ref(value.text, path, out);
    if (lacks_placeholder(value)) {
        out.add("test.browser", std::string(field) + "'s format places the value at {}", path);
    }
}

void check_browser_urls(const Test& test, Findings& out) {
    if (!test.browser) return;
    const TestBrowser& browser = *test.browser;
    const ParamRefCheck param_ref = bind_param_ref(test);
    const std::string start_path = "spec.browser.startUrl";
    if (!browser.start_url.is_param) {
        const std::string& url = browser.start_url.text;
        if (!url.starts_with("https://") && !url.starts_with("http://")) {
            out.add("test.start_url", "startUrl must be an http(s) URL", start_path);
        }
    } else {
        param_ref(browser.start_url.text, start_path, out);
        if (lacks_placeholder(browser.start_url)) {
            out.add("test.start_url", "startUrl's format places the value at {}", start_path);
        }
    }
    // The allowHosts references are checked before the other settings, which fixes the order of
    // the findings.
    check_allow_host_refs(browser.allow_hosts, "spec.browser.allowHosts", param_ref, out);
    check_test_browser(test.secrets, browser, param_ref, out);
}

void check_test_browser(const std::map<std::string, TestSecret>& secrets, const TestBrowser& browser,
                        const ParamRefCheck& param_ref, Findings& out) {
    if (browser.viewport && browser.viewport->device_scale_factor) {
        const double f = *browser.viewport->device_scale_factor;
        // Both 1 and 4 are accepted, and the negated form also reports NaN.
        if (!(f >= 1 && f <= 4)) {
            out.add("test.browser", "viewport.deviceScaleFactor is 1 to 4",
                    "spec.browser.viewport.deviceScaleFactor");
        }
    }
    if (browser.locale) {
        check_browser_string(
            param_ref, "locale", *browser.locale, [](std::string_view t) { return is_valid_language_tag(t); },
            "is not a BCP 47 language tag such as en-US or de-DE", out);
    }
    if (browser.timezone) {
        check_browser_string(
            param_ref, "timezone", *browser.timezone,
            [](std::string_view t) { return is_known_time_zone(t); },
            "is not a time zone of the tz database such as UTC or Europe/Berlin", out);
    }
    if (browser.color_scheme && *browser.color_scheme != "light" && *browser.color_scheme != "dark") {
        out.add("test.browser",
                "colorScheme " + cv::quoted(*browser.color_scheme) + " is not \"light\" or \"dark\"",
                "spec.browser.colorScheme");
    }
    check_permissions_and_place(browser, out);
    // Going over the limit adds one finding for the list; with 51 cookies, all 51 are still
    // checked below.
    if (browser.cookies.size() > kMaxCookies) {
        out.add("test.browser", "at most " + std::to_string(kMaxCookies) + " cookies",
                "spec.browser.cookies");
    }
    // Computed once, after which the cookies and httpAuth are judged against the same hosts.
    const auto hosts = allowed_hosts(browser);
    const Scheme scheme = start_scheme(browser);
    for (std::size_t i = 0; i < browser.cookies.size(); ++i) {
        check_cookie(browser.cookies[i], i, scheme, hosts, param_ref, out);
    }
    if (browser.http_auth) check_http_auth(secrets, *browser.http_auth, hosts, param_ref, out);
}

void check_test_desktop(const Test& test, const TestDesktop& desktop, Findings& out) {
    const ParamRefCheck param_ref = bind_param_ref(test);
    const std::string app_path = "spec.desktop.app";
    if (!desktop.app.is_param) {
        const std::string& app = desktop.app.text;
        // The explicit length 3 is needed: built from the bare literal, the view would end at its
        // leading null and hold no characters to search for. An app of blanks alone is empty after
        // trimming.
        if (trim_unicode(app).empty() ||
            app.find_first_of(std::string_view("\0\n\r", 3)) != std::string::npos) {
            out.add("test.app", "desktop.app names the app to start", app_path);
        }
    } else {
        param_ref(desktop.app.text, app_path, out);
        if (lacks_placeholder(desktop.app)) {
            out.add("test.app", "desktop.app's format places the value at {}", app_path);
        }
    }
    for (std::size_t i = 0; i < desktop.args.size(); ++i) {
        const ParamString& arg = desktop.args[i];
        const std::string path = key_path("spec.desktop.args", i);
        if (!arg.is_param) {
            // Program arguments are null-terminated strings, so an embedded null would cut the
            // argument short. An empty argument is accepted.
            if (arg.text.find('\0') != std::string::npos) {
                out.add("test.desktop", "desktop.args cannot contain null bytes", path);
            }
            continue;
        }
        param_ref(arg.text, path, out);
        if (lacks_placeholder(arg)) {
            out.add("test.desktop", "desktop.args." + std::to_string(i) + "'s format places the value at {}",
                    path);
        }
    }
    check_allow_host_refs(desktop.allow_hosts, "spec.desktop.allowHosts", param_ref, out);
}

}  // namespace cv::spec
