/*
 * Exercises the readers for file contents, secrets, parameter strings and evidence modes directly
 * on JSON values, without an enclosing record. Refused input is reduced to its error text by
 * message_of, and accepted input is read and written back to the same JSON. The last two tests
 * cover later use of the values: decoding file bytes and filling parameters into strings.
 */
#include "cv-spec/schema/schema_test_values.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"

namespace cv::spec {
namespace {

using json = nlohmann::json;

// Returns an owned string, since what() points into an exception that is gone once the handler
// ends. Only Error is caught, so another exception type escapes and fails the test. A call that
// does not throw gives "(no error)", which matches no expected message.
std::string message_of(auto&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.what();
    }
    return "(no error)";
}

// No path such as files.a.txt precedes these texts, because the readers run here without a record
// around them.
const std::string file_msg = "a file is { text = \"\u2026\" } or { base64 = \"\u2026\" }";
const std::string secret_msg = "a secret is { secretRef = \"<Secret>\" } or { required = true }";
const std::string param_msg = "expected a string or { param = \"<name>\", format = \"\u2026{}\u2026\" }";

TEST(TestValues, RefusedForms) {
    // A file with both keys is refused just like one with neither. A secret's required may only be
    // true, and a format is refused without a param to fill it.
    const struct {
        const char* doc;
        int reader;  // 0 file, 1 secret, 2 param string, 3 evidence
        std::string message;
    } cases[] = {
        {R"({"text": "a", "base64": "YQ=="})", 0, file_msg},
        {R"({"text": 1})", 0, file_msg},
        {R"({})", 0, file_msg},
        {R"("a")", 0, file_msg},
        {R"({"required": false})", 1, secret_msg},
        {R"({"required": true, "secretRef": "x"})", 1, secret_msg},
        {R"({"secretRef": 1})", 1, secret_msg},
        {R"({"format": "x{}"})", 2, param_msg},
        {R"({"param": 1})", 2, param_msg},
        {R"({"param": "p", "other": "x"})", 2, param_msg},
        {R"({"param": "p", "format": 2})", 2, param_msg},
        {R"({})", 2, param_msg},
        {R"(5)", 2, param_msg},
        {R"(3)", 3, "evidence is \"off\", \"failure\", \"trace\" or \"always\""},
        {R"("Trace")", 3, "evidence \"Trace\" is not \"off\", \"failure\", \"trace\" or \"always\""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.doc);
        // Parsed outside message_of, so a malformed row surfaces as a JSON parse error and not as
        // a refusal.
        const json v = json::parse(c.doc);
        EXPECT_EQ(message_of([&] {
                      switch (c.reader) {
                          case 0:
                              (void)deserialize_file_content(v);
                              break;
                          case 1:
                              (void)deserialize_test_secret(v);
                              break;
                          case 2:
                              (void)deserialize_param_string(v);
                              break;
                          default:
                              (void)deserialize_evidence_mode(v);
                              break;
                      }
                  }),
                  c.message);
    }
}

TEST(TestValues, RoundTrips) {
    for (const char* doc : {R"({"text": "x"})", R"({"base64": "YQ=="})"}) {
        const json v = json::parse(doc);
        EXPECT_EQ(file_content_to_json(deserialize_file_content(v)), v);
    }
    for (const char* doc : {R"({"secretRef": "db"})", R"({"required": true})"}) {
        const json v = json::parse(doc);
        EXPECT_EQ(test_secret_to_json(deserialize_test_secret(v)), v);
    }
    for (const char* doc : {R"("a{}b")", R"({"param": "p"})", R"({"param": "p", "format": "x-{}"})"}) {
        const json v = json::parse(doc);
        EXPECT_EQ(param_string_to_json(deserialize_param_string(v)), v);
    }
    // The round trip compares only JSON; this shows that a bare string is stored as plain text
    // even when it contains {}.
    EXPECT_EQ(deserialize_param_string(json("a{}b")), ParamString::plain("a{}b"));
    EXPECT_EQ(serialize_evidence_mode(deserialize_evidence_mode(json("trace"))), json("trace"));
}

TEST(TestValues, DecodeFiles) {
    EXPECT_EQ(decode_file_content({FileContent::Form::Base64, "YQ==\n"}), "a");
    // Whitespace is skipped wherever it stands, even between the padding signs.
    EXPECT_EQ(decode_file_content({FileContent::Form::Base64, " Y Q\t=\r=\f"}), "a");
    EXPECT_EQ(decode_file_content({FileContent::Form::Text, "é\n"}), "é\n");
    EXPECT_EQ(message_of([] {
                  (void)decode_file_content({FileContent::Form::Base64, "YQ="});
              }),
              "base64 does not decode: invalid length at 3");
    // Positions count from 0, so the ! after Y is at 1.
    EXPECT_EQ(message_of([] {
                  (void)decode_file_content({FileContent::Form::Base64, "Y!=="});
              }),
              "base64 does not decode: invalid symbol at 1");
    // One byte takes 8 of the 12 bits in two symbols, and the 4 left over must be zero. Q is 16
    // (010000) and passes; R is 17 (010001), so its last bit is refused.
    EXPECT_EQ(message_of([] {
                  (void)decode_file_content({FileContent::Form::Base64, "YR=="});
              }),
              "base64 does not decode: non-zero trailing bits at 1");
}

TEST(TestValues, ResolveParamStrings) {
    const std::map<std::string, json> params = {{"host", "shop"}, {"port", 8080}};
    // Only the first {} is filled, and the second stays as text.
    EXPECT_EQ(resolve_param_string(ParamString::param("host", "app-{}-{}"), params), "app-shop-{}");
    EXPECT_EQ(resolve_param_string(ParamString::param("host"), params), "shop");
    // A format without {} comes back unchanged and the value goes unused.
    EXPECT_EQ(resolve_param_string(ParamString::param("host", "fixed"), params), "fixed");
    // A number is not turned into text. It gives nullopt, as an unknown name does, so the result
    // alone cannot tell the two apart.
    EXPECT_EQ(resolve_param_string(ParamString::param("port"), params), std::nullopt);
    EXPECT_EQ(resolve_param_string(ParamString::param("none"), params), std::nullopt);
    EXPECT_EQ(resolve_param_string(ParamString::plain("x{}"), params), "x{}");
}

}  // namespace
}  // namespace cv::spec
