// Enumerated values of the command line.
#pragma once

namespace cv::commands {

enum class OutputFormat { table, json };

}  // namespace cv::commands
