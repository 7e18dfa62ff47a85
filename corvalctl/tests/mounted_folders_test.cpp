// A folder of the working copy that is another file system (a bind mount, a container volume, a
// virtual machine's shared folder): pulls, rebases and restores write there as anywhere else, whole
// or not at all, and a run killed midway is settled by the next one with nothing lost and nothing of
// its own left behind.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/mount.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <functional>
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "corvalctl/tests/program.hpp"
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
        if (::mount((other / "shared").c_str(), mounted.c_str(), nullptr, MS_BIND, nullptr) != 0)
            return fmt::format("cannot bind a folder here: {}", std::strerror(errno));
        mounts.at.push_back(mounted);
        return {};
    }

    // No working copy and nothing mounted.
    void start_afresh() {
        mounts.unmount_all();
        fs::remove_all(wc);
        fs::remove_all(other);
    }

    // A fresh working copy at r7 whose `layers/m` (or state folder) is then moved onto a file system
    // of its own, as a user moves a folder onto a volume.
    std::string fresh_at_r7(Mounting how) {
        start_afresh();
        pull(7, kR7);
        const fs::path folder = how == Mounting::state ? wc / ".corvalith" : mounted;
        const fs::path moving = home.path() / "moving";
        fs::remove_all(moving);
        fs::copy(folder, moving, fs::copy_options::recursive);
        fs::remove_all(folder);
        if (std::string why = mount_folder(how); !why.empty()) return why;
        fs::copy(moving, folder, fs::copy_options::recursive);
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
    std::string status() {
        std::string out = run({"status"}).out;
        for (std::size_t at; (at = out.find("  (")) != std::string::npos;)
            out.erase(at, out.find('\n', at) - at);
        return out;
    }

    CliResult faulted(const std::vector<std::string>& args, const Fault& f) {
        return cv::testing::run_cli(kProgram, with_fault(options(args), wc, f));
    }
};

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
        edit({{"layers/m/b.toml", "b = 7\n\nx = 'mine'\n"}});
        serve(8, kR8);
        r = run({"rebase"});
        EXPECT_EQ(r.status, 0) << r.err;
        Files rebased = kR8;
        rebased["layers/m/b.toml"] = "b = 8\n\nx = 'mine'\n";
        EXPECT_EQ(spec_files(), rebased);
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
// names or removes a file: a failed run undoes its change and names no file of its own; what a killed
// run left is settled by the next run. Either way the working copy is the one from before or after,
// with the edit kept and none of the run's names left.
TEST_F(MountedFolders, AFailedOrKilledRunIsUndoneOrSettled) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const std::string edited = "b = 7\n\nx = 'mine'\n";
    Files restored = kR7;
    restored["layers/m/b.toml"] = "b = 5\n";
    restored.erase("layers/m/c.toml");
    Files rebased = kR8;
    rebased["layers/m/b.toml"] = "b = 8\n\nx = 'mine'\n";
    Files edited_r7 = kR7;
    edited_r7["layers/m/b.toml"] = edited;
    const struct {
        std::string name;
        std::vector<std::string> args;
        bool edit;
        Files before;
        Files after;
        std::string base_after;
    } cases[] = {
        {"later pull", {"spec", "pull"}, false, kR7, kR8, "base r8\n"},
        {"rebase", {"rebase"}, true, edited_r7, rebased, "base r8\n"},
        {"restore",
         {"restore", "--revision", "5", "layers/m/b.toml", "layers/m/c.toml"},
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
                if (c.edit) edit({{"layers/m/b.toml", edited}});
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
            // Every step of the change has its turn: staging beside the files, taking them out of the
            // way, placing the new texts, and clearing away.
            EXPECT_GT(calls, 6);
            for (long at = 1; at <= calls; ++at) {
                SCOPED_TRACE(fmt::format("at call {}", at));
                ASSERT_EQ(prepare(), "");
                const CliResult r = faulted(c.args, {.at = at, .kill = kill, .calls = counted.calls});
                if (kill) {
                    EXPECT_TRUE(r.signaled) << r.err;
                } else if (r.status != 0) {
                    EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
                    EXPECT_EQ(r.err.find(".corvalith.run."), std::string::npos) << r.err;
                    EXPECT_EQ(r.err.find("/.corvalith/run."), std::string::npos) << r.err;
                    EXPECT_EQ(spec_files(), c.before);
                    EXPECT_FALSE(fs::exists(wc / ".corvalith/journal"));
                }
                const CliResult settled = run({"status"});
                EXPECT_EQ(settled.status, 0) << settled.err;
                EXPECT_EQ(settled.err.find("kept"), std::string::npos) << settled.err;
                const Files now = spec_files();
                EXPECT_TRUE(now == c.before || now == c.after)
                    << settled.out << ::testing::PrintToString(now);
                EXPECT_TRUE(settled.out.starts_with(now == c.before ? "base r7\n" : c.base_after))
                    << settled.out;
                EXPECT_EQ(left_behind(), std::vector<std::string>{});
            }
        }
    }
}

// A journal that names staged files beside their files is acted on only when each is its own run's,
// beside the file it is for, in a folder the journal named before: any other is not the program's,
// and changes nothing.
TEST_F(MountedFolders, AJournalNamingOtherHiddenNamesChangesNothing) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    if (const std::string why = fresh_at_r7(Mounting::tmpfs); !why.empty()) GTEST_SKIP() << why;
    edit({{"layers/m/b.toml", "b = 7\n\nx = 'mine'\n"}});
    serve(8, kR8);
    // Killed as it puts base.json in place: every working file is r8's, and the journal names the
    // staged files beside those of the mounted folder.
    const CliResult killed =
        faulted({"rebase"}, {.at = 1, .kill = true, .calls = "renameat", .name = "base.json"});
    ASSERT_TRUE(killed.signaled) << killed.err;
    const fs::path journal = wc / ".corvalith/journal";
    const std::string real = cv::testing::read_whole_file(journal);
    const nlohmann::json doc = nlohmann::json::parse(real);
    ASSERT_EQ(doc.at("beside"), nlohmann::json::array({"layers/m"})) << real;
    Files without_journal = working_copy_files(wc);
    without_journal.erase(".corvalith/journal");
    // The entry of layers/m/b.toml changed by `change`.
    const auto with_b = [&](const std::function<void(nlohmann::json&)>& change) {
        nlohmann::json j = doc;
        for (nlohmann::json& f : j.at("files")) {
            if (f.at("path") == "layers/m/b.toml") change(f);
        }
        return j.dump();
    };
    const auto renamed = [](std::string name, const std::string& from, const std::string& to) {
        return name.replace(name.find(from), from.size(), to);
    };
    const struct {
        std::string name;
        std::string text;
    } cases[] = {
        {"a staged name of another run", with_b([&](auto& f) {
             f["temp"] = renamed(f["temp"], fmt::format(".run.{}-", doc.at("pid").get<long>()), ".run.1-");
         })},
        {"a hidden name of the user's", with_b([](auto& f) { f["save"] = "layers/m/.b.toml.swp"; })},
        {"a staged name in a folder off its file's path",
         [&] {
             nlohmann::json j = nlohmann::json::parse(
                 with_b([&](auto& f) { f["temp"] = renamed(f["temp"], "layers/m/", "routes/"); }));
             j["beside"] = {"layers/m", "routes"};
             return j.dump();
         }()},
        {"a staged name in a folder the journal did not name",
         with_b([&](auto& f) { f["save"] = renamed(f["save"], "layers/m/", "layers/"); })},
        {"a staged name of another letter",
         with_b([&](auto& f) { f["save"] = renamed(f["save"], ".o", ".t"); })},
        {"a folder above the root",
         [&] {
             nlohmann::json j = doc;
             j["beside"] = {"layers/m", "../x"};
             return j.dump();
         }()},
        {"a folder of the state",
         [&] {
             nlohmann::json j = doc;
             j["beside"] = {"layers/m", ".corvalith"};
             return j.dump();
         }()},
        {"staged names beside their files in the format before",
         [&] {
             nlohmann::json j = doc;
             j["format"] = 2;
             return j.dump();
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        ASSERT_NE(c.text, doc.dump());
        home.write_file(fs::relative(journal, home.path()), c.text);
        const CliResult r = run({"status"});
        EXPECT_EQ(r.status, 1);
        EXPECT_TRUE(
            r.err.starts_with("error: the journal " + journal.string() + " is not one this program wrote ("))
            << r.err;
        Files now = working_copy_files(wc);
        now.erase(".corvalith/journal");
        EXPECT_EQ(now, without_journal);
    }
    // The journal as the run left it is settled: the rebase undone, the edit there as it was.
    home.write_file(fs::relative(journal, home.path()), real);
    EXPECT_EQ(status(), "base r7\nM layers/m/b.toml\n");
    EXPECT_EQ(cv::testing::read_whole_file(mounted / "b.toml"), "b = 7\n\nx = 'mine'\n");
    EXPECT_EQ(left_behind(), std::vector<std::string>{});
}

}  // namespace
}  // namespace cv::e2e::mounted_folders
