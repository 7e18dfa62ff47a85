/*
 * Holds the throwing half of `WorkingFolder::path`, which keeps the error type out of the header.
 */
#include "cv-commands/base/working_folder.hpp"

#include "cv-core/error.hpp"

namespace cv::commands {

void WorkingFolder::throw_removed() {
    throw Error("the current folder was removed; cd to it again");
}

}  // namespace cv::commands
