// Field tables of the Test, TestModule, Monitor and Environment records and of parameters.
#include "cv-spec/schema/schema_test_kinds.hpp"

#include "cv-spec/schema/schema_engine.hpp"

namespace cv::spec::schema {

// Eight strings in the order of the ParamType enumerators: Duration has the value 4 and "duration"
// is at index 4. Inserting a type in the middle of one list alone would shift every later name.
template <>
struct Schema<ParamType> {
    static constexpr std::string_view name = "ParamType";
    static constexpr std::array<std::string_view, 8> names = {"string",   "integer", "number", "boolean",
                                                              "duration", "list",    "table",  "secret"};
};

// `default` is a C++ keyword, so the member is default_value. It is an optional around a JSON
// value, which keeps "no default" apart from a default of false, 0 or an empty string.
template <>
struct Schema<Param> {
    static constexpr std::string_view name = "Param";
    static constexpr auto fields = std::make_tuple(
        req<&Param::type>("type"), opt<&Param::required>("required"), opt<&Param::default_value>("default"),
        opt<&Param::values>("values"), opt<&Param::alert>("alert"), opt<&Param::description>("description"));
};

// Width and height are required, so the zeros in the record are only starting values. An absent
// `deviceScaleFactor` stays empty and is not turned into 1.
template <>
struct Schema<Viewport> {
    static constexpr std::string_view name = "Viewport";
    static constexpr auto fields = std::make_tuple(
        req<&Viewport::width>("width"), req<&Viewport::height>("height"),
        opt<&Viewport::device_scale_factor>("deviceScaleFactor"), opt<&Viewport::mobile>("mobile"));
};

template <>
struct Schema<Geolocation> {
    static constexpr std::string_view name = "Geolocation";
    static constexpr auto fields =
        std::make_tuple(req<&Geolocation::latitude>("latitude"), req<&Geolocation::longitude>("longitude"),
                        opt<&Geolocation::accuracy>("accuracy"));
};

// `secure` is an optional bool with three states: absent, false and true. `httpOnly` is a plain
// bool, where absent and false are the same.
template <>
struct Schema<TestCookie> {
    static constexpr std::string_view name = "TestCookie";
    static constexpr auto fields = std::make_tuple(
        req<&TestCookie::name>("name"), req<&TestCookie::value>("value"), opt<&TestCookie::domain>("domain"),
        opt<&TestCookie::path>("path"), opt<&TestCookie::secure>("secure"),
        opt<&TestCookie::http_only>("httpOnly"), opt<&TestCookie::same_site>("sameSite"));
};

// The two required members differ in type: `user` is a ParamString and may refer to a parameter,
// while `password` is a plain string that holds a secret's name, not the password itself.
template <>
struct Schema<TestHttpAuth> {
    static constexpr std::string_view name = "TestHttpAuth";
    static constexpr auto fields =
        std::make_tuple(req<&TestHttpAuth::user>("user"), req<&TestHttpAuth::password>("password"),
                        opt<&TestHttpAuth::hosts>("hosts"));
};

// `startUrl`, `allowHosts`, `locale` and `timezone` hold ParamString values, so each may be
// literal text or a parameter reference that needs resolving before use. `colorScheme` and
// `permissions` are plain text and have no such form.
template <>
struct Schema<TestBrowser> {
    static constexpr std::string_view name = "TestBrowser";
    static constexpr auto fields = std::make_tuple(
        req<&TestBrowser::start_url>("startUrl"), always<&TestBrowser::allow_hosts>("allowHosts"),
        opt<&TestBrowser::viewport>("viewport"), opt<&TestBrowser::locale>("locale"),
        opt<&TestBrowser::timezone>("timezone"), opt<&TestBrowser::color_scheme>("colorScheme"),
        opt<&TestBrowser::permissions>("permissions"), opt<&TestBrowser::geolocation>("geolocation"),
        opt<&TestBrowser::cookies>("cookies"), opt<&TestBrowser::http_auth>("httpAuth"));
};

// `allowHosts` is marked `opt` here but `always` in TestBrowser, although both members are vectors
// of ParamString; do not copy one table's line to the other without noticing this.
template <>
struct Schema<TestDesktop> {
    static constexpr std::string_view name = "TestDesktop";
    static constexpr auto fields =
        std::make_tuple(req<&TestDesktop::app>("app"), opt<&TestDesktop::args>("args"),
                        opt<&TestDesktop::allow_hosts>("allowHosts"));
};

// Only `timeout` and `script` are required. `browser` and `desktop` are separate optionals, so the
// table does not make them exclude each other. An absent `evidence` gives EvidenceMode::Failure.
// The values of `secrets` and `files` can take more than one shape and have hand-written readers
// in schema_test_values.cpp.
template <>
struct Schema<Test> {
    static constexpr std::string_view name = "Test";
    static constexpr auto fields = std::make_tuple(
        req<&Test::timeout>("timeout"), opt<&Test::selector>("selector"),
        opt<&Test::environments>("environments"), opt<&Test::browser>("browser"),
        opt<&Test::desktop>("desktop"), always<&Test::evidence>("evidence"), opt<&Test::secrets>("secrets"),
        opt<&Test::params>("params"), opt<&Test::imports>("imports"), req<&Test::script>("script"),
        opt<&Test::files>("files"));
};

template <>
struct Schema<TestModule> {
    static constexpr std::string_view name = "TestModule";
    static constexpr auto fields = std::make_tuple(req<&TestModule::script>("script"));
};

// The selector is required and its member is not an optional, so the record has no state for "no
// selector". The Environment record below does have one.
template <>
struct Schema<Monitor> {
    static constexpr std::string_view name = "Monitor";
    static constexpr auto fields =
        std::make_tuple(req<&Monitor::test>("test"), req<&Monitor::interval>("interval"),
                        req<&Monitor::selector>("selector"), opt<&Monitor::timeout>("timeout"),
                        opt<&Monitor::environment>("environment"), opt<&Monitor::params>("params"));
};

template <>
struct Schema<Environment> {
    static constexpr std::string_view name = "Environment";
    static constexpr auto fields =
        std::make_tuple(opt<&Environment::selector>("selector"), opt<&Environment::values>("values"));
};

}  // namespace cv::spec::schema

namespace cv::spec {

// Takes the spelling from the table above, so renaming a type there changes both the document
// format and the text returned here.
std::string_view param_type_name(ParamType type) noexcept {
    return schema::enum_name(type);
}

CV_SPEC_SCHEMA_ENTRY(Test);
CV_SPEC_SCHEMA_ENTRY(TestModule);
CV_SPEC_SCHEMA_ENTRY(Monitor);
CV_SPEC_SCHEMA_ENTRY(Environment);
CV_SPEC_SCHEMA_ENTRY(Param);
using ParamMap = std::map<std::string, Param>;
// The alias hides the comma of the map type, which the macro would otherwise take as a separator
// between arguments.
CV_SPEC_SCHEMA_ENTRY(ParamMap);

}  // namespace cv::spec
