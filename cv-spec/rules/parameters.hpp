// Test parameters: the check of a value against a parameter's declared type, values given as
// text, the resolution of one given value, defaults, the environment filter, and the
// substitution of parameters into a test's browser and desktop settings.
#pragma once

#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-spec/schema/schema_test_kinds.hpp"

namespace cv::spec {

// Parameter name to value.
using ParamValues = std::map<std::string, nlohmann::json>;

// Checks `value` against the parameter's type and, for strings, durations and lists, its allowed
// `values`. Throws cv::Error: "expected a {type}" ("expected a integer"), "{value quoted} is not
// one of {values joined by ", "}", "expected a string element from {values}".
void typed_param_value(const Param& param, const nlohmann::json& value);

// typed_param_value, and list elements must be strings, numbers or booleans. Throws cv::Error
// "list elements must be strings, numbers or booleans".
void check_list_param_value(const Param& param, const nlohmann::json& value);

// The value of a parameter given as text (a command-line value), checked by typed_param_value.
// Throws cv::Error: "{text quoted} is not an integer", "... is not a number", "... is not true or
// false", "... is not a valid JSON array", "a {type} parameter cannot come from a label", or the
// type check's message.
nlohmann::json param_value_from_text(const Param& param, std::string_view text);

struct ParamResolution {
    enum class Outcome : std::uint8_t { Value, UnknownParameter, Secret, Invalid };
    Outcome outcome = Outcome::Value;
    nlohmann::json value;  // Value: the typed value
    std::string message;   // Invalid: "parameter {name}: {fault}"
    bool operator==(const ParamResolution&) const = default;
};

// Resolves one value given for `name`: a declared secret first, then a declared parameter (a
// string value is read as text for the parameter's type), else unknown.
ParamResolution resolve_test_param(const Test& test, std::string_view name, const nlohmann::json& value);

// The Secret name of a `{ secretRef = "<Secret>" }` value (that one member only).
std::optional<std::string> secret_ref_of(const nlohmann::json& value);

// Whether the test may run in the environment: no `environments`, or one matching pattern.
bool test_allows_environment(const Test& test, std::string_view environment);

// The defaults of the declared parameters (parameters without one are left out).
ParamValues collect_test_params(const Test& test);

struct ResolvedCookie {
    std::string name;
    std::string value;
    std::optional<std::string> domain;
    std::string path;
    bool secure = false;
    bool http_only = false;
    std::string same_site;
    bool operator==(const ResolvedCookie&) const = default;
};

struct ResolvedHttpAuth {
    std::string user;
    std::string password;  // the secret's name as written
    std::vector<std::string> hosts;
    bool operator==(const ResolvedHttpAuth&) const = default;
};

struct ResolvedBrowser {
    std::string start_url;
    std::vector<std::string> allow_hosts;
    std::optional<std::string> locale;
    std::optional<std::string> timezone;
    std::vector<ResolvedCookie> cookies;
    std::optional<ResolvedHttpAuth> http_auth;
    std::optional<Viewport> viewport;
    std::optional<Geolocation> geolocation;
    std::vector<std::string> permissions;
    std::optional<std::string> color_scheme;
    bool operator==(const ResolvedBrowser&) const = default;
};

struct ResolvedDesktop {
    std::string app;
    std::vector<std::string> args;
    std::vector<std::string> allow_hosts;
    bool operator==(const ResolvedDesktop&) const = default;
};

// Substitute the parameters into browser / desktop settings. Throws cv::Error
// "{label}: parameter {name} has no value" for the first setting whose parameter has no string
// value (labels "startUrl", "locale", "timezone", "cookie {name}", "httpAuth.user",
// "desktop.app", "desktop.args.{index}"); `allowHosts` entries without a value are dropped.
ResolvedBrowser apply_test_params(const TestBrowser& browser, const ParamValues& params);
ResolvedDesktop apply_desktop_params(const TestDesktop& desktop, const ParamValues& params);

}  // namespace cv::spec
