#include "cv-commands/base/terminal.hpp"

#include "cv-core/text.hpp"

namespace cv::commands {

void write_output(const CommandContext& ctx, std::string_view text) {
    ctx.out->write_all(text);
}

void write_output_line(const CommandContext& ctx, std::string_view text) {
    ctx.out->write_all(text);
    ctx.out->write_all("\n");
}

void write_error_line(const CommandContext& ctx, std::string_view text) noexcept {
    if (!ctx.err) return;
    try {
        ctx.err->write_all(text);
    } catch (...) {
    }
    try {
        ctx.err->write_all("\n");
    } catch (...) {
    }
}

namespace {

// The code point of the control character at `text[i]`, with the bytes it takes; 0 bytes when there
// is none. C1 controls are U+0080 to U+009F, in UTF-8 the byte 0xC2 and a byte 0x80 to 0x9F.
struct ControlAt {
    unsigned code = 0;
    std::size_t bytes = 0;
};
inline ControlAt control_at(std::string_view text, std::size_t i) noexcept {
    const auto c = static_cast<unsigned char>(text[i]);
    if (c < 0x20 || c == 0x7f) return {c, 1};
    if (c == 0xc2 && i + 1 < text.size()) {
        const auto next = static_cast<unsigned char>(text[i + 1]);
        if (next >= 0x80 && next <= 0x9f) return {next, 2};
    }
    return {};
}

// Whether the line-laying control at `text[i]` passes as it is in running text: tab, line feed, and
// a carriage return right before a line feed.
inline bool lays_out_lines(std::string_view text, std::size_t i) noexcept {
    const char c = text[i];
    return c == '\t' || c == '\n' || (c == '\r' && i + 1 < text.size() && text[i + 1] == '\n');
}

// Appends `text` with its controls escaped; with `keep_line_layout`, the controls of
// `lays_out_lines` pass. Runs without a control are appended whole.
void append_escaped(std::string_view text, bool keep_line_layout, std::string& out) {
    static constexpr char kHex[] = "0123456789abcdef";
    std::size_t run = 0;
    for (std::size_t i = 0; i < text.size(); ++i) {
        const ControlAt control = control_at(text, i);
        if (control.bytes == 0 || (keep_line_layout && lays_out_lines(text, i))) continue;
        out.append(text.substr(run, i - run));
        const char escape[] = {'\\', 'x', kHex[control.code >> 4], kHex[control.code & 0xf]};
        out.append(escape, sizeof escape);
        i += control.bytes - 1;
        run = i + 1;
    }
    out.append(text.substr(run));
}

}  // namespace

void append_terminal_safe(std::string_view text, std::string& out) {
    append_escaped(text, /*keep_line_layout=*/true, out);
}

std::string terminal_safe_text(std::string_view text) {
    std::string out;
    out.reserve(text.size());
    append_terminal_safe(text, out);
    return out;
}

CellForm cell_form(const CommandContext& ctx) noexcept {
    return ctx.stdout_is_terminal ? CellForm::terminal : CellForm::bytes;
}

void append_cell(std::string_view cell, CellForm form, std::string& out) {
    if (form == CellForm::bytes) {
        out.append(cell);
    } else {
        append_escaped(cell, /*keep_line_layout=*/false, out);
    }
}

std::size_t cell_width(std::string_view cell, CellForm form) noexcept {
    if (form == CellForm::bytes) return code_point_count(cell);
    // One pass: every byte that begins a character counts one, and an escaped control shows as four
    // characters in place of its one.
    std::size_t n = 0;
    for (std::size_t i = 0; i < cell.size(); ++i) {
        const auto c = static_cast<unsigned char>(cell[i]);
        if ((c & 0xC0) != 0x80) ++n;
        if (c < 0x20 || c == 0x7f || (c == 0xc2 && control_at(cell, i).bytes == 2)) n += 3;
    }
    return n;
}

}  // namespace cv::commands
