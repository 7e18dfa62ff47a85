/*
 * Tables of inputs and expected results pin the rules for single field values: hosts, language
 * tags, time zones, file names, versions, wildcards, URLs and evidence modes. The tests share no
 * state, so each can run alone and in any order. Lookups are checked by the value they return,
 * while refusals that throw are checked by the whole text of the cv::Error, so rewording a message
 * breaks a row here.
 */
#include "cv-spec/rules/field_rules.hpp"

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv-core/error.hpp"

namespace cv::spec {
namespace {

using ::testing::StrEq;
using ::testing::ThrowsMessage;

// Patterns and host are compared after trimming blanks, dropping trailing dots and ignoring case.
// A leading "*." needs at least one label in front, so "example.com" and "badexample.com" both
// miss "*.example.com". The pattern "*." loses its dot and becomes a bare "*", which matches only
// the host "*". Blank patterns are skipped, and an empty host never matches, not even an empty
// pattern.
TEST(HostAllowList, Cases) {
    const struct {
        std::vector<std::string> patterns;
        std::string host;
        bool expected;
    } cases[] = {
        {{"*.example.com"}, "a.example.com", true},
        {{"*.example.com"}, "a.b.example.com", true},
        {{"*.example.com"}, "example.com", false},
        {{"*.example.com"}, "badexample.com", false},
        {{"example.com"}, "example.com", true},
        {{"example.com"}, "a.example.com", false},
        {{" Example.COM. "}, "example.com", true},
        {{"example.com"}, " EXAMPLE.com.. ", true},
        {{"*.Example.com."}, "WWW.example.COM", true},
        {{"*."}, "*", true},
        {{"*."}, "a", false},
        {{"", "  ", "b.com"}, "b.com", true},
        {{"*"}, "a", false},
        {{"*", "a"}, "a", true},
        {{"a.com"}, "", false},
        {{""}, "", false},
        {{"..."}, "", false},
        {{}, "a.com", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.host);
        EXPECT_EQ(host_in_allow_list(c.patterns, c.host), c.expected);
    }
}

TEST(LanguageTag, Cases) {
    // The first part is letters only and four letters are refused, so "Latn" fails while "abcde"
    // passes. Later parts may hold digits and run from 1 to 8 characters, and an empty part fails
    // wherever it stands.
    const std::pair<std::string, bool> cases[] = {
        {"en", true},         {"de-DE", true},        {"zh-Hant-TW", true},    {"sgn-BE-FR", true},
        {"abcde", true},      {"en-1", true},         {"en-12345678", true},   {"e", false},
        {"Latn", false},      {"e1", false},          {"en-123456789", false}, {"en_US", false},
        {"", false},          {"en-", false},         {"-en", false},          {"en--US", false},
        {"abcdefghi", false}, {"en-\xC3\xA9", false},
    };
    for (const auto& [tag, ok] : cases) EXPECT_EQ(is_valid_language_tag(tag), ok) << tag;
    // 35 bytes pass, 36 fail.
    EXPECT_TRUE(is_valid_language_tag("abcdefgh-abcdefgh-abcdefgh-abcdefgh"));
    EXPECT_FALSE(is_valid_language_tag("abcdefgh-abcdefgh-abcdefgh-abcdefgh-"));
    // 37 bytes with every part well formed, so only the length can refuse it. The row above also
    // ends in an empty part.
    EXPECT_FALSE(is_valid_language_tag("abcdefgh-abcdefgh-abcdefgh-abcdefgh-a"));
}

TEST(TimeZone, Cases) {
    EXPECT_TRUE(is_known_time_zone("UTC"));
    EXPECT_TRUE(is_known_time_zone("Europe/Berlin"));
    EXPECT_TRUE(is_known_time_zone("America/Argentina/Buenos_Aires"));
    EXPECT_FALSE(is_known_time_zone(""));
    EXPECT_FALSE(is_known_time_zone("/etc/passwd"));
    // "UTC" passes without the slash, so the leading slash alone is what refuses it.
    EXPECT_FALSE(is_known_time_zone("/UTC"));
    // A ".." step is refused even where following it would lead to an accepted name.
    EXPECT_FALSE(is_known_time_zone("Europe/../UTC"));
    EXPECT_FALSE(is_known_time_zone(".."));
    EXPECT_FALSE(is_known_time_zone("Mars/Olympus_Mons"));
    // A group of zones in the tz database, not a zone itself.
    EXPECT_FALSE(is_known_time_zone("Europe"));
}

TEST(FileName, Checks) {
    // 124 letters and the 4 characters of ".csv" make exactly 128, the upper limit.
    const std::string max = std::string(124, 'a') + ".csv";
    EXPECT_NO_THROW(check_file_name(max));
    EXPECT_NO_THROW(check_file_name("orders 2024.csv"));
    // The literal is split because a hex escape takes every hex digit after it: unsplit, the "be"
    // of "bersicht" would be read as part of \xBC.
    EXPECT_NO_THROW(
        check_file_name("\xC3\xBC"
                        "bersicht.txt"));
    EXPECT_NO_THROW(check_file_name(std::string(60, '\xC3') + "x.c"));  // invalid bytes count one each
    const std::string too_long = "a" + max;
    // The first failing rule decides the message: an empty name also lacks an extension, but its
    // length is reported, and "a|b*.txt" names only the '|'. Quotes, backslashes and control
    // characters are escaped in both the quoted name and the named character; the two bytes C2 85
    // count as one character, U+0085.
    const std::pair<std::string, std::string> cases[] = {
        {"", "file name \"\" is not 1 to 128 characters"},
        {too_long, "file name \"" + too_long + "\" is not 1 to 128 characters"},
        {"a\tb.txt", "file name \"a\\tb.txt\" has '\\t', which a file name cannot have"},
        {"c:x.txt", "file name \"c:x.txt\" has ':', which a file name cannot have"},
        {"a/b.txt", "file name \"a/b.txt\" has '/', which a file name cannot have"},
        {"a\\b.txt", "file name \"a\\\\b.txt\" has '\\\\', which a file name cannot have"},
        {"a\"b.txt", "file name \"a\\\"b.txt\" has '\"', which a file name cannot have"},
        {"a|b*.txt", "file name \"a|b*.txt\" has '|', which a file name cannot have"},
        {"a\xC2\x85.txt", "file name \"a\\u{85}.txt\" has '\\u{85}', which a file name cannot have"},
        {".env", "file name \".env\" starts or ends with a dot or space"},
        {"a.txt ", "file name \"a.txt \" starts or ends with a dot or space"},
        {"a.", "file name \"a.\" starts or ends with a dot or space"},
        {"README", "file name \"README\" has no extension (orders.csv, logo.png)"},
    };
    for (const auto& [name, message] : cases) {
        SCOPED_TRACE(name);
        // The init capture makes a plain reference out of the structured binding, which some
        // compilers do not let a lambda capture by name.
        EXPECT_THAT([&name = name] { check_file_name(name); }, ThrowsMessage<cv::Error>(StrEq(message)));
    }
    // 128 characters of two bytes each pass.
    std::string wide;
    for (int i = 0; i < 124; ++i) wide += "\xC3\xA9";
    EXPECT_NO_THROW(check_file_name(wide + ".csv"));
    // 125 wide characters and ".csv" make 129. The name above passes with 252 bytes, so the limit
    // counts characters, not bytes.
    EXPECT_THROW(check_file_name(wide + "\xC3\xA9.csv"), cv::Error);
}

TEST(CompleteVersion, Cases) {
    // Blanks around the text and leading "v"s are dropped, then missing numbers become 0 in front
    // of any pre-release or build part: "1-rc.1+b" splits into "1" and "-rc.1+b" and gives
    // "1.0.0-rc.1+b". A capital "V", a leading zero, a fourth number or an empty part gives no
    // version.
    const std::pair<std::string, std::string> cases[] = {
        {"1.2.3", "1.2.3"},
        {"v1.2.3", "1.2.3"},
        {"vv1.2.3", "1.2.3"},
        {" v1.2.3\t", "1.2.3"},
        {"1.2", "1.2.0"},
        {"1", "1.0.0"},
        {"1.2-rc.1", "1.2.0-rc.1"},
        {"1.2+b5", "1.2.0+b5"},
        {"1-rc.1+b", "1.0.0-rc.1+b"},
        {"9.5.6-rc.1", "9.5.6-rc.1"},
        {"01.2", ""},
        {"1.2.3.4", ""},
        {"V1.2.3", ""},
        {"", ""},
        {"v", ""},
        {"1.x", ""},
        {"1.2-", ""},
        {"1..2", ""},
    };
    for (const auto& [text, want] : cases) {
        SCOPED_TRACE(text);
        const auto v = complete_version(text);
        // No version is shown as empty text, so refusals and results fit in one table.
        EXPECT_EQ(v ? core::version_text(*v) : std::string(), want);
    }
}

// A "*" stands for any run, even an empty one, and the pattern must cover the whole text with no
// character used twice. In "abb" the middle "bb" of "a*bb*b" takes both letters and leaves none
// for the last "b"; "abbb" has one to spare.
TEST(WildcardMatch, Cases) {
    const struct {
        std::string pattern;
        std::string text;
        bool expected;
    } cases[] = {
        {"*", "", true},          {"*", "anything", true},  {"a*b", "ab", true},     {"a*b", "axxb", true},
        {"a*b", "a", false},      {"a*b", "ba", false},     {"a*a", "a", false},     {"a**b", "axb", true},
        {"a**b", "ab", true},     {"abc", "abc", true},     {"abc", "abcd", false},  {"Abc", "abc", false},
        {"a*b*c", "abc", true},   {"a*b*c", "aXbXc", true}, {"a*b*c", "acb", false}, {"*b*", "abc", true},
        {"a*bb*b", "abbb", true}, {"a*bb*b", "abb", false}, {"", "", true},          {"", "a", false},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.pattern + " on " + c.text);
        EXPECT_EQ(wildcard_match(c.pattern, c.text), c.expected);
    }
}

TEST(UrlHost, Cases) {
    // Without "://" the text comes back unchanged, port and path included. Otherwise the host lies
    // between the first "://" and the next "/", "?" or "#", after the last "@", without port or
    // brackets and with its case kept.
    const std::pair<std::string, std::string> cases[] = {
        {"example.com:8080/path", "example.com:8080/path"},
        {"https://user:pw@Example.com:8443/x?y#z", "Example.com"},
        {"https://a@b@host/x", "host"},
        {"http://[::1]:8080/", "::1"},
        {"http://[::1", "::1"},
        {"https:///path", ""},
        {"https://", ""},
        {"https://host?q=1", "host"},
        {"https://host#frag", "host"},
        {"ftp://h.example/a://b", "h.example"},
    };
    for (const auto& [text, host] : cases) EXPECT_EQ(url_host(text), host) << text;
}

TEST(EvidenceMode, Names) {
    EXPECT_EQ(evidence_mode_from_str("off"), EvidenceMode::Off);
    EXPECT_EQ(evidence_mode_from_str("failure"), EvidenceMode::Failure);
    EXPECT_EQ(evidence_mode_from_str("trace"), EvidenceMode::Trace);
    EXPECT_EQ(evidence_mode_from_str("always"), EvidenceMode::Always);
    // Each name must read back as its own mode, so the two directions cannot drift apart.
    for (const EvidenceMode m :
         {EvidenceMode::Off, EvidenceMode::Failure, EvidenceMode::Trace, EvidenceMode::Always}) {
        EXPECT_EQ(evidence_mode_from_str(evidence_mode_name(m)), m);
    }
    EXPECT_THAT([] { evidence_mode_from_str("Trace"); },
                ThrowsMessage<cv::Error>(
                    StrEq("evidence \"Trace\" is not \"off\", \"failure\", \"trace\" or \"always\"")));
    EXPECT_THAT([] { evidence_mode_from_str(" trace"); },
                ThrowsMessage<cv::Error>(
                    StrEq("evidence \" trace\" is not \"off\", \"failure\", \"trace\" or \"always\"")));
}

}  // namespace
}  // namespace cv::spec
