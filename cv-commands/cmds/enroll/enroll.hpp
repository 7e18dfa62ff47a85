// `agent enroll`: registers this machine at the agent listener and writes or prints the agent's
// bootstrap and service files. The record the enrolment receives, its grammar, its reader and the
// command itself.
#pragma once

#include <optional>
#include <string>

#include "cv-commands/base/context.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

inline constexpr std::string_view kEnrollmentTokenEnv = "CORVALITH_ENROLLMENT_TOKEN";
inline constexpr std::string_view kAgentUrlEnv = "CORVALCTL_AGENT_URL";

struct EnrollArgs {
    EnrollAgentKind agent = EnrollAgentKind::telegraf;
    std::string token;
    std::optional<std::string> cert;
    std::optional<std::string> key;
    std::optional<std::string> out;
    std::optional<EnvFormat> format;
    std::optional<std::string> telegraf_bin;
    bool reuse = false;
    std::string root = "/";
    std::optional<std::string> ca_cert;
    bool beyla = false;
    std::optional<std::string> hostname;
    std::optional<std::string> agent_url;
};

// Adds the thirteen arguments of `agent enroll`. The help of --agent-url shows the current value of
// CORVALCTL_AGENT_URL; that of --token names its variable only, never a value.
void enroll_args_augment(CommandSpec& cmd);

// The record of the matches of `agent enroll`; a value missing for a non-optional field is the usage
// error "the following required argument was not provided: {field}".
EnrollArgs enroll_args_from_matches(const Matches& matches);

// The command; returns its exit status. Throws UsageError for options that do not fit together,
// ApiError for a refused enrolment, cv::Error for everything else.
int enroll_agent(const CommandContext& ctx, const EnrollArgs& args);

}  // namespace cv::commands
