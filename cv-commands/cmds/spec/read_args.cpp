// Reading single values of the spec workflow commands from the parse result.
#include <fmt/format.h>

#include "cv-commands/cmds/spec/workcopy.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

std::optional<std::int64_t> i64_value(const Matches& matches, std::string_view id) {
    const auto text = matches.get(id);
    if (!text) return std::nullopt;
    if (auto n = parse_i64(*text)) return n;
    throw UsageError(fmt::format("invalid value '{}' for --{}", *text, id));
}

}  // namespace cv::commands
