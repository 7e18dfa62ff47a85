// The id line of a started operation, the pretty reply and the usage error of a handler's message.
#include "cv-commands/views/connection/inventory.hpp"

#include <gtest/gtest.h>

#include "cv-commands/tests/views/view_capture.hpp"

namespace cv::commands {
namespace {

using namespace test;

TEST(ConnectionViews, IdLinePrettyReplyAndUsageError) {
    EXPECT_EQ(view_text(print_id_line, R"({"id":"op-1"})"), "op-1\n");
    EXPECT_EQ(view_text(print_id_line, R"({"id":5})"), "\n");
    EXPECT_EQ(view_text(print_value_pretty, R"({"b":1,"a":2})"), "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
    EXPECT_EQ(view_text(print_value_pretty, R"({"b":1,"a":2})", OutputFormat::json),
              "{\n  \"a\": 2,\n  \"b\": 1\n}\n");
    const UsageError e = error_from_message("give --user or --team");
    EXPECT_STREQ(e.what(), "give --user or --team");
}
}  // namespace
}  // namespace cv::commands
