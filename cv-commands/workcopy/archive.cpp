#include "cv-commands/workcopy/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <fmt/format.h>
#include <locale.h>
#include <unistd.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <functional>
#include <iterator>
#include <memory>
#include <nlohmann/json.hpp>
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

// A UTF-8 character-type locale for this thread while an archive is read, so the tar reader
// converts PAX paths without loss; the thread's previous locale comes back at the end.
class Utf8Locale {
  public:
    Utf8Locale() {
        loc_ = ::newlocale(LC_CTYPE_MASK, "C.UTF-8", static_cast<locale_t>(0));
        if (loc_ != static_cast<locale_t>(0)) old_ = ::uselocale(loc_);
    }
    ~Utf8Locale() {
        if (loc_ != static_cast<locale_t>(0)) {
            ::uselocale(old_);
            ::freelocale(loc_);
        }
    }
    Utf8Locale(const Utf8Locale&) = delete;
    Utf8Locale& operator=(const Utf8Locale&) = delete;

  private:
    locale_t loc_ = static_cast<locale_t>(0);
    locale_t old_ = static_cast<locale_t>(0);
};

// The compressed bytes, handed to zlib piece by piece: from memory, or read from a file.
class GzipInput {
  public:
    explicit GzipInput(std::string_view bytes) : whole_(bytes) {}
    // The buffer is not cleared: its pages are touched only as far as reads fill them.
    explicit GzipInput(int fd) : fd_(fd), buf_(std::make_unique_for_overwrite<char[]>(kReadSize)) {}

    // Points `zs` at more bytes once it has used all it had; false at the end of the input.
    bool refill(z_stream& zs) {
        if (zs.avail_in > 0) return true;
        if (fd_ < 0) {
            if (fed_ == whole_.size()) return false;
            zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(whole_.data() + fed_));
            zs.avail_in = static_cast<uInt>(std::min<std::size_t>(whole_.size() - fed_, kMaxChunk));
            fed_ += zs.avail_in;
            return true;
        }
        zs.next_in = reinterpret_cast<Bytef*>(buf_.get());
        zs.avail_in = static_cast<uInt>(read_some(buf_.get(), kReadSize));
        return zs.avail_in > 0;
    }

    // Whether the bytes from where `zs` stands begin a gzip member (its two magic bytes).
    bool at_member(z_stream& zs) {
        if (zs.avail_in < 2 && fd_ >= 0) {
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
        if (zs.avail_in < 2 && fd_ < 0 && fed_ < whole_.size()) {
            const std::size_t used = fed_ - zs.avail_in;
            const std::string_view rest = whole_.substr(used);
            return rest.size() >= 2 && static_cast<unsigned char>(rest[0]) == 0x1f &&
                   static_cast<unsigned char>(rest[1]) == 0x8b;
        }
        return zs.avail_in >= 2 && zs.next_in[0] == 0x1f && zs.next_in[1] == 0x8b;
    }

  private:
    static constexpr std::size_t kMaxChunk = std::size_t{1} << 30;
    static constexpr std::size_t kReadSize = std::size_t{1} << 20;

    std::size_t read_some(char* out, std::size_t size) {
        for (;;) {
            const ssize_t n = ::read(fd_, out, size);
            if (n >= 0) return static_cast<std::size_t>(n);
            if (errno != EINTR) throw Error(errno_text(errno));
        }
    }

    std::string_view whole_;
    std::size_t fed_ = 0;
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
        char buf[65536];
        while (next(buf, sizeof buf) > 0) {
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

class ArchiveReader {
  public:
    ArchiveReader() : a_(::archive_read_new()) {
        if (a_ == nullptr) throw Error("cannot start the archive reader");
        ::archive_read_support_format_tar(a_);
        ::archive_read_support_format_empty(a_);
    }
    ~ArchiveReader() { ::archive_read_free(a_); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    archive* get() const noexcept { return a_; }

    // Reads the tar data that `source` decompresses.
    void open(GzipSource& source) {
        source_ = &source;
        if (::archive_read_open(a_, this, nullptr, &ArchiveReader::read_piece, nullptr) != ARCHIVE_OK) fail();
    }

    [[noreturn]] void fail() const {
        if (source_ != nullptr && !source_->error().empty()) throw Error(source_->error());
        const char* text = ::archive_error_string(a_);
        throw Error(lossy_utf8(text != nullptr ? text : "damaged archive"));
    }

  private:
    static la_ssize_t read_piece(archive* a, void* self, const void** piece) {
        auto* reader = static_cast<ArchiveReader*>(self);
        *piece = reader->buf_;
        const std::ptrdiff_t n = reader->source_->next(reader->buf_, sizeof reader->buf_);
        if (n < 0) ::archive_set_error(a, EIO, "%s", reader->source_->error().c_str());
        return static_cast<la_ssize_t>(n);
    }

    archive* a_;
    GzipSource* source_ = nullptr;
    char buf_[65536];
};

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

// The archive's bytes, kept in a file without a name as they arrive.
class ScratchSink final : public BodySink {
  public:
    void restart() override {
        if (!fd_.valid()) fd_ = core::scratch_file();
        if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0)
            throw Error(errno_text(errno));
    }
    void write(std::string_view bytes) override {
        if (const int err = core::write_all(fd_.get(), bytes)) throw Error(errno_text(err));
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
    std::vector<std::string> texts;  // empty once they are not kept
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
            std::string text = keeping_ ? std::move(texts[i]) : std::string();
            const std::size_t ordinal = last[i];
            std::size_t to = i;
            while (order[to] != i) {
                const std::size_t from = order[to];
                paths[to] = std::move(paths[from]);
                last[to] = last[from];
                if (keeping_) texts[to] = std::move(texts[from]);
                order[to] = static_cast<std::uint32_t>(to);
                to = from;
            }
            paths[to] = std::move(path);
            last[to] = ordinal;
            if (keeping_) texts[to] = std::move(text);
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
        kept_ = kept_ - texts[at].size() + text.size();
        if (kept_ > keep_bytes_) {
            // Too many to keep: they are read again when they are fed.
            keeping_ = false;
            std::vector<std::string>().swap(texts);
            return;
        }
        texts[at] = std::move(text);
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

SpecFileMap unpack_from(GzipInput& input) {
    MapCollector collector;
    walk_archive(input, collector);
    refuse_file_below_file(collector.files);
    return std::move(collector.files);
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
    return unpack_from(input);
}

SpecFileMap unpack_snapshot(std::string_view bytes) {
    GzipInput input(bytes);
    return unpack_from(input);
}

namespace {

// The text of one regular entry, read after its header has been judged: a sparse entry, or one that
// announces more than a spec file may hold, is refused before anything is set aside for it. The
// pieces go to `visitor` as they are read.
void read_entry(const ArchiveReader& reader, archive_entry* entry, const std::string& path,
                EntryVisitor& visitor) {
    const auto refuse_sparse = [&] {
        if (::archive_entry_sparse_count(entry) > 0)
            throw Error(fmt::format("archive entry {} is a sparse file", cv::quoted(path)));
    };
    const auto refuse_size = [&](std::uint64_t size) {
        if (size > kMaxEntryBytes) {
            throw Error(fmt::format("archive entry {} is {} bytes, the limit is {}", cv::quoted(path), size,
                                    kMaxEntryBytes));
        }
    };
    refuse_sparse();
    const la_int64_t announced = ::archive_entry_size_is_set(entry) ? ::archive_entry_size(entry) : 0;
    refuse_size(announced > 0 ? static_cast<std::uint64_t>(announced) : 0);
    visitor.expect(announced > 0 ? static_cast<std::size_t>(announced) : 0);
    archive* a = reader.get();
    std::uint64_t total = 0;
    for (;;) {
        // The pieces as the reader holds them, without a copy.
        const void* block = nullptr;
        std::size_t size = 0;
        la_int64_t offset = 0;
        const int rc = ::archive_read_data_block(a, &block, &size, &offset);
        if (rc == ARCHIVE_EOF) break;
        if (rc != ARCHIVE_OK) reader.fail();
        // A sparse map that only the data revealed; a length beyond the header's.
        refuse_sparse();
        if (offset > 0 && static_cast<std::uint64_t>(offset) > total) {
            // A gap reads as zero bytes.
            refuse_size(static_cast<std::uint64_t>(offset));
            static constexpr char zeros[4096] = {};
            while (total < static_cast<std::uint64_t>(offset)) {
                const auto n =
                    std::min<std::uint64_t>(static_cast<std::uint64_t>(offset) - total, sizeof zeros);
                visitor.append(std::string_view(zeros, static_cast<std::size_t>(n)));
                total += n;
            }
        }
        if (size == 0) continue;
        total += size;
        refuse_size(total);
        visitor.append(std::string_view(static_cast<const char*>(block), size));
    }
    visitor.end();
}

void walk_entries(const ArchiveReader& reader, GzipSource& gzip, EntryVisitor& visitor) {
    archive* a = reader.get();
    std::size_t ordinal = 0;
    std::string path;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = ::archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning (a path that cannot be converted, a damaged PAX header) is refused like an error.
        if (rc != ARCHIVE_OK) reader.fail();
        gzip.allow_entry();
        const bool regular = ::archive_entry_filetype(entry) == AE_IFREG &&
                             ::archive_entry_hardlink(entry) == nullptr &&
                             ::archive_entry_symlink(entry) == nullptr;
        if (!regular) continue;
        // The name as the reader stored it: a ustar or GNU name as its bytes, a PAX path already
        // converted from UTF-8 under the UTF-8 locale. When that is UTF-8 the reader's own conversion
        // would hand back the same bytes, at the cost of a converter per entry; else the conversion
        // decides (it mends some forms, such as surrogate pairs written as two characters).
        const char* raw_path = ::archive_entry_pathname(entry);
        if (raw_path != nullptr && is_valid_utf8(raw_path)) {
            path.assign(raw_path);
        } else {
            const char* converted = ::archive_entry_pathname_utf8(entry);
            if (converted == nullptr) converted = ::archive_entry_pathname(entry);
            if (converted == nullptr || !is_valid_utf8(converted)) throw Error(std::string(kInvalidUtf8Text));
            path.assign(converted);
        }
        if (!spec::check_spec_path(path) || has_drive_prefix(path)) throw archive_path_error(path);
        if (visitor.begin(path, ordinal++)) read_entry(reader, entry, path, visitor);
    }
}

void walk_archive(GzipInput& input, EntryVisitor& visitor) {
    GzipSource gzip(input);
    if (!gzip.starts_member()) throw Error("invalid gzip header");
    const Utf8Locale utf8;
    ArchiveReader reader;
    try {
        reader.open(gzip);
        walk_entries(reader, gzip, visitor);
    } catch (const Error&) {
        // Damage in the compressed stream is the real cause of whatever the damaged text looked like.
        gzip.check_stream();
        throw;
    }
    gzip.finish();
}

}  // namespace

}  // namespace cv::commands
