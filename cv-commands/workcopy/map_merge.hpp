// The file-map merge of `rebase`: every path of the base copy, the working tree and the server's
// revision decided by one table, texts changed on both sides merged line by line.
#pragma once

#include <cstdint>
#include <string>
#include <vector>

#include "cv-commands/workcopy/overlay.hpp"

namespace cv::commands {

struct MergeOutcome {
    Overlay files;                       // a text to write, or none to remove, in path order
    std::vector<std::string> conflicts;  // paths whose written text holds conflict blocks
};

// Decides every path of the three maps (merge labels "working copy" and "r{revision}"). A file
// deleted on one side and changed on the other becomes a conflict block whose deleted section is
// "# (deleted)\n".
MergeOutcome merge_file_maps(const SpecFileMap& base, const SpecFileMap& working, const SpecFileMap& server,
                             std::int64_t revision);

}  // namespace cv::commands
