// Runs a view against a context whose standard output is a string, in table or json mode. A view
// test names what it uses from here, the JSON value and the reply record of a JSON value with one
// `using namespace test;`.
#pragma once

#include <gtest/gtest.h>

#include <deque>
#include <initializer_list>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <type_traits>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/views/common/view.hpp"
#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands::test {

using cv::testing::AsRecord;
using nlohmann::json;

struct ViewOutput {
    std::string text;
    int writes = 0;
};

// Calls `view(ctx)` with a fresh context in the given output format and returns what it wrote.
template <class View>
ViewOutput capture_view(View&& view, OutputFormat format = OutputFormat::table) {
    ViewOutput result;
    CommandContext ctx;
    ctx.output = format;
    ctx.out = std::make_unique<cv::testing::StringWriter>(result.text, &result.writes);
    view(ctx);
    return result;
}

inline nlohmann::json parse(std::string_view text) {
    return nlohmann::json::parse(text);
}

// The text a view of one reply writes, the reply given as JSON text.
using ReplyView = void (*)(const CommandContext&, const Record&);
inline std::string view_text(ReplyView view, std::string_view reply,
                             OutputFormat format = OutputFormat::table) {
    const cv::testing::AsRecord value(parse(reply));
    return capture_view([&](const CommandContext& ctx) { view(ctx, value); }, format).text;
}

// The same of a view of reply records, the reply read as the client reads a body.
using RecordReplyView = void (*)(const CommandContext&, const Record&);
inline std::string record_view_text(RecordReplyView view, std::string_view reply,
                                    OutputFormat format = OutputFormat::table) {
    RecordDoc doc;
    const Record value = doc.parse(std::string(reply));
    return capture_view([&](const CommandContext& ctx) { view(ctx, value); }, format).text;
}

// The view of a reply that holds a whole listing, shown with the listing's table.
template <ListingTable (*Table)()>
void listing_view(const CommandContext& ctx, const Record& reply) {
    print_listing_reply(ctx, reply, Table());
}

// One item (its JSON text) and the row a row builder must make of it.
struct RowCase {
    const char* item;
    TableRow row;
};

// Checks each case against `row_of`, which takes a reply record or a JSON value.
template <class RowOf>
void expect_rows(RowOf row_of, std::initializer_list<RowCase> cases) {
    for (const RowCase& c : cases) {
        if constexpr (std::is_invocable_v<RowOf, const Record&>) {
            RecordDoc doc;
            EXPECT_EQ(row_of(doc.parse(std::string(c.item))), c.row) << c.item;
        } else {
            EXPECT_EQ(row_of(nlohmann::json::parse(c.item)), c.row) << c.item;
        }
    }
}

// A value read as a reply record, kept for the document's life.
inline Record row_record(RecordDoc& doc, std::string_view text) {
    return doc.parse(std::string(text));
}

// The text a view prints of `reply`.
inline std::string table_text(ReplyView view, const char* reply) {
    return view_text(view, reply);
}

// The same of a view of a message the program builds itself.
inline std::string table_text(void (*view)(const CommandContext&, const nlohmann::json&), const char* reply) {
    const nlohmann::json value = parse(reply);
    return capture_view([&](const CommandContext& ctx) { view(ctx, value); }).text;
}

// Replies read as records, each kept for the rest of the test.
class DeliveryReplies {
  public:
    Record operator()(std::string_view text) { return docs_.emplace_back().parse(std::string(text)); }

  private:
    std::deque<RecordDoc> docs_;
};

struct ViewCase {
    RecordReplyView view;
    const char* reply;
    const char* text;
};

// Each view writes its whole text with one write.
inline void expect_views(std::initializer_list<ViewCase> cases) {
    DeliveryReplies parse;
    for (const ViewCase& c : cases) {
        const Record reply = parse(c.reply);
        const auto out = capture_view([&](const CommandContext& ctx) { c.view(ctx, reply); });
        EXPECT_EQ(out.text, c.text) << c.reply;
        EXPECT_EQ(out.writes, 1) << c.reply;
    }
}

// The change-impact text of a record push whose reply has none of its members.
inline const std::string kEmptyRecordPush =
    "records:             -\nmatched:             -\nhosts created:       -\nhosts changed:       -\n"
    "hosts losing labels: -\nagents changed:      - of -\nkeys changed:        -\nsensitive keys:      -\n"
    "members added:       -\nmembers removed:     -\nmembers pending:     -\n";

}  // namespace cv::commands::test
