// The lines a command writes, and how text reaches a terminal.
#pragma once

#include <cstddef>
#include <string>
#include <string_view>

#include "cv-commands/base/context.hpp"

namespace cv::commands {

// Writes `text` to the context's standard output, unchanged. Write failures are thrown.
void write_output(const CommandContext& ctx, std::string_view text);
// Writes `text` and one line feed to standard output. Write failures are thrown.
void write_output_line(const CommandContext& ctx, std::string_view text);
// Writes `text` and one line feed to standard error; failures are ignored.
void write_error_line(const CommandContext& ctx, std::string_view text) noexcept;

// How text reaches a terminal. The text of servers, agents and files can hold control sequences that
// retitle the window, write the clipboard or rub out lines, and characters that reorder the text
// around them or draw nothing, so a line reads as something it is not. Each is shown in one visible
// form: every control character (C0, DEL and C1 in its UTF-8 form) as "\x" and the two hexadecimal
// digits of its code point ("\x1b", "\x0d", "\x9b"); every format character that draws nothing
// (Unicode's general category Cf: the bidirectional controls, the zero-width characters, the
// invisible operators U+2061 to U+2064, U+180E, the interlinear annotation marks U+FFF9 to U+FFFB,
// the tag characters U+E0001 to U+E007F, ...) and the line and paragraph separators as "\u" and four
// digits ("\u202e"), or "\U" and eight above U+FFFF ("\U000e0070"). Format characters that draw
// something pass: the soft hyphen and the signs that stand before numbers (U+0600 to U+0605, ...).
// The zero-width joiner passes between two emoji (a family, a flag with a rainbow), where it joins
// them into one picture. Everything else, right-to-left letters too, is kept byte for byte.
//
// A terminal that takes one byte per character (`TerminalCharset::eight_bit`) would also obey the
// bytes 0x80 to 0x9F inside UTF-8 characters (U+021B is 0xC8 0x9B, and 0x9B opens a control
// sequence there): every character whose UTF-8 form holds such a byte is escaped as above, and such
// a byte outside a character as "\x" and its two digits.
//
// `terminal_safe_text` keeps what lays out lines: tab, line feed, and a carriage return right before
// a line feed (the line end of Windows files). A lone carriage return is escaped.
std::string terminal_safe_text(std::string_view text, TerminalCharset charset = TerminalCharset::utf8);
// Appends `text` as `terminal_safe_text` shows it. `before` is what the same terminal was given just
// before `text` (its last characters are enough): a joiner at the start of `text` passes when it
// joins an emoji there to one in `text`.
void append_terminal_safe(std::string_view text, std::string& out,
                          TerminalCharset charset = TerminalCharset::utf8, std::string_view before = {});
// Whether `terminal_safe_text` certainly gives `text` back unchanged (a quick test of its bytes: it
// may say no to a text that would pass).
bool terminal_safe_as_is(std::string_view text, TerminalCharset charset = TerminalCharset::utf8) noexcept;
// The number of bytes at the end of `text` (0 to 6) whose form is not settled until more comes: a
// carriage return, the first bytes of a character that may be escaped, a zero-width joiner (which
// passes only before an emoji) with the first bytes of what follows it. A writer that gets its text
// in pieces holds them back for the next piece.
std::size_t unfinished_escape_bytes(std::string_view text,
                                    TerminalCharset charset = TerminalCharset::utf8) noexcept;
// The character set of a terminal whose locale is `locale`, the value of the first of LC_ALL,
// LC_CTYPE and LANG that is set and not empty ("" when none is): UTF-8 when its character set, after
// the ".", is UTF-8 (as "en_US.UTF-8", "C.utf8"); one byte per character for any other, the C
// locale of no variable among them.
TerminalCharset terminal_charset_of_locale(std::string_view locale) noexcept;

// How server text is printed in tables and label blocks: as its bytes (into a pipe or a file), or
// terminal-safe on a terminal (one that takes UTF-8, or one that takes a byte per character), where
// tab, line feed and carriage return are escaped too, so that every cell and every entry keeps to
// its line and its column.
enum class CellForm { bytes, terminal, eight_bit_terminal };
// The form of the cells of tables written to the context's standard output.
CellForm cell_form(const CommandContext& ctx) noexcept;
// The form of server text in lines written to the context's standard error.
CellForm error_cell_form(const CommandContext& ctx) noexcept;
// The cell form of a stream that is a terminal or not, for a terminal taking `charset`.
CellForm cell_form_for(bool is_terminal, TerminalCharset charset) noexcept;
// The arrow of the program's own text between two revisions or versions ("r7 → r8"): "→", or "->"
// on a terminal whose locale is not UTF-8 (the C or POSIX locale of a container), where the arrow
// would show only escaped. Known text needs no escape, unlike the text of servers around it.
std::string_view arrow_text(CellForm form) noexcept;
// Appends `cell` as it is printed in `form`.
void append_cell(std::string_view cell, CellForm form, std::string& out);
// `cell` as it is printed in `form`.
std::string cell_text(std::string_view cell, CellForm form);
// The width of `cell` as it is printed in `form`, which every column and label padding counts: in
// bytes form its characters (Unicode scalar values); on a terminal the columns it takes there, an
// escape as its characters and every other character cluster as today's terminals draw it: East
// Asian wide and full-width characters and emoji shown as pictures two, combining marks none; a flag
// (two regional indicators), an emoji with a skin tone, emoji joined by zero-width joiners, a keycap
// and an emoji made a picture by U+FE0F two in all.
std::size_t cell_width(std::string_view cell, CellForm form) noexcept;

}  // namespace cv::commands
