/*
 * Exercises write_private_file on real files, each test in its own temporary home, and checks the
 * bytes and permission bits left on disk. The tests also watch the companion path, the target's
 * name plus ".tmp": it must be gone after a successful write and keep the new bytes after a failed
 * rename. The umask is shared by the whole process, so the test that changes it does so through a
 * scope object that puts it back.
 */
#include "corvalctl/private_file.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include "cv-core/error.hpp"
#include "testing/temp_home.hpp"

namespace fs = std::filesystem;
using cv::shell::write_private_file;
using cv::testing::read_whole_file;
using cv::testing::TempHome;

namespace {

mode_t mode_of(const fs::path& p) {
    // lstat looks at a link itself, so a link left at the path would not pass with its target's
    // mode.
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_mode & 07777;
}

// Sets the process umask for one scope.
struct UmaskScope {
    mode_t old;
    explicit UmaskScope(mode_t m) : old(::umask(m)) {}
    ~UmaskScope() { ::umask(old); }
};

}  // namespace

TEST(PrivateFile, ModeIsExactWhateverTheUmask) {
    struct Case {
        std::uint32_t mode;
        mode_t umask;
    };
    // A mode given at creation alone would not pass: 0640 under umask 077 gives 0600, and 0600
    // under 0777 gives 0.
    for (Case c : {Case{0600, 0}, Case{0600, 022}, Case{0640, 077}, Case{0640, 0}, Case{0600, 0777}}) {
        TempHome dir;
        // Declared after the home, so the folder is made under the normal umask, which is back
        // before the folder is removed.
        UmaskScope scope(c.umask);
        const fs::path target = dir.path() / "config.toml";
        write_private_file(target, "token = \"crv_x\"\n", c.mode);
        EXPECT_EQ(mode_of(target), c.mode) << std::oct << c.mode << " under umask " << c.umask;
        EXPECT_EQ(read_whole_file(target), "token = \"crv_x\"\n");
        EXPECT_FALSE(fs::exists(dir.path() / "config.toml.tmp"));
    }
}

TEST(PrivateFile, CreatesMissingDirectoriesAndWritesBytesUnchanged) {
    TempHome dir;
    const fs::path target = dir.path() / "a" / "b" / "c" / "key.pem";
    // The explicit length keeps the leading NUL, where a plain C string would end.
    const std::string bytes("\0binary\r\n\xff", 10);
    write_private_file(target, bytes, 0600);
    EXPECT_EQ(read_whole_file(target), bytes);

    write_private_file(target, "", 0600);
    EXPECT_EQ(fs::file_size(target), 0u);
}

TEST(PrivateFile, ReplacesATargetAndItsLooserMode) {
    TempHome dir;
    const fs::path target = dir.write_file("config.toml", "old");
    fs::permissions(target, fs::perms(0644));
    write_private_file(target, "new", 0600);
    EXPECT_EQ(read_whole_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
}

TEST(PrivateFile, StaleCompanionDoesNotStopTheWrite) {
    TempHome dir;
    const fs::path stale = dir.write_file("config.toml.tmp", "left over from a crash");
    // Read-only, so opening the leftover for writing would fail for an ordinary user.
    fs::permissions(stale, fs::perms(0444));
    write_private_file(dir.path() / "config.toml", "fresh", 0600);
    EXPECT_EQ(read_whole_file(dir.path() / "config.toml"), "fresh");
    EXPECT_FALSE(fs::exists(stale));
}

TEST(PrivateFile, CompanionLinkIsNeverFollowed) {
    TempHome dir;
    const fs::path victim = dir.write_file("victim", "precious");
    fs::create_symlink(victim, dir.path() / "config.toml.tmp");
    write_private_file(dir.path() / "config.toml", "secret", 0600);
    EXPECT_EQ(read_whole_file(victim), "precious");
    EXPECT_EQ(read_whole_file(dir.path() / "config.toml"), "secret");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "config.toml"));
}

TEST(PrivateFile, FailedRenameLeavesTargetAndAProtectedCompanion) {
    TempHome dir;
    const fs::path target = dir.path() / "config.toml";
    // A file cannot be renamed over a directory, which forces the failure at the last step.
    fs::create_directories(target / "inside");
    try {
        write_private_file(target, "new bytes", 0600);
        FAIL() << "a rename over a directory must fail";
    } catch (const cv::Error& e) {
        EXPECT_EQ(e.full_text(), cv::errno_text(EISDIR));
    }
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    const fs::path companion = dir.path() / "config.toml.tmp";
    EXPECT_EQ(read_whole_file(companion), "new bytes");
    EXPECT_EQ(mode_of(companion), 0600u);
}

TEST(PrivateFile, UncreatableParentIsAnError) {
    TempHome dir;
    // A regular file stands where the parent folder would have to be.
    dir.write_file("file", "x");
    EXPECT_THROW(write_private_file(dir.path() / "file" / "config.toml", "y", 0600), cv::Error);
}
