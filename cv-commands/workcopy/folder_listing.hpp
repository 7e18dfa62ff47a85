// Listings of folders, read straight from the kernel's records of their entries: "." and ".." are
// left out, links are reported as links and never followed, and an entry whose type the file system
// does not give is looked at by its name. A listing that cannot be read fails as a whole, naming the
// folder; none gives a part.
#pragma once

#include <cstdint>
#include <filesystem>
#include <string>
#include <string_view>
#include <vector>

namespace cv::commands {

// One entry of a directory listing.
struct DirEntry {
    std::string name;
    enum class Type { file, dir, link, other } type = Type::other;
    bool operator==(const DirEntry&) const = default;
};

// The entries of a directory without "." and "..", links reported as links (not followed).
// Throws "{dir}: {os message}" when it cannot be listed.
std::vector<DirEntry> list_directory(const std::filesystem::path& dir);

// The entries of an open directory into `out`; takes ownership of `fd`. Returns false, errno set,
// when it cannot be read.
bool list_fd(int fd, std::vector<DirEntry>& out);

// A folder's entries with their names in one buffer, so that listing a large tree makes no string
// per name; one listing is reused folder after folder.
class FolderListing {
  public:
    struct Entry {
        std::uint32_t at = 0;    // where its name starts in the buffer
        std::uint32_t size = 0;  // the name's length
        DirEntry::Type type = DirEntry::Type::other;
    };
    const std::vector<Entry>& entries() const { return entries_; }
    std::string_view name(const Entry& e) const { return {names_.data() + e.at, e.size}; }
    // The name NUL-terminated, for the system calls.
    const char* c_name(const Entry& e) const { return names_.data() + e.at; }

    void clear() {
        names_.clear();
        entries_.clear();
    }
    void add(std::string_view name, DirEntry::Type type);
    // Puts the entries in the order of their names' bytes.
    void sort_by_name();

  private:
    std::string names_;  // each name followed by a NUL
    std::vector<Entry> entries_;
};

// The entries of the open folder `dir_fd` as `list_directory` gives them, into `out` (emptied
// first). The folder is read through `dir_fd` itself, from where its reading stands (the start, for a
// folder just opened), and left at its end; the descriptor stays open. Throws "{shown}: {os message}".
void list_open_folder(int dir_fd, const std::string& shown, FolderListing& out);

}  // namespace cv::commands
