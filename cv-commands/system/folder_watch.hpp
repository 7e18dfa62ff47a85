// Whether anything changed in a set of folders since each was added to a watch (inotify(7)): a name
// made, removed or renamed in one, a file of one written to or its attributes changed, a folder
// itself moved or removed. A second look at a tree that found nothing to watch for spares itself the
// look.
#pragma once

#include <filesystem>
#include <functional>
#include <string_view>

#include "cv-core/unique_fd.hpp"

namespace cv::commands {

class FolderWatch {
  public:
    // A watch of no folder yet; unsure when the system gives none.
    FolderWatch() noexcept;
    FolderWatch(FolderWatch&&) noexcept = default;
    FolderWatch& operator=(FolderWatch&&) noexcept = default;

    // Watches the folder open as `fd` from now on. A folder on a file system that others may change
    // without this machine's kernel seeing it (a network or FUSE file system), or one the system
    // cannot watch, leaves the watch unsure.
    void add(int fd) noexcept;
    // `add` of the folder at `path` (a link at its end is not followed; a missing folder is no
    // failure: its making is seen in the folder above it, when that is watched).
    void add(const std::filesystem::path& path) noexcept;

    // Whether the watch is sure and nothing seen since each folder was added counts: an entry's
    // change counts when `counts(name, is_folder)` says so; a change to a watched folder itself, or
    // more changes than the system kept, always count. A watch that found a change stays unsure.
    bool quiet(const std::function<bool(std::string_view name, bool folder)>& counts) noexcept;

    bool sure() const noexcept { return sure_; }

  private:
    core::UniqueFd fd_;
    bool sure_ = false;
};

}  // namespace cv::commands
