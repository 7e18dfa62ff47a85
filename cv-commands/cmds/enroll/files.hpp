// The files of agent enrolment: the shared helpers (private writes that name their file, fixed agent
// paths under --root, identity copies, the group file, the result line) and the set-ups of Vector,
// Logstash and Alloy that follow an enrolment reply.
#pragma once

#include <cstdint>
#include <filesystem>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-commands/cmds/enroll/enroll.hpp"

namespace cv::commands {

inline constexpr std::uint32_t kAgentFileMode = 0640;
// A service manager's file (the systemd drop-in) and the folders made for it.
inline constexpr std::uint32_t kServiceFileMode = 0644;
inline constexpr std::uint32_t kServiceFolderMode = 0755;

// The paths a writer has written, in order.
using WrittenFiles = std::vector<std::filesystem::path>;

// Writes the text through the private file writer; a failure is "writing {path}: {error}".
void write_enroll_file(const CommandContext& ctx, const std::filesystem::path& path, std::string_view text,
                       std::uint32_t mode, std::optional<std::uint32_t> group = std::nullopt);

// The fixed agent path ("/etc/...") below `root`.
std::filesystem::path path_under_root(const std::filesystem::path& root, std::string_view fixed);

// The working directory joined with --root.
std::filesystem::path enroll_root(const CommandContext& ctx, const EnrollArgs& args);

// Writes `bytes`, the text of an identity file given as `source` on the command line, to the fixed
// path under `root`, unless `source` already is that file; lists the destination either way.
void install_identity_file(const CommandContext& ctx, const std::filesystem::path& root,
                           std::string_view source, std::string_view bytes, std::string_view fixed,
                           std::optional<std::uint32_t> group, WrittenFiles& written);

// Reads the identity file `source` (a pipe as well as a file) and installs it as above. A source that
// cannot be read is its bare I/O error.
void copy_identity_file(const CommandContext& ctx, const std::filesystem::path& root, std::string_view source,
                        std::string_view fixed, std::optional<std::uint32_t> group, WrittenFiles& written);

// The id of group `name` in the group file under `root`; nothing when the file cannot be read or has
// no line for it with a numeric id.
std::optional<std::uint32_t> group_id_from_etc_group(const std::filesystem::path& root,
                                                     std::string_view name);

// The reply in json output mode; otherwise the line.
void print_reply_or_line(const CommandContext& ctx, const Record& reply, std::string_view line);

// The paths as text, joined with ", ".
std::string written_list(const WrittenFiles& written);

// The set-ups after an enrolment reply; each returns the command's exit status.
// `identity` is the client certificate and key of --cert/--key, read once before the enrolment.
int enroll_vector_files(const CommandContext& ctx, const EnrollArgs& args,
                        const std::optional<ClientCert>& identity, const Record& reply,
                        std::string_view host);
int enroll_logstash_files(const CommandContext& ctx, const EnrollArgs& args,
                          const std::optional<ClientCert>& identity, const Record& reply,
                          std::string_view host);
int enroll_alloy_files(const CommandContext& ctx, const EnrollArgs& args, const Record& reply,
                       std::string_view host);

// The line the Vector service environment gets: "VECTOR_CONFIG=/etc/vector/corvalith.toml\n".
std::string vector_config_env_line();

}  // namespace cv::commands
