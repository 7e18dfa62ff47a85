#include "cv-spec/import/import_files.hpp"

#include <fcntl.h>

#include <algorithm>
#include <cerrno>

#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"
#include "cv-core/text.hpp"

namespace cv::spec {

namespace {

constexpr const char* kNotUtf8 = "stream did not contain valid UTF-8";

// The rest of the open file as UTF-8 text; failures are the bare reason.
std::string read_import_text(int fd) {
    std::string text;
    if (!core::read_within_limit(fd, text)) throw Error(errno_text(errno));
    if (!is_valid_utf8(text)) throw Error(kNotUtf8);
    return text;
}

}  // namespace

std::string read_import_file(const std::filesystem::path& path) {
    const core::UniqueFd fd = core::open_regular_file(AT_FDCWD, path.c_str());
    if (!fd.valid()) throw Error(errno_text(errno));
    return read_import_text(fd.get());
}

std::string read_import_file_or_fail(const std::filesystem::path& path) {
    try {
        return read_import_file(path);
    } catch (const Error& e) {
        throw Error("reading " + path.string(), e);
    }
}

std::string read_named_import_file(const std::filesystem::path& path, const std::string& context) {
    std::string text = core::read_named_file(
        path.c_str(), [&](int errnum) { return Error(context, Error(errno_text(errnum))); });
    if (!is_valid_utf8(text)) throw Error(context, Error(kNotUtf8));
    return text;
}

std::string read_named_import_file_or_fail(const std::filesystem::path& path) {
    return read_named_import_file(path, "reading " + path.string());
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

bool is_named_import_file(const std::filesystem::path& path) {
    std::error_code ec;
    const std::filesystem::file_status status = std::filesystem::status(path, ec);
    return !ec && std::filesystem::exists(status) && !std::filesystem::is_directory(status);
}

std::string file_extension(const std::filesystem::path& path) {
    const std::string name = path.filename().native();
    const std::size_t dot = name.rfind('.');
    if (dot == std::string::npos || dot == 0) return {};
    return name.substr(dot + 1);
}

}  // namespace cv::spec
