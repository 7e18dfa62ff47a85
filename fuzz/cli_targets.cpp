// Targets over what the user types and the server's time texts: the command line (one argument a
// line), parsed with only the group it names built and with the whole grammar, which must answer
// alike; the cut of a timestamp to whole seconds in UTC; and server text as a terminal is shown it.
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

// The first byte of `text` that a terminal would act on or that hides or reorders text, or npos.
std::size_t first_unsafe(std::string_view text, bool line_layout_passes) {
    for (std::size_t i = 0; i < text.size(); ++i) {
        const auto c = static_cast<unsigned char>(text[i]);
        if (line_layout_passes && (c == '\t' || c == '\n')) continue;
        if (line_layout_passes && c == '\r' && i + 1 < text.size() && text[i + 1] == '\n') continue;
        if (c < 0x20 || c == 0x7f) return i;
        const std::string_view rest = text.substr(i);
        if (c == 0xc2 && rest.size() >= 2 && static_cast<unsigned char>(rest[1]) <= 0x9f &&
            static_cast<unsigned char>(rest[1]) >= 0x80)
            return i;
        for (const std::string_view hiding :
             {"\u061c", "\u200b", "\u200c", "\u200d", "\u200e", "\u200f", "\u2028", "\u2029", "\u202a",
              "\u202b", "\u202c", "\u202d", "\u202e", "\u2060", "\u2066", "\u2067", "\u2068", "\u2069",
              "\ufeff"}) {
            if (rest.starts_with(hiding)) return i;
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
    const std::vector<commands::TableRow> rows = {{std::string(text), "x"}, {"y", std::string(text)}};
    const std::string table = commands::render_table({"A", "B"}, rows, commands::CellForm::terminal);
    require(std::count(table.begin(), table.end(), '\n') == 3, "a table row over several lines", table);
}

}  // namespace cv::fuzz
