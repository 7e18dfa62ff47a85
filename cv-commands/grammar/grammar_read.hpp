// Reading a command's record out of its matches: the values by argument id, typed, with the
// parser's own messages for what a declaration promised and the matches lack.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>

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

// The value of `id`; `missing_argument_error(id)` when there is none.
std::string required_value(const Matches& matches, std::string_view id);
// The value of `id` as an unsigned 32-bit integer (the parser has checked it); missing or unreadable
// is `missing_argument_error(id)`.
std::uint32_t required_u32(const Matches& matches, std::string_view id);

// The enumerated value named `text` (the parser has checked it); `missing_argument_error(id)`
// otherwise.
template <class E>
E enum_value(std::string_view text, std::string_view id) {
    if (auto value = parse_enum<E>(text)) return *value;
    throw missing_argument_error(id);
}

}  // namespace cv::commands
