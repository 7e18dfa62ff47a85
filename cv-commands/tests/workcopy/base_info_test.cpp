/*
 * Pins how JSON text becomes a BaseInfo and how the struct becomes JSON again. The reader takes
 * two shapes, an object with named members and an array with values by position, and both give the
 * same struct. Bad input ends in an Error whose wording and position are mostly compared exactly,
 * through read_error. A round trip joins the two directions: what is read, written and read again
 * has to be equal.
 */
#include "cv-commands/workcopy/base_info.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

// Turns the outcome into text so that one comparison covers both cases: accepted input gives "<no
// error>", which equals no expected message and so shows up as a mismatch. An exception that is
// not an Error passes through and fails the test.
std::string read_error(std::string_view text) {
    try {
        base_info_from_slice(text);
    } catch (const Error& e) {
        return e.full_text();
    }
    return "<no error>";
}

TEST(BaseInfoRead, ObjectForms) {
    EXPECT_EQ(base_info_from_slice(R"({"revision": 41})"), (BaseInfo{41, std::nullopt}));
    EXPECT_EQ(base_info_from_slice(" {\"revision\": -1, \"change_set\": null}\n\n"),
              (BaseInfo{-1, std::nullopt}));
    // INT64_MAX is the largest revision accepted; one more, 9223372036854775808, is an error in
    // the Failures table. The unknown member comes first and nests several kinds of value, so
    // skipping it has to stop exactly before "revision".
    EXPECT_EQ(base_info_from_slice(
                  R"({"note": {"x": [1, 2.5e3, "s", null, true]}, "revision": 9223372036854775807})"),
              (BaseInfo{INT64_MAX, std::nullopt}));
    EXPECT_EQ(
        base_info_from_slice(
            R"({"change_set": {"state": "open", "extra": [], "number": 7, "id": "cs\u00e9"}, "revision": 41})"),
        (BaseInfo{41, ChangeSetRef{"cs\xC3\xA9", 7, "open"}}));
    EXPECT_EQ(
        base_info_from_slice(R"({"revision": 1, "change_set": {"id": "a", "number": -3, "state": null}})"),
        (BaseInfo{1, ChangeSetRef{"a", -3, std::nullopt}}));
}

TEST(BaseInfoRead, ArrayForms) {
    // Optional values at the end of an array may be left out, here the change set and below its
    // state; ["a"] without a number is an invalid length.
    EXPECT_EQ(base_info_from_slice("[41]"), (BaseInfo{41, std::nullopt}));
    EXPECT_EQ(base_info_from_slice(R"([41, ["id1", 7]])"),
              (BaseInfo{41, ChangeSetRef{"id1", 7, std::nullopt}}));
    EXPECT_EQ(base_info_from_slice(R"([41, ["id1", 7, "merged"]])"),
              (BaseInfo{41, ChangeSetRef{"id1", 7, "merged"}}));
    EXPECT_EQ(base_info_from_slice(R"([41, null])"), (BaseInfo{41, std::nullopt}));
}

// Columns count from 1 and point at the byte where the fault is noticed: the second "revision" key
// closes at column 26, and a missing field is reported at the closing brace, column 2 for "{}".
// Empty input gives column 0.
TEST(BaseInfoRead, Failures) {
    struct Case {
        const char* text;
        const char* error;
    } cases[] = {
        {R"({"revision": 1, "revision": 2})", "duplicate field `revision` at line 1 column 26"},
        {"{}", "missing field `revision` at line 1 column 2"},
        {R"({"revision": 1, "change_set": {}})", "missing field `id` at line 1 column 32"},
        {R"({"revision": 1, "change_set": {"id": "a"}})", "missing field `number` at line 1 column 41"},
        {R"({"revision": 1, "change_set": {"id": "a", "number": 1, "id": "b"}})",
         "duplicate field `id` at line 1 column 59"},
        {R"({"revision": "41"})", "invalid type: string \"41\", expected i64 at line 1 column 17"},
        {R"({"revision": 41.0})", "invalid type: floating point `41.0`, expected i64 at line 1 column 17"},
        {R"({"revision": 1e2})", "invalid type: floating point `100.0`, expected i64 at line 1 column 16"},
        {R"({"revision": 9223372036854775808})",
         "invalid value: integer `9223372036854775808`, expected i64 at line 1 column 32"},
        {R"({"revision": 1, "change_set": {"id": 5, "number": 1}})",
         "invalid type: integer `5`, expected a string at line 1 column 38"},
        {"[]", "invalid length 0, expected struct BaseInfo with 2 elements at line 1 column 2"},
        {R"([1, ["a"]])",
         "invalid length 1, expected struct ChangeSetRef with 3 elements at line 1 column 9"},
        {R"([1, null, 3])", "trailing characters at line 1 column 11"},
        {"\"x\"", "invalid type: string \"x\", expected struct BaseInfo at line 1 column 3"},
        {"{\"revision\": 1}\n\nx", "trailing characters at line 3 column 1"},
        {"{\"revision\": 1} {}", "trailing characters at line 1 column 17"},
        {"", "EOF while parsing a value at line 1 column 0"},
        {"{\"revision\": 1,}", "trailing comma at line 1 column 16"},
        {"{\"revision\" 1}", "expected `:` at line 1 column 13"},
        {"{\"revision\": 01}", "invalid number at line 1 column 15"},
        {"{\"x\": [1 2], \"revision\": 1}", "expected `,` or `]` at line 1 column 10"},
        {"{\"x\": \"a\tb\", \"revision\": 1}",
         "control character (\\u0000-\\u001F) found while parsing a string at line 1 column 9"},
        {"{\"x\": \"\xff\", \"revision\": 1}", "invalid unicode code point at line 1 column 8"},
        {"{\"revision\": 1", "EOF while parsing an object at line 1 column 14"},
    };
    for (const auto& c : cases) EXPECT_EQ(read_error(c.text), c.error) << c.text;
}

TEST(BaseInfoRead, DeepNestingIsRefusedNotOverflowed) {
    // The nesting sits under a member the reader does not know, so the depth limit has to hold
    // while a value is skipped too.
    std::string deep =
        "{\"x\": " + std::string(100000, '[') + std::string(100000, ']') + ", \"revision\": 1}";
    EXPECT_NE(read_error(deep).find("recursion limit exceeded"), std::string::npos);
}

TEST(BaseInfoWrite, RevisionFirstAndOptionalMembersLeftOut) {
    EXPECT_EQ(base_info_json_text(BaseInfo{41, std::nullopt}), "{\n  \"revision\": 41\n}");
    // Sorted keys would put change_set before revision, so the writer has to keep its own order.
    EXPECT_EQ(
        base_info_json_text(BaseInfo{41, ChangeSetRef{"cs-\"1\"", 7, "open"}}),
        "{\n  \"revision\": 41,\n  \"change_set\": {\n    \"id\": \"cs-\\\"1\\\"\",\n    \"number\": 7,\n"
        "    \"state\": \"open\"\n  }\n}");
    EXPECT_EQ(base_info_json_text(BaseInfo{-2, ChangeSetRef{"x", -7, std::nullopt}}),
              "{\n  \"revision\": -2,\n  \"change_set\": {\n    \"id\": \"x\",\n    \"number\": -7\n  }\n}");
}

TEST(BaseInfoWrite, RoundTripsAndDropsUnknownMembers) {
    const BaseInfo read = base_info_from_slice(
        R"({"comment": "kept nowhere", "revision": 3, "change_set": {"id": "日本", "number": 12, "state": "a\nb"}})");
    const std::string text = base_info_json_text(read);
    EXPECT_EQ(text.find("comment"), std::string::npos);
    EXPECT_EQ(base_info_from_slice(text + "\n"), read);
}

TEST(ChangeSetRefValue, StateOnlyWhenPresent) {
    EXPECT_EQ(change_set_ref_to_value(ChangeSetRef{"a", 7, std::nullopt}).dump(), R"({"id":"a","number":7})");
    EXPECT_EQ(change_set_ref_to_value(ChangeSetRef{"a", 7, "open"}).dump(),
              R"({"id":"a","number":7,"state":"open"})");
    // dump() prints 7 alike for signed and unsigned numbers, so the stored kind needs its own
    // check.
    EXPECT_TRUE(change_set_ref_to_value(ChangeSetRef{"a", 7, std::nullopt})["number"].is_number_unsigned());
}

}  // namespace
}  // namespace cv::commands
