// The texts of agent enrolment: the files written for Telegraf and the product's own agent, the
// lines kept of Vector's service environment, the systemd drop-in, and the readers that find an
// agent token again in a file an earlier enrolment wrote. Pure functions: no I/O, and no failure
// but the checks of the values that go into those files.
#pragma once

#include <optional>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/enums.hpp"
#include "cv-commands/base/terminal.hpp"

namespace cv::commands {

inline constexpr std::string_view kOwnAgentVersion = "1.0.0-rc.11";

// Whether Telegraf gets the launchd property list: `--format plist`; without --format, an --out
// file whose extension is "plist" in any letter case.
bool enroll_wants_plist(const std::optional<EnvFormat>& format, const std::optional<std::string>& out);

// Refuses a value that would end its line of an env or service file early, and so add a line of
// its own: CR, LF or NUL in `value` fails with "{what} holds a line break or NUL character".
void check_line_value(std::string_view what, std::string_view value);

// Refuses a text of whole lines for an env file that a reader could split otherwise than at its
// line feeds: NUL, or CR not followed by LF, fails with "{what} holds a stray carriage return or
// NUL character".
void check_file_lines(std::string_view what, std::string_view text);

// The Telegraf binary of the property list when --telegraf-bin is not given, by the build target.
std::string_view default_telegraf_bin(std::string_view os, std::string_view arch) noexcept;

// The value after "KEY=" on the first line that begins with it, trimmed; nothing when there is no
// such line or its value is blank.
std::optional<std::string_view> env_text_value(std::string_view text, std::string_view key);

// The text with & < > " ' written as entities.
std::string xml_escape(std::string_view text);

// The launchd property list that runs Telegraf on its configuration at the agent listener.
std::string telegraf_launchd_plist(const Record& reply, std::string_view agent_url,
                                   std::string_view telegraf_bin);

// The Telegraf environment file: `env` when the listener sent one (even empty), else the token and
// instance id lines.
std::string enroll_env_file_text(const std::optional<std::string>& env, const Record& reply);

// The product's own agent's environment file: server URL, agent token, instance id.
std::string agent_env_file_text(const Record& reply, std::string_view agent_url);

// The controller token of a kept Telegraf file, environment or property-list form.
std::optional<std::string> existing_telegraf_token(std::string_view text);

// The bearer token of a kept Vector bootstrap: the first trimmed line beginning
// `Authorization = "Bearer `, without its trailing quotes.
std::optional<std::string_view> vector_bootstrap_token(std::string_view text);

// Vector's service environment without its VECTOR_CONFIG lines (after leading white space), LF ends.
std::string strip_vector_config_lines(std::string_view text);

// The systemd drop-in of the Vector service.
extern const std::string_view kVectorDropIn;

// "enrolled {host} as {instance_id}{ (pending approval)}; wrote {written}", the server's id in `form`.
std::string enrolled_line(std::string_view host, const Record& reply, std::string_view written,
                          CellForm form);

}  // namespace cv::commands
