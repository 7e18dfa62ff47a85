// Records of Test, TestModule, Monitor and Environment specs, and the parameters of tests and
// templates. In-class initialisers are the values of absent keys.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "cv-core/selector.hpp"
#include "cv-spec/rules/field_rules.hpp"
#include "cv-spec/schema/schema_test_values.hpp"

namespace cv::spec {

enum class ParamType : std::uint8_t { String, Integer, Number, Boolean, Duration, List, Table, Secret };

// "string", "integer", "number", "boolean", "duration", "list", "table", "secret".
std::string_view param_type_name(ParamType type) noexcept;

// One parameter of a test or template.
struct Param {
    ParamType type = ParamType::String;
    bool required = false;
    std::optional<nlohmann::json> default_value;  // `default`
    std::vector<std::string> values;
    bool alert = false;
    std::optional<std::string> description;
    bool operator==(const Param&) const = default;
};

struct Viewport {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<double> device_scale_factor;
    bool mobile = false;
    bool operator==(const Viewport&) const = default;
};

struct Geolocation {
    double latitude = 0;
    double longitude = 0;
    std::optional<double> accuracy;
    bool operator==(const Geolocation&) const = default;
};

struct TestCookie {
    std::string name;
    ParamString value;
    std::optional<std::string> domain;
    std::optional<std::string> path;
    std::optional<bool> secure;
    bool http_only = false;
    std::optional<std::string> same_site;
    bool operator==(const TestCookie&) const = default;
};

struct TestHttpAuth {
    ParamString user;
    std::string password;  // the name of a secret
    std::vector<std::string> hosts;
    bool operator==(const TestHttpAuth&) const = default;
};

struct TestBrowser {
    ParamString start_url;
    std::vector<ParamString> allow_hosts;
    std::optional<Viewport> viewport;
    std::optional<ParamString> locale;
    std::optional<ParamString> timezone;
    std::optional<std::string> color_scheme;
    std::vector<std::string> permissions;
    std::optional<Geolocation> geolocation;
    std::vector<TestCookie> cookies;
    std::optional<TestHttpAuth> http_auth;
    bool operator==(const TestBrowser&) const = default;
};

struct TestDesktop {
    ParamString app;
    std::vector<ParamString> args;
    std::vector<ParamString> allow_hosts;
    bool operator==(const TestDesktop&) const = default;
};

// The `spec` table of a Test document.
struct Test {
    std::string timeout;
    std::optional<core::Selector> selector;
    std::vector<std::string> environments;
    std::optional<TestBrowser> browser;
    std::optional<TestDesktop> desktop;
    EvidenceMode evidence = EvidenceMode::Failure;
    std::map<std::string, TestSecret> secrets;
    std::map<std::string, Param> params;
    std::vector<std::string> imports;
    std::string script;
    std::map<std::string, FileContent> files;
    bool operator==(const Test&) const = default;
};

// The `spec` table of a TestModule document.
struct TestModule {
    std::string script;
    bool operator==(const TestModule&) const = default;
};

// The `spec` table of a Monitor document.
struct Monitor {
    std::string test;
    std::string interval;
    core::Selector selector;
    std::optional<std::string> timeout;
    std::optional<std::string> environment;
    std::map<std::string, nlohmann::json> params;
    bool operator==(const Monitor&) const = default;
};

// The `spec` table of an Environment document.
struct Environment {
    std::optional<core::Selector> selector;
    std::map<std::string, nlohmann::json> values;
    bool operator==(const Environment&) const = default;
};

}  // namespace cv::spec
