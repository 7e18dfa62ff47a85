// Reading a command's record out of its matches: the values by argument id, typed, with the
// parser's own messages for what a declaration promised and the matches lack.
#pragma once

#include <concepts>
#include <cstdint>
#include <filesystem>
#include <limits>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/base/enums.hpp"
#include "cv-commands/grammar/grammar.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

// "a subcommand is required but one was not provided".
UsageError missing_subcommand_error();
// "the subcommand '{}' wasn't recognized".
UsageError unknown_subcommand_error(std::string_view name);
// "the following required argument was not provided: {id}".
UsageError missing_argument_error(std::string_view id);

// The name of the command at `depth` of the matched path (0 is the top-level command); empty when
// the path is shorter.
std::string_view subcommand_at(const Matches& matches, std::size_t depth) noexcept;
// As `subcommand_at`; a path that ends before `depth` is `missing_subcommand_error()`.
std::string_view required_subcommand(const Matches& matches, std::size_t depth);

// The value of `id`; `missing_argument_error(id)` when there is none.
std::string required_value(const Matches& matches, std::string_view id);
// The values of a repeated argument that must be given at least once; none is
// `missing_argument_error(id)`.
std::vector<std::string> required_values(const Matches& matches, std::string_view id);
// The value of `id` as a path (as typed: relative ones are not yet joined to any folder), or none.
std::optional<std::filesystem::path> path_value(const Matches& matches, std::string_view id);

// The value of `id` as an integer from `min` to `max`, or none when the matches hold no value. The
// parser has checked the text against the argument's kind and range; one that is no integer or lies
// outside is "invalid value '{text}' for --{id}".
std::optional<std::int64_t> integer_value(const Matches& matches, std::string_view id, std::int64_t min,
                                          std::int64_t max);

// The value of `id` as an integer of type T (any type whose values a signed 64-bit integer holds), or
// none when the matches hold no value; the rules above, within T's own range.
template <std::integral T>
requires(sizeof(T) < sizeof(std::int64_t) ||
         std::signed_integral<T>) std::optional<T> integer_value(const Matches& matches,
                                                                 std::string_view id) {
    const auto n = integer_value(matches, id, std::numeric_limits<T>::min(), std::numeric_limits<T>::max());
    if (!n) return std::nullopt;
    return static_cast<T>(*n);
}

// As `integer_value`; no value is `missing_argument_error(id)`.
template <std::integral T>
T required_integer(const Matches& matches, std::string_view id) {
    if (const auto n = integer_value<T>(matches, id)) return *n;
    throw missing_argument_error(id);
}

// The enumerated value named `text` (the parser has checked it); `missing_argument_error(id)`
// otherwise.
template <class E>
E enum_value(std::string_view text, std::string_view id) {
    if (auto value = parse_enum<E>(text)) return *value;
    throw missing_argument_error(id);
}

}  // namespace cv::commands
