// Runs a view against a context whose standard output is a string, in table or json mode.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "testing/reply_record.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands::test {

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

}  // namespace cv::commands::test
