// The fleet rows read from reply bodies as received: what the JSON library made of a body (the last
// of repeated keys, numbers beyond 64 bits, "-0", escapes) is what the rows show.
#include <gtest/gtest.h>

#include <string>

#include "cv-commands/api/record.hpp"
#include "cv-commands/views/computed_rows.hpp"
#include "cv-commands/views/fleet/listings.hpp"

namespace cv::commands {
namespace {

struct AgentBodyCase {
    const char* body;
    TableRow row;
};

TEST(FleetRecordRows, AgentRowOfOddBodies) {
    const AgentBodyCase cases[] = {
        // Repeated keys: the last one counts, also when it takes a flag back.
        {R"({"host_name":"a","host_name":"b","desired":{"revision":1},"desired":{"revision":2},
            "quarantined":true,"quarantined":false,"sync_reason":"x","sync":"s","sync_reason":"y"})",
         {"b", "-", "-", "-", "s (y)", "r2", "-", "-"}},
        // Integers at and beyond the signed 64-bit range; a number beyond 64 bits is a float.
        {R"({"desired":{"revision":18446744073709551615},"applied":{"revision":-9223372036854775808},
            "version":123456789012345678901234567890})",
         {"-", "-", "1.2345678901234568e+29", "-", "-", "-", "r-9223372036854775808", "-"}},
        {R"({"desired":{"revision":-0},"applied":{"revision":9223372036854775807}})",
         {"-", "-", "-", "-", "-", "r0", "r9223372036854775807", "-"}},
        // Members of other kinds than the row expects.
        {R"({"host_name":["a","b"],"kind":{"display_name":"X"},"sync":false,"sync_reason":7,
            "health":{"b":1,"a":null},"pending_approval":1,"quarantined":"true","desired":[]})",
         {"a,b", "X", "-", "a=-,b=1", "no", "-", "-", "-"}},
        {R"({"host_name":"h\u00e9\ud83d\ude00","pending_approval":true,"sync_reason":""})",
         {"hé😀", "-", "-", "-", "- ()", "-", "-", "pending-approval"}},
        {"[]", {"-", "-", "-", "-", "-", "-", "-", "-"}},
        {"", {"-", "-", "-", "-", "-", "-", "-", "-"}},
    };
    for (const AgentBodyCase& c : cases) {
        RecordDoc doc;
        EXPECT_EQ(agent_instance_row(doc.parse(std::string(c.body))), c.row) << c.body;
    }
}

TEST(FleetRecordRows, AgentTableOfOnePageBody) {
    RecordDoc doc;
    const Record page =
        doc.parse(std::string(R"({"items":[{"host_name":"web-1","kind":"vector","desired":{"revision":3}},
        7,null,{"host_name":"db","host_name":"db-2","quarantined":true}],"items2":[]})"));
    EXPECT_EQ(render_agent_table(page["items"], CellForm::bytes),
              "HOST   KIND    VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n"
              "web-1  vector  -        -       -     r3       -        -\n"
              "-      -       -        -       -     -        -        -\n"
              "-      -       -        -       -     -        -        -\n"
              "db-2   -       -        -       -     -        -        quarantined\n");
    EXPECT_EQ(render_agent_table(page["missing"], CellForm::bytes),
              "HOST  KIND  VERSION  HEALTH  SYNC  DESIRED  APPLIED  FLAGS\n");
}

}  // namespace
}  // namespace cv::commands
