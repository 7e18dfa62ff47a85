/*
 * Checks how RecordDoc and Record read JSON bodies, with the nlohmann library's own decoding as
 * the yardstick. A RecordDoc parses a body and hands out a Record for its root; further records
 * are reached from there by key, element or member, and a key that leads nowhere gives a null
 * record instead of a failure. parse takes a body that is not JSON as a string, while parse_json
 * refuses it.
 */
#include "cv-commands/api/record.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-commands/api/reply_json.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

// Bodies simdjson and the JSON library read differently, or refuse, beside ordinary ones: a record
// must read each exactly as the library decodes it.
TEST(Record, ReadsEveryBodyAsTheLibraryDecodesIt) {
    const std::string deep = std::string(600, '[') + std::string(600, ']');
    const std::vector<std::string> bodies = {
        "",
        "null",
        R"({"b":1,"a":[true,false,null],"c":{"z":"x","y":2.5}})",
        R"({"k":1,"k":2,"j":{"k":"first","k":"last"}})",
        R"({"zero":-0,"list":[-0, -0.0, 0e0, -0e1]})",
        R"({"big":18446744073709551615,"over":18446744073709551616,"neg":-9223372036854775808})",
        R"({"floats":[1.0,0.1,1e16,1.5e-7,123456789012345678901234567890]})",
        R"({"pair":"\ud83d\ude00","esc":"a\"b\\c\/d\b\f\n\r\t\u0001\u001f"})",
        R"({"lone":"\ud800"})",
        "\xEF\xBB\xBF{\"bom\":1}",
        "{\"bad\":\"\xff\xfe\"}",
        "not json at all",
        "{\"unterminated\":",
        deep,
        R"(  {"labels":{"team":"a","env":"prod"},"name":"h-1"}  )",
    };
    for (const std::string& body : bodies) {
        SCOPED_TRACE(body.substr(0, 80));
        const json expected = decode_reply_body(body);
        RecordDoc doc;
        const Record root = doc.parse(body);
        EXPECT_EQ(root.to_json(), expected);
        // dump throws on invalid UTF-8 by default, so the body with the bytes 0xFF 0xFE needs the
        // replace handler, which writes U+FFFD for them.
        EXPECT_EQ(root.compact_text(), expected.dump(-1, ' ', false, json::error_handler_t::replace));
    }
}

TEST(Record, AccessorsKeepNumberKindsApart) {
    RecordDoc doc;
    const Record r = doc.parse(std::string(
        R"({"i":-5,"u":9223372036854775808,"f":1.0,"s":"text","t":true,"n":null,"a":[1,2,3],"o":{"b":1,"a":2,"b":3}})"));
    EXPECT_EQ(r["i"].as_i64(), -5);
    // A number is given only in a kind that holds it: -5 has no unsigned form, and
    // 9223372036854775808 is 2^63, one above the largest signed 64-bit value. 1.0 stays a float
    // although its value is whole.
    EXPECT_EQ(r["i"].as_u64(), std::nullopt);
    EXPECT_EQ(r["u"].as_i64(), std::nullopt);
    EXPECT_EQ(r["u"].as_u64(), 9223372036854775808ULL);
    EXPECT_EQ(r["f"].as_i64(), std::nullopt);
    EXPECT_EQ(r["f"].as_float(), 1.0);
    EXPECT_EQ(r["s"].string(), "text");
    EXPECT_EQ(r["i"].string_or("-"), "-");
    EXPECT_TRUE(r["t"].is_true());
    EXPECT_EQ(r["s"].i64_or_zero(), 0);
    // find tells a member that is null from one that is not there; indexing gives a null record
    // for both.
    EXPECT_TRUE(r.find("n").has_value());
    EXPECT_TRUE(r["n"].is_null());
    EXPECT_FALSE(r.find("missing").has_value());
    EXPECT_TRUE(r["missing"]["deeper"].is_null());
    EXPECT_TRUE(r["s"]["member of a string"].is_null());

    std::vector<std::int64_t> seen;
    for (const Record item : r["a"].elements()) seen.push_back(item.i64_or_zero());
    EXPECT_EQ(seen, (std::vector<std::int64_t>{1, 2, 3}));
    EXPECT_EQ(r["a"].size(), 3u);
    // A string has no elements, so the body of this loop must not run at all.
    for (const Record item : r["s"].elements()) ADD_FAILURE() << item.compact_text();

    // Members come out sorted by key, and of a repeated key the last value stands: b:1, a:2, b:3
    // reads as a:2, b:3.
    const auto members = r["o"].members();
    ASSERT_EQ(members.size(), 2u);
    EXPECT_EQ(members[0].first, "a");
    EXPECT_EQ(members[1].first, "b");
    EXPECT_EQ(members[1].second.i64_or_zero(), 3);
    EXPECT_EQ(r["o"]["b"].i64_or_zero(), 3);
    EXPECT_EQ(r["o"].size(), 2u);

    const Record none;
    EXPECT_TRUE(none.is_null());
    EXPECT_EQ(none.compact_text(), "null");
}

TEST(Record, DocumentReadsPageAfterPage) {
    RecordDoc doc;
    // The first body is over 10000 bytes and the second only 15, so anything kept from the first
    // would show. root follows the latest parse.
    const Record big = doc.parse(R"({"items":[)" + std::string(10000, ' ') + "1]}");
    EXPECT_EQ(big["items"].size(), 1u);
    const Record small = doc.parse(std::string(R"({"items":[2,3]})"));
    EXPECT_EQ(small["items"].compact_text(), "[2,3]");
    EXPECT_EQ(doc.root()["items"].size(), 2u);
    EXPECT_EQ(doc.parse(json{{"from", "library"}})["from"].string(), "library");
}

// A body that must be JSON: what the library reads as one JSON value reads as `parse` reads it; any
// other body gives nothing, a NUL byte after a value included (the library alone would stop there).
TEST(Record, ParseJsonRefusesWhatIsNotJson) {
    // The NUL is added as a char because a plain literal would end there when made into a string.
    const std::string nul_after =
        std::string(R"({"items":[{"id":"a"}]})") + '\0' + "<html>proxy error</html>";
    for (const std::string& body :
         {std::string(R"({"items": [ {"name": "a")"), std::string("<html></html>"), std::string("plain text"),
          nul_after, std::string(R"({"a":1} {"a":2})"), std::string(" "), std::string("\xEF\xBB\xBF{}"),
          std::string("[1e400]")}) {
        SCOPED_TRACE(body);
        RecordDoc doc;
        EXPECT_FALSE(doc.parse_json(body).has_value());
        // A refusal leaves the document with a null root, not with the string that parse makes of
        // the same body.
        EXPECT_TRUE(doc.root().is_null());
        EXPECT_TRUE(RecordDoc().parse(body).is_string());
    }
    for (const std::string body : {"", "null", "\"text\"", "[1,2]", R"( {"items":[{"id":"a"}]} )", "-0"}) {
        SCOPED_TRACE(body);
        RecordDoc doc;
        const auto read = doc.parse_json(body);
        ASSERT_TRUE(read.has_value());
        EXPECT_EQ(read->compact_text(), RecordDoc().parse(body).compact_text());
    }
}

}  // namespace
}  // namespace cv::commands
