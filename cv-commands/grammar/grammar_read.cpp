#include "cv-commands/grammar/grammar_read.hpp"

#include <limits>

#include "cv-core/text.hpp"

namespace cv::commands {

UsageError missing_subcommand_error() {
    return UsageError("a subcommand is required but one was not provided");
}

UsageError unknown_subcommand_error(std::string_view name) {
    return UsageError("the subcommand '" + std::string(name) + "' wasn't recognized");
}

UsageError missing_argument_error(std::string_view id) {
    return UsageError("the following required argument was not provided: " + std::string(id));
}

std::string_view subcommand_at(const Matches& matches, std::size_t depth) noexcept {
    return depth < matches.path.size() ? std::string_view(matches.path[depth]) : std::string_view();
}

std::string required_value(const Matches& matches, std::string_view id) {
    if (auto value = matches.get(id)) return std::move(*value);
    throw missing_argument_error(id);
}

std::uint32_t required_u32(const Matches& matches, std::string_view id) {
    const auto n = parse_u64(required_value(matches, id));
    if (!n || *n > std::numeric_limits<std::uint32_t>::max()) throw missing_argument_error(id);
    return static_cast<std::uint32_t>(*n);
}

}  // namespace cv::commands
