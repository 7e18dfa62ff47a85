// The agent URL of a server and the enrolment install text.
#include <gtest/gtest.h>

#include "cv-commands/api/agent_url.hpp"
#include "cv-commands/cmds/admin/commands.hpp"

namespace cv::commands {
namespace {

TEST(AgentUrl, OnlyAnExplicitPort8443Becomes8444) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://cp.example:8443", "https://cp.example:8444"},
        {"https://cp.example:8443/", "https://cp.example:8444"},
        {"HTTPS://CP.Example:8443/base//", "https://cp.example:8444/base"},
        {"https://user@[::1]:8443", "https://user@[::1]:8444"},
        {"https://cp.example:8443?x=1", "https://cp.example:8444/?x=1"},
        {"https://CP.example:8443/a/./b/../c/", "https://cp.example:8444/a/c"},
        {"https://b\u00fccher.example:8443", "https://xn--bcher-kva.example:8444"},
        {"https://cp.example", "https://cp.example"},
        {"https://CP.example:443///", "https://CP.example:443"},
        {"https://cp.example:84430", "https://cp.example:84430"},
        {"https://cp.example:8443x", "https://cp.example:8443x"},
        {"https://[::1:8443", "https://[::1:8443"},
        {"cp.example:8443", "cp.example:8443"},
        {"://h:8443", "://h:8443"},
        {"", ""},
        {"///", ""},
    };
    for (auto [server, agent] : cases) EXPECT_EQ(agent_url_for_server(server), agent) << server;
}

TEST(EnrollmentInstructions, KindTextsAndQuotedUrls) {
    const std::string prompt =
        "read -rsp 'Enrollment token: ' CORVALITH_ENROLLMENT_TOKEN && echo && export "
        "CORVALITH_ENROLLMENT_TOKEN\n";
    EXPECT_EQ(enrollment_instructions("elastic-agent", "https://a.example:8444"),
              prompt +
                  "sudo ./elastic-agent install --url=https://a.example:8444 "
                  "--enrollment-token=\"$CORVALITH_ENROLLMENT_TOKEN\"\n");
    EXPECT_EQ(
        enrollment_instructions("vector", "https://u@a.example/p%20q,r=s+t~"),
        prompt +
            "# enroll (once per machine): bootstrap, /etc/default/vector, systemd drop-in\n"
            "sudo --preserve-env=CORVALITH_ENROLLMENT_TOKEN corvalctl agent enroll vector --agent-url "
            "https://u@a.example/p%20q,r=s+t~\n# service:\nsudo systemctl daemon-reload && sudo systemctl "
            "enable --now vector\n");
    for (const char* kind : {"logstash", "alloy", "corvalith-agent"}) {
        EXPECT_EQ(
            enrollment_instructions(kind, "http://h"),
            prompt +
                "sudo --preserve-env=CORVALITH_ENROLLMENT_TOKEN corvalith-agent run --server-url http://h\n");
    }
    // Anything a shell would act on is quoted, in every place the URL appears.
    const std::string telegraf = enrollment_instructions("telegraf", "https://h/$(id)';x");
    EXPECT_NE(telegraf.find("--agent-url 'https://h/$(id)'\\'';x' --out"), std::string::npos) << telegraf;
    EXPECT_NE(telegraf.find("--config 'https://h/$(id)'\\'';x'/agent/v1/telegraf/config"), std::string::npos);
}

}  // namespace
}  // namespace cv::commands
