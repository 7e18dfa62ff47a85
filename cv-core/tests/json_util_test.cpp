/*
 * Covers the small JSON helpers: integer kinds, strict reads, number text and a streaming writer.
 * Integers that are not negative are held as unsigned, both when made by json_int and when
 * normalize_json_integers rewrites a finished document. The readers then accept a number by its
 * kind and range and never convert from a float or a string. JsonTextWriter builds text without a
 * document in between, so its output is compared with the dump of an equal library value.
 */
#include "cv-core/json_util.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

namespace {

using nlohmann::json;
using namespace cv::core;

TEST(JsonUtil, IntegersAreUnsignedWhenNotNegative) {
    EXPECT_TRUE(json_int(5).is_number_unsigned());
    EXPECT_TRUE(json_int(0).is_number_unsigned());
    EXPECT_EQ(json_int(-5).type(), json::value_t::number_integer);
    // The 3 is signed on purpose: it lies in a list inside an object, so the change of kind shows
    // that the call reaches nested values and works in place.
    json v = json::object({{"a", json::array({json(std::int64_t{3}), json(std::int64_t{-3})})}});
    normalize_json_integers(v);
    EXPECT_TRUE(v["a"][0].is_number_unsigned());
    EXPECT_EQ(v["a"][1].get<std::int64_t>(), -3);
}

TEST(JsonUtil, KindStrictReads) {
    EXPECT_EQ(json_as_u64(json(std::int64_t{7})), 7u);
    EXPECT_EQ(json_as_u64(json(-1)), std::nullopt);
    // A float is refused even when it holds a whole number.
    EXPECT_EQ(json_as_u64(json(1.0)), std::nullopt);
    EXPECT_EQ(json_as_u64(json("1")), std::nullopt);
    // UINT64_MAX is above the signed maximum, and a plain cast would wrap it to -1; the read gives
    // nothing instead.
    EXPECT_EQ(json_as_i64(json(UINT64_MAX)), std::nullopt);
    EXPECT_EQ(json_as_i64(json(std::uint64_t{9})), 9);
    // The string reader returns a pointer, null for another kind, so callers must test it before
    // they follow it.
    EXPECT_EQ(json_as_string(json(1)), nullptr);
    EXPECT_EQ(*json_as_string(json("x")), "x");
    EXPECT_EQ(json_kind_name(json(1.5)), "float");
    EXPECT_EQ(json_kind_name(json(-1)), "integer");
}

TEST(JsonUtil, NumberText) {
    EXPECT_EQ(json_number_text(json(3)), "3");
    EXPECT_EQ(json_number_text(json(-3)), "-3");
    // The ".0" stays, so the text reads back as a float and not as an integer.
    EXPECT_EQ(json_number_text(json(1.0)), "1.0");
    EXPECT_EQ(json_number_text(json(0.1)), "0.1");
    EXPECT_EQ(json_number_text(json(UINT64_MAX)), "18446744073709551615");
}

// Written value by value, a document comes out as the JSON library writes the same document: the
// members of objects given in the byte order of their names, texts escaped alike (quotes, back
// slashes, control characters, non-ASCII kept), lists and objects empty or nested.
TEST(JsonUtil, TextWriterWritesWhatTheLibraryWrites) {
    const struct {
        const char* name;
        void (*write)(JsonTextWriter&);
        json expected;
    } cases[] = {
        {"empty object", [](JsonTextWriter& w) { w.open('{').close('}'); }, json::object()},
        {"empty list", [](JsonTextWriter& w) { w.open('[').close(']'); }, json::array()},
        {"scalars",
         [](JsonTextWriter& w) {
             // The calls name no commas or colons: the writer has to place them from what came
             // before. The braces around the numbers choose the signed or unsigned overload, and
             // the largest unsigned value would not fit the signed one.
             w.open('{').key("a").flag(true).key("b").null().key("c").number(std::int64_t{-5});
             w.key("d").number(std::uint64_t{18446744073709551615u}).key("e").text("x").close('}');
         },
         json{{"a", true}, {"b", nullptr}, {"c", -5}, {"d", 18446744073709551615u}, {"e", "x"}}},
        {"escaped texts",
         [](JsonTextWriter& w) {
             w.texts({"q\"b\\", "\x01\x1f\t\n\r\b\f", "é/€", ""});
         },
         json{"q\"b\\", "\x01\x1f\t\n\r\b\f", "é/€", ""}},
        {"nested",
         [](JsonTextWriter& w) {
             // Opening the second and third objects must put a comma after the object just closed,
             // while the first follows the bracket directly. The empty list inside each must not
             // disturb that state.
             w.open('{').key("files").open('[');
             for (int i = 0; i < 3; ++i)
                 w.open('{').key("n").number(std::int64_t{i}).key("p").texts({}).close('}');
             w.close(']').key("pair").open('[').text("a").text("b").close(']').close('}');
         },
         json{{"files",
               {{{"n", 0}, {"p", json::array()}},
                {{"n", 1}, {"p", json::array()}},
                {{"n", 2}, {"p", json::array()}}}},
              {"pair", {"a", "b"}}}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        JsonTextWriter w;
        c.write(w);
        // take is called on an rvalue, so the writer gives up its text here; each case therefore
        // starts with a new writer.
        EXPECT_EQ(std::move(w).take(), c.expected.dump());
    }
}

}  // namespace
