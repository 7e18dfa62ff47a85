// The detail of a target set read from its reply's body (the targets a slice at a time where the body
// allows it) against the same reply read whole.
#include <fmt/format.h>
#include <gtest/gtest.h>

#include <string>
#include <vector>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/sliced_reply.hpp"
#include "cv-commands/tests/views/view_capture.hpp"
#include "cv-commands/views/connection/targets.hpp"

namespace cv::commands {
namespace {

using namespace test;

// The reference side of the comparison: the body is parsed in one go, and doc stays in scope while
// the record read from it is printed.
std::string whole_text(const std::string& body, bool version, OutputFormat format = OutputFormat::table) {
    RecordDoc doc;
    const Record reply = doc.parse(body);
    return capture_view([&](const auto& ctx) { print_target_detail(ctx, reply, version); }, format).text;
}

// Used both for the replies and for the expected error, which names this path.
constexpr std::string_view kPath = "/api/v1/target-sets/s";

// The side under test: the printer gets the raw body and decides itself how to read it.
std::string body_text(const std::string& body, bool version, OutputFormat format = OutputFormat::table) {
    return capture_view([&](const auto& ctx) { print_target_reply(ctx, kPath, body, version); }, format).text;
}

// What the detail of a body that is not JSON writes (nothing), and the error it fails with.
std::pair<std::string, std::string> refused_body(const std::string& body, bool version, OutputFormat format) {
    // Stays in place when nothing is thrown, so a body accepted by mistake shows up in the
    // comparison.
    std::string error = "(none)";
    // The error is caught inside the callback so that capture_view returns normally and text
    // written before the throw can still be seen.
    const std::string text = capture_view(
                                 [&](const auto& ctx) {
                                     try {
                                         print_target_reply(ctx, kPath, body, version);
                                     } catch (const Error& e) {
                                         error = e.what();
                                     }
                                 },
                                 format)
                                 .text;
    return {text, error};
}

// Many targets, so the table spans several slices and several pieces of output.
std::string many_targets() {
    // The total and name come before the targets and uses comes after them, so members on both
    // sides of the array have to be kept.
    std::string body = R"({"name":"big","total":30000,"targets":[)";
    for (int i = 0; i < 30000; ++i) {
        if (i > 0) body += ',';
        body += fmt::format(R"({{"key":"t-{}","attrs":{{"zone":"z{}","w\u00e9ight":{},"pad":"{}"}}}})", i,
                            i % 7, i, std::string(static_cast<std::size_t>(i % 50), 'x'));
    }
    // This tail is 11 characters long, and the last refused body below cuts off exactly that many
    // to insert a broken element. Change both together.
    return body + R"(],"uses":2})";
}

TEST(TargetsSliced, EveryBodyPrintsAsTheWholeReply) {
    // Bodies that must be accepted, however odd: repeated targets members, targets that is no
    // array, an escaped member name, elements that are not objects, and an empty body. What they
    // print is not spelled out; it only has to match the whole-reply reading.
    const std::vector<std::string> bodies = {
        R"({"name":"s","targets":[{"key":"a","address":"10.0.0.1","attrs":{"zone":"eu","rack":7}},
            {"key":"b","attrs":{"zone":"us","Zone":"x","stra\u00dfe":""}},"odd",5,null,[1,2],
            {"key":"","name":{"display_name":"n"},"attrs":{"zone":"eu","zone":"last"}}]})",
        R"({"targets":[],"name":"empty"})",
        R"({"targets":[{"key":"first"}],"name":"twice","targets":[{"key":"second"}]})",
        R"({"targets":[{"key":"array"}],"targets":null})",
        R"({"targets":{"key":"not an array"}})",
        R"({"name":"no targets"})",
        R"([{"key":"a reply that is an array"}])",
        R"("a string")",
        "",
        R"({"targets":[{"key":-0,"attrs":{"n":"-0"}}]})",
        R"({"targets":[{"key":123456789012345678901234567890}]})",
        R"({"t\u0061rgets":[{"key":"escaped member name","attrs":{"k\"q":"v"}}]})",
        R"({"targets":[[[[[[[[[[{"k":[{}]}]]]]]]]]]],"a":{"b":[[],{}]},"z":[{"y":{}}]})",
        R"({"b":1,"targets":[1.5,-1e-320,18446744073709551615,-9223372036854775808,true,"\u00e9\n"],"a":2})",
        R"({"z":0,"targets":[],"targets":[{"key":"last"}],"a\u0000b":"nul","\u00e9":1,"A":2})",
        many_targets(),
    };
    for (const std::string& body : bodies) {
        // Only the first 100 characters go into the trace, as the large body would flood a failure
        // message.
        SCOPED_TRACE(body.substr(0, 100));
        for (const bool version : {false, true}) {
            EXPECT_EQ(body_text(body, version), whole_text(body, version));
        }
        EXPECT_EQ(body_text(body, false, OutputFormat::json), whole_text(body, false, OutputFormat::json));
    }

    // A body that is not JSON, whether the slices or the whole body find it out, fails naming the
    // request before anything is written.
    const std::vector<std::string> refused = {
        "not json",
        R"({"targets":[{"key":"a"} {"key":"missing comma"}]})",
        R"({"targets":[{"key":"a"},]})",
        R"({"targets":[{"key":tru}]})",
        R"({"targets":[{"key":"a"}],"name":nul})",
        R"({"targets":[{"key":"a"}]} trailing)",
        // Text the reader does not take as JSON: an unpaired surrogate, invalid UTF-8, nesting deeper
        // than it reads, a number out of range.
        R"({"targets":[{"key":"\ud800"}]})",
        "{\"targets\":[{\"key\":\"\xff\"}]}",
        R"({"targets":[{"key":"deep","attrs":)" + std::string(600, '[') + std::string(600, ']') + "}]}",
        R"({"b":1,"targets":[1.5,1e400,-1e-320,18446744073709551615,-9223372036854775808,true,"\u00e9\n"],"a":2})",
        // Broken only in a slice after the first.
        many_targets().substr(0, many_targets().size() - 11) + R"(,{"key":tru}],"uses":2})",
    };
    // The message is the same for each refused body, whichever way of reading it finds the error.
    const std::string not_json = reply_not_json(HttpMethod::GET, kPath).what();
    for (const std::string& body : refused) {
        SCOPED_TRACE(body.substr(0, 100));
        for (const auto& [version, format] :
             {std::pair{false, OutputFormat::table}, std::pair{true, OutputFormat::table},
              std::pair{false, OutputFormat::json}}) {
            // The text must be empty even when only a late slice is broken, so the printer cannot
            // write early slices before it has checked the rest.
            EXPECT_EQ(refused_body(body, version, format), (std::pair{std::string(), not_json}));
        }
    }
}

TEST(TargetsSliced, ElementsComeInOrderAcrossSlicesAndTheRestKeepsTheOtherMembers) {
    std::string body = many_targets();
    // On success open takes the text out of body, which is why body is empty afterwards.
    auto sliced = SlicedReply::open(body, "targets");
    ASSERT_TRUE(sliced.has_value());
    EXPECT_TRUE(body.empty());
    EXPECT_EQ(sliced->rest()["name"].string(), "big");
    EXPECT_EQ(sliced->rest()["uses"].as_i64(), 2);
    // The rest keeps targets as an empty array, so code that reads it still finds the member with
    // its type.
    EXPECT_TRUE(sliced->rest()["targets"].is_array());
    EXPECT_EQ(sliced->rest()["targets"].size(), 0u);
    // The second pass shows that for_each can be repeated and starts again at t-0; next is reset
    // with each pass.
    for (int pass = 0; pass < 2; ++pass) {
        int next = 0;
        EXPECT_TRUE(sliced->for_each([&](const Record& target) {
            EXPECT_EQ(target["key"].string(), fmt::format("t-{}", next));
            ++next;
        }));
        EXPECT_EQ(next, 30000);
    }
}

TEST(TargetsSliced, RefusedBodiesStayWithTheCaller) {
    std::string body = R"({"targets":[{"key":"a"} {"key":"b"}]})";
    const std::string kept = body;
    auto sliced = SlicedReply::open(body, "targets");
    // Either outcome is accepted: open may refuse the body at once, or the missing comma may
    // surface only in for_each. In both cases the caller must get the text back unchanged, since
    // it is needed for another way of reading.
    if (sliced) {
        EXPECT_FALSE(sliced->for_each([](const Record&) {}));
        // take_body is called on an rvalue and hands the text over, so sliced is not used after
        // this.
        EXPECT_EQ(std::move(*sliced).take_body(), kept);
    } else {
        EXPECT_EQ(body, kept);
    }
    // Valid JSON but not an object, so there is no member to slice; open refuses and leaves the
    // string as it was.
    std::string odd = "[1,2]";
    EXPECT_FALSE(SlicedReply::open(odd, "targets").has_value());
    EXPECT_EQ(odd, "[1,2]");
}

}  // namespace
}  // namespace cv::commands
