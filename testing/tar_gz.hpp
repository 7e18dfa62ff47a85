// Gzip-compressed tar archives made in memory, as the server sends revision archives.
#pragma once

#include <cstdint>
#include <map>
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

// How a header's checksum sums its bytes: unsigned, as the format says, or signed, as some old writers
// summed them.
enum class TarSum { unsigned_bytes, signed_bytes };

// Sets the checksum of the header block at `header` of the plain tar `tar`: the sum of its bytes with
// the field itself as blanks, taken as `sum_as` says, plus `delta` (a damaged checksum).
void set_tar_checksum(std::string& tar, std::size_t header, TarSum sum_as = TarSum::unsigned_bytes,
                      int delta = 0);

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

// Puts `bytes` at `at` in the header block that begins at `header` of the plain tar `tar`, and makes
// that header's checksum right again.
void set_header_bytes(std::string& tar, std::size_t header, std::size_t at, std::string_view bytes);

// A plain tar that a reader not keeping to the tar format takes for other files than it holds, with
// what it holds: its files, or else the refusal (the unpack's error) that it earns.
struct MisreadTar {
    std::string name;  // a file name for it, "-" between words
    std::string tar;
    std::map<std::string, std::string> files;
    std::string error;  // empty when it is taken
};

// The data of a regular entry named like a folder, of a volume label or of a Solaris ACL header (its
// size given by a PAX record), hiding an entry; a volume label or an ACL named by a PAX path or GNU
// long name before the entry after it; a size field or PAX size record with junk after its digits; a
// ustar prefix that ends in "/" (joined with one more); bytes in the prefix field of a header that
// is not POSIX (old GNU, another "ustar" magic); the prefix of a POSIX header whose version is not
// "00" (joined all the same).
std::vector<MisreadTar> misread_tars();

}  // namespace cv::testing
