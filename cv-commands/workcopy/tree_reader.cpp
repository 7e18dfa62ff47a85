#include "cv-commands/workcopy/tree_reader.hpp"

#include <fcntl.h>
#include <linux/openat2.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <cerrno>

#include "cv-core/error.hpp"
#include "cv-core/file_read.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

core::UniqueFd open_tree_top(const fs::path& dir) {
    core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    if (!fd.valid() && errno != ENOENT && errno != ENOTDIR) throw io_error(dir.string(), errno);
    return fd;
}

core::UniqueFd open_tree_folder(int dir_fd, const std::string& name, const std::string& shown) {
    core::UniqueFd fd(::openat(dir_fd, name.c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
    if (!fd.valid() && errno != ENOENT && errno != ENOTDIR && errno != ELOOP) throw io_error(shown, errno);
    return fd;
}

namespace {

// Opens the folder `rel` below `top` in one call, where the kernel has `openat2`: no component may be
// a link, and none may lead out of `top`. None, with `answered` false, when the call cannot say (no such
// call, or a failure whose folder the walk below is to name).
core::UniqueFd open_folder_at_once(int top, const std::string& rel, bool& answered) {
    open_how how{};
    how.flags = O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC;
    how.resolve = RESOLVE_BENEATH | RESOLVE_NO_SYMLINKS | RESOLVE_NO_MAGICLINKS;
    const long fd = ::syscall(SYS_openat2, top, rel.c_str(), &how, sizeof how);
    answered = fd >= 0 || errno == ENOENT || errno == ENOTDIR || errno == ELOOP;
    return core::UniqueFd(fd >= 0 ? static_cast<int>(fd) : -1);
}

}  // namespace

core::UniqueFd open_tree_folder_below(int top, std::string_view rel, const fs::path& shown_top) {
    if (top < 0) return {};
    if (!rel.empty()) {
        bool answered = false;
        core::UniqueFd at = open_folder_at_once(top, std::string(rel), answered);
        if (answered) return at;
    }
    core::UniqueFd at(::dup(top));
    if (!at.valid()) throw io_error(shown_top.string(), errno);
    fs::path shown = shown_top;
    while (at.valid() && !rel.empty()) {
        const auto slash = rel.find('/');
        const std::string name(rel.substr(0, slash));
        shown /= name;
        at = open_tree_folder(at.get(), name, shown.string());
        rel = slash == std::string_view::npos ? std::string_view() : rel.substr(slash + 1);
    }
    return at;
}

BoundedText read_file_within(int dir_fd, const std::string& name, std::size_t limit, const std::string& shown,
                             bool follow) {
    // One open, one look at what it opened, the reads of its size and the one that finds the end.
    BoundedText out;
    struct stat& st = out.st;
    const core::UniqueFd fd = core::open_regular_file(dir_fd, name.c_str(), follow ? 0 : O_NOFOLLOW, &st);
    if (!fd.valid()) throw io_error(shown, errno);
    out.size = static_cast<std::uint64_t>(st.st_size);
    if (out.size > limit) {
        out.over = true;
        return out;
    }
    // The size is only a hint: a file that grows while it is read stops at one byte past the limit.
    if (!core::read_to_end(fd.get(), out.text, limit, &st)) throw io_error(shown, errno);
    if (out.text.size() > limit) {
        out.size = std::max<std::uint64_t>(out.size, out.text.size());
        out.text.clear();
        out.text.shrink_to_fit();
        out.over = true;
        return out;
    }
    out.size = out.text.size();
    return out;
}

}  // namespace cv::commands
