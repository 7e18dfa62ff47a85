#include "cv-commands/workcopy/archive.hpp"

#include <fmt/format.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <limits>
#include <memory>
#include <nlohmann/json.hpp>
#include <optional>
#include <set>
#include <string>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::commands {

namespace {

// The compressed bytes, read from a file and handed to zlib piece by piece.
class GzipInput {
  public:
    // The buffer is not cleared: its pages are touched only as far as reads fill them.
    explicit GzipInput(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

    // Points `zs` at more bytes once it has used all it had; false at the end of the input.
    bool refill(z_stream& zs) {
        if (zs.avail_in > 0) return true;
        zs.next_in = reinterpret_cast<Bytef*>(buf_.get());
        zs.avail_in = static_cast<uInt>(read_some(buf_.get(), kReadSize));
        return zs.avail_in > 0;
    }

    // Whether the bytes from where `zs` stands begin a gzip member (its two magic bytes).
    bool at_member(z_stream& zs) {
        if (zs.avail_in < 2) {
            // Keep the byte left, if any, and read more behind it.
            if (zs.avail_in > 0) std::memmove(buf_.get(), zs.next_in, zs.avail_in);
            std::size_t have = zs.avail_in;
            while (have < 2) {
                const std::size_t n = read_some(buf_.get() + have, kReadSize - have);
                if (n == 0) break;
                have += n;
            }
            zs.next_in = reinterpret_cast<Bytef*>(buf_.get());
            zs.avail_in = static_cast<uInt>(have);
        }
        return zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b;
    }

  private:
    // Small enough to stay in the cache and to reuse the same few pages, read after read.
    static constexpr std::size_t kReadSize = std::size_t{64} << 10;

    std::size_t read_some(char* out, std::size_t size) {
        for (;;) {
            const ssize_t n = ::read(fd_, out, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw Error(errno_text(errno));
        }
    }

    int fd_ = -1;
    std::unique_ptr<char[]> buf_;
};

// The most one spec file may hold, and so the most an archive entry may announce.
constexpr std::uint64_t kMaxEntryBytes = spec::max_spec_text_bytes;
// The tar bytes one entry may legally take: its data, the records that may come before it (a PAX
// header or a long name, each held by the tar reader up to the same size) and room for header blocks,
// padding and the reader's look-ahead.
constexpr std::uint64_t kEntryAllowance = 2 * kMaxEntryBytes + (std::uint64_t{64} << 10);

// The decompressed bytes of a gzip stream (concatenated members too; bytes after the last member
// that do not start another one are ignored), produced piece by piece for the tar reader. zlib
// checks every member's CRC-32 and length, which the tar library's own gzip reader leaves unchecked,
// so a damaged stream is an error however much of its data reads as tar. The bytes produced stay
// within an allowance the reader raises entry by entry: a small archive that unpacks to gigabytes
// ends there.
class GzipSource {
  public:
    explicit GzipSource(GzipInput& in) : in_(in) {
        if (::inflateInit2(&zs_, 16 + MAX_WBITS) != Z_OK) throw Error("cannot start the gzip reader");
    }
    ~GzipSource() { ::inflateEnd(&zs_); }
    GzipSource(const GzipSource&) = delete;
    GzipSource& operator=(const GzipSource&) = delete;

    // Whether the input begins with the gzip magic.
    bool starts_member() { return in_.at_member(zs_); }

    // One more entry begins: the stream may hold what it legally can.
    void allow_entry() noexcept {
        ++entries_;
        allowance_ += kEntryAllowance;
    }

    // The next piece into `out`: its size, 0 at the end of the stream, -1 after an error (then
    // `error()` says what).
    std::ptrdiff_t next(char* out, std::size_t size) {
        if (!error_.empty()) return -1;
        zs_.next_out = reinterpret_cast<Bytef*>(out);
        zs_.avail_out = static_cast<uInt>(size);
        try {
            while (!done_ && zs_.avail_out == size) {
                const bool at_end = !in_.refill(zs_);
                const int rc = ::inflate(&zs_, Z_NO_FLUSH);
                if (rc == Z_STREAM_END) {
                    if (in_.at_member(zs_)) {
                        ::inflateReset(&zs_);
                    } else {
                        done_ = true;
                    }
                } else if (rc == Z_BUF_ERROR && zs_.avail_in == 0 && at_end) {
                    error_ = "truncated gzip input";
                    return -1;
                } else if (rc != Z_OK && rc != Z_BUF_ERROR) {
                    error_ = zs_.msg != nullptr ? zs_.msg : "damaged gzip stream";
                    return -1;
                }
            }
        } catch (const Error& e) {
            error_ = e.message();
            return -1;
        }
        const std::size_t produced = size - zs_.avail_out;
        produced_ += produced;
        if (produced_ > allowance_) {
            over_allowance_ = true;
            error_ =
                fmt::format("the archive unpacks to more than {} bytes, more than its {} entries may hold",
                            allowance_, entries_);
            return -1;
        }
        return static_cast<std::ptrdiff_t>(produced);
    }

    // Reads what the tar reader left unread, so that the last member's checks run.
    void finish() {
        read_to_end();
        if (!error_.empty()) throw Error(error_);
    }

    // After the unpack was refused: reads on to the end of the stream (within the allowance), so that
    // a damaged stream is reported as such rather than as whatever its damaged text made the reader
    // say. Throws the stream's own error when there is one.
    void check_stream() {
        read_to_end();
        if (!error_.empty() && !over_allowance_) throw Error(error_);
    }

    const std::string& error() const noexcept { return error_; }

  private:
    void read_to_end() {
        constexpr std::size_t kPiece = 65536;
        const auto buf = std::make_unique_for_overwrite<char[]>(kPiece);
        while (next(buf.get(), kPiece) > 0) {
        }
    }

    GzipInput& in_;
    z_stream zs_{};
    bool done_ = false;
    std::string error_;
    bool over_allowance_ = false;
    std::uint64_t produced_ = 0;
    std::uint64_t entries_ = 0;
    std::uint64_t allowance_ = kEntryAllowance;  // the first header is read before any entry is known
};

// The tar data that a `GzipSource` decompresses, read in place from a buffer it fills: a header as
// one whole block, an entry's data in the pieces the buffer holds.
class TarInput {
  public:
    explicit TarInput(GzipSource& source)
        : source_(source), buf_(std::make_unique_for_overwrite<char[]>(kBufferSize)) {}

    // The next block of 512 bytes, valid until the next read; none at the end of the data. A block
    // cut short is `short_block`.
    const char* block(std::string_view short_block) {
        const std::size_t have = fill(kBlock);
        if (have == 0) return nullptr;
        if (have < kBlock) throw Error(std::string(short_block));
        const char* b = buf_.get() + begin_;
        begin_ += kBlock;
        return b;
    }

    // Hands the next `size` bytes to `take` in pieces, then passes over the padding to the next block.
    template <class Take>
    void read(std::uint64_t size, Take&& take) {
        const std::uint64_t padded = size + (kBlock - size % kBlock) % kBlock;
        for (std::uint64_t done = 0; done < padded;) {
            const std::size_t have = fill(1);
            if (have == 0) throw Error(std::string(kTruncated));
            const auto n = static_cast<std::size_t>(std::min<std::uint64_t>(have, padded - done));
            if (done < size) {
                take(std::string_view(buf_.get() + begin_,
                                      static_cast<std::size_t>(std::min<std::uint64_t>(n, size - done))));
            }
            begin_ += n;
            done += n;
        }
    }
    void skip(std::uint64_t size) {
        read(size, [](std::string_view) {});
    }

    static constexpr std::string_view kTruncated = "Truncated tar archive";

  private:
    static constexpr std::size_t kBlock = 512;
    static constexpr std::size_t kBufferSize = std::size_t{64} << 10;

    // At least `n` bytes from where the reader stands, fewer only at the end of the data.
    std::size_t fill(std::size_t n) {
        if (end_ - begin_ >= n) return end_ - begin_;
        if (begin_ > 0) {
            std::memmove(buf_.get(), buf_.get() + begin_, end_ - begin_);
            end_ -= begin_;
            begin_ = 0;
        }
        while (end_ < n) {
            const std::ptrdiff_t got = source_.next(buf_.get() + end_, kBufferSize - end_);
            if (got < 0) throw Error(source_.error());
            if (got == 0) break;
            end_ += static_cast<std::size_t>(got);
        }
        return end_ - begin_;
    }

    GzipSource& source_;
    std::unique_ptr<char[]> buf_;
    std::size_t begin_ = 0;
    std::size_t end_ = 0;
};

// The fields of a tar header block that the reader looks at: offset and length.
struct TarField {
    std::size_t at, size;
};
constexpr TarField kTarName{0, 100}, kTarSize{124, 12}, kTarChecksum{148, 8}, kTarMagic{257, 6},
    kTarPrefix{345, 155};
constexpr std::size_t kTarTypeFlag = 156;
// The magic of a POSIX header: "ustar" and a NUL. Its version ("00" as written) is not looked at:
// GNU tar and python's tarfile read the prefix of such a header whatever the version holds.
constexpr std::string_view kPosixMagic("ustar\0", 6);

// A text field's bytes: up to its first NUL, or all of it.
std::string_view tar_text(const char* block, TarField f) {
    const std::string_view all(block + f.at, f.size);
    return all.substr(0, std::min(all.find('\0'), all.size()));
}

// What a header holds where a number must stand, and a PAX size record that is no number.
constexpr std::string_view kDamaged = "Damaged tar archive";

// A numeric field: the base-256 form (first byte 0x80 or more) of a number, negative when its top
// bits say so; else octal digits after any blanks, followed by nothing but NULs and blanks (no digit
// at all is 0). Beyond 63 bits it is held at the largest number of its sign. Any other byte makes
// the field no number.
std::optional<std::int64_t> tar_number(const char* block, TarField f) {
    const auto* p = reinterpret_cast<const unsigned char*>(block + f.at);
    constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
    if (p[0] & 0x80) {
        // Base 256, two's complement, the first byte's top bit only a marker and its next bit the sign.
        const bool negative = (p[0] & 0x40) != 0;
        const unsigned char extend = negative ? 0xff : 0x00;
        const std::int64_t held = negative ? std::numeric_limits<std::int64_t>::min() : kMax;
        std::uint64_t v = negative ? ~std::uint64_t{0} : 0;
        for (std::size_t i = 0; i < f.size; ++i) {
            const unsigned char c =
                i == 0 ? static_cast<unsigned char>(negative ? p[0] | 0x80 : p[0] & 0x7f) : p[i];
            // Bytes before the last 8 may only extend the sign.
            if (f.size - i > 8) {
                if (c != extend) return held;
                continue;
            }
            if (f.size - i == 8 && ((c ^ extend) & 0x80)) return held;
            v = (v << 8) | c;
        }
        return static_cast<std::int64_t>(v);
    }
    std::size_t i = 0;
    while (i < f.size && (p[i] == ' ' || p[i] == '\t')) ++i;
    std::int64_t v = 0;
    for (; i < f.size && p[i] >= '0' && p[i] <= '7'; ++i) v = v > (kMax >> 3) ? kMax : v * 8 + (p[i] - '0');
    for (; i < f.size; ++i) {
        if (p[i] != '\0' && p[i] != ' ') return std::nullopt;
    }
    return v;
}

bool zero_block(const char* block) {
    return std::all_of(block, block + 512, [](char c) { return c == 0; });
}

// Whether the header's checksum holds: the sum of its bytes with the checksum field as blanks, taken
// as unsigned bytes, or as signed ones as some old writers summed them.
bool checksum_holds(const char* block) {
    for (std::size_t i = 0; i < kTarChecksum.size; ++i) {
        const char c = block[kTarChecksum.at + i];
        if (c != ' ' && c != '\0' && (c < '0' || c > '7')) return false;
    }
    const std::optional<std::int64_t> want = tar_number(block, kTarChecksum);
    if (!want) return false;
    // Every byte once, with no test in the loop (the compiler sums the block in vector lanes); the
    // field's own bytes are then taken back out. A byte read as signed is 256 less than read as
    // unsigned when its top bit is set.
    const auto* b = reinterpret_cast<const unsigned char*>(block);
    std::uint32_t sum = 0, high = 0;
    for (std::size_t i = 0; i < 512; ++i) {
        sum += b[i];
        high += b[i] >> 7;
    }
    for (std::size_t i = kTarChecksum.at; i < kTarChecksum.at + kTarChecksum.size; ++i) {
        sum -= b[i];
        high -= b[i] >> 7;
    }
    const std::int64_t unsigned_sum = std::int64_t{sum} + ' ' * std::int64_t{kTarChecksum.size};
    const std::int64_t signed_sum = unsigned_sum - 256 * std::int64_t{high};
    return *want == unsigned_sum || *want == signed_sum;
}

// One entry of the archive as its headers give it.
struct TarEntryHead {
    char type = '0';
    std::string path;    // the bytes the archive holds, untouched
    std::uint64_t size;  // the bytes of data that follow its header
    bool sparse = false;
};

// The records of a PAX extended header ("LENGTH KEY=VALUE\n" each) that name an entry: its path
// (the real name of a GNU sparse file first), its size, and whether it is stored sparse.
struct PaxRecords {
    std::optional<std::string_view> path;
    std::optional<std::int64_t> size;
    bool sparse = false;
};

PaxRecords read_pax(std::string_view body) {
    const Error malformed("Ignoring malformed pax extended attributes");
    PaxRecords out;
    std::optional<std::string_view> path, sparse_name;
    while (!body.empty()) {
        std::size_t i = 0, length = 0;
        for (; i < body.size() && body[i] != ' '; ++i) {
            if (body[i] < '0' || body[i] > '9' || length > body.size()) throw malformed;
            length = length * 10 + static_cast<std::size_t>(body[i] - '0');
        }
        if (i == body.size() || length > body.size() || length <= i + 1 || body[length - 1] != '\n')
            throw malformed;
        const std::string_view record = body.substr(i + 1, length - i - 2);
        body.remove_prefix(length);
        const std::size_t eq = record.find('=');
        if (eq == 0 || eq == std::string_view::npos) throw malformed;
        const std::string_view key = record.substr(0, eq), value = record.substr(eq + 1);
        if (key == "path") {
            path = value;
        } else if (key == "size") {
            // Decimal digits and nothing else, held at the largest number beyond 63 bits.
            constexpr std::int64_t kMax = std::numeric_limits<std::int64_t>::max();
            if (value.empty()) throw Error(std::string(kDamaged));
            std::int64_t n = 0;
            for (const char c : value) {
                if (c < '0' || c > '9') throw Error(std::string(kDamaged));
                n = n > (kMax - 9) / 10 ? kMax : n * 10 + (c - '0');
            }
            out.size = n;
        } else if (key.starts_with("GNU.sparse.")) {
            out.sparse = true;
            if (key == "GNU.sparse.name") sparse_name = value;
        }
    }
    out.path = sparse_name ? sparse_name : path;
    return out;
}

// Reads the headers of the next entry into `head`: false at the end of the archive (a block of
// zeros, or the end of the data where a header would begin). Extended headers (PAX "x", global "g")
// and GNU long names ("L", "K") come before the entry they describe, the next header of any other
// type (a volume label or a Solaris ACL as much as a file); when several name it, the first wins.
// The name is taken as the bytes the archive holds, in every form, and never converted; the prefix
// of a POSIX header is joined to the name with "/" whatever it ends in.
bool read_entry_head(TarInput& in, TarEntryHead& head, std::string& body, bool& first) {
    constexpr std::int64_t kMaxSpecial = 1 << 20;
    constexpr int kMaxHeaders = 32;
    bool named = false, extended = false;
    std::optional<std::int64_t> pax_size;
    head.sparse = false;
    for (int headers = 1;; ++headers) {
        const char* b = in.block(first ? "Unrecognized archive format" : TarInput::kTruncated);
        if (b == nullptr || zero_block(b)) return false;
        if (!checksum_holds(b)) throw Error(first ? "Unrecognized archive format" : std::string(kDamaged));
        first = false;
        if (headers > kMaxHeaders) throw Error("Too many special headers");
        const char type = b[kTarTypeFlag];
        const std::optional<std::int64_t> field_size = tar_number(b, kTarSize);
        if (!field_size) throw Error(std::string(kDamaged));
        const std::int64_t size = *field_size;
        if (type == 'x' || type == 'X' || type == 'g' || type == 'L' || type == 'K') {
            if (size < 0 || size > kMaxSpecial) throw Error("Special header too large");
            body.clear();
            in.read(static_cast<std::uint64_t>(size), [&](std::string_view piece) { body.append(piece); });
            if (type == 'x' || type == 'X') {
                extended = true;
                const PaxRecords pax = read_pax(body);
                head.sparse = head.sparse || pax.sparse;
                if (pax.size && !pax_size) pax_size = pax.size;
                if (pax.path && !named) {
                    head.path.assign(*pax.path);
                    named = true;
                }
            } else if (type == 'L' && !named) {
                head.path.assign(body.substr(0, std::min(body.find('\0'), body.size())));
                named = true;
            }
            continue;
        }
        head.type = type;
        if (!named) {
            const std::string_view name = tar_text(b, kTarName);
            // Only a POSIX header has a prefix field, whatever its version: an old GNU header
            // ("ustar  " and a NUL) keeps access and change times there, and other headers have none.
            const std::string_view prefix = std::string_view(b + kTarMagic.at, kTarMagic.size) == kPosixMagic
                                                ? tar_text(b, kTarPrefix)
                                                : std::string_view();
            head.path.assign(prefix);
            if (!prefix.empty()) head.path += '/';
            head.path.append(name);
        }
        std::int64_t data = pax_size.value_or(size);
        // Links, devices, folders and FIFOs hold no data whatever their size field says, unless an
        // extended header gives their size; a hard link holds the data its size says in a PAX archive.
        if (!pax_size && ((type >= '2' && type <= '6') || (type == '1' && !extended))) data = 0;
        if (data < 0) throw Error("Tar entry has negative size");
        head.size = static_cast<std::uint64_t>(data);
        head.sparse = head.sparse || type == 'S';
        return true;
    }
}

bool has_drive_prefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

}  // namespace

std::int64_t latest_revision(const CommandContext& ctx) {
    // Read as any reply: a body that is not JSON is its text, which names no revision.
    RecordDoc reply;
    reply.parse(send_checked(*ctx.api, request_new(HttpMethod::GET, "/api/v1/spec/revisions/latest")).body);
    if (auto n = reply.root()["revision"].as_i64()) return *n;
    throw Error("no revision in " + reply.root().compact_text());
}

namespace {

// Back to the start of the open file `fd`.
void rewind(int fd) {
    if (::lseek(fd, 0, SEEK_SET) != 0) throw Error(errno_text(errno));
}

// The archive's bytes, kept in a file without a name as they arrive. A failure to write it names it
// by its folder (a limit on the size of a file stops it as any other file).
class ScratchSink final : public BodySink {
  public:
    void restart() override {
        if (!fd_.valid()) fd_ = core::scratch_file();
        if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) fail(errno);
    }
    void write(std::string_view bytes) override {
        if (const int err = core::write_all(fd_.get(), bytes)) fail(err);
    }
    // The file, read from its start.
    int rewound() {
        if (!fd_.valid()) restart();
        rewind(fd_.get());
        return fd_.get();
    }
    // The file, now the caller's.
    core::UniqueFd take() {
        if (!fd_.valid()) restart();
        return std::move(fd_);
    }

  private:
    [[noreturn]] static void fail(int err) {
        throw Error(fmt::format("writing the downloaded archive (a file without a name in {}): {}",
                                core::scratch_folder().native(), errno_text(err)));
    }

    core::UniqueFd fd_;
};

// What a walk over an archive does with each regular entry whose path passed its checks.
class EntryVisitor {
  public:
    // The regular entry number `ordinal` (from 0) is `path`: whether its text is read.
    virtual bool begin(const std::string& path, std::size_t ordinal) = 0;
    // The size its header announces, before its pieces come (they may still be fewer).
    virtual void expect(std::size_t) {}
    // The pieces of its text, in order.
    virtual void append(std::string_view bytes) = 0;
    // Its text is complete.
    virtual void end() = 0;

  protected:
    ~EntryVisitor() = default;
};

void walk_archive(GzipInput& input, EntryVisitor& visitor);

// Reads each text whole and checks that it is UTF-8 before `take` has it.
class TextCollector : public EntryVisitor {
  public:
    bool begin(const std::string& path, std::size_t ordinal) override {
        path_ = path;
        ordinal_ = ordinal;
        text_.clear();
        return true;
    }
    void expect(std::size_t size) override { text_.reserve(size); }
    void append(std::string_view bytes) override { text_.append(bytes); }
    void end() override {
        if (!is_valid_utf8(text_)) throw Error(std::string(kInvalidUtf8Text));
        take(path_, ordinal_, text_);
    }

  protected:
    ~TextCollector() = default;
    virtual void take(std::string& path, std::size_t ordinal, std::string& text) = 0;

  private:
    std::string path_;
    std::size_t ordinal_ = 0;
    std::string text_;
};

// Every text, into a map; a later entry of a path replaces an earlier one.
class MapCollector final : public TextCollector {
  public:
    SpecFileMap files;

  private:
    void take(std::string& path, std::size_t, std::string& text) override {
        files.insert_or_assign(std::move(path), std::move(text));
    }
};

// The paths, each with the number of its last entry and, while they fit in `keep_bytes` in all, its
// text, in the order they first come; `sort` puts them in path order. A later entry of a path
// replaces the earlier one where it stands, found through a hash index of the paths.
class PathCollector final : public TextCollector {
  public:
    explicit PathCollector(std::size_t keep_bytes) : keep_bytes_(keep_bytes) {}
    std::vector<std::string> paths;
    std::vector<std::size_t> last;
    std::vector<std::string_view> texts;  // in `store`; empty once they are not kept
    ByteStore store;
    bool keeps() const { return keeping_; }

    // Puts `paths`, `last` and `texts` in path order, moving each element once.
    void sort() {
        if (std::is_sorted(paths.begin(), paths.end())) return;  // as archives are usually made
        std::vector<std::uint32_t> order(paths.size());
        for (std::uint32_t i = 0; i < order.size(); ++i) order[i] = i;
        std::sort(order.begin(), order.end(),
                  [this](std::uint32_t a, std::uint32_t b) { return paths[a] < paths[b]; });
        // Place i takes the element at order[i]: each cycle of the permutation turns once.
        for (std::size_t i = 0; i < order.size(); ++i) {
            if (order[i] == i) continue;
            std::string path = std::move(paths[i]);
            const std::string_view text = keeping_ ? texts[i] : std::string_view();
            const std::size_t ordinal = last[i];
            std::size_t to = i;
            while (order[to] != i) {
                const std::size_t from = order[to];
                paths[to] = std::move(paths[from]);
                last[to] = last[from];
                if (keeping_) texts[to] = texts[from];
                order[to] = static_cast<std::uint32_t>(to);
                to = from;
            }
            paths[to] = std::move(path);
            last[to] = ordinal;
            if (keeping_) texts[to] = text;
            order[to] = static_cast<std::uint32_t>(to);
        }
    }

  private:
    void take(std::string& path, std::size_t ordinal, std::string& text) override {
        const std::size_t slot = slot_of(path);
        std::size_t at = slots_[slot];
        if (at == 0) {
            paths.push_back(std::move(path));
            last.push_back(ordinal);
            if (keeping_) texts.emplace_back();
            at = paths.size();
            slots_[slot] = static_cast<std::uint32_t>(at);
            if (paths.size() * 2 > slots_.size()) rehash(slots_.size() * 2);
        }
        --at;
        last[at] = ordinal;
        if (!keeping_) return;
        // A replaced text frees its room in the count, though its bytes stay in the store: the store
        // may hold twice the bound before the texts are no longer kept.
        kept_ = kept_ - texts[at].size() + text.size();
        stored_ += text.size();
        if (kept_ > keep_bytes_ || stored_ > 2 * keep_bytes_) {
            // Too many to keep: they are read again when they are fed.
            keeping_ = false;
            std::vector<std::string_view>().swap(texts);
            store = ByteStore();
            return;
        }
        texts[at] = store.keep(text);
    }

    // The slot of `path` in the index: where it stands, else the empty slot where it would go.
    std::size_t slot_of(std::string_view path) const {
        const std::size_t mask = slots_.size() - 1;
        const std::size_t hash = std::hash<std::string_view>{}(path);
        for (std::size_t i = hash & mask;; i = (i + 1) & mask) {
            const std::uint32_t at = slots_[i];
            if (at == 0 || paths[at - 1] == path) return i;
        }
    }

    void rehash(std::size_t size) {
        slots_.assign(size, 0);
        for (std::size_t i = 0; i < paths.size(); ++i)
            slots_[slot_of(paths[i])] = static_cast<std::uint32_t>(i + 1);
    }

    std::size_t keep_bytes_;
    std::size_t kept_ = 0;
    std::size_t stored_ = 0;
    bool keeping_ = true;
    // For each slot (a power of two, at most half of them taken), 0, or 1 + the number of the path
    // there; 32 bits are plenty, as each path holds far more memory than its slot.
    std::vector<std::uint32_t> slots_ = std::vector<std::uint32_t>(1024, 0);
};

// The path of a sorted vector's or a map's element.
const std::string& path_of(const std::string& path) {
    return path;
}
const std::string& path_of(const SpecFileMap::value_type& file) {
    return file.first;
}
SpecFileMap::const_iterator first_not_before(const SpecFileMap& files, const std::string& key) {
    return files.lower_bound(key);
}
std::vector<std::string>::const_iterator first_not_before(const std::vector<std::string>& paths,
                                                          const std::string& key) {
    return std::lower_bound(paths.begin(), paths.end(), key);
}

// Refuses an archive holding a file and another below it ("a.toml" and "a.toml/b.toml"): no tree
// can hold both. `paths` are sorted, each once: a map's keys or a sorted vector.
template <class Paths>
void refuse_file_below_file(const Paths& paths) {
    std::string key;
    for (auto it = paths.begin(); it != paths.end(); ++it) {
        const std::string& path = path_of(*it);
        // The paths that begin with this one come right after it: when the next does not, none is
        // below it.
        const auto next = std::next(it);
        if (next == paths.end() || !path_of(*next).starts_with(path)) continue;
        key.assign(path);
        key += '/';
        const auto below = first_not_before(paths, key);
        if (below != paths.end() && path_of(*below).starts_with(key)) {
            throw Error(fmt::format("archive contains both the file {} and the file {} below it",
                                    cv::quoted(path), cv::quoted(path_of(*below))));
        }
    }
}

Error archive_changed_error() {
    return Error("the archive changed while it was read");
}

}  // namespace

SpecFileMap download_revision_archive(const CommandContext& ctx, std::int64_t revision) {
    ScratchSink archive;
    api_get_into(*ctx.api, "/api/v1/spec/revisions/" + std::to_string(revision) + "/archive", archive);
    return unpack_snapshot_file(archive.rewound());
}

RevisionArchive fetch_revision_archive(const CommandContext& ctx, std::int64_t revision) {
    ScratchSink archive;
    api_get_into(*ctx.api, "/api/v1/spec/revisions/" + std::to_string(revision) + "/archive", archive);
    return RevisionArchive(archive.take());
}

std::map<std::string, std::string> fetch_revision_texts(const CommandContext& ctx, std::int64_t revision,
                                                        const std::vector<std::string>& paths) {
    // Only the texts asked for are kept as the archive is read.
    class Keep final : public TextSink {
      public:
        explicit Keep(const std::vector<std::string>& paths) : wanted_(paths.begin(), paths.end()) {}
        void begin(const std::string& path) override {
            at_ = wanted_.contains(path) ? &texts[path] : nullptr;
        }
        void append(std::string_view bytes) override {
            if (at_ != nullptr) at_->append(bytes);
        }
        void end() override { at_ = nullptr; }
        std::map<std::string, std::string> texts;

      private:
        std::set<std::string> wanted_;
        std::string* at_ = nullptr;
    };
    if (paths.empty()) return {};
    Keep keep(paths);
    fetch_revision_archive(ctx, revision).feed(keep);
    return std::move(keep.texts);
}

RevisionArchive::RevisionArchive(core::UniqueFd file, std::size_t keep_bytes) : file_(std::move(file)) {
    rewind(file_.get());
    GzipInput input(file_.get());
    PathCollector collector(keep_bytes);
    walk_archive(input, collector);
    collector.sort();
    refuse_file_below_file(collector.paths);
    kept_ = collector.keeps();
    paths_ = std::move(collector.paths);
    last_ = std::move(collector.last);
    texts_ = std::move(collector.texts);
    store_ = std::move(collector.store);
}

void RevisionArchive::feed(TextSink& sink) const {
    if (kept_) {
        // Checked as they were kept: handed over as they are.
        for (std::size_t i = 0; i < paths_.size(); ++i) {
            sink.begin(paths_[i]);
            if (!texts_[i].empty()) sink.append(texts_[i]);
            sink.end();
        }
        return;
    }
    // The texts go to the sink as the entries come; an earlier entry of a path is passed over.
    class Feeder final : public EntryVisitor {
      public:
        Feeder(const RevisionArchive& archive, TextSink& sink) : archive_(archive), sink_(sink) {}
        bool begin(const std::string& path, std::size_t ordinal) override {
            const auto& paths = archive_.paths_;
            const auto at = std::lower_bound(paths.begin(), paths.end(), path);
            if (at == paths.end() || *at != path) throw archive_changed_error();
            if (archive_.last_[static_cast<std::size_t>(at - paths.begin())] != ordinal) return false;
            sink_.begin(path);
            ++fed;
            return true;
        }
        void append(std::string_view bytes) override { sink_.append(bytes); }
        void end() override { sink_.end(); }
        std::size_t fed = 0;

      private:
        const RevisionArchive& archive_;
        TextSink& sink_;
    };
    rewind(file_.get());
    GzipInput input(file_.get());
    Feeder feeder(*this, sink);
    walk_archive(input, feeder);
    if (feeder.fed != paths_.size()) throw archive_changed_error();
}

SpecFileMap unpack_snapshot_file(int fd) {
    GzipInput input(fd);
    MapCollector collector;
    walk_archive(input, collector);
    refuse_file_below_file(collector.files);
    return std::move(collector.files);
}

namespace {

// The text of one regular entry, read after its header has been judged: a sparse entry, or one that
// announces more than a spec file may hold, is refused before anything is set aside for it. The
// pieces go to `visitor` as they are read.
void read_entry(TarInput& in, const TarEntryHead& head, EntryVisitor& visitor) {
    if (head.sparse) throw Error(fmt::format("archive entry {} is a sparse file", cv::quoted(head.path)));
    if (head.size > kMaxEntryBytes) {
        throw Error(fmt::format("archive entry {} is {} bytes, the limit is {}", cv::quoted(head.path),
                                head.size, kMaxEntryBytes));
    }
    visitor.expect(static_cast<std::size_t>(head.size));
    in.read(head.size, [&](std::string_view piece) { visitor.append(piece); });
    visitor.end();
}

// Only a regular entry (type "0" or NUL; "S", a regular file stored sparse, to be refused) is a spec
// file, whatever its name (one named like a folder fails the path check); links, folders, devices,
// FIFOs, contiguous files, volume labels, Solaris ACLs and types unknown here are passed over with
// their data. Every entry's path must be UTF-8.
void walk_entries(TarInput& in, GzipSource& gzip, EntryVisitor& visitor) {
    TarEntryHead head;
    std::string body;
    bool first = true;
    std::size_t ordinal = 0;
    while (read_entry_head(in, head, body, first)) {
        gzip.allow_entry();
        if (!is_valid_utf8(head.path)) throw Error(std::string(kInvalidUtf8Text));
        const bool regular = head.type == '0' || head.type == '\0' || head.type == 'S';
        if (!regular) {
            in.skip(head.size);
            continue;
        }
        if (!spec::check_spec_path(head.path) || has_drive_prefix(head.path))
            throw archive_path_error(head.path);
        if (visitor.begin(head.path, ordinal++)) {
            read_entry(in, head, visitor);
        } else {
            in.skip(head.size);
        }
    }
}

void walk_archive(GzipInput& input, EntryVisitor& visitor) {
    GzipSource gzip(input);
    if (!gzip.starts_member()) throw Error("invalid gzip header");
    TarInput tar(gzip);
    try {
        walk_entries(tar, gzip, visitor);
    } catch (const Error&) {
        // Damage in the compressed stream is the real cause of whatever the damaged text looked like.
        gzip.check_stream();
        throw;
    }
    gzip.finish();
}

}  // namespace

}  // namespace cv::commands
