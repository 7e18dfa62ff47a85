// Revision archives: the latest revision's number, and one revision's spec files fetched as a
// gzipped tar, kept in a file without a name as it arrives, and unpacked from there.
#pragma once

#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/text_feed.hpp"
#include "cv-core/large_memory.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// The "revision" of GET /api/v1/spec/revisions/latest: a whole number in the signed 64-bit range,
// else the error "no revision in {reply as compact JSON}".
std::int64_t latest_revision(const CommandContext& ctx);

// GET /api/v1/spec/revisions/{n}/archive, unpacked.
SpecFileMap download_revision_archive(const CommandContext& ctx, std::int64_t revision);

// The most of a revision's texts a `RevisionArchive` keeps in memory: far more than most revisions
// hold, far less than any machine has.
inline constexpr std::size_t kKeptArchiveTexts = std::size_t{64} << 20;

// A revision archive in a file, checked whole when it is made (every check of `unpack_snapshot_file`,
// in the same order, so that it fails exactly where `unpack_snapshot_file` would). Texts of up to
// `keep_bytes` in all are kept as they were checked and handed over from memory; beyond that the
// archive is known by its paths only, and its texts are read again, piece by piece, when they are
// fed to a writer: however large the revision, it costs the memory of its paths and of one text.
class RevisionArchive final : public TextFeed {
  public:
    // The archive in `file` (read from its start).
    explicit RevisionArchive(core::UniqueFd file, std::size_t keep_bytes = kKeptArchiveTexts);

    const std::vector<std::string>& paths() const override { return paths_; }
    // Each path's text: those kept, in path order; else that of its last entry, in the archive's
    // order, and an archive that no longer reads as it did fails with "the archive changed while it
    // was read".
    void feed(TextSink& sink) const override;

  private:
    core::UniqueFd file_;
    std::vector<std::string> paths_;
    std::vector<std::size_t> last_;        // for each path, the number of its last entry
    std::vector<std::string_view> texts_;  // for each path, its text in `store_`, when they are kept
    ByteStore store_;
    bool kept_ = false;
};

// GET /api/v1/spec/revisions/{n}/archive, kept in a file without a name and checked.
RevisionArchive fetch_revision_archive(const CommandContext& ctx, std::int64_t revision);

// The texts of `paths` in revision `revision`, fetched as `fetch_revision_archive` fetches them; a path
// the revision does not hold is left out.
std::map<std::string, std::string> fetch_revision_texts(const CommandContext& ctx, std::int64_t revision,
                                                        const std::vector<std::string>& paths);

// The spec files of a gzip-compressed ustar archive (the prefix field of a POSIX header, PAX "path"
// and GNU long names applied, each taken as the bytes the archive holds, never converted or
// composed), read in pieces from the open file `fd` (from where it stands), so that an archive of
// any size costs only what it unpacks to. Read strictly: the gzip magic is required, a damaged or
// malformed header is an error (a size, in a header's field or a PAX record, is all digits or
// damage), only regular entries (type "0" or NUL) are spec files and entries of every other type
// are skipped with their data (a GNU sparse file is refused), a name in an extended header names
// the next header whatever its type, every path and every content must be UTF-8, and a path must
// pass the spec-path check (refused with "archive contains an invalid path {}"). A later entry of
// the same path wins. Nothing partial is ever returned.
SpecFileMap unpack_snapshot_file(int fd);

}  // namespace cv::commands
