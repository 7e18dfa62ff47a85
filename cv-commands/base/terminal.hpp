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
// around them or hide themselves, so a line reads as something it is not. Each is shown in one
// visible form: every control character (C0, DEL and C1 in its UTF-8 form) as "\x" and the two
// hexadecimal digits of its code point ("\x1b", "\x0d", "\x9b"); the bidirectional controls
// (U+202A to U+202E, U+2066 to U+2069, U+200E, U+200F, U+061C), the zero-width characters (U+200B to
// U+200D, U+2060, U+FEFF) and the line and paragraph separators (U+2028, U+2029) as "\u" and four
// ("\u202e"). Everything else, right-to-left letters too, is kept byte for byte.
//
// `terminal_safe_text` keeps what lays out lines: tab, line feed, and a carriage return right before
// a line feed (the line end of Windows files). A lone carriage return is escaped.
std::string terminal_safe_text(std::string_view text);
// Appends `text` as `terminal_safe_text` shows it.
void append_terminal_safe(std::string_view text, std::string& out);
// Whether `terminal_safe_text` certainly gives `text` back unchanged (a quick test of its bytes: it
// may say no to a text that would pass).
bool terminal_safe_as_is(std::string_view text) noexcept;
// The number of bytes at the end of `text` (0 to 2) that may begin something `terminal_safe_text`
// escapes but stop before it is whole: a carriage return, or the first bytes of an escaped
// character. A writer that gets its text in pieces holds them back for the next piece.
std::size_t unfinished_escape_bytes(std::string_view text) noexcept;

// How server text is printed in tables and label blocks: as its bytes (into a pipe or a file), or
// terminal-safe on a terminal, where tab, line feed and carriage return are escaped too, so that
// every cell and every entry keeps to its line and its column.
enum class CellForm { bytes, terminal };
// The form of the cells of tables written to the context's standard output.
CellForm cell_form(const CommandContext& ctx) noexcept;
// The form of server text in lines written to the context's standard error.
CellForm error_cell_form(const CommandContext& ctx) noexcept;
// Appends `cell` as it is printed in `form`.
void append_cell(std::string_view cell, CellForm form, std::string& out);
// `cell` as it is printed in `form`.
std::string cell_text(std::string_view cell, CellForm form);
// The width of `cell` as it is printed in `form`, which every column and label padding counts: in
// bytes form its characters (Unicode scalar values); on a terminal the columns it takes there, an
// escape as its characters, East Asian wide and full-width characters and emoji shown as pictures
// as two, combining marks and other zero-width format characters as none.
std::size_t cell_width(std::string_view cell, CellForm form) noexcept;

}  // namespace cv::commands
