// The `secret` group: its grammar, the record its matches are read into, and its handler. A secret
// value comes from a file or from standard input only, goes into one request body and nowhere else.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <variant>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/command_row.hpp"
#include "cv-commands/grammar/grammar.hpp"

namespace cv::commands {

namespace secret_cmd {
struct List {
    std::optional<std::string> owner;
    bool unset = false;
};
struct Show {
    std::string name;
};
struct Set {
    std::string name;
    std::optional<std::string> from_file;
    std::optional<std::string> message;
    std::optional<std::string> change_set;
};
struct Disable {
    std::string name;
    std::int64_t version = 0;
};
struct Deliveries {
    std::string name;
};
}  // namespace secret_cmd

using SecretCommand = std::variant<secret_cmd::List, secret_cmd::Show, secret_cmd::Set, secret_cmd::Disable,
                                   secret_cmd::Deliveries>;

// The commands of `secret`.
inline constexpr CommandRow kSecretCommands[] = {
    {"list", Effect::remote_read, "Secrets with owner, current version and use; never values"},
    {"show", Effect::remote_read, "Versions and the agents that reference it"},
    {"set", Effect::remote_write, "Write a new version, read from stdin or a file"},
    {"disable", Effect::remote_write, "Disable a version; agents fall back to the previous one"},
    {"deliveries", Effect::remote_read, "Delivery audit"},
};

void secret_command_augment(CommandSpec& cmd);
SecretCommand secret_command_from_matches(const Matches& matches);

int run_secret(CommandContext& ctx, const Matches& matches);
int run_secret(CommandContext& ctx, const SecretCommand& command);

// `text` without one trailing "\r\n" or "\n" (a lone "\r" stays).
std::string_view strip_line_end(std::string_view text) noexcept;

}  // namespace cv::commands
