// The real agent configurations people wrote (a shared folder outside the repository), and the
// checks every import of them must pass.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

#include "cv-spec/import/import_helpers.hpp"

namespace cv::testing {

// The folder of real configurations: $CV_REAL_CONFIGS, else ../shared/real-configs beside the
// clone; empty when it does not exist.
std::filesystem::path real_configs_dir();

// Every regular file below `dir`, sorted.
std::vector<std::filesystem::path> files_below(const std::filesystem::path& dir);

// The faults of imported layers (an empty list when they are sound): a layer or Secret file that
// fails the local spec check, a warning naming a check finding, a layer without instances, or
// one of `needles` (credentials of the inputs) anywhere in the written texts.
std::vector<std::string> imported_layer_faults(const std::vector<spec::ImportedLayer>& layers,
                                               const std::vector<std::string>& needles);

}  // namespace cv::testing
