// What the disk holds when the machine loses power during or just after a command that writes: the
// command's files lie on a small ext4 file system (default options: ordered data, delayed
// allocation) in an image served through a disk that logs every write and flush the loop device
// sends it. The run is replayed to each of its flushes (each point where the file system asked the
// disk to make what came before durable), and each of those disks is mounted, its journal replayed
// as at the next boot. A working copy must then hold every file as it was before the run or after
// a whole run, whole, local edits included; `status` must say so, and the same command again must
// leave the working copy as a run no power cut touched, with no temporary left. The recovery run
// from each different journal those disks hold is itself recorded and replayed to each of its
// flushes. A command that saves the configuration or
// enrolment files must leave each file old or new, whole, and all of them new at its last flush
// before it exits with 0.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <filesystem>
#include <functional>
#include <map>
#include <optional>
#include <ostream>
#include <set>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "corvalctl/tests/program.hpp"
#include "testing/cli_runner.hpp"
#include "testing/loop_disk.hpp"
#include "testing/temp_home.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::power_loss {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using cv::testing::RecordedDisk;
using Files = SpecFiles;

constexpr unsigned kImageMib = 8;

// What a user finds after the next `status`: what it says (without its note of a settled run) and
// every file below the working copy with its bytes, the lock file aside.
struct Seen {
    int status = 0;
    std::string out;
    std::string err;
    Files files;
    bool operator==(const Seen&) const = default;
};

std::ostream& operator<<(std::ostream& os, const Seen& s) {
    os << "status " << s.status << ": " << s.out << s.err;
    for (const auto& [path, text] : s.files)
        os << "  " << path << " (" << text.size() << " bytes) = " << text.substr(0, 60) << "\n";
    return os;
}

// Disk images and their logs (in memory where it can be), and the folders where a disk is served
// and mounted, one disk at a time.
class PowerLoss : public WorkingCopyRuns {
  protected:
    fs::path disk = home.path() / "disk";  // where each image is mounted in turn
    fs::path served = home.path() / "served";
    cv::testing::ImageFolder images;
    fs::path prepared = images.path() / "prepared.img";
    fs::path state = images.path() / "state.img";
    fs::path inner_state = images.path() / "inner-state.img";
    fs::path run_log = images.path() / "run.log";
    fs::path recovery_log = images.path() / "recovery.log";
    std::optional<cv::testing::LoopMount> mounted;

    void SetUp() override {
        const std::string unavailable = cv::testing::recorded_disk_unavailable();
        if (!unavailable.empty()) GTEST_SKIP() << unavailable;
        wc = disk / "wc";
        try {
            cv::testing::make_ext4_image(prepared, kImageMib);
            RecordedDisk probe(prepared, run_log, served, disk);
        } catch (const std::exception& e) {
            GTEST_SKIP() << "no recorded ext4 disk can be mounted here: " << e.what();
        }
    }
    void TearDown() override { mounted.reset(); }

    void mount(const fs::path& image) {
        mounted.reset();
        mounted.emplace(image, disk);
    }

    // A fresh file system in `prepared`, mounted while `prepare` makes what the run starts from.
    void prepare_image(const std::function<void()>& prepare) {
        cv::testing::make_ext4_image(prepared, kImageMib);
        mount(prepared);
        prepare();
        mounted.reset();  // unmounted: all of it on the disk, as files left for a while are
    }

    // Runs `during` on `image` served through a recorded disk logging to `log`; how far the log had
    // come when `during` returned.
    std::uintmax_t recorded(const fs::path& image, const fs::path& log, const std::function<void()>& during) {
        RecordedDisk recording(image, log, served, disk);
        during();
        return recording.logged();
    }
};

// The recording itself: a file written, synced and renamed into a folder that is then synced is on
// the disk at the last flush; a file renamed after that, its folder not synced, is not (unless the
// file system happened to commit on its own meanwhile).
TEST_F(PowerLoss, TheLastFlushHoldsWhatWasSyncedOnly) {
    const auto write_synced = [](const fs::path& path, const std::string& text) {
        const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
        ASSERT_GE(fd, 0) << path;
        EXPECT_EQ(::write(fd, text.data(), text.size()), static_cast<ssize_t>(text.size()));
        EXPECT_EQ(::fsync(fd), 0);
        ::close(fd);
    };
    prepare_image([] {});
    std::uintmax_t before_rename = 0;
    const std::uintmax_t end = recorded(prepared, run_log, [&] {
        write_synced(disk / "kept.tmp", "kept\n");
        fs::rename(disk / "kept.tmp", disk / "kept");
        const int dir = ::open(disk.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
        ASSERT_GE(dir, 0);
        EXPECT_EQ(::fsync(dir), 0);
        ::close(dir);
        write_synced(disk / "lost.tmp", "lost\n");
        before_rename = fs::file_size(run_log);  // as RecordedDisk::logged() says
        fs::rename(disk / "lost.tmp", disk / "lost");
    });
    cv::testing::BlockLog log(run_log);
    const std::vector<std::size_t> flushes = log.flush_states(end);
    ASSERT_FALSE(flushes.empty());
    log.write_state(prepared, flushes.back(), state);
    mount(state);
    Files want = {{"kept", "kept\n"}, {"lost.tmp", "lost\n"}};
    if (log.flush_states(before_rename).size() < flushes.size())
        want = {{"kept", "kept\n"}, {"lost", "lost\n"}};
    EXPECT_EQ(cv::testing::list_tree(disk, {.folders = false, .left_out = {"lost+found"}}), want);
}

// ---- Commands that change the working copy ----

// Five files at r7; at r8 a and b change, r goes, n comes in a new folder, c and d stay.
const Files kR7 = {{"layers/a.toml", "a = 7\n\nx = 1\n"},
                   {"layers/b.toml", "b = 7\n"},
                   {"layers/c.toml", "c = 7\n"},
                   {"layers/d.toml", "d = 7\n"},
                   {"routes/r.toml", "r = 7\n"}};
const Files kR8 = {{"layers/a.toml", "a = 8\n\nx = 1\n"},
                   {"layers/b.toml", "b = 8\n"},
                   {"layers/c.toml", "c = 7\n"},
                   {"layers/d.toml", "d = 7\n"},
                   {"layers/sub/n.toml", "n = 8\n"}};

class EachWriter : public PowerLoss, public ::testing::WithParamInterface<std::string> {
  protected:
    // What a whole run and a second run leave, without a power cut.
    struct Reference {
        Seen before, after, after_again;
        CliResult whole, again;
    };

    // The writer named `name`.
    Writer writer(const std::string& name) {
        for (Writer& w : writers(kR7, kR8)) {
            if (w.name == name) return std::move(w);
        }
        throw std::invalid_argument("no writer " + name);
    }

    Seen settled() {
        CliResult r = run({"status"});
        // What the recovery said it did (the change it completed or cleared away, a run folder it
        // removed) is not what the user finds.
        while (r.err.starts_with("note: ") || r.err.starts_with("  ")) r.err.erase(0, r.err.find('\n') + 1);
        return {r.status, r.out, r.err, working_copy_files(wc)};
    }

    // What the user finds on the disk mounted now, `where` the power went: `before` or a whole run's
    // result, or (`again_too`) the result of a second whole run. False when it is neither.
    bool whole(const Seen& now, const Reference& ref, bool again_too, const std::string& where) {
        EXPECT_EQ(now.err.find("is not one this program wrote"), std::string::npos)
            << where << ": the journal stops every command\n"
            << now;
        const bool ok = now == ref.before || now == ref.after || (again_too && now == ref.after_again);
        EXPECT_TRUE(ok) << where << ": neither the files before the run nor those after it\n" << now;
        return ok;
    }

    // The same command again, from what `now` shows, goes on as from a disk no power cut touched:
    // from the files before the run to a whole run's result, from that result to a second run's.
    void recover(const Writer& w, const Seen& now, const Reference& ref, const std::string& where) {
        const bool from_before = now == ref.before;
        const CliResult next = run(w.args);
        EXPECT_EQ(next.status, from_before ? ref.whole.status : ref.again.status)
            << where << ": " << next.err;
        EXPECT_EQ(settled(), from_before ? ref.after : ref.after_again)
            << where << ": the command again does not leave what a whole run does";
    }

    // Power lost at every flush of a run of `w`, and at every flush of the recovery run from each
    // different journal those leave.
    void cut_power(const Writer& w) {
        SCOPED_TRACE(w.name);
        Reference ref;
        prepare_image([&] {
            fs::create_directories(wc);
            w.prepare();
            ref.before = settled();
        });

        // Without a power cut: what a whole run leaves, and what the same command then does.
        cv::testing::copy_image(prepared, state);
        mount(state);
        ref.whole = run(w.args);
        ASSERT_EQ(ref.whole.status, w.status) << ref.whole.err;
        ref.after = settled();
        ASSERT_NE(ref.after, ref.before);
        ref.again = run(w.args);
        ref.after_again = settled();
        mounted.reset();

        const std::uintmax_t end = recorded(prepared, run_log, [&] {
            const CliResult r = run(w.args);
            EXPECT_EQ(r.status, w.status) << r.err;
        });
        cv::testing::BlockLog log(run_log);
        const std::vector<std::size_t> flushes = log.flush_states(end);
        ASSERT_FALSE(flushes.empty()) << "the run reached no flush of the disk";

        // What decides how a recovery run goes: the journal a power cut leaves (the phase of the run
        // and the changes it holds), or the files themselves where it leaves none. The recovery
        // runs with power cuts of their own are the first from each (the one from the files before
        // the run is the run itself). The files found after a power cut during a recovery run,
        // checked once each: the same files lead the next commands the same way.
        const auto recovery_from = [](const Files& found) {
            const auto journal = found.find(".corvalith/journal");
            return journal == found.end() ? found : Files{*journal};
        };
        std::set<Files> recovered = {recovery_from(ref.before.files)};
        std::set<Files> checked;
        for (std::size_t i = 0; i < flushes.size(); ++i) {
            const bool last = i + 1 == flushes.size();
            const std::string where = fmt::format("power lost at flush {} of {} of the run{}", i + 1,
                                                  flushes.size(), last ? " (its last before exit)" : "");
            log.write_state(prepared, flushes[i], state);
            Files found;
            bool ok = true;
            const std::uintmax_t recovery_end = recorded(state, recovery_log, [&] {
                found = working_copy_files(wc);
                const Seen now = settled();
                ok = whole(now, ref, false, where);
                if (last) {
                    EXPECT_EQ(now, ref.after) << where << ": the whole run is not on the disk at its exit";
                }
                if (ok) recover(w, now, ref, where);
            });
            if (!ok || !recovered.insert(recovery_from(found)).second) continue;

            cv::testing::BlockLog again(recovery_log);
            const std::vector<std::size_t> inner = again.flush_states(recovery_end);
            for (std::size_t k = 0; k < inner.size(); ++k) {
                const std::string inner_where =
                    fmt::format("{}, then at flush {} of {} of the recovery run", where, k + 1, inner.size());
                again.write_state(state, inner[k], inner_state);
                mount(inner_state);
                if (!checked.insert(working_copy_files(wc)).second) continue;
                const Seen then = settled();
                if (whole(then, ref, true, inner_where) && then != ref.after_again)
                    recover(w, then, ref, inner_where);
                mounted.reset();
            }
        }
    }
};

TEST_P(EachWriter, KeepsEveryFileWholeAtEveryFlush) {
    cut_power(writer(GetParam()));
}

std::string case_name(const ::testing::TestParamInfo<std::string>& info) {
    std::string name = info.param;
    std::replace(name.begin(), name.end(), ' ', '_');
    return name;
}

const std::vector<std::string> kWriters = {"first pull",         "later pull", "clean rebase",
                                           "conflicting rebase", "restore",    "import"};
INSTANTIATE_TEST_SUITE_P(PowerLoss, EachWriter, ::testing::ValuesIn(kWriters), case_name);

// ---- Commands that save the configuration or enrolment files ----

// A command run with its home on the disk, how the home is made ready for it, and what it must
// print.
struct Save {
    std::string name;
    std::vector<std::vector<std::string>> before;  // commands run first, each with a token typed in
    std::vector<std::string> args;
    std::string out_prefix;  // of what the run prints
};

class EachSave : public PowerLoss, public ::testing::WithParamInterface<std::string> {
  protected:
    fs::path disk_home = disk / "home";

    // `args` run with the home on the disk, `input` typed in; "URL" in `args` stands for the
    // server's address, which `agent` commands take from the environment instead.
    CliResult run_at_home(std::vector<std::string> args, std::string input = "crv_1\n") {
        cv::testing::CliOptions o;
        o.env = home.env();
        o.env["HOME"] = disk_home.native();
        if (args.front() == "agent") o.env["CORVALCTL_SERVER"] = server.base_url();
        for (std::string& a : args)
            if (a == "URL") a = server.base_url();
        o.args = std::move(args);
        o.input = std::move(input);
        o.cwd = disk_home;
        return cv::testing::run_cli(kProgram, std::move(o));
    }

    // Every file below the home on the disk with its bytes.
    Files saved() { return cv::testing::list_tree(disk_home, {.folders = false}); }

    void cut_power(const Save& s) {
        SCOPED_TRACE(s.name);
        server.route("GET", "/api/v1/me", cv::testing::Reply::json(200, R"({"display_name":"Ada"})"));
        server.route("POST", "/agent/v1/vector/enroll",
                     cv::testing::Reply::json(200, R"({"bootstrap":"[api]\n","instance_id":"i-1"})"));
        Files before;
        prepare_image([&] {
            fs::create_directories(disk_home);
            for (const auto& args : s.before) {
                const CliResult r = run_at_home(args);
                ASSERT_EQ(r.status, 0) << r.err;
            }
            before = saved();
        });
        server.route(
            "POST", "/agent/v1/vector/enroll",
            cv::testing::Reply::json(200, R"({"bootstrap":"[api]\nenabled = true\n","instance_id":"i-2"})"));

        Files after;
        const std::uintmax_t end = recorded(prepared, run_log, [&] {
            const CliResult r = run_at_home(s.args, "crv_2\n");
            ASSERT_EQ(r.status, 0) << r.err;
            EXPECT_TRUE(r.out.starts_with(s.out_prefix)) << r.out;
            after = saved();
        });
        ASSERT_NE(after, before);
        cv::testing::BlockLog log(run_log);
        const std::vector<std::size_t> flushes = log.flush_states(end);
        ASSERT_FALSE(flushes.empty()) << "the run reached no flush of the disk";
        for (std::size_t i = 0; i < flushes.size(); ++i) {
            const bool last = i + 1 == flushes.size();
            const std::string where = fmt::format("power lost at flush {} of {} of the run{}", i + 1,
                                                  flushes.size(), last ? " (its last before exit)" : "");
            log.write_state(prepared, flushes[i], state);
            mount(state);
            const Files now = saved();
            mounted.reset();
            if (last) {
                EXPECT_EQ(now, after) << where << ": what the command saved is not on the disk at its exit";
            }
            for (const Files* side : {&before, &after}) {
                for (const auto& [path, text] : *side) {
                    const auto at = now.find(path);
                    const auto was = before.find(path);
                    const auto is = after.find(path);
                    const bool as_before = at == now.end() ? was == before.end()
                                                           : was != before.end() && was->second == at->second;
                    const bool as_after =
                        at == now.end() ? is == after.end() : is != after.end() && is->second == at->second;
                    EXPECT_TRUE(as_before || as_after)
                        << where << ": " << path << " is neither the old file nor the new one: "
                        << (at == now.end() ? "missing" : "\"" + at->second + "\"");
                }
            }
        }
    }
};

TEST_P(EachSave, SavesWholeAndDurablyAtExit) {
    const std::vector<std::string> login_a = {"login", "--server", "URL", "--name", "a"};
    const std::vector<std::string> enroll = {"agent",      "enroll", "vector", "--token", "crv_enr",
                                             "--hostname", "web-1",  "--root", "stage"};
    const std::vector<Save> saves = {
        {"first login", {}, login_a, "logged in to "},
        {"later login", {login_a}, {"login", "--server", "URL", "--name", "b"}, "logged in to "},
        {"context use",
         {login_a, {"login", "--server", "URL", "--name", "b"}},
         {"context", "use", "a"},
         "using context a"},
        {"first enrolment", {}, enroll, "enrolled web-1 as i-2"},
        {"later enrolment", {enroll}, enroll, "enrolled web-1 as i-2"},
    };
    for (const Save& s : saves) {
        if (s.name == GetParam()) return cut_power(s);
    }
    FAIL() << "no case " << GetParam();
}

const std::vector<std::string> kSaves = {"first login", "later login", "context use", "first enrolment",
                                         "later enrolment"};
INSTANTIATE_TEST_SUITE_P(PowerLoss, EachSave, ::testing::ValuesIn(kSaves), case_name);

}  // namespace
}  // namespace cv::e2e::power_loss
