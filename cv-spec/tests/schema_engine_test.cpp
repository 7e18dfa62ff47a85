// The generic record engine, on records made for the test: paths, error texts, shapes, defaults
// and write rules.
#include "cv-spec/schema/schema_engine.hpp"

#include <gtest/gtest.h>

#include <cmath>
#include <limits>

namespace cv::spec {

namespace probe {

enum class Level : std::uint8_t { Low, High };

struct Box {
    std::uint32_t width = 0;
    std::uint32_t height = 0;
    std::optional<double> scale;
    bool mobile = false;
    bool operator==(const Box&) const = default;
};

struct Window {
    std::vector<std::string> days;
    std::string from;
    bool operator==(const Window&) const = default;
};

struct Stage {
    std::string name;
    std::vector<Window> windows;
    bool operator==(const Stage&) const = default;
};

// The initializers are part of the behaviour under test: they are what a missing key leaves
// behind. That is why {"name": "a"} reads with replicas 1 rather than 0.
struct Top {
    std::string name;
    std::optional<Box> box;
    std::vector<Stage> stages;
    std::map<std::string, std::string> labels;
    Level level = Level::Low;
    std::uint16_t port = 0;
    std::uint32_t replicas = 1;
    nlohmann::json free;
    std::optional<std::string> note;
    std::vector<core::AgentKind> kinds;
    std::optional<Level> maybe;
    // The whole-record checks below rest on this operator. It compares doubles by value, so a
    // record with a NaN in box.scale is not even equal to itself.
    bool operator==(const Top&) const = default;
};

}  // namespace probe

namespace schema {

template <>
struct Schema<probe::Level> {
    static constexpr std::string_view name = "Level";
    // The position in this array is the enumerator's value: index 0 is Low, index 1 is High.
    // Reordering one list without the other would swap the meanings. Matching is by exact case, so
    // "High" is refused as an unknown variant.
    static constexpr std::array<std::string_view, 2> names = {"low", "high"};
};
template <>
struct Schema<probe::Box> {
    // Error texts take the record name from here, not from the C++ type, so a bad box is reported
    // as "expected struct Viewport". Keys may differ from member names as well: scale is read and
    // written as deviceScaleFactor.
    static constexpr std::string_view name = "Viewport";
    static constexpr auto fields =
        std::make_tuple(req<&probe::Box::width>("width"), req<&probe::Box::height>("height"),
                        opt<&probe::Box::scale>("deviceScaleFactor"), opt<&probe::Box::mobile>("mobile"));
};
template <>
struct Schema<probe::Window> {
    static constexpr std::string_view name = "Window";
    // Both keys are required, so the array form needs both elements too: [["mo"]] gives only days
    // and is refused with "invalid length 1".
    static constexpr auto fields =
        std::make_tuple(req<&probe::Window::days>("days"), req<&probe::Window::from>("from"));
};
template <>
struct Schema<probe::Stage> {
    static constexpr std::string_view name = "Stage";
    static constexpr auto fields =
        std::make_tuple(req<&probe::Stage::name>("name"), opt<&probe::Stage::windows>("windows"));
};
template <>
struct Schema<probe::Top> {
    static constexpr std::string_view name = "Top";
    // The tuple order is the element order of the array form and the order of names in the
    // unknown-key text, so moving an entry changes expected strings below. A missing req key is an
    // error, while opt and always leave the member's default. Those two differ on writing: opt
    // leaves out a value at its default, always writes it, so level, replicas and kinds show up
    // even in a nearly empty record.
    static constexpr auto fields = std::make_tuple(
        req<&probe::Top::name>("name"), opt<&probe::Top::box>("box"), opt<&probe::Top::stages>("stages"),
        opt<&probe::Top::labels>("labels"), always<&probe::Top::level>("level"),
        opt<&probe::Top::port>("port"), always<&probe::Top::replicas>("replicas"),
        opt<&probe::Top::free>("free"), opt<&probe::Top::note>("note"), always<&probe::Top::kinds>("kinds"),
        opt<&probe::Top::maybe>("maybe"));
};

}  // namespace schema

namespace {

using json = nlohmann::json;

// Turns a refusal into text so that a table row can be compared with one string. Only
// SchemaReadError is caught; another exception type would escape and fail the test by itself. A
// read that succeeds gives "(read fine)", which no row expects, so a wrongly accepted document
// also fails.
template <class T>
std::string failure(json value) {
    try {
        (void)read_spec_part<T>(std::move(value));
    } catch (const SchemaReadError& e) {
        return e.rendered();
    }
    return "(read fine)";
}

// Malformed JSON throws here, before the engine sees it, so the rows must be valid JSON even when
// they are bad records.
json parse(std::string_view text) {
    return json::parse(text);
}

// Which error wins follows from the order of reading. nlohmann::json keeps object keys sorted by
// bytes, so "Name" is met before "name" and its unknown-key error hides the bad value 5. In an
// array the elements are read before the surplus is reported: twelve elements starting with 5 fail
// at [0], not with "invalid length 12".
TEST(SchemaEngine, ErrorPathsAndTexts) {
    // A record in array form adds an index to the path, just as a list does. In "stages": [["s",
    // [[["mo"]]]]] the first 0 is the stage, 1 is its second field, windows, and the last 0 is the
    // first window, whose array holds only days. Hence stages[0][1][0] with length 1.
    const struct {
        const char* doc;
        // A number outside the range gives "invalid value", a wrong JSON kind gives "invalid
        // type". For port, 70000 is the first sort because a u16 ends at 65535, and the string
        // "80" is the second because strings are not converted.
        const char* message;
    } cases[] = {
        // The value handed in: the message alone.
        {R"("x")", "invalid type: string \"x\", expected struct Top"},
        {R"(5)", "invalid type: integer `5`, expected struct Top"},
        {R"({})", "missing field `name`"},
        // Unknown keys end the path; they win over a missing field and over later bad values.
        {R"({"zzz": 1})",
         "zzz: unknown field `zzz`, expected one of `name`, `box`, `stages`, `labels`, `level`, "
         "`port`, `replicas`, `free`, `note`, `kinds`, `maybe`"},
        {R"({"Name": "a", "name": 5})",
         "Name: unknown field `Name`, expected one of `name`, `box`, `stages`, "
         "`labels`, `level`, `port`, `replicas`, `free`, `note`, `kinds`, `maybe`"},
        {R"({"name": "a", "box": {"depth": 1}})",
         "box.depth: unknown field `depth`, expected one of `width`, `height`, `deviceScaleFactor`, "
         "`mobile`"},
        {R"({"name": "a", "box": {"width": 1}})", "box: missing field `height`"},
        {R"({"name": "a", "box": {"width": 8080.0, "height": 1}})",
         "box.width: invalid type: floating point `8080.0`, expected u32"},
        {R"({"name": "a", "box": 5})", "box: invalid type: integer `5`, expected struct Viewport"},
        {R"({"name": "a", "box": true})", "box: invalid type: boolean `true`, expected struct Viewport"},
        {R"({"name": 1.5})", "name: invalid type: floating point `1.5`, expected a string"},
        {R"({"name": null})", "name: invalid type: null, expected a string"},
        // Scalars.
        {R"({"name": "a", "port": 70000})", "port: invalid value: integer `70000`, expected u16"},
        {R"({"name": "a", "port": -1})", "port: invalid value: integer `-1`, expected u16"},
        {R"({"name": "a", "port": "80"})", "port: invalid type: string \"80\", expected u16"},
        {R"({"name": "a", "replicas": 4294967296})",
         "replicas: invalid value: integer `4294967296`, expected u32"},
        {R"({"name": "a", "box": {"width": 1, "height": 2, "mobile": 1}})",
         "box.mobile: invalid type: integer `1`, expected a boolean"},
        {R"({"name": "a", "box": {"width": 1, "height": 2, "deviceScaleFactor": true}})",
         "box.deviceScaleFactor: invalid type: boolean `true`, expected f64"},
        // Lists and maps are never optional and never a single value.
        {R"({"name": "a", "stages": null})", "stages: invalid type: null, expected a sequence"},
        {R"({"name": "a", "stages": {}})", "stages: invalid type: map, expected a sequence"},
        {R"({"name": "a", "labels": []})", "labels: invalid type: sequence, expected a map"},
        {R"({"name": "a", "labels": {"a.b": 1}})",
         "labels.a.b: invalid type: integer `1`, expected a string"},
        {R"({"name": "a", "labels": {"": 1}})", "labels.: invalid type: integer `1`, expected a string"},
        // A path whose text is "." shows the error alone; the empty key shows ": " first.
        {R"({"name": "a", ".": 1})",
         "unknown field `.`, expected one of `name`, `box`, `stages`, `labels`, `level`, "
         "`port`, `replicas`, `free`, `note`, `kinds`, `maybe`"},
        {R"({"": 1})",
         ": unknown field ``, expected one of `name`, `box`, `stages`, `labels`, `level`, "
         "`port`, `replicas`, `free`, `note`, `kinds`, `maybe`"},
        // Indexes: no separator before them; nested lists count from 0 each.
        {R"({"name": "a", "stages": [{"name": "s"}, {"name": "t", "windows": [{"days": ["mo", "tu", 3], "from": "x"}]}]})",
         "stages[1].windows[0].days[2]: invalid type: integer `3`, expected a string"},
        {R"({"name": "a", "stages": [["s", [[["mo"]]]]]})",
         "stages[0][1][0]: invalid length 1, expected struct Window with 2 elements"},
        {R"({"name": "a", "stages": [[5]]})", "stages[0][0]: invalid type: integer `5`, expected a string"},
        // Enumerations: kind, then size, then name, then contents.
        {R"({"name": "a", "level": "High"})", "level: unknown variant `High`, expected `low` or `high`"},
        {R"({"name": "a", "level": ""})", "level: unknown variant ``, expected `low` or `high`"},
        {R"({"name": "a", "level": {}})", "level: invalid value: map, expected map with a single key"},
        {R"({"name": "a", "level": {"x": null, "y": null}})",
         "level: invalid value: map, expected map with a single key"},
        {R"({"name": "a", "level": {"nope": true}})",
         "level: unknown variant `nope`, expected `low` or `high`"},
        {R"({"name": "a", "level": {"low": true}})",
         "level.low: invalid type: boolean `true`, expected unit"},
        {R"({"name": "a", "level": {"low": {}}})", "level.low: invalid type: map, expected unit"},
        {R"({"name": "a", "level": 5})", "level: invalid type: integer `5`, expected string or map"},
        {R"({"name": "a", "level": null})", "level: invalid type: null, expected string or map"},
        {R"({"name": "a", "level": ["low"]})", "level: invalid type: sequence, expected string or map"},
        {R"({"name": "a", "kinds": ["vector", "corvalith_agent"]})",
         "kinds[1]: unknown variant `corvalith_agent`, expected one of `telegraf`, `elastic-agent`, "
         "`corvalith-agent`, `vector`, `logstash`, `alloy`"},
        // Array form.
        {R"([])", "invalid length 0, expected struct Top with 11 elements"},
        {R"(["a", null, [], {}, "low", 1, 1, null, null, [], null, "extra"])",
         "invalid length 12, expected fewer elements in array"},
        {R"([5, null, [], {}, "low", 1, 1, null, null, [], null, "extra"])",
         "[0]: invalid type: integer `5`, expected a string"},
        {R"({"name": "a", "box": [1]})", "box: invalid length 1, expected struct Viewport with 4 elements"},
        // String descriptions are escaped.
        {R"({"name": "a", "port": "a\"b\n'é"})", "port: invalid type: string \"a\\\"b\\n'é\", expected u16"},
        {R"({"name": "a", "port": "e\u0301\u00a0\u001b\u0000"})",
         "port: invalid type: string \"e\\u{301}\\u{a0}\\u{1b}\\0\", expected u16"},
    };
    for (const auto& c : cases) {
        // The expected text alone does not identify a row, so the trace adds the document to a
        // failure report.
        SCOPED_TRACE(c.doc);
        EXPECT_EQ(failure<probe::Top>(parse(c.doc)), c.message);
    }
}

// Checks the parts that rendered() joins: message() has no path in it, and path() keeps the
// segments apart. The distinction between Key and Variant is visible only here, since both print
// as a dotted name.
TEST(SchemaEngine, ErrorCarriesPathSegments) {
    try {
        (void)read_spec_part<probe::Top>(parse(R"({"name": "a", "level": {"low": 1}})"));
        FAIL() << "read fine";
    } catch (const SchemaReadError& e) {
        EXPECT_EQ(e.message(), "invalid type: integer `1`, expected unit");
        // A segment is written as kind, index, name. The slot a kind does not use is 0 or empty,
        // and it has to be so here as well for the comparison to hold.
        const ErrorPath want = {{PathSegment::Kind::Key, 0, "level"}, {PathSegment::Kind::Variant, 0, "low"}};
        EXPECT_EQ(e.path(), want);
    }
    // The inner handler tells the two entry points apart. A SchemaReadError leaving
    // parse_spec_value is caught there and fails the test; only an exception of another type
    // reaches EXPECT_THROW, which then wants an Error.
    EXPECT_THROW(
        {
            try {
                (void)parse_spec_value<probe::Top>(parse(R"({"name": "a", "port": -1})"));
            } catch (const SchemaReadError&) {
                FAIL() << "parse_spec_value gives the rendered message as a plain error";
            }
        },
        Error);
}

// Keys and variants are joined by a dot except at the start, and an index follows directly in
// brackets. The empty path prints as "." while a path of one empty key prints as nothing, so the
// two stay distinct.
TEST(SchemaEngine, PathTexts) {
    using K = PathSegment::Kind;
    const struct {
        ErrorPath path;
        const char* text;
    } cases[] = {
        {{}, "."},
        {{{K::Key, 0, "browser"}, {K::Key, 0, "cookies"}, {K::Index, 0, ""}, {K::Key, 0, "name"}},
         "browser.cookies[0].name"},
        {{{K::Index, 1, ""}}, "[1]"},
        {{{K::Index, 1, ""}, {K::Key, 0, "name"}}, "[1].name"},
        {{{K::Key, 0, "stages"}, {K::Index, 0, ""}, {K::Index, 2, ""}}, "stages[0][2]"},
        {{{K::Key, 0, "assurance"}, {K::Variant, 0, "low"}}, "assurance.low"},
        {{{K::Key, 0, "ports"}, {K::Index, 0, ""}, {K::Unknown, 0, ""}}, "ports[0].?"},
        {{{K::Key, 0, "files"}, {K::Key, 0, ""}}, "files."},
        {{{K::Key, 0, ""}}, ""},
    };
    for (const auto& c : cases) EXPECT_EQ(format_error_path(c.path), c.text);
}

// The rows sit on both sides of the switch to exponent form: 1e15 is still written out and 1e16 is
// not, 0.00001 is written out and 0.000001 is not. Whole numbers keep a ".0", which lets a reader
// of an error tell 8080.0 from the integer 8080.
TEST(SchemaEngine, FloatTexts) {
    const struct {
        double value;
        const char* text;
    } cases[] = {
        {0.5, "0.5"},
        {8080.0, "8080.0"},
        {1e15, "1000000000000000.0"},
        {1e16, "1e+16"},
        {0.00001, "0.00001"},
        {0.000001, "1e-6"},
        {1.5e-7, "1.5e-7"},
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {-2.25, "-2.25"},
        {123.456, "123.456"},
        {1e308, "1e+308"},
        {std::numeric_limits<double>::quiet_NaN(), "NaN"},
        {std::numeric_limits<double>::infinity(), "inf"},
        {-std::numeric_limits<double>::infinity(), "-inf"},
    };
    for (const auto& c : cases) EXPECT_EQ(format_json_float(c.value), c.text);
}

// The wording depends on the count: one name stands alone, two are joined by "or", three take "one
// of". An empty list needs its own sentence because there is nothing to expect.
TEST(SchemaEngine, NameLists) {
    const std::array<std::string_view, 3> names = {"a", "b", "c"};
    EXPECT_EQ(format_expected_names(std::span(names).first(1)), "`a`");
    EXPECT_EQ(format_expected_names(std::span(names).first(2)), "`a` or `b`");
    EXPECT_EQ(format_expected_names(names), "one of `a`, `b`, `c`");
    EXPECT_EQ(unknown_field_text("x", {}), "unknown field `x`, there are no fields");
    EXPECT_EQ(struct_array_expected_text("WorkloadFieldRef", 1), "struct WorkloadFieldRef with 1 element");
}

TEST(SchemaEngine, ReadsAndDefaults) {
    // Keys arrive in byte order; array and table forms share the defaults.
    const probe::Top from_table = read_spec_part<probe::Top>(parse(R"({"name": "a"})"));
    const probe::Top from_array = read_spec_part<probe::Top>(parse(R"(["a"])"));
    // A short array leaves the trailing fields at their defaults, exactly as missing keys do. Only
    // name sits at a required position, so one element is enough.
    EXPECT_EQ(from_table, from_array);
    EXPECT_EQ(from_table.replicas, 1u);
    EXPECT_EQ(from_table.level, probe::Level::Low);

    // Uses the less common accepted forms together: box as an array, level and one of the kinds as
    // a single-key map with null, and null for optionals. Port and replicas carry the largest
    // values of u16 and u32, so an off-by-one in the range check would refuse them.
    const probe::Top t = read_spec_part<probe::Top>(parse(
        R"({"name": "n", "box": [1, 2], "level": {"high": null}, "port": 65535, "replicas": 4294967295,
            "maybe": null, "note": null, "kinds": ["vector", {"alloy": null}],
            "free": {"u": 5, "s": -5, "f": 2.5, "a": [1, "x", null]}})"));
    // Stops the test if box is empty, since the next lines dereference it.
    ASSERT_TRUE(t.box.has_value());
    EXPECT_EQ(t.box->width, 1u);
    EXPECT_EQ(t.box->height, 2u);
    EXPECT_EQ(t.level, probe::Level::High);
    EXPECT_EQ(t.port, 65535);
    EXPECT_EQ(t.replicas, 4294967295u);
    EXPECT_FALSE(t.maybe.has_value());
    EXPECT_FALSE(t.note.has_value());
    EXPECT_EQ(t.kinds, (std::vector<core::AgentKind>{core::AgentKind::Vector, core::AgentKind::Alloy}));
    EXPECT_TRUE(t.free["u"].is_number_unsigned());
    // is_number_integer() is true for unsigned numbers too, so the second half is needed to show
    // that -5 is kept as signed.
    EXPECT_TRUE(t.free["s"].is_number_integer() && !t.free["s"].is_number_unsigned());
    EXPECT_TRUE(t.free["f"].is_number_float());

    // f64 takes integers; non-negative signed integers count as unsigned for u32.
    json box = json::object();
    // Built by hand because the JSON parser stores non-negative integers as unsigned. A signed 3
    // can only come from code, and it must still be accepted for a u32.
    box["width"] = std::int64_t{3};
    box["height"] = std::uint64_t{4};
    box["deviceScaleFactor"] = std::int64_t{-2};
    const auto b = read_spec_part<probe::Box>(box);
    EXPECT_EQ(b.width, 3u);
    EXPECT_EQ(b.scale, -2.0);

    // A free value turns non-finite doubles into null and signed non-negative integers unsigned.
    json free = json::array({std::numeric_limits<double>::infinity(), std::int64_t{7}});
    json top = {{"name", "a"}, {"free", free}};
    const auto f = read_spec_part<probe::Top>(top);
    EXPECT_TRUE(f.free[0].is_null());
    EXPECT_TRUE(f.free[1].is_number_unsigned());
}

// An absent key and a default value must not be confused: t.port = 0 is dropped because 0 is the
// default of a plain member, whereas t.note = "" is written because the optional holds a value.
TEST(SchemaEngine, WriteRules) {
    probe::Top t;
    t.name = "n";
    // Only the always-written keys and the required one.
    EXPECT_EQ(write_spec_part(t), parse(R"({"name": "n", "level": "low", "replicas": 1, "kinds": []})"));

    t.box = probe::Box{1, 2, std::numeric_limits<double>::quiet_NaN(), false};
    // Keys come out in byte order, so the capital "B" precedes "a" and "b".
    t.labels = {{"b", "1"}, {"a", "2"}, {"B", "3"}};
    t.free = json::array({-5, 5u, 2.5, -0.0});
    t.port = 0;
    t.maybe = probe::Level::High;
    t.note = "";
    const json w = write_spec_part(t);
    EXPECT_TRUE(w["box"]["deviceScaleFactor"].is_null());
    // w is const, and operator[] on a const json requires the key to exist. Absent keys are
    // therefore tested with contains().
    EXPECT_FALSE(w["box"].contains("mobile"));
    std::vector<std::string> keys;
    for (const auto& [k, v] : w["labels"].items()) keys.push_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"B", "a", "b"}));
    EXPECT_TRUE(w["free"][0].is_number_integer() && !w["free"][0].is_number_unsigned());
    EXPECT_TRUE(w["free"][1].is_number_unsigned());
    // -0.0 compares equal to 0.0, so only the sign bit shows that the sign was kept.
    EXPECT_TRUE(std::signbit(w["free"][3].get<double>()));
    EXPECT_EQ(w["maybe"], "high");
    EXPECT_EQ(w["note"], "");
    EXPECT_FALSE(w.contains("port"));

    // Round trip: record -> JSON -> record.
    t.box->scale = 1.5;
    t.stages = {probe::Stage{"s", {probe::Window{{"mo"}, "09:00"}}}};
    // This works only because scale was changed from NaN to 1.5 above: NaN is written as null,
    // which reads back as an empty optional.
    EXPECT_EQ(read_spec_part<probe::Top>(write_spec_part(t)), t);
}

// Checks that a list of 50,000 elements is neither refused nor cut off; the size check would
// notice a single lost element.
TEST(SchemaEngine, LongListsReadWhole) {
    json arr = json::array();
    for (int i = 0; i < 50'000; ++i) arr.push_back("d");
    json doc = {{"days", arr}, {"from", "x"}};
    const auto w = read_spec_part<probe::Window>(doc);
    EXPECT_EQ(w.days.size(), 50'000u);
}

}  // namespace
}  // namespace cv::spec
