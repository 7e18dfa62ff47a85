#include "cv-spec/import/import_files.hpp"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>

#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/text.hpp"

namespace cv::spec {

std::string read_import_file(const std::filesystem::path& path) {
    const int fd = core::open_regular_file(AT_FDCWD, path.c_str()).release();
    if (fd < 0) throw Error(errno_text(errno));
    std::string text;
    char buf[65536];
    for (;;) {
        const ssize_t n = ::read(fd, buf, sizeof buf);
        if (n < 0) {
            if (errno == EINTR) continue;
            const int err = errno;
            ::close(fd);
            throw Error(errno_text(err));
        }
        if (n == 0) break;
        text.append(buf, static_cast<std::size_t>(n));
    }
    ::close(fd);
    if (!is_valid_utf8(text)) throw Error("stream did not contain valid UTF-8");
    return text;
}

std::string read_import_file_or_fail(const std::filesystem::path& path) {
    try {
        return read_import_file(path);
    } catch (const Error& e) {
        throw Error("reading " + path.string(), e);
    }
}

std::vector<std::filesystem::path> list_import_dir(const std::filesystem::path& dir) {
    std::error_code ec;
    std::filesystem::directory_iterator it(dir, ec);
    if (ec) throw Error(ec.message());
    std::vector<std::filesystem::path> out;
    for (; it != std::filesystem::directory_iterator(); it.increment(ec)) {
        if (ec) break;
        out.push_back(it->path());
    }
    std::sort(out.begin(), out.end(),
              [](const auto& a, const auto& b) { return a.filename().native() < b.filename().native(); });
    return out;
}

std::vector<std::filesystem::path> list_import_dir_or_fail(const std::filesystem::path& dir) {
    try {
        return list_import_dir(dir);
    } catch (const Error& e) {
        throw Error("reading " + dir.string(), e);
    }
}

bool is_import_dir(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_directory(path, ec);
}

bool is_import_file(const std::filesystem::path& path) {
    std::error_code ec;
    return std::filesystem::is_regular_file(path, ec);
}

std::string file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace cv::spec
