/*
 * Checks the pieces from which canonical TOML is assembled: the text of scalars, strings, keys,
 * arrays and inline tables, their measured length, and the refusal of values TOML has no form for.
 * Most tests are tables of an input and its exact text; floats are also read back through the
 * parser, because their text has to restore the same bits' value. Writing and measuring must
 * agree, since the length decides elsewhere whether a table stays on one line. A separate display
 * form shares the layout but accepts what the canonical form refuses.
 */
#include "cv-spec/text/canonical_values.hpp"

#include <gtest/gtest.h>

#include <array>
#include <cmath>
#include <cstring>
#include <limits>
#include <nlohmann/json.hpp>
#include <random>

#include "cv-spec/text/spec_text.hpp"

namespace {

using namespace cv::spec;
using nlohmann::json;

std::string value_text(const json& value) {
    std::string out;
    append_canonical_value(out, value);
    return out;
}

std::string key_text(std::string_view key) {
    std::string out;
    append_toml_key(out, key);
    return out;
}

TEST(CanonicalValues, ScalarsArraysAndInlineTables) {
    struct Case {
        json value;
        std::string text;
    };
    // The leading keys of an inline table depend on what it holds. With `param` the order is
    // param, format, then the rest by name, so targets comes last; without `param`, a table with
    // `targets` starts with targets and where. The integer cases sit on both ends of the signed
    // 64-bit range.
    const Case cases[] = {
        {json(true), "true"},
        {json(false), "false"},
        {json(std::uint64_t{42}), "42"},
        {json(-7), "-7"},
        {json(0), "0"},
        {json(std::uint64_t{9223372036854775807u}), "9223372036854775807"},
        {json(INT64_MIN), "-9223372036854775808"},
        {json::array(), "[]"},
        {json::object(), "{}"},
        {json::array({1, "a", json::array({2})}), "[1, \"a\", [2]]"},
        {json::object({{"b", 1}}), "{ b = 1 }"},
        {json::object({{"b", 1}, {"a", 2}}), "{ a = 2, b = 1 }"},
        {json::object({{"format", "x"}, {"param", "p"}, {"targets", "t"}, {"a", 1}}),
         "{ param = \"p\", format = \"x\", a = 1, targets = \"t\" }"},
        {json::object({{"format", "x"}, {"each", true}}), "{ each = true, format = \"x\" }"},
        {json::object({{"where", "w"}, {"targets", "t"}, {"format", "f"}}),
         "{ targets = \"t\", where = \"w\", format = \"f\" }"},
        {json::object({{"where", "w"}, {"targets", json::array({"t"})}}),
         "{ targets = [\"t\"], where = \"w\" }"},
        {json::object({{"a.b", 1}, {"", 2}}), "{ \"\" = 2, \"a.b\" = 1 }"},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(value_text(c.value), c.text) << c.value.dump();
        // The cap of 1000 is above the longest text here, so the measured length is exact and must
        // equal the written one.
        EXPECT_EQ(canonical_value_length(c.value, 1000), c.text.size()) << c.value.dump();
    }
    // With an explicit key order an empty table keeps the spaces of both braces, whereas the
    // general value writer gives "{}".
    constexpr std::array<std::string_view, 1> order = {"type"};
    std::string empty;
    append_inline_table(empty, json::object(), order);
    EXPECT_EQ(empty, "{  }");
}

TEST(CanonicalValues, Strings) {
    struct Case {
        std::string in, out;
    };
    // A string with a newline uses the ''' form, which has no escapes. It therefore falls back to
    // a quoted line when the text holds a carriage return or another control character, contains
    // ''' or ends in a quote that would merge with the closing ones; tabs are fine. TOML drops the
    // newline right after the opening ''', so the writer can add it freely.
    const Case cases[] = {
        {"plain", "\"plain\""},
        {"it's \\ here", "\"it's \\\\ here\""},
        {"q\"q", "\"q\\\"q\""},
        {"two\nlines", "'''\ntwo\nlines'''"},
        {"two\nlines\n", "'''\ntwo\nlines\n'''"},
        {"tab\there\nok", "'''\ntab\there\nok'''"},
        {"two\r\nlines", "\"two\\r\\nlines\""},
        {"ends\nwith '", "\"ends\\nwith '\""},
        {"has\n'''triple", "\"has\\n'''triple\""},
        {"bell\x07\nx", "\"bell\\u0007\\nx\""},
        {"\b\f", "\"\\b\\f\""},
        {"\x1B", "\"\\u001B\""},
        {"\x7F", "\"\\u007F\""},
        {std::string("nul\0x", 5), "\"nul\\u0000x\""},
        {"\xC2\x85", "\"\\u0085\""},
        {"c1\n\xC2\x9F", "\"c1\\n\\u009F\""},
        {"\xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC", "\"\xC2\xA0 caf\xC3\xA9 \xE2\x82\xAC\""},
    };
    for (const auto& c : cases) {
        EXPECT_EQ(toml_string_text(c.in), c.out) << c.in;
        EXPECT_EQ(canonical_value_length(json(c.in), 1000), c.out.size()) << c.in;
    }
    EXPECT_EQ(basic_string_text("a\nb"), "\"a\\nb\"");
}

TEST(CanonicalValues, Keys) {
    // Bare keys are limited to ASCII letters, digits, '-' and '_'. A dot would split the key in
    // two, and an empty key can only be written in quotes.
    const std::pair<std::string_view, std::string_view> cases[] = {
        {"a-b_1", "a-b_1"},           {"ABC", "ABC"}, {"a.b", "\"a.b\""}, {"a b", "\"a b\""},
        {"\xC3\xA9", "\"\xC3\xA9\""}, {"", "\"\""},
    };
    for (const auto& [key, text] : cases) EXPECT_EQ(key_text(key), text) << key;
}

TEST(CanonicalValues, Floats) {
    struct Case {
        double value;
        std::string text;
    };
    // The text needs a point or an exponent, or 100.0 would read back as an integer. Exponents
    // start at 1e16 and below 0.0001, so 0.00009 becomes 9e-5, and negative zero keeps its sign.
    const Case cases[] = {
        {-0.0, "-0.0"},
        {0.0, "0.0"},
        {100.0, "100.0"},
        {3.0, "3.0"},
        {2.5, "2.5"},
        {0.1, "0.1"},
        {1e16, "1e16"},
        {1.5e16, "1.5e16"},
        {2.5e-5, "2.5e-5"},
        {0.0001, "0.0001"},
        {0.00009, "9e-5"},
        {1e15, "1000000000000000.0"},
        {-1234.5, "-1234.5"},
        {123456.789, "123456.789"},
        {1e300, "1e300"},
        {-5e-324, "-5e-324"},
        {9999999999999998.0, "9999999999999998.0"},
    };
    for (const auto& c : cases) EXPECT_EQ(float_text(c.value), c.text) << c.value;
}

TEST(CanonicalValues, FloatsReadBackExactly) {
    // The fixed seed makes a failure repeatable. Random bit patterns reach all magnitudes, down to
    // subnormal numbers, which a uniform range of doubles would hardly touch.
    std::mt19937_64 rng(7);
    std::uniform_int_distribution<std::uint64_t> bits;
    for (int i = 0; i < 2000; ++i) {
        double x;
        const std::uint64_t b = bits(rng);
        std::memcpy(&x, &b, sizeof x);
        if (!std::isfinite(x)) continue;
        const std::string text = float_text(x);
        const json back = parse_spec_text("f = " + text + "\n");
        // get<double>() also converts integers, so the type is checked first; otherwise a lost
        // ".0" would go unnoticed.
        ASSERT_TRUE(back["f"].is_number_float()) << text;
        EXPECT_EQ(back["f"].get<double>(), x) << text;
    }
}

TEST(CanonicalValues, ValuesTomlCannotHoldAreRefused) {
    EXPECT_THROW(value_text(json(nullptr)), NotToml);
    EXPECT_THROW(value_text(json::array({1, nullptr})), NotToml);
    EXPECT_THROW(value_text(json(std::uint64_t{9223372036854775808u})), NotToml);
    json doc =
        json::object({{"spec", json::object({{"m", json::object({{"a b", json::array({1, nullptr})}})}})}});
    try {
        check_toml_representable(doc);
        ADD_FAILURE();
    } catch (const NotToml& e) {
        EXPECT_EQ(std::string(e.what()), "not representable as TOML: spec.m.\"a b\"[1]: null");
    }
    try {
        // The second argument is the path of the value passed in, used as the start of the
        // reported path when the value is not the document root.
        check_toml_representable(json(UINT64_MAX), "spec.n");
        ADD_FAILURE();
    } catch (const NotToml& e) {
        EXPECT_EQ(e.detail(), "spec.n: integer 18446744073709551615");
    }
    EXPECT_NO_THROW(check_toml_representable(json::object({{"n", INT64_MAX}, {"f", -0.0}})));
}

// The display form writes what the canonical form refuses, and everything else the same way.
TEST(CanonicalValues, DisplayFormNeverFails) {
    const double inf = std::numeric_limits<double>::infinity();
    const std::pair<json, std::string> cases[] = {
        {json(nullptr), "\"\""},
        {json(std::uint64_t{9223372036854775808u}), "9223372036854775808"},
        {json(std::nan("")), "nan"},
        {json::array({inf, -inf, 1.5, nullptr}), "[inf, -inf, 1.5, \"\"]"},
        {json::object({{"a", "x\ny"}, {"b", 1e16}}), "{ a = '''\nx\ny''', b = 1e16 }"},
    };
    for (const auto& [value, text] : cases) EXPECT_EQ(display_value_text(value), text) << value.dump();
    EXPECT_THROW(value_text(json(inf)), NotToml);
}

TEST(CanonicalValues, MeasuringStopsPastTheCap) {
    const json long_list = json::array();
    // Written out in full, this list is well over 100,000 bytes. A result below 200 shows that
    // measuring gave up soon after 80, so beyond the cap the number only means "too long".
    json big = json::array();
    for (int i = 0; i < 10000; ++i) big.push_back("item number " + std::to_string(i));
    const std::size_t n = canonical_value_length(big, 80);
    EXPECT_GT(n, 80u);
    EXPECT_LT(n, 200u);
    EXPECT_EQ(canonical_value_length(long_list, 80), 2u);
}

TEST(CanonicalValues, OrderedKeys) {
    const json t = json::object({{"z", 1}, {"b", 2}, {"a", 3}, {"type", 4}});
    // Listed keys come first in the given order, absent ones are skipped, and the remaining keys
    // follow by name.
    constexpr std::array<std::string_view, 3> order = {"type", "missing", "z"};
    std::vector<std::string> keys;
    for (const auto& [k, v] : ordered_keys(t, order)) keys.emplace_back(k);
    EXPECT_EQ(keys, (std::vector<std::string>{"type", "z", "a", "b"}));
}

}  // namespace
