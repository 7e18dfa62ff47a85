// The install text of an enrolment token.
#include <gtest/gtest.h>

#include "cv-commands/cmds/admin/commands.hpp"

namespace cv::commands {
namespace {

// The first three groups are compared as whole strings, so a changed space, flag order or line
// break fails; for telegraf only the two places that hold the URL are searched for.
TEST(EnrollmentInstructions, KindTextsAndQuotedUrls) {
    // `read -s` keeps the typed token off the screen, and the export lets the command that follows
    // take it from the environment.
    const std::string prompt =
        "read -rsp 'Enrollment token: ' CORVALITH_ENROLLMENT_TOKEN && echo && export "
        "CORVALITH_ENROLLMENT_TOKEN\n";
    EXPECT_EQ(enrollment_instructions("elastic-agent", "https://a.example:8444"),
              prompt +
                  "sudo ./elastic-agent install --url=https://a.example:8444 "
                  "--enrollment-token=\"$CORVALITH_ENROLLMENT_TOKEN\"\n");
    // A shell leaves `@`, `%`, `,`, `=`, `+` and a trailing `~` alone in this word, so the URL
    // must come back without quotes.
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
    // A single quote can't be escaped inside single quotes, so the text closes them, writes `\'`
    // and opens them again: `)';x` becomes `)'\'';x`.
    EXPECT_NE(telegraf.find("--agent-url 'https://h/$(id)'\\'';x' --out"), std::string::npos) << telegraf;
    // The quotes end before the fixed path; the shell joins both pieces into one word.
    EXPECT_NE(telegraf.find("--config 'https://h/$(id)'\\'';x'/agent/v1/telegraf/config"), std::string::npos);
}

}  // namespace
}  // namespace cv::commands
