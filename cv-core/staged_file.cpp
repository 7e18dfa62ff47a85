/*
 * Writes a file's new content to a temporary and swaps it in by rename, with the disk-syncing
 * helpers that needs. The constructor opens the temporary relative to its own duplicate of the
 * folder descriptor, write and restart change its content, and commit, commit_new or keep ends the
 * work. temp_ carries the ownership: while it holds a name the destructor removes that file, so
 * the steps that rename it or hand it over empty the name. The noexcept helpers return error
 * numbers, which StagedFile turns into exceptions through fail.
 */
#include "cv-core/staged_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <stdlib.h>
#include <sys/random.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <utility>

#include "cv-core/error.hpp"

namespace cv::core {

namespace {

constexpr unsigned kRandomNameTries = 100;

std::string random_hex_12() {
    unsigned char random[6];
    // getrandom may deliver fewer bytes than asked or be interrupted, so the loop runs until all
    // six are there; at two digits a byte they give the 12 digits. A return of 0 sets no errno and
    // is reported as EIO.
    for (std::size_t got = 0; got < sizeof random;) {
        const ssize_t n = ::getrandom(random + got, sizeof random - got, 0);
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error(errno_text(n < 0 ? errno : EIO));
        got += static_cast<std::size_t>(n);
    }
    std::string out;
    for (const unsigned char b : random) out += fmt::format("{:02x}", b);
    return out;
}

// The folder of `target` (a name relative to `at`): its part before the last "/", or "." .
std::string folder_of(const std::string& target) {
    const std::size_t slash = target.rfind('/');
    if (slash == std::string::npos) return ".";
    // "a/b/c" gives "a/b", but for "/c" the cut at position 0 would leave an empty name, so the
    // root is returned by itself.
    if (slash == 0) return "/";
    return target.substr(0, slash);
}

}  // namespace

int sync_folder(int dir) noexcept {
    // AT_FDCWD is a marker, not an open descriptor that fsync could take, so the folder is opened
    // by name.
    if (dir == AT_FDCWD) return sync_folder_at(AT_FDCWD, ".");
    while (::fsync(dir) != 0) {
        if (errno == EINTR) continue;
        // A descriptor that only names the folder (O_PATH): the folder opened for reading instead.
        if (errno == EBADF) return sync_folder_at(dir, ".");
        return errno;
    }
    return 0;
}

int sync_folder_at(int at, const char* folder) noexcept {
    const UniqueFd fd(::openat(at, folder, O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid()) {
        // A folder this user may write in but not read: nothing short of a whole sync reaches it.
        if (errno != EACCES) return errno;
        ::sync();
        return 0;
    }
    while (::fsync(fd.get()) != 0) {
        if (errno != EINTR) return errno;
    }
    return 0;
}

int make_folder_synced(int dir, const char* name, std::uint32_t mode) noexcept {
    if (::mkdirat(dir, name, static_cast<mode_t>(mode & 07777)) != 0) return errno;
    return sync_folder(dir);
}

int write_all(int fd, std::string_view bytes) noexcept {
    // write may take only a part: when 4 of 10 bytes are taken, the next round offers the other 6.
    // A return of 0 ends in EIO, since repeating it might never finish.
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            return errno;
        }
        if (n == 0) return EIO;
        bytes.remove_prefix(static_cast<std::size_t>(n));
    }
    return 0;
}

std::filesystem::path scratch_folder() {
    std::error_code ec;
    std::filesystem::path dir = std::filesystem::temp_directory_path(ec);
    return ec ? std::filesystem::path("/tmp") : dir;
}

UniqueFd scratch_file() {
    const std::filesystem::path dir = scratch_folder();
    UniqueFd fd(::open(dir.c_str(), O_TMPFILE | O_RDWR | O_CLOEXEC, 0600));
    if (fd.valid()) return fd;
    // These three are how open reports that the kernel or file system does not support O_TMPFILE;
    // other errors are real failures of the folder.
    if (errno != EOPNOTSUPP && errno != EISDIR && errno != EINVAL) throw io_error(dir.native(), errno);
    // A file system without unnamed files: a named one, its name removed at once.
    std::string pattern = (dir / ".scratch.XXXXXX").native();
    fd.reset(::mkostemp(pattern.data(), O_CLOEXEC));
    if (!fd.valid()) throw io_error(dir.native(), errno);
    ::unlink(pattern.c_str());
    return fd;
}

TempNames random_temp_names(std::string prefix, std::string suffix) {
    return [prefix = std::move(prefix),
            suffix = std::move(suffix)](unsigned attempt) -> std::optional<std::string> {
        // Attempts 0 to 99 get a name; the empty answer at 100 makes the StagedFile constructor
        // give up with EEXIST.
        if (attempt >= kRandomNameTries) return std::nullopt;
        return prefix + random_hex_12() + suffix;
    };
}

StagedFile::StagedFile(int dir, std::string target, const TempNames& names, std::uint32_t mode,
                       FileFailure failure)
    : target_(std::move(target)), failure_(std::move(failure)) {
    if (dir != AT_FDCWD) {
        // With a duplicate the caller may close its own descriptor while the rename or removal
        // here is still to come.
        dir_.reset(::fcntl(dir, F_DUPFD_CLOEXEC, 0));
        if (!dir_.valid()) fail(target_, errno);
        at_ = dir_.get();
    } else {
        at_ = AT_FDCWD;
    }
    std::string last;
    // Only EEXIST moves on to the next name, and last keeps the refused one so that giving up can
    // report it. temp_ is set only after a successful open, so a throw from here leaves no file to
    // remove.
    for (unsigned attempt = 0;; ++attempt) {
        std::optional<std::string> name = names(attempt);
        if (!name) fail(last, EEXIST);
        fd_.reset(::openat(at_, name->c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC,
                           static_cast<mode_t>(mode & 07777)));
        if (fd_.valid()) {
            temp_ = std::move(*name);
            return;
        }
        if (errno != EEXIST) fail(*name, errno);
        last = std::move(*name);
    }
}

StagedFile StagedFile::in_place(UniqueFd fd, std::string target, FileFailure failure) {
    StagedFile file;
    file.fd_ = std::move(fd);
    file.target_ = std::move(target);
    file.failure_ = std::move(failure);
    file.in_place_ = true;
    return file;
}

// Emptying the source's temp_ keeps its destructor from removing the file that now belongs here.
// at_ is a plain number and stays right because the descriptor behind it moves along in dir_.
StagedFile::StagedFile(StagedFile&& other) noexcept
    : dir_(std::move(other.dir_)),
      at_(other.at_),
      fd_(std::move(other.fd_)),
      target_(std::move(other.target_)),
      temp_(std::exchange(other.temp_, {})),
      failure_(std::move(other.failure_)),
      size_(other.size_),
      in_place_(other.in_place_) {}

StagedFile::~StagedFile() {
    fd_.reset();
    if (!temp_.empty()) ::unlinkat(at_, temp_.c_str(), 0);
}

void StagedFile::fail(const std::string& path, int errnum) const {
    // The handler is expected to throw; if it returns, or none is set, io_error is thrown, so
    // control never comes back to the caller.
    if (failure_) failure_(path, errnum);
    throw io_error(path, errnum);
}

void StagedFile::write(std::string_view bytes) {
    if (const int err = write_all(fd_.get(), bytes)) fail(written_name(), err);
    size_ += bytes.size();
}

void StagedFile::restart() {
    if (size_ == 0) return;
    // Truncating does not move the file offset, so without the seek the next write would leave a
    // gap of zeros at the front.
    if (::ftruncate(fd_.get(), 0) != 0 || ::lseek(fd_.get(), 0, SEEK_SET) != 0) fail(written_name(), errno);
    size_ = 0;
}

void StagedFile::close_file(Durability durability) {
    if (durability == Durability::synced) {
        // The text and what reading it needs (its size, its blocks); its times are not waited for.
        while (::fdatasync(fd_.get()) != 0) {
            if (errno == EINVAL && in_place_) break;  // a pipe, a device or a socket: nothing to sync
            if (errno != EINTR) fail(written_name(), errno);
        }
    }
    // After EINTR the descriptor is closed all the same.
    if (fd_.close() != 0 && errno != EINTR) fail(written_name(), errno);
}

void StagedFile::commit(Durability durability) {
    // Closing comes first so that, when synced, the content is on the disk before the rename makes
    // it visible under the target's name.
    close_file(durability);
    if (in_place_) return;
    if (::renameat(at_, temp_.c_str(), at_, target_.c_str()) != 0) fail(target_, errno);
    // Emptied before the folder sync, which may throw: the file is the target by now, and the
    // destructor must not unlink the old name.
    temp_.clear();
    sync_renamed(durability);
}

void StagedFile::sync_renamed(Durability durability) const {
    if (durability != Durability::synced) return;
    const bool here = target_.find('/') == std::string::npos;
    if (const int err = here ? sync_folder(at_) : sync_folder_at(at_, folder_of(target_).c_str()))
        fail(target_, err);
}

bool StagedFile::commit_new(Durability durability) {
    close_file(durability);
    if (in_place_) return false;  // the file was there already
    if (::renameat2(at_, temp_.c_str(), at_, target_.c_str(), RENAME_NOREPLACE) == 0) {
        temp_.clear();
        sync_renamed(durability);
        return true;
    }
    const int errnum = errno;
    if (errnum == EEXIST) return false;
    if (errnum != EINVAL && errnum != ENOSYS) fail(target_, errnum);
    // A file system without the no-replace rename: a hard link fails on a taken name as well.
    if (::linkat(at_, temp_.c_str(), at_, target_.c_str(), 0) != 0) {
        if (errno == EEXIST) return false;
        fail(target_, errno);
    }
    ::unlinkat(at_, temp_.c_str(), 0);
    temp_.clear();
    sync_renamed(durability);
    return true;
}

std::string StagedFile::keep(Durability durability) {
    close_file(durability);
    // With temp_ emptied the destructor leaves the file alone. No folder is synced here, as the
    // final name is up to the caller.
    return std::exchange(temp_, {});
}

}  // namespace cv::core
