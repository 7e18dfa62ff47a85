#include "cv-commands/output/print.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>

#include <limits>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-core/error.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

// A writer that keeps what it is given, and counts the writes; it can be told to fail.
using cv::testing::StringWriter;

struct Captured {
    std::string out, err;
    int out_writes = 0;
    CommandContext ctx;
    explicit Captured(bool fail_out = false, bool fail_err = false) {
        ctx.out = std::make_unique<StringWriter>(out, &out_writes, fail_out);
        ctx.err = std::make_unique<StringWriter>(err, nullptr, fail_err);
    }
};

TEST(OutputWrite, LinesAndRawText) {
    Captured c;
    write_output(c.ctx, "a");
    write_output_line(c.ctx, "b");
    write_error_line(c.ctx, "oops");
    EXPECT_EQ(c.out, "ab\n");
    EXPECT_EQ(c.err, "oops\n");
}

TEST(OutputWrite, OutputFailureIsThrownErrorFailureIsIgnored) {
    Captured c(true, true);
    EXPECT_THROW(write_output(c.ctx, "a"), Error);
    EXPECT_THROW(write_output_line(c.ctx, "a"), Error);
    EXPECT_NO_THROW(write_error_line(c.ctx, "a"));
}

TEST(PrintJson, PrettySortedOneWrite) {
    Captured c;
    print_json_response(c.ctx, json::parse(R"({"b":[1,{"y":null,"x":true}],"a":{},"c":[]})"));
    EXPECT_EQ(
        c.out,
        "{\n  \"a\": {},\n  \"b\": [\n    1,\n    {\n      \"x\": true,\n      \"y\": null\n    }\n  ],\n"
        "  \"c\": []\n}\n");
    EXPECT_EQ(c.out_writes, 1);
}

TEST(PrintJson, EmptiesAndInvalidUtf8) {
    EXPECT_EQ(json_pretty_text(json::object()), "{}\n");
    EXPECT_EQ(json_pretty_text(json::array()), "[]\n");
    EXPECT_EQ(json_pretty_text(json(std::string("a\xff"))), "\"a\xEF\xBF\xBD\"\n");
}

// The library's own pretty text of a value, the form the output must keep byte for byte.
std::string library_pretty(const json& value) {
    return value.dump(2, ' ', false, json::error_handler_t::replace) + "\n";
}

TEST(PrintJson, SameBytesAsTheLibrary) {
    const json nested = json::parse(R"({"z":[[],[{}],[[1]]],"a":{"b":{"c":[null,false]}}})");
    const std::vector<json> cases = {
        nullptr,
        true,
        json(-9223372036854775807LL - 1),
        json(18446744073709551615ULL),
        json(0),
        json(-0.0),
        json(1.5e300),
        json(0.1),
        json(3.0),
        json(std::numeric_limits<double>::quiet_NaN()),
        json("plain text with DEL \x7f and / slash"),
        json("quote \" backslash \\ tab \t line\n cr\r bell \x07 nul " + std::string(1, '\0')),
        json("é 日本 😀 \xE2\x80\xA8"),
        json(std::string("bad \xC0\x80 \xED\xA0\x80 \xF4\x90\x80\x80 cut \xE6\x97")),
        json::parse(R"({"k\"ey":1,"\u00e9":2,"tab\t":3,"":4})"),
        json::object({{std::string("bad\xff"), std::string("v\xfe")}}),
        json::binary({1, 2, 255}, 7),
        json::array({json::binary({}), json::object({{"b", json::binary({0})}})}),
        nested,
    };
    for (const json& value : cases) {
        EXPECT_EQ(json_pretty_text(value), library_pretty(value)) << library_pretty(value);
        Captured c;
        print_json_response(c.ctx, value);
        EXPECT_EQ(c.out, library_pretty(value));
    }
}

TEST(PrintJson, LargeValueInPiecesThatEndLines) {
    json items = json::array();
    for (int i = 0; i < 40000; ++i) {
        items.push_back({{"id", "item-" + std::to_string(i)}, {"n", i}, {"tags", {"a\tb", "é"}}});
    }
    const json value{{"items", std::move(items)}, {"next_cursor", nullptr}};
    std::vector<std::string> pieces;
    class Pieces final : public Writer {
      public:
        explicit Pieces(std::vector<std::string>& to) : to_(to) {}
        void flush() override {}
        void write_all(std::string_view bytes) override { to_.emplace_back(bytes); }

      private:
        std::vector<std::string>& to_;
    } writer(pieces);
    print_json_response(writer, value);
    ASSERT_GT(pieces.size(), 1u);
    std::string joined;
    for (const std::string& piece : pieces) {
        EXPECT_TRUE(piece.ends_with('\n'));
        EXPECT_LE(piece.size(), std::size_t{2} << 20);
        joined += piece;
    }
    EXPECT_EQ(joined, library_pretty(value));
    EXPECT_EQ(json_pretty_text(value), joined);
}

TEST(RenderTable, AlignsPadsAndTrims) {
    std::vector<TableRow> rows = {{"a", "ok"}, {"longname", "failed"}};
    EXPECT_EQ(render_table({"NAME", "STATE"}, rows, CellForm::bytes),
              "NAME      STATE\n"
              "a         ok\n"
              "longname  failed\n");
}

TEST(RenderTable, WidthsCountCharactersNotBytes) {
    // "é" is two bytes, one character; "日本" is six bytes, two characters.
    std::vector<TableRow> rows = {{"é", "x"}, {"日本", "y"}};
    EXPECT_EQ(render_table({"N", "V"}, rows, CellForm::bytes),
              "N   V\n"
              "é   x\n"
              "日本  y\n");
}

TEST(RenderTable, TrailingEmptyCellsAndUnicodeSpaceTrimmed) {
    std::vector<TableRow> rows = {{"a", "", ""}, {"b", "c\u00a0", "\u3000"}};
    // The no-break space counts toward the width of B but is trimmed at the end of a line.
    EXPECT_EQ(render_table({"A", "B", "C"}, rows, CellForm::bytes),
              "A  B   C\n"
              "a\n"
              "b  c\n");
}

TEST(RenderTable, CellsBeyondHeadersDoNotWiden) {
    std::vector<TableRow> rows = {{"a", "b", "extra-long-cell"}};
    EXPECT_EQ(render_table({"X", "Y"}, rows, CellForm::bytes),
              "X  Y\n"
              "a  b  extra-long-cell\n");
}

TEST(RenderTable, HeaderOnlyAndRowBuilder) {
    EXPECT_EQ(render_table({"NAME", "STATE"}, {}, CellForm::bytes), "NAME  STATE\n");
    const std::vector<std::string> headers = {"KEY", "ENV"};
    const std::vector<TableRow> rows = {{"k1", "prod"}};
    EXPECT_EQ(render_table(headers, rows, CellForm::bytes), "KEY  ENV\nk1   prod\n");
    std::string out = "x\n";
    const std::size_t widths[] = {3, 1};
    const std::string cells[] = {"ab", "c"};
    table_row(widths, cells, out, CellForm::bytes);
    EXPECT_EQ(out, "x\nab   c\n");
}

TEST(JsonValueText, Kinds) {
    struct Case {
        const char* json;
        const char* text;
    } cases[] = {
        {"null", "-"},
        {"true", "yes"},
        {"false", "no"},
        {"42", "42"},
        {"-7", "-7"},
        {"1.5", "1.5"},
        {"\"\"", "-"},
        {"\"hi\"", "hi"},
        {"[]", "-"},
        {"{}", "-"},
        {R"([1,"a",null,[],true])", "1,a,-,-,yes"},
        {R"({"b":2,"a":1})", "a=1,b=2"},
        {R"({"a":{"b":[1,2]}})", "a=b=1,2"},
        {R"({"display_name":"","x":1})", ""},
        {R"({"display_name":5})", "display_name=5"},
        {R"({"display_name":"Ops","id":"t1"})", "Ops"},
        {R"([[1,2],[3]])", "1,2,3"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_value_text(json::parse(c.json)), c.text) << c.json;
}

TEST(JsonFieldText, MembersAndPointers) {
    const json item =
        json::parse(R"({"name":"n","empty":"","spec":{"a/b":{"~k":[10,20]}},"list":[{"x":1}],"":"e"})");
    struct Case {
        const char* key;
        const char* text;
    } cases[] = {
        {"name", "n"},       {"missing", "-"},           {"empty", "-"},
        {"", "e"},           {"/spec/a~1b/~0k/1", "20"}, {"/list/0/x", "1"},
        {"/list/01/x", "-"}, {"/list/5", "-"},           {"/list/-", "-"},
        {"/spec/a~2b", "-"}, {"/spec/a~", "-"},          {"/name/x", "-"},
        {"/missing", "-"},
    };
    for (const auto& c : cases) EXPECT_EQ(json_field_text(item, c.key), c.text) << c.key;
    EXPECT_EQ(json_field_text(json::array({1}), "name"), "-");
    EXPECT_EQ(json_field_text(json::array({7}), "/0"), "7");
    EXPECT_EQ(json_field_text(json("s"), "/x"), "-");
}

TEST(ShortTimestamp, CutsAndConvertsOffsets) {
    struct Case {
        const char* in;
        const char* out;
    } cases[] = {
        {"2024-05-01T12:34:56.789Z", "2024-05-01T12:34:56Z"},
        {"2024-05-01T12:34:56Z", "2024-05-01T12:34:56Z"},
        {"2024-05-01T12:34:56+02:00", "2024-05-01T10:34:56Z"},
        {"2024-05-01T12:34:56.5-05:30", "2024-05-01T18:04:56Z"},
        {"2024-01-01T01:00:00+02:00", "2023-12-31T23:00:00Z"},
        {"2024-02-28T23:30:00-01:00", "2024-02-29T00:30:00Z"},
        {"2024-05-01T12:34:56+00:00", "2024-05-01T12:34:56Z"},
        // The basic form of the offset, common in server logs, is converted the same way.
        {"2024-05-01T12:34:56+0200", "2024-05-01T10:34:56Z"},
        {"2024-05-01T12:34:56.25-0130", "2024-05-01T14:04:56Z"},
        {"2024-12-31T23:59:59-0001", "2025-01-01T00:00:59Z"},
        // Neither form: the plain cut.
        {"2024-05-01T12:34:56+02", "2024-05-01T12:34:56Z"},
        {"2024-05-01T12:34:56+02:0", "2024-05-01T12:34:56Z"},
        {"2024-05-01T12:34:56+2400", "2024-05-01T12:34:56Z"},
        {"2024-05-01T12:34:56+02000", "2024-05-01T12:34:56Z"},
        {"2024-05-01", "2024-05-01"},
        {"-", "-"},
        {"2024-05-01 12:34:56.000Z", "2024-05-01 12:34:56.000Z"},
        {"2024-13-01T12:34:56+02:00", "2024-13-01T12:34:56Z"},
        {"2024-05-01T12:34:5\u00e9 later", "2024-05-01T12:34:5\u00e9 later"},
        {"2024-05-01T12:34:\u00e9 later", "2024-05-01T12:34:\u00e9Z"},
    };
    for (const auto& c : cases) EXPECT_EQ(short_timestamp_text(c.in), c.out) << c.in;
    EXPECT_EQ(short_timestamp(json{{"t", {{"at", "2024-05-01T12:34:56.1Z"}}}}, "/t/at"),
              "2024-05-01T12:34:56Z");
    EXPECT_EQ(short_timestamp(json::object(), "created_at"), "-");
}

TEST(RenderJsonTable, ColumnsTimestampsAndNonArrays) {
    const json items = json::parse(R"([
        {"name":"a","created_at":"2024-05-01T12:34:56.789Z","meta":{"updated_at":"2024-05-02T01:02:03.4Z"},
         "note":"2024-05-01T12:34:56.789Z"},
        {"name":"bb","ok":true}
    ])");
    static constexpr Column kColumns[] = {
        {"NAME", "name"}, {"CREATED", "created_at"}, {"UPDATED", "/meta/updated_at"}, {"NOTE", "note"}};
    EXPECT_EQ(render_json_table(items, kColumns, CellForm::bytes),
              "NAME  CREATED               UPDATED               NOTE\n"
              "a     2024-05-01T12:34:56Z  2024-05-02T01:02:03Z  2024-05-01T12:34:56.789Z\n"
              "bb    -                     -                     -\n");
    EXPECT_EQ(render_json_table(json::object(), {{"NAME", "name"}, {"OK", "ok"}}, CellForm::bytes),
              "NAME  OK\n");
    EXPECT_EQ(render_json_table(json::array(), kColumns, CellForm::bytes), "NAME  CREATED  UPDATED  NOTE\n");
}

TEST(RenderFields, AlignsValuesWithoutTrimming) {
    std::vector<DetailLine> lines = {{"Name", "x"}, {"Created", "y"}, {"Empty", ""}};
    EXPECT_EQ(render_fields(lines, CellForm::bytes), "Name:    x\nCreated: y\nEmpty:   \n");
    EXPECT_EQ(render_fields({}, CellForm::bytes), "");
}

// On a terminal a label block shows a value's line feed, tab and controls escaped, so that a value
// cannot print a line that looks like another entry; into a pipe it keeps the bytes.
TEST(RenderFields, OnATerminalEachEntryKeepsToItsLine) {
    const std::vector<DetailLine> lines = {{"health", "ok\nquarantined: no\tyes\r\n"},
                                           {"quarantined", "yes\u202e"}};
    EXPECT_EQ(render_fields(lines, CellForm::terminal),
              "health:      ok\\x0aquarantined: no\\x09yes\\x0d\\x0a\n"
              "quarantined: yes\\u202e\n");
    EXPECT_EQ(render_fields(lines, CellForm::bytes),
              "health:      ok\nquarantined: no\tyes\r\n\n"
              "quarantined: yes\u202e\n");
}

TEST(TerminalText, EveryControlInOneFormLineEndsKept) {
    const std::pair<std::string, std::string> cases[] = {
        {"plain \u00e9 text\tand tab\n", "plain \u00e9 text\tand tab\n"},
        // A Windows line end passes; a lone carriage return, as at the end, is escaped.
        {"[agent]\r\n  a = 1\r\n", "[agent]\r\n  a = 1\r\n"},
        {"over\rwrite\r", "over\\x0dwrite\\x0d"},
        {"\r\r\n", "\\x0d\r\n"},
        // C0, DEL and C1 controls all as "\x" and two digits of the code point.
        {std::string("\x1b[2J\x07\x7f\0", 7), "\\x1b[2J\\x07\\x7f\\x00"},
        {"\u009b2J \u0085 \u00a0", "\\x9b2J \\x85 \u00a0"},
        {"end\xc2", "end\xc2"},
    };
    for (const auto& [text, shown] : cases) EXPECT_EQ(terminal_safe_text(text), shown) << text;
}

// The characters that reorder text (bidirectional controls), hide (zero-width characters) or break
// lines (U+2028, U+2029) are shown as "\u" and four digits wherever controls are escaped; right-to-left
// letters and the characters next to them in the code charts pass.
TEST(TerminalText, BidiAndZeroWidthCharactersShownAsEscapes) {
    const std::pair<std::string, std::string> cases[] = {
        {"a\u202a\u202b\u202c\u202d\u202eb", "a\\u202a\\u202b\\u202c\\u202d\\u202eb"},
        {"\u2066\u2067\u2068\u2069\u200e\u200f\u061c", "\\u2066\\u2067\\u2068\\u2069\\u200e\\u200f\\u061c"},
        {"x\u200b\u200c\u200d\u2060\ufeffy", "x\\u200b\\u200c\\u200d\\u2060\\ufeffy"},
        {"line\u2028para\u2029", "line\\u2028para\\u2029"},
        {"\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627",
         "\u05e9\u05dc\u05d5\u05dd \u0645\u0631\u062d\u0628\u0627"},
        {"\u200a\u2010\u2027\u202f\u205f\u2065\u061b\u061d\ufefe\u2014",
         "\u200a\u2010\u2027\u202f\u205f\u2065\u061b\u061d\ufefe\u2014"},
        // Cut short, they are no such characters.
        {"\xe2\x80", "\xe2\x80"},
        {"\xef\xbb", "\xef\xbb"},
    };
    for (const auto& [text, shown] : cases) {
        EXPECT_EQ(terminal_safe_text(text), shown) << text;
        EXPECT_EQ(cell_text(text, CellForm::terminal), shown) << text;
        EXPECT_EQ(cell_text(text, CellForm::bytes), text) << text;
    }
}

// On a terminal a cell is as wide as the columns it takes there: two for East Asian wide and
// full-width characters and emoji, none for combining marks, the characters of an escape for an
// escaped one. Into a pipe or a file it is as wide as its characters.
TEST(CellWidth, DisplayColumnsOnATerminalCharactersElsewhere) {
    struct Case {
        std::string cell;
        std::size_t terminal, bytes;
    };
    const Case cases[] = {
        {"web-1", 5, 5},
        {"\u540d\u524d", 4, 2},              // CJK ideographs
        {"\uff21\uff22", 4, 2},              // full-width Latin letters
        {"\ud55c\uae00", 4, 2},              // Hangul syllables
        {"\U0001f680 ok", 5, 4},             // an emoji shown as a picture
        {"e\u0301\u20dd", 1, 3},             // a combining accent and an enclosing mark
        {"\u1100\u1161\u11a8", 2, 3},        // a Hangul syllable written in letters
        {"\u05e9\u05dc\u05d5\u05dd", 4, 4},  // right-to-left letters: one each
        {"a\u202eb", 8, 3},                  // escaped: "a\u202eb"
        {"\u00e9\u00a0\u2014", 3, 3},
        {"\xff\xfe", 2, 2},  // invalid bytes, one each
    };
    for (const Case& c : cases) {
        EXPECT_EQ(cell_width(c.cell, CellForm::terminal), c.terminal) << c.cell;
        EXPECT_EQ(cell_width(c.cell, CellForm::bytes), c.bytes) << c.cell;
    }
    const std::vector<TableRow> rows = {
        {"\u540d\u524d\u30b5\u30fc\u30d0", "x"}, {"\U0001f642a", "y"}, {"web", "z"}};
    EXPECT_EQ(render_table({"NAME", "V"}, rows, CellForm::terminal),
              "NAME        V\n"
              "\u540d\u524d\u30b5\u30fc\u30d0  x\n"
              "\U0001f642a         y\n"
              "web         z\n");
    EXPECT_EQ(render_table({"NAME", "V"}, rows, CellForm::bytes),
              "NAME   V\n"
              "\u540d\u524d\u30b5\u30fc\u30d0  x\n"
              "\U0001f642a     y\n"
              "web    z\n");
}

TEST(RenderTable, OnATerminalCellsAreEscapedBeforeTheyAreMeasured) {
    const std::vector<TableRow> rows = {
        {"bell\x07", "a\tb", "x"}, {"web\nfake-host", "c1\u009b", "y"}, {"crlf\r\n", "\u00e9", "z"}};
    EXPECT_EQ(render_table({"NAME", "V", "LAST"}, rows, CellForm::terminal),
              "NAME              V       LAST\n"
              "bell\\x07          a\\x09b  x\n"
              "web\\x0afake-host  c1\\x9b  y\n"
              "crlf\\x0d\\x0a      \u00e9       z\n");
    // Into a pipe the cells keep their bytes, measured as they are.
    EXPECT_EQ(render_table({"NAME", "V", "LAST"}, rows, CellForm::bytes),
              "NAME           V    LAST\n"
              "bell\x07          a\tb  x\n"
              "web\nfake-host  c1\u009b  y\n"
              "crlf\r\n         \u00e9    z\n");
    // A table written in pieces counts its cells again as it writes them: the same text.
    CellTable cells;
    for (const TableRow& row : rows) cells.add_row(row);
    const std::string_view headers[] = {"NAME", "V", "LAST"};
    std::string written;
    StringWriter out(written);
    write_table(out, headers, cells, CellForm::terminal);
    EXPECT_EQ(written, render_table({"NAME", "V", "LAST"}, rows, CellForm::terminal));
    // Headers are cells too, and a last cell is escaped though it is not padded.
    const std::vector<std::string> odd_headers = {"K\tEY", "X"};
    EXPECT_EQ(render_table(odd_headers, std::vector<TableRow>{{"k", "end\n"}}, CellForm::terminal),
              "K\\x09EY  X\n"
              "k        end\\x0a\n");
    EXPECT_EQ(cell_width("a\x07\u009b\u00e9", CellForm::terminal), 10u);
    EXPECT_EQ(cell_width("a\x07\u009b\u00e9", CellForm::bytes), 4u);
}

TEST(CellTableTest, RowsInOneBufferLayOutAsRowsOfStrings) {
    // Over a mebibyte of rows, so the written table goes out in several pieces; cells of mixed widths,
    // multi-byte text, trailing blanks and rows shorter and longer than the headers.
    const std::vector<std::string_view> headers = {"NAME", "WIDE COLUMN", "LAST"};
    std::vector<TableRow> rows;
    CellTable cells;
    for (int i = 0; i < 40000; ++i) {
        TableRow row = {fmt::format("n{}", i * 7919 % 100003),
                        std::string(i % 37, i % 2 ? 'x' : '\xc3') + "\xa9", i % 5 ? "last " : ""};
        if (i % 11 == 0) row.pop_back();
        if (i % 13 == 0) row.push_back("extra");
        rows.push_back(row);
        cells.add_row(row);
    }
    const std::string expected =
        render_table(std::span<const std::string_view>(headers), rows, CellForm::bytes);
    EXPECT_EQ(render_table(std::span<const std::string_view>(headers), cells, CellForm::bytes), expected);
    std::string written;
    int writes = 0;
    StringWriter out(written, &writes);
    write_table(out, headers, cells, CellForm::bytes);
    EXPECT_EQ(written, expected);
    ASSERT_GT(written.size(), std::size_t{1} << 20);
    EXPECT_GE(writes, 2);  // in pieces
    EXPECT_EQ(render_table(std::span<const std::string_view>(headers), CellTable{}, CellForm::bytes),
              "NAME  WIDE COLUMN  LAST\n");
}

}  // namespace
}  // namespace cv::commands
