// The API client over the real HTTP transport and loopback sockets, against the fake server.
#include "cv-commands/api/client.hpp"

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/eventfd.h>
#include <unistd.h>

#include <nlohmann/json.hpp>

#include "corvalctl/transport.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/pages.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/output/print.hpp"
#include "testing/error_text.hpp"
#include "testing/fake_server.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;
using std::chrono::milliseconds;
using std::chrono::nanoseconds;
using std::chrono::seconds;
using testing::FakeServer;
using testing::Reply;

using testing::error_text;

// The value is a string, not a number, so tests can send forms such as "+3" that the client has to
// parse itself.
Reply with_retry_after(int status, std::string value) {
    Reply r = Reply::json(status, "{}");
    r.headers = {{"Retry-After", std::move(value)}};
    return r;
}

// The body is both cut off in its JSON and broken by the server, so the client meets a transport
// error although the status line said 200.
Reply broken_body() {
    Reply r = Reply::json(200, "{\"partial\":");
    r.break_body = true;
    return r;
}

// A client against one fake server, whose waits are recorded instead of slept.
struct ClientTest : ::testing::Test {
    // Must stay declared before `api`, whose initialiser asks the running server for its base URL;
    // members are initialised in the order of declaration.
    FakeServer server;
    std::shared_ptr<shell::HttpTransport> api =
        shell::build_http_transport(server.base_url(), "crv_t", std::nullopt);
    std::vector<nanoseconds> waits;
    CallOptions options;

    ClientTest() {
        // The lambda keeps a pointer to the fixture and records each wait in order, so a test can
        // compare exact durations without spending them. The watcher is ignored here; waits that
        // can be interrupted are covered with FiredWatcher at the end.
        options.retry.sleep = [this](nanoseconds d, const Watcher*) { waits.push_back(d); };
    }
    std::vector<testing::RecordedRequest> sent() const { return server.requests(); }
};

// Replies read as records: a body, a 404 given as nothing, an error status thrown.
TEST_F(ClientTest, RepliesAreReadAsRecords) {
    // The key "name" occurs twice and the later value counts, so a lookup gives "b".
    server.route("GET", "/api/v1/things/a", Reply::json(200, R"({"name":"a","n":[1,2],"name":"b"})"));
    server.route("GET", "/api/v1/things/broken", Reply::json(500, R"({"title":"Broken"})"));
    const RecordDoc reply = api_get_record(*api, "/api/v1/things/a", options);
    EXPECT_EQ(reply.root()["name"].string(), "b");
    EXPECT_EQ(reply.root()["n"].compact_text(), "[1,2]");
    // No route is set for this path, and the fake server answers such requests with 404. A 500 on
    // the next lines still throws: absence is the one failure this call turns into an empty
    // result.
    EXPECT_FALSE(api_get_record_optional(*api, "/api/v1/things/missing", options).has_value());
    EXPECT_EQ(error_text([&] { api_get_record_optional(*api, "/api/v1/things/broken", options); }),
              "500 Broken");
}

TEST(RetrySettingsTest, DefaultsAreTheRealWaits) {
    const RetrySettings s;
    EXPECT_EQ(s.after_first_transport_error, milliseconds(500));
    EXPECT_EQ(s.after_second_transport_error, seconds(1));
    EXPECT_EQ(s.retry_after_unit, seconds(1));
    // An empty function stands for really sleeping; the fixture fills it to replace the waits.
    EXPECT_FALSE(s.sleep);
}

// Three tries mean two waits, 500 ms and then 1 s, with none after the last failure. The error
// that comes out is that of a try, not a message about retries.
TEST_F(ClientTest, TransportErrorsAreTriedThreeTimes) {
    server.route("GET", "/api/v1/x", broken_body());
    const std::string text = error_text([&] { api_get(*api, "/api/v1/x", options); });
    EXPECT_NE(text, "(no error)");
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(waits, (std::vector<nanoseconds>{milliseconds(500), seconds(1)}));

    // A missing server is a transport error like any other.
    auto none = shell::build_http_transport(std::nullopt, std::nullopt, std::nullopt);
    waits.clear();
    EXPECT_EQ(error_text([&] { api_get(*none, "/api/v1/x", options); }),
              "no server: run `corvalctl login --server URL`, or set CORVALCTL_SERVER");
    EXPECT_EQ(waits.size(), 2u);
}

TEST_F(ClientTest, ServiceUnavailableThenSuccess) {
    server.route(
        "GET", "/api/v1/x",
        std::vector<Reply>{Reply::json(503, "{}"), with_retry_after(503, "120"), Reply::json(200, "[1]")});
    EXPECT_EQ(api_get(*api, "/api/v1/x", options), json::array({1}));
    // The first 503 has no Retry-After and gets the default of one second. The second asks for 120
    // seconds and is cut to ten, so a server cannot hold the client up for long.
    EXPECT_EQ(waits, (std::vector<nanoseconds>{seconds(1), seconds(10)}));
}

TEST_F(ClientTest, ServiceUnavailableThreeTimesIsAnApiError) {
    server.route("GET", "/api/v1/x", Reply::json(503, R"({"title":"Busy"})"));
    try {
        api_get(*api, "/api/v1/x", options);
        // Reached only if no exception came; without it a call that returned normally would pass
        // the test unnoticed.
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 503);
        EXPECT_STREQ(e.what(), "503 Busy");
    }
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(waits, (std::vector<nanoseconds>{seconds(1), seconds(1)}));
}

// A 429 by itself may be tried up to five times, but here it uses up one of the three tries
// allowed for 503: 429, 503, 503 ends the call. "+3" is read as three seconds, and "0" still
// counts as a wait, of no length.
TEST_F(ClientTest, TooManyRequestsAndServiceUnavailableShareOneCounter) {
    server.route(
        "GET", "/api/v1/x",
        std::vector<Reply>{with_retry_after(429, "+3"), with_retry_after(503, "0"), Reply::json(503, "{}")});
    try {
        api_get(*api, "/api/v1/x", options);
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 503);
    }
    EXPECT_EQ(server.request_count(), 3u);
    EXPECT_EQ(waits, (std::vector<nanoseconds>{seconds(3), seconds(0)}));
}

// A write that failed with 503 or a broken connection may already have taken effect, so it is not
// repeated. A 429 means it was turned away, and then PUT is tried five times with four waits of
// two seconds.
TEST_F(ClientTest, WritesAreRetriedOnlyOnTooManyRequests) {
    server.route("PUT", "/api/v1/x", with_retry_after(429, "2"));
    server.route("PATCH", "/api/v1/x", Reply::json(503, "{}"));
    server.route("DELETE", "/api/v1/x", broken_body());
    try {
        api_put(*api, "/api/v1/x", json{{"a", 1}}, options);
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 429);
    }
    EXPECT_EQ(server.request_count(), 5u);
    EXPECT_EQ(waits, std::vector<nanoseconds>(4, seconds(2)));
    server.clear_requests();
    waits.clear();
    // One request each for PATCH and DELETE. The broken DELETE has no usable status, so it is
    // expected as the general Error and not as an ApiError.
    EXPECT_THROW(api_patch(*api, "/api/v1/x", nullptr, options), ApiError);
    EXPECT_THROW(api_delete(*api, "/api/v1/x", options), Error);
    EXPECT_EQ(server.request_count(), 2u);
    EXPECT_TRUE(waits.empty());
    for (const auto& r : sent()) EXPECT_FALSE(r.header("idempotency-key")) << r.method;
}

// A POST to this path may be repeated even after a broken reply, because the key lets the server
// recognise the repetition. All three tries must therefore carry the same key and the same body; a
// new key per try could create the change set twice.
TEST_F(ClientTest, RetriedPostCarriesOneIdempotencyKey) {
    server.route(
        "POST", "/api/v1/change-sets",
        std::vector<Reply>{broken_body(), Reply::json(503, "{}"), Reply::json(201, R"({"id":"cs1"})")});
    EXPECT_EQ(api_post(*api, "/api/v1/change-sets", json{{"title", "t"}}, options), json({{"id", "cs1"}}));
    const auto rs = sent();
    ASSERT_EQ(rs.size(), 3u);
    const auto key = rs[0].header_values("idempotency-key");
    ASSERT_EQ(key.size(), 1u);
    // 36 characters is the length of a UUID in its usual text form with hyphens.
    EXPECT_EQ(key[0].size(), 36u);
    for (const auto& r : rs) {
        EXPECT_EQ(r.header_values("idempotency-key"), key);
        EXPECT_EQ(r.body, R"({"title":"t"})");
        EXPECT_EQ(r.header("content-type"), "application/json");
    }
    // Another call gets another key.
    server.clear_requests();
    // A null body is sent as the JSON text "null", not as an empty body.
    api_post(*api, "/api/v1/change-sets", nullptr, options);
    EXPECT_NE(sent().at(0).header("idempotency-key"), key[0]);
    EXPECT_EQ(sent().at(0).body, "null");
}

// Header names do not depend on case, so the client must find the caller's key in capitals and not
// add its own beside it. Looking at all values of the header would reveal a second one.
TEST_F(ClientTest, CallersKeyIsKeptWhateverItsCase) {
    server.route("POST", "/api/v1/change-sets", Reply::json(200, "{}"));
    ApiRequest r =
        request_header(request_new(HttpMethod::POST, "/api/v1/change-sets"), "IDEMPOTENCY-KEY", "mine");
    send_checked(*api, r, options);
    EXPECT_EQ(sent().at(0).header_values("idempotency-key"), std::vector<std::string>{"mine"});
}

// These POSTs carry no idempotency key, so after a 503 or a broken reply a repetition could have
// its effect twice. The five requests are one for the tokens path, two for the enrollment token
// (429, then 201), and two for the agent path (429, then broken).
TEST_F(ClientTest, TokenPostsAndAgentPostsAreRepeatedOnlyOnTooManyRequests) {
    server.route("POST", "/api/v1/tokens", Reply::json(503, "{}"));
    server.route("POST", "/api/v1/enrollment-tokens/abc",
                 std::vector<Reply>{with_retry_after(429, "1"), Reply::json(201, "{}")});
    server.route("POST", "/agent/v1/enroll", std::vector<Reply>{with_retry_after(429, "1"), broken_body()});
    EXPECT_THROW(api_post(*api, "/api/v1/tokens", json::object(), options), ApiError);
    EXPECT_EQ(server.request_count(), 1u);
    EXPECT_EQ(api_post(*api, "/api/v1/enrollment-tokens/abc", json::object(), options), json::object());
    ApiRequest agent = request_new(HttpMethod::POST, "/agent/v1/enroll");
    agent.agent_endpoint = std::optional<std::string>();
    EXPECT_THROW(send_with_retries(*api, agent, options), Error);
    const auto rs = sent();
    ASSERT_EQ(rs.size(), 5u);
    for (const auto& r : rs) EXPECT_FALSE(r.header("idempotency-key")) << r.target;
}

// A sink that keeps the body it is given and counts its restarts.
struct KeptBody final : BodySink {
    std::string bytes;
    int restarts = 0;
    std::size_t writes = 0;
    // Called at the start of each body that is to be delivered. Clearing here drops the part of a
    // broken try, which would otherwise stand in front of the complete body.
    void restart() override {
        ++restarts;
        bytes.clear();
    }
    void write(std::string_view more) override {
        ++writes;
        bytes.append(more);
    }
};

// A successful reply gives a value whatever its body: nothing becomes null, JSON is parsed, and
// other text becomes a string. Text after a JSON value makes the whole body a string, while blank
// lines after it do not.
TEST_F(ClientTest, BodiesDecodeWithoutFailing) {
    server.route("GET", "/empty", Reply::json(200, ""));
    server.route("DELETE", "/none", Reply::json(204, ""));
    server.route("GET", "/ok", Reply::text(200, "ok"));
    server.route("GET", "/trailing", Reply::json(200, "{\"a\":1} tail"));
    server.route("GET", "/blank-after", Reply::json(200, "{\"a\":1}\n\n"));
    server.route("GET", "/binary", Reply::text(200, "a\xff"));
    // The length is given because the first byte is NUL, which would otherwise end the string at
    // once.
    server.route("GET", "/bytes", Reply::text(200, std::string("\x00\xff", 2)));
    EXPECT_TRUE(api_get(*api, "/empty", options).is_null());
    EXPECT_TRUE(api_delete(*api, "/none", options).is_null());
    EXPECT_EQ(api_get(*api, "/ok", options), json("ok"));
    EXPECT_EQ(api_get(*api, "/trailing", options), json("{\"a\":1} tail"));
    EXPECT_EQ(api_get(*api, "/blank-after", options), json({{"a", 1}}));
    // A byte that is not valid UTF-8 is replaced by U+FFFD, as JSON strings hold text. The sink
    // below receives the bytes unaltered, so binary data must be fetched through api_get_into.
    EXPECT_EQ(api_get(*api, "/binary", options), json("a\xEF\xBF\xBD"));
    KeptBody bytes;
    api_get_into(*api, "/bytes", bytes, options);
    EXPECT_EQ(bytes.bytes, std::string("\x00\xff", 2));
}

TEST_F(ClientTest, StatusesOutsideSuccessAreApiErrors) {
    server.route("GET", "/gone", Reply::json(404, R"({"title":"Not here","code":"not_found"})"));
    server.route("GET", "/forbidden", Reply::json(403, R"({"title":"No"})"));
    // A redirect is reported as an error with its status and is not followed, although it names a
    // location.
    Reply moved = Reply::text(302, "");
    moved.headers = {{"Location", "/elsewhere"}};
    server.route("GET", "/moved", moved);
    // The same 404 gives an empty result from the optional form and an ApiError from the plain
    // one, whose text adds the reply's code in parentheses.
    EXPECT_FALSE(api_get_record_optional(*api, "/gone", options));
    EXPECT_EQ(error_text([&] { api_get(*api, "/gone", options); }), "404 Not here (not_found)");
    EXPECT_EQ(error_text([&] { api_get_record_optional(*api, "/forbidden", options); }), "403 No");
    try {
        api_get(*api, "/moved", options);
        ADD_FAILURE();
    } catch (const ApiError& e) {
        EXPECT_EQ(e.status(), 302);
    }
    KeptBody refused;
    EXPECT_EQ(error_text([&] { api_get_into(*api, "/forbidden", refused, options); }), "403 No");
}

TEST_F(ClientTest, DownloadsGoToTheirSinkAsTheyArrive) {
    // 4 MiB in many pieces; a try broken in the middle of its body starts the sink over.
    std::string large(4u << 20, '\0');
    // The pattern repeats every 251 bytes, a prime, so a piece that is lost, doubled or moved by a
    // power of two changes the content and the comparison fails.
    for (std::size_t i = 0; i < large.size(); ++i) large[i] = static_cast<char>(i * 7 % 251);
    server.route("GET", "/bundle",
                 std::vector<Reply>{broken_body(), Reply::json(503, "{}"), Reply::text(200, large)});
    KeptBody sink;
    api_get_into(*api, "/bundle", sink, options);
    EXPECT_EQ(sink.bytes, large);
    EXPECT_EQ(sink.restarts, 2);  // the broken try and the whole one; the 503 never reached it
    // More than one write shows that the body is passed on in pieces and not collected first.
    EXPECT_GT(sink.writes, 1u);

    // An error reply is read whole for its message and never reaches the sink.
    server.route("GET", "/refused", Reply::json(403, R"({"title":"No"})"));
    KeptBody refused;
    EXPECT_EQ(error_text([&] { api_get_into(*api, "/refused", refused, options); }), "403 No");
    EXPECT_EQ(refused.restarts, 0);
}

// The sink's exception has to come out of the call with its own text. It must not be taken for a
// transport error, which would start the download again up to three times.
TEST_F(ClientTest, ASinkThatFailsEndsTheDownloadWithItsError) {
    struct Full final : BodySink {
        void restart() override {}
        void write(std::string_view) override { throw Error("the disk is full"); }
    };
    server.route("GET", "/bundle", Reply::text(200, std::string(1u << 20, 'x')));
    Full sink;
    EXPECT_EQ(error_text([&] { api_get_into(*api, "/bundle", sink, options); }), "the disk is full");
    EXPECT_EQ(sent().size(), 1u);  // a local failure is not a reason to ask again
}

// Passing a discarded json value as cursor leaves next_cursor out altogether, which differs from
// passing null. The "extra" key marks the page, so a test can see whether keys of this page
// survive into the result.
json page(json items, json cursor) {
    json p{{"items", std::move(items)}, {"extra", "kept"}};
    if (!cursor.is_discarded()) p["next_cursor"] = std::move(cursor);
    return p;
}

// The listing at `path` as one reply, read as the json output prints it.
json gathered_listing(ApiTransport& api, std::string_view path, const CallOptions& options) {
    std::string printed;
    cv::testing::StringWriter out(printed);
    read_listing_pages(api, path, options).print_json(out);
    return json::parse(printed);
}

// The items are numbered through both pages, so their count and the value at index 1004 show that
// none is lost or out of order. The last page has no next_cursor and that ends the listing; the
// result gets a null one all the same.
TEST_F(ClientTest, ListingsGatherEveryPage) {
    json first_items = json::array();
    for (int i = 0; i < 1000; ++i) first_items.push_back(i);
    server.route("GET", "/api/v1/rollouts?limit=1000", Reply::json(200, page(first_items, "c 1/2").dump()));
    json last = json{{"items", json::array({1000, 1001, 1002, 1003, 1004})}, {"total", 1005}};
    // The cursor "c 1/2" is encoded with %20 for the space and %2F for the slash, since it must
    // come back to the server exactly as it was given.
    server.route("GET", "/api/v1/rollouts?limit=1000&cursor=c%201%2F2", Reply::json(200, last.dump()));
    const json all = gathered_listing(*api, "/api/v1/rollouts", options);
    ASSERT_EQ(all["items"].size(), 1005u);
    EXPECT_EQ(all["items"][1004], 1004);
    EXPECT_EQ(all["total"], 1005);
    EXPECT_FALSE(all.contains("extra"));  // keys of earlier pages are not kept
    EXPECT_TRUE(all["next_cursor"].is_null());
    const auto rs = sent();
    ASSERT_EQ(rs.size(), 2u);
    EXPECT_EQ(rs[0].target, "/api/v1/rollouts?limit=1000");
    EXPECT_EQ(rs[1].target, "/api/v1/rollouts?limit=1000&cursor=c%201%2F2");
}

TEST_F(ClientTest, ListingEdgeCases) {
    server.route("GET", "/api/v1/one?limit=1000",
                 Reply::json(200, R"({"items":[1,2],"next_cursor":null,"total":2})"));
    EXPECT_EQ(gathered_listing(*api, "/api/v1/one", options),
              json::parse(R"({"items":[1,2],"next_cursor":null,"total":2})"));

    // The path already has a query, so the limit is joined with "&" and not with a second "?". A
    // page without items counts as an empty one.
    server.route("GET", "/api/v1/audit/events?since=2024-01-01&limit=1000",
                 Reply::json(200, R"({"next_cursor":null})"));
    EXPECT_EQ(gathered_listing(*api, "/api/v1/audit/events?since=2024-01-01", options),
              json::parse(R"({"items":[],"next_cursor":null})"));

    // A JSON reply that is not an object has neither items nor a cursor: the listing comes out
    // empty and ends there, without an error.
    server.route("GET", "/api/v1/array?limit=1000", Reply::json(200, "[1,2,3]"));
    EXPECT_EQ(gathered_listing(*api, "/api/v1/array", options),
              json::parse(R"({"items":[],"next_cursor":null})"));

    // An empty cursor still asks for the next page.
    server.route("GET", "/api/v1/e?limit=1000", Reply::json(200, R"({"items":["a"],"next_cursor":""})"));
    // The number 7 is not a string, so it is no cursor and the listing stops after "b".
    server.route("GET",
                 "/api/v1/e?limit=1000&cursor=", Reply::json(200, R"({"items":["b"],"next_cursor":7})"));
    EXPECT_EQ(gathered_listing(*api, "/api/v1/e", options)["items"], json::array({"a", "b"}));
}

TEST_F(ClientTest, ListingFailsWhole) {
    // Two good pages come before the failing one, and their items must not be returned as if they
    // were the whole list.
    server.route("GET", "/api/v1/h?limit=1000", Reply::json(200, R"({"items":[1],"next_cursor":"p2"})"));
    server.route("GET", "/api/v1/h?limit=1000&cursor=p2",
                 Reply::json(200, R"({"items":[2],"next_cursor":"p3"})"));
    server.route("GET", "/api/v1/h?limit=1000&cursor=p3", Reply::json(500, R"({"title":"Broken"})"));
    EXPECT_EQ(error_text([&] { gathered_listing(*api, "/api/v1/h", options); }), "500 Broken");

    // A server that keeps handing back the same cursor does not keep the client busy for ever.
    server.route("GET", "/api/v1/loop?limit=1000", Reply::json(200, R"({"items":[1],"next_cursor":"same"})"));
    server.route("GET", "/api/v1/loop?limit=1000&cursor=same",
                 Reply::json(200, R"({"items":[1],"next_cursor":"same"})"));
    EXPECT_EQ(error_text([&] { gathered_listing(*api, "/api/v1/loop", options); }),
              "listing /api/v1/loop: the server repeated the cursor \"same\"");

    // Nor does one whose cursors go round a longer cycle: x, y, z, then y again.
    server.route("GET", "/api/v1/ring?limit=1000", Reply::json(200, R"({"items":[1],"next_cursor":"x"})"));
    // Each pair maps the cursor asked for to the one returned. The first page gives x, then x
    // gives y, y gives z and z gives y, so all cursors seen must be remembered, not just the last.
    for (const auto& [from, to] : {std::pair{"x", "y"}, {"y", "z"}, {"z", "y"}})
        server.route("GET", std::string("/api/v1/ring?limit=1000&cursor=") + from,
                     Reply::json(200, std::string(R"({"items":[1],"next_cursor":")") + to + "\"}"));
    EXPECT_EQ(error_text([&] { gathered_listing(*api, "/api/v1/ring", options); }),
              "listing /api/v1/ring: the server repeated the cursor \"y\"");
}

// The reply a listing's pages stand for, gathered with the JSON library the way listings were
// gathered before they were read page by page: the reference the page reader must match.
json gathered_pages(const std::vector<std::string>& bodies) {
    json items = json::array();
    json last;
    for (const std::string& body : bodies) {
        // Each body is decoded as a normal reply would be, so a page that is not an object
        // contributes no items.
        json page = decode_reply_body(body);
        if (page.is_object()) {
            if (auto it = page.find("items"); it != page.end() && it->is_array()) {
                for (auto& item : *it) items.push_back(std::move(item));
                // Removed after its items have been moved out. If "items" is not an array it stays
                // for now and is replaced by the gathered array at the end.
                page.erase(it);
            }
        }
        // Overwritten by each page, so the other keys of the result are those of the last page.
        last = std::move(page);
    }
    if (!last.is_object()) last = json::object();
    last["items"] = std::move(items);
    last["next_cursor"] = nullptr;
    return last;
}

TEST_F(ClientTest, ListingsPrintAsOneReplyByteForByte) {
    // Pages with what a printer may get wrong: unsorted and repeated keys, escapes, control and
    // non-ASCII text, floats, integers at the 64-bit edges, empty containers; a page simdjson
    // refuses (a number beyond 64 bits, invalid UTF-8) is read the usual way.
    const std::vector<std::vector<std::string>> listings = {
        {R"({"z":1,"items":[{"b":"x\"y\\z\n\u0001","a":[1.5,-2,0.1,1e20,2.0,-0.5e-7],"a":"last"}],"next_cursor":"p2","total":3})",
         R"({"items":[{"big":18446744073709551615,"neg":-9223372036854775808,"e":{},"l":[],"t":true,"n":null}],"next_cursor":"p3"})",
         R"({"items":[{"huge":123456789012345678901234567890,"s":"é ✓ 𝄞"}],"next_cursor":"p4"})",
         R"({"total":5,"items":[[[]],{"k":{"b":2,"a":1}}],"next_cursor":null,"a":"first"})"},
        {R"({"items":[],"next_cursor":null})"},
        {R"([1,2,3])"},
        {R"({"items":{"not":"an array"},"x":[{"y":[1,{"z":[]}]}]})"},
        {R"({"items":[-0,-0.0,0,-0e1],"next_cursor":"p2"})",
         R"({"items":[{"s":"-0", "host":"eu-0"}],"t": -0})"},
        {R"({"items":[{"zone":"eu-0","n":[1,-0]}]})"},
    };
    // Each listing gets its own path, so the routes of one cannot answer for another. Page i is
    // served under the cursor p{i+1}: the second page answers p2, which is the cursor its
    // predecessor must name.
    for (std::size_t n = 0; n < listings.size(); ++n) {
        const auto& bodies = listings[n];
        const std::string path = fmt::format("/api/v1/l{}", n);
        for (std::size_t i = 0; i < bodies.size(); ++i) {
            const std::string target =
                i == 0 ? path + "?limit=1000" : fmt::format("{}?limit=1000&cursor=p{}", path, i + 1);
            server.route("GET", target, Reply::json(200, bodies[i]));
        }
        std::string printed;
        cv::testing::StringWriter out(printed);
        read_listing_pages(*api, path, options).print_json(out);
        const json expected = gathered_pages(bodies);
        // Compared as text and not as parsed values, since parsing both sides would hide
        // differences in key order, number format or escapes.
        EXPECT_EQ(printed, json_pretty_text(expected)) << path;
    }
    // A page that is not JSON fails the listing, naming the page.
    for (const std::string& second :
         {std::string("not json at all"), std::string("{\"items\":[\"bad \xff utf8\"]}"),
          std::string(R"({"items":["lone \udc00"]})")}) {
        server.route("GET", "/api/v1/bad?limit=1000",
                     Reply::json(200, R"({"items":[1],"next_cursor":"p2"})"));
        server.route("GET", "/api/v1/bad?limit=1000&cursor=p2", Reply::json(200, second));
        EXPECT_EQ(error_text([&] { read_listing_pages(*api, "/api/v1/bad", options); }),
                  "GET /api/v1/bad?limit=1000&cursor=p2: the server's reply is not JSON")
            << second;
    }
    // The same strictness holds for the first page: half a surrogate pair and an unescaped control
    // character inside a string are refused as well.
    for (const std::string& first :
         {std::string(R"({"items":["lone \ud800 x"]})"), std::string("{\"items\":[\"raw \x01 control\"]}")}) {
        server.route("GET", "/api/v1/bad?limit=1000", Reply::json(200, first));
        EXPECT_EQ(error_text([&] { read_listing_pages(*api, "/api/v1/bad", options); }),
                  "GET /api/v1/bad?limit=1000: the server's reply is not JSON")
            << first;
    }
}

TEST_F(ClientTest, ListingsEndWhenACursorComesBack) {
    // p2 leads back to p1's cursor by way of another page: asking on would never end.
    server.route("GET", "/api/v1/cycle?limit=1000", Reply::json(200, R"({"items":[1],"next_cursor":"p2"})"));
    server.route("GET", "/api/v1/cycle?limit=1000&cursor=p2",
                 Reply::json(200, R"({"items":[2],"next_cursor":"p3"})"));
    server.route("GET", "/api/v1/cycle?limit=1000&cursor=p3",
                 Reply::json(200, R"({"items":[3],"next_cursor":"p2"})"));
    EXPECT_EQ(error_text([&] { read_listing_pages(*api, "/api/v1/cycle", options); }),
              "listing /api/v1/cycle: the server repeated the cursor \"p2\"");
    // The repetition is noticed when the third reply is read, so p2 is not requested a second
    // time.
    EXPECT_EQ(sent().size(), 3u);
}

// A writer that keeps what it is given.
using cv::testing::StringWriter;

// The operation that `value` started, followed to its end; the last record as a library value.
json wait_for(const CommandContext& ctx, const json& value, const CallOptions& options) {
    RecordDoc started;
    started.parse(value);
    return wait_operation(ctx, std::move(started), options).root().to_json();
}

// Builds a command context on the client fixture. The poll interval is zero so that a sequence of
// replies is read without delay, and progress lines are collected as text.
struct WaitTest : ClientTest {
    // Declared before ctx, whose writer puts its output here; as members are destroyed in reverse
    // order, the string outlives the writer.
    std::string err_text;
    CommandContext ctx;
    WaitTest() {
        ctx.api = api;
        ctx.err = std::make_unique<StringWriter>(err_text);
        ctx.poll_interval = nanoseconds(0);
    }
};

// A finished record is returned without asking the server, so even its id is not needed. Otherwise
// the id must be a string that is not empty: 5, "" and an array are each refused before any
// request, with the value quoted in the error.
TEST_F(WaitTest, FinishedOperationReturnsAtOnce) {
    const json done = {{"id", "op1"}, {"state", "succeeded"}};
    EXPECT_EQ(wait_for(ctx, done, options), done);
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_EQ(err_text, "");
    EXPECT_EQ(error_text([&] {
                  wait_for(ctx, json{{"state", "running"}, {"id", 5}}, options);
              }),
              R"(no operation id in {"id":5,"state":"running"})");
    EXPECT_EQ(error_text([&] { wait_for(ctx, json::array(), options); }), "no operation id in []");
    EXPECT_EQ(error_text([&] {
                  wait_for(ctx, json{{"id", ""}}, options);
              }),
              R"(no operation id in {"id":""})");
    EXPECT_EQ(server.request_count(), 0u);
}

// A line is printed when it differs from the one before. The start record and the first poll read
// the same, which makes six lines from eight records together with the last one, which ends the
// wait without a line.
TEST_F(WaitTest, PollsUntilFinishedAndPrintsChangedLines) {
    const json start = {{"id", "op/1"}, {"kind", "merge"}, {"state", "running"}, {"progress", 0.456}};
    server.route("GET", "/api/v1/operations/op%2F1",
                 std::vector<Reply>{
                     Reply::json(200, start.dump()),
                     Reply::json(200, R"({"id":"op/1","kind":"merge","state":"running","progress":0.125})"),
                     Reply::json(200, R"({"id":"op/1","state":"queued"})"),
                     Reply::json(200, R"({"id":"op/1","state":"Succeeded","progress":0.005})"),
                     Reply::json(200, R"({"id":"op/1","kind":"merge","state":"cancelled","progress":1})"),
                     Reply::json(200, R"({"id":"op/1","kind":7})"),
                     Reply::json(200, R"({"id":"op/1","state":"failed"})"),
                 });
    const json last = wait_for(ctx, start, options);
    EXPECT_EQ(last["state"], "failed");
    EXPECT_EQ(server.request_count(), 7u);
    // Percentages are rounded with halves going to the even number: 0.456 gives 46, 0.125 gives 12
    // and 0.005 gives 0. States are compared exactly, so "Succeeded" does not end the wait, nor
    // does "cancelled". A kind that is not a string becomes "operation", and a missing state
    // leaves the line blank after it.
    EXPECT_EQ(err_text,
              "merge running: 46%\n"
              "merge running: 12%\n"
              "operation queued\n"
              "operation Succeeded: 0%\n"
              "merge cancelled: 100%\n"
              "operation \n");
}

TEST_F(WaitTest, PollErrorEndsTheWait) {
    server.route("GET", "/api/v1/operations/op1", Reply::json(404, R"({"title":"Gone"})"));
    EXPECT_EQ(error_text([&] { wait_for(ctx, json{{"id", "op1"}}, options); }), "404 Gone");
    // The line for the start record is printed before the first poll, so it is there even though
    // that poll fails.
    EXPECT_EQ(err_text, "operation \n");
}

// Picks one agent of a host, by kind if one is given. Several agents without a kind is a
// UsageError, since the user can settle it with --kind; two of the same kind cannot be told apart
// that way and give a different message.
TEST_F(WaitTest, HostAgentResolution) {
    server.route(
        "GET", "/api/v1/hosts/web-1",
        Reply::json(200, R"({"agents":[{"kind":"telegraf","id":"a1"},{"kind":"vector","id":"a2"}]})"));
    // Host names are encoded in the path, but the messages show them as typed, as "a/b" does
    // below. That host's reply has no agents key at all, which is treated like an empty list.
    server.route("GET", "/api/v1/hosts/web%201",
                 Reply::json(200, R"({"agents":[{"kind":"vector","id":"v"}]})"));
    server.route("GET", "/api/v1/hosts/a%2Fb", Reply::json(200, R"({"name":"a/b"})"));
    server.route("GET", "/api/v1/hosts/two",
                 Reply::json(200, R"({"agents":[{"kind":"vector","id":"1"},{"kind":"vector","id":"2"}]})"));

    try {
        resolve_host_agent(ctx, "web-1", std::nullopt, options);
        ADD_FAILURE();
    } catch (const UsageError& e) {
        EXPECT_STREQ(e.what(), "host web-1 has several agents; give --kind");
    }
    EXPECT_EQ(resolve_host_agent(ctx, "web-1", "vector", options)["id"], "a2");
    EXPECT_EQ(error_text([&] { resolve_host_agent(ctx, "web-1", "alloy", options); }),
              "host web-1 has no alloy agent");
    EXPECT_EQ(resolve_host_agent(ctx, "web 1", std::nullopt, options)["id"], "v");
    EXPECT_EQ(error_text([&] { resolve_host_agent(ctx, "a/b", std::nullopt, options); }),
              "host a/b has no agents");
    const std::string several = error_text([&] { resolve_host_agent(ctx, "two", "vector", options); });
    EXPECT_EQ(several, "host two has several vector agents");
    EXPECT_EQ(error_text([&] { resolve_host_agent(ctx, "nobody", std::nullopt, options); }),
              R"(404 Not Found (not_found))");
}

// The record forms hand back documents that keep their records valid when moved: a finished
// operation without a request, the chosen agent together with its host.
TEST_F(WaitTest, RecordFormsKeepTheirReplies) {
    RecordDoc started;
    started.parse(std::string(R"({"id":"op1","state":"failed","error":{"detail":"x"}})"));
    // A failed operation is returned like any finished one and does not throw, so the caller has
    // to look at its state and error.
    const RecordDoc done = wait_operation(ctx, std::move(started), options);
    EXPECT_EQ(done.root()["error"]["detail"].string(), "x");
    EXPECT_EQ(server.request_count(), 0u);

    // The second agent has "kind" twice, and it must be matched by the later value, "alloy", in
    // line with what a lookup on the record returns.
    server.route("GET", "/api/v1/hosts/web-1",
                 Reply::json(200, R"({"name":"web-1","agents":[{"kind":"vector","id":"a1"},
                                      {"kind":"vector","kind":"alloy","id":"a2"}]})"));
    HostAgent found = resolve_host_agent_record(ctx, "web-1", "alloy", options);
    // The agent is read after the move on purpose: it must stay readable when its host document
    // changes place.
    const HostAgent kept = std::move(found);
    EXPECT_EQ(kept.agent["id"].string(), "a2");
    EXPECT_EQ(kept.host.root()["name"].string(), "web-1");
}

// A watcher already fired: every wait of the client gives up at once.
class FiredWatcher final : public Watcher {
  public:
    // The counter starts at 1, so the descriptor is readable from the beginning and a wait that
    // polls it returns at once, without anyone having to write to it.
    FiredWatcher() : fd_(::eventfd(1, EFD_CLOEXEC)) {}
    ~FiredWatcher() override { ::close(fd_); }
    int fd() const noexcept override { return fd_; }
    bool fired() const noexcept override { return true; }

  private:
    int fd_;
};

TEST_F(WaitTest, CtrlCAbandonsRetryWaitsAndPolls) {
    server.route("GET", "/api/v1/x", Reply::json(503, "{}"));
    FiredWatcher fired;
    // No sleep function is set here, in contrast to the fixture's options, because a recorded wait
    // would return normally and could not show an interruption.
    CallOptions real;  // the real waits: they must not be slept through
    real.cancel = &fired;
    EXPECT_THROW(api_get(*api, "/api/v1/x", real), Interrupted);
    // An hour makes the test hang visibly if the poll wait does not heed the watcher. No route is
    // set for op1, so a poll that was carried through would end in a 404 and not in Interrupted.
    ctx.poll_interval = std::chrono::hours(1);
    EXPECT_THROW(wait_for(ctx, json{{"id", "op1"}}, real), Interrupted);
}

}  // namespace
}  // namespace cv::commands
