// Targets over what the user types and the server's time texts: the command line (one argument a
// line), parsed with only the group it names built and with the whole grammar, which must answer
// alike; the cut of a timestamp to whole seconds in UTC; and server text as a terminal is shown it.
#include <unicode/uchar.h>

#include <algorithm>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/cli/root.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/text.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

void command_line(Input data) {
    const std::string_view all = as_text(data);
    std::vector<std::string> args;
    for (std::size_t at = 0; at <= all.size() && !all.empty();) {
        const std::size_t nl = std::min(all.find('\n', at), all.size());
        args.emplace_back(all.substr(at, nl - at));
        at = nl + 1;
    }
    if (args.size() > 16) return;
    const commands::ParseOutcome lazy = commands::parse_command_line(args, "v");
    static const commands::CommandSpec whole = commands::build_cli_command();
    const commands::ParseOutcome full = commands::parse_with_grammar(whole, args, "v");
    require(lazy.text == full.text && lazy.status == full.status && lazy.to_stdout == full.to_stdout,
            "one group answers otherwise than the whole grammar", lazy.text + "\n---\n" + full.text);
    require(lazy.cli.has_value() == full.cli.has_value(), "one group parses otherwise");
    if (lazy.cli) {
        require(lazy.cli->matches.path == full.cli->matches.path &&
                    lazy.cli->matches.values == full.cli->matches.values,
                "one group matches otherwise");
    }
    require(lazy.cli.has_value() || lazy.status == 0 || lazy.text.starts_with("error: ") ||
                lazy.text.find("Usage: ") != std::string::npos,
            "a refusal without its error line", lazy.text);
}

void short_timestamp(Input data) {
    const std::string text(as_text(data));
    const std::string cut = commands::short_timestamp_text(text);
    if (cut == text) return;
    require(cut.size() == 20 && cut[10] == 'T' && cut.back() == 'Z', "a cut that is no timestamp", cut);
    require(commands::short_timestamp_text(cut) == cut, "a cut that is cut again", cut);
}

namespace {

// Whether `c` is a pictograph, or a mark or skin tone that stays on one.
bool pictograph(char32_t c) {
    return u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EXTENDED_PICTOGRAPHIC);
}
bool stays_on_pictograph(char32_t c) {
    const auto type = u_charType(static_cast<UChar32>(c));
    return type == U_NON_SPACING_MARK || type == U_ENCLOSING_MARK || type == U_COMBINING_SPACING_MARK ||
           u_hasBinaryProperty(static_cast<UChar32>(c), UCHAR_EMOJI_MODIFIER);
}

// The first byte of `text` that a terminal would act on or that hides or reorders text, or npos:
// controls, line and paragraph separators, format characters but the soft hyphen, the signs before
// numbers and a joiner between two emoji; on an 8-bit terminal, also every byte 0x80 to 0x9F.
std::size_t first_unsafe(std::string_view text, bool line_layout_passes, bool eight_bit = false) {
    bool after_pictograph = false;
    for (std::size_t i = 0; i < text.size();) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (line_layout_passes && (c == '\t' || c == '\n')) {
            ++i;
            continue;
        }
        if (line_layout_passes && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') {
            ++i;
            continue;
        }
        if (c < 0x20 || c == 0x7f) return i;
        if (eight_bit && c >= 0x80 && c <= 0x9f) return i;
        const std::size_t at = i;
        const char32_t code = next_code_point(text, i);
        if (code == 0xfffd && i == at + 1) {
            after_pictograph = false;
            continue;
        }
        const auto uc = static_cast<UChar32>(code);
        const auto type = u_charType(uc);
        if (type == U_CONTROL_CHAR || type == U_LINE_SEPARATOR || type == U_PARAGRAPH_SEPARATOR) return at;
        if (type == U_FORMAT_CHAR && code != 0xad &&
            !u_hasBinaryProperty(uc, UCHAR_PREPENDED_CONCATENATION_MARK)) {
            std::size_t next = i;
            if (code != 0x200d || !after_pictograph || next >= text.size() ||
                !pictograph(next_code_point(text, next)))
                return at;
            after_pictograph = false;
            continue;
        }
        if (pictograph(code)) {
            after_pictograph = true;
        } else if (!stays_on_pictograph(code)) {
            after_pictograph = false;
        }
    }
    return std::string_view::npos;
}

}  // namespace

// Any bytes as a cell and as running text: on a terminal nothing is left that a terminal acts on or
// that hides or reorders text; running text keeps only tab, line feed and CR LF; a cell's width is at
// least its escaped characters' count and at most twice its characters; a table of it has its lines.
void terminal_text(Input data) {
    const std::string_view text = as_text(data);
    const std::string cell = commands::cell_text(text, commands::CellForm::terminal);
    require(first_unsafe(cell, false) == std::string_view::npos, "an unsafe byte in a cell", cell);
    const std::string running = commands::terminal_safe_text(text);
    require(first_unsafe(running, true) == std::string_view::npos, "an unsafe byte in running text", running);
    require(commands::cell_text(text, commands::CellForm::bytes) == text, "a cell changed in a pipe");
    const std::size_t width = commands::cell_width(text, commands::CellForm::terminal);
    require(width <= 2 * cell.size(), "a cell wider than twice its bytes", cell);
    require(commands::cell_width(text, commands::CellForm::bytes) == code_point_count(text),
            "a pipe's width is not the character count");
    const std::string eight_bit_cell = commands::cell_text(text, commands::CellForm::eight_bit_terminal);
    require(first_unsafe(eight_bit_cell, false, true) == std::string_view::npos,
            "an unsafe byte in an 8-bit cell", eight_bit_cell);
    const std::string eight_bit_running =
        commands::terminal_safe_text(text, commands::TerminalCharset::eight_bit);
    require(first_unsafe(eight_bit_running, true, true) == std::string_view::npos,
            "an unsafe byte in 8-bit running text", eight_bit_running);
    const std::vector<commands::TableRow> rows = {{std::string(text), "x"}, {"y", std::string(text)}};
    const std::string table = commands::render_table({"A", "B"}, rows, commands::CellForm::terminal);
    require(std::count(table.begin(), table.end(), '\n') == 3, "a table row over several lines", table);
}

}  // namespace cv::fuzz
