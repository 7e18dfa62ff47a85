// Pure helpers of the API client: diagnostics, API errors, paths, JSON reading.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/cli/exit_status.hpp"
#include "cv-core/diagnostic.hpp"
#include "testing/error_text.hpp"
#include "testing/reply_record.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;

// Feeds hand-built JSON and replies to the API client's pure helpers and compares the value,
// message or thrown Error that comes back, so no connection is needed. The object built here is
// the smallest that reads as a diagnostic, and the diagnostic tests extend it or damage it one
// field at a time. Further down, reply() plays the server for the error and retry tests, and
// outcome() turns a throw into an exit status and text. The tests build their own values and rely
// on no order among themselves.
json minimal() {
    return json{{"level", "spec"}, {"severity", "error"}, {"code", "spec.x"}, {"message", "bad"}};
}

TEST(DiagnosticTest, ObjectFormReadsRequiredFieldsAndIgnoresUnknownMembers) {
    json v = minimal();
    v["colour"] = "blue";
    v["lines"] = 3;  // a misspelt field name is just another unknown member
    const Diagnostic d = deserialize_diagnostic(v);
    EXPECT_EQ(d.level, Level::spec);
    EXPECT_EQ(d.severity, Severity::error);
    EXPECT_EQ(d.code, "spec.x");
    EXPECT_EQ(d.message, "bad");
    EXPECT_FALSE(d.file || d.path || d.line || d.host || d.agent_kind || d.agent_version || d.artifact_hash ||
                 d.secret);

    // Null and empty differ: the null line reads as absent, while the empty path is kept as a
    // present value.
    json all = minimal();
    all.update(json{{"file", "a.toml"},
                    {"path", ""},
                    {"line", nullptr},
                    {"host", "h"},
                    {"agent_kind", "vector"},
                    {"agent_version", "1.2"},
                    {"artifact_hash", "ab"},
                    {"secret", "s"}});
    const Diagnostic full = deserialize_diagnostic(all);
    EXPECT_EQ(full.file, "a.toml");
    EXPECT_EQ(full.path, "");  // present though empty
    EXPECT_FALSE(full.line);
    EXPECT_EQ(full.secret, "s");
}

// With level and code both dropped, the error names level. nlohmann::json keeps its keys sorted,
// which would put code first, so the reader has to follow the order of the fields and not that of
// the object.
TEST(DiagnosticTest, MissingRequiredFieldNamesTheFirstInDeclarationOrder) {
    const struct {
        std::vector<std::string> drop;
        std::string field;
    } cases[] = {{{"code"}, "code"},
                 {{"message"}, "message"},
                 {{"level", "code"}, "level"},
                 {{"severity"}, "severity"}};
    for (const auto& c : cases) {
        json v = minimal();
        for (const auto& k : c.drop) v.erase(k);
        try {
            deserialize_diagnostic(v);
            // Without this a read that wrongly succeeds would skip the catch block and the case
            // would pass unnoticed.
            ADD_FAILURE() << "read without " << c.field;
        } catch (const Error& e) {
            EXPECT_EQ(e.full_text(), "missing field `" + c.field + "`");
        }
    }
}

TEST(DiagnosticTest, LineMustBeAnUnsigned32BitInteger) {
    // The bounds are 0 and 2^32-1 = 4294967295; one more would wrap to 0 if it were simply
    // narrowed. 3.0 is refused although it is whole, because JSON text with a fraction is read as
    // a floating-point number, and null passes because it means no line.
    const struct {
        json line;
        bool ok;
    } cases[] = {{0, true},    {4294967295u, true}, {4294967296u, false}, {-1, false},
                 {3.0, false}, {"3", false},        {nullptr, true},      {json::array(), false}};
    for (const auto& c : cases) {
        json v = minimal();
        v["line"] = c.line;
        EXPECT_EQ(diagnostic_from_json(v).has_value(), c.ok) << c.line.dump();
    }
    // The table only shows that the largest value is accepted; this shows that it also arrives
    // unchanged.
    json v = minimal();
    v["line"] = 4294967295u;
    EXPECT_EQ(deserialize_diagnostic(v).line, 4294967295u);
}

TEST(DiagnosticTest, SeverityAndLevelFormsAreExact) {
    // A severity is either its exact lower-case name or an object with that name as the single key
    // and null as the value. So {"info": true} fails on its value, and {"info": null, "error":
    // null} fails because it has two keys.
    const struct {
        json severity;
        std::optional<Severity> want;
    } cases[] = {
        {"warning", Severity::warning},          {"Warning", std::nullopt},
        {json::object(), std::nullopt},          {json{{"info", nullptr}}, Severity::info},
        {json{{"info", true}}, std::nullopt},    {json{{"info", nullptr}, {"error", nullptr}}, std::nullopt},
        {json{{"loud", nullptr}}, std::nullopt}, {3, std::nullopt},
    };
    for (const auto& c : cases) {
        json v = minimal();
        v["severity"] = c.severity;
        const auto d = diagnostic_from_json(v);
        // The assertion ends the test on a mismatch, so below it c.want is known to hold a value
        // whenever d does.
        ASSERT_EQ(d.has_value(), c.want.has_value()) << c.severity.dump();
        if (d) {
            EXPECT_EQ(d->severity, *c.want);
        }
    }
    // The level takes the same one-key object form as the severity.
    json v = minimal();
    v["level"] = json{{"sandbox", nullptr}};
    EXPECT_EQ(deserialize_diagnostic(v).level, Level::sandbox);
}

// In the array form the position decides the field: level, severity, code and message come first,
// then the eight optional ones, which may be cut off at the end.
TEST(DiagnosticTest, ArrayFormTakesFourToTwelveElements) {
    json four = json::array({"schema", "warning", "c", "m"});
    const Diagnostic d = deserialize_diagnostic(four);
    EXPECT_EQ(d.level, Level::schema);
    EXPECT_EQ(d.severity, Severity::warning);
    EXPECT_FALSE(d.file);

    // A null keeps the place of an absent field. The sixth element leaves path empty, so that 7
    // still lands in line and "sec", the twelfth, in secret.
    json twelve =
        json::array({"syntax", "info", "c", "m", "f", nullptr, 7, "h", nullptr, "1", "hash", "sec"});
    const Diagnostic t = deserialize_diagnostic(twelve);
    EXPECT_EQ(t.file, "f");
    EXPECT_FALSE(t.path);
    EXPECT_EQ(t.line, 7u);
    EXPECT_EQ(t.secret, "sec");

    try {
        // Three elements leave the message without a value, and the error gives the length that
        // was found.
        deserialize_diagnostic(json::array({"spec", "error", "c"}));
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.full_text(), "invalid length 3, expected struct Diagnostic with 12 elements");
    }
    // The extra element is null and is still refused, so it is the count that matters here and not
    // the content. The wording differs from that of an array that is too short.
    json thirteen = twelve;
    thirteen.push_back(nullptr);
    try {
        deserialize_diagnostic(thirteen);
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.full_text(), "invalid length 13, expected fewer elements in array");
    }
    // A value that is neither an object nor an array gives no diagnostic, where
    // deserialize_diagnostic would report failure by throwing.
    for (const json& other : {json(nullptr), json(true), json(5), json("x")}) {
        EXPECT_FALSE(diagnostic_from_json(other)) << other.dump();
    }
}

TEST(DiagnosticTest, ListIsAllOrNothing) {
    json second_bad = minimal();
    second_bad.erase("message");
    // The first entry is good, yet the call throws instead of returning a shortened list.
    EXPECT_THROW(diagnostics_from_json_array(json::array({minimal(), second_bad})), Error);
    // A lone diagnostic object is not taken for a list of one.
    EXPECT_THROW(diagnostics_from_json_array(minimal()), Error);
    EXPECT_TRUE(diagnostics_from_json_array(json::array()).empty());
    // Each entry is read by its own form, so objects and arrays may be mixed in one list.
    EXPECT_EQ(
        diagnostics_from_json_array(json::array({minimal(), json::array({"spec", "info", "a", "b"})})).size(),
        2u);
}

TEST(DiagnosticTest, LineFormsOfTheLocation) {
    // Starts from a diagnostic without a location, lets the caller set the fields under test and
    // returns the printed line. The expected texts therefore differ only by what each lambda
    // changes.
    auto with = [](auto set) {
        Diagnostic d;
        d.level = Level::spec;
        d.severity = Severity::error;
        d.code = "spec.bad";
        d.message = "it is bad";
        set(d);
        return diagnostic_line(d);
    };
    EXPECT_EQ(with([](Diagnostic& d) {
                  d.file = "hosts/a.toml";
                  d.line = 3;
                  d.path = "spec.timeout";
              }),
              "error [spec] hosts/a.toml:3 spec.timeout: it is bad (spec.bad)");
    EXPECT_EQ(with([](Diagnostic& d) { d.path = "spec.x"; }), "error [spec] spec.x: it is bad (spec.bad)");
    // A line number is printed only behind a file name, so without a file it is dropped.
    EXPECT_EQ(with([](Diagnostic& d) { d.line = 9; }), "error [spec] it is bad (spec.bad)");
    // The host is added as a blank and a bracketed name. With no file or path before it, that
    // blank follows the one after the level, which gives the two blanks expected here.
    EXPECT_EQ(with([](Diagnostic& d) { d.host = "web-1"; }), "error [spec]  [web-1]: it is bad (spec.bad)");
    // An agent kind without a version adds nothing; with both, as in the next case, they share one
    // bracket.
    EXPECT_EQ(with([](Diagnostic& d) { d.agent_kind = "vector"; }), "error [spec] it is bad (spec.bad)");
    EXPECT_EQ(with([](Diagnostic& d) {
                  d.file = "f";
                  d.agent_kind = "vector";
                  d.agent_version = "0.40";
              }),
              "error [spec] f [vector 0.40]: it is bad (spec.bad)");
    // An empty file prints like an absent one, so no stray blank or colon appears where the
    // location would be.
    EXPECT_EQ(with([](Diagnostic& d) { d.file = ""; }), "error [spec] it is bad (spec.bad)");
    EXPECT_EQ(with([](Diagnostic& d) {
                  d.severity = Severity::warning;
                  d.level = Level::schema;
              }),
              "warning [schema] it is bad (spec.bad)");
}

// Unlike the printed line, this form leaves nothing out: absent fields appear as None and present
// ones as Some(...), in the same order as the array form.
TEST(DiagnosticTest, DebugTextNamesEveryField) {
    Diagnostic d = deserialize_diagnostic(minimal());
    d.line = 4;
    EXPECT_EQ(diagnostic_debug_text(d),
              "Diagnostic { level: Spec, severity: Error, code: \"spec.x\", message: \"bad\", file: None, "
              "path: None, "
              "line: Some(4), host: None, agent_kind: None, agent_version: None, artifact_hash: None, "
              "secret: None }");
}

// Takes body and headers by value and moves them in, so callers can pass temporaries; with no
// headers given the list is empty.
ApiResponse reply(std::uint16_t status, std::string body, HeaderList headers = {}) {
    ApiResponse r;
    r.status = status;
    r.body = std::move(body);
    r.headers = std::move(headers);
    return r;
}

TEST(ApiErrorTest, FromEmptyAndPlainTextReplies) {
    // An empty body leaves no detail and no title, so the title is made from the status. The
    // message is the status followed by that title, which is why 404 shows up twice.
    const ApiError empty = api_error_from_response(reply(404, ""));
    EXPECT_EQ(empty.status(), 404);
    EXPECT_EQ(empty.code(), "");
    EXPECT_EQ(empty.title(), "HTTP 404");
    EXPECT_FALSE(empty.detail());
    EXPECT_TRUE(empty.diagnostics().empty());
    // The raw text is kept as a JSON string when it cannot be parsed, so body() has a value even
    // for an empty reply.
    EXPECT_EQ(empty.body(), json(""));
    EXPECT_EQ(api_error_message(empty), "404 HTTP 404");
    EXPECT_STREQ(empty.what(), "404 HTTP 404");

    // Text that is not JSON becomes the detail, and the detail takes the place of the title in the
    // message.
    const ApiError html = api_error_from_response(reply(502, "<html>Bad gateway</html>"));
    EXPECT_EQ(html.detail(), "<html>Bad gateway</html>");
    EXPECT_EQ(html.body(), json("<html>Bad gateway</html>"));
    EXPECT_EQ(api_error_message(html), "502 <html>Bad gateway</html>");
    // The message is one line, whatever lines the reply's text or fields held.
    EXPECT_EQ(api_error_message(api_error_from_response(reply(502, "<html>\r\n<h1>Bad</h1>\n</html>\n"))),
              "502 <html>  <h1>Bad</h1> </html> ");
    // The JSON parser turns the escapes \n and \r into real line breaks, so they have to be
    // replaced after parsing. Each becomes one blank, in the code as well as in the detail, hence
    // "(c )".
    EXPECT_EQ(api_error_message(api_error_from_response(reply(409, R"({"detail":"a\nb","code":"c\r"})"))),
              "409 a b (c )");

    // The byte FF never occurs in UTF-8, so it is replaced by U+FFFD, the three bytes EF BF BD.
    // The literal is split because a b directly after \xff would be read as another hex digit.
    const ApiError binary = api_error_from_response(reply(500,
                                                          "a\xff"
                                                          "b"));
    EXPECT_EQ(binary.detail(),
              "a\xEF\xBF\xBD"
              "b");
}

TEST(ApiErrorTest, FromJsonBodies) {
    const ApiError titled = api_error_from_response(reply(409, R"({"title":"Conflict","code":"conflict"})"));
    EXPECT_EQ(api_error_message(titled), "409 Conflict (conflict)");
    // The detail wins over the title in the message, but the title stays readable on its own.
    const ApiError detailed =
        api_error_from_response(reply(422, R"({"title":"Invalid","detail":"name is taken","code":"x.y"})"));
    EXPECT_EQ(api_error_message(detailed), "422 name is taken (x.y)");
    EXPECT_EQ(detailed.title(), "Invalid");
    // A field of the wrong type counts as absent and does not spoil the error itself, so a
    // malformed reply still yields its status and the default title.
    const ApiError mistyped = api_error_from_response(reply(400, R"({"title":5,"detail":{},"code":[1]})"));
    EXPECT_EQ(mistyped.title(), "HTTP 400");
    EXPECT_EQ(mistyped.code(), "");
    EXPECT_FALSE(mistyped.detail());
    // An empty title is present, so "HTTP 400" does not replace it and the message ends in the
    // blank after the status.
    const ApiError empty_title = api_error_from_response(reply(400, R"({"title":""})"));
    EXPECT_EQ(api_error_message(empty_title), "400 ");
    // A JSON string body is its own detail; an array body gives the defaults.
    EXPECT_EQ(api_error_from_response(reply(400, R"("nope")")).detail(), "nope");
    EXPECT_FALSE(api_error_from_response(reply(400, "[1,2]")).detail());
}

TEST(ApiErrorTest, DiagnosticsAreKeptOnlyWhenAllRead) {
    const ApiError good = api_error_from_response(reply(
        422,
        R"({"title":"Invalid","diagnostics":[{"level":"spec","severity":"error","code":"a","message":"b"}]})"));
    ASSERT_EQ(good.diagnostics().size(), 1u);
    EXPECT_EQ(good.diagnostics()[0].code, "a");
    // The second entry lacks most required fields, so the good first one is dropped too. Unlike
    // diagnostics_from_json_array, which throws, building the error succeeds with an empty list.
    const ApiError bad = api_error_from_response(reply(
        422,
        R"({"diagnostics":[{"level":"spec","severity":"error","code":"a","message":"b"},{"level":"spec"}]})"));
    EXPECT_TRUE(bad.diagnostics().empty());
    EXPECT_TRUE(api_error_from_response(reply(422, R"({"diagnostics":{}})")).diagnostics().empty());
}

TEST(ApiErrorTest, KeepsItsKindThroughContextAndClone) {
    const ApiError e = api_error_from_response(reply(412, R"({"title":"Stale"})"));
    // Wrapping must keep the error's own type and not just its text, since callers look for the
    // status and body behind the added context.
    const Error wrapped = Error::context("updating x", e);
    const ApiError* found = find_error<ApiError>(wrapped);
    // Has to be an assertion, because the pointer is used right below.
    ASSERT_NE(found, nullptr);
    EXPECT_EQ(found->status(), 412);
    EXPECT_EQ(found->body()["title"], "Stale");
    EXPECT_EQ(wrapped.full_text(), "updating x: 412 Stale");
}

TEST(ApiHelpersTest, JsonBodyTrailingAndBom) {
    // A value with blanks around it parses; anything else after it is text.
    EXPECT_EQ(json_from_slice(" {\"a\":1}\n\r\n\t "), json({{"a", 1}}));
    EXPECT_TRUE(try_json_from_slice("{\"a\":1}\n\n"));
    EXPECT_FALSE(try_json_from_slice("{\"a\":1} x"));
    EXPECT_FALSE(try_json_from_slice(""));
    // A UTF-8 byte order mark is refused. nlohmann's parser skips one by itself, so the helper
    // cannot leave this to the library.
    EXPECT_FALSE(try_json_from_slice("\xEF\xBB\xBF{}"));
    try {
        json_from_slice("{\"a\":1}\n  x");
        ADD_FAILURE();
    } catch (const Error& e) {
        EXPECT_EQ(e.full_text(), "trailing characters at line 2 column 3");
    }
    // The trailing text starts where the value ends, whatever its kind: brackets and quotes inside
    // strings do not end it.
    for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
             {R"("a\"]" x)", "trailing characters at line 1 column 8"},
             {R"("a""b")", "trailing characters at line 1 column 4"},
             {R"({"k":"}]"} x)", "trailing characters at line 1 column 12"},
             {R"([["]"],{}]  1)", "trailing characters at line 1 column 13"},
             {"true false", "trailing characters at line 1 column 6"},
         }) {
        // In the fourth text the value fills columns 1 to 10 and two blanks follow, so the stray 1
        // is at column 13. The capture names text again because C++17 does not let a lambda
        // capture a structured binding directly.
        EXPECT_EQ(cv::testing::error_text([&, &text = text] { json_from_slice(text); }), want) << text;
    }
    try {
        json_from_slice("[1, 2,");
        ADD_FAILURE();
    } catch (const Error& e) {
        // Only the position is checked, so the parser's own wording for the cut-off text may vary.
        EXPECT_NE(e.full_text().find(" at line 1 column "), std::string::npos) << e.full_text();
    }
    // A number beyond a double's range is an error of its own, not an escaping library exception.
    for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
             {"4E681", "number out of range at line 1 column 5"},
             {"{\"e\": \"1e999\",\n \"n\": [1, -1e400]}", "number out of range at line 2 column 16"},
         }) {
        EXPECT_EQ(cv::testing::error_text([&, &text = text] { json_from_slice(text); }), want) << text;
        EXPECT_FALSE(try_json_from_slice(text)) << text;
    }
    // A NUL byte is no end of the text: after a value it is trailing text, elsewhere a byte that
    // cannot stand there, named as what it is.
    const std::string nul = std::string(1, '\0');
    for (const auto& [text, want] : std::vector<std::pair<std::string, std::string>>{
             {"{\"a\":1}" + nul + "<html>", "trailing characters at line 1 column 8"},
             {"[1]\n " + nul, "trailing characters at line 2 column 2"},
             {"7" + nul, "trailing characters at line 1 column 2"},
             {"[1," + nul + "2]",
              "syntax error while parsing value - invalid literal; last read: '1,<U+0000>' at line 1 column "
              "4"},
             {"[\"a" + nul + "\"]",
              "syntax error while parsing value - invalid string: control character U+0000 (NUL) must be "
              "escaped to \\u0000; last read: '\"a<U+0000>' at line 1 column 4"},
         }) {
        EXPECT_EQ(cv::testing::error_text([&, &text = text] { json_from_slice(text); }), want) << text;
        EXPECT_FALSE(try_json_from_slice(text)) << text;
    }
    // The escaped form is legal JSON and decodes to a string holding one NUL byte; only the raw
    // byte is refused.
    EXPECT_EQ(json_from_slice("\"\\u0000\""), json(nul));
    // A hostile depth is refused before it can exhaust the stack.
    EXPECT_FALSE(try_json_from_slice(std::string(100000, '[') + std::string(100000, ']')));
    // The depth limit must leave moderate nesting alone, so 100 levels still parse.
    EXPECT_TRUE(try_json_from_slice(std::string(100, '[') + std::string(100, ']')));
}

TEST(ApiHelpersTest, StatusAndHeaders) {
    // Success is 200 to 299, tested on both sides of each end; a 304 is not a success.
    for (const auto& [status, ok] : std::vector<std::pair<std::uint16_t, bool>>{
             {199, false}, {200, true}, {204, true}, {299, true}, {300, false}, {304, false}, {404, false}}) {
        EXPECT_EQ(status_is_success(status), ok) << status;
    }
    // Names match without regard to case and the first match in list order wins, so 3 is found and
    // not 9. The whole name has to match, which is why "retry" finds nothing.
    const ApiResponse r = reply(200, "", {{"Retry-After", "3"}, {"retry-after", "9"}, {"x", "y"}});
    EXPECT_EQ(find_header(r, "RETRY-AFTER"), "3");
    EXPECT_FALSE(find_header(r, "retry"));
}

TEST(ApiHelpersTest, PathSegmentsAndQueries) {
    // Escaping works on the UTF-8 bytes, so é gives two escapes, and a blank becomes %20 because +
    // means a blank only in queries. A segment of one or two dots is escaped as a whole, since URL
    // normalisation would otherwise remove it or climb a level; three dots have no such meaning.
    const std::pair<std::string, std::string> cases[] = {
        {"web 1", "web%201"}, {"a/b", "a%2Fb"}, {"a+b", "a%2Bb"},       {"x~y", "x%7Ey"},
        {"*-._", "*-._"},     {"é", "%C3%A9"},  {"c 1/2", "c%201%2F2"}, {".", "%2E"},
        {"..", "%2E%2E"},     {"...", "..."},   {"a.b", "a.b"},         {"", ""},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(encode_path_segment(in), want) << in;

    // Parameters without a value are left out, and when none remains the question mark goes as
    // well.
    EXPECT_EQ(path_with_query("/api/v1/x", {{"a", std::nullopt}, {"b", std::nullopt}}), "/api/v1/x");
    // The path is passed through as it stands, blank included, so callers must encode its segments
    // first. Names and values in the query are encoded here, with + for a blank.
    EXPECT_EQ(path_with_query("/api/v1/x y", {{"q", "a b"}, {"skip", std::nullopt}, {"k/2", "&="}}),
              "/api/v1/x y?q=a+b&k%2F2=%26%3D");
}

// The exit status and full text of what `f` throws; "(no error)" with status 0 when it throws nothing.
template <class F>
std::pair<int, std::string> outcome(F&& f) {
    // Only Error is turned into a result; another kind of exception passes through and fails the
    // test that called this.
    try {
        f();
    } catch (const Error& e) {
        return {exit_code_for(e), e.full_text()};
    }
    return {0, "(no error)"};
}

TEST(IdSegmentTest, TypedIdsAreOneSegmentAndAnEmptyOneIsAUsageError) {
    const std::pair<std::string, std::string> cases[] = {
        {"web-1", "web-1"}, {"a/b", "a%2Fb"}, {"..", "%2E%2E"}, {"x y?z", "x%20y%3Fz"}, {"é", "%C3%A9"}};
    for (const auto& [in, want] : cases) EXPECT_EQ(id_segment(in, TypedId{"ID"}), want) << in;

    // encode_path_segment would turn an empty id into an empty segment, so id_segment refuses it
    // first. The name given in TypedId opens the message, and status 2 marks a usage error.
    EXPECT_EQ(outcome([] { id_segment("", TypedId{"ID"}); }),
              std::make_pair(2, std::string("ID must not be empty")));
    EXPECT_EQ(outcome([] { id_segment(std::string(), TypedId{"REVISION"}); }),
              std::make_pair(2, std::string("REVISION must not be empty")));
}

TEST(IdSegmentTest, IdsReadFromRepliesFailWithTheCallersMessage) {
    // Ids from a reply are encoded like typed ones, so a slash or a lone dot in them cannot change
    // the shape of the path.
    EXPECT_EQ(id_segment(json("run 1/2"), ReadId{"no run id"}), "run%201%2F2");
    EXPECT_EQ(id_segment(json_member(json{{"id", "."}}, "id"), ReadId{"no run id"}), "%2E");

    // Besides a missing, null, mistyped or empty id, the list has replies that are no objects.
    // json_member must cope with those without raising an error of its own, or the caller's
    // message would be lost.
    const json replies[] = {json::object(),
                            json{{"id", nullptr}},
                            json{{"id", 7}},
                            json{{"id", ""}},
                            json{{"id", json::array({"a"})}},
                            json::array({"id"}),
                            json("id")};
    for (const json& reply : replies) {
        // A failure of the command (status 1), not a usage error.
        EXPECT_EQ(outcome([&] { id_segment(json_member(reply, "id"), ReadId{"the reply names no run"}); }),
                  std::make_pair(1, std::string("the reply names no run")))
            << reply.dump();
    }
}

TEST(FirstPageWarningTest, OnlyANonEmptyCursorWarnsAndStandardOutputIsUntouched) {
    // The cursor must be a non-empty string: a single blank warns, while the number 2 does not. It
    // is looked for only on the reply itself, so one inside an array element is not found.
    const std::pair<json, bool> cases[] = {
        {json{{"items", json::array()}, {"next_cursor", "p2"}}, true},
        {json{{"items", json::array()}, {"next_cursor", " "}}, true},
        {json{{"items", json::array()}, {"next_cursor", ""}}, false},
        {json{{"items", json::array()}, {"next_cursor", nullptr}}, false},
        {json{{"items", json::array()}, {"next_cursor", 2}}, false},
        {json{{"items", json::array()}}, false},
        {json::array({json{{"next_cursor", "p2"}}}), false},
        {json(nullptr), false},
    };
    for (const auto& [reply, warns] : cases) {
        // Declared before ctx so that the strings are destroyed after the writers that fill them.
        // Fresh ones in each round keep one case's warning out of the next.
        std::string out, err;
        CommandContext ctx;
        ctx.out = std::make_unique<cv::testing::StringWriter>(out);
        ctx.err = std::make_unique<cv::testing::StringWriter>(err);
        warn_if_more_pages(ctx, "/api/v1/hosts?limit=50&q=a+b", cv::testing::AsRecord(reply));
        EXPECT_EQ(err, warns ? "warning: only the first page of /api/v1/hosts?limit=50&q=a+b was read\n" : "")
            << reply.dump();
        EXPECT_EQ(out, "");
    }
}

TEST(ApiHelpersTest, RunResultExitCode) {
    using cv::testing::AsRecord;
    // Only the exact text "passed" gives 0. Another spelling, a null, a missing member or a reply
    // that is no object gives 3, so an unclear result is never reported as a pass.
    EXPECT_EQ(run_result_exit_code(AsRecord(json{{"result", "passed"}})), 0);
    EXPECT_EQ(run_result_exit_code(AsRecord(json{{"result", "Passed"}})), 3);
    EXPECT_EQ(run_result_exit_code(AsRecord(json{{"result", nullptr}})), 3);
    EXPECT_EQ(run_result_exit_code(AsRecord(json::object())), 3);
    EXPECT_EQ(run_result_exit_code(AsRecord(json::array())), 3);
}

TEST(ApiHelpersTest, RequestBuilders) {
    const ApiRequest fresh = request_new(HttpMethod::DELETE, "/a");
    EXPECT_TRUE(fresh.headers.empty());
    EXPECT_FALSE(fresh.body || fresh.agent_endpoint || fresh.client_cert);
    // Adding a header appends and does not replace, so both values of x remain, in the order they
    // were added.
    ApiRequest r = request_header(request_header(fresh, "x", "1"), "x", "2");
    // A null pointer here is the JSON value null, so the body is the four characters "null" and
    // not absent. The JSON content type is added behind the text/plain already there.
    r = request_json_body(request_header(std::move(r), "content-type", "text/plain"), nullptr);
    EXPECT_EQ(r.body, "null");
    const HeaderList want = {
        {"x", "1"}, {"x", "2"}, {"content-type", "text/plain"}, {"content-type", "application/json"}};
    EXPECT_EQ(r.headers, want);
    // nlohmann::json sorts object keys, so a comes before b although b was given first, and é is
    // written as it is instead of as an escape.
    EXPECT_EQ(request_json_body(request_new(HttpMethod::POST, "/"), json{{"b", 1}, {"a", "é"}}).body,
              R"({"a":"é","b":1})");
}

TEST(RetryRulesTest, RetryAfterValues) {
    // The delay is in whole seconds, at most 10, and 1 when the header is missing or unreadable,
    // as with a fraction, a leading blank or a date. 18446744073709551615 is 2^64-1, which still
    // reads and is cut to 10; one more overflows and falls back to 1.
    const std::pair<std::optional<std::string>, int> cases[] = {
        {std::nullopt, 1},
        {"", 1},
        {"120", 10},
        {"0", 0},
        {"+3", 3},
        {"1.5", 1},
        {" 3", 1},
        {"-1", 1},
        {"Wed, 21 Oct 2015 07:28:00 GMT", 1},
        {"18446744073709551615", 10},
        {"18446744073709551616", 1},
        {"7", 7},
    };
    for (const auto& [value, seconds] : cases) {
        ApiResponse r = reply(429, "");
        // No value means no header at all, which is a different case from a header with empty
        // text.
        if (value) r.headers.emplace_back("Retry-After", *value);
        EXPECT_EQ(retry_after_delay(r).count(), seconds) << value.value_or("(none)");
    }
}

TEST(RetryRulesTest, WhichRequestsAreRetryable) {
    auto req = [](HttpMethod m, std::string path, bool agent = false) {
        ApiRequest r = request_new(m, std::move(path));
        if (agent) r.agent_endpoint = std::optional<std::string>();
        return r;
    };
    EXPECT_TRUE(request_is_retryable(req(HttpMethod::GET, "/api/v1/tokens")));
    // A POST may be repeated unless its path begins with one of the token or enrolment paths
    // below. That is a plain, case-sensitive prefix match, so /api/v1/tokensmith is held back as
    // well, while /API/v1/tokens is not.
    EXPECT_TRUE(request_is_retryable(req(HttpMethod::POST, "/api/v1/change-sets")));
    EXPECT_FALSE(request_is_retryable(req(HttpMethod::POST, "/api/v1/tokens")));
    EXPECT_FALSE(request_is_retryable(req(HttpMethod::POST, "/api/v1/tokens?x=1")));
    EXPECT_FALSE(request_is_retryable(req(HttpMethod::POST, "/api/v1/tokensmith")));
    EXPECT_FALSE(request_is_retryable(req(HttpMethod::POST, "/api/v1/enrollment-tokens/abc")));
    EXPECT_TRUE(request_is_retryable(req(HttpMethod::POST, "/API/v1/tokens")));
    EXPECT_FALSE(request_is_retryable(req(HttpMethod::POST, "/agent/v1/enroll", true)));
    EXPECT_FALSE(request_is_retryable(req(HttpMethod::PUT, "/api/v1/x")));
    EXPECT_FALSE(request_is_retryable(req(HttpMethod::PATCH, "/api/v1/x")));
    EXPECT_FALSE(request_is_retryable(req(HttpMethod::DELETE, "/api/v1/x")));
}

TEST(RetryRulesTest, IdempotencyKeysAreRandomUuidV4) {
    const std::string a = new_idempotency_key();
    const std::string b = new_idempotency_key();
    EXPECT_NE(a, b);
    // Ends the test on a wrong length, since the fixed positions read below need all 36
    // characters.
    ASSERT_EQ(a.size(), 36u);
    for (std::size_t i = 0; i < a.size(); ++i) {
        // The groups have 8, 4, 4, 4 and 12 digits, so the dashes fall at 8, 8+1+4 = 13, 18 and
        // 23.
        if (i == 8 || i == 13 || i == 18 || i == 23) {
            EXPECT_EQ(a[i], '-');
        } else {
            EXPECT_NE(std::string_view("0123456789abcdef").find(a[i]), std::string_view::npos) << a;
        }
    }
    // The third group starts with the version digit, 4. The fourth starts with the variant, whose
    // top two bits are 10, which leaves 8, 9, a or b as its first digit.
    EXPECT_EQ(a[14], '4');
    EXPECT_NE(std::string_view("89ab").find(a[19]), std::string_view::npos) << a;
}

}  // namespace
}  // namespace cv::commands
