// Revision archives: the latest revision's number, and one revision's spec files fetched as a
// gzipped tar, kept in a file without a name as it arrives, and unpacked from there.
#pragma once

#include <cstdint>
#include <string_view>

#include "cv-commands/base/context.hpp"
#include "cv-commands/workcopy/overlay.hpp"

namespace cv::commands {

// The "revision" of GET /api/v1/spec/revisions/latest: a whole number in the signed 64-bit range,
// else the error "no revision in {reply as compact JSON}".
std::int64_t latest_revision(const CommandContext& ctx);

// GET /api/v1/spec/revisions/{n}/archive, unpacked.
SpecFileMap download_revision_archive(const CommandContext& ctx, std::int64_t revision);

// The spec files of a gzip-compressed ustar archive (prefix field, PAX "path" and GNU long names
// applied). Read strictly: the gzip magic is required, a header the reader warns about is an error,
// entries other than regular files (links, directories, devices) are skipped, paths and contents
// must be UTF-8, and a path must pass the spec-path check (refused with
// "archive contains an invalid path {}"). A later entry of the same path wins. Nothing partial is
// ever returned.
SpecFileMap unpack_snapshot(std::string_view bytes);

// The same, the archive read in pieces from the open file `fd` (from where it stands), so that an
// archive of any size costs only what it unpacks to.
SpecFileMap unpack_snapshot_file(int fd);

}  // namespace cv::commands
