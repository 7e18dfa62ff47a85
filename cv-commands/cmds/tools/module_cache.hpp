// Plug-in modules of the server's catalog: the fetch with its content-addressed cache under
// "{cache}/wasm", revalidated with if-none-match and used offline; the default agent version.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-core/mapped_file.hpp"
#include "cv-wasm/sandbox.hpp"

namespace cv::commands {

// The bytes of a text, as the sandbox takes them.
std::span<const std::uint8_t> byte_span(std::string_view bytes) noexcept;

// Creates `dir` (and its missing parents) private to the user, or makes an existing one of the user
// private; another user's folder is refused unless the program runs as root, since the modules it
// holds are run. The failure is the WasmError of the cache folder.
void ensure_private_dir(const std::filesystem::path& dir);

// "{cache}/wasm" and its compiled-module cache "{cache}/wasm/compiled".
std::filesystem::path module_cache_dir(const CommandContext& ctx);
std::filesystem::path compiled_module_cache_dir(const CommandContext& ctx);

// The index file name "{kind}-{version, "/" and "\" as "_"}-{module}.sha256"; none when a text holds
// NUL, which no file name can.
std::optional<std::string> module_index_name(std::string_view kind, std::string_view version,
                                             std::string_view module);

// Whether `text` is a module hash: exactly 64 lower-case hexadecimal digits.
bool is_module_hash(std::string_view text) noexcept;

// A plug-in module's bytes: its file in the cache, mapped (modules run to many megabytes, and a
// download is written there as it arrives); with their SHA-256, already computed to check or to
// store them.
class ModuleBytes {
  public:
    ModuleBytes(MappedFile file, const wasm::ModuleId& id) : file_(std::move(file)), id_(id) {}
    std::span<const std::uint8_t> bytes() const noexcept { return file_.bytes(); }
    const wasm::ModuleId& id() const noexcept { return id_; }

  private:
    MappedFile file_;
    wasm::ModuleId id_;
};

// The bytes of module `module` of kind `kind` at `version`, from the cache when the server answers
// 304 (or gives no reply) and the cached bytes still match their recorded SHA-256, else downloaded
// and stored under the hash of the download. Only fresh downloads or verified bytes come back.
ModuleBytes fetch_wasm_module(const CommandContext& ctx, std::string_view kind, std::string_view version,
                              std::string_view module);

// The most common version among the tenant's agents of `kind` (ties: the greater text in byte
// order). None is the usage error "no {kind} agents to take the version from; give --version".
std::string agent_versions(const CommandContext& ctx, std::string_view kind);

// The count of agents running one version, from one group of an agents summary.
struct VersionCount {
    std::int64_t count = 0;
    std::string version;
    bool operator==(const VersionCount&) const = default;
};

// The group's non-empty key.version with its count (0 when "count" is not a signed 64-bit
// integer); nullopt when the group has no such version.
std::optional<VersionCount> version_group_count(const nlohmann::json& group);

// The better of `best` and the group: the higher count, and on equal counts the greater version
// text (bytes). Fold it over the groups starting from nullopt.
std::optional<VersionCount> max_version_group(std::optional<VersionCount> best, const nlohmann::json& group);

}  // namespace cv::commands
