/*
 * Checks the workload list and the connector detail, whose cells are partly computed from nested
 * members of the reply, and that the JSON format still prints that reply unchanged.
 */
#include "cv-commands/views/connection/connector.hpp"

#include <gtest/gtest.h>

#include "cv-commands/tests/views/view_capture.hpp"

namespace cv::commands {
namespace {

using namespace test;

TEST(ConnectorViews, WorkloadsAndDetail) {
    // VERSION comes from desired.spec.version, so w1 shows 2.0 and not its own "own". READY joins
    // ready_replicas and replicas, with 0 for a missing one, giving 2/3 and 0/0. A null item still
    // gets a row.
    const char* workloads = R"({"items":[
        {"name":"w1","state":"ready","reason":"","version":"own","desired":{"spec":{"version":"2.0"}},
         "status":{"ready_replicas":2,"replicas":3},"applied":true},
        {"name":"w2","reason":"Crash","desired":{"spec":{}}},
        null]})";
    EXPECT_EQ(view_text(print_workload_list, workloads),
              "NAME  STATE  REASON  VERSION  APPLIED  READY  REMOVED\n"
              "w1    ready  -       2.0      yes      2/3    -\n"
              "w2    -      Crash   -        -        0/0    -\n"
              "-     -      -       -        -        0/0    -\n");
    EXPECT_EQ(view_text(print_workload_list, workloads, OutputFormat::json),
              json_pretty_text(parse(workloads)));
    // PODS is the length of the pods array, 0 when absent. An empty conditions array drops its
    // section, while the instances table keeps its header without rows.
    EXPECT_EQ(
        view_text(
            print_connector_detail,
            R"({"name":"k","workloads":[{"name":"w","pods":[{},{},{}]},{"name":"v"}],"conditions":[]})"),
        "name:      k\nid:        -\nonline:    -\nversion:   -\nplatform:  -\nassurance: -\nlast seen: -\n"
        "\nworkloads:\nNAME  MANAGED  REPLICAS  READY  PODS\nw     -        -         -      3\nv     -      "
        "  -         -      0\n"
        "\ninstances:\nHOST  WORKLOAD  HEALTH  SYNC  VERSION  FLAGS\n");
    EXPECT_EQ(
        view_text(print_connector_detail, R"({"conditions":[{"type":"Ready","message":"ok"}]})"),
        "name:      -\nid:        -\nonline:    -\nversion:   -\nplatform:  -\nassurance: -\nlast seen: -\n"
        "\nworkloads:\nNAME  MANAGED  REPLICAS  READY  PODS\n"
        "\nconditions:\nTYPE   MESSAGE\nReady  ok\n"
        "\ninstances:\nHOST  WORKLOAD  HEALTH  SYNC  VERSION  FLAGS\n");
}

}  // namespace
}  // namespace cv::commands
