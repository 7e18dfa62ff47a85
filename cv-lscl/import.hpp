// The Logstash import: every plugin of a pipeline file becomes one layer instance.
#pragma once

#include <filesystem>
#include <vector>

#include "cv-spec/import/import_helpers.hpp"

namespace cv::lscl {

// A pipeline file, or a directory whose files (not ending in "~") form one pipeline, as one layer
// per file. `escapes`: quoted strings are read with config.support_escapes. Throws cv::Error (a
// ParseError for a file that does not parse).
std::vector<spec::ImportedLayer> import_logstash_path(const std::filesystem::path& path,
                                                      const spec::ImportOptions& options, bool escapes);

}  // namespace cv::lscl
