// The Hiera import: the telegraf::* data of a Hiera 5 hierarchy as Telegraf layers, one
// precedence band and one directory per level, the facts of the level's paths as the selector.
#pragma once

#include <filesystem>
#include <string>
#include <utility>
#include <vector>

#include "cv-spec/import/import_helpers.hpp"

namespace cv::telegraf {

// The layers, then the general warnings (the import command adds them to the first layer's).
struct HieraImport {
    std::vector<spec::ImportedLayer> layers;
    std::vector<std::string> warnings;
};

// Reads DIR/hiera.yaml and its data files. Throws cv::Error for unreadable or malformed input and
// when no data file sets telegraf::*.
HieraImport convert_hiera(const std::filesystem::path& dir, const spec::HieraOptions& options);

// One piece of a level's path pattern: literal text (every "*" a wildcard) or a %{variable}.
struct PathPiece {
    bool variable = false;
    std::string text;  // the literal, or the variable as written
    bool operator==(const PathPiece&) const = default;
};

// The pieces of one path pattern.
std::vector<PathPiece> parse_path_pattern(std::string_view pattern);

// Whether `text` matches the pieces whole ("*" and variables never cross "/", shortest first);
// on success the variables' (name, value) are appended to `captures`.
bool match_path_pattern(const std::vector<PathPiece>& pieces, std::string_view text,
                        std::vector<std::pair<std::string, std::string>>& captures);

// Appends, relative to `base`, every *.yml and *.yaml file below `directory` (entries in byte
// order, subdirectories at their place; a directory already on the walk is not entered again).
void collect_yaml_files(const std::filesystem::path& directory, const std::filesystem::path& base,
                        std::vector<std::filesystem::path>& files);

}  // namespace cv::telegraf
