// The access administration handlers read their required values through the shared readers: a
// value the parse should have given and the matches lack is a usage error, never an empty text
// sent to the server.
#include <gtest/gtest.h>

#include <memory>
#include <string>
#include <vector>

#include "cv-commands/base/transport.hpp"
#include "cv-commands/cmds/admin/commands.hpp"
#include "testing/string_writer.hpp"

namespace cv::commands {
namespace {

// Counts what would have gone to the server; every reply is an empty list.
class CountingTransport final : public ApiTransport {
  public:
    std::optional<std::string> server_url() const override { return "https://s.example"; }
    ApiResponse send(const ApiRequest& request, const Watcher*) override {
        paths.push_back(request.path);
        return ApiResponse{200, {}, "[]"};
    }
    std::vector<std::string> paths;
};

TEST(AdminArgs, AMissingRequiredValueIsAUsageErrorBeforeAnyRequest) {
    struct Case {
        int (*handler)(CommandContext&, const Matches&);
        std::vector<std::string> path;
    };
    const Case cases[] = {
        {run_team, {"team", "show"}},
        {run_team, {"team", "member", "add"}},
        {run_user, {"user", "disable"}},
        {run_token, {"token", "revoke"}},
        {run_service_account, {"service-account", "create"}},
        {run_platform, {"platform", "tenant", "show"}},
        {run_zone, {"zone", "delete"}},
        {run_zone, {"zone", "create"}},
        {run_role_binding, {"role-binding", "create"}},
        {run_enrollment_token, {"enrollment-token", "create"}},
        {run_trust_anchor, {"trust-anchor", "create"}},
        {run_audit, {"audit", "sink", "update"}},
        {run_assistant, {"assistant", "providers", "set"}},
        {run_platform, {"platform", "catalog", "import"}},
        {run_mcp_grant, {"mcp-grant", "revoke"}},
        {run_user, {"user"}},
        {run_team, {"team", "nope"}},
    };
    for (const Case& c : cases) {
        const std::string shown = ::testing::PrintToString(c.path);
        std::string out;
        std::string err;
        CommandContext ctx;
        auto transport = std::make_shared<CountingTransport>();
        ctx.api = transport;
        ctx.out = std::make_unique<cv::testing::StringWriter>(out);
        ctx.err = std::make_unique<cv::testing::StringWriter>(err);
        Matches matches;
        matches.path = c.path;
        EXPECT_THROW(c.handler(ctx, matches), UsageError) << shown;
        EXPECT_TRUE(transport->paths.empty()) << shown << ": " << ::testing::PrintToString(transport->paths);
    }
}

}  // namespace
}  // namespace cv::commands
