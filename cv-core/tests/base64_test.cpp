/*
 * Pins down the strict base64 decoder and its encoder: exact bytes for good text, and for bad text
 * the kind of fault, its position and the message. The tables drive decode_base64 case by case,
 * and a round trip then ties the encoder to it.
 */
#include "cv-core/base64.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>

namespace cv::core {
namespace {

TEST(Base64, DecodesStrictly) {
    const std::pair<std::string, std::string> good[] = {
        {"", ""},
        {"YQ==", "a"},
        {"YWI=", "ab"},
        {"YWJj", "abc"},
        {"YWJjZA==", "abcd"},
        {"AP8=", std::string("\x00\xFF", 2)},
        {"+/+/", "\xFB\xFF\xBF"},
    };
    for (const auto& [text, bytes] : good) {
        SCOPED_TRACE(text);
        EXPECT_EQ(decode_base64(text), bytes);
    }
}

TEST(Base64, FaultsAndPositions) {
    // A length fault is placed at the text's length, the others at the offending symbol. In "YR=="
    // the R is 17, binary 010001, but one output byte uses only its top two bits; the low four are
    // not zero, so position 1 is reported. "Y!==" shows a bad symbol being reported ahead of the
    // bad padding.
    const struct {
        std::string text;
        Base64Fault fault;
        std::size_t position;
        std::string message;
    } cases[] = {
        {"YQ=", Base64Fault::InvalidLength, 3, "invalid length at 3"},
        {"Y", Base64Fault::InvalidLength, 1, "invalid length at 1"},
        {"YQ==\n", Base64Fault::InvalidLength, 5, "invalid length at 5"},
        {"Y!==", Base64Fault::InvalidSymbol, 1, "invalid symbol at 1"},
        {"YWJj ZA=", Base64Fault::InvalidSymbol, 4, "invalid symbol at 4"},
        {"YW-j", Base64Fault::InvalidSymbol, 2, "invalid symbol at 2"},
        {"YR==", Base64Fault::NonZeroTrailingBits, 1, "non-zero trailing bits at 1"},
        {"YWJ=", Base64Fault::NonZeroTrailingBits, 2, "non-zero trailing bits at 2"},
        {"Y===", Base64Fault::InvalidPadding, 1, "invalid padding at 1"},
        {"====", Base64Fault::InvalidPadding, 0, "invalid padding at 0"},
        {"YQ=a", Base64Fault::InvalidPadding, 2, "invalid padding at 2"},
        {"YQ==YWJj", Base64Fault::InvalidPadding, 2, "invalid padding at 2"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.text);
        try {
            decode_base64(c.text);
            ADD_FAILURE() << "no error";
        } catch (const Base64Error& e) {
            EXPECT_EQ(e.fault(), c.fault);
            EXPECT_EQ(e.position(), c.position);
            EXPECT_STREQ(e.what(), c.message.c_str());
            // The kind survives a context layer.
            const cv::Error layered = cv::Error::context("files.a.bin", e);
            ASSERT_NE(cv::find_error<Base64Error>(layered), nullptr);
        }
    }
}

TEST(Base64, EncodeRoundTripsEveryTailLength) {
    std::string bytes;
    // Lengths 0 to 299 go through each remainder modulo 3, so each form of padding occurs. As 37
    // is odd, i * 37 cut to a byte takes on all 256 values within the first 256 steps.
    for (int i = 0; i < 300; ++i) {
        const std::string text = encode_base64(bytes);
        EXPECT_EQ(text.size() % 4, 0u);
        EXPECT_EQ(decode_base64(text), bytes);
        bytes.push_back(static_cast<char>(i * 37));
    }
    EXPECT_EQ(encode_base64("a"), "YQ==");
    EXPECT_EQ(encode_base64("ab"), "YWI=");
}

}  // namespace
}  // namespace cv::core
