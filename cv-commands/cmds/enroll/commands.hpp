// `agent enroll`: registers this machine at the agent listener and writes or prints the agent's
// bootstrap and service files.
#pragma once

#include "cv-commands/base/context.hpp"
#include "cv-commands/cmds/enroll/args.hpp"

namespace cv::commands {

// The command; returns its exit status. Throws UsageError for options that do not fit together,
// ApiError for a refused enrolment, cv::Error for everything else.
int enroll_agent(const CommandContext& ctx, const EnrollArgs& args);

}  // namespace cv::commands
