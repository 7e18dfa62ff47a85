/*
 * Checks that agent kinds and their names convert both ways, and that a name with other case,
 * punctuation or blanks is refused with an exact message.
 */
#include "cv-core/agent_kind.hpp"

#include <gtest/gtest.h>

#include "cv-core/error.hpp"

namespace {

using namespace cv::core;

TEST(AgentKind, NamesRoundTripInOrder) {
    const char* names[] = {"telegraf", "elastic-agent", "corvalith-agent", "vector", "logstash", "alloy"};
    // The loop is bounded by all_agent_kinds, so names needs an entry for each kind, in enum
    // order.
    for (std::size_t i = 0; i < all_agent_kinds.size(); ++i) {
        EXPECT_EQ(static_cast<std::size_t>(all_agent_kinds[i]), i);
        EXPECT_EQ(agent_kind_name(all_agent_kinds[i]), names[i]);
        EXPECT_EQ(agent_kind_from_str(names[i]), all_agent_kinds[i]);
    }
    // Literal numbers pin the values apart from the loop's tables.
    EXPECT_EQ(static_cast<int>(agent_kind_from_str("corvalith-agent")), 2);
    EXPECT_EQ(static_cast<int>(agent_kind_from_str("elastic-agent")), 1);
}

TEST(AgentKind, UnknownNamesAreRefused) {
    for (const std::string text : {"Alloy", "elastic_agent", " vector", ""}) {
        try {
            agent_kind_from_str(text);
            ADD_FAILURE() << text;
        } catch (const cv::Error& e) {
            EXPECT_EQ(std::string(e.what()), "unknown AgentKind \"" + text + "\"");
        }
    }
}

}  // namespace
