// A file that is only read, mapped instead of copied into fresh memory (see large_memory.hpp).
#pragma once

#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <optional>
#include <span>
#include <string_view>

namespace cv {

// A whole file mapped read-only. A file replaced by rename afterwards keeps its old bytes in the
// mapping; for that reason map only files that are replaced, never rewritten in place (a file cut
// short under a mapping faults the reader).
class MappedFile {
  public:
    // Whether the pages are read in at once (`yes`: for files read whole) or as they are first read
    // (`no`: for files that may be read only in part).
    enum class Populate : bool { no, yes };

    // The file's mapping; nothing when it cannot be opened, is not a regular file or cannot be
    // mapped (the reason is left in errno).
    static std::optional<MappedFile> open(const std::filesystem::path& path,
                                          Populate populate = Populate::yes);
    // The first `size` bytes of the regular file open as `fd` (which may be closed afterwards).
    static std::optional<MappedFile> map(int fd, std::size_t size, Populate populate = Populate::yes);

    MappedFile(MappedFile&& other) noexcept;
    MappedFile& operator=(MappedFile&& other) noexcept;
    MappedFile(const MappedFile&) = delete;
    MappedFile& operator=(const MappedFile&) = delete;
    ~MappedFile();

    std::span<const std::uint8_t> bytes() const noexcept { return {data_, size_}; }
    std::string_view text() const noexcept { return {reinterpret_cast<const char*>(data_), size_}; }

  private:
    MappedFile(const std::uint8_t* data, std::size_t size) noexcept : data_(data), size_(size) {}
    const std::uint8_t* data_ = nullptr;
    std::size_t size_ = 0;
};

}  // namespace cv
