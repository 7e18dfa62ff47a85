// The file-system reads of the working copy, kept in one place beside the writes (fs_ops.hpp).
// A tree is read through folder descriptors: its top folder is opened once by its path, and every
// folder and file below it is opened from its parent's descriptor without following a link, so a
// folder swapped for a link while the tree is read is never followed out of it.
#pragma once

#include <sys/stat.h>

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

// The top folder of a tree, opened by its path (links in the path followed); not valid when
// nothing is there. Throws "{dir}: {os message}".
core::UniqueFd open_tree_top(const std::filesystem::path& dir);

// The folder `name` in the folder `dir_fd`, never through a link; not valid when no folder is there
// (any more): a link or a file in its place is no folder of the tree. Throws "{shown}: {os message}".
core::UniqueFd open_tree_folder(int dir_fd, const std::string& name, const std::string& shown);

// The folder `rel` ('/'-separated, "" the top itself) below the open folder `top`, each name opened
// by `open_tree_folder`; not valid when a folder on the way is not there. `shown_top` is `top`'s
// path for messages.
core::UniqueFd open_tree_folder_below(int top, std::string_view rel, const std::filesystem::path& shown_top);

// A file read up to a limit: its text when it holds no more than the limit, else only its size.
struct BoundedText {
    std::string text;
    std::uint64_t size = 0;  // the whole file's size in bytes
    bool over = false;       // more than the limit: `text` is empty
    struct stat st {};       // what `fstat` said of the file once open, before it was read
};

// Reads the regular file `name` in the folder `dir_fd` (a link at `name` is refused unless
// `follow`), never more than `limit` bytes and one. Throws "{shown}: {os message}".
BoundedText read_file_within(int dir_fd, const std::string& name, std::size_t limit, const std::string& shown,
                             bool follow = false);

}  // namespace cv::commands
