// Reading the files of a foreign configuration: whole files as UTF-8 text, and one level of a
// directory.
#pragma once

#include <filesystem>
#include <string>
#include <vector>

namespace cv::spec {

// The whole file as UTF-8 text. Throws cv::Error whose message is the bare reason (the system's
// message, or "stream did not contain valid UTF-8"); callers add the path their way.
std::string read_import_file(const std::filesystem::path& path);

// read_import_file with the error "reading {path}" over the reason.
std::string read_import_file_or_fail(const std::filesystem::path& path);

// The whole file the user named as UTF-8 text: a regular file, or a pipe or device read to its end
// (see `core::open_named_file`). A special file another user left in a shared folder is refused with
// "{path} is a FIFO owned by uid {N} in a shared folder"; any other failure is the error `context`
// over the bare reason.
std::string read_named_import_file(const std::filesystem::path& path, const std::string& context);
// read_named_import_file with the context "reading {path}".
std::string read_named_import_file_or_fail(const std::filesystem::path& path);

// The entries of one directory level, sorted by path (byte order of the names); entries that
// cannot be read are passed over. Throws cv::Error with the system's message when the directory
// cannot be listed.
std::vector<std::filesystem::path> list_import_dir(const std::filesystem::path& dir);

// list_import_dir with the error "reading {dir}" over the reason.
std::vector<std::filesystem::path> list_import_dir_or_fail(const std::filesystem::path& dir);

// Whether the path names a directory / a regular file (links followed; unreadable: no).
bool is_import_dir(const std::filesystem::path& path);
bool is_import_file(const std::filesystem::path& path);
// Whether a path the user named is read as one file: something other than a directory is there
// (links followed), a pipe or a device included.
bool is_named_import_file(const std::filesystem::path& path);

// The file name's extension: the text after its last "."; empty when there is none (no ".", or
// only a leading one).
std::string file_extension(const std::filesystem::path& path);

}  // namespace cv::spec
