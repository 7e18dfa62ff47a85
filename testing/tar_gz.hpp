// Gzip-compressed tar archives made in memory, as the server sends revision archives.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <utility>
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

// Headers the writer behind `make_tar_gz` never makes, as a hostile server may send them.

// Sets the size field of the first header of the plain tar `tar` to `size` in the base-256 form,
// which holds any size up to 2^63, and makes the header's checksum right again.
void set_tar_size(std::string& tar, std::uint64_t size);

// A plain tar of one GNU sparse entry ("S") `path` of `real_size` bytes, whose only data is one
// region of `data` bytes at its start.
std::string sparse_tar(const std::string& path, std::uint64_t real_size, std::size_t data);

// Where a tar made header by header holds an entry's path: the ustar name field (and the prefix
// field when it is longer than 100 bytes), a GNU long-name record ("L") before a GNU header, or the
// "path" record of a PAX extended header ("x") before a POSIX header whose name field says
// otherwise.
enum class NameForm { ustar, gnu, pax };

// One entry of a tar made header by header, as no library writer makes it: any type flag, the
// path's bytes exactly as given (not UTF-8, decomposed, anything), and in the PAX form further
// records after the path's.
struct RawTarEntry {
    std::string path;
    std::string content;
    char type = '0';
    NameForm form = NameForm::ustar;
    std::vector<std::pair<std::string, std::string>> pax_records;
};

// The plain tar of `entries`, each header's checksum right, ended by two blocks of zeros.
std::string raw_tar(const std::vector<RawTarEntry>& entries);

}  // namespace cv::testing
