/*
 * Wraps a read-only mmap in a move-only owner: open checks the file and takes its size from the
 * descriptor, map makes the mapping, and the destructor releases it.
 */
#include "cv-core/mapped_file.hpp"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <utility>

#include "cv-core/file_read.hpp"

namespace cv {

std::optional<MappedFile> MappedFile::open(const std::filesystem::path& path, Populate populate) {
    const core::UniqueFd fd = core::open_regular_file(AT_FDCWD, path.c_str());
    if (!fd.valid()) {
        // Both refusals of a non-regular file are reported as EINVAL; other failures keep their
        // errno.
        if (errno == EISDIR || errno == core::kNotRegularFile) errno = EINVAL;
        return std::nullopt;
    }
    struct stat st {};
    if (::fstat(fd.get(), &st) != 0) return std::nullopt;
    return map(fd.get(), static_cast<std::size_t>(st.st_size), populate);
}

std::optional<MappedFile> MappedFile::map(int fd, std::size_t size, Populate populate) {
    // mmap rejects a length of zero, so an empty file succeeds with a null pointer, which the
    // destructor skips.
    if (size == 0) return MappedFile(nullptr, 0);
    void* p =
        ::mmap(nullptr, size, PROT_READ, MAP_PRIVATE | (populate == Populate::yes ? MAP_POPULATE : 0), fd, 0);
    if (p == MAP_FAILED) return std::nullopt;
    return MappedFile(static_cast<const std::uint8_t*>(p), size);
}

MappedFile::MappedFile(MappedFile&& other) noexcept
    : data_(std::exchange(other.data_, nullptr)), size_(std::exchange(other.size_, 0)) {}

MappedFile& MappedFile::operator=(MappedFile&& other) noexcept {
    // The old mapping passes to `other` and is unmapped when that object is destroyed, not here.
    std::swap(data_, other.data_);
    std::swap(size_, other.size_);
    return *this;
}

MappedFile::~MappedFile() {
    if (data_ != nullptr) ::munmap(const_cast<std::uint8_t*>(data_), size_);
}

}  // namespace cv
