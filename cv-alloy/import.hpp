// Imports of Grafana Alloy and Vector configurations into layer spec files.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-spec/import/import_helpers.hpp"

namespace cv::alloy {

// One Alloy configuration (a file, or a directory's *.alloy files joined) as one layer. Throws
// cv::Error (a ParseError for a syntax error).
spec::ImportedLayer import_alloy_config(const std::filesystem::path& path,
                                        const spec::ImportOptions& options);

// The conversion of one configuration text named `source`.
spec::ImportedLayer convert_alloy_config(std::string_view source, std::string_view text,
                                         const spec::ImportOptions& options);

// The string bearer_token of the first top-level remotecfg block that has one; none when the
// text does not parse.
std::optional<std::string> alloy_remotecfg_bearer_token(std::string_view text);

// One Vector configuration (a file, or a directory with its component subdirectories) as layers.
std::vector<spec::ImportedLayer> import_vector_config(const std::filesystem::path& path,
                                                      const spec::ImportOptions& options);

}  // namespace cv::alloy
