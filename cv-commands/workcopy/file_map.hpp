// Spec file maps and overlays: the spec files of a tree read into a map, the working copy's
// changes against its base copy, and the path filter of the commands that take PATHS.
#pragma once

#include <cstdint>
#include <filesystem>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/overlay.hpp"
#include "cv-commands/workcopy/state.hpp"

namespace cv::commands {

struct FileStamp;
class StatCache;

// The spec files below `dir`: regular files whose name ends in ".toml" and whose relative path
// passes the spec-path check, nothing below a name beginning with "." and no link at all. A
// missing directory is the empty map. A directory that cannot be listed fails with
// "reading {dir}: {reason}"; a file that cannot be read or is not UTF-8 with "reading {file}: ...".
SpecFileMap scan_working_copy(const std::filesystem::path& dir);

// The paths of the base copy's spec files (as `scan_working_copy` finds them) in path order, reached
// through the state folder the run opened, each file read and checked as there (so it fails as there)
// but its text not kept; without `read`, the folders alone are listed and no file is opened.
std::vector<std::string> scan_base_paths(const WorkingRoot& at, bool read = true);

// The base copy and the working tree of a working copy.
SpecFileMap scan_base_files(const WorkingCopy& wc);
SpecFileMap scan_root_files(const WorkingCopy& wc);

// Whether a working file counts as unchanged: the same bytes as the base text, or a canonical form
// (when the file passes the check) equal to the base text.
bool same_spec_content(std::string_view path, std::string_view working, std::string_view base);

// The changes of the working copy against its base copy.
Overlay working_copy_changes(const WorkingCopy& wc);

// Fails before anything is sent when one of `changes` is a working file whose name is not UTF-8: the
// server takes UTF-8 names alone, and the text such a name is shown as names another file there. The
// message names the first such file as `status` shows it ("layers/x\xff.toml: ...").
void refuse_names_not_utf8(const Overlay& changes);

// A working file larger than a spec text may be (`spec::max_spec_text_bytes`), with its size.
struct OversizedSpecFile {
    std::string path;
    std::uint64_t size = 0;
};
// The finding of such a file: "file is {size} bytes, the limit is {limit}".
std::string oversized_spec_file_text(const OversizedSpecFile& file);

// The working copy compared with its base copy, with the base texts that showing the changes needs.
struct WorkingCopyComparison {
    Overlay changes;
    // The base texts of the changed, deleted and oversized files alone: an unchanged file's base text
    // is not read.
    SpecFileMap base;
    std::vector<OversizedSpecFile> oversized;  // in path order
    // For the modified files that were checked to compare them in their canonical form: how many
    // syntax errors each has (none: a valid file).
    std::map<std::string, std::optional<std::size_t>> syntax_errors;
    // The canonical form of each of those found valid.
    std::map<std::string, std::string> canonical;
};

// The changes of the working copy against its base copy. A working file whose stat the stat cache
// vouches for (see stat_cache.hpp) is unchanged, and neither it nor its base text is read; every
// other file is read and compared. With `list_oversized`, a working file too large to be a spec text
// is no failure: it is listed in `oversized` and left out of the changes, so that a command can show
// it as one finding beside the other changes. With `refresh` (a caller that holds the working copy's
// lock), the stat cache is written again when what was found differs from it.
WorkingCopyComparison compare_working_copy(const WorkingCopy& wc, bool list_oversized, bool refresh);

// What a count of a working copy's changes found of its base copy, kept for a later count in the same
// run: the stat cache it read, which of that cache's entries had their base files as the entry holds
// them, and whether the cache's listing of the base copy held. A later count given it while
// "base.json" keeps the stamp it had (every writer of the base copy writes "base.json" anew, and a
// change cleared away before its commit never touched it) takes those base files and that listing as found,
// and looks at the working files alone; with "base.json" changed it looks at everything again. The noting
// count also watches each folder it walks (see FolderWatch): a later count that finds no change there to
// anything a walk looks at takes the noting count's number without a look.
class BaseCopySeen {
  public:
    BaseCopySeen();
    ~BaseCopySeen();
    BaseCopySeen(const BaseCopySeen&) = delete;
    BaseCopySeen& operator=(const BaseCopySeen&) = delete;

    struct Data;
    Data& data() { return *data_; }

  private:
    std::unique_ptr<Data> data_;
};

// The base copy's spec paths in path order, as the kept listing the count that noted `seen` took
// them from, while what it noted holds for the working copy at `root` (see `BaseCopySeen`) and each
// folder of that listing keeps its stamp; none when it listed the base copy itself, or the base copy
// may have changed since.
std::optional<std::vector<std::string>> base_paths_seen(BaseCopySeen& seen, const WorkingRoot& root);

// The base files that the count that noted `seen` found as the stat cache's entries hold them, with
// the stamps they had then, while what it noted holds for the working copy at `root` (see
// `BaseCopySeen`); nothing otherwise. A copy: a later count that notes anew changes nothing here.
class BaseStampsSeen {
  public:
    BaseStampsSeen(BaseCopySeen& seen, const WorkingRoot& root);
    ~BaseStampsSeen();
    BaseStampsSeen(const BaseStampsSeen&) = delete;
    BaseStampsSeen& operator=(const BaseStampsSeen&) = delete;

    // The stamp the base file of the spec path `path` was found with; none when it was not found as
    // its entry holds. Paths asked for in walk order are found at once from `next` on.
    std::optional<FileStamp> stamp(std::string_view path, std::size_t& next) const;
    // The stat cache the noting count read; none when nothing noted holds.
    const StatCache* cache() const;

  private:
    struct Data;
    std::unique_ptr<Data> data_;  // none: nothing noted holds
};

// How many entries `working_copy_changes` would have, with the same failures, reading no more than
// one file of each side at a time. With `seen`, what an earlier count noted there spares this one
// its looks at the base copy, and a count that could not take it notes what it finds.
std::size_t count_working_copy_changes(const WorkingCopy& wc, BaseCopySeen* seen = nullptr);

// Whether a filter of root-relative paths selects `path`: no filter selects everything, an empty
// filter text selects everything, a filter selects itself and the paths below it ("layers"
// selects "layers/a.toml", not "layers2/a.toml"; trailing "/" of a filter do not matter).
bool path_selected(std::string_view path, const std::set<std::string>& filters);

}  // namespace cv::commands
