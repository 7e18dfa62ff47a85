// Faults injected into the program from outside: a damaged archive, runs killed at chosen and at
// random moments, a full disk, two runs at once. After each, the working copy is one revision with
// the base copy that base.json names, every local edit is somewhere, and the configuration holds
// every change a run reported.
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/mount.h>
#include <sys/stat.h>
#include <sys/wait.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <memory>
#include <nlohmann/json.hpp>
#include <random>
#include <thread>

#include "corvalctl/config.hpp"
#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/program.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/tar_gz.hpp"
#include "testing/temp_home.hpp"

namespace cv::e2e::fault_test {

using cv::commands::SpecFileMap;

namespace {

using Clock = std::chrono::steady_clock;

class Faults : public cv::e2e::WorkingCopyRuns {
  protected:
    // Pulls revision `n` and keeps a copy of the result, with `edits` appended to their files.
    void pulled(std::int64_t n, const SpecFileMap& files, const SpecFileMap& edits = {}) {
        ASSERT_NO_FATAL_FAILURE(pull(n, files));
        for (const auto& [path, line] : edits) std::ofstream(wc / path, std::ios::app) << line;
        keep_pristine();
    }

    // The state's revision, after checking that the base copy is exactly that revision's files.
    std::int64_t whole_state(const std::map<std::int64_t, SpecFileMap>& revisions) {
        const auto found = cv::commands::find_working_copy(wc);
        if (!found) {
            ADD_FAILURE() << "no working copy";
            return -1;
        }
        const auto it = revisions.find(found->base.revision);
        if (it == revisions.end()) {
            ADD_FAILURE() << "revision " << found->base.revision;
            return -1;
        }
        EXPECT_EQ(cv::commands::scan_base_files(*found), it->second) << "base copy of r" << it->first;
        return it->first;
    }

    // Kills the run once `ready` holds (checked as often as the run allows) or, failing that, when
    // the run ends by itself.
    // Whether the kill ended the run (it had not ended by itself).
    template <typename Ready>
    bool kill_when(CliProcess& p, Ready ready) {
        const auto give_up = Clock::now() + std::chrono::seconds(20);
        while (!ready() && !p.ended() && Clock::now() < give_up) {
        }
        p.send_signal(SIGKILL);
        return p.finish().signaled;
    }
    bool kill_after(CliProcess& p, std::chrono::microseconds delay) {
        std::this_thread::sleep_for(delay);
        p.send_signal(SIGKILL);
        return p.finish().signaled;
    }
};

bool has_entry(const fs::path& dir, std::string_view prefix, std::string_view suffix) {
    std::error_code ec;
    for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
        const std::string name = it->path().filename().string();
        if (name.starts_with(prefix) && name.ends_with(suffix)) return true;
    }
    return false;
}

TEST_F(Faults, DamagedArchiveWritesNothing) {
    const SpecFileMap files = {{"layers/a.toml", "x = \"" + std::string(2000, 'a') + "\"\n"}};
    serve(4, files, 0);
    std::string bytes =
        cv::testing::gzip_bytes(cv::testing::make_tar_gz({{"layers/a.toml", files.begin()->second}},
                                                         cv::testing::TarFormat::pax, false),
                                0);
    bytes[bytes.find(std::string(2000, 'a')) + 7] = 'b';
    server.route("GET", "/api/v1/spec/revisions/4/archive", Reply::json(200, bytes));
    const CliResult r = run({"spec", "pull"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: incorrect data check\n");
    EXPECT_TRUE(fs::is_empty(wc));
}

// `spec pull` from r7 to r8 over 150 files, killed the moment its new state is staged and at
// random moments of its run.
TEST_F(Faults, KilledPullLeavesOneWholeState) {
    const std::map<std::int64_t, SpecFileMap> revisions = {{7, cv::e2e::revision_files(7, 150)},
                                                           {8, cv::e2e::revision_files(8, 150)}};
    pulled(7, revisions.at(7));
    serve(8, revisions.at(8));
    const auto t0 = Clock::now();
    ASSERT_EQ(run({"spec", "pull"}).status, 0);
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    std::mt19937 rng(29);
    std::uniform_int_distribution<std::int64_t> moment(0, whole_run.count());
    int killed = 0;
    for (int trial = 0; trial < 6; ++trial) {
        reset();
        auto p = start({"spec", "pull"});
        killed += trial % 2 == 0 ? kill_when(*p, [&] { return has_entry(wc / ".corvalith", "run.", ""); })
                                 : kill_after(*p, std::chrono::microseconds(moment(rng)));
        const std::int64_t at = whole_state(revisions);
        // The working files were written before the state: at r8 every one of them is r8's.
        if (at == 8) {
            EXPECT_EQ(cv::commands::scan_root_files({{wc}, {8, std::nullopt}}), revisions.at(8));
        }
    }
    EXPECT_GE(killed, 3);
}

// `rebase` of a large file with a local line at its end, killed once the merged text is being
// written and at random moments: the file is the old text or the merged one, never a part.
TEST_F(Faults, KilledRebaseKeepsTheLocalEdit) {
    std::string r7_text;
    for (int i = 0; i < 30000; ++i) r7_text += fmt::format("k{} = {}\n", i, i);
    std::string r8_text;
    for (int i = 0; i < 80; ++i) r8_text += fmt::format("n{} = {}\n", i, i);
    r8_text += r7_text;
    const std::string local = "local = true\n";
    const std::map<std::int64_t, SpecFileMap> revisions = {{7, {{"big.toml", r7_text}}},
                                                           {8, {{"big.toml", r8_text}}}};
    pulled(7, revisions.at(7), {{"big.toml", local}});
    serve(8, revisions.at(8));
    const auto t0 = Clock::now();
    ASSERT_EQ(run({"rebase"}).status, 0);
    ASSERT_EQ(cv::testing::read_whole_file(wc / "big.toml"), r8_text + local);
    const auto whole_run = std::chrono::duration_cast<std::chrono::microseconds>(Clock::now() - t0);
    std::mt19937 rng(4);
    std::uniform_int_distribution<std::int64_t> moment(0, whole_run.count());
    int killed = 0;
    for (int trial = 0; trial < 6; ++trial) {
        reset();
        auto p = start({"rebase"});
        killed += trial % 2 == 0 ? kill_when(*p, [&] { return has_entry(wc / ".corvalith", "run.", ""); })
                                 : kill_after(*p, std::chrono::microseconds(moment(rng)));
        const std::int64_t at = whole_state(revisions);
        const std::string now = cv::testing::read_whole_file(wc / "big.toml");
        if (at == 8) {
            EXPECT_EQ(now, r8_text + local);
        } else {
            EXPECT_TRUE(now == r7_text + local || now == r8_text + local) << now.size() << " bytes";
        }
    }
    EXPECT_GE(killed, 3);
}

// Two runs that change one working copy: the second refuses, or runs after the first; never
// between.
TEST_F(Faults, TwoRebasesAtOnce) {
    const std::map<std::int64_t, SpecFileMap> revisions = {{7, cv::e2e::revision_files(7, 40)},
                                                           {8, cv::e2e::revision_files(8, 40)}};
    SpecFileMap edits;
    for (int i = 0; i < 40; i += 10) edits.emplace(fmt::format("layers/f{:04}.toml", i), "local = true\n");
    pulled(7, revisions.at(7), edits);
    serve(8, revisions.at(8));
    for (int trial = 0; trial < 4; ++trial) {
        reset();
        auto a = start({"rebase"});
        auto b = start({"rebase"});
        const CliResult ra = a->finish();
        const CliResult rb = b->finish();
        int done = 0;
        for (const CliResult* r : {&ra, &rb}) {
            if (r->status == 0) {
                ++done;
            } else {
                EXPECT_EQ(r->status, 1);
                const pid_t other = r == &ra ? b->pid() : a->pid();
                EXPECT_EQ(r->err, "error: the working copy " + wc.string() +
                                      " is in use by another corvalctl run (process " +
                                      std::to_string(other) +
                                      ", `corvalctl rebase`); run the command again once that run ends\n");
            }
        }
        EXPECT_GE(done, 1);
        EXPECT_EQ(whole_state(revisions), 8);
        for (const auto& [path, line] : edits) {
            EXPECT_EQ(cv::testing::read_whole_file(wc / path), revisions.at(8).at(path) + line);
        }
    }
}

// `rebase` on a full disk: it fails with the write error and every file keeps its local line; once
// there is room again it completes.
TEST_F(Faults, FullDiskRebaseKeepsEdits) {
    fs::create_directories(wc);
    if (::mount("tmpfs", wc.c_str(), "tmpfs", 0, "size=512k") != 0) {
        GTEST_SKIP() << "cannot mount a small file system here";
    }
    struct Unmount {
        fs::path dir;
        ~Unmount() { ::umount2(dir.c_str(), MNT_DETACH); }
    } unmount{wc};

    std::map<std::int64_t, SpecFileMap> revisions;
    SpecFileMap edits;
    for (int i = 0; i < 4; ++i) {
        const std::string path = fmt::format("layers/f{}.toml", i);
        std::string r7, added;
        for (int l = 0; l < 400; ++l) r7 += fmt::format("k{} = \"{}\"\n", l, std::string(40, 'v'));
        for (int l = 0; l < 80; ++l) added += fmt::format("n{} = \"{}\"\n", l, std::string(200, 'w'));
        revisions[7].emplace(path, r7);
        revisions[8].emplace(path, added + r7);
        edits.emplace(path, "local = true\n");
    }
    serve(7, revisions.at(7));
    ASSERT_EQ(run({"spec", "pull"}).status, 0);
    for (const auto& [path, line] : edits) std::ofstream(wc / path, std::ios::app) << line;
    // Fill what is left but a little.
    {
        std::ofstream filler(wc / "filler.bin", std::ios::binary);
        const std::string block(4096, 'x');
        while (filler.write(block.data(), block.size())) filler.flush();
    }
    fs::resize_file(wc / "filler.bin", fs::file_size(wc / "filler.bin") - 24 * 1024);

    serve(8, revisions.at(8));
    const CliResult full = run({"rebase"});
    EXPECT_EQ(full.status, 1);
    EXPECT_NE(full.err.find("No space left on device"), std::string::npos) << full.err;
    EXPECT_EQ(whole_state(revisions), 7);
    for (const auto& [path, line] : edits) {
        const std::string now = cv::testing::read_whole_file(wc / path);
        EXPECT_TRUE(now == revisions.at(7).at(path) + line || now == revisions.at(8).at(path) + line) << path;
    }
    EXPECT_FALSE(has_entry(wc / "layers", ".", ".tmp"));

    fs::remove(wc / "filler.bin");
    const CliResult room = run({"rebase"});
    EXPECT_EQ(room.status, 0) << room.err;
    EXPECT_EQ(whole_state(revisions), 8);
    for (const auto& [path, line] : edits) {
        EXPECT_EQ(cv::testing::read_whole_file(wc / path), revisions.at(8).at(path) + line);
    }
}

// `login --name a` and `login --name b` at once over a large configuration: both report success
// and both contexts are there, with every other one, in a private file.
TEST(ConfigFaults, TwoLoginsAtOnce) {
    TempHome home;
    // One server for each run: a server answers one request at a time, which would space the runs.
    std::map<std::string, FakeServer> servers;
    for (const char* name : {"a", "b"}) {
        servers[name].route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Ada"})"));
    }
    cv::shell::Config big;
    for (int i = 0; i < 12000; ++i) {
        big.contexts.emplace(fmt::format("ctx-{:05}", i),
                             cv::shell::Ctx{"https://c" + std::to_string(i) + ".example",
                                            "crv_" + std::string(120, 't'), std::nullopt});
    }
    cv::shell::save_config(big, home.config_file());
    ASSERT_GT(fs::file_size(home.config_file()), 2'000'000u);
    auto login = [&](const std::string& name) {
        cv::testing::CliOptions o;
        o.args = {"login", "--server", servers[name].base_url(), "--name", name};
        o.input = "crv_" + name + "\n";
        o.env = home.env();
        o.cwd = home.path();
        return std::make_unique<CliProcess>(kProgram, std::move(o));
    };
    for (int trial = 0; trial < 2; ++trial) {
        cv::shell::save_config(big, home.config_file());
        auto a = login("a");
        auto b = login("b");
        const CliResult ra = a->finish();
        const CliResult rb = b->finish();
        EXPECT_EQ(ra.status, 0) << ra.err;
        EXPECT_EQ(rb.status, 0) << rb.err;
        const cv::shell::Config now = cv::shell::load_config(home.config_file());
        EXPECT_EQ(now.contexts.size(), big.contexts.size() + 2);
        EXPECT_EQ(now.contexts.at("a").token, "crv_a");
        EXPECT_EQ(now.contexts.at("b").token, "crv_b");
        struct stat st {};
        ASSERT_EQ(::stat(home.config_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        EXPECT_FALSE(fs::exists(home.config_file().string() + ".tmp"));
    }
}

}  // namespace
}  // namespace cv::e2e::fault_test
