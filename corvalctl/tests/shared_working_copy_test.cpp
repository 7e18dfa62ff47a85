// A working copy where other people work too, run as a user (not root, whose rights would hide what
// a user may not do): a team's folder with the setgid bit and its default ACLs, another user's file
// in a shared folder with the sticky bit, a folder left to root, the usual limit of open files, and a
// working copy whose files root's first pull left root's.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvalctl/tests/as_other_user.hpp"
#include "corvalctl/tests/program.hpp"
#include "corvalctl/tests/take_back_advice.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-core/text.hpp"
#include "testing/tree_checks.hpp"
#include "testing/umask_scope.hpp"

namespace cv::e2e::shared_working_copy_test {
namespace {

namespace fs = std::filesystem;
using cv::commands::user_command_name;
using cv::commands::user_display_name;
using cv::testing::CliResult;

constexpr uid_t kUser = 65534;    // whose working copy it is
constexpr uid_t kOther = 65533;   // another member of the team
constexpr gid_t kTeam = 65532;    // the team's group: neither user's own
constexpr gid_t kGroup2 = 65531;  // a group a folder's default ACL lets write

const SpecFiles kR7 = {
    {"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
// b and r changed, s and layers/sub/n new.
const SpecFiles kR8 = {{"layers/a.toml", "a = 7\n"},
                       {"layers/b.toml", "b = 8\n"},
                       {"layers/sub/n.toml", "n = 8\n"},
                       {"routes/r.toml", "r = 8\n"},
                       {"routes/s.toml", "s = 8\n"}};

class SharedWorkingCopy : public WorkingCopyRuns {
  protected:
    void SetUp() override {
        if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to act as other users";
        ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    }

    // The options of `args` in the working copy as the user (as root for sudo when `sudo`), in the
    // team's group too, with `fault` done when given.
    cv::testing::CliOptions user_options(std::vector<std::string> args, const std::optional<Fault>& fault,
                                         bool sudo) {
        cv::testing::CliOptions o = options(std::move(args));
        if (sudo) {
            o.env["SUDO_UID"] = std::to_string(kUser);
        } else {
            o.run_as = std::pair{kUser, static_cast<gid_t>(kUser)};
            o.groups = {kTeam};
        }
        if (fault) o = with_fault(std::move(o), wc, *fault);
        return o;
    }

    // `args` as `user_options` gives them, with `wrap` (a shell line ending in `exec "$@"`) before the
    // program.
    CliResult as_user(std::vector<std::string> args, const std::optional<Fault>& fault = std::nullopt,
                      bool sudo = false, const std::string& wrap = "") {
        cv::testing::CliOptions o = user_options(std::move(args), fault, sudo);
        if (wrap.empty()) return cv::testing::run_cli(kProgram, std::move(o));
        const fs::path program =
            o.run_as ? cv::testing::program_for_other_users(kProgram) : fs::path(kProgram);
        o.args.insert(o.args.begin(), {"-c", wrap, "sh", program.native()});
        return cv::testing::run_cli("/bin/sh", std::move(o));
    }

    // Revision `n` of `files` served and pulled as the user.
    void pull_as_user(std::int64_t n, const SpecFiles& files) {
        serve(n, files);
        const CliResult r = as_user({"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The working copy in a folder of root's open to the team `group` (root:team 2775, or 3775 with
    // the sticky bit), named `name`.
    void team_folder(mode_t mode, gid_t group = kTeam, const std::string& name = "team") {
        wc = home.path() / name;
        fs::create_directories(wc);
        ASSERT_EQ(::chown(wc.c_str(), 0, group), 0);
        ASSERT_EQ(::chmod(wc.c_str(), mode), 0);
    }

    // The working files and folders (not the state folder) that are not in `group`, or not open to
    // it to write.
    std::vector<std::string> not_the_teams(gid_t group) const {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(wc); it != fs::recursive_directory_iterator(); ++it) {
            if (it->path().filename() == ".corvalith") {
                it.disable_recursion_pending();
                continue;
            }
            struct stat st {};
            if (::lstat(it->path().c_str(), &st) != 0) continue;
            const bool dir = S_ISDIR(st.st_mode);
            if (st.st_gid != group || (st.st_mode & S_IWGRP) == 0 || (dir && (st.st_mode & S_ISGID) == 0))
                out.push_back(fmt::format("{} ({:o}, group {})", fs::relative(it->path(), wc).native(),
                                          st.st_mode & 07777, st.st_gid));
        }
        return out;
    }
};

// The kernel's form of an ACL: version 2, then (tag, permissions, id) entries.
std::string acl_bytes(std::initializer_list<std::array<std::uint32_t, 3>> entries) {
    std::string out(4, '\0');
    const std::uint32_t version = 2;
    std::memcpy(out.data(), &version, 4);
    for (const auto& [tag, perm, id] : entries) {
        char e[8];
        const auto t = static_cast<std::uint16_t>(tag);
        const auto p = static_cast<std::uint16_t>(perm);
        std::memcpy(e, &t, 2);
        std::memcpy(e + 2, &p, 2);
        std::memcpy(e + 4, &id, 4);
        out.append(e, 8);
    }
    return out;
}

// The access ACL of `path` and its permissions, as one text to compare.
std::string access_of(const fs::path& path) {
    std::string acl(256, '\0');
    const ssize_t n = ::getxattr(path.c_str(), "system.posix_acl_access", acl.data(), acl.size());
    acl.resize(n > 0 ? static_cast<std::size_t>(n) : 0);
    struct stat st {};
    ::lstat(path.c_str(), &st);
    std::string hex;
    for (const unsigned char c : acl) hex += fmt::format("{:02x}", c);
    return fmt::format("mode {:o}, group {}, acl [{}]", st.st_mode & 07777, st.st_gid, hex);
}

// A pull, a rebase, a restore and an import in a team's folder under umask 002 leave every working
// file and folder in the team's group and open to it to write, as a file a member makes there is;
// a folder with a default ACL of its own gives each new file placed in it the ACL a file made there
// gets, while a file replaced there keeps what it had.
TEST_F(SharedWorkingCopy, PlacedFilesTakeWhatTheirFolderGives) {
    const cv::testing::UmaskScope umask(002);
    team_folder(02775);
    pull_as_user(7, kR7);
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});

    // routes/ lets a second group write, by its default ACL, as `setfacl -d -m g:G2:rwx routes` does.
    const std::string default_acl = acl_bytes({{0x01, 7, 0xffffffff},
                                               {0x04, 5, 0xffffffff},
                                               {0x08, 7, kGroup2},
                                               {0x10, 7, 0xffffffff},
                                               {0x20, 5, 0xffffffff}});
    ASSERT_EQ(::setxattr((wc / "routes").c_str(), "system.posix_acl_default", default_acl.data(),
                         default_acl.size(), 0),
              0)
        << std::strerror(errno);
    // What `touch` as the user gives a new file there.
    const fs::path touched = wc / "routes/touched";
    ASSERT_EQ(file_as(kUser, kTeam, touched, ""), 0);
    const std::string made_there = access_of(touched);
    fs::remove(touched);
    ASSERT_NE(made_there.find("acl [02"), std::string::npos) << made_there;
    // r.toml, made before the folder had a default ACL, has none.
    const std::string r_had = access_of(wc / "routes/r.toml");
    ASSERT_EQ(r_had, fmt::format("mode 664, group {}, acl []", kTeam));

    pull_as_user(8, kR8);
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});
    EXPECT_EQ(access_of(wc / "routes/s.toml"), made_there);  // a new file
    EXPECT_EQ(access_of(wc / "routes/r.toml"), r_had);       // a replaced one

    edit({{"layers/a.toml", "a = 'mine'\n"}});
    serve(9, {{"layers/a.toml", "a = 7\n"},
              {"layers/b.toml", "b = 9\n"},
              {"routes/r.toml", "r = 9\n"},
              {"routes/t/u.toml", "u = 9\n"}});
    CliResult r = as_user({"rebase"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});
    EXPECT_EQ(access_of(wc / "routes/r.toml"), r_had);
    EXPECT_EQ(access_of(wc / "routes/t/u.toml"), made_there);

    serve_file(5, "layers/b.toml", "b = 5\n");
    serve_file(5, "routes/r.toml", "r = 5\n");
    r = as_user({"restore", "--revision", "5", "layers/b.toml", "routes/r.toml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});
    EXPECT_EQ(access_of(wc / "routes/r.toml"), r_had);

    const fs::path input = home.write_file("in/vector.toml",
                                           "[sources.in]\ntype = \"file\"\ninclude = [\"/var/log/*.log\"]\n"
                                           "[sinks.out]\ntype = \"console\"\ninputs = [\"in\"]\n"
                                           "encoding.codec = \"json\"\n");
    ASSERT_EQ(::chmod(input.parent_path().c_str(), 0755), 0);
    r = as_user({"import", "vector", input.native(), "--prefix", "routes/imported/"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(fs::exists(wc / "routes/imported/vector.toml"));
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});
    EXPECT_EQ(access_of(wc / "routes/imported/vector.toml"), made_there);
}

// What the user's own `touch` gives a new file in `dir`, and their `mkdir` a new folder there.
std::string made_as_user(const fs::path& dir) {
    const fs::path probe = dir / ".touched";
    EXPECT_EQ(file_as(kUser, kUser, probe, ""), 0) << probe;
    std::string out = access_of(probe);
    fs::remove(probe);
    return out;
}
std::string folder_made_as_user(const fs::path& dir) {
    const fs::path probe = dir / ".made";
    EXPECT_EQ(as_other_user(kUser, kUser, [&] { return ::mkdir(probe.c_str(), 0777) == 0 ? 0 : errno; }), 0);
    std::string out = access_of(probe);
    fs::remove(probe);
    return out;
}

// The default ACL `setfacl -d -m g:{group}:rwx` gives a folder of 755 that has none.
void give_default_acl(const fs::path& dir, gid_t group) {
    const std::string acl = acl_bytes({{0x01, 7, 0xffffffff},
                                       {0x04, 5, 0xffffffff},
                                       {0x08, 7, group},
                                       {0x10, 7, 0xffffffff},
                                       {0x20, 5, 0xffffffff}});
    ASSERT_EQ(::setxattr(dir.c_str(), "system.posix_acl_default", acl.data(), acl.size(), 0), 0)
        << dir << ": " << std::strerror(errno);
}

// A default ACL naming the team given to every folder after the first pull, under umask 022: a pull
// leaves each file it replaces as it was (no ACL, 644), and gives each file and folder it makes what
// the user's own `touch` and `mkdir` give there. The same where the file system takes no links (the
// texts are then made in the run folder and given it).
TEST_F(SharedWorkingCopy, UnderADefaultAclReplacedFilesKeepWhatTheyHad) {
    const cv::testing::UmaskScope umask(022);
    for (const bool links : {true, false}) {
        SCOPED_TRACE(links ? "links" : "no links");
        if (!links && !fault_shim_unavailable().empty()) continue;
        fs::remove_all(wc);
        fs::create_directories(wc);
        cv::testing::chown_tree(wc, kUser);
        pull_as_user(7, kR7);
        const std::string had = fmt::format("mode 644, group {}, acl []", kUser);
        ASSERT_EQ(access_of(wc / "layers/b.toml"), had);
        for (const fs::path& dir : {wc, wc / "layers", wc / "routes"}) give_default_acl(dir, kTeam);
        const std::string touched = made_as_user(wc / "routes");
        ASSERT_NE(touched.find("mode 664"), std::string::npos) << touched;  // the ACL's mask is rw-
        const std::string folder_made = folder_made_as_user(wc / "layers");

        serve(8, kR8);
        cv::testing::CliOptions o = user_options({"spec", "pull"}, std::nullopt, false);
        if (!links) {
            o = with_fault(std::move(o), wc, Fault{});
            o.env["CV_FAULT_NO_RENAME_FLAGS"] = "1,links";
        }
        const CliResult r = cv::testing::run_cli(kProgram, std::move(o));
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(access_of(wc / "layers/b.toml"), had);
        EXPECT_EQ(access_of(wc / "routes/r.toml"), had);
        EXPECT_EQ(access_of(wc / "routes/s.toml"), touched);
        EXPECT_EQ(access_of(wc / "layers/sub"), folder_made);
        EXPECT_EQ(access_of(wc / "layers/sub/n.toml"), touched);
    }
}

// In a team's folder (root:team 2775, umask 002) whose folders give the team their files by default
// ACL, a file the user closed to the team (given their own group, 640) and one whose ACL names one
// member alone stay as they were when a pull replaces them: the team may not read them afterwards.
TEST_F(SharedWorkingCopy, AFileClosedToTheTeamStaysClosedWhenReplaced) {
    const cv::testing::UmaskScope umask(002);
    team_folder(02775);
    pull_as_user(7, kR7);
    give_default_acl(wc / "routes", kTeam);
    // `chgrp USER layers/b.toml; chmod 640 layers/b.toml`.
    const fs::path b = wc / "layers/b.toml";
    ASSERT_EQ(::chown(b.c_str(), kUser, kUser), 0);
    ASSERT_EQ(::chmod(b.c_str(), 0640), 0);
    // routes/r.toml readable by the other member alone, besides the user.
    const std::string acl = acl_bytes({{0x01, 6, 0xffffffff},
                                       {0x02, 4, kOther},
                                       {0x04, 0, 0xffffffff},
                                       {0x10, 4, 0xffffffff},
                                       {0x20, 0, 0xffffffff}});
    const fs::path r = wc / "routes/r.toml";
    ASSERT_EQ(::setxattr(r.c_str(), "system.posix_acl_access", acl.data(), acl.size(), 0), 0)
        << std::strerror(errno);
    const std::string b_had = access_of(b);
    const std::string r_had = access_of(r);
    ASSERT_EQ(b_had, fmt::format("mode 640, group {}, acl []", kUser));

    pull_as_user(8, kR8);
    EXPECT_EQ(cv::testing::read_whole_file(b), "b = 8\n");
    EXPECT_EQ(access_of(b), b_had);
    EXPECT_EQ(access_of(r), r_had);
}

// Root's pull over a file a member of the team gave the set-user-ID and set-group-ID bits (his own copy,
// mode 6775): root's copy keeps the file's other permissions and its group, never those bits, which
// would make it run as root; the kernel drops them from a file on any write but root's.
TEST_F(SharedWorkingCopy, RootsCopyOfAMembersSetuidFileHasNoSetuidBits) {
    team_folder(02775);
    pull(7, kR7);
    const fs::path b = wc / "layers/b.toml";
    fs::remove(b);
    home.write_file(fs::relative(b, home.path()), "b = 7\n");
    ASSERT_EQ(::chown(b.c_str(), kOther, kTeam), 0);
    ASSERT_EQ(::chmod(b.c_str(), 06775), 0);
    pull(8, kR8);
    EXPECT_EQ(cv::testing::read_whole_file(b), "b = 8\n");
    EXPECT_EQ(access_of(b), fmt::format("mode 775, group {}, acl []", kTeam));
}

// A folder with the setgid bit of a group the user is not in (a service's drop folder, root:G 2777):
// each file and folder a pull makes there takes the folder's group, as the user's own `touch` and
// `mkdir` give, and a file it replaces keeps it.
TEST_F(SharedWorkingCopy, ASetgidFolderOfAGroupTheUserIsNotIn) {
    const cv::testing::UmaskScope umask(022);
    team_folder(02777, kGroup2, "drop");
    const std::string touched = made_as_user(wc);
    ASSERT_EQ(touched, fmt::format("mode 644, group {}, acl []", kGroup2));
    const std::string folder_made = folder_made_as_user(wc);

    pull_as_user(7, kR7);
    EXPECT_EQ(access_of(wc / "layers"), folder_made);
    EXPECT_EQ(access_of(wc / "layers/b.toml"), touched);
    pull_as_user(8, kR8);
    EXPECT_EQ(access_of(wc / "layers/b.toml"), touched);
    EXPECT_EQ(access_of(wc / "routes/s.toml"), touched);
    EXPECT_EQ(access_of(wc / "layers/sub"), folder_made);
    EXPECT_EQ(access_of(wc / "layers/sub/n.toml"), touched);
}

// Sets or clears the attribute `flag` (FS_IMMUTABLE_FL, FS_APPEND_FL) of `path`, as `chattr` does;
// the error number, or 0.
int set_attribute(const fs::path& path, int flag, bool on) {
    const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    if (fd < 0) return errno;
    int flags = 0;
    int err = 0;
    if (::ioctl(fd, FS_IOC_GETFLAGS, &flags) != 0) {
        err = errno;
    } else {
        flags = on ? flags | flag : flags & ~flag;
        if (::ioctl(fd, FS_IOC_SETFLAGS, &flags) != 0) err = errno;
    }
    ::close(fd);
    return err;
}

// An attribute set on a path for as long as it lives (the temporary folder must be removable).
struct Attribute {
    fs::path path;
    int flag;
    explicit Attribute(fs::path p, int f) : path(std::move(p)), flag(f) {
        error = set_attribute(path, flag, true);
    }
    ~Attribute() { set_attribute(path, flag, false); }
    Attribute(const Attribute&) = delete;
    Attribute& operator=(const Attribute&) = delete;
    int error = 0;
};

// A working copy of the user's where `chattr` works: in the temporary folder, or on a tmpfs mounted at
// it where that takes no attributes. The reason it cannot be had, or nothing.
class PinnedFiles : public SharedWorkingCopy {
  protected:
    void TearDown() override {
        if (mounted) ::umount2(wc.c_str(), MNT_DETACH);
    }
    std::string attributes_unavailable() {
        fs::create_directories(wc);
        const fs::path probe = home.write_file("wc/.probe", "");
        int err = Attribute(probe, FS_IMMUTABLE_FL).error;
        fs::remove(probe);
        if (err != 0 && err != EPERM) {
            if (::mount("tmpfs", wc.c_str(), "tmpfs", 0, "size=4m,mode=0755") != 0)
                return std::string("chattr: ") + std::strerror(err);
            mounted = true;
            home.write_file("wc/.probe", "");
            err = Attribute(probe, FS_IMMUTABLE_FL).error;
            fs::remove(probe);
        }
        if (err != 0) return std::string("chattr +i here: ") + std::strerror(err);
        cv::testing::chown_tree(wc, kUser);
        return {};
    }
    bool mounted = false;
};

// A file of the user's own that no one may replace or remove (`chattr +i`, `chattr +a`), or in a
// folder that keeps what it holds, is found before a pull is committed: the pull is refused naming
// it, and nothing is changed.
TEST_F(PinnedFiles, AFileNoOneMayReplaceIsRefusedBeforeTheCommit) {
    if (const std::string why = attributes_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const SpecFiles r8 = {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 8\n"}};  // r.toml gone
    struct Case {
        std::string path;
        int flag;
        std::string why;
    };
    const std::vector<Case> cases = {
        {"layers/b.toml", FS_IMMUTABLE_FL, "is immutable (`chattr +i`), so corvalctl may not replace it"},
        {"layers/b.toml", FS_APPEND_FL, "is append-only (`chattr +a`), so corvalctl may not replace it"},
        {"routes/r.toml", FS_IMMUTABLE_FL, "is immutable (`chattr +i`), so corvalctl may not remove it"},
        {"layers", FS_APPEND_FL,
         "is append-only (`chattr +a`), so corvalctl may not replace or remove files in it"},
        {"layers", FS_IMMUTABLE_FL,
         "is immutable (`chattr +i`), so corvalctl may not make or remove files in it"},
    };
    const cv::testing::TreeView view{.left_out = {".corvalith/lock", ".corvalith/stat-cache"}};
    pull_as_user(7, kR7);
    serve(8, r8);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " " + c.why);
        const auto before = cv::testing::list_tree(wc, view);
        const Attribute pinned(wc / c.path, c.flag);
        ASSERT_EQ(pinned.error, 0) << std::strerror(pinned.error);
        const CliResult r = as_user({"spec", "pull"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: " + (wc / c.path).native() + " " + c.why +
                             "; `corvalctl spec pull` changed nothing\n");
        EXPECT_EQ(cv::testing::list_tree(wc, view), before);
    }
    // Cleared, the pull goes through.
    const CliResult r = as_user({"spec", "pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(cv::testing::list_tree(wc / "layers", {}),
              (std::map<std::string, std::string>{{"a.toml", "a = 7\n"}, {"b.toml", "b = 8\n"}}));
}

// A file of the user's made immutable after the look, before the pull placed it: the pull goes on
// around it and names it as the user's own.
TEST_F(PinnedFiles, AFilePinnedAfterTheLookIsNamedAsTheUsersOwn) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = attributes_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull_as_user(7, kR7);
    serve(8, kR8);
    const fs::path pause = home.path() / "paused";
    cv::testing::CliOptions o = user_options(
        {"spec", "pull"}, Fault{.pause = pause, .pause_calls = "renameat", .pause_name = "b.toml"}, false);
    ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);  // the pause file is made as the user
    cv::testing::CliProcess run(kProgram, std::move(o));
    ASSERT_TRUE(reached_pause(run, pause));
    ASSERT_TRUE(fs::exists(wc / ".corvalith/journal"));
    const Attribute pinned(wc / "layers/b.toml", FS_IMMUTABLE_FL);
    ASSERT_EQ(pinned.error, 0) << std::strerror(pinned.error);
    fs::remove(pause);
    const CliResult r = run.finish();
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "note: layers/b.toml: a file of yours stands there, which corvalctl may not replace; the new "
              "text is not written there (`status` shows the file as changed)\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml"), "b = 7\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "routes/s.toml"), "s = 8\n");
}

// A working copy whose root is a team's folder with the sticky bit (root:team 3775), where another
// member may make files but the user may not move theirs. The team's group is the user's own, which
// the other member is given too: root acting for the user takes the groups the user database gives.
class StickyTeamFolder : public SharedWorkingCopy {
  protected:
    static constexpr gid_t kTeamHere = kUser;

    const SpecFiles r7 = {{"l1.toml", "l = 1\n"}, {"l2.toml", "l = 2\n"}, {"layers/a.toml", "a = 7\n"}};
    const SpecFiles r8 = {{"l1.toml", "l = 10\n"}, {"l5.toml", "l = 5\n"}, {"layers/a.toml", "a = 8\n"}};

    // Where the other member's file is made: the team's folder itself, or `vol`, a volume open to all
    // (a 1777 tmpfs) mounted in it.
    std::string on;
    void TearDown() override { unmount(); }
    void unmount() {
        if (!on.empty()) ::umount2((home.path() / "team" / on).c_str(), MNT_DETACH);
    }

    // The working copy at r7, pulled by the user into the sticky team folder.
    void at_r7() {
        unmount();
        fs::remove_all(home.path() / "team");
        team_folder(03775, kTeamHere);
        if (!on.empty()) {
            fs::create_directories(wc / on);
            ASSERT_EQ(::mount("tmpfs", (wc / on).c_str(), "tmpfs", 0, "size=4m,mode=1777"), 0)
                << std::strerror(errno);
        }
        pull_as_user(7, with_volume(r7));
    }

    // `files`, and the same in the volume when there is one.
    SpecFiles with_volume(const SpecFiles& files) const {
        SpecFiles out = files;
        if (!on.empty()) {
            for (const auto& [path, text] : files) out.emplace(on + "/" + path, text);
        }
        return out;
    }

    // A pull of r8 as the user (as root for them when `sudo`), killed at its first rename after the
    // commit.
    void pull_killed_after_the_commit(bool sudo, const SpecFiles* next = nullptr) {
        const SpecFiles& to = next != nullptr ? *next : r8;
        const fs::path reports = home.path() / "reports";
        fs::remove_all(reports);
        fs::create_directories(reports);
        cv::testing::chown_tree(reports, kUser);
        const fs::path report = reports / "journal-renames";
        at_r7();
        serve(8, with_volume(to));
        const CliResult whole =
            as_user({"spec", "pull"}, Fault{.calls = "renameat", .name = "journal", .report = report}, sudo);
        ASSERT_EQ(whole.status, 0) << whole.err;
        const long commit = std::stol(cv::testing::read_whole_file(report)) - 1;  // then "placed"
        for (long at = commit + 1; at <= commit + 10; ++at) {
            at_r7();
            serve(8, with_volume(to));
            const CliResult r =
                as_user({"spec", "pull"}, Fault{.at = at, .kill = true, .calls = "renameat"}, sudo);
            ASSERT_TRUE(r.signaled) << r.err;
            const fs::path journal = wc / ".corvalith/journal";
            if (fs::exists(journal) &&
                nlohmann::json::parse(cv::testing::read_whole_file(journal)).at("phase") == "committed")
                return;
        }
        FAIL() << "no rename comes after the commit";
    }
};

// Another member's file at the name of a file a pull makes, put there after the pull was cut short
// past its commit, or while it was paused right before it made that file: the pull, or the next
// `status` (the user's or root's for them), puts the change in place around it, names it, and leaves no
// journal; the member's file stays as it is, theirs. In the team's folder and on a volume open to all.
TEST_F(StickyTeamFolder, AnotherMembersFileAtANewName) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a volume needs root";
    const auto theirs_at = [&](const fs::path& theirs) {
        return file_as(kOther, kTeamHere, theirs, "l = 'theirs'\n", 0644);
    };
    struct Case {
        std::string name;
        std::string on;  // "" the team's folder, else the volume mounted there
        bool sudo;
        bool paused;
    };
    for (const Case& c :
         {Case{"killed, the user", "", false, false}, Case{"killed, root for the user", "", true, false},
          Case{"paused, the user", "", false, true}, Case{"killed, on a volume", "vol", false, false},
          Case{"paused, root on a volume", "vol", true, true}}) {
        SCOPED_TRACE(c.name);
        on = c.on;
        const std::string rel = on.empty() ? "l5.toml" : on + "/l5.toml";
        std::string err;
        if (c.paused) {
            at_r7();
            serve(8, with_volume(r8));
            const fs::path pause = home.path() / "paused";
            cv::testing::CliOptions o = user_options(
                {"spec", "pull"}, Fault{.pause = pause, .pause_calls = "renameat", .pause_name = "l5.toml"},
                c.sudo);
            ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);  // the pause file is made as the user
            cv::testing::CliProcess run(kProgram, std::move(o));
            ASSERT_TRUE(reached_pause(run, pause));
            ASSERT_EQ(theirs_at(wc / rel), 0);
            fs::remove(pause);
            const CliResult r = run.finish();
            ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
            EXPECT_EQ(r.status, 0) << r.err;
            err = r.err;
        } else {
            pull_killed_after_the_commit(c.sudo);
            if (HasFatalFailure()) return;
            ASSERT_EQ(theirs_at(wc / rel), 0);
            const CliResult r = as_user({"status"}, std::nullopt, c.sudo);
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with("base r8\n")) << r.out;
            EXPECT_NE(r.out.find("M " + rel), std::string::npos) << r.out << r.err;
            err = r.err;
        }
        EXPECT_EQ(
            err, std::string(
                     c.paused ? "" : "note: completed the interrupted `spec pull` in " + wc.native() + "\n") +
                     "note: " + rel + ": a file of " + user_display_name(kOther) +
                     "'s stands there, which corvalctl may not replace; the new text is not written there "
                     "(`status` shows the file as changed)\n");
        EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
        EXPECT_EQ(cv::testing::read_whole_file(wc / rel), "l = 'theirs'\n");
        struct stat st {};
        ASSERT_EQ(::lstat((wc / rel).c_str(), &st), 0);
        EXPECT_EQ(st.st_uid, kOther);
        EXPECT_EQ(cv::testing::read_whole_file(wc / "l1.toml"), "l = 10\n");
        EXPECT_FALSE(fs::exists(wc / "l2.toml"));
        const CliResult again = as_user({"status"}, std::nullopt, c.sudo);
        EXPECT_EQ(again.err, "");
        EXPECT_EQ(again.status, 0);
    }
    unmount();
    on.clear();
}

// A pull that makes a folder where it removes a file (l2.toml becomes l2.toml/x.toml), its completion
// paused right after the file went: another member's file made at the freed name is left and named,
// nothing is made below it, and the rest of the pull is put in place.
TEST_F(StickyTeamFolder, AnotherMembersFileWhereAFolderIsMade) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const SpecFiles next = {
        {"l1.toml", "l = 10\n"}, {"l2.toml/x.toml", "x = 8\n"}, {"layers/a.toml", "a = 8\n"}};
    pull_killed_after_the_commit(false, &next);
    if (HasFatalFailure()) return;
    // The name in the run folder the removed file is moved to, and unlinked from once looked at.
    std::string slot;
    const nlohmann::json journal =
        nlohmann::json::parse(cv::testing::read_whole_file(wc / ".corvalith/journal"));
    for (const nlohmann::json& f : journal.at("files")) {
        if (f.at("path").get<std::string>() == "l2.toml")
            slot = fs::path(f.at("temp").get<std::string>()).filename().native();
    }
    ASSERT_FALSE(slot.empty());
    const fs::path pause = home.path() / "paused";
    cv::testing::CliOptions o =
        user_options({"status"}, Fault{.pause = pause, .pause_calls = "unlinkat", .pause_name = slot}, false);
    ASSERT_EQ(::chmod(home.path().c_str(), 0777), 0);  // the pause file is made as the user
    cv::testing::CliProcess run(kProgram, std::move(o));
    ASSERT_TRUE(reached_pause(run, pause));
    ASSERT_FALSE(fs::exists(wc / "l2.toml"));
    ASSERT_EQ(file_as(kOther, kTeamHere, wc / "l2.toml", "l = 'theirs'\n", 0644), 0);
    fs::remove(pause);
    const CliResult r = run.finish();
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              "note: completed the interrupted `spec pull` in " + wc.native() +
                  "\nnote: l2.toml: a file of " + user_display_name(kOther) +
                  "'s stands there, which corvalctl may not replace; the new text is not written there "
                  "(`status` shows the file as changed)\n");
    EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    EXPECT_EQ(cv::testing::read_whole_file(wc / "l2.toml"), "l = 'theirs'\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "l1.toml"), "l = 10\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n");
    EXPECT_EQ(as_user({"status"}).err, "");
}

// The team's folder taken from the user after a pull was cut short past its commit (`chmod 1755`): the
// next `status` completes the pull everywhere else, names each file it could not replace, remove or
// make there (the user's own as theirs), and leaves no journal.
TEST_F(StickyTeamFolder, AFolderTakenAwayAfterTheCommit) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull_killed_after_the_commit(false);
    if (HasFatalFailure()) return;
    ASSERT_EQ(::chmod(wc.c_str(), 01755), 0);
    const CliResult r = as_user({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    for (const std::string& line :
         {"note: completed the interrupted `spec pull` in " + wc.native() + "\n",
          std::string(
              "note: l2.toml: a file of yours stands there, which corvalctl may not remove; it stays, "
              "though the change removes it\n"),
          std::string("note: l1.toml: a file of yours stands there, which corvalctl may not replace; the new "
                      "text is not written there (`status` shows the file as changed)\n"),
          std::string(
              "note: l5.toml: corvalctl may not make it in its folder; the new text is not written there "
              "(`status` shows the file as removed)\n")}) {
        EXPECT_NE(r.err.find(line), std::string::npos) << line << r.err;
    }
    EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 4) << r.err;
    EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/a.toml"), "a = 8\n");
    EXPECT_EQ(cv::testing::read_whole_file(wc / "l1.toml"), "l = 1\n");
    EXPECT_TRUE(r.out.starts_with("base r8\n")) << r.out;
    ASSERT_EQ(::chmod(wc.c_str(), 03775), 0);
}

// Another member's file that a change would replace, found before the change is committed: the change
// is refused, naming the file and its owner, and nothing is changed.
TEST_F(StickyTeamFolder, AnotherMembersFileToReplaceIsRefusedBeforeTheCommit) {
    at_r7();
    const fs::path theirs = wc / "l9.toml";
    ASSERT_EQ(file_as(kOther, kTeamHere, theirs, "", 0664), 0);
    serve_file(5, "l9.toml", "l = 9\n");
    const auto before =
        cv::testing::list_tree(wc, {.left_out = {".corvalith/lock", ".corvalith/stat-cache"}});
    const CliResult r = as_user({"restore", "--revision", "5", "l9.toml"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + (wc / "l9.toml").native() + " is " + user_display_name(kOther) + "'s, in " +
                         wc.native() +
                         ", a shared folder where only its owner may replace or remove it, until " +
                         user_display_name(kOther) +
                         " removes it or hands it over to you; `corvalctl restore` changed nothing\n");
    EXPECT_EQ(cv::testing::list_tree(wc, {.left_out = {".corvalith/lock", ".corvalith/stat-cache"}}), before);
}

// A folder of the user's working copy left to root (by an earlier `sudo`): a rebase that would write
// there is refused before its commit, naming the folder, and nothing is changed.
TEST_F(SharedWorkingCopy, AFolderTheUserMayNotWriteIsRefusedBeforeTheCommit) {
    fs::create_directories(wc);
    cv::testing::chown_tree(wc, kUser);
    pull_as_user(7, {{"routes/g00/r0000.toml", "r = 7\n"}, {"routes/g01/r0000.toml", "r = 7\n"}});
    const fs::path roots = wc / "routes/g00";
    ASSERT_EQ(::chown(roots.c_str(), 0, 0), 0);
    ASSERT_EQ(::chmod(roots.c_str(), 0755), 0);
    serve(8, {{"routes/g00/r0000.toml", "r = 8\n"}, {"routes/g01/r0000.toml", "r = 8\n"}});
    const auto before =
        cv::testing::list_tree(wc, {.left_out = {".corvalith/lock", ".corvalith/stat-cache"}});
    const CliResult r = as_user({"rebase"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: you may not make or remove files in " + roots.native() +
                         " (Permission denied); `corvalctl rebase` changed nothing\n");
    EXPECT_EQ(cv::testing::list_tree(wc, {.left_out = {".corvalith/lock", ".corvalith/stat-cache"}}), before);
    // Given back, the rebase goes through.
    ASSERT_EQ(::chown(roots.c_str(), kUser, kUser), 0);
    EXPECT_EQ(as_user({"rebase"}).status, 0);
    EXPECT_EQ(cv::testing::read_whole_file(roots / "r0000.toml"), "r = 8\n");
}

// A folder of the user's in a team's folder (theirs, 2755, holding a draft no one else may remove)
// that another member renames to the name of a run folder a killed run leaves beside the state: it is
// no run's, and nothing in it is removed. Each writer leaves it as it stands and names it (a reader
// does not look beside the state).
TEST_F(SharedWorkingCopy, AFolderRenamedToARunFoldersNameIsLeft) {
    const cv::testing::UmaskScope umask(002);
    team_folder(02775);
    pull_as_user(7, kR7);
    ASSERT_EQ(folder_as(kUser, kTeam, wc / "notes", 02755, {"draft.md"}, "draft\n"), 0);
    const fs::path renamed = wc / ".corvalith.1-0.new";
    ASSERT_EQ(
        as_other_user(kOther, kTeam,
                      [&] { return ::rename((wc / "notes").c_str(), renamed.c_str()) == 0 ? 0 : errno; }),
        0);
    const auto as_renamed = cv::testing::list_tree(renamed);
    const std::string named = fmt::format(
        "note: left {} as it stands: it has the name of a folder corvalctl stages copies in, but holds more "
        "than copies\n",
        renamed.native());
    serve(8, kR8);
    serve_file(5, "layers/a.toml", "a = 5\n");
    CliResult r = as_user({"spec", "pull"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, named);
    r = as_user({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(r.out, "base r8\nno changes\n");
    edit({{"layers/a.toml", "a = 'mine'\n"}});
    r = as_user({"restore", "--revision", "5", "layers/a.toml"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, named);
    EXPECT_EQ(cv::testing::list_tree(renamed), as_renamed);
    EXPECT_EQ(cv::testing::read_whole_file(renamed / "draft.md"), "draft\n");
    EXPECT_EQ(cv::testing::not_owned_by(renamed, kUser, kTeam), std::vector<std::string>{});
}

// A member's `sudo corvalctl spec pull` as the first pull into a team's folder of root's (its name
// holding a blank and a quote) leaves the working copy root's: the member's next command is refused
// with a command that hands it back, and after exactly that command, pasted into bash, an edit, a
// rebase and `status` work; the team's folder stays root's, and a link of root's in it to a folder
// elsewhere is named and left as it is, and nothing it leads to changes.
TEST_F(SharedWorkingCopy, TheRefusalsAdviceHandsTheWorkingCopyBack) {
    const cv::testing::UmaskScope umask(002);
    team_folder(02775, kTeam, "Q3 team's configs");
    serve(7, kR7);
    CliResult r = as_user({"spec", "pull"}, std::nullopt, true);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path elsewhere = home.path() / "elsewhere";
    fs::create_directories(elsewhere / "inside");
    fs::create_directory_symlink(elsewhere, wc / "layers/link");
    r = as_user({"status"});
    ASSERT_EQ(r.status, 1);
    const std::string advice = advice_in(r.err);
    std::string quoted = wc.native();
    quoted.replace(quoted.find('\''), 1, "'\\''");
    EXPECT_EQ(advice, take_back_advice("'" + quoted + "'", wc, 0, kUser));
    const CliResult pasted = run_as_pasted(advice);
    ASSERT_EQ(pasted.status, 0) << advice << "\n" << pasted.err;
    EXPECT_EQ(pasted.out, "not changed, not a file or folder: ./layers/link\n");
    EXPECT_EQ(pasted.err, "");
    fs::remove(wc / "layers/link");
    EXPECT_EQ(cv::testing::not_owned_by(elsewhere, 0), std::vector<std::string>{});
    struct stat folder {};
    ASSERT_EQ(::stat(wc.c_str(), &folder), 0);
    EXPECT_EQ(folder.st_uid, 0u);

    ASSERT_EQ(as_other_user(kUser, kTeam,
                            [&] {
                                const int fd = ::open((wc / "layers/a.toml").c_str(), O_WRONLY | O_TRUNC);
                                if (fd < 0) return errno;
                                const bool ok = ::write(fd, "a = 'mine'\n", 11) == 11;
                                ::close(fd);
                                return ok ? 0 : EIO;
                            }),
              0);
    serve(8, kR8);
    r = as_user({"rebase"});
    EXPECT_EQ(r.status, 0) << r.err;
    r = as_user({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.starts_with("base r8\nM layers/a.toml")) << r.out;
    EXPECT_EQ(cv::testing::not_owned_by(wc, kUser), std::vector<std::string>{});
}

// The same refusal for a working copy whose folder's name is not UTF-8 and holds what a shell would
// act on: the advice names the folder by its own bytes ($'…'), never by the text a message shows,
// which a folder of root's beside it also has (as bytes made U+FFFD, or as the escaped text); pasted
// into bash, it runs nothing else and hands back that working copy and nothing of the others.
TEST_F(SharedWorkingCopy, TheAdviceNamesAFolderByItsOwnBytes) {
    const cv::testing::UmaskScope umask(002);
    const std::string names[] = {
        "w\xff",  "w\xff'",     "w\xff\\'", "w\xff\n$(touch ran)", "w\xff`touch ran`",
        "-w\xff", "w\xff\\x41", "w\xff\\",  "w\xff\x1b]0;t\x07",
    };
    serve(7, kR7);
    for (const std::string& name : names) {
        SCOPED_TRACE(escaped_utf8(name));
        team_folder(02775, kTeam, name);
        std::vector<fs::path> lookalikes;
        for (const std::string& shown : {lossy_utf8(name), escaped_utf8(name)}) {
            lookalikes.push_back(home.path() / shown);
            fs::create_directories(lookalikes.back() / "layers");
            std::ofstream(lookalikes.back() / "layers/kept.toml") << "k = 1\n";
        }
        CliResult r = as_user({"spec", "pull"}, std::nullopt, true);
        ASSERT_EQ(r.status, 0) << r.err;
        r = as_user({"status"});
        ASSERT_EQ(r.status, 1);
        EXPECT_TRUE(
            r.err.starts_with("error: refusing the working copy at " + escaped_utf8(wc.native()) + ":"))
            << r.err;
        const std::string advice = advice_in(r.err);
        EXPECT_EQ(advice, take_back_advice(shell_quoted_bytes(wc.native()), wc, 0, kUser));
        if (name == names[0]) {
            EXPECT_NE(advice.find(" -- $'" + (home.path() / "w").native() + "\\xff' "), std::string::npos);
        }
        const CliResult pasted = run_as_pasted(advice, home.path());
        ASSERT_EQ(pasted.status, 0) << advice << "\n" << pasted.err;
        EXPECT_EQ(pasted.out + pasted.err, "");
        r = as_user({"status"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(cv::testing::not_owned_by(wc, kUser), std::vector<std::string>{});
        for (const fs::path& other : lookalikes)
            EXPECT_EQ(cv::testing::not_owned_by(other, 0), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(home.path() / "ran"));
    }
}

// What the user links into the working copy before root pastes the advice: a file of the team's
// (root's, which the user may write, so the kernel lets him link it), a link to a folder of root's in
// place of a folder of the working copy (moved aside), and a link to root's key. The advice names the
// linked file and changes it not; it follows no link; the rest, the folder moved aside too, is the
// user's.
TEST_F(SharedWorkingCopy, TheAdviceChangesNothingALinkOrAHardLinkLeadsTo) {
    const cv::testing::UmaskScope umask(002);
    team_folder(02775);
    serve(7, kR7);
    CliResult r = as_user({"spec", "pull"}, std::nullopt, true);
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path vault = home.path() / "vault";
    const fs::path key = home.write_file("vault/secret.key", "key\n");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    const fs::path team_conf = home.write_file("team-files/team.conf", "t = 1\n");
    ASSERT_EQ(::chown(team_conf.c_str(), 0, kTeam), 0);
    ASSERT_EQ(::chmod(team_conf.c_str(), 0664), 0);
    ASSERT_EQ(as_other_user(kUser, kTeam,
                            [&] {
                                const bool done =
                                    ::link(team_conf.c_str(), (wc / "layers/team.toml").c_str()) == 0 &&
                                    ::rename((wc / "routes").c_str(), (wc / "routes.aside").c_str()) == 0 &&
                                    ::symlink(vault.c_str(), (wc / "routes").c_str()) == 0 &&
                                    ::symlink(key.c_str(), (wc / "layers/key.toml").c_str()) == 0;
                                return done ? 0 : errno;
                            }),
              0);
    r = as_user({"status"});
    ASSERT_EQ(r.status, 1);
    const std::string advice = advice_in(r.err);
    EXPECT_EQ(advice, take_back_advice("'" + wc.native() + "'", wc, 0, kUser));
    const auto vault_before = cv::testing::list_tree(vault);

    const CliResult pasted = run_as_pasted(advice);
    ASSERT_EQ(pasted.status, 0) << advice << "\n" << pasted.err;
    EXPECT_EQ(pasted.out, "not changed, 2 links: ./layers/team.toml\n");
    EXPECT_EQ(pasted.err, "");
    EXPECT_EQ(cv::testing::list_tree(vault), vault_before);
    EXPECT_EQ(cv::testing::not_owned_by(vault, 0, 0), std::vector<std::string>{});
    struct stat st {};
    ASSERT_EQ(::stat(vault.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    ASSERT_EQ(::stat(team_conf.c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, 0u);
    EXPECT_EQ(st.st_gid, kTeam);
    EXPECT_EQ(cv::testing::not_owned_by(wc, kUser),
              std::vector<std::string>{fmt::format("{} (0:{})", (wc / "layers/team.toml").native(), kTeam)});
}

// The working copy's path made to lead elsewhere between the refusal and the paste, by the user who
// may change folders on the way to it: the working copy's own folder, or a folder above it, moved
// aside and a link put at its name to a folder of root's that holds a folder of the same name. The
// advice finds another folder at the path than the one it names and stops; nothing changes, there
// or in the working copy moved aside. Put back, the same advice hands the working copy over.
TEST_F(SharedWorkingCopy, TheAdviceGoesNowhereElseWhenTheWorkingCopysPathIsSwapped) {
    const fs::path mine = home.path() / "mine";
    wc = mine / "proj/wc";
    fs::create_directories(wc);
    cv::testing::chown_tree(mine, kUser);
    pull_as_user(7, kR7);
    cv::testing::chown_tree(wc, 0);  // as an earlier run as root left it
    const fs::path vault = home.path() / "vault";
    const fs::path key = home.write_file("vault/wc/secret.key", "key\n");
    ASSERT_EQ(::chmod(key.c_str(), 0600), 0);
    ASSERT_EQ(::chmod(vault.c_str(), 0700), 0);
    const CliResult r = as_user({"status"});
    ASSERT_EQ(r.status, 1);
    const std::string advice = advice_in(r.err);
    EXPECT_EQ(advice, take_back_advice("'" + wc.native() + "'", wc, 0, kUser));

    struct Case {
        std::string name;
        fs::path moved;    // what the user moves aside
        fs::path link_to;  // the folder of root's the link at its name leads to
    };
    const Case cases[] = {
        {"the working copy's folder", wc, vault / "wc"},
        {"a folder above it", wc.parent_path(), vault},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const fs::path aside = c.moved.native() + ".aside";
        ASSERT_EQ(as_other_user(kUser, kUser,
                                [&] {
                                    return ::rename(c.moved.c_str(), aside.c_str()) == 0 &&
                                                   ::symlink(c.link_to.c_str(), c.moved.c_str()) == 0
                                               ? 0
                                               : errno;
                                }),
                  0);
        const auto mine_before = cv::testing::list_tree(mine);
        const auto vault_before = cv::testing::list_tree(vault);
        const CliResult pasted = run_as_pasted(advice);
        EXPECT_NE(pasted.status, 0);
        EXPECT_EQ(pasted.err, "not the folder corvalctl named\n");
        EXPECT_EQ(pasted.out, "");
        EXPECT_EQ(cv::testing::list_tree(vault), vault_before);
        EXPECT_EQ(cv::testing::not_owned_by(vault, 0, 0), std::vector<std::string>{});
        EXPECT_EQ(cv::testing::list_tree(mine), mine_before);
        ASSERT_EQ(as_other_user(kUser, kUser,
                                [&] {
                                    return ::unlink(c.moved.c_str()) == 0 &&
                                                   ::rename(aside.c_str(), c.moved.c_str()) == 0
                                               ? 0
                                               : errno;
                                }),
                  0);
        EXPECT_EQ(cv::testing::not_owned_by(wc, 0), std::vector<std::string>{});
    }
    const CliResult pasted = run_as_pasted(advice);
    ASSERT_EQ(pasted.status, 0) << pasted.err;
    EXPECT_EQ(pasted.out + pasted.err, "");
    EXPECT_EQ(cv::testing::not_owned_by(wc, kUser), std::vector<std::string>{});
    EXPECT_EQ(as_user({"status"}).status, 0);
}

}  // namespace
}  // namespace cv::e2e::shared_working_copy_test
