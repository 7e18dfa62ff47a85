#include "cv-commands/workcopy/folder_listing.hpp"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <cstring>
#include <memory>

#include "cv-core/error.hpp"
#include "cv-core/unique_fd.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

// What a listed entry is; an entry whose type the file system does not give is looked at.
DirEntry::Type entry_type(int dirfd, unsigned char d_type, const char* name) {
    switch (d_type) {
        case DT_REG:
            return DirEntry::Type::file;
        case DT_DIR:
            return DirEntry::Type::dir;
        case DT_LNK:
            return DirEntry::Type::link;
        case DT_UNKNOWN:
            break;
        default:
            return DirEntry::Type::other;
    }
    struct stat st {};
    if (::fstatat(dirfd, name, &st, AT_SYMLINK_NOFOLLOW) != 0) return DirEntry::Type::other;
    if (S_ISREG(st.st_mode)) return DirEntry::Type::file;
    if (S_ISDIR(st.st_mode)) return DirEntry::Type::dir;
    if (S_ISLNK(st.st_mode)) return DirEntry::Type::link;
    return DirEntry::Type::other;
}

// The entries of the open folder `fd` from where its reading stands, "." and ".." left out, each
// handed to `take(name, length, type)` (the name NUL-terminated). The kernel's records are read
// straight into one buffer: no stream is set up over the descriptor. Returns false, errno set, when
// the folder cannot be read.
template <typename Take>
bool read_folder(int fd, Take take) {
    // Where the fields of the kernel's record of an entry (linux_dirent64) lie: its inode and offset
    // (8 bytes each), the record's length (2), the entry's type (1), then its name and a NUL.
    constexpr std::size_t kLength = 16;
    constexpr std::size_t kType = 18;
    constexpr std::size_t kName = 19;
    // On the heap: a thread's stack may be as small as `ulimit -s` makes it.
    constexpr std::size_t kRecords = 32768;
    const auto records = std::make_unique_for_overwrite<std::uint64_t[]>(kRecords / sizeof(std::uint64_t));
    char* const buf = reinterpret_cast<char*>(records.get());
    for (;;) {
        const ssize_t n = ::getdents64(fd, buf, kRecords);
        if (n < 0) {
            if (errno == EINTR) continue;
            return false;
        }
        if (n == 0) return true;
        for (std::size_t at = 0; at < static_cast<std::size_t>(n);) {
            std::uint16_t length = 0;
            std::memcpy(&length, buf + at + kLength, sizeof length);
            const auto type = static_cast<unsigned char>(buf[at + kType]);
            const char* name = buf + at + kName;
            at += length;
            const std::size_t size = std::strlen(name);
            if ((size == 1 && name[0] == '.') || (size == 2 && name[0] == '.' && name[1] == '.')) continue;
            take(name, size, entry_type(fd, type, name));
        }
    }
}

}  // namespace

bool list_fd(int fd, std::vector<DirEntry>& out) {
    const core::UniqueFd owned(fd);
    return read_folder(fd, [&](const char* name, std::size_t length, DirEntry::Type type) {
        out.push_back({std::string(name, length), type});
    });
}

void FolderListing::add(std::string_view name, DirEntry::Type type) {
    entries_.push_back(
        {static_cast<std::uint32_t>(names_.size()), static_cast<std::uint32_t>(name.size()), type});
    names_ += name;
    names_ += '\0';
}

void FolderListing::sort_by_name() {
    std::sort(entries_.begin(), entries_.end(),
              [this](const Entry& a, const Entry& b) { return name(a) < name(b); });
}

void list_open_folder(int dir_fd, const std::string& shown, FolderListing& out) {
    out.clear();
    if (!read_folder(dir_fd, [&](const char* name, std::size_t length, DirEntry::Type type) {
            out.add(std::string_view(name, length), type);
        }))
        throw io_error(shown, errno);
}

std::vector<DirEntry> list_directory(const fs::path& dir) {
    const int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
    if (fd < 0) throw io_error(dir.string(), errno);
    std::vector<DirEntry> out;
    if (!list_fd(fd, out)) throw io_error(dir.string(), errno);
    return out;
}

}  // namespace cv::commands
