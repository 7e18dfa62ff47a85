// What the access administration handlers read from their matches beyond the shared readers of
// grammar/grammar_read.hpp: a file named relative to the working directory, and an optional text
// as a request body's member.
#pragma once

#include <filesystem>
#include <nlohmann/json.hpp>
#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-commands/grammar/grammar_read.hpp"

namespace cv::commands::admin {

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
