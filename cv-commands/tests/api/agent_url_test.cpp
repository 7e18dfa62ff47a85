// The agent URL of a server: the control plane's address with an explicit port 8443 turned into 8444.
#include "cv-commands/api/agent_url.hpp"

#include <gtest/gtest.h>

#include <utility>

namespace cv::commands {
namespace {

// Runs server addresses through agent_url_for_server and compares the results with the agent
// addresses expected. A rewritten address comes back normalised, with the host in lower case and
// dot segments resolved, while one left alone keeps its spelling apart from trailing slashes.
TEST(AgentUrl, OnlyAnExplicitPort8443Becomes8444) {
    // The match is on the whole port, not a prefix: 84430 exceeds the largest port, 65535, and
    // 8443x is no number, so both stay.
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

}  // namespace
}  // namespace cv::commands
