#include "cv-core/text.hpp"

#include <gtest/gtest.h>

#include "cv-core/error.hpp"

namespace {

TEST(Text, QuotedForm) {
    struct Case {
        std::string in, out;
    };
    const Case cases[] = {
        {"App", "\"App\""},
        {"a\"b\\c", "\"a\\\"b\\\\c\""},
        {"t\tr\rn\n0" + std::string(1, '\0'), "\"t\\tr\\rn\\n0\\0\""},
        {"\x01", "\"\\u{1}\""},
        {"caf\xC3\xA9 it's", "\"caf\xC3\xA9 it's\""},
        {"e\xCC\x81", "\"e\\u{301}\""},     // combining acute accent is a grapheme extender
        {"\xC2\xA0", "\"\\u{a0}\""},        // no-break space is a space separator
        {"\xE2\x80\x8B", "\"\\u{200b}\""},  // zero-width space is a format character
    };
    for (const auto& c : cases) EXPECT_EQ(cv::quoted(c.in), c.out) << c.in;
    EXPECT_EQ(cv::quoted_char(U'\''), "'\\''");
    EXPECT_EQ(cv::quoted_char(U'"'), "'\"'");
}

TEST(Text, Utf8ValidityAndLossyDecoding) {
    EXPECT_TRUE(cv::is_valid_utf8("plain \xE2\x82\xAC"));
    EXPECT_FALSE(cv::is_valid_utf8("\xC0\xAF"));          // overlong
    EXPECT_FALSE(cv::is_valid_utf8("\xED\xA0\x80"));      // surrogate
    EXPECT_FALSE(cv::is_valid_utf8("\xF4\x90\x80\x80"));  // above U+10FFFF
    // Read eight bytes at a time over ASCII: a bad byte or a character at any place of a word or of
    // the tail is found where it is.
    for (std::size_t at = 0; at < 20; ++at) {
        std::string text(20, 'a');
        text.replace(at, 1, "\xFF");
        EXPECT_EQ(cv::valid_utf8_prefix(text), at) << at;
        text.replace(at, 1, "\xC3\xA9");
        EXPECT_TRUE(cv::is_valid_utf8(text)) << at;
        text += '\xC3';  // a character cut short at the end
        EXPECT_EQ(cv::valid_utf8_prefix(text), text.size() - 1) << at;
    }
    EXPECT_EQ(cv::lossy_utf8("a\xFF"
                             "b"),
              "a\xEF\xBF\xBD"
              "b");
    // A truncated three-byte sequence is one maximal subpart: one replacement character.
    EXPECT_EQ(cv::lossy_utf8("\xE2\x82"), "\xEF\xBF\xBD");
    EXPECT_EQ(cv::code_point_count("h\xC3\xA9llo"), 5u);
}

// A name's text escapes its bytes that are not UTF-8 and its backslashes alike, so no two names share
// a text.
TEST(Text, EscapedNamesNeverShareATextWithAnother) {
    const std::pair<std::string, std::string> cases[] = {
        {"x.toml", "x.toml"},
        {"x\xff.toml", "x\\xff.toml"},
        {"x\\xff.toml", "x\\x5cxff.toml"},
        {"\\", "\\x5c"},
        {"\xc3\\\xa9", "\\xc3\\x5c\\xa9"},  // a backslash parts a character: both halves escaped
        {"\xc3\xa9\\", "\xc3\xa9\\x5c"},
    };
    for (const auto& [name, text] : cases) EXPECT_EQ(cv::escaped_name(name), text) << text;
    EXPECT_NE(cv::escaped_name("x\xff.toml"), cv::escaped_name("x\\xff.toml"));
    EXPECT_NE(cv::escaped_name("x\xff"), cv::escaped_name("x\\x5cxff"));
}

TEST(Text, CodePointCountsAtEveryOffsetAndLength) {
    // Characters of one to four bytes, a stray continuation byte and bytes with the top bit set,
    // counted eight bytes at a time and in the tail: each cut of the text counts as a byte-wise count.
    const std::string text =
        "a\xC3\xA9"
        "bc\xE2\x82\xAC"
        "d\xF0\x9F\x98\x80"
        "\x80\xFF"
        "efghij\xC3\xA9\xE2\x82\xAC";
    for (std::size_t from = 0; from <= text.size(); ++from) {
        for (std::size_t n = 0; from + n <= text.size(); ++n) {
            const std::string_view cut = std::string_view(text).substr(from, n);
            std::size_t expected = 0;
            for (const char c : cut) expected += (static_cast<unsigned char>(c) & 0xC0) != 0x80 ? 1 : 0;
            ASSERT_EQ(cv::code_point_count(cut), expected) << from << "+" << n;
        }
    }
}

TEST(Text, OneCharacterEscapes) {
    constexpr std::string_view kJson = "\"\\/bfnrt";
    EXPECT_EQ(cv::one_char_escape('n', kJson), '\n');
    EXPECT_EQ(cv::one_char_escape('/', kJson), '/');
    EXPECT_EQ(cv::one_char_escape('v', kJson), std::nullopt);  // a letter the language lacks
    EXPECT_EQ(cv::one_char_escape('v', "abfnrtv"), '\v');
    EXPECT_EQ(cv::one_char_escape('a', "abfnrtv"), '\a');
    EXPECT_EQ(cv::one_char_escape('0', "0"), '\0');
    EXPECT_EQ(cv::one_char_escape('x', "abfnrtv"), std::nullopt);
}

TEST(Text, UnicodeTrim) {
    EXPECT_EQ(cv::trim_unicode("\xE3\x80\x80 x y\xC2\xA0\t"), "x y");
    EXPECT_EQ(cv::trim_unicode_end("a\xE2\x80\x83"), "a");
    EXPECT_EQ(cv::trim_unicode("\xE2\x80\x8B"), "\xE2\x80\x8B");  // zero-width space is not White_Space
}

TEST(Text, StrictIntegers) {
    EXPECT_EQ(cv::parse_u64("010"), 10u);
    EXPECT_FALSE(cv::parse_u64("0x10"));
    EXPECT_FALSE(cv::parse_u64(" 3"));
    EXPECT_FALSE(cv::parse_u64("+3"));
    EXPECT_EQ(cv::parse_u64("+3", true), 3u);
    EXPECT_EQ(cv::parse_u64("18446744073709551615"), UINT64_MAX);
    EXPECT_FALSE(cv::parse_u64("18446744073709551616"));
    EXPECT_EQ(cv::parse_i64("-9223372036854775808"), INT64_MIN);
    EXPECT_FALSE(cv::parse_i64("9223372036854775808"));
}

TEST(Error, ContextLayersKeepTheKindVisible) {
    const cv::UsageError usage("bad value");
    const cv::Error wrapped = cv::Error::context("reading x.toml", usage);
    EXPECT_STREQ(wrapped.what(), "reading x.toml: bad value");
    EXPECT_NE(cv::find_error<cv::UsageError>(wrapped), nullptr);

    // A usage error that is the cause of a plain wrapped error is not found.
    const cv::Error cause_only("outer", usage);
    EXPECT_EQ(cv::find_error<cv::UsageError>(cause_only), nullptr);

    try {
        cv::with_context("outer", [] { throw cv::UsageError("inner"); });
        FAIL();
    } catch (const cv::Error& e) {
        EXPECT_STREQ(e.what(), "outer: inner");
        EXPECT_NE(cv::find_error<cv::UsageError>(e), nullptr);
    }
}

}  // namespace
