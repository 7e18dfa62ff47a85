/*
 * Checks how JSON replies become table cells: fields are looked up by name or by pointer, each
 * kind of value gets its text form, timestamps are shortened, and "-" stands for what is missing
 * or empty. Some tests pass the same data both as a JSON library value and as a Record parsed by a
 * RecordDoc, and both must give equal cells. The rest covers the cells of group keys, the reading
 * of diagnostics from a list, and the Unicode helpers for upper case and white space.
 */
#include "cv-commands/output/cells.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/record.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/changeset/changeset.hpp"
#include "cv-core/text.hpp"
#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

TEST(RowsFromItems, CellRulesPerColumn) {
    // A field with a leading slash is a pointer into nested objects; the others name a member of
    // the item itself.
    static constexpr Column kColumns[] = {
        {"NAME", "name"}, {"CREATED", "created_at"}, {"UPDATED", "/status/updated_at"}};
    struct Case {
        const char* item;
        TableRow row;
    };
    // Fractions of a second are cut, not rounded: 12:34:56.789123Z becomes 12:34:56Z. A bare date
    // and a number pass through unchanged even in a timestamp column. Null, an empty string and an
    // absent field give "-", and an item that is not an object still gives a full row of dashes,
    // so rows and items stay matched in number.
    const Case cases[] = {
        {R"({"name":"web-1","created_at":"2024-05-01T12:34:56.789123Z"})",
         {"web-1", "2024-05-01T12:34:56Z", "-"}},
        {R"({"name":"","created_at":"2024-05-01"})", {"-", "2024-05-01", "-"}},
        {R"({"created_at":null,"status":{"updated_at":"2024-05-01T01:02:03.5Z"}})",
         {"-", "-", "2024-05-01T01:02:03Z"}},
        {R"({"created_at":1714567890})", {"-", "1714567890", "-"}},
        {R"("text")", {"-", "-", "-"}},
        {"null", {"-", "-", "-"}},
        {"[1,2]", {"-", "-", "-"}},
    };
    for (const Case& c : cases) {
        const json items = json::array({json::parse(c.item)});
        EXPECT_EQ(rows_from_items(items, kColumns), std::vector<TableRow>{c.row}) << c.item;
        EXPECT_EQ(cells_from_item(kColumns, items[0]), c.row) << c.item;
    }
    EXPECT_TRUE(rows_from_items(json::array(), kColumns).empty());
    // Items that are not an array give no rows instead of an error.
    EXPECT_TRUE(rows_from_items(json::object(), kColumns).empty());
}

TEST(RowsFromItems, OnlyFieldsEndingInAtAreShortened) {
    const json item = json::parse(
        R"({"format":"2024-05-01T12:34:56.1Z","CREATED_AT":"2024-05-01T12:34:56.1Z","_at":"2024-05-01T12:34:56.1Z"})");
    // "format" ends in "at" without the underscore and "CREATED_AT" differs in case, so both keep
    // their fraction; "_at" alone is enough to be shortened.
    static constexpr Column kColumns[] = {{"A", "format"}, {"B", "CREATED_AT"}, {"C", "_at"}};
    EXPECT_EQ(cells_from_item(kColumns, item),
              (TableRow{"2024-05-01T12:34:56.1Z", "2024-05-01T12:34:56.1Z", "2024-05-01T12:34:56Z"}));
}

TEST(FieldRef, PointersAndMalformedPointers) {
    const json item = json::parse(R"({"a/b":1,"m~n":2,"list":[{"x":"first"}],"s":{"t":"deep"}})");
    // In a pointer ~1 stands for a slash and ~0 for a tilde. An index with a leading zero, an
    // index past the end, a step into a string and a broken escape such as ~2 all read as "-", the
    // same as a missing field.
    const std::pair<const char*, const char*> cases[] = {
        {"/a~1b", "1"},     {"/m~0n", "2"},   {"/list/0/x", "first"}, {"/list/01/x", "-"},
        {"/list/1/x", "-"}, {"/s/t", "deep"}, {"/s/t/u", "-"},        {"/bad~2", "-"},
        {"/bad~", "-"},     {"s", "t=deep"},  {"missing", "-"},
    };
    RecordDoc doc;
    const Record record = doc.parse(item);
    for (const auto& [field, text] : cases) {
        EXPECT_EQ(field_text(item, FieldRef(field)), text) << field;
        EXPECT_EQ(field_text(record, FieldRef(field)), text) << field;
    }
    // The field's text alone decides this, before any item is read, and the ending counts for
    // pointers as well as for plain names.
    EXPECT_TRUE(FieldRef("/status/updated_at").timestamp());
    EXPECT_FALSE(FieldRef("format").timestamp());
}

// A reply record gives every cell the JSON library value of the same text gives.
TEST(RowsFromItems, RecordsGiveTheCellsOfLibraryValues) {
    // Values on which two readers could differ: 18446744073709551615 fits only an unsigned 64-bit
    // integer, object members are out of order, one display_name is a number, a time carries an
    // offset, and the last three items are not objects.
    const json items = json::parse(R"([
        {"name":"a","n":-3,"u":18446744073709551615,"f":0.1,"t":true,"z":null,"e":"","l":[1,"x",[]],
         "o":{"b":{"display_name":"B"},"a":{},"c":[]},"d":{"display_name":7,"k":"v"},"seen_at":"2024-05-01T12:34:56+02:00"},
        {"name":"b","o":{"k":"v","k":"w"}},
        "not an object", 5, null
    ])");
    static constexpr Column kColumns[] = {{"N", "name"}, {"A", "n"}, {"B", "u"},       {"C", "f"},
                                          {"D", "t"},    {"E", "z"}, {"F", "e"},       {"G", "l"},
                                          {"H", "o"},    {"I", "d"}, {"J", "seen_at"}, {"K", "/l/1"}};
    RecordDoc doc;
    const Record record = doc.parse(items);
    EXPECT_EQ(rows_from_items(record, kColumns), rows_from_items(items, kColumns));
    CellTable from_record, from_library;
    add_item_cells(record, kColumns, from_record);
    add_item_cells(items, kColumns, from_library);
    // Cells gathered from the record first and then rendered must match the table rendered
    // straight from the library value, so both routes to a table agree.
    EXPECT_EQ(render_table(
                  std::vector<std::string_view>{"N", "A", "B", "C", "D", "E", "F", "G", "H", "I", "J", "K"},
                  from_record, CellForm::bytes),
              render_json_table(items, kColumns, CellForm::bytes));
    EXPECT_EQ(render_json_table(record, kColumns, CellForm::bytes),
              render_json_table(items, kColumns, CellForm::bytes));
    RecordDoc object_doc;
    const json grouped = json::parse(R"({"key":{"zone":"eu-1","env":["a","b"]}})");
    // Takes in an array, a string and a key that is not there, in an order other than that of the
    // object.
    const std::string keys[] = {"env", "zone", "missing"};
    EXPECT_EQ(group_key_cells(keys, object_doc.parse(grouped)), group_key_cells(keys, grouped));
}

TEST(ObjectCells, KeyOrderNestingAndDisplayName) {
    // Members are sorted by key with upper case first, and a nested object is written in place, so
    // {"a":{"x":1,"y":true}} starts as "a=x=1,y=yes". A display_name that is a string replaces the
    // whole object; the number 5 does not and is listed like any other member.
    const std::pair<const char*, const char*> cases[] = {
        {R"({"b":1,"a":"x"})", "a=x,b=1"},
        {R"({"a":{"x":1,"y":true},"b":[]})", "a=x=1,y=yes,b=-"},
        {R"({"owner":{"display_name":"Ops","id":3}})", "owner=Ops"},
        {R"({"display_name":5,"id":1})", "display_name=5,id=1"},
        {R"({"b":1,"B":2})", "B=2,b=1"},
        {"{}", "-"},
    };
    for (const auto& [object, cell] : cases) EXPECT_EQ(json_value_text(json::parse(object)), cell) << object;
}

TEST(GroupKeyCells, MissingKeysAndOddKeyMembers) {
    // Values are looked up inside the item's "key" object. Each requested key gets a cell in the
    // requested order, so a "key" that is absent or not an object yields dashes, not a shorter
    // row.
    const std::vector<std::string> keys{"kind", "version"};
    EXPECT_EQ(group_key_cells(keys, json::parse(R"({"key":{"kind":"vector"},"count":3})")),
              (std::vector<std::string>{"vector", "-"}));
    EXPECT_EQ(group_key_cells(keys, json::parse(R"({"count":3})")), (std::vector<std::string>{"-", "-"}));
    EXPECT_EQ(group_key_cells(keys, json::parse(R"({"key":"vector"})")),
              (std::vector<std::string>{"-", "-"}));
    EXPECT_EQ(group_key_cells(keys, json(7)), (std::vector<std::string>{"-", "-"}));
}

TEST(CollectDiagnostics, SkipsItemsThatDoNotRead) {
    const json items = json::parse(R"([
        {"code":"a.b","message":"first","level":"spec","severity":"warning"},
        "not a diagnostic",
        {"code":"c.d","message":"third","level":"schema","severity":"error"}])");
    const auto diagnostics = collect_diagnostics(cv::testing::AsRecord(items));
    // Stops the test on a wrong count, since the lines below index both entries. The string in the
    // middle is skipped without ending the read, so the third item lands at index 1.
    ASSERT_EQ(diagnostics.size(), 2u);
    EXPECT_EQ(diagnostics[0].message, "first");
    EXPECT_EQ(diagnostics[1].message, "third");
    EXPECT_TRUE(collect_diagnostics(cv::testing::AsRecord(json::parse(R"([1, "x", null])"))).empty());
    EXPECT_TRUE(collect_diagnostics(cv::testing::AsRecord(json::object())).empty());
}

TEST(UnicodeUpper, FullCaseMappingAndWhiteSpace) {
    EXPECT_EQ(unicode_upper("zone"), "ZONE");
    // The literal is split because a hex escape takes in every hex digit after it, and the "e"
    // would become part of \x9F. The sharp s turns into two letters, so upper case can have more
    // characters than its source.
    EXPECT_EQ(unicode_upper("stra\xC3\x9F"
                            "e"),
              "STRASSE");
    EXPECT_EQ(unicode_upper("\xC3\xA9t\xC3\xA9"), "\xC3\x89T\xC3\x89");
    EXPECT_EQ(unicode_upper("\xEF\xAC\x81"), "FI");  // U+FB01 LATIN SMALL LIGATURE FI
    // FF is not valid in UTF-8; it comes out as U+FFFD, and the letter before it is still
    // converted.
    EXPECT_EQ(unicode_upper("a\xFF"), "A\xEF\xBF\xBD");
    for (char32_t c : {U'\t', U' ', U'\u0085', U'\u00A0', U'\u2000', U'\u200A', U'\u3000', U'\u2028'}) {
        EXPECT_TRUE(is_unicode_space(c)) << static_cast<unsigned>(c);
    }
    // U+200B, U+180E and U+FEFF are invisible but lack the Unicode White_Space property, so they
    // must not count as blanks.
    for (char32_t c : {U'a', U'\u200B', U'\u180E', U'\uFEFF'})
        EXPECT_FALSE(is_unicode_space(c)) << static_cast<unsigned>(c);
}

}  // namespace
}  // namespace cv::commands
