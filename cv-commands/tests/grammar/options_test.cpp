/*
 * Checks the helpers that turn command-line arguments and files into values, and the one that
 * prints a command's result. Failing calls run through `failure`, which reduces an exception to
 * its text and whether a UsageError is found in it, so one comparison covers both. A malformed
 * argument must count as a usage error, while a file that cannot be read or parsed must not. The
 * file tests write into a TempHome, and the print test captures its output in a string.
 */
#include "cv-commands/grammar/options.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"
#include "testing/string_writer.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

// The full text of the error `f` throws, and whether it is a usage error.
template <class F>
std::pair<std::string, bool> failure(F&& f) {
    // Catches Error and what derives from it; an exception of another type leaves the helper and
    // fails the test.
    try {
        f();
    } catch (const Error& e) {
        return {e.full_text(), find_error<UsageError>(e) != nullptr};
    }
    // Matches no expected message, so a call that wrongly succeeds fails the comparison.
    return {"<no error>", false};
}

TEST(ParseKeyValues, FirstEqualsLaterWinsSortedByKey) {
    // "b=x=y" splits at its first equals sign into b and "x=y", "k=" keeps an empty value, and
    // "a=2" replaces the earlier "a=1".
    const std::vector<std::string> items = {"b=x=y", "a=1", "k=", "a=2"};
    const auto map = parse_key_values(items);
    EXPECT_EQ(map, (std::map<std::string, std::string>{{"a", "2"}, {"b", "x=y"}, {"k", ""}}));
    EXPECT_TRUE(parse_key_values({}).empty());
}

TEST(ParseKeyValues, RefusesItemsWithoutKeyAsUsageErrors) {
    struct Case {
        std::string item;
        std::string message;
    } cases[] = {
        {"=v", "expected KEY=VALUE, got \"=v\""},
        {"novalue", "expected KEY=VALUE, got \"novalue\""},
        {"say\"hi", "expected KEY=VALUE, got \"say\\\"hi\""},
        {"", "expected KEY=VALUE, got \"\""},
    };
    for (const auto& c : cases) {
        // The good item comes first, so the message has to quote the item at fault rather than the
        // start of the list.
        const std::vector<std::string> items = {"ok=1", c.item};
        EXPECT_EQ(failure([&] { parse_key_values(items); }), std::make_pair(c.message, true)) << c.item;
    }
}

TEST(ParseSelectorArg, ParsesOrGivesUsageError) {
    const auto selector = parse_selector_arg("env=prod,tier in (web,api)");
    EXPECT_EQ(selector.match_labels.at("env"), "prod");
    EXPECT_EQ(selector.match_expressions.size(), 1u);
    const auto [message, usage] = failure([] { parse_selector_arg("Env=prod"); });
    EXPECT_TRUE(usage);
    EXPECT_TRUE(message.starts_with("invalid selector: ")) << message;
    // The reason after the prefix is left open; it just may not be empty.
    EXPECT_GT(message.size(), std::string("invalid selector: ").size());
}

TEST(ReadFiles, TextAndJson) {
    const testing::TempHome home;
    const auto text = home.write_file("t.txt", "héllo\n");
    EXPECT_EQ(read_text_file(text), "héllo\n");
    const auto body = home.write_file("body.json", "{\"b\": [1, 2], \"a\": \"x\"}\n");
    EXPECT_EQ(read_json_file(body), json::parse(R"({"a":"x","b":[1,2]})"));
}

TEST(ReadFiles, FailuresNameThePathFirst) {
    const testing::TempHome home;
    const auto missing = home.path() / "missing.json";
    EXPECT_EQ(failure([&] { read_json_file(missing); }),
              std::make_pair(missing.string() + ": No such file or directory", false));
    EXPECT_EQ(failure([&] { read_text_file(home.path()); }),
              std::make_pair(home.path().string() + ": Is a directory", false));

    const auto two = home.write_file("two.json", "{}\n{}\n");
    const auto [two_message, two_usage] = failure([&] { read_json_file(two); });
    EXPECT_FALSE(two_usage);
    EXPECT_TRUE(two_message.starts_with(two.string() + ": trailing characters at line 2 column"))
        << two_message;

    // Invalid UTF-8 is an I/O failure, found before any JSON parsing.
    const auto bad = home.write_file("bad.json", "\"\xff\" trailing");
    EXPECT_EQ(failure([&] { read_json_file(bad); }),
              std::make_pair(bad.string() + ": stream did not contain valid UTF-8", false));

    // Root reads files whatever their mode, so the refusal can be seen only as another user.
    if (::geteuid() != 0) {
        const auto locked = home.write_file("locked.txt", "x");
        ::chmod(locked.c_str(), 0);
        EXPECT_EQ(failure([&] { read_text_file(locked); }),
                  std::make_pair(locked.string() + ": Permission denied", false));
    }
}

using cv::testing::StringWriter;

TEST(PrintOutcome, JsonOrMessage) {
    struct Case {
        OutputFormat format;
        json value;
        std::string out;
    } cases[] = {
        {OutputFormat::json, nullptr, "{\n  \"ok\": true\n}\n"},
        {OutputFormat::json, json{{"name", "z1"}}, "{\n  \"name\": \"z1\"\n}\n"},
        {OutputFormat::table, json{{"name", "z1"}}, "deleted zone z1\n"},
        {OutputFormat::table, nullptr, "deleted zone z1\n"},
    };
    for (const auto& c : cases) {
        // Declared before the context, so the string outlives the writer that fills it.
        std::string out;
        CommandContext ctx;
        ctx.out = std::make_unique<StringWriter>(out);
        ctx.output = c.format;
        print_outcome(ctx, c.value, "deleted zone z1");
        EXPECT_EQ(out, c.out);
    }
}

}  // namespace
}  // namespace cv::commands
