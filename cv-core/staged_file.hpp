// A file written beside its target under a temporary name and put in its place by one rename, so a
// reader sees the old file or the new one, never a part, and a failed or abandoned write leaves
// nothing behind.
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <optional>
#include <string>
#include <string_view>

#include "cv-core/unique_fd.hpp"

namespace cv::core {

// Writes the whole of `bytes` to `fd`: 0, or the error number of the failure.
int write_all(int fd, std::string_view bytes) noexcept;

// The system's temporary folder: TMPDIR, else /tmp.
std::filesystem::path scratch_folder();

// A new file without a name in the system's temporary folder (`scratch_folder`), open for reading
// and writing, mode 0600: it goes when it is closed. Throws `io_error` of the folder.
UniqueFd scratch_file();

// The names a temporary file is tried under, in turn: the name for attempt n (0, 1, ...), or
// nothing when no further name is to be tried.
using TempNames = std::function<std::optional<std::string>(unsigned attempt)>;

// "{prefix}{12 random hexadecimal digits}{suffix}", up to 100 names.
TempNames random_temp_names(std::string prefix, std::string suffix = {});

// Throws the caller's error for a failed step: `path` is the temporary's name for its creation,
// writes and sync, the target's name for the rename; `errnum` the platform's error number.
using FileFailure = std::function<void(const std::string& path, int errnum)>;

enum class Durability : bool {
    renamed,  // closed and renamed: a killed process leaves the old file or the new one
    synced,   // synced to the disk first and its folder after the rename: so does a system crash
};

// Puts the names in the folder open as `dir` (AT_FDCWD: the working folder) on the disk: what was
// renamed, made or removed there. 0, or the error number of the failure.
int sync_folder(int dir) noexcept;

// Puts the names in the folder `folder` (relative to `at`, which may be AT_FDCWD) on the disk.
// 0, or the error number of the failure.
int sync_folder_at(int at, const char* folder) noexcept;

// Makes the folder `name` in the folder open as `dir` with `mode` (less the umask) and puts its name
// on the disk by syncing `dir`, so that a file later made in it and synced there is not lost with
// the folder in a system crash. 0 when it was made, EEXIST when something is there already, or the
// error number of the failure.
int make_folder_synced(int dir, const char* name, std::uint32_t mode) noexcept;

class StagedFile {
  public:
    // Creates the temporary in the folder `dir` (a descriptor, which is duplicated, or AT_FDCWD;
    // names are relative to it) under the first free one of `names`: exclusively, never through a
    // link, opened with `mode` less the umask. A taken name (a link or a folder included) moves on to
    // the next; when none is free the creation fails with EEXIST. Failures go to `failure`, by
    // default `io_error(path, errnum)`.
    StagedFile(int dir, std::string target, const TempNames& names, std::uint32_t mode,
               FileFailure failure = {});
    // The file itself, `fd` open for writing (and emptied), written in place instead of beside it:
    // for a file whose folder takes no temporary. Committing closes it (synced, when asked); there is
    // nothing to rename, and a dropped one keeps what was written.
    static StagedFile in_place(UniqueFd fd, std::string target, FileFailure failure = {});
    ~StagedFile();
    StagedFile(StagedFile&& other) noexcept;
    StagedFile& operator=(StagedFile&&) = delete;
    StagedFile(const StagedFile&) = delete;
    StagedFile& operator=(const StagedFile&) = delete;

    // The open temporary, for the caller's own preparation (owner, exact mode) before any byte.
    int fd() const noexcept { return fd_.get(); }
    const std::string& temp_name() const noexcept { return temp_; }
    const std::string& target() const noexcept { return target_; }
    std::uint64_t size() const noexcept { return size_; }

    // Appends `bytes`.
    void write(std::string_view bytes);
    // Drops everything written so far.
    void restart();
    // The target becomes `target` (a name known only once the bytes are written).
    void retarget(std::string target) { target_ = std::move(target); }

    // Closes the temporary and renames it over the target (a link there is replaced, not followed);
    // synced, the folder is synced after the rename, so the new name outlives a system crash too.
    // A file written in place is closed.
    void commit(Durability durability);
    // The same, but the target is never replaced: false when its name is taken (the temporary is
    // then removed with the object).
    bool commit_new(Durability durability);
    // Closes the temporary and leaves it where it is: its name, now the caller's to rename or remove.
    std::string keep(Durability durability);

    // Reports a failure of the caller's own step through `failure`.
    [[noreturn]] void fail(const std::string& path, int errnum) const;

  private:
    StagedFile() = default;
    void close_file(Durability durability);
    // Synced: the folder of the target, after the rename.
    void sync_renamed(Durability durability) const;
    // The name of what is written, for failures: the temporary, or the target written in place.
    const std::string& written_name() const noexcept { return in_place_ ? target_ : temp_; }

    UniqueFd dir_;
    int at_ = -1;  // the folder descriptor the names are relative to
    UniqueFd fd_;
    std::string target_;
    std::string temp_;  // empty once the temporary is renamed or handed over
    FileFailure failure_;
    std::uint64_t size_ = 0;
    bool in_place_ = false;
};

}  // namespace cv::core
