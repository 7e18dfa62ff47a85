// Writing files that hold credentials: never readable by others, never seen half-written.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string_view>

namespace cv::shell {

// Writes `bytes` to `target` through the companion "<target>.tmp": created exclusively (never
// through a symbolic link), given `mode` before the first byte, written whole, synced, then renamed
// over the target. Missing parent directories are created. Throws cv::Error with the platform's text
// of the failing step; the target keeps its previous content on every failure.
void write_private_file(const std::filesystem::path& target, std::string_view bytes, std::uint32_t mode);

}  // namespace cv::shell
