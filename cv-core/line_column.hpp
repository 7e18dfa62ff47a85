// Positions in texts for the messages of readers.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string_view>

namespace cv {

// The 1-based line and column (in characters) of byte `offset` of `text`: the offset is clamped to
// the text and moved back to the first byte of its character; lines end at line feeds.
struct LineColumn {
    std::uint64_t line = 1;
    std::uint64_t column = 1;
};
LineColumn line_column_at(std::string_view text, std::size_t offset) noexcept;

}  // namespace cv
