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

// A temporary file beside `target`, created exclusively with the private mode, removed on
// destruction unless it was renamed.
class TempFile {
  public:
    explicit TempFile(const std::filesystem::path& target) {
        std::string pattern =
            (target.parent_path() / ("." + target.filename().string() + ".XXXXXX")).string();
        fd_ = ::mkostemp(pattern.data(), O_CLOEXEC);
        if (fd_ < 0) throw io_error(pattern, errno);
        path_ = pattern;
        if (::fchmod(fd_, kPrivateMode) != 0) fail(errno);
    }
    ~TempFile() {
        if (fd_ >= 0) ::close(fd_);
        if (!path_.empty()) ::unlink(path_.c_str());
    }
    TempFile(const TempFile&) = delete;
    TempFile& operator=(const TempFile&) = delete;

    void write_all(std::string_view bytes) {
        while (!bytes.empty()) {
            const ssize_t n = ::write(fd_, bytes.data(), bytes.size());
            if (n < 0) {
                if (errno == EINTR) continue;
                fail(errno);
            }
            bytes.remove_prefix(static_cast<std::size_t>(n));
        }
        if (::fsync(fd_) != 0) fail(errno);
        const int fd = fd_;
        fd_ = -1;
        if (::close(fd) != 0) fail(errno);
    }
    const std::string& path() const noexcept { return path_; }
    void kept() noexcept { path_.clear(); }

  private:
    [[noreturn]] void fail(int errnum) { throw io_error(path_, errnum); }
    int fd_ = -1;
    std::string path_;
};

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

void write_new_private_file(const std::filesystem::path& target, std::string_view bytes) {
    TempFile temp(target);
    temp.write_all(bytes);
    if (::renameat2(AT_FDCWD, temp.path().c_str(), AT_FDCWD, target.c_str(), RENAME_NOREPLACE) != 0) {
        const int errnum = errno;
        if (errnum == EEXIST) throw taken_error(target);
        if (errnum != EINVAL && errnum != ENOSYS) throw io_error(target.string(), errnum);
        // A file system without the no-replace rename: a hard link fails on a taken name as well.
        if (::link(temp.path().c_str(), target.c_str()) != 0) {
            if (errno == EEXIST) throw taken_error(target);
            throw io_error(target.string(), errno);
        }
    } else {
        temp.kept();
    }
}

void replace_private_file(const std::filesystem::path& target, std::string_view bytes) {
    TempFile temp(target);
    temp.write_all(bytes);
    if (::rename(temp.path().c_str(), target.c_str()) != 0) throw io_error(target.string(), errno);
    temp.kept();
}

}  // namespace cv::commands
