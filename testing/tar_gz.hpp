// Gzip-compressed tar archives made in memory, as the server sends revision archives.
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace cv::testing {

struct TarEntry {
    std::string path;
    std::string content;
    enum class Type { file, dir, symlink, hardlink } type = Type::file;
    std::string link;  // the target of a symlink or hard link
};

enum class TarFormat { ustar, pax, gnu };

// The archive of `entries` in order; `gzip` false leaves the tar uncompressed.
std::string make_tar_gz(const std::vector<TarEntry>& entries, TarFormat format = TarFormat::pax,
                        bool gzip = true);

// `bytes` as one gzip stream (no name, no padding after it). `level` 0 keeps the data in stored
// blocks, where it can be found and changed; -1 is the default compression.
std::string gzip_bytes(std::string_view bytes, int level = -1);

}  // namespace cv::testing
