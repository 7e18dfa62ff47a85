// The requests of `agent enroll` as the command hands them to the transport: header order, body,
// endpoint and client identity of the enrolment and of each reuse probe, and the platform's facts.
#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "cv-commands/cmds/enroll/enroll.hpp"
#include "testing/string_writer.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

// Runs enroll_agent against a transport that records each request instead of sending it, then
// compares the recorded fields. The fixture keeps a shared pointer to the transport it puts in
// ctx.api, so a test sets api->replies before the call and reads api->requests after it. One test
// covers enrolment itself; the other covers reuse, where the token comes out of a kept file and a
// single probe decides whether that file stays.
class RecordingTransport final : public ApiTransport {
  public:
    std::vector<ApiRequest> requests;
    std::vector<ApiResponse> replies;  // given in turn

    std::optional<std::string> server_url() const override { return "https://cp.example:8443/"; }
    ApiResponse send(const ApiRequest& request, const Watcher*) override {
        requests.push_back(request);
        // The current request is already counted, so the first gets replies[0], and once the
        // replies run out the last one repeats. With no replies the index wraps round and at()
        // throws.
        ApiResponse r = replies.at(std::min(requests.size(), replies.size()) - 1);
        return r;
    }
};

class EnrollRequestTest : public ::testing::Test {
  protected:
    cv::testing::TempHome home;
    std::string out;
    CommandContext ctx;
    std::shared_ptr<RecordingTransport> api = std::make_shared<RecordingTransport>();

    void SetUp() override {
        ctx.cwd = home.path();
        ctx.api = api;
        ctx.out = std::make_unique<cv::testing::StringWriter>(out);
        // 0xff is not valid UTF-8; the tests expect U+FFFD in its place, both in the body and in
        // the printed line.
        ctx.platform.host_name = [] { return std::string("m\xff"); };
    }

    static EnrollArgs args(EnrollAgentKind kind) {
        EnrollArgs a;
        a.agent = kind;
        a.token = "crv_enr";
        return a;
    }
};

TEST_F(EnrollRequestTest, EnrolmentRequestInOrder) {
    // The reply has no instance_id, which is why the printed CORVALITH_INSTANCE_ID line ends up
    // empty.
    api->replies = {{200, {}, R"({"token":"crv_t"})"}};
    EnrollArgs a = args(EnrollAgentKind::telegraf);
    // No such directory or file exists here, so the path has to be made absolute and shortened as
    // text: certs/./../c.pem becomes <home>/c.pem.
    a.cert = "certs/./../c.pem";  // without --key: named in the body, no client identity
    ASSERT_EQ(enroll_agent(ctx, a), 0);
    ASSERT_EQ(api->requests.size(), 1u);
    const ApiRequest& r = api->requests[0];
    EXPECT_EQ(r.method, HttpMethod::POST);
    EXPECT_EQ(r.path, "/agent/v1/telegraf/enroll");
    const HeaderList want = {{"content-type", "application/json"},
                             {"authorization", "Bearer crv_enr"},
                             {"accept", "application/json"}};
    EXPECT_EQ(r.headers, want);
    // Doubled braces are fmt's escape for single ones. The keys are in alphabetical order, and the
    // key path that was not given is sent as null.
    EXPECT_EQ(r.body,
              fmt::format(R"({{"arch":"{}","hostname":"{}","os":"{}","tls_cert":"{}","tls_key":null}})",
                          ctx.platform.arch, "m\ufffd", ctx.platform.os, (home.path() / "c.pem").string()));
    ASSERT_TRUE(r.agent_endpoint.has_value());
    EXPECT_EQ(*r.agent_endpoint, std::optional<std::string>("https://cp.example:8444"));
    EXPECT_FALSE(r.client_cert.has_value());
    EXPECT_EQ(out, "TELEGRAF_CONTROLLER_TOKEN=crv_t\nCORVALITH_INSTANCE_ID=\n");

    // A Windows build: its facts in the body, and Vector only with --out.
    ctx.platform.os = "windows";
    // The inner catch checks the message and throws again, because EXPECT_THROW has to see the
    // exception to check its type.
    EXPECT_THROW(
        try { enroll_agent(ctx, args(EnrollAgentKind::vector)); } catch (const UsageError& e) {
            EXPECT_STREQ(
                e.what(),
                "Vector on Windows: pass --out FILE for its bootstrap, or use the Windows installer");
            throw;
        },
        UsageError);
    EnrollArgs own = args(EnrollAgentKind::corvalith_agent);
    // The surrounding spaces must reach the body unchanged.
    own.hostname = " h ";
    ASSERT_EQ(enroll_agent(ctx, own), 0);
    // The requests pile up within a test, so the newest is at the back. The own agent sends a
    // version and no TLS fields.
    EXPECT_EQ(api->requests.back().body,
              fmt::format(R"({{"arch":"{}","hostname":" h ","os":"windows","version":"1.0.0-rc.11"}})",
                          ctx.platform.arch));
}

TEST_F(EnrollRequestTest, ReuseProbesPerKind) {
    struct Case {
        EnrollAgentKind kind;
        std::string kept;
        HttpMethod method;
        std::string path;
        HeaderList headers;
        bool identity;
    };
    // The Logstash token is part of the URL path, so that probe has no authorization header and
    // its "?" must become %3F, or it would start the query. It also goes without the client
    // identity, although certificate and key are given.
    const Case cases[] = {
        {EnrollAgentKind::telegraf,
         "TELEGRAF_CONTROLLER_TOKEN=crv_a\n",
         HttpMethod::GET,
         "/agent/v1/telegraf/config",
         {{"authorization", "Bearer crv_a"}},
         true},
        {EnrollAgentKind::vector,
         "  Authorization = \"Bearer crv_b\"\n",
         HttpMethod::GET,
         "/agent/v1/vector/config",
         {{"authorization", "Bearer crv_b"}},
         true},
        {EnrollAgentKind::logstash,
         "CORVALITH_CONFIG_URL=https://l/crv_c?/pipeline.conf\n",
         HttpMethod::GET,
         "/agent/v1/logstash/crv_c%3F/pipeline.conf",
         {},
         false},
        {EnrollAgentKind::alloy,
         "remotecfg {\n  bearer_token = \"crv_d\"\n}\n",
         HttpMethod::POST,
         "/agent/v1/alloy/collector.v1.CollectorService/GetConfig",
         {{"authorization", "Bearer crv_d"},
          {"content-type", "application/proto"},
          {"connect-protocol-version", "1"}},
         true},
    };
    home.write_file("c.pem", "CERT");
    home.write_file("k.pem", "KEY");
    for (const Case& c : cases) {
        home.write_file("kept", c.kept);
        api->requests.clear();
        // A 403 still counts as enrolled: the file is kept and no enrolment request follows the
        // probe.
        api->replies = {{403, {}, ""}};
        EnrollArgs a = args(c.kind);
        a.out = "kept";
        a.reuse = true;
        a.cert = "c.pem";
        a.key = "k.pem";
        a.agent_url = "https://l:1/";
        out.clear();
        ASSERT_EQ(enroll_agent(ctx, a), 0);
        EXPECT_EQ(out, "m\ufffd is still enrolled; kept " + (home.path() / "kept").string() + "\n");
        ASSERT_EQ(api->requests.size(), 1u);
        const ApiRequest& r = api->requests[0];
        EXPECT_EQ(r.method, c.method);
        EXPECT_EQ(r.path, c.path);
        EXPECT_EQ(r.headers, c.headers);
        // This holds for the Alloy probe too, which is a POST with a content type but no body.
        EXPECT_FALSE(r.body.has_value());
        // A given agent_url is used as it stands, final slash included.
        EXPECT_EQ(*r.agent_endpoint, std::optional<std::string>("https://l:1/"));
        ASSERT_EQ(r.client_cert.has_value(), c.identity);
        if (c.identity) {
            EXPECT_EQ(r.client_cert->cert_pem, "CERT");
            EXPECT_EQ(r.client_cert->key_pem, "KEY");
        }
    }
}

}  // namespace
}  // namespace cv::commands
