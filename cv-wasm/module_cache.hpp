// The bounds of the compiled-module cache: a compiled file is kept only when it is at most a fixed
// multiple of its module's size, and the folder's ".cwasm" files together stay within a fixed total,
// the least recently used going first. A load from a file refreshes its modification time, which
// is the "recently used" (access times may not be kept by the file system).
#pragma once

#include <cstdint>
#include <filesystem>

namespace cv::wasm {

// The folder's compiled modules together.
inline constexpr uint64_t compiled_cache_bound = uint64_t{256} << 20;
// The largest compiled file kept for a module of `module_size` bytes: 8 times its size, and 64 KiB
// beside for the fixed part of the compiled form (real modules compile to less than their size).
inline constexpr uint64_t largest_compiled_size(uint64_t module_size) {
    return 8 * module_size + (uint64_t{64} << 10);
}

// Makes room for a new compiled file of `incoming` bytes in `dir`: removes ".cwasm" files, the
// least recently modified first, while the folder's ".cwasm" files and the new one would pass
// `bound`. Whether the new one fits afterwards (a file that cannot be removed stays counted). Only
// regular files are counted and removed, never what a link leads to.
bool make_room_for_compiled(const std::filesystem::path& dir, uint64_t incoming, uint64_t bound);

// Marks a compiled file as used now (its modification time); a failure is of no consequence.
void mark_compiled_used(const std::filesystem::path& file) noexcept;

}  // namespace cv::wasm
