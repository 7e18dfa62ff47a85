// The Telegraf import: every configuration file (one file, or a directory's *.conf files and
// those of its telegraf.d) becomes one layer; every plugin table one instance, [agent] the
// instance settings.agent and [global_tags] the layer's tags.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cv-core/error.hpp"
#include "cv-spec/import/credentials.hpp"
#include "cv-spec/import/import_helpers.hpp"

namespace cv::telegraf {

// One configuration file, or a directory with its telegraf.d, as layers (paths made unique).
// Throws cv::Error: "no *.conf files in {path}", "reading {file}", or a conversion's error.
std::vector<spec::ImportedLayer> import_telegraf_dir(const std::filesystem::path& path,
                                                     const spec::ImportOptions& options);

// One file: named imported_name(source, "telegraf"), placed by imported_file_path.
spec::ImportedLayer convert_telegraf_file(std::string_view source, std::string_view text,
                                          const spec::ImportOptions& options);
spec::ImportedLayer convert_telegraf_file(std::string_view source, std::string_view text,
                                          const spec::ImportOptions& options,
                                          spec::CredentialPass& credentials);

// One TOML text as the layer `name` at `path`. Credentials in the plugins' options become Secrets
// (names unique within `credentials`). Throws the TOML reader's error, no_plugins_error, or the
// rendering's error.
spec::ImportedLayer convert_telegraf_plugins(std::string_view source, std::string_view name,
                                             std::string_view path, std::string_view text,
                                             const spec::ImportOptions& options);
spec::ImportedLayer convert_telegraf_plugins(std::string_view source, std::string_view name,
                                             std::string_view path, std::string_view text,
                                             const spec::ImportOptions& options,
                                             spec::CredentialPass& credentials);

// Warns, on each imported layer, of every inputs.* instance whose plugin a local layer also
// defines. Returns the number of warnings added.
std::size_t warn_local_duplicates(std::vector<spec::ImportedLayer>& imported,
                                  const std::vector<spec::ImportedLayer>& local);

// "{source}: no plugins, [agent] or [global_tags]".
Error no_plugins_error(std::string_view source);

}  // namespace cv::telegraf
