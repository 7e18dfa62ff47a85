// The platform layer against the real system: files in temporary directories, real child programs.
#include "cv-commands/system/platform.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/utsname.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <vector>

#include "cv-commands/base/context.hpp"
#include "cv-core/error.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_home.hpp"
#include "testing/umask_scope.hpp"

namespace fs = std::filesystem;
using cv::commands::canonical_full_path;
using cv::commands::lexical_full_path;
using cv::commands::ProgramOutput;
using cv::commands::ProgramResult;
using cv::commands::replace_file;
using cv::commands::run_program;
using cv::commands::write_private_file;
using cv::testing::error_text;
using cv::testing::mode_of;
using cv::testing::read_whole_file;
using cv::testing::TempHome;
using cv::testing::UmaskScope;

// Passing the mode to open() alone would not be enough, since the kernel takes the umask bits
// away: 0640 under 077 would come out as 0600, and 0600 under 0777 as 0. The mode has to be set on
// the file itself.
TEST(PrivateFile, ModeIsExactWhateverTheUmask) {
    struct Case {
        std::uint32_t mode;
        mode_t umask;
    };
    // Umask 0 shows that nothing is added to the mode, the strict umasks that nothing is lost from
    // it.
    for (Case c : {Case{0600, 0}, Case{0600, 022}, Case{0640, 077}, Case{0640, 0}, Case{0600, 0777}}) {
        TempHome dir;
        // The order matters: the temporary folder is made before the umask changes, or 0777 would
        // leave it without permissions. Being destroyed in reverse, the scope puts the umask back
        // before the folder is removed.
        UmaskScope scope(c.umask);
        const fs::path target = dir.path() / "config.toml";
        write_private_file(target, "token = \"crv_x\"\n", c.mode);
        EXPECT_EQ(mode_of(target), c.mode) << std::oct << c.mode << " under umask " << c.umask;
        EXPECT_EQ(read_whole_file(target), "token = \"crv_x\"\n");
        // The bytes are first written to a companion named after the target plus ".tmp", which the
        // rename turns into the target, so a successful write leaves no second file.
        EXPECT_FALSE(fs::exists(dir.path() / "config.toml.tmp"));
    }
}

// None of a, b and c exists beforehand, so the write has to make the whole chain of parents.
TEST(PrivateFile, CreatesMissingDirectoriesAndWritesBytesUnchanged) {
    TempHome dir;
    const fs::path target = dir.path() / "a" / "b" / "c" / "key.pem";
    // The length is given because the text begins with a NUL, where a plain C string would end.
    // The ten bytes are the NUL, six letters, CR, LF and 0xff.
    const std::string bytes("\0binary\r\n\xff", 10);
    write_private_file(target, bytes, 0600);
    EXPECT_EQ(read_whole_file(target), bytes);

    // Empty content is still a write: it leaves a file of zero bytes, not the earlier content.
    write_private_file(target, "", 0600);
    EXPECT_EQ(fs::file_size(target), 0u);
}

// The requested mode wins over the mode of the file being replaced. This is the opposite of
// replace_file, which carries the old mode over.
TEST(PrivateFile, ReplacesATargetAndItsLooserMode) {
    TempHome dir;
    const fs::path target = dir.write_file("config.toml", "old");
    fs::permissions(target, fs::perms(0644));
    write_private_file(target, "new", 0600);
    EXPECT_EQ(read_whole_file(target), "new");
    EXPECT_EQ(mode_of(target), 0600u);
}

// A read-only leftover cannot be opened for writing by an ordinary user, so reusing it in place
// would block every later write to the target.
TEST(PrivateFile, StaleCompanionDoesNotStopTheWrite) {
    TempHome dir;
    const fs::path stale = dir.write_file("config.toml.tmp", "left over from a crash");
    fs::permissions(stale, fs::perms(0444));
    write_private_file(dir.path() / "config.toml", "fresh", 0600);
    EXPECT_EQ(read_whole_file(dir.path() / "config.toml"), "fresh");
    EXPECT_FALSE(fs::exists(stale));
}

// Opening the companion through the link would overwrite the victim. Renaming the link into place
// would turn config.toml into a link, which the last check rules out.
TEST(PrivateFile, CompanionLinkIsNeverFollowed) {
    TempHome dir;
    const fs::path victim = dir.write_file("victim", "precious");
    fs::create_symlink(victim, dir.path() / "config.toml.tmp");
    write_private_file(dir.path() / "config.toml", "secret", 0600);
    EXPECT_EQ(read_whole_file(victim), "precious");
    EXPECT_EQ(read_whole_file(dir.path() / "config.toml"), "secret");
    EXPECT_FALSE(fs::is_symlink(dir.path() / "config.toml"));
}

// A directory at the target lets everything succeed up to the rename, which shows the state just
// before it: the companion already holds all the bytes and its final mode, so the content never
// appears under the target name with a looser one.
TEST(PrivateFile, FailedRenameLeavesTargetAndAProtectedCompanion) {
    TempHome dir;
    const fs::path target = dir.path() / "config.toml";
    fs::create_directories(target / "inside");
    try {
        write_private_file(target, "new bytes", 0600);
        FAIL() << "a rename over a directory must fail";
    } catch (const cv::Error& e) {
        // The error is the bare system text, without the path, so a caller that wants the path
        // adds it.
        EXPECT_EQ(e.full_text(), cv::errno_text(EISDIR));
    }
    EXPECT_TRUE(fs::is_directory(target / "inside"));
    const fs::path companion = dir.path() / "config.toml.tmp";
    EXPECT_EQ(read_whole_file(companion), "new bytes");
    EXPECT_EQ(mode_of(companion), 0600u);
}

// The parent is a regular file, so no directory can be made there and the failure must surface as
// an Error.
TEST(PrivateFile, UncreatableParentIsAnError) {
    TempHome dir;
    dir.write_file("file", "x");
    EXPECT_THROW(write_private_file(dir.path() / "file" / "config.toml", "y", 0600), cv::Error);
}

namespace {

// Follows links, as stat() does. It uses EXPECT because the ASSERT macros need a void function;
// after a failure the caller gets a zeroed struct.
struct stat stat_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::stat(p.c_str(), &st), 0) << p;
    return st;
}

ProgramResult captured(std::vector<std::string> args) {
    return run_program(args, ProgramOutput::capture);
}

// Names left in a directory, sorted.
std::vector<std::string> names_in(const fs::path& dir) {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
    // A directory iterator has no defined order, so the names are sorted to compare with a fixed
    // list.
    std::sort(out.begin(), out.end());
    return out;
}

}  // namespace

TEST(PlatformFacts, TheBuildTargetAsAgentProductsNameIt) {
    EXPECT_EQ(cv::commands::build_os(), "linux");
    utsname u{};
    ASSERT_EQ(::uname(&u), 0);
    const std::string machine = u.machine;
    // The comparison is limited to two machine names; on other machines the value of build_arch()
    // is not checked against uname here.
    if (machine == "x86_64" || machine == "aarch64") {
        EXPECT_EQ(cv::commands::build_arch(), machine);
    }

    // The kernel's own record serves as an independent source for the name; getline drops its line
    // end.
    std::ifstream kernel("/proc/sys/kernel/hostname");
    std::string name;
    std::getline(kernel, name);
    EXPECT_EQ(cv::commands::host_name(), name);

    // The command context starts with the real platform.
    const cv::commands::CommandContext ctx;
    EXPECT_EQ(ctx.platform.os, "linux");
    EXPECT_EQ(ctx.platform.arch, cv::commands::build_arch());
    EXPECT_EQ(ctx.platform.host_name(), name);
}

// The link makes the two forms differ. It leads to real/deep, so "link/.." is the root when only
// the text is cleaned, but real when the file system is asked; "link/../deep" therefore resolves
// to real/deep.
TEST(PlatformPaths, LexicalFullPathsCleanDotsWithoutReadingLinks) {
    TempHome dir;
    const fs::path root = dir.path();
    fs::create_directories(root / "real" / "deep");
    fs::create_directory_symlink(root / "real" / "deep", root / "link");
    const fs::path cwd = fs::current_path();

    // The cases also cover a trailing slash, which is dropped, and relative paths, which are
    // anchored at the current folder: "x/../y" becomes y there though x does not exist.
    const std::pair<fs::path, fs::path> cases[] = {
        {root / "a" / "." / "b" / ".." / "c", root / "a" / "c"},
        {root / "link" / ".." / "f", root / "f"},  // the link is not followed: ".." drops it
        {root / "a" / "b" / "", root / "a" / "b"},
        {"/", "/"},
        {"x/../y", cwd / "y"},
        {".", cwd},
    };
    for (const auto& [in, want] : cases) EXPECT_EQ(lexical_full_path(in), want) << in;
    // An empty path has no full form; it is not taken for the current folder as "." is.
    EXPECT_EQ(lexical_full_path(""), std::nullopt);

    // The canonical form resolves the link; what does not exist has none.
    EXPECT_EQ(canonical_full_path(root / "link" / ".." / "deep"), root / "real" / "deep");
    EXPECT_EQ(canonical_full_path(root / "link" / "missing"), std::nullopt);
    EXPECT_EQ(canonical_full_path(""), std::nullopt);
}

// printf repeats its format for each argument, so the brackets show where one ends. A shell would
// have split "a b", expanded $HOME and * and dropped the quotes; the empty argument must survive
// as [].
TEST(PlatformProgram, ArgumentsReachTheProgramUnchangedWithoutAShell) {
    const ProgramResult r = captured({"printf", "[%s]", "a b", "$HOME", "*", "'q'", "", "x;y"});
    EXPECT_EQ(r.status, 0);
    EXPECT_EQ(r.out, "[a b][$HOME][*]['q'][][x;y]");
    EXPECT_EQ(r.err, "");
}

TEST(PlatformProgram, StatusesAndBothStreamsCaptured) {
    struct Case {
        std::string script;
        int status;
        std::size_t out_size, err_size;
    };
    // A child ended by a signal has no exit code, so its status is 128 plus the signal number, as
    // shells report it: 143 for SIGTERM.
    const Case cases[] = {
        {"exit 0", 0, 0, 0},
        {"printf o; printf ee >&2; exit 3", 3, 1, 2},
        // More than a pipe holds on each stream: reading one must not stall the other.
        {"head -c 300000 /dev/zero >&2; head -c 200000 /dev/zero", 0, 200000, 300000},
        {"kill -TERM $$", 128 + SIGTERM, 0, 0},
    };
    for (const Case& c : cases) {
        const ProgramResult r = captured({"/bin/sh", "-c", c.script});
        EXPECT_EQ(r.status, c.status) << c.script;
        EXPECT_EQ(r.out.size(), c.out_size) << c.script;
        EXPECT_EQ(r.err.size(), c.err_size) << c.script;
    }
}

// An ignored signal stays ignored across exec. If the child inherited that, the kill would do
// nothing and the shell would go on to exit 0; with the default action restored it dies, giving
// 128 + 13 = 141.
TEST(PlatformProgram, TheChildGetsDefaultSignalsEvenWhenThisProcessIgnoresThem) {
    struct sigaction ignore {
    }, old{};
    ignore.sa_handler = SIG_IGN;
    // The previous action is kept in old and put back right after the run, because it belongs to
    // the whole test process.
    ASSERT_EQ(::sigaction(SIGPIPE, &ignore, &old), 0);
    const ProgramResult r = captured({"/bin/sh", "-c", "kill -PIPE $$; exit 0"});
    ::sigaction(SIGPIPE, &old, nullptr);
    EXPECT_EQ(r.status, 128 + SIGPIPE);
}

TEST(PlatformProgram, InheritedStreamsAreThisProcesssOwn) {
    TempHome dir;
    const fs::path file = dir.path() / "stdout";
    // Text still buffered for stdout would otherwise be written into the file once descriptor 1
    // points there.
    fflush(stdout);
    const int saved = ::dup(1);
    const int fd = ::open(file.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0600);
    ASSERT_GE(fd, 0);
    ::dup2(fd, 1);
    ::close(fd);
    // Without a second argument the streams are inherited, so the echo lands in the file behind
    // descriptor 1 and r.out stays empty. Descriptor 1 is restored before the checks, so that
    // their failures are printed to the real output.
    const ProgramResult r = run_program(std::vector<std::string>{"/bin/sh", "-c", "echo seen; exit 4"});
    ::dup2(saved, 1);
    ::close(saved);
    EXPECT_EQ(r.status, 4);
    EXPECT_EQ(r.out, "");
    EXPECT_EQ(read_whole_file(file), "seen\n");
}

// A failed start is thrown as an error, not returned as a status such as the shell's 127, so it
// cannot be mistaken for a program that ran and failed. An empty argument list has no system error
// and gets its own text.
TEST(PlatformProgram, AProgramThatCannotStartIsTheBareSystemError) {
    EXPECT_EQ(error_text([] { captured({"corvalctl-test-no-such-program"}); }), cv::errno_text(ENOENT));
    TempHome dir;
    const fs::path plain = dir.write_file("not-executable", "#!/bin/sh\n");
    EXPECT_EQ(error_text([&] { captured({plain.string()}); }), cv::errno_text(EACCES));
    EXPECT_EQ(error_text([] { captured({}); }), "no program to start");
}

// The runner in the context is a replaceable callable, which lets command tests check what would
// be run without starting it.
TEST(PlatformProgram, TheContextsRunnerCanBeAFakeThatRecords) {
    cv::commands::CommandContext ctx;
    std::vector<std::vector<std::string>> seen;
    ctx.platform.run_program = [&](std::span<const std::string> args, ProgramOutput) {
        // The span only refers to the caller's strings, so the fake copies them to keep them after
        // the call.
        seen.emplace_back(args.begin(), args.end());
        return ProgramResult{.status = 1};
    };
    const std::vector<std::string> args{"reg", "add", "HKLM\\Software", "/f"};
    EXPECT_EQ(ctx.platform.run_program(args, ProgramOutput::inherit).status, 1);
    EXPECT_EQ(seen, std::vector<std::vector<std::string>>{args});
}

// The mode 0604 is unlikely to come from a default and a umask, so finding it afterwards means it
// was carried over. It is set with chmod, which the umask does not affect.
TEST(ReplaceFile, KeepsModeOwnerAndGroupOfTheReplacedFile) {
    TempHome dir;
    const fs::path target = dir.write_file("telegraf.conf", "old");
    ASSERT_EQ(::chmod(target.c_str(), 0604), 0);
    // Only a privileged process may give a file to another owner, so the owner and group are
    // checked only as root.
    const bool root = ::geteuid() == 0;
    if (root) {
        ASSERT_EQ(::chown(target.c_str(), 1234, 5678), 0);
    }

    replace_file(target, "new content");
    EXPECT_EQ(read_whole_file(target), "new content");
    const struct stat st = stat_of(target);
    // The mask removes the file type bits and keeps the permission, set-id and sticky bits.
    EXPECT_EQ(st.st_mode & 07777, 0604u);
    if (root) {
        EXPECT_EQ(st.st_uid, 1234u);
        EXPECT_EQ(st.st_gid, 5678u);
    }
    // No temporary file may stay beside the target after a success.
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"telegraf.conf"});
}

// With no old file to copy from, the asked mode behaves as in open(): 0666 under 022 gives 0644,
// and under 077 gives 0600. This differs from write_private_file, where the mode is exact.
TEST(ReplaceFile, ANewFileGetsTheAskedModeLessTheUmask) {
    struct Case {
        std::uint32_t mode;
        mode_t umask;
        mode_t want;
    };
    for (const Case c : {Case{0666, 022, 0644}, Case{0640, 0, 0640}, Case{0666, 077, 0600}}) {
        TempHome dir;
        UmaskScope scope(c.umask);
        replace_file(dir.path() / "new.conf", "x", c.mode);
        EXPECT_EQ(stat_of(dir.path() / "new.conf").st_mode & 07777, c.want) << std::oct << c.mode;
    }
}

// A rename onto the link's own path would replace the link with a plain file and leave the old
// content in store, so the link has to be resolved first.
TEST(ReplaceFile, ALinkStaysALinkAndItsFileIsReplaced) {
    TempHome dir;
    const fs::path real = dir.write_file("store/agent.toml", "old");
    const fs::path link = dir.path() / "agent.toml";
    fs::create_symlink(real, link);
    replace_file(link, "new");
    EXPECT_TRUE(fs::is_symlink(link));
    EXPECT_EQ(read_whole_file(real), "new");
    EXPECT_EQ(names_in(dir.path() / "store"), std::vector<std::string>{"agent.toml"});
}

TEST(ReplaceFile, LinksAreFollowedByHandAsTheKernelWould) {
    TempHome dir;
    const fs::path real = dir.write_file("store/agent.toml", "old");
    fs::create_symlink("store/agent.toml", dir.path() / "relative");     // relative to its folder
    fs::create_symlink("relative", dir.path() / "chain");                // a link to a link
    fs::create_directory_symlink("store", dir.path() / "via");           // a folder on the way
    fs::create_symlink("store/../store/agent.toml", dir.path() / "up");  // ".." in the target
    // Each pass writes the name it went through, so the content differs from the pass before and a
    // write that went elsewhere would be noticed.
    for (const char* name : {"relative", "chain", "via/agent.toml", "up"}) {
        replace_file(dir.path() / name, name);
        EXPECT_EQ(read_whole_file(real), name);
    }
    // A link to nothing creates the file it names, as the shell would; a link into a missing folder
    // and a loop of links fail, naming the path.
    fs::create_symlink("store/new.toml", dir.path() / "dangling");
    replace_file(dir.path() / "dangling", "new");
    EXPECT_TRUE(fs::is_symlink(dir.path() / "dangling"));
    EXPECT_EQ(read_whole_file(dir.path() / "store/new.toml"), "new");
    fs::create_symlink("nowhere/x", dir.path() / "into-nothing");
    // The message names the missing folder, not the link given by the caller, since that is what
    // has to be created.
    EXPECT_EQ(error_text([&] { replace_file(dir.path() / "into-nothing", "x"); }),
              (dir.path() / "nowhere").native() + ": " + cv::errno_text(ENOENT));
    EXPECT_TRUE(fs::is_symlink(dir.path() / "into-nothing"));
    fs::create_symlink("loop", dir.path() / "loop");
    // A link that leads to itself must end in ELOOP instead of being followed forever.
    EXPECT_EQ(error_text([&] { replace_file(dir.path() / "loop", "x"); }),
              (dir.path() / "loop").native() + ": " + cv::errno_text(ELOOP));
}

TEST(ReplaceFile, FailuresLeaveTheTargetAndNoTemporaryFile) {
    TempHome dir;
    fs::create_directory(dir.path() / "a-directory");
    EXPECT_EQ(error_text([&] { replace_file(dir.path() / "a-directory", "x"); }),
              (dir.path() / "a-directory").native() + ": " + cv::errno_text(EISDIR));
    // Missing parents are not created here, unlike in write_private_file; the listing below
    // confirms that no folder appeared.
    EXPECT_EQ(error_text([&] { replace_file(dir.path() / "missing" / "f", "x"); }),
              (dir.path() / "missing").native() + ": " + cv::errno_text(ENOENT));
    EXPECT_EQ(names_in(dir.path()), std::vector<std::string>{"a-directory"});

    // Root passes over permission bits, so the refusal can only be seen as another user.
    if (::geteuid() != 0) {
        // A file that cannot be written to in a directory that cannot either: the old content stays
        // and nothing is left beside it.
        const fs::path target = dir.write_file("ro/f", "old");
        ::chmod(target.c_str(), 0444);
        ::chmod((dir.path() / "ro").c_str(), 0555);
        // The error names the target even though the folder is closed too. The folder is made
        // writable again at the end, as the files in it could not be deleted otherwise.
        EXPECT_EQ(error_text([&] { replace_file(target, "new"); }),
                  target.native() + ": " + cv::errno_text(EACCES));
        EXPECT_EQ(read_whole_file(target), "old");
        EXPECT_EQ(names_in(dir.path() / "ro"), std::vector<std::string>{"f"});
        ::chmod((dir.path() / "ro").c_str(), 0755);
    }
}
