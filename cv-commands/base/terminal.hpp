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
// retitle the window, write the clipboard or rub out lines, so every control character (C0, DEL and
// C1 in its UTF-8 form) is shown in one form: "\x" and the two hexadecimal digits of its code point
// ("\x1b", "\x0d", "\x9b"). Everything else is kept byte for byte.
//
// `terminal_safe_text` keeps what lays out lines: tab, line feed, and a carriage return right before
// a line feed (the line end of Windows files). A lone carriage return is escaped.
std::string terminal_safe_text(std::string_view text);
// Appends `text` as `terminal_safe_text` shows it.
void append_terminal_safe(std::string_view text, std::string& out);

// How table cells are printed: as their bytes (into a pipe or a file), or terminal-safe on a terminal,
// where tab, line feed and carriage return are escaped too, so that every cell keeps to its line and
// its column. Column widths count the characters of each cell as printed.
enum class CellForm { bytes, terminal };
// The form of the cells of tables written to the context's standard output.
CellForm cell_form(const CommandContext& ctx) noexcept;
// Appends `cell` as it is printed in `form`.
void append_cell(std::string_view cell, CellForm form, std::string& out);
// The characters (Unicode scalar values) of `cell` as it is printed in `form`.
std::size_t cell_width(std::string_view cell, CellForm form) noexcept;

}  // namespace cv::commands
