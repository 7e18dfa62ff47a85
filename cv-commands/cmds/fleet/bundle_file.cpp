#include "cv-commands/cmds/fleet/bundle_file.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <stdio.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <nlohmann/json.hpp>

#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

constexpr mode_t kPrivateMode = 0600;

bool is_control(char32_t c) noexcept {
    return c < 0x20 || (c >= 0x7F && c <= 0x9F);
}

Error taken_error(const std::filesystem::path& target) {
    return Error(fmt::format("{} exists; give --out to choose the file", lossy_utf8(target.string())));
}

}  // namespace

std::string bundle_file_name(const nlohmann::json& file_name) {
    if (!file_name.is_string()) return std::string(kDefaultBundleName);
    const auto& text = file_name.get_ref<const std::string&>();
    const auto cut = text.find_last_of("/\\");
    std::string name = cut == std::string::npos ? text : text.substr(cut + 1);
    if (name.empty() || name == "." || name == ".." || name.find(':') != std::string::npos ||
        !is_valid_utf8(name)) {
        return std::string(kDefaultBundleName);
    }
    for (std::size_t pos = 0; pos < name.size();) {
        if (is_control(next_code_point(name, pos))) return std::string(kDefaultBundleName);
    }
    return name;
}

void check_bundle_target_free(const std::filesystem::path& target) {
    struct stat st {};
    if (::lstat(target.c_str(), &st) == 0) throw taken_error(target);
    if (errno != ENOENT) throw io_error(target.string(), errno);
}

PrivateFileDownload::PrivateFileDownload(const std::filesystem::path& target) : target_(target) {
    std::string pattern = (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
    fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
    if (fd_ < 0) throw io_error(pattern, errno);
    path_ = std::move(pattern);
    if (::fchmod(fd_, kPrivateMode) != 0) fail(errno);
}

PrivateFileDownload::~PrivateFileDownload() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty()) ::unlink(path_.c_str());
}

void PrivateFileDownload::fail(int errnum) {
    throw io_error(path_, errnum);
}

void PrivateFileDownload::restart() {
    if (size_ == 0) return;
    if (::ftruncate(fd_, 0) != 0 || ::lseek(fd_, 0, SEEK_SET) != 0) fail(errno);
    size_ = 0;
}

void PrivateFileDownload::write(std::string_view bytes) {
    while (!bytes.empty()) {
        const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
        if (n < 0) {
            if (errno == EINTR) continue;
            fail(errno);
        }
        bytes.remove_prefix(static_cast<std::size_t>(n));
        size_ += static_cast<std::uint64_t>(n);
    }
}

void PrivateFileDownload::finish() {
    if (::fsync(fd_) != 0) fail(errno);
    const int fd = fd_;
    fd_ = -1;
    if (::close(fd) != 0) fail(errno);
}

void PrivateFileDownload::keep_as_new() {
    finish();
    if (::renameat2(AT_FDCWD, path_.c_str(), AT_FDCWD, target_.c_str(), RENAME_NOREPLACE) == 0) {
        path_.clear();
        return;
    }
    const int errnum = errno;
    if (errnum == EEXIST) throw taken_error(target_);
    if (errnum != EINVAL && errnum != ENOSYS) throw io_error(target_.string(), errnum);
    // A file system without the no-replace rename: a hard link fails on a taken name as well.
    if (::link(path_.c_str(), target_.c_str()) != 0) {
        if (errno == EEXIST) throw taken_error(target_);
        throw io_error(target_.string(), errno);
    }
}

void PrivateFileDownload::keep_replacing() {
    finish();
    if (::rename(path_.c_str(), target_.c_str()) != 0) throw io_error(target_.string(), errno);
    path_.clear();
}

void write_new_private_file(const std::filesystem::path& target, std::string_view bytes) {
    PrivateFileDownload file(target);
    file.write(bytes);
    file.keep_as_new();
}

void replace_private_file(const std::filesystem::path& target, std::string_view bytes) {
    PrivateFileDownload file(target);
    file.write(bytes);
    file.keep_replacing();
}

}  // namespace cv::commands
