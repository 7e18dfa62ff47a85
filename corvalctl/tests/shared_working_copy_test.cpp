// A working copy where other people work too, run as a user (not root, whose rights would hide what
// a user may not do): a team's folder with the setgid bit and its default ACLs, another user's file
// in a shared folder with the sticky bit, a folder left to root, the usual limit of open files, and a
// working copy whose files root's first pull left root's.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <sys/xattr.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <vector>

#include "corvalctl/tests/as_other_user.hpp"
#include "corvalctl/tests/program.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "testing/tree_checks.hpp"
#include "testing/umask_scope.hpp"

namespace cv::e2e::shared_working_copy_test {
namespace {

namespace fs = std::filesystem;
using cv::commands::user_command_name;
using cv::commands::user_display_name;
using cv::testing::CliResult;

constexpr uid_t kUser = 65534;   // whose working copy it is
constexpr uid_t kOther = 65533;  // another member of the team
constexpr gid_t kTeam = 65532;   // the team's group: neither user's own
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

    // `args` in the working copy as the user (as root for sudo when `sudo`), in the team's group too,
    // with `fault` done when given and `wrap` (a shell line ending in `exec "$@"`) before the program.
    CliResult as_user(std::vector<std::string> args, const std::optional<Fault>& fault = std::nullopt,
                      bool sudo = false, const std::string& wrap = "") {
        cv::testing::CliOptions o = options(std::move(args));
        if (sudo) {
            o.env["SUDO_UID"] = std::to_string(kUser);
        } else {
            o.run_as = std::pair{kUser, static_cast<gid_t>(kUser)};
            o.groups = {kTeam};
        }
        if (fault) o = with_fault(std::move(o), wc, *fault);
        if (wrap.empty()) return cv::testing::run_cli(kProgram, std::move(o));
        const fs::path program = o.run_as ? cv::testing::program_for_other_users(kProgram) : fs::path(kProgram);
        o.args.insert(o.args.begin(), {"-c", wrap, "sh", program.native()});
        return cv::testing::run_cli("/bin/sh", std::move(o));
    }

    // Revision `n` of `files` served and pulled as the user.
    void pull_as_user(std::int64_t n, const SpecFiles& files) {
        serve(n, files);
        const CliResult r = as_user({"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
    }

    // The working copy in a folder of root's open to the team (root:team 2775, or 3775 with the
    // sticky bit).
    void team_folder(mode_t mode) {
        wc = home.path() / "team";
        fs::create_directories(wc);
        ASSERT_EQ(::chown(wc.c_str(), 0, kTeam), 0);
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
// a folder with a default ACL of its own gives each file placed in it the ACL a file made there gets.
TEST_F(SharedWorkingCopy, PlacedFilesTakeWhatTheirFolderGives) {
    const cv::testing::UmaskScope umask(002);
    team_folder(02775);
    pull_as_user(7, kR7);
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});

    // routes/ lets a second group write, by its default ACL, as `setfacl -d -m g:G2:rwx routes` does.
    const std::string default_acl =
        acl_bytes({{0x01, 7, 0xffffffff}, {0x04, 5, 0xffffffff}, {0x08, 7, kGroup2}, {0x10, 7, 0xffffffff},
                   {0x20, 5, 0xffffffff}});
    ASSERT_EQ(::setxattr((wc / "routes").c_str(), "system.posix_acl_default", default_acl.data(),
                         default_acl.size(), 0),
              0)
        << std::strerror(errno);
    // What `touch` as the user gives a new file there.
    const fs::path touched = wc / "routes/touched";
    ASSERT_EQ(as_other_user(kUser, kTeam,
                            [&] {
                                const int fd = ::open(touched.c_str(), O_WRONLY | O_CREAT | O_EXCL, 0666);
                                return fd < 0 ? errno : (::close(fd), 0);
                            }),
              0);
    const std::string made_there = access_of(touched);
    fs::remove(touched);
    ASSERT_NE(made_there.find("acl [02"), std::string::npos) << made_there;

    pull_as_user(8, kR8);
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});
    EXPECT_EQ(access_of(wc / "routes/s.toml"), made_there);  // a new file
    EXPECT_EQ(access_of(wc / "routes/r.toml"), made_there);  // a replaced one

    edit({{"layers/a.toml", "a = 'mine'\n"}});
    serve(9, {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 9\n"}, {"routes/r.toml", "r = 9\n"},
              {"routes/t/u.toml", "u = 9\n"}});
    CliResult r = as_user({"rebase"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});
    EXPECT_EQ(access_of(wc / "routes/r.toml"), made_there);
    EXPECT_EQ(access_of(wc / "routes/t/u.toml"), made_there);

    serve_file(5, "layers/b.toml", "b = 5\n");
    serve_file(5, "routes/r.toml", "r = 5\n");
    r = as_user({"restore", "--revision", "5", "layers/b.toml", "routes/r.toml"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(not_the_teams(kTeam), std::vector<std::string>{});
    EXPECT_EQ(access_of(wc / "routes/r.toml"), made_there);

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

}  // namespace
}  // namespace cv::e2e::shared_working_copy_test
