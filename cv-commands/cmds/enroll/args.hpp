// The arguments of `agent enroll`: the record the enrolment receives, its grammar and its reader.
#pragma once

#include <optional>
#include <string>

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

}  // namespace cv::commands
