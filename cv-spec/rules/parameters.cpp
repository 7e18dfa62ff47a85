// Test parameters: type checks, values from text, resolution and substitution.
#include "cv-spec/rules/parameters.hpp"

#include <algorithm>
#include <charconv>
#include <cmath>

#include "cv-core/duration.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/field_rules.hpp"

namespace cv::spec {

namespace {

using json = nlohmann::json;

std::string joined(const std::vector<std::string>& values) {
    std::string out;
    for (const std::string& v : values) {
        if (!out.empty()) out += ", ";
        out += v;
    }
    return out;
}

// Exact, case-sensitive comparison against the allowed values.
bool is_one_of(const std::vector<std::string>& values, const std::string& text) {
    return std::find(values.begin(), values.end(), text) != values.end();
}

bool has_type(ParamType type, const json& value) {
    switch (type) {
        case ParamType::String:
            return value.is_string();
        case ParamType::Integer:
            return core::json_is_integer(value);
        case ParamType::Number:
            return value.is_number();
        case ParamType::Boolean:
            return value.is_boolean();
        case ParamType::Duration:
            if (!value.is_string()) return false;
            try {
                (void)core::parse_duration(value.get_ref<const std::string&>());
                return true;
            } catch (const Error&) {
                return false;
            }
        case ParamType::List:
            return value.is_array();
        case ParamType::Table:
            // An object with a "secretRef" key is kept out of Table so that no value can count as
            // both a table and a secret. If that key holds something other than a string, the
            // object is neither.
            return value.is_object() && !value.contains("secretRef");
        case ParamType::Secret: {
            if (!value.is_object()) return false;
            const auto it = value.find("secretRef");
            return it != value.end() && it->is_string();
        }
    }
    return false;
}

// A decimal number: optional sign, digits with an optional fraction (or a fraction alone), and an
// optional exponent.
bool is_decimal_number(std::string_view s) {
    std::size_t i = 0;
    if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
    std::size_t digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    if (i < s.size() && s[i] == '.') {
        ++i;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++digits;
    }
    // Digits on both sides of the point share one count, so "5." and ".5" pass while "." and "+"
    // fail.
    if (digits == 0) return false;
    if (i < s.size() && (s[i] == 'e' || s[i] == 'E')) {
        ++i;
        if (i < s.size() && (s[i] == '+' || s[i] == '-')) ++i;
        std::size_t exp_digits = 0;
        while (i < s.size() && s[i] >= '0' && s[i] <= '9') ++i, ++exp_digits;
        if (exp_digits == 0) return false;
    }
    return i == s.size();
}

std::optional<double> number_from_text(std::string_view s) {
    // The grammar check comes first because from_chars would also accept "inf" and "nan". It also
    // guarantees a character for front(), and the plus must go because from_chars does not take
    // one. A value out of range, such as "1e999", gives nothing.
    if (!is_decimal_number(s)) return std::nullopt;
    if (s.front() == '+') s.remove_prefix(1);
    double value = 0;
    const auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), value);
    if (ec != std::errc{} || end != s.data() + s.size() || !std::isfinite(value)) return std::nullopt;
    return value;
}

// Reads a list in one of two forms, chosen by a leading "[": a JSON array, whose elements keep
// their kinds, or comma-separated text, whose elements are strings. So "[1, 2]" holds numbers and
// "1,2" holds "1" and "2". Blank pieces are dropped: "a, ,b," gives two elements and empty text
// gives an empty array. `text` serves only the error message.
json list_from_text(std::string_view text, std::string_view trimmed) {
    if (!trimmed.empty() && trimmed.front() == '[') {
        json parsed = core::parse_json_text_or_discarded(trimmed);
        if (parsed.is_discarded() || !parsed.is_array())
            throw Error(cv::quoted(text) + " is not a valid JSON array");
        core::normalize_json_integers(parsed);
        return parsed;
    }
    json out = json::array();
    std::size_t start = 0;
    while (start <= trimmed.size()) {
        std::size_t comma = trimmed.find(',', start);
        if (comma == std::string_view::npos) comma = trimmed.size();
        const std::string_view piece = cv::trim_unicode(trimmed.substr(start, comma - start));
        if (!piece.empty()) out.push_back(std::string(piece));
        start = comma + 1;
    }
    return out;
}

[[noreturn]] void no_value(std::string_view label, const ParamString& value) {
    throw Error(std::string(label) + ": parameter " + value.text + " has no value");
}

// For fields that must have a value: an unresolved parameter throws with `label` in front, so the
// message names the field. no_value does not return, which is why the dereference after it needs
// no further check.
std::string resolved(const ParamString& value, const ParamValues& params, std::string_view label) {
    auto text = resolve_param_string(value, params);
    if (!text) no_value(label, value);
    return std::move(*text);
}

std::vector<std::string> resolved_hosts(const std::vector<ParamString>& hosts, const ParamValues& params) {
    std::vector<std::string> out;
    for (const ParamString& h : hosts) {
        if (auto text = resolve_param_string(h, params)) out.push_back(url_host(*text));
    }
    return out;
}

}  // namespace

// Checks the type first, then the allowed values if the parameter lists some. Strings and
// durations must equal an allowed value as text, so two spellings of one duration are different
// here. In a list each element must be an allowed string, and an empty list passes. For the other
// types the allowed values are not consulted.
void typed_param_value(const Param& param, const json& value) {
    if (!has_type(param.type, value)) throw Error("expected a " + std::string(param_type_name(param.type)));
    if (param.values.empty()) return;
    if (value.is_string() && (param.type == ParamType::String || param.type == ParamType::Duration)) {
        const std::string& text = value.get_ref<const std::string&>();
        if (!is_one_of(param.values, text))
            throw Error(cv::quoted(text) + " is not one of " + joined(param.values));
    } else if (param.type == ParamType::List) {
        for (const json& element : value) {
            if (!element.is_string()) throw Error("expected a string element from " + joined(param.values));
            const std::string& text = element.get_ref<const std::string&>();
            if (!is_one_of(param.values, text))
                throw Error(cv::quoted(text) + " is not one of " + joined(param.values));
        }
    }
}

// Takes a parameter of whatever type, but adds a rule for lists alone: null, arrays and objects
// are refused as elements. This matters when the parameter has no allowed values, since otherwise
// typed_param_value has already required strings.
void check_list_param_value(const Param& param, const json& value) {
    typed_param_value(param, value);
    if (param.type != ParamType::List) return;
    for (const json& element : value) {
        if (!element.is_string() && !element.is_number() && !element.is_boolean())
            throw Error("list elements must be strings, numbers or booleans");
    }
}

// Turns text into JSON of the parameter's type and ends in typed_param_value, so a value from text
// meets the same type and allowed-value rules as one given as JSON. String and Duration keep the
// text untrimmed; the other types read the trimmed form, though their messages quote the text as
// given. Tables and secrets have no text form and throw.
json param_value_from_text(const Param& param, std::string_view text) {
    const std::string_view trimmed = cv::trim_unicode(text);
    json out;
    switch (param.type) {
        case ParamType::String:
        case ParamType::Duration:
            out = std::string(text);
            break;
        case ParamType::Integer: {
            // Stops a bare "+" and a doubled sign such as "+-5" before parse_i64 sees them; "+5"
            // and "-5" go on to it.
            const bool sign_then_digit =
                !trimmed.empty() && (trimmed.front() != '+' || (trimmed.size() > 1 && trimmed[1] != '-'));
            const auto n = sign_then_digit ? cv::parse_i64(trimmed) : std::nullopt;
            if (!n) throw Error(cv::quoted(text) + " is not an integer");
            out = core::json_int(*n);
            break;
        }
        case ParamType::Number: {
            const auto n = number_from_text(trimmed);
            if (!n) throw Error(cv::quoted(text) + " is not a number");
            out = *n;
            break;
        }
        case ParamType::Boolean:
            if (trimmed != "true" && trimmed != "false")
                throw Error(cv::quoted(text) + " is not true or false");
            out = trimmed == "true";
            break;
        case ParamType::List:
            out = list_from_text(text, trimmed);
            break;
        case ParamType::Table:
        case ParamType::Secret:
            throw Error("a " + std::string(param_type_name(param.type)) +
                        " parameter cannot come from a label");
    }
    typed_param_value(param, out);
    return out;
}

// Secrets are looked up before parameters, so a name present in both yields Secret and no value. A
// JSON string is read as text, so "5" becomes the number 5 for an Integer parameter, while any
// other JSON value must already have the right type. A cv::Error becomes the Invalid outcome with
// its text, so callers handle bad values through the result.
ParamResolution resolve_test_param(const Test& test, std::string_view name, const json& value) {
    const std::string key(name);
    if (test.secrets.contains(key)) return {ParamResolution::Outcome::Secret, nullptr, {}};
    const auto it = test.params.find(key);
    if (it == test.params.end()) return {ParamResolution::Outcome::UnknownParameter, nullptr, {}};
    try {
        json typed = value.is_string()
                         ? param_value_from_text(it->second, value.get_ref<const std::string&>())
                         : value;
        // Needed after the text path too: "[[1]]" parses as an array and may pass
        // typed_param_value, but its nested element is refused here.
        check_list_param_value(it->second, typed);
        return {ParamResolution::Outcome::Value, std::move(typed), {}};
    } catch (const Error& e) {
        return {ParamResolution::Outcome::Invalid, nullptr, "parameter " + key + ": " + e.full_text()};
    }
}

// Stricter than the Secret case of has_type: "secretRef" must be the only key, so an object with
// further keys gives nothing.
std::optional<std::string> secret_ref_of(const json& value) {
    if (!value.is_object() || value.size() != 1) return std::nullopt;
    const auto it = value.find("secretRef");
    if (it == value.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// An empty list means no restriction. Otherwise one matching pattern is enough: "staging-*" admits
// "staging-eu" but, as case counts, not "Staging-eu".
bool test_allows_environment(const Test& test, std::string_view environment) {
    if (test.environments.empty()) return true;
    return std::any_of(test.environments.begin(), test.environments.end(),
                       [&](const std::string& pattern) { return wildcard_match(pattern, environment); });
}

// Starts from the defaults alone; a parameter without one gets no entry rather than a null. The
// end() hint pays off when names arrive in sorted order, and a wrong hint would cost time, not
// correctness.
ParamValues collect_test_params(const Test& test) {
    ParamValues out;
    for (const auto& [name, param] : test.params) {
        if (param.default_value) out.emplace_hint(out.end(), name, *param.default_value);
    }
    return out;
}

// Resolves the start URL first, because the cookie and HTTP auth defaults below are derived from
// it. A missing value throws for each substituted field except allow_hosts, which drops the entry.
// An absent locale or time zone stays unset.
ResolvedBrowser apply_test_params(const TestBrowser& browser, const ParamValues& params) {
    ResolvedBrowser out;
    out.start_url = resolved(browser.start_url, params, "startUrl");
    out.allow_hosts = resolved_hosts(browser.allow_hosts, params);
    if (browser.locale) out.locale = resolved(*browser.locale, params, "locale");
    if (browser.timezone) out.timezone = resolved(*browser.timezone, params, "timezone");
    // Taken from the resolved URL, so a parameter that switches the scheme also switches this
    // default; a cookie's own `secure` setting wins over it.
    const bool secure_default = out.start_url.starts_with("https://");
    for (const TestCookie& cookie : browser.cookies) {
        ResolvedCookie c;
        c.name = cookie.name;
        c.value = resolved(cookie.value, params, "cookie " + cookie.name);
        c.domain = cookie.domain;
        c.path = cookie.path.value_or("/");
        c.secure = cookie.secure.value_or(secure_default);
        c.http_only = cookie.http_only;
        c.same_site = cookie.same_site.value_or("Lax");
        out.cookies.push_back(std::move(c));
    }
    if (browser.http_auth) {
        ResolvedHttpAuth auth;
        auth.user = resolved(browser.http_auth->user, params, "httpAuth.user");
        // Only the user name is substituted; the password and the listed hosts are carried over as
        // they stand.
        auth.password = browser.http_auth->password;
        auth.hosts = browser.http_auth->hosts;
        // Without listed hosts the credentials are tied to the start URL's host, so the list does
        // not stay empty.
        if (auth.hosts.empty()) auth.hosts.push_back(url_host(out.start_url));
        out.http_auth = std::move(auth);
    }
    out.viewport = browser.viewport;
    out.geolocation = browser.geolocation;
    out.permissions = browser.permissions;
    out.color_scheme = browser.color_scheme;
    return out;
}

// The app and every argument must resolve, and an error names the argument by its zero-based
// index, as in "desktop.args.0". Unresolved hosts are dropped, as for a browser.
ResolvedDesktop apply_desktop_params(const TestDesktop& desktop, const ParamValues& params) {
    ResolvedDesktop out;
    out.app = resolved(desktop.app, params, "desktop.app");
    for (std::size_t i = 0; i < desktop.args.size(); ++i)
        out.args.push_back(resolved(desktop.args[i], params, "desktop.args." + std::to_string(i)));
    out.allow_hosts = resolved_hosts(desktop.allow_hosts, params);
    return out;
}

}  // namespace cv::spec
