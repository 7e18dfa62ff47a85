// The watch of folders against the real system: what is done in a temporary folder after it was
// added, and whether the watch reports it.
#include "cv-commands/system/folder_watch.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <functional>
#include <string>

#include "cv-core/unique_fd.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

namespace fs = std::filesystem;

// What a walk of spec files looks at: folders and *.toml files, no name that begins with a dot.
bool walked(std::string_view name, bool folder) {
    return !name.starts_with('.') && (folder || name.ends_with(".toml"));
}

TEST(FolderWatch, ReportsWhatTheWalkLooksAtInTheFoldersAdded) {
    struct Case {
        const char* name;
        std::function<void(const fs::path&)> act;
        bool quiet;
    };
    const auto write = [](const fs::path& p, const char* text) {
        fs::create_directories(p.parent_path());
        std::ofstream(p) << text;
    };
    const Case cases[] = {
        {"nothing", [](const fs::path&) {}, true},
        {"read", [](const fs::path& d) { (void)testing::read_whole_file(d / "a.toml"); }, true},
        {"written", [&](const fs::path& d) { write(d / "a.toml", "a = 2\n"); }, false},
        {"made", [&](const fs::path& d) { write(d / "b.toml", "b = 1\n"); }, false},
        {"removed", [](const fs::path& d) { fs::remove(d / "a.toml"); }, false},
        {"renamed away", [](const fs::path& d) { fs::rename(d / "a.toml", d / ".a.toml.bak"); }, false},
        {"mode", [](const fs::path& d) { fs::permissions(d / "a.toml", fs::perms::owner_read); }, false},
        {"folder made", [](const fs::path& d) { fs::create_directory(d / "sub"); }, false},
        {"dot file", [&](const fs::path& d) { write(d / ".a.toml.swp", "x"); }, true},
        {"other file", [&](const fs::path& d) { write(d / "notes.txt", "x"); }, true},
        {"below a folder not added", [&](const fs::path& d) { write(d / "deep/c.toml", "c = 1\n"); }, true},
        {"folder moved", [](const fs::path& d) { fs::rename(d, d.parent_path() / "moved"); }, false},
        {"folder removed", [](const fs::path& d) { fs::remove_all(d); }, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const testing::TempHome home;
        const fs::path dir = home.path() / "layers";
        home.write_file("layers/a.toml", "a = 1\n");
        home.write_file("layers/deep/keep", "");
        const core::UniqueFd fd(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
        ASSERT_TRUE(fd.valid());
        FolderWatch watch;
        watch.add(fd.get());
        watch.add(home.path() / "missing");  // a folder not there is no failure
        ASSERT_TRUE(watch.sure());
        c.act(dir);
        EXPECT_EQ(watch.quiet(walked), c.quiet);
        // A change seen once leaves the watch unsure for good.
        EXPECT_EQ(watch.quiet(walked), c.quiet);
    }
}

TEST(FolderWatch, ByPathALinkAtTheEndIsNotFollowed) {
    const testing::TempHome home;
    home.write_file("real/a.toml", "a = 1\n");
    fs::create_directory_symlink(home.path() / "real", home.path() / "link");
    FolderWatch watch;
    watch.add(home.path() / "link");
    EXPECT_TRUE(watch.sure());
    // Nothing watches the folder the link leads to.
    home.write_file("real/a.toml", "a = 2\n");
    EXPECT_TRUE(watch.quiet(walked));
}

}  // namespace
}  // namespace cv::commands
