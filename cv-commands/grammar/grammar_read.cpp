/*
 * Looks up a command's arguments in its parsed matches and returns them as strings, paths or
 * bounded integers. The required readers throw a UsageError when nothing was matched, while the
 * optional ones return an empty optional. The error builders return their error, so the `throw`
 * stays visible at each call.
 */
#include "cv-commands/grammar/grammar_read.hpp"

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

std::string_view required_subcommand(const Matches& matches, std::size_t depth) {
    const std::string_view name = subcommand_at(matches, depth);
    // An empty view is how `subcommand_at` reports a path that is too short.
    if (name.empty()) throw missing_subcommand_error();
    return name;
}

std::string required_value(const Matches& matches, std::string_view id) {
    if (auto value = matches.get(id)) return std::move(*value);
    throw missing_argument_error(id);
}

std::vector<std::string> required_values(const Matches& matches, std::string_view id) {
    std::vector<std::string> values = matches.get_all(id);
    if (values.empty()) throw missing_argument_error(id);
    return values;
}

std::optional<std::filesystem::path> path_value(const Matches& matches, std::string_view id) {
    if (auto value = matches.get(id)) return std::filesystem::path(std::move(*value));
    return std::nullopt;
}

std::optional<std::int64_t> integer_value(const Matches& matches, std::string_view id, std::int64_t min,
                                          std::int64_t max) {
    const auto text = matches.get(id);
    if (!text) return std::nullopt;
    // Both bounds are inclusive: with 0 to 255, "255" is returned and "256" ends in the throw
    // below, as does text that is no integer. The typed overload casts the result unchecked and
    // relies on this test.
    if (const auto n = parse_i64(*text); n && *n >= min && *n <= max) return n;
    throw UsageError("invalid value '" + *text + "' for --" + std::string(id));
}

}  // namespace cv::commands
