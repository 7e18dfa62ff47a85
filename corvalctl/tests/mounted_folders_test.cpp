// A folder of the working copy that is another file system (a bind mount, a container volume, a
// virtual machine's shared folder): pulls, rebases and restores write there as anywhere else, whole
// or not at all, and a run killed midway is settled by the next one with nothing lost and nothing of
// its own left behind.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <regex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "corvalctl/tests/as_other_user.hpp"
#include "corvalctl/tests/program.hpp"
#include "cv-commands/workcopy/transaction.hpp"
#include "testing/cli_runner.hpp"

namespace cv::e2e::mounted_folders {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using Files = SpecFiles;

// How a sub-folder of the working copy comes to be on another file system.
enum class Mounting {
    tmpfs,  // a small file system mounted on it
    bound,  // a folder of another file system bound onto it
    state,  // the state folder on a file system of its own: every folder of the tree is another
};

// `layers/m` is the mounted folder: in r8 one file of it changes, one goes, one comes in a new folder
// and one beside it; layers/a.toml, outside it, stays.
const Files kR7 = {
    {"layers/a.toml", "a = 7\n"}, {"layers/m/b.toml", "b = 7\n\nx = 1\n"}, {"layers/m/c.toml", "c = 7\n"}};
const Files kR8 = {{"layers/a.toml", "a = 7\n"},
                   {"layers/m/b.toml", "b = 8\n\nx = 1\n"},
                   {"layers/m/d.toml", "d = 8\n"},
                   {"layers/m/sub/n.toml", "n = 8\n"}};

// A local edit of b.toml below the first line, which r8 changes: r7 with it, and r8 rebased over it.
const std::string kEdited = "b = 7\n\nx = 'mine'\n";
const Files kR7Edited = [] {
    Files out = kR7;
    out["layers/m/b.toml"] = kEdited;
    return out;
}();
const Files kR8Rebased = [] {
    Files out = kR8;
    out["layers/m/b.toml"] = "b = 8\n\nx = 'mine'\n";
    return out;
}();

// Where a run is killed: right before its journal says the change is committed, or right after.
enum class Killed { before_the_commit, after_the_commit };

constexpr uid_t kUser = 65533;     // the user whose working copy it is, where root would not do
constexpr uid_t kPlanter = 65532;  // another user of a volume they share
constexpr gid_t kTeam = 65531;     // a group the two share

class MountedFolders : public WorkingCopyRuns {
  protected:
    const fs::path mounted = wc / "layers/m";
    const fs::path other = home.path() / "other";

    // Unmounts what `mount_folder` mounted, before the home goes.
    struct Mounts {
        std::vector<fs::path> at;
        void unmount_all() {
            for (auto p = at.rbegin(); p != at.rend(); ++p) ::umount2(p->c_str(), MNT_DETACH);
            at.clear();
        }
        ~Mounts() { unmount_all(); }
    } mounts;

    // Why `how` cannot be made here, or empty once `layers/m` (or the state folder) is on its own
    // file system.
    std::string mount_folder(Mounting how) {
        if (::geteuid() != 0) return "mounting a file system needs root";
        fs::create_directories(mounted);
        fs::create_directories(wc / ".corvalith");
        const auto tmpfs = [&](const fs::path& at) -> std::string {
            if (::mount("tmpfs", at.c_str(), "tmpfs", 0, "size=4m") != 0)
                return fmt::format("cannot mount a file system here: {}", std::strerror(errno));
            mounts.at.push_back(at);
            return {};
        };
        if (how == Mounting::tmpfs) return tmpfs(mounted);
        if (how == Mounting::state) return tmpfs(wc / ".corvalith");
        fs::create_directories(other);
        if (std::string why = tmpfs(other); !why.empty()) return why;
        fs::create_directories(other / "shared");
        return bind_shared();
    }

    // The folder of the other file system bound at `layers/m` (again, after `unbind`); why it cannot
    // be, or empty.
    std::string bind_shared() {
        if (::mount((other / "shared").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fmt::format("cannot bind a folder here: {}", std::strerror(errno));
        mounts.at.push_back(mounted);
        return {};
    }

    // The folder bound at `layers/m` taken away, as a volume is unmounted: the folder below it shows
    // again, and the other file system keeps what it holds.
    void unbind() {
        ASSERT_EQ(::umount2(mounted.c_str(), 0), 0) << std::strerror(errno);
        std::erase(mounts.at, mounted);
    }

    // No working copy and nothing mounted.
    void start_afresh() {
        mounts.unmount_all();
        fs::remove_all(wc);
        fs::remove_all(other);
    }

    // A fresh working copy at r7 (holding `r7`) whose `layers/m` (or state folder) is then moved onto
    // a file system of its own, as a user moves a folder onto a volume.
    std::string fresh_at_r7(Mounting how, const Files& r7 = kR7) {
        start_afresh();
        pull(7, r7);
        const fs::path folder = how == Mounting::state ? wc / ".corvalith" : mounted;
        const fs::path moving = home.path() / "moving";
        fs::remove_all(moving);
        fs::copy(folder, moving, fs::copy_options::recursive);
        fs::remove_all(folder);
        if (std::string why = mount_folder(how); !why.empty()) return why;
        fs::copy(moving, folder, fs::copy_options::recursive);
        return {};
    }

    // A fresh working copy of `kUser`'s at r7 (holding `r7`) whose `layers/m` is a file system of its
    // own, its top folder root's with the mode `top` (as a container's volume, or a shared one, is):
    // why it cannot be made, or empty.
    std::string users_volume_at_r7(const Files& r7, mode_t top) {
        if (!cv::testing::can_run_as_other_user()) return "needs root to own files as other users";
        if (::chmod(home.path().c_str(), 0755) != 0) return std::strerror(errno);
        if (std::string why = fresh_at_r7(Mounting::tmpfs, r7); !why.empty()) return why;
        cv::testing::chown_tree(wc, kUser);
        if (::lchown(mounted.c_str(), 0, 0) != 0 || ::chmod(mounted.c_str(), top) != 0)
            return std::strerror(errno);
        return {};
    }

    // The hidden names below the working tree (the state folder aside) and the run folders in it:
    // what a run of the program may leave only while it runs.
    std::vector<std::string> left_behind() {
        std::vector<std::string> out;
        for (auto it = fs::recursive_directory_iterator(wc); it != fs::recursive_directory_iterator(); ++it) {
            const std::string name = it->path().filename().string();
            if (it->path() == wc / ".corvalith") {
                for (const auto& e : fs::directory_iterator(it->path())) {
                    if (e.path().filename().string().starts_with("run.")) out.push_back(e.path().string());
                }
                it.disable_recursion_pending();
            } else if (name.starts_with(".")) {
                out.push_back(it->path().string());
            }
        }
        return out;
    }

    // The spec files of the working tree.
    Files spec_files() {
        Files out = working_copy_files(wc);
        std::erase_if(out, [](const auto& e) { return e.first.starts_with(".corvalith"); });
        return out;
    }

    // What `status` says, without the notes of its checks ("  (1 syntax error(s))").
    std::string status() { return without_check_notes(run({"status"}).out); }
    static std::string without_check_notes(std::string out) {
        for (std::size_t at; (at = out.find("  (")) != std::string::npos;)
            out.erase(at, out.find('\n', at) - at);
        return out;
    }

    CliResult faulted(const std::vector<std::string>& args, const Fault& f, std::optional<uid_t> uid = {}) {
        return cv::testing::run_cli(kProgram, as(with_fault(options(args), wc, f), uid));
    }

    // A rebase run as `uid` killed after its journal named its own folder on the volume, before it
    // made it: the name that folder would have had, free.
    fs::path killed_before_making_its_folder(std::optional<uid_t> uid) {
        const CliResult killed =
            faulted({"rebase"}, {.at = 1, .kill = true, .calls = "mkdirat", .name = ".corvalith.run."}, uid);
        EXPECT_TRUE(killed.signaled) << killed.err;
        const nlohmann::json named =
            nlohmann::json::parse(cv::testing::read_whole_file(wc / ".corvalith/journal"));
        EXPECT_EQ(named.at("own").size(), 1u) << named;
        const fs::path taken = mounted / named.at("own").at(0).at("name").get<std::string>();
        EXPECT_FALSE(fs::exists(taken));
        return taken;
    }

    // A rebase over the edit of b.toml in a working copy at r7 whose `layers/m` is mounted `how`, with
    // r8 served, killed `when` (see `commit_kill`); nothing the user sees has changed yet either way.
    // Why it cannot be run here, or empty.
    std::string rebase_killed(Mounting how, Killed when, CliResult& killed) {
        if (std::string why = fault_shim_unavailable(); !why.empty()) return why;
        const auto prepare = [&] {
            std::string why = fresh_at_r7(how);
            edit({{"layers/m/b.toml", kEdited}});
            serve(8, kR8);
            return why;
        };
        if (std::string why = prepare(); !why.empty()) return why;
        const Fault kill = commit_kill({"rebase"}, when);
        if (std::string why = prepare(); !why.empty()) return why;
        killed = faulted({"rebase"}, kill);
        expect_phase(when);
        return {};
    }

    // How often a whole run of `args` (as `uid`) renames its journal into place up to its commit: the
    // last of these says the change is committed (the one after it that it is placed), and before it
    // the run renames nothing else. The working copy is to
    // be made ready again after it.
    long journal_renames(const std::vector<std::string>& args, std::optional<uid_t> uid = {}) {
        // In a folder open to all, for a run as another user.
        const fs::path reports = home.path() / "reports";
        fs::create_directories(reports);
        EXPECT_EQ(::chmod(reports.c_str(), 01777), 0);
        const fs::path count = reports / "journal-renames";
        fs::remove(count);
        const CliResult whole = faulted(args, {.calls = "renameat", .name = "journal", .report = count}, uid);
        EXPECT_EQ(whole.status, 0) << whole.err;
        return std::stol(cv::testing::read_whole_file(count)) - 1;
    }

    // The kill of a run of `args` (as `uid`) right before its journal says the change is committed, or
    // right after (the first rename after that one). The working copy is to be made ready again after
    // it.
    Fault commit_kill(const std::vector<std::string>& args, Killed when, std::optional<uid_t> uid = {}) {
        const long commit = journal_renames(args, uid);
        if (when == Killed::before_the_commit)
            return {.at = commit, .kill = true, .calls = "renameat", .name = "journal"};
        return {.at = commit + 1, .kill = true, .calls = "renameat"};
    }

    // The phase of the journal a run left ("staging" or "committed"), or empty when it left none.
    std::string journal_phase() {
        const fs::path journal = wc / ".corvalith/journal";
        if (!fs::exists(journal)) return {};
        return nlohmann::json::parse(cv::testing::read_whole_file(journal)).at("phase").get<std::string>();
    }

    // What a command says of a committed rebase over the edit of b.toml whose texts for `layers/m` are
    // staged in `own` there, on a file system not mounted there now: b.toml changed, c.toml removed,
    // d.toml and sub/n.toml new.
    std::string rebase_not_there(const fs::path& own) const {
        const std::string staged = (mounted / "b.toml").string() + " (and 3 other file(s))";
        return fmt::format(
            "the interrupted `rebase` in {} cannot be completed: it staged {} in {}, on the file system then "
            "at {}, which is not there now; nothing was changed: mount that file system at {} again and run "
            "corvalctl again (if it is gone for good, pull r8 into an empty folder (`corvalctl spec pull "
            "--revision 8 DIR`) and copy the files you changed there)\n",
            wc.string(), staged, own.string(), mounted.string(), mounted.string());
    }

    // The journal a run killed `when` left says so.
    void expect_phase(Killed when) {
        const fs::path journal = wc / ".corvalith/journal";
        ASSERT_TRUE(fs::exists(journal));
        const nlohmann::json doc = nlohmann::json::parse(cv::testing::read_whole_file(journal));
        EXPECT_EQ(doc.at("phase"), when == Killed::before_the_commit ? "staging" : "committed");
    }

    // `o` run as the user `uid` (with the group of the same number), or as this process's user.
    cv::testing::CliOptions as(cv::testing::CliOptions o, std::optional<uid_t> uid) const {
        if (uid) {
            o.run_as = std::pair{*uid, run_group.value_or(static_cast<gid_t>(*uid))};
        } else if (sudo_for) {
            o.env["SUDO_UID"] = std::to_string(*sudo_for);
        }
        return o;
    }
    // The group a run as a user takes, when not the one of the user's number; the user root's runs act
    // for by sudo.
    std::optional<gid_t> run_group;
    std::optional<uid_t> sudo_for;

    // The files of the working tree but hidden ones (those of another user on the volume, and of runs).
    Files users_files() {
        Files out = spec_files();
        std::erase_if(out, [](const auto& e) { return e.first.find("/.") != std::string::npos; });
        return out;
    }

    // The folders of a run's form on the volume at `layers/m`.
    std::vector<fs::path> runs_folders_there() const {
        std::vector<fs::path> out;
        for (const auto& e : fs::directory_iterator(mounted)) {
            if (e.path().filename().string().starts_with(".corvalith.run.") && e.is_directory())
                out.push_back(e.path());
        }
        return out;
    }
};

// Each of `paths` and every entry below it as found: its owner, its permissions, and its bytes (a
// folder "<dir>", anything else but a file "<special>").
std::map<std::string, std::string> as_found(const std::vector<fs::path>& paths) {
    std::map<std::string, std::string> out;
    const auto one = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) != 0) {
            out[p.string()] = "<missing>";
            return;
        }
        const std::string what = S_ISDIR(st.st_mode)   ? "<dir>"
                                 : S_ISREG(st.st_mode) ? cv::testing::read_whole_file(p)
                                                       : "<special>";
        out[p.string()] = fmt::format("{} {:o} {}", st.st_uid, st.st_mode & 07777, what);
    };
    for (const fs::path& p : paths) {
        one(p);
        if (!fs::is_directory(fs::symlink_status(p))) continue;
        for (const auto& e : fs::recursive_directory_iterator(p)) one(e.path());
    }
    return out;
}

// A first pull, a later pull, a rebase over a local edit and a restore, each writing into the mounted
// folder: changing, removing and adding files there (one in a new folder), with the same result as on
// one file system and nothing of the run's left beside the files.
TEST_F(MountedFolders, PullRebaseAndRestoreWriteThere) {
    for (const Mounting how : {Mounting::tmpfs, Mounting::bound, Mounting::state}) {
        SCOPED_TRACE(how == Mounting::tmpfs   ? "a file system mounted on the folder"
                     : how == Mounting::bound ? "a folder bound there"
                                              : "the state folder on a file system of its own");
        start_afresh();
        if (const std::string why = mount_folder(how); !why.empty()) GTEST_SKIP() << why;
        serve(7, kR7);
        CliResult r = run({"spec", "pull"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(spec_files(), kR7);
        EXPECT_EQ(left_behind(), std::vector<std::string>{});

        ASSERT_EQ(fresh_at_r7(how), "");
        serve(8, kR8);
        r = run({"spec", "pull"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(spec_files(), kR8);
        EXPECT_EQ(status(), "base r8\nno changes\n");
        EXPECT_EQ(left_behind(), std::vector<std::string>{});

        // A local edit of a file there, merged with the server's change of its first line.
        ASSERT_EQ(fresh_at_r7(how), "");
        edit({{"layers/m/b.toml", kEdited}});
        serve(8, kR8);
        r = run({"rebase"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(spec_files(), kR8Rebased);
        EXPECT_EQ(status(), "base r8\nM layers/m/b.toml\n");
        EXPECT_EQ(left_behind(), std::vector<std::string>{});

        // A restore of one file there and the removal of another absent at that revision.
        ASSERT_EQ(fresh_at_r7(how), "");
        serve_file(5, "layers/m/b.toml", "b = 5\n");
        r = run({"restore", "--revision", "5", "layers/m/b.toml", "layers/m/c.toml"});
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "restored layers/m/b.toml from r5\nremoved (absent at) layers/m/c.toml from r5\n");
        EXPECT_EQ(cv::testing::read_whole_file(mounted / "b.toml"), "b = 5\n");
        EXPECT_FALSE(fs::exists(mounted / "c.toml"));
        EXPECT_EQ(status(), "base r7\nM layers/m/b.toml\nD layers/m/c.toml\n");
        EXPECT_EQ(left_behind(), std::vector<std::string>{});
    }
}

// A later pull, a rebase over a local edit there and a restore, failed and killed at each call that
// names or removes a file: a run that stops before its commit changes nothing the user sees (a failed
// one clears its change away and names no file of its own), and one that stops after it leaves its
// journal for the next run, which completes the change. Either way the working copy is then the one
// from before or after, with the edit kept and none of the run's names left.
TEST_F(MountedFolders, AFailedOrKilledRunIsUndoneOrSettled) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    Files restored = kR7;
    restored["layers/m/b.toml"] = "b = 5\n";
    restored.erase("layers/m/c.toml");
    const struct {
        std::string name;
        std::vector<std::string> args;
        std::string command;  // as a note names it
        bool edit;
        Files before;
        Files after;
        std::string base_after;
    } cases[] = {
        {"later pull", {"spec", "pull"}, "spec pull", false, kR7, kR8, "base r8\n"},
        {"rebase", {"rebase"}, "rebase", true, kR7Edited, kR8Rebased, "base r8\n"},
        {"restore",
         {"restore", "--revision", "5", "layers/m/b.toml", "layers/m/c.toml"},
         "restore",
         false,
         kR7,
         restored,
         "base r7\n"},
    };
    for (const auto& c : cases) {
        for (const bool kill : {false, true}) {
            SCOPED_TRACE(fmt::format("{} {}", c.name, kill ? "killed" : "failed"));
            // The working copy at r7 (with the edit), r8 and b at r5 served.
            const auto prepare = [&] {
                const std::string why = fresh_at_r7(Mounting::bound);
                if (c.edit) edit({{"layers/m/b.toml", kEdited}});
                serve(8, kR8);
                serve_file(5, "layers/m/b.toml", "b = 5\n");
                return why;
            };
            if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
            // How many calls a whole run makes.
            const fs::path count = home.path() / "calls";
            const Fault counted{.calls = "renameat,linkat,unlinkat", .report = count};
            ASSERT_EQ(faulted(c.args, counted).status, 0);
            const long calls = std::stol(cv::testing::read_whole_file(count));
            // Every step of the change has its turn: staging in the run's folders, committing, placing
            // the new texts, and clearing away.
            EXPECT_GT(calls, 6);
            for (long at = 1; at <= calls; ++at) {
                SCOPED_TRACE(fmt::format("at call {}", at));
                ASSERT_EQ(prepare(), "");
                const CliResult r = faulted(c.args, {.at = at, .kill = kill, .calls = counted.calls});
                const std::string phase = journal_phase();
                if (kill) {
                    EXPECT_TRUE(r.signaled) << r.err;
                } else if (r.status != 0) {
                    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
                    EXPECT_EQ(r.err.find('\n'), r.err.size() - 1) << r.err;
                    EXPECT_EQ(r.err.find(".corvalith.run."), std::string::npos) << r.err;
                    EXPECT_EQ(r.err.find("/.corvalith/run."), std::string::npos) << r.err;
                    // Before the commit its change is cleared away; after it the journal stays.
                    EXPECT_NE(phase, "staging");
                    if (phase.empty()) {
                        EXPECT_EQ(spec_files(), c.before);
                    }
                }
                const CliResult settled = run({"status"});
                EXPECT_EQ(settled.status, 0) << settled.err;
                EXPECT_EQ(settled.err.find("kept"), std::string::npos) << settled.err;
                const Files now = spec_files();
                const std::string interrupted =
                    fmt::format(" the interrupted `{}` in {}\n", c.command, wc.string());
                if (phase == "committed") {
                    EXPECT_EQ(now, c.after) << settled.out;
                    // Said "that failed" after a run that said it failed; one that ended well while its
                    // journal could not go was cut short, as far as the next run can tell.
                    const std::string completed =
                        kill || r.status == 0 ? "note: completed" + interrupted
                                              : fmt::format("note: completed the `{}` that failed in {}\n",
                                                            c.command, wc.string());
                    EXPECT_NE(settled.err.find(completed), std::string::npos) << settled.err;
                } else if (phase == "staging") {
                    EXPECT_EQ(now, c.before) << settled.out;
                    EXPECT_NE(
                        settled.err.find(fmt::format("note: cleared the interrupted `{}` in {}; nothing of "
                                                     "yours had changed\n",
                                                     c.command, wc.string())),
                        std::string::npos)
                        << settled.err;
                } else {
                    EXPECT_TRUE(now == c.before || now == c.after)
                        << settled.out << ::testing::PrintToString(now);
                }
                EXPECT_TRUE(settled.out.starts_with(now == c.before ? "base r7\n" : c.base_after))
                    << settled.out;
                EXPECT_EQ(left_behind(), std::vector<std::string>{});
            }
        }
    }
}

// A pull and a rebase killed at each rename, link and removal in a working copy whose `layers/m` is a
// file system of its own, the working copy then copied whole (`cp -a`, the run's own folder on that
// file system now a plain folder of the copy): `status` in the copy ends where the original ends, with
// no note of a file system away and nothing of the run's left.
TEST_F(MountedFolders, ACopyAcrossTheMountIsCompletedAsTheOriginal) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path original = wc;
    const fs::path copy = home.path() / "copy";
    for (const bool rebase : {false, true}) {
        SCOPED_TRACE(rebase ? "rebase" : "later pull");
        const std::vector<std::string> args =
            rebase ? std::vector<std::string>{"rebase"} : std::vector<std::string>{"spec", "pull"};
        const auto prepare = [&] {
            wc = original;
            const std::string why = fresh_at_r7(Mounting::tmpfs);
            if (rebase) edit({{"layers/m/b.toml", kEdited}});
            serve(8, kR8);
            return why;
        };
        if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
        const fs::path count = home.path() / "calls";
        const Fault counted{.calls = "renameat,linkat,unlinkat", .report = count};
        ASSERT_EQ(faulted(args, counted).status, 0);
        const long calls = std::stol(cv::testing::read_whole_file(count));
        for (long at = 1; at <= calls; ++at) {
            SCOPED_TRACE(fmt::format("killed at call {}", at));
            ASSERT_EQ(prepare(), "");
            ASSERT_TRUE(faulted(args, {.at = at, .kill = true, .calls = counted.calls}).signaled);
            if (journal_phase().empty()) continue;
            fs::remove_all(copy);
            ASSERT_EQ(std::system(fmt::format("cp -a '{}' '{}'", wc.native(), copy.native()).c_str()), 0);
            const std::string settled = status();
            const Files files = working_copy_files(wc);
            wc = copy;
            const CliResult r = run({"status"});
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err.find("not there now"), std::string::npos) << r.err;
            EXPECT_EQ(without_check_notes(r.out), settled);
            EXPECT_EQ(working_copy_files(wc), files);
            EXPECT_EQ(left_behind(), std::vector<std::string>{});
        }
    }
    wc = original;
}

// A pull killed right after its commit, its own folder on the volume then removed by hand: nothing is
// taken as placed from it. The base copy and base.json move to r8 (their texts were staged in the state
// folder), the file it removes goes (that needs no text), and each file whose text is gone is given the
// text made again from the base copy's, checked against the journal's digest.
TEST_F(MountedFolders, AnOwnFolderGoneBeforeItsTextsWerePlacedPlacesNothingFromIt) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto prepare = [&] {
        std::string why = fresh_at_r7(Mounting::tmpfs);
        serve(8, kR8);
        return why;
    };
    if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
    const Fault kill = commit_kill({"spec", "pull"}, Killed::after_the_commit);
    ASSERT_EQ(prepare(), "");
    ASSERT_TRUE(faulted({"spec", "pull"}, kill).signaled);
    expect_phase(Killed::after_the_commit);
    const nlohmann::json doc = nlohmann::json::parse(cv::testing::read_whole_file(wc / ".corvalith/journal"));
    ASSERT_EQ(doc.at("own").size(), 1u) << doc;
    const fs::path own = mounted / doc.at("own").at(0).at("name").get<std::string>();
    fs::remove_all(own);

    // Each text lost with it is made again from the one the base copy was given, which has its digest:
    // the pull is completed whole, and nothing of r7 shows as a change of the user's.
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fmt::format("note: completed the interrupted `spec pull` in {}\n", wc.string()));
    EXPECT_EQ(without_check_notes(r.out), "base r8\nno changes\n");
    Files base;
    for (const auto& [path, text] : working_copy_files(wc)) {
        if (path.starts_with(".corvalith/base/")) base.emplace(path.substr(16), text);
    }
    EXPECT_EQ(base, kR8);
    EXPECT_FALSE(fs::exists(mounted / "c.toml"));
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
    EXPECT_EQ(spec_files(), kR8);
}

// A rebase killed right after it exchanged the edited b.toml on the volume for its merged text, with an
// edit of the user's displaced into its own folder there (one saved by rename in the instant before the
// exchange); the user then removes b.toml, or puts the old text back, and the run folder in the state
// folder goes. Whether a reader or the writer after it completes the change or it places nothing more,
// the edit is kept in a file and named.
TEST_F(MountedFolders, AnEditAnExchangeDisplacedIsKeptWhateverFollows) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string merged = kR8Rebased.at("layers/m/b.toml");
    const std::string edit = "b = 'saved by rename'\n";
    const auto prepare = [&] {
        std::string why = fresh_at_r7(Mounting::tmpfs);
        this->edit({{"layers/m/b.toml", kEdited}});
        serve(8, kR8);
        return why;
    };
    if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
    const long commit = journal_renames({"rebase"});
    const fs::path count = home.path() / "reports/renames";
    ASSERT_EQ(prepare(), "");
    faulted({"rebase"}, {.calls = "renameat", .report = count});
    const long calls = std::stol(cv::testing::read_whole_file(count));
    // The own folder's staged name that holds what the exchange of b.toml displaced, right after it.
    const auto displaced = [&](long at) -> std::optional<fs::path> {
        EXPECT_EQ(prepare(), "");
        EXPECT_TRUE(faulted({"rebase"}, {.at = at, .kill = true, .calls = "renameat"}).signaled);
        if (journal_phase() != "committed" || cv::testing::read_whole_file(mounted / "b.toml") != merged)
            return std::nullopt;
        const nlohmann::json doc =
            nlohmann::json::parse(cv::testing::read_whole_file(wc / ".corvalith/journal"));
        const fs::path own = mounted / doc.at("own").at(0).at("name").get<std::string>();
        for (const auto& e : fs::directory_iterator(own)) {
            if (e.path().filename().native().starts_with("t") &&
                cv::testing::read_whole_file(e.path()) == kEdited)
                return e.path();
        }
        return std::nullopt;
    };
    long after_exchange = 0;
    for (long at = commit + 1; at <= calls && after_exchange == 0; ++at) {
        if (displaced(at)) after_exchange = at;
    }
    ASSERT_NE(after_exchange, 0) << "no kill came right after the exchange of b.toml";
    for (const bool put_back : {false, true}) {
        SCOPED_TRACE(put_back ? "the old text put back" : "b.toml removed");
        const std::optional<fs::path> slot = displaced(after_exchange);
        ASSERT_TRUE(slot);
        std::ofstream(*slot, std::ios::binary | std::ios::trunc) << edit;
        if (put_back) {
            this->edit({{"layers/m/b.toml", kEdited}});
        } else {
            fs::remove(mounted / "b.toml");
        }
        for (const auto& e : fs::directory_iterator(wc / ".corvalith")) {
            if (e.path().filename().native().starts_with("run.")) fs::remove_all(e.path());
        }
        std::string said = run({"status"}).err;
        if (fs::exists(wc / ".corvalith/journal")) said += run({"rebase"}).err;
        EXPECT_FALSE(fs::exists(wc / ".corvalith/journal")) << said;
        std::vector<std::string> holding;
        for (const auto& [path, text] : working_copy_files(wc)) {
            if (text == edit) holding.push_back(path);
        }
        ASSERT_EQ(holding.size(), 1u) << said;
        EXPECT_NE(said.find(holding.front()), std::string::npos) << said;
    }
}

// A journal that names files staged for those of a mounted folder is acted on only when each is its
// own run's, in a folder of its run's own on the way to the file it is for, which the journal names with
// that folder's own ids, under the letter of what it holds: any other is not the program's, and
// changes nothing.
TEST_F(MountedFolders, AJournalNamingOtherHiddenNamesChangesNothing) {
    // Committed, nothing placed yet: the journal names the texts staged for the files of the mounted
    // folder in the run's own folder there.
    CliResult killed;
    if (const std::string why = rebase_killed(Mounting::tmpfs, Killed::after_the_commit, killed);
        !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(killed.signaled) << killed.err;
    const fs::path journal = wc / ".corvalith/journal";
    const std::string real = cv::testing::read_whole_file(journal);
    const nlohmann::json doc = nlohmann::json::parse(real);
    ASSERT_EQ(doc.at("format"), 5) << real;
    ASSERT_EQ(doc.at("own").size(), 1u) << real;
    const nlohmann::json& own = doc.at("own").at(0);
    const std::string pid = std::to_string(doc.at("pid").get<long>());
    const std::string own_name = own.at("name");
    EXPECT_TRUE(std::regex_match(own_name, std::regex("\\.corvalith\\.run\\." + pid + "-0\\.[0-9a-f]{12}")))
        << own_name;
    const std::string own_pattern = std::regex_replace(own_name, std::regex("\\."), "\\.");
    // The run's own folder and its run folder, each named with its own ids; the own folder made by
    // the run for itself alone.
    const auto ids_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return nlohmann::json{{"dev", st.st_dev}, {"ino", st.st_ino}};
    };
    nlohmann::json own_expected = ids_of(mounted / own_name);
    own_expected["dir"] = "layers/m";
    own_expected["name"] = own_name;
    // And the ids of the folder it was made in, known before its own are.
    own_expected["in"] = ids_of(mounted);
    EXPECT_EQ(own, own_expected);
    EXPECT_EQ(doc.at("run"), ids_of(wc / doc.at("staging").get<std::string>()));
    EXPECT_EQ(cv::testing::mode_of(mounted / own_name), 0700u);
    EXPECT_TRUE(fs::is_directory(fs::symlink_status(mounted / own_name)));
    // A new text of the folder's is staged there as "t{n}", a file the change removes goes to "r{n}".
    for (const nlohmann::json& f : doc.at("files")) {
        if (!f.at("path").get<std::string>().starts_with("layers/m/")) continue;
        const std::string temp = f.at("temp");
        const std::string letter = f.at("write").get<bool>() ? "t" : "r";
        EXPECT_TRUE(std::regex_match(temp, std::regex("layers/m/" + own_pattern + "/" + letter + "[0-9]+")))
            << temp;
    }
    Files without_journal = working_copy_files(wc);
    without_journal.erase(".corvalith/journal");
    // The entry of the file `path` changed by `change`.
    const auto with_file = [&](const std::string& path, const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json j = doc;
        for (nlohmann::json& f : j.at("files")) {
            if (f.at("path") == path) change(f);
        }
        return j.dump();
    };
    const auto with_b = [&](const std::function<void(nlohmann::json&)>& change) {
        return with_file("layers/m/b.toml", change);
    };
    const auto renamed = [](std::string name, const std::string& from, const std::string& to) {
        return name.replace(name.find(from), from.size(), to);
    };
    // The journal with `change` made to the whole of it.
    const auto changed = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json j = doc;
        change(j);
        return j.dump();
    };
    // The journal with the run's own folder called `name`, in its list of folders and in every staged
    // name.
    const auto own_called = [&](const std::string& name) {
        return changed([&](nlohmann::json& j) {
            j["own"][0]["name"] = name;
            for (nlohmann::json& f : j.at("files")) {
                const std::string staged = f.at("temp");
                if (staged.find(own_name) != std::string::npos) f["temp"] = renamed(staged, own_name, name);
            }
        });
    };
    // The journal with one more folder of the run's own, in `dir`.
    const auto also_in = [&](const std::string& dir, nlohmann::json j) {
        nlohmann::json more = own;
        more["dir"] = dir;
        j["own"].push_back(more);
        return j;
    };
    const std::string random = own_name.substr(own_name.size() - 12);
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"a staged name of another run",
         with_b([&](auto& f) { f["temp"] = renamed(f["temp"], ".run." + pid + "-", ".run.1-"); })},
        {"a folder of another run", own_called(renamed(own_name, ".run." + pid + "-", ".run.1-"))},
        {"a folder whose random part is short", own_called(own_name.substr(0, own_name.size() - 1))},
        {"a folder whose random part is not hexadecimal digits",
         own_called(renamed(own_name, random, "0123456789AB"))},
        {"a folder without its own ids", changed([](nlohmann::json& j) { j["own"][0].erase("ino"); })},
        {"a hidden name of the user's", with_b([](auto& f) { f["temp"] = "layers/m/.b.toml.swp"; })},
        {"a staged name in a folder off its file's path",
         also_in("routes", nlohmann::json::parse(with_b(
                               [&](auto& f) { f["temp"] = renamed(f["temp"], "layers/m/", "routes/"); })))
             .dump()},
        {"a staged name in a folder the journal did not name",
         with_b([&](auto& f) { f["temp"] = renamed(f["temp"], "layers/m/", "layers/"); })},
        {"a new text staged under the letter of a removal",
         with_b([&](auto& f) { f["temp"] = renamed(f["temp"], "/t", "/r"); })},
        {"a removal staged under the letter of a new text",
         with_file("layers/m/c.toml", [&](auto& f) { f["temp"] = renamed(f["temp"], "/r", "/t"); })},
        {"a new text without its digest", with_b([](auto& f) { f["digest"] = ""; })},
        {"a folder above the root", also_in("../x", doc).dump()},
        {"a folder of the state", also_in(".corvalith", doc).dump()},
        {"a run folder without its ids", changed([](nlohmann::json& j) { j.erase("run"); })},
        {"a run folder whose ids are no numbers", changed([](nlohmann::json& j) { j["run"]["ino"] = "1"; })},
        {"a run folder of another run",
         changed([](nlohmann::json& j) { j["staging"] = ".corvalith/run.1-0"; })},
        {"a run folder outside the state folder",
         changed([&](nlohmann::json& j) { j["staging"] = "layers/run." + pid + "-0"; })},
        // The body of this format under the number of an earlier one, whose fields it does not have.
        {"its body labelled with the format that named its own folders by the folder they were in",
         changed([](nlohmann::json& j) { j["format"] = 4; })},
        {"its body labelled with the format that staged beside the files",
         changed([](nlohmann::json& j) { j["format"] = 3; })},
        {"its body labelled with the format before", changed([](nlohmann::json& j) { j["format"] = 2; })},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.text, doc.dump());
        home.write_file(fs::relative(journal, home.path()), c.text);
        for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"rebase"}}) {
            SCOPED_TRACE(args.front());
            const CliResult r = run(args);
            EXPECT_EQ(r.status, 1);
            EXPECT_TRUE(r.err.starts_with("error: the journal " + journal.string() +
                                          " is not one this program wrote ("))
                << r.err;
            Files now = working_copy_files(wc);
            now.erase(".corvalith/journal");
            EXPECT_EQ(now, without_journal);
        }
    }
    // The journal as the run left it, in the form the version before writes (the folder its own folder
    // is made in by its device alone): the next command completes the rebase, the edit merged as ever.
    nlohmann::json before = doc;
    before["own"][0]["in"] = doc.at("own").at(0).at("in").at("dev");
    home.write_file(fs::relative(journal, home.path()), before.dump());
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fmt::format("note: completed the interrupted `rebase` in {}\n", wc.string()));
    EXPECT_EQ(without_check_notes(r.out), "base r8\nM layers/m/b.toml\n");
    EXPECT_EQ(spec_files(), kR8Rebased);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// A rebase over an edit there, killed at each call that names or removes a file, and the volume
// unmounted before the next run. A run killed before its commit is cleared away as ever, nothing on
// the volume touched: the folder it made for itself there stays on the volume, where no later run
// knows to look. One killed after its commit cannot be completed without the volume: a reader says
// where the volume was and what is on it and goes on with the working copy as it is; a writer refuses
// in the same words, and its advice for a volume gone for good names both what to check and what to
// remove. Either way the journal stays and nothing changes. Once the volume is there again, the next
// command completes the run: the working copy is the one from after, with the edit.
TEST_F(MountedFolders, AVolumeUnmountedBeforeTheRecoveryIsWaitedFor) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const auto prepare = [&] {
        const std::string why = fresh_at_r7(Mounting::bound);
        edit({{"layers/m/b.toml", kEdited}});
        serve(8, kR8);
        serve_file(5, "layers/a.toml", "a = 5\n");
        return why;
    };
    if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
    const fs::path count = home.path() / "calls";
    const Fault counted{.calls = "renameat,linkat,unlinkat", .report = count};
    ASSERT_EQ(faulted({"rebase"}, counted).status, 0);
    const long calls = std::stol(cv::testing::read_whole_file(count));
    const fs::path journal = wc / ".corvalith/journal";
    const fs::path volume = other / "shared";
    long waited = 0;
    long undone = 0;
    for (long at = 1; at <= calls; ++at) {
        SCOPED_TRACE(fmt::format("killed at call {}", at));
        ASSERT_EQ(prepare(), "");
        const CliResult killed = faulted({"rebase"}, {.at = at, .kill = true, .calls = counted.calls});
        ASSERT_TRUE(killed.signaled) << killed.err;
        // What the run left: its journal, and the folder of its own on the volume that it names.
        const std::string phase = journal_phase();
        std::string own_name;
        if (!phase.empty()) {
            const nlohmann::json doc = nlohmann::json::parse(cv::testing::read_whole_file(journal));
            if (!doc.at("own").empty()) own_name = doc.at("own").at(0).at("name");
        }
        const bool own_there = !own_name.empty() && fs::exists(volume / own_name);

        unbind();
        const Files outside = working_copy_files(wc);
        const auto on_volume = cv::testing::list_tree(volume);
        const CliResult read = run({"status"});
        EXPECT_EQ(read.status, 0) << read.err;
        EXPECT_EQ(cv::testing::list_tree(volume), on_volume);
        if (phase == "committed") {
            ++waited;
            // Its own folder goes among the run's last steps, right before its journal.
            EXPECT_TRUE(own_there || at > calls - 3) << own_name << ", " << calls << " calls";
            const std::string text = rebase_not_there(mounted / own_name);
            EXPECT_EQ(read.err, "note: " + text);
            EXPECT_EQ(working_copy_files(wc), outside);
            for (const std::vector<std::string>& args : {std::vector<std::string>{"rebase"},
                                                         {"spec", "pull"},
                                                         {"restore", "--revision", "5", "layers/a.toml"}}) {
                SCOPED_TRACE(args.front());
                const CliResult write = run(args);
                EXPECT_EQ(write.status, 1);
                EXPECT_EQ(write.out, "");
                EXPECT_EQ(write.err, "error: " + text);
                EXPECT_EQ(working_copy_files(wc), outside);
                EXPECT_EQ(cv::testing::list_tree(volume), on_volume);
            }
        } else {
            // Nothing the user sees had changed, or all of it had: nothing to wait for.
            EXPECT_EQ(read.err.find("cannot be completed"), std::string::npos) << read.err;
            EXPECT_FALSE(fs::exists(journal));
            if (phase == "staging") {
                ++undone;
                // A folder of its own it could not reach is named, to be removed once the volume is back.
                const std::string cleared =
                    fmt::format("note: cleared the interrupted `rebase` in {}; nothing of yours had changed",
                                wc.string());
                EXPECT_EQ(read.err, own_there ? cleared + ", and " + (mounted / own_name).string() +
                                                    " holds copies only and is removed once its file system "
                                                    "is back\n"
                                              : cleared + "\n");
            }
        }

        ASSERT_EQ(bind_shared(), "");
        const CliResult settled = run({"status"});
        EXPECT_EQ(settled.status, 0) << settled.err;
        EXPECT_EQ(settled.err.find("kept"), std::string::npos) << settled.err;
        // The folder of a run cleared away while the volume was not there goes once it is back.
        if (phase == "staging" && own_there) {
            EXPECT_EQ(settled.err,
                      "note: removed " + (mounted / own_name).string() +
                          ", which an interrupted run left on a file system that was away (it held "
                          "copies only)\n");
        }
        const Files now = spec_files();
        if (phase == "committed") {
            EXPECT_EQ(settled.err,
                      fmt::format("note: completed the interrupted `rebase` in {}\n", wc.string()));
            EXPECT_EQ(now, kR8Rebased);
        } else if (phase == "staging") {
            EXPECT_EQ(now, kR7Edited);
        } else {
            EXPECT_TRUE(now == kR7Edited || now == kR8Rebased)
                << settled.out << ::testing::PrintToString(now);
        }
        EXPECT_TRUE(settled.out.starts_with(now == kR7Edited ? "base r7\n" : "base r8\n")) << settled.out;
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(left_behind(), std::vector<std::string>{});
        EXPECT_FALSE(fs::exists(wc / ".corvalith/run-folders-away"));
    }
    // Kills on both sides of the commit: a change cleared away while the volume was not there, and one
    // that waited for it.
    EXPECT_GT(undone, 0);
    EXPECT_GT(waited, 0);
}

// A rebase killed after its journal named its own folder on the volume, before it made it; then a
// folder of the user's, holding a file of another name and a folder, renamed to that name (by a member
// of a team who may rename there, or by the user). Nothing is emptied on its name alone: the next
// command clears the rebase away and names the folder, left as it stands; a later rebase, which makes
// its own folder beside it, names it again and leaves it; a reader after that says nothing of it.
TEST_F(MountedFolders, AFolderOfTheUsersAtTheNameOfAnOwnFolderNotMadeIsLeft) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = fresh_at_r7(Mounting::tmpfs); !why.empty()) GTEST_SKIP() << why;
    edit({{"layers/m/b.toml", kEdited}});
    serve(8, kR8);
    const fs::path taken = killed_before_making_its_folder(std::nullopt);
    home.write_file(fs::relative(mounted / "notes/draft.md", home.path()), "mine\n");
    fs::create_directories(mounted / "notes/sub");
    fs::rename(mounted / "notes", taken);
    const auto as_left = as_found({taken});
    const std::string named = fmt::format(
        "note: left {} as it stands: it has the name of a folder corvalctl stages copies in, but holds more "
        "than copies\n",
        taken.string());

    CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err,
              fmt::format("note: cleared the interrupted `rebase` in {}; nothing of yours had changed\n",
                          wc.string()) +
                  named);
    EXPECT_EQ(without_check_notes(r.out), "base r7\nM layers/m/b.toml\n");
    EXPECT_EQ(as_found({taken}), as_left);
    r = run({"rebase"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, named);
    EXPECT_EQ(spec_files().at("layers/m/b.toml"), kR8Rebased.at("layers/m/b.toml"));
    r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, "");
    EXPECT_EQ(as_found({taken}), as_left);
    EXPECT_EQ(left_behind(), std::vector<std::string>{taken.string()});
}

// A volume whose top folder is root's, with the user's folders in it, as a container's volume is: a
// later pull and a rebase over an edit, run by the user, write the files in the user's folder there
// with the result they have on one file system, and leave nothing of the run's.
TEST_F(MountedFolders, AVolumeWhoseTopIsRootsIsWrittenInTheUsersFolders) {
    const Files r7 = {{"layers/a.toml", "a = 7\n"},
                      {"layers/m/sub/b.toml", "b = 7\n\nx = 1\n"},
                      {"layers/m/sub/c.toml", "c = 7\n"}};
    // b changed, c gone, d new, and n new in a new folder.
    const Files r8 = {{"layers/a.toml", "a = 7\n"},
                      {"layers/m/sub/b.toml", "b = 8\n\nx = 1\n"},
                      {"layers/m/sub/d.toml", "d = 8\n"},
                      {"layers/m/sub/new/n.toml", "n = 8\n"}};
    const Files r9 = {{"layers/a.toml", "a = 7\n"},
                      {"layers/m/sub/b.toml", "b = 9\n\nx = 1\n"},
                      {"layers/m/sub/new/n.toml", "n = 9\n"}};
    if (const std::string why = users_volume_at_r7(r7, 0755); !why.empty()) GTEST_SKIP() << why;
    const auto written = [&](const std::vector<std::string>& args, const Files& expected,
                             const std::string& shown) {
        SCOPED_TRACE(args.front());
        const CliResult r = cv::testing::run_cli(kProgram, as(options(args), kUser));
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(spec_files(), expected);
        EXPECT_EQ(left_behind(), std::vector<std::string>{});
        EXPECT_EQ(cv::testing::not_owned_by(mounted / "sub", kUser, kUser), std::vector<std::string>{});
        EXPECT_EQ(cv::testing::mode_of(mounted), 0755u);
        EXPECT_EQ(status(), shown);
    };
    serve(8, r8);
    written({"spec", "pull"}, r8, "base r8\nno changes\n");
    edit({{"layers/m/sub/b.toml", "b = 8\n\nx = 'mine'\n"}});
    serve(9, r9);
    Files rebased = r9;
    rebased["layers/m/sub/b.toml"] = "b = 9\n\nx = 'mine'\n";
    written({"rebase"}, rebased, "base r9\nM layers/m/sub/b.toml\n");
}

// A copy of the volume mounted where it was after a crash (one restored from a backup, a share that
// shows other ids for its folders): the folder at the name of the run's own folder holds what the run
// staged, but it is not the folder the run made, and the folder it was made in shows another device.
// The volume the run staged on is not mounted where it was: a reader says so and goes on, a writer
// refuses; neither takes anything from the copy or changes it, nor the working copy. With the volume
// itself mounted there again, the next command completes the run.
TEST_F(MountedFolders, AVolumeMountedAgainWithOtherIdsIsWaitedFor) {
    // Committed, with the texts for the folder staged in the run's own folder there.
    CliResult killed;
    if (const std::string why = rebase_killed(Mounting::bound, Killed::after_the_commit, killed);
        !why.empty())
        GTEST_SKIP() << why;
    ASSERT_TRUE(killed.signaled) << killed.err;
    const fs::path journal = wc / ".corvalith/journal";
    const nlohmann::json doc = nlohmann::json::parse(cv::testing::read_whole_file(journal));
    ASSERT_EQ(doc.at("own").size(), 1u) << doc;
    const fs::path own = mounted / doc.at("own").at(0).at("name").get<std::string>();
    unbind();
    // The same files on a file system of their own, as a share mounted again shows them.
    const fs::path again = home.path() / "again";
    fs::create_directories(again);
    ASSERT_EQ(::mount("tmpfs", again.c_str(), "tmpfs", 0, "size=4m"), 0) << std::strerror(errno);
    mounts.at.push_back(again);
    ASSERT_EQ(std::system(fmt::format("cp -a {}/. {}/", (other / "shared").string(), again.string()).c_str()),
              0);
    ASSERT_EQ(::mount(again.c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr), 0) << std::strerror(errno);
    mounts.at.push_back(mounted);
    ASSERT_TRUE(fs::is_directory(own));
    ASSERT_FALSE(fs::is_empty(own));
    const Files outside = working_copy_files(wc);
    const auto copied = cv::testing::list_tree(again);

    const CliResult read = run({"status"});
    EXPECT_EQ(read.status, 0) << read.err;
    EXPECT_EQ(read.err, "note: " + rebase_not_there(own));
    for (const std::vector<std::string>& args : {std::vector<std::string>{"rebase"}, {"spec", "pull"}}) {
        SCOPED_TRACE(args.front());
        const CliResult write = run(args);
        EXPECT_EQ(write.status, 1);
        EXPECT_EQ(write.err, "error: " + rebase_not_there(own));
    }
    EXPECT_EQ(working_copy_files(wc), outside);
    EXPECT_EQ(cv::testing::list_tree(again), copied);

    // The volume the run staged on, mounted there again.
    unbind();
    ASSERT_EQ(bind_shared(), "");
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.err, fmt::format("note: completed the interrupted `rebase` in {}\n", wc.string()));
    EXPECT_EQ(spec_files(), kR8Rebased);
    EXPECT_FALSE(fs::exists(journal));
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

// A volume open to all with the sticky bit (a shared tmpfs, a team's volume), where another user may
// make any name a run has not made yet. A rebase over the user's edit there is held right before it
// makes its own folder, and the other user takes that very name, and plants a file, a folder and a
// pipe beside the files under names of the run's form: the run makes its folder under another name,
// and leaves theirs as they are. So for the user, and for root, who acts
// as the user in their working copy. Then a run killed after its journal named its own folder, before
// it made it, whose name the other user then takes (a folder with a "d0" in it): the next command
// settles the run without touching their folder, and no later command fails.
TEST_F(MountedFolders, OthersOnASharedVolumeCannotTakeTheRunsNames) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path journal = wc / ".corvalith/journal";
    const fs::path pause = home.path() / "pause/here";  // in a folder open to all
    // The user's working copy at r7 with the edit, on the shared volume, and r8 served.
    const auto prepare = [&] {
        const std::string why = users_volume_at_r7(kR7, 01777);
        if (!why.empty()) return why;
        edit({{"layers/m/b.toml", kEdited}});
        cv::testing::chown_tree(mounted / "b.toml", kUser);
        serve(8, kR8);
        return why;
    };
    // An entry made by the other user: a file ('f') or a pipe ('p') anyone may write, or a folder ('d')
    // anyone may write in.
    const auto plant = [](const fs::path& p, char kind) {
        if (kind == 'd') {
            ASSERT_EQ(::mkdir(p.c_str(), 0700), 0) << p;
        } else if (kind == 'p') {
            ASSERT_EQ(::mkfifo(p.c_str(), 0600), 0) << p;
        } else {
            const int fd = ::open(p.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
            ASSERT_GE(fd, 0) << p;
            const std::string_view text = "theirs = 1\n";
            EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
            ::close(fd);
        }
        ASSERT_EQ(::lchown(p.c_str(), kPlanter, kPlanter), 0) << p;
        ASSERT_EQ(::chmod(p.c_str(), kind == 'd' ? 0777 : 0666), 0) << p;
    };
    // The entries below the working copy that are not the user's, but the volume's top folder and
    // what the other user planted.
    const auto not_the_users = [&](const std::vector<fs::path>& planted) {
        std::vector<std::string> out = cv::testing::not_owned_by(wc, kUser, kUser);
        std::erase_if(out, [&](const std::string& e) {
            return e.starts_with(mounted.string() + " (") ||
                   std::any_of(planted.begin(), planted.end(),
                               [&](const fs::path& p) { return e.starts_with(p.string()); });
        });
        return out;
    };
    const auto sorted = [](std::vector<std::string> v) {
        std::sort(v.begin(), v.end());
        return v;
    };
    for (const std::optional<uid_t> runner : {std::optional<uid_t>(kUser), std::optional<uid_t>()}) {
        SCOPED_TRACE(runner ? "run by the user" : "run by root");
        if (const std::string why = prepare(); !why.empty()) GTEST_SKIP() << why;
        fs::create_directories(pause.parent_path());
        ASSERT_EQ(::chmod(pause.parent_path().c_str(), 01777), 0);
        // The folders the run tries to make for itself are counted.
        const fs::path tries = pause.parent_path() / (runner ? "tries-user" : "tries-root");
        cv::testing::CliOptions o = as(with_fault(options({"rebase"}), wc,
                                                  {.calls = "mkdirat",
                                                   .name = ".corvalith.run.",
                                                   .report = tries,
                                                   .pause = pause,
                                                   .pause_calls = "openat,linkat,mkdirat",
                                                   .pause_name = ".corvalith.run."}),
                                       runner);
        cv::testing::CliProcess rebase(kProgram, std::move(o));
        ASSERT_TRUE(reached_pause(rebase, pause)) << "the run made no name there: " << rebase.finish().err;
        const nlohmann::json doc = nlohmann::json::parse(cv::testing::read_whole_file(journal));
        const std::string run =
            doc.at("staging").get<std::string>().substr(std::string(".corvalith/run.").size());
        std::vector<fs::path> planted;
        const std::pair<const char*, char> old_names[] = {{"t0", 'f'}, {"o0", 'd'}, {"d0", 'p'}};
        for (const auto& [name, kind] : old_names) {
            planted.push_back(mounted / fmt::format(".corvalith.run.{}.{}", run, name));
            plant(planted.back(), kind);
        }
        // The folder the run is about to make, by the name its journal gives it now.
        ASSERT_EQ(doc.at("own").size(), 1u) << doc;
        const nlohmann::json& own = doc.at("own").at(0);
        EXPECT_TRUE(own.is_object()) << doc;
        if (own.is_object()) {
            EXPECT_EQ(own.at("dir"), "layers/m");
            planted.push_back(mounted / own.at("name").get<std::string>());
            plant(planted.back(), 'd');
        }
        const auto theirs = as_found(planted);
        fs::remove(pause);
        const CliResult r = rebase.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(cv::testing::read_whole_file(tries), "2\n");
        EXPECT_EQ(as_found(planted), theirs);
        EXPECT_EQ(users_files(), kR8Rebased);
        std::vector<std::string> planted_names;
        for (const fs::path& p : planted) planted_names.push_back(p.string());
        EXPECT_EQ(sorted(left_behind()), sorted(planted_names));
        EXPECT_EQ(not_the_users(planted), std::vector<std::string>{});

        // Killed between naming its folder and making it; the other user takes the name.
        ASSERT_EQ(prepare(), "");
        const fs::path taken = killed_before_making_its_folder(runner);
        plant(taken, 'd');
        plant(taken / "d0", 'f');
        const auto taken_as = as_found({taken});
        const CliResult settled = cv::testing::run_cli(kProgram, as(options({"status"}), runner));
        EXPECT_EQ(settled.status, 0) << settled.err;
        EXPECT_EQ(settled.err, "note: cleared the interrupted `rebase` in " + wc.string() +
                                   "; nothing of yours had changed\n");
        EXPECT_EQ(without_check_notes(settled.out), "base r7\nM layers/m/b.toml\n");
        EXPECT_FALSE(fs::exists(journal));
        EXPECT_EQ(users_files(), kR7Edited);
        const CliResult later = cv::testing::run_cli(kProgram, as(options({"rebase"}), runner));
        EXPECT_EQ(later.status, 0) << later.err;
        EXPECT_EQ(users_files(), kR8Rebased);
        const CliResult last = cv::testing::run_cli(kProgram, as(options({"status"}), runner));
        EXPECT_EQ(last.status, 0) << last.err;
        EXPECT_EQ(last.err, "");
        EXPECT_EQ(as_found({taken}), taken_as);
        EXPECT_EQ(left_behind(), std::vector<std::string>{taken.string()});
        EXPECT_EQ(not_the_users({taken}), std::vector<std::string>{});
    }
}

// Volumes where another user may rename what a run makes there: a team's (root's, open to a group the
// user and the other user share) and a sticky one the other user owns. A rebase over the user's edit
// there is paused right after it makes its own folder on the volume, once it has opened it, once it has
// staged its texts there, and once the change is committed, while the other user swaps in a folder of theirs
// (one rename exchanging the two), holding files under the names the run stages under: none of their files
// takes a name of the user's, and the run completes with the user's texts or fails with nothing changed.
// After a kill, a folder of theirs with files put at the name of the run's folder once the change is
// committed, and an empty one put at the name of a folder the run had named but not made yet, neither end in
// the user's files nor make a command fail; their folders stay as they left them. So for the user, and for
// root acting as the user by sudo.
TEST_F(MountedFolders, OthersWhoMayRenameOnTheVolumeCannotSwapInTheirFolder) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path journal = wc / ".corvalith/journal";
    const fs::path pause = home.path() / "pause/here";  // in a folder open to all
    const std::string their_text = "theirs = 1\n";
    const std::initializer_list<std::string_view> staged_names = {"t0", "t1", "t2", "t3", "t4", "t5", "t6",
                                                                  "t7", "t8", "r0", "r1", "r2", "r3"};
    run_group = kTeam;
    sudo_for = kUser;
    struct Volume {
        std::string name;
        uid_t owner;
        mode_t mode;
    };
    const Volume volumes[] = {{"a team's volume", 0, 02775},
                              {"a sticky volume of the other user's", kPlanter, 01777}};
    // The user's working copy at r7 with the edit, its `layers/m` the volume `v`, and r8 served. Every
    // entry of the user's is in the group they share with the other user, which root acting as the user
    // takes too.
    const auto prepare = [&](const Volume& v) {
        std::string why = users_volume_at_r7(kR7, v.mode);
        if (!why.empty()) return why;
        edit({{"layers/m/b.toml", kEdited}});
        for (const auto& e : fs::recursive_directory_iterator(wc)) {
            if (e.path() != mounted && ::lchown(e.path().c_str(), kUser, kTeam) != 0)
                return std::string(std::strerror(errno));
        }
        if (::lchown(wc.c_str(), kUser, kTeam) != 0 || ::lchown(mounted.c_str(), v.owner, kTeam) != 0 ||
            ::chmod(mounted.c_str(), v.mode) != 0)
            return std::string(std::strerror(errno));
        serve(8, kR8);
        return why;
    };
    // Every working file holds a text of the user's: as before the rebase, or as after it.
    const auto users_texts = [&] {
        for (const auto& [path, text] : users_files()) {
            const bool before = kR7Edited.contains(path) && kR7Edited.at(path) == text;
            const bool after = kR8Rebased.contains(path) && kR8Rebased.at(path) == text;
            EXPECT_TRUE(before || after) << path << ": " << text;
        }
    };
    // The other user exchanges a folder of theirs, holding files under the run's staged names, with the
    // run's own folder on the volume (its only one there): `made`, and what stands there then.
    const auto swap_theirs_in = [&](fs::path& made, std::map<std::string, std::string>& swapped) {
        const std::vector<fs::path> there = runs_folders_there();
        ASSERT_EQ(there.size(), 1u);
        made = there[0];
        const fs::path theirs = mounted / ".theirs";
        ASSERT_EQ(folder_as(kPlanter, kTeam, theirs, 0777, staged_names, their_text), 0);
        ASSERT_EQ(exchange_as(kPlanter, kTeam, theirs, made), 0);
        swapped = as_found({made});
    };
    for (const Volume& v : volumes) {
        for (const std::optional<uid_t> runner : {std::optional<uid_t>(kUser), std::optional<uid_t>()}) {
            SCOPED_TRACE(fmt::format("{}, run by {}", v.name, runner ? "the user" : "root for the user"));
            if (const std::string why = prepare(v); !why.empty()) GTEST_SKIP() << why;
            const std::string commit = std::to_string(journal_renames({"rebase"}, runner));
            const struct {
                std::string name;
                std::map<std::string, std::string> env;
            } points[] = {
                {"right after the run makes its folder",
                 {{"CV_FAULT_PAUSE_CALLS", "openat"},
                  {"CV_FAULT_PAUSE_NAME", ".corvalith.run."},
                  {"CV_FAULT_PAUSE_READS", "1"},
                  {"CV_FAULT_PAUSE_AT", "1"}}},
                // Its journal is written as the run starts, then naming the folder, then with the
                // folder's ids.
                {"once the run has opened its folder",
                 {{"CV_FAULT_PAUSE_CALLS", "renameat"},
                  {"CV_FAULT_PAUSE_NAME", "journal"},
                  {"CV_FAULT_PAUSE_AT", "3"}}},
                {"once the run has staged its texts there, before the commit",
                 {{"CV_FAULT_PAUSE_CALLS", "renameat"},
                  {"CV_FAULT_PAUSE_NAME", "journal"},
                  {"CV_FAULT_PAUSE_AT", commit}}},
                {"once the change is committed, before its first text is placed",
                 {{"CV_FAULT_PAUSE_CALLS", "renameat"},
                  {"CV_FAULT_PAUSE_AT", std::to_string(std::stol(commit) + 1)}}},
            };
            for (const auto& point : points) {
                SCOPED_TRACE(point.name);
                if (const std::string why = prepare(v); !why.empty()) GTEST_SKIP() << why;
                fs::create_directories(pause.parent_path());
                ASSERT_EQ(::chmod(pause.parent_path().c_str(), 01777), 0);
                cv::testing::CliOptions o = as(with_fault(options({"rebase"}), wc, {}), runner);
                o.env["CV_FAULT_PAUSE"] = pause.string();
                for (const auto& [k, value] : point.env) o.env[k] = value;
                cv::testing::CliProcess rebase(kProgram, std::move(o));
                ASSERT_TRUE(reached_pause(rebase, pause)) << "the run did not pause: " << rebase.finish().err;
                fs::path made;
                std::map<std::string, std::string> swapped;
                ASSERT_NO_FATAL_FAILURE(swap_theirs_in(made, swapped));
                fs::remove(pause);
                const CliResult r = rebase.finish();
                EXPECT_EQ(users_files(), r.status == 0 ? kR8Rebased : kR7Edited) << r.err;
                EXPECT_EQ(as_found({made}), swapped);
                if (r.status != 0) {
                    EXPECT_FALSE(fs::exists(journal));
                }
                const CliResult next = cv::testing::run_cli(kProgram, as(options({"status"}), runner));
                EXPECT_EQ(next.status, 0) << next.err;
                EXPECT_EQ(next.err, "");
                EXPECT_EQ(as_found({made}), swapped);
            }

            // Killed once the change is committed; their folder, with files, swapped in at the name of
            // the run's.
            ASSERT_EQ(prepare(v), "");
            const Fault kill = commit_kill({"rebase"}, Killed::after_the_commit, runner);
            ASSERT_EQ(prepare(v), "");
            ASSERT_TRUE(faulted({"rebase"}, kill, runner).signaled);
            expect_phase(Killed::after_the_commit);
            fs::path made;
            std::map<std::string, std::string> swapped;
            ASSERT_NO_FATAL_FAILURE(swap_theirs_in(made, swapped));
            for (int i = 0; i < 2; ++i) {
                const CliResult r = cv::testing::run_cli(kProgram, as(options({"status"}), runner));
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.err.find("error"), std::string::npos) << r.err;
                if (i == 1) {
                    EXPECT_EQ(r.err, "");
                }
                users_texts();
                EXPECT_EQ(as_found({made}), swapped);
            }

            // Killed after its journal named its folder, before it made it; an empty folder of theirs
            // put at that name.
            ASSERT_EQ(prepare(v), "");
            const fs::path taken = killed_before_making_its_folder(runner);
            ASSERT_EQ(folder_as(kPlanter, kTeam, taken, 0755, {}, ""), 0);
            const auto empty = as_found({taken});
            CliResult r = cv::testing::run_cli(kProgram, as(options({"status"}), runner));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "note: cleared the interrupted `rebase` in " + wc.string() +
                                 "; nothing of yours had changed\n");
            EXPECT_EQ(users_files(), kR7Edited);
            r = cv::testing::run_cli(kProgram, as(options({"rebase"}), runner));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(users_files(), kR8Rebased);
            r = cv::testing::run_cli(kProgram, as(options({"status"}), runner));
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(r.err, "");
            EXPECT_EQ(as_found({taken}), empty);
        }
    }
}

// An import's files written into a folder that is no working copy, with a file system mounted below
// it: the change keeps no journal, and a kill leaves its run folder beside the files and its own folder
// on the mounted one for the next run to find. Killed at each call that changes that folder, then
// imported again from a configuration changed since: the next import removes the folder its killed run
// left on the mounted file system as it passes it, and its run folder, and writes its files; nothing
// of a run's is left.
TEST(KeptNoJournal, AKilledImportIntoAPlainFolderIsClearedByTheNextThatPassesIt) {
    // The files of the import of round `n`, one of them replacing a file there.
    const auto files_of = [](int n) {
        return std::vector<commands::FileEdit>{{"layers/m/a.toml", fmt::format("a = {}\n", n)},
                                               {"layers/m/b.toml", fmt::format("b = {}\n", n)},
                                               {"layers/m/sub/c.toml", fmt::format("c = {}\n", n)},
                                               {"layers/x.toml", fmt::format("x = {}\n", n)}};
    };
    // The test's own program, started again as the child that makes the import's change: with
    // CV_E2E_IMPORT_INTO set, it writes the files of round CV_E2E_IMPORT_ROUND there and nothing else.
    if (const char* into = std::getenv("CV_E2E_IMPORT_INTO")) {
        const char* round = std::getenv("CV_E2E_IMPORT_ROUND");
        commands::change_working_copy({into}, {.command = "import", .files = files_of(std::atoi(round))});
        return;
    }
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (::geteuid() != 0) GTEST_SKIP() << "mounting a file system needs root";
    cv::testing::TempHome home;
    const fs::path plain = home.path() / "plain";
    const fs::path mounted = plain / "layers/m";
    fs::create_directories(mounted);
    if (::mount("tmpfs", mounted.c_str(), "tmpfs", 0, "size=1m") != 0)
        GTEST_SKIP() << "cannot mount a file system here: " << std::strerror(errno);
    struct Unmount {
        const fs::path& at;
        ~Unmount() { ::umount2(at.c_str(), MNT_DETACH); }
    } unmount{mounted};
    const ::testing::TestInfo* test = ::testing::UnitTest::GetInstance()->current_test_info();
    const auto import = [&](int round, const Fault& fault) {
        cv::testing::CliOptions o;
        o.args = {fmt::format("--gtest_filter={}.{}", test->test_suite_name(), test->name())};
        o.env = {{"CV_E2E_IMPORT_INTO", plain.native()}, {"CV_E2E_IMPORT_ROUND", std::to_string(round)}};
        return cv::testing::run_cli(fs::read_symlink("/proc/self/exe"),
                                    with_fault(std::move(o), plain, fault));
    };
    // The folder as before the first import: a file of it that the import replaces.
    const auto prepare = [&] {
        for (const fs::path& dir : {plain / "layers", mounted}) {
            for (const auto& e : fs::directory_iterator(dir)) {
                if (e.path() != mounted) fs::remove_all(e.path());
            }
        }
        home.write_file("plain/layers/m/b.toml", "b = 'old'\n");
    };
    Files second;
    for (const commands::FileEdit& f : files_of(2)) second[f.path] = *f.text;
    const fs::path count = home.path() / "calls";
    prepare();
    ASSERT_EQ(import(1, {.report = count}).status, 0);
    const long calls = std::stol(cv::testing::read_whole_file(count));
    for (long at = 1; at <= calls; ++at) {
        SCOPED_TRACE(fmt::format("killed at call {} of {}", at, calls));
        prepare();
        ASSERT_TRUE(import(1, {.at = at, .kill = true}).signaled);
        const cv::testing::CliResult next = import(2, {});
        EXPECT_EQ(next.status, 0) << next.err;
        // It says what it removed, and nothing else.
        for (std::size_t line = 0; line < next.err.size(); line = next.err.find('\n', line) + 1) {
            const std::string said = next.err.substr(line, next.err.find('\n', line) - line);
            EXPECT_TRUE(said.starts_with("note: removed " + plain.string() + "/") &&
                        said.ends_with(", which an interrupted run left (it held copies only)"))
                << next.err;
        }
        EXPECT_EQ(working_copy_files(plain), second);
        std::vector<std::string> hidden;
        for (const auto& e : fs::recursive_directory_iterator(plain)) {
            if (e.path().filename().string().starts_with(".")) hidden.push_back(e.path().string());
        }
        EXPECT_EQ(hidden, std::vector<std::string>{});
    }
}

}  // namespace
}  // namespace cv::e2e::mounted_folders
