// What a terminal is given of a text and how many columns it takes there: format characters that
// draw nothing are escaped, emoji sequences are measured as the one picture a terminal draws, and a
// terminal that takes one byte per character never gets a byte from 0x80 to 0x9F.
#include "cv-commands/base/terminal.hpp"

#include <gtest/gtest.h>

#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "cv-core/text.hpp"

namespace cv::commands {
namespace {

std::string utf8(char32_t c) {
    std::string out;
    append_utf8(out, c);
    return out;
}

TEST(TerminalEscapes, FormatCharactersThatDrawNothingAreShown) {
    const std::pair<std::string, std::string> cases[] = {
        // Tag characters spelling "prod" after a name.
        {"web-01\U000E0070\U000E0072\U000E006F\U000E0064",
         "web-01\\U000e0070\\U000e0072\\U000e006f\\U000e0064"},
        {"\U000E0001x\U000E007F", "\\U000e0001x\\U000e007f"},
        // The invisible operators, the deprecated format characters, the Mongolian vowel separator and
        // the interlinear annotation marks.
        {"a\u2061\u2062\u2063\u2064b", "a\\u2061\\u2062\\u2063\\u2064b"},
        {"\u206a\u206b\u206c\u206d\u206e\u206f", "\\u206a\\u206b\\u206c\\u206d\\u206e\\u206f"},
        {"x\u180ey", "x\\u180ey"},
        {"\ufff9a\ufffab\ufffb", "\\ufff9a\\ufffab\\ufffb"},
        {"\U0001BCA0\U0001D173\U00013430", "\\U0001bca0\\U0001d173\\U00013430"},
        // Format characters that draw something pass: the soft hyphen, the signs before numbers.
        {"co\u00adop \u0600\u0661 \u06dd", "co\u00adop \u0600\u0661 \u06dd"},
        // The zero-width joiner joins emoji (past skin tones and the presentation selector) and
        // nothing else.
        {"\U0001F468\u200d\U0001F469\u200d\U0001F467", "\U0001F468\u200d\U0001F469\u200d\U0001F467"},
        {"\U0001F3F3\ufe0f\u200d\U0001F308", "\U0001F3F3\ufe0f\u200d\U0001F308"},
        {"\U0001F468\U0001F3FD\u200d\U0001F469", "\U0001F468\U0001F3FD\u200d\U0001F469"},
        {"a\u200db", "a\\u200db"},
        {"\U0001F468\u200da", "\U0001F468\\u200da"},
        {"a\u200d\U0001F469", "a\\u200d\U0001F469"},
        {"\U0001F468\u200d", "\U0001F468\\u200d"},
        {"\U0001F468\u200d\u200d\U0001F469", "\U0001F468\\u200d\\u200d\U0001F469"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(terminal_safe_text(text), shown) << text;
        EXPECT_EQ(cell_text(text, CellForm::terminal), shown) << text;
        EXPECT_EQ(cell_text(text, CellForm::bytes), text) << text;
    }
}

// A joiner at the start of a text joins the emoji that ended the text before it.
TEST(TerminalEscapes, AJoinerLooksAtWhatCameBefore) {
    std::string out;
    append_terminal_safe("\u200d\U0001F469", out, TerminalCharset::utf8, "x\U0001F468\U0001F3FD");
    EXPECT_EQ(out, "\u200d\U0001F469");
    out.clear();
    append_terminal_safe("\u200d\U0001F469", out, TerminalCharset::utf8, "x");
    EXPECT_EQ(out, "\\u200d\U0001F469");
}

// On a terminal that takes one byte per character, every character whose UTF-8 form holds a byte
// from 0x80 to 0x9F is escaped (U+021B is 0xC8 0x9B: CSI there), and such a byte on its own too.
TEST(TerminalEscapes, EightBitTerminalsNeverGetAC1Byte) {
    const std::pair<std::string, std::string> cases[] = {
        {"\u021b \u025d \u021c", "\\u021b \\u025d \\u021c"},
        {"caf\u00e9 \u4e2d", "caf\u00e9 \u4e2d"},  // 0xC3 0xA9, 0xE4 0xB8 0xAD: no such byte
        {"\U0001F642", "\\U0001f642"},
        {"a\x9b"
         "b\xc8",
         "a\\x9bb\xc8"},
        {"\u2014", "\\u2014"},  // 0xE2 0x80 0x94
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(terminal_safe_text(text, TerminalCharset::eight_bit), shown) << text;
        EXPECT_EQ(cell_text(text, CellForm::eight_bit_terminal), shown) << text;
    }
    EXPECT_EQ(cell_width("\u021b x", CellForm::eight_bit_terminal), 8u);
    // A UTF-8 terminal shows them as they are.
    EXPECT_EQ(terminal_safe_text("\u021b \u025d \u021c"), "\u021b \u025d \u021c");
}

TEST(TerminalEscapes, LocaleCharacterSets) {
    const std::pair<std::string_view, TerminalCharset> cases[] = {
        {"en_US.UTF-8", TerminalCharset::utf8},
        {"C.utf8", TerminalCharset::utf8},
        {"de_DE.utf-8@euro", TerminalCharset::utf8},
        {"en_US.ISO-8859-1", TerminalCharset::eight_bit},
        {"ro_RO.ISO-8859-2", TerminalCharset::eight_bit},
        {"C", TerminalCharset::eight_bit},
        {"POSIX", TerminalCharset::eight_bit},
        {"", TerminalCharset::eight_bit},
        {"en_US", TerminalCharset::eight_bit},
        {"ja_JP.eucJP", TerminalCharset::eight_bit},
    };
    for (const auto& [locale, charset] : cases)
        EXPECT_EQ(terminal_charset_of_locale(locale), charset) << locale;
}

// Over every character: the quick test never passes one that is escaped, and a writer holds back
// every first part of one.
TEST(TerminalEscapes, TheQuickTestsKnowEveryEscapedCharacter) {
    for (const TerminalCharset charset : {TerminalCharset::utf8, TerminalCharset::eight_bit}) {
        std::size_t escaped = 0;
        for (char32_t c = 0x80; c <= 0x10ffff; ++c) {
            if (c >= 0xd800 && c <= 0xdfff) continue;
            const std::string text = utf8(c);
            if (terminal_safe_text(text, charset) == text) continue;
            ++escaped;
            ASSERT_FALSE(terminal_safe_as_is(text, charset)) << std::hex << static_cast<unsigned>(c);
            for (std::size_t cut = 1; cut < text.size(); ++cut)
                ASSERT_EQ(unfinished_escape_bytes(text.substr(0, cut), charset), cut)
                    << std::hex << static_cast<unsigned>(c);
        }
        EXPECT_GT(escaped, 150u);
    }
}

struct WidthCase {
    std::string cell;
    std::size_t columns;
};

// Character clusters as terminals draw them today.
const std::vector<WidthCase>& width_cases() {
    static const std::vector<WidthCase> cases = {
        {"\U0001F1EB\U0001F1F7", 2},                        // a flag
        {"\U0001F1EB\U0001F1F7\U0001F1E9\U0001F1EA", 4},    // two flags
        {"\U0001F1EB", 2},                                  // a lone regional indicator
        {"\U0001F44D\U0001F3FD", 2},                        // an emoji with a skin tone
        {"a\U0001F3FD", 3},                                 // a skin tone after a letter
        {"\U0001F468\u200d\U0001F469\u200d\U0001F467", 2},  // a family
        {"\U0001F468\U0001F3FD\u200d\U0001F469", 2},
        {"\U0001F3F3\ufe0f\u200d\U0001F308", 2},  // the rainbow flag
        {"1\ufe0f\u20e3", 2},                     // a keycap
        {"#\u20e3", 1},
        {"\u2764\ufe0f", 2},  // an emoji made a picture
        {"\u2764", 1},
        {"\u00a9\ufe0f", 2},
        {"A\ufe0f", 1},  // no emoji: the selector changes nothing
        {"\U0001F44D\ufe0e", 2},
        {"\u4e2d\ufe0f", 2},
        {"\u540d\u524d", 4},
        {"e\u0301\u20dd", 1},
        {"\u1100\u1161\u11a8", 2},
        {"\u0915\u094d\u0937\u093f", 2},  // a spacing mark draws on its letter
        {"co\u00adop", 5},
        {"web-01 \U0001F680 ok", 12},
    };
    return cases;
}

TEST(TerminalWidth, ClustersTakeTheColumnsTerminalsGiveThem) {
    for (const WidthCase& c : width_cases()) {
        EXPECT_EQ(cell_width(c.cell, CellForm::terminal), c.columns) << c.cell;
        EXPECT_EQ(cell_text(c.cell, CellForm::terminal), c.cell) << c.cell;  // nothing escaped
    }
    // Escapes count their characters.
    EXPECT_EQ(cell_width("web\U000E0070", CellForm::terminal), 13u);
    EXPECT_EQ(cell_width("a\u200db", CellForm::terminal), 8u);
}

// The same widths as python's wcwidth, where it is installed.
TEST(TerminalWidth, AgreesWithPythonsWcwidth) {
    if (std::system("python3 -c 'import wcwidth' 2>/dev/null") != 0)
        GTEST_SKIP() << "python3 wcwidth not installed";
    const auto dir = std::filesystem::temp_directory_path();
    const auto input = dir / ("cv-wcwidth-" + std::to_string(::getpid()) + ".txt");
    {
        std::ofstream out(input, std::ios::binary);
        for (const WidthCase& c : width_cases()) out << c.cell << '\n';
    }
    const std::string command =
        "python3 -c 'import sys, wcwidth\n"
        "for line in open(sys.argv[1], encoding=\"utf-8\"):\n"
        "    print(wcwidth.wcswidth(line.rstrip(\"\\n\")))' " +
        input.string();
    FILE* pipe = ::popen(command.c_str(), "r");
    ASSERT_NE(pipe, nullptr);
    std::vector<long> widths;
    char line[64];
    while (std::fgets(line, sizeof line, pipe) != nullptr) widths.push_back(std::strtol(line, nullptr, 10));
    ::pclose(pipe);
    std::filesystem::remove(input);
    ASSERT_EQ(widths.size(), width_cases().size());
    for (std::size_t i = 0; i < widths.size(); ++i)
        EXPECT_EQ(static_cast<long>(cell_width(width_cases()[i].cell, CellForm::terminal)), widths[i])
            << width_cases()[i].cell;
}

}  // namespace
}  // namespace cv::commands
