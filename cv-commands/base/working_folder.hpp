// The folder a run started in, from which a command finds its working copy and resolves the
// relative paths it is given.
#pragma once

#include <filesystem>
#include <utility>

namespace cv::commands {

// The working folder. One the shell stood in when it was removed (a first pull undone, say) leads
// nowhere: using it throws "the current folder was removed; cd to it again", so only a command that
// uses it refuses to run. An absolute path joined to it does not use it.
class WorkingFolder {
  public:
    WorkingFolder() = default;
    explicit WorkingFolder(std::filesystem::path path) : path_(std::move(path)) {}
    WorkingFolder& operator=(std::filesystem::path path) {
        path_ = std::move(path);
        removed_ = false;
        return *this;
    }

    // The folder "." that was removed.
    static WorkingFolder removed_folder() {
        WorkingFolder folder(".");
        folder.removed_ = true;
        return folder;
    }

    bool removed() const noexcept { return removed_; }

    // The folder's path; throws when it was removed.
    const std::filesystem::path& path() const {
        if (removed_) throw_removed();
        return path_;
    }
    operator const std::filesystem::path&() const { return path(); }

    // `rest` below the folder: `rest` itself when it is absolute, even when the folder was removed.
    friend std::filesystem::path operator/(const WorkingFolder& folder, const std::filesystem::path& rest) {
        if (rest.is_absolute()) return rest;
        return folder.path() / rest;
    }

  private:
    [[noreturn]] static void throw_removed();

    std::filesystem::path path_;
    bool removed_ = false;
};

}  // namespace cv::commands
