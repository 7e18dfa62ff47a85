/*
 * Checks the exact text printed for target sets, their versions, diffs and runs. JSON replies are
 * turned into records, handed to a print function under a capturing context, and the captured text
 * is compared whole, so column widths and blank lines count too.
 */
#include "cv-commands/views/connection/targets.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/common/rows.hpp"

namespace cv::commands {
namespace {

using namespace test;

TEST(TargetsViews, TableColumnsFromEveryTarget) {
    const auto version_text = [](const json& targets) {
        const json reply = {{"version", 2}, {"targets", targets}};
        return capture_view([&](const auto& ctx) { print_target_detail(ctx, AsRecord(reply), true); }).text;
    };
    // The count and creation time are missing from the reply, so both read "-". A null or an
    // object in place of the target array gives the bare header.
    constexpr std::string_view kFields = "version: 2\ntargets: -\ncreated: -\n\n";
    EXPECT_EQ(version_text(json()), std::string(kFields) + "KEY  ADDRESS  NAME\n");
    EXPECT_EQ(version_text(parse(R"({"a":1})")), std::string(kFields) + "KEY  ADDRESS  NAME\n");
    // Attribute columns are the union over all targets, sorted by raw key: "Zone", "rack",
    // "straße", "zone". Keys differing in case stay apart although both headings read ZONE. The
    // number 7 shows as "-", while an empty string attribute stays blank.
    const json targets = parse(R"([{"key":"k1","address":"10.0.0.1","name":"","attrs":{"zone":"eu","rack":7}},
                                   {"key":"k2","address":null,"attrs":{"zone":"us","Zone":"x","stra\u00dfe":""}},
                                   {"key":"k3","attrs":"x"}, "odd"])");
    EXPECT_EQ(version_text(targets), std::string(kFields) +
                                         "KEY  ADDRESS   NAME  ZONE  RACK  STRASSE  ZONE\n"
                                         "k1   10.0.0.1  -     -     -     -        eu\n"
                                         "k2   -         -     x     -              us\n"
                                         "k3   -         -     -     -     -        -\n"
                                         "-    -         -     -     -     -        -\n");
}

TEST(TargetsViews, DetailDiffAndLists) {
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            print_target_detail(
                ctx,
                cv::testing::AsRecord(parse(
                    R"({"version":3,"count":1,"created_at":"2024-05-01T10:00:00.5Z","targets":[{"key":"a"}]})")),
                true);
        }).text,
        "version: 3\ntargets: 1\ncreated: 2024-05-01T10:00:00.5Z\n\nKEY  ADDRESS  NAME\na    -        -\n");
    // With false the reply is a set whose version is nested: 2 comes from version.version, and the
    // target count is the outer total 4, not the inner 9.
    EXPECT_EQ(
        capture_view([&](const auto& ctx) {
            print_target_detail(
                ctx,
                cv::testing::AsRecord(parse(R"({"name":"s","total":4,"version":{"version":2,"count":9}})")),
                false);
        }).text,
        "name:       s\nowner:      -\nsource:     -\nconnection: -\nversion:    2\ntargets:    "
        "4\nuses:       -\nheld run:   -\n\n"
        "KEY  ADDRESS  NAME\n");
    EXPECT_EQ(view_text(print_target_diff, R"({"version":4,"added":[],"removed":[],"changed":[]})"),
              "v- → v4\n");
    // Attributes are listed in key order, hence y before z. A changed target takes its key from
    // "after", which has none here, so "-" appears rather than "c".
    EXPECT_EQ(view_text(print_target_diff,
                        R"({"against":3,"version":4,"added":[{"key":"a","attrs":{"z":"1","y":"2"}}],
        "removed":[{"key":"b"}],"changed":[{"before":{"key":"c","attrs":{"z":"1"}},"after":{"attrs":{"z":"2"}}}]})"),
              "v3 → v4\n+ a y=2,z=1\n- b -\n~ - z=1 → z=2\n");
    EXPECT_EQ(
        view_text(print_target_runs, R"({"items":[{"id":"r","effect":{"targets":{"count":3,"added":1}}}]})"),
        "RUN  TRIGGER  STATE  TARGETS  ADDED  REMOVED  VERSION  CREATED\nr    -        -      3        1     "
        " -        -        -\n");
}
}  // namespace
}  // namespace cv::commands
