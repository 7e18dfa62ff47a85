// Small builders shared by the access administration grammars and handlers.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/grammar/grammar_read.hpp"

namespace cv::commands::admin {

// A subcommand with its about text and arguments.
inline CommandSpec sub(std::string name, std::string about, std::vector<ArgSpec> args = {}) {
    CommandSpec c;
    c.name = std::move(name);
    c.about = std::move(about);
    c.args = std::move(args);
    return c;
}

// A nested group that requires one of its subcommands.
inline CommandSpec group(std::string name, std::string about, std::vector<CommandSpec> subs) {
    CommandSpec c = sub(std::move(name), std::move(about));
    c.subcommand_required = true;
    c.subs = std::move(subs);
    return c;
}

// A required positional named by its id, the value name given.
inline ArgSpec positional(std::string id, std::string value_name) {
    return make_positional(std::move(id), std::move(value_name), "", true);
}

// An option taking one value, without help text.
inline ArgSpec option(std::string id, std::string long_name, std::string value_name, std::string help = {}) {
    return make_option(std::move(id), std::move(long_name), std::move(value_name), std::move(help));
}

// A file argument joined to the working directory (an absolute one replaces it).
inline std::filesystem::path resolve_file(const CommandContext& ctx, const Matches& matches,
                                          std::string_view id = "file") {
    return ctx.cwd / required_value(matches, id);
}

// The text of an optional option, or null when it was not given.
inline nlohmann::json text_or_null(const Matches& matches, std::string_view id) {
    auto v = matches.get(id);
    return v ? nlohmann::json(*v) : nlohmann::json(nullptr);
}

}  // namespace cv::commands::admin
