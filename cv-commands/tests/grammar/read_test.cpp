// The shared readers of a command's matches: integers within their type or bounds, required values,
// and the subcommand at a depth, with the texts of their usage errors.
#include <gtest/gtest.h>

#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <string>

#include "cv-commands/grammar/grammar_read.hpp"

namespace cv::commands {
namespace {

// A null text leaves "n" out of the matches, as when the option is not given; an empty text is
// stored and counts as a given value.
Matches with_value(const char* text) {
    Matches m;
    if (text != nullptr) m.values["n"] = {text};
    return m;
}

// The message of the usage error `read` throws, or "" when it throws none.
template <class Read>
std::string refusal(Read read) {
    try {
        read();
    } catch (const UsageError& e) {
        return e.what();
    }
    // No expected message is empty, so a read that is accepted by mistake fails its comparison.
    return "";
}

TEST(GrammarRead, IntegersWithinTheirTypeOrBounds) {
    // An absent option gives nullopt, neither zero nor an error.
    EXPECT_EQ(integer_value<std::uint8_t>(with_value(nullptr), "n"), std::nullopt);
    EXPECT_EQ(integer_value<std::uint8_t>(with_value("255"), "n"), 255);
    EXPECT_EQ(integer_value<std::int32_t>(with_value("-2147483648"), "n"),
              std::numeric_limits<std::int32_t>::min());
    EXPECT_EQ(integer_value<std::int64_t>(with_value("9223372036854775807"), "n"),
              std::numeric_limits<std::int64_t>::max());
    EXPECT_EQ(integer_value<std::uint32_t>(with_value("4294967295"), "n"), 4294967295U);
    // Both bounds belong to the range: 365 passes here, while 0 and 366 are refused below.
    EXPECT_EQ(integer_value(with_value("365"), "n", 1, 365), 365);

    // The integer type is a template argument and differs between cases, so each text comes with
    // its own call. Several values sit one step outside their range: 256 for eight unsigned bits,
    // or -1, which must be refused and not wrap round to 4294967295.
    const std::pair<const char*, std::function<void()>> refused[] = {
        {"256", [] { integer_value<std::uint8_t>(with_value("256"), "n"); }},
        {"-1", [] { integer_value<std::uint32_t>(with_value("-1"), "n"); }},
        {"2147483648", [] { integer_value<std::int32_t>(with_value("2147483648"), "n"); }},
        {"9223372036854775808", [] { integer_value<std::int64_t>(with_value("9223372036854775808"), "n"); }},
        {"1.5", [] { integer_value<std::int64_t>(with_value("1.5"), "n"); }},
        {"", [] { integer_value<std::int64_t>(with_value(""), "n"); }},
        {"0", [] { integer_value(with_value("0"), "n", 1, 365); }},
        {"366", [] { integer_value(with_value("366"), "n", 1, 365); }},
    };
    // Overflow, a broken number, an empty text and a missed bound all give the same message, which
    // quotes the text as it was typed.
    for (const auto& [text, read] : refused)
        EXPECT_EQ(refusal(read), "invalid value '" + std::string(text) + "' for --n") << text;
}

TEST(GrammarRead, RequiredValuesAndSubcommands) {
    EXPECT_EQ(required_integer<std::int64_t>(with_value("-7"), "n"), -7);
    // The same absent value that integer_value reports as nullopt is a usage error here.
    EXPECT_EQ(refusal([] { required_integer<std::uint32_t>(with_value(nullptr), "n"); }),
              "the following required argument was not provided: n");
    EXPECT_EQ(refusal([] { required_values(with_value(nullptr), "n"); }),
              "the following required argument was not provided: n");
    EXPECT_EQ(path_value(with_value("a/b"), "n"), std::filesystem::path("a/b"));
    EXPECT_EQ(path_value(with_value(nullptr), "n"), std::nullopt);

    Matches m;
    // Depth counts from zero along the path, so 1 names "sink" and 2 lies one past the end, which
    // must end in a usage error rather than a read outside the vector.
    m.path = {"audit", "sink"};
    EXPECT_EQ(required_subcommand(m, 1), "sink");
    EXPECT_EQ(refusal([&] { required_subcommand(m, 2); }),
              "a subcommand is required but one was not provided");
}

}  // namespace
}  // namespace cv::commands
