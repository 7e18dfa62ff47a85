// Folder listings read straight from the kernel's records, and the path table of the comparison.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include "cv-commands/workcopy/folder_listing.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/path_index.hpp"
#include "cv-core/unique_fd.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

namespace fs = std::filesystem;
using cv::testing::TempHome;

using Listed = std::map<std::string, DirEntry::Type>;

// A duplicate name makes emplace return false, so an entry listed twice fails here instead of
// vanishing into the map. The map also makes the comparison independent of the order in which the
// kernel returns records.
Listed listed(const std::vector<DirEntry>& entries) {
    Listed out;
    for (const DirEntry& e : entries) EXPECT_TRUE(out.emplace(e.name, e.type).second) << e.name;
    return out;
}

TEST(FolderListings, EveryEntryOnceWithItsTypePastOneBufferOfRecords) {
    TempHome home;
    const fs::path dir = home.path() / "many";
    fs::create_directories(dir);
    Listed want;
    // Long names: the records of 3,000 of them take several reads of the kernel's listing.
    for (int i = 0; i < 3000; ++i) {
        const std::string name = fmt::format("layer-with-a-long-name-{:05}.toml", i);
        home.write_file(fs::relative(dir / name, home.path()), "x");
        want[name] = DirEntry::Type::file;
    }
    fs::create_directory(dir / "sub");
    want["sub"] = DirEntry::Type::dir;
    // The target is relative and names a folder, so expecting a link here shows that the listing
    // reports the link itself and does not follow it to "sub".
    fs::create_symlink("sub", dir / "link");
    want["link"] = DirEntry::Type::link;
    ASSERT_EQ(::mkfifo((dir / "fifo").c_str(), 0600), 0);
    want["fifo"] = DirEntry::Type::other;

    EXPECT_EQ(listed(list_directory(dir)), want);

    const core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
    ASSERT_TRUE(fd.valid());
    FolderListing listing;
    // Seeds the listing with a stale entry: list_open_folder has to replace what the listing
    // holds, and appending would break both the size and the map check below.
    listing.add("left over from another folder", DirEntry::Type::dir);
    list_open_folder(fd.get(), dir.string(), listing);
    Listed got;
    for (const FolderListing::Entry& e : listing.entries()) {
        // The C string has to end exactly where the name does; a missing terminator would run on
        // into whatever bytes follow.
        EXPECT_EQ(std::string(listing.c_name(e)), listing.name(e));
        got.emplace(listing.name(e), e.type);
    }
    // The emplace above silently drops a repeated name, so the count is checked too: 3,000 files
    // plus the folder, the link and the fifo make 3,003.
    EXPECT_EQ(listing.entries().size(), want.size());
    EXPECT_EQ(got, want);
    // The descriptor stays usable for the look-ups below the folder.
    struct stat st {};
    EXPECT_EQ(::fstatat(fd.get(), "sub", &st, AT_SYMLINK_NOFOLLOW), 0);

    // A folder that cannot be read names itself.
    const core::UniqueFd file(::open((dir / "layer-with-a-long-name-00000.toml").c_str(), O_RDONLY));
    // Opened without O_DIRECTORY, the file gives a valid descriptor, so the error has to come from
    // the listing. It carries the path passed for display, not the real one.
    try {
        list_open_folder(file.get(), "shown/path", listing);
        ADD_FAILURE() << "a file listed as a folder";
    } catch (const std::exception& e) {
        EXPECT_EQ(std::string(e.what()), "shown/path: Not a directory");
    }
}

TEST(PathIndexes, FindsEachPathAtItsPlaceAndRefusesOneTwice) {
    std::vector<std::string> paths;
    // The number alone makes each path unique, while long prefixes are shared: 8 gives
    // "layers/team-01/layer-00008.toml".
    for (int i = 0; i < 2000; ++i)
        paths.push_back(fmt::format("layers/team-{:02}/layer-{:05}.toml", i % 7, i));
    paths.push_back("a.toml");
    // The empty path is a key like any other, found at place 2001.
    paths.push_back("");
    // Sized for far fewer: it grows as paths come.
    PathIndex index(10);
    for (std::size_t i = 0; i < paths.size(); ++i)
        ASSERT_TRUE(index.insert(paths[i], static_cast<std::uint32_t>(i)));
    for (std::size_t i = 0; i < paths.size(); ++i) EXPECT_EQ(index.find(paths[i]), i) << paths[i];
    EXPECT_FALSE(index.insert(paths[5], 99));
    // The refused insert must leave the first place, 5, and not overwrite it with 99.
    EXPECT_EQ(index.find(paths[5]), 5u);
    // Near misses: a path of the same length as a stored one, then a stored path cut by one byte
    // and one longer by a byte.
    for (const char* missing :
         {"b.toml", "layers/team-00/layer-00000.tom", "layers/team-00/layer-00000.toml/"})
        EXPECT_EQ(index.find(missing), PathIndex::npos) << missing;
}

// Folder by folder, a folder's files before its folders, each by its name's bytes.
TEST(PathIndexes, WalkOrderPutsAFoldersFilesBeforeItsFolders) {
    // Plain string order would fail here: '-' and '.' sort before '/', yet "a/b/c.toml" comes
    // before "a-b/y.toml" because the folder name "a" is a prefix of "a-b". The last entry needs
    // bytes compared as unsigned, or 0xc3 would sort first.
    const std::vector<std::string_view> in_order = {
        "b.toml",         "z.toml",           "a/x.toml",           "a/b/c.toml",
        "a-b/y.toml",     "a.b/y.toml",       "ab/a/a.toml",        "ab/a/b/a.toml",
        "ab/b/a.toml",    "ab/b/a.toml.toml", "ab/b/\xc3\xa9.toml", "ab/b/a/a.toml",
        "\xc3\xa9/a.toml"};
    for (std::size_t i = 0; i < in_order.size(); ++i) {
        EXPECT_FALSE(walk_order_before(in_order[i], in_order[i])) << in_order[i];
        // Checks each pair both ways, not just neighbours, as a sort needs a consistent strict
        // order: 13 paths give 78 pairs.
        for (std::size_t j = i + 1; j < in_order.size(); ++j) {
            EXPECT_TRUE(walk_order_before(in_order[i], in_order[j]))
                << in_order[i] << " before " << in_order[j];
            EXPECT_FALSE(walk_order_before(in_order[j], in_order[i]))
                << in_order[j] << " after " << in_order[i];
        }
    }
}

}  // namespace
}  // namespace cv::commands
