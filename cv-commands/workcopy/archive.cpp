#include "cv-commands/workcopy/archive.hpp"

#include <archive.h>
#include <archive_entry.h>
#include <locale.h>

#include <algorithm>
#include <nlohmann/json.hpp>
#include <string>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-core/error.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"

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

class ArchiveReader {
  public:
    ArchiveReader() : a_(::archive_read_new()) {
        if (a_ == nullptr) throw Error("cannot start the archive reader");
        ::archive_read_support_filter_gzip(a_);
        ::archive_read_support_format_tar(a_);
        ::archive_read_support_format_empty(a_);
    }
    ~ArchiveReader() { ::archive_read_free(a_); }
    ArchiveReader(const ArchiveReader&) = delete;
    ArchiveReader& operator=(const ArchiveReader&) = delete;

    archive* get() const noexcept { return a_; }

    [[noreturn]] void fail() const {
        const char* text = ::archive_error_string(a_);
        throw Error(lossy_utf8(text != nullptr ? text : "damaged archive"));
    }

  private:
    archive* a_;
};

// The most memory set aside for an entry before its data is read.
constexpr la_int64_t kMaxReserve = la_int64_t{1} << 20;

bool has_drive_prefix(std::string_view path) {
    return path.size() >= 2 && path[1] == ':' &&
           ((path[0] >= 'a' && path[0] <= 'z') || (path[0] >= 'A' && path[0] <= 'Z'));
}

}  // namespace

std::int64_t latest_revision(const CommandContext& ctx) {
    const nlohmann::json reply = api_get(*ctx.api, "/api/v1/spec/revisions/latest");
    if (auto n = core::json_as_i64(json_member(reply, "revision"))) return *n;
    throw Error("no revision in " + reply.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace));
}

SpecFileMap download_revision_archive(const CommandContext& ctx, std::int64_t revision) {
    const std::string bytes =
        api_get_bytes(*ctx.api, "/api/v1/spec/revisions/" + std::to_string(revision) + "/archive");
    return unpack_snapshot(bytes);
}

SpecFileMap unpack_snapshot(std::string_view bytes) {
    if (bytes.size() < 2 || static_cast<unsigned char>(bytes[0]) != 0x1f ||
        static_cast<unsigned char>(bytes[1]) != 0x8b) {
        throw Error("invalid gzip header");
    }
    const Utf8Locale utf8;
    ArchiveReader reader;
    archive* a = reader.get();
    if (::archive_read_open_memory(a, bytes.data(), bytes.size()) != ARCHIVE_OK) reader.fail();
    SpecFileMap out;
    for (;;) {
        archive_entry* entry = nullptr;
        const int rc = ::archive_read_next_header(a, &entry);
        if (rc == ARCHIVE_EOF) break;
        // A warning (a path that cannot be converted, a damaged PAX header) is refused like an error.
        if (rc != ARCHIVE_OK) reader.fail();
        if (::archive_filter_code(a, 0) != ARCHIVE_FILTER_GZIP) throw Error("invalid gzip header");
        const bool regular = ::archive_entry_filetype(entry) == AE_IFREG &&
                             ::archive_entry_hardlink(entry) == nullptr &&
                             ::archive_entry_symlink(entry) == nullptr;
        if (!regular) continue;
        const char* raw_path = ::archive_entry_pathname_utf8(entry);
        if (raw_path == nullptr) raw_path = ::archive_entry_pathname(entry);
        if (raw_path == nullptr || !is_valid_utf8(raw_path)) throw Error(std::string(kInvalidUtf8Text));
        const std::string path = raw_path;
        if (!spec::check_spec_path(path) || has_drive_prefix(path)) throw archive_path_error(path);
        // The declared size only guides the first allocation: a header may claim any size up to
        // 2^63 whatever data follows it, and a longer text grows as it is read.
        std::string content;
        if (::archive_entry_size_is_set(entry) && ::archive_entry_size(entry) > 0) {
            content.reserve(
                static_cast<std::size_t>(std::min<la_int64_t>(::archive_entry_size(entry), kMaxReserve)));
        }
        char buf[65536];
        for (;;) {
            const la_ssize_t n = ::archive_read_data(a, buf, sizeof buf);
            if (n < 0) reader.fail();
            if (n == 0) break;
            content.append(buf, static_cast<std::size_t>(n));
        }
        if (!is_valid_utf8(content)) throw Error(std::string(kInvalidUtf8Text));
        out.insert_or_assign(path, std::move(content));
    }
    return out;
}

}  // namespace cv::commands
