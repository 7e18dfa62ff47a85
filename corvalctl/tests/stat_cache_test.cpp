// The stat cache spares `status` and `diff` the reading of unchanged files, and never changes what
// they show: whatever cache is there (one that an edit slipped past, another user's or working
// copy's, a damaged one, one a writer or a killed run left), they show what they show without one.
#include "cv-commands/workcopy/stat_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <random>
#include <set>
#include <string>
#include <thread>

#include "corvalctl/tests/program.hpp"
#include "cv-core/sha256.hpp"
#include "testing/change_set_server.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/loop_disk.hpp"
#include "testing/strace.hpp"
#include "testing/tree_checks.hpp"
#include "testing/umask_scope.hpp"

namespace cv::e2e::stat_cache {
namespace {

namespace fs = std::filesystem;
using cv::commands::FileStamp;
using cv::commands::StatCacheData;
using cv::testing::CliResult;
using Files = std::map<std::string, std::string>;

// The bytes the program's writer makes of `data`.
std::string cache_bytes(const StatCacheData& data) {
    std::string bytes;
    cv::commands::write_stat_cache(data, [&](std::string_view piece) { bytes += piece; });
    return bytes;
}

constexpr uid_t kOtherUser = 65533;

const Files kR7 = {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
const Files kR8 = {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/n.toml", "n = 8\n"}};

FileStamp stamp_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return cv::commands::file_stamp(st);
}

// The stamp of `file`, or none when nothing is there.
FileStamp stamp_if_there(const fs::path& file) {
    struct stat st {};
    return ::lstat(file.c_str(), &st) == 0 ? cv::commands::file_stamp(st) : FileStamp{};
}

void set_mtime(const fs::path& file, std::int64_t ns) {
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

// A change to a tree a kept listing may miss: what makes it, what undoes it, and the line `status`
// shows for it.
struct ListingCase {
    const char* what;
    std::function<void()> act;
    std::function<void()> undo;
    const char* shows;
};

class StatCache : public WorkingCopyRuns {
  protected:
    fs::path cache_file(const fs::path& root) const { return root / ".corvalith/stat-cache"; }
    fs::path cache_file() const { return cache_file(wc); }

    // Pulls revision `n` and lets a `status` make the cache of every file: the files' times are
    // in the past by then (a file changed in the present tick of the clock gets no entry).
    void pull_and_cache(std::int64_t n, const Files& files) {
        pull(n, files);
        cache_after_a_tick();
    }
    void cache_after_a_tick() {
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        ASSERT_EQ(run({"status"}).status, 0);
    }
    std::optional<StatCacheData> cache() const {
        if (!fs::exists(cache_file())) return std::nullopt;
        return cv::commands::parse_stat_cache(cv::testing::read_whole_file(cache_file()));
    }

    // A cache of `root` that vouches for every working file and its base file as they are now,
    // written after a look `later_ns` after the newest of them; keyed for the working copy `key_of`
    // (the same one by default). With `folders`, it keeps a listing of the base copy that names the
    // working files alone, with those folders (and its look is `later_ns` after the newest of the
    // base copy's folders too).
    void write_lying_cache(const fs::path& root, std::int64_t later_ns, std::optional<fs::path> key_of = {},
                           std::optional<std::vector<cv::commands::StampedPath>> folders = {}) {
        const auto frame = cv::commands::stat_cache_frame({key_of.value_or(root)});
        ASSERT_TRUE(frame);
        StatCacheData data = *frame;
        std::int64_t newest = 0;
        const auto note = [&](const FileStamp& stamp) {
            newest = std::max({newest, stamp.mtime_ns, stamp.ctime_ns});
        };
        for (const auto& [path, text] : cv::testing::list_tree(root, {.folders = false})) {
            if (path.starts_with(".corvalith/")) continue;
            data.entries.push_back(
                {path, stamp_of(root / path), stamp_if_there(root / ".corvalith/base" / path)});
            note(data.entries.back().stamp);
            note(data.entries.back().base);
        }
        if (folders) {
            data.listing.folders = *folders;
            for (const cv::commands::StampedPath& folder : base_folders(root)) note(folder.stamp);
        }
        data.looked_ns = newest + later_ns;
        home.write_file(fs::relative(cache_file(root), home.path()), cache_bytes(data));
        ASSERT_EQ(::chmod(cache_file(root).c_str(), 0600), 0);
        set_mtime(cache_file(root), newest + later_ns);
    }

    // The base copy's folders with their stamps as they are now, the base copy itself as "".
    std::vector<cv::commands::StampedPath> base_folders(const fs::path& root) const {
        const fs::path base = root / ".corvalith/base";
        std::vector<cv::commands::StampedPath> out = {{"", stamp_of(base)}};
        for (const auto& [path, kind] : cv::testing::list_tree(base)) {
            if (kind == "<dir>") out.push_back({path, stamp_of(base / path)});
        }
        return out;
    }

    // What `status`, `status -o json`, `diff`, `diff --stat` and `diff -o json` show, each run with
    // the cache as the case left it (a run may write it anew).
    std::string shown() {
        // The case's cache (its inode: its bytes, times and owner) is put back before each run.
        const fs::path kept = home.path() / "kept-cache";
        const bool cached = fs::is_symlink(cache_file()) || fs::is_regular_file(cache_file());
        if (cached) fs::create_hard_link(cache_file(), kept);
        std::string out;
        for (const std::vector<std::string>& args :
             std::vector<std::vector<std::string>>{{"status"},
                                                   {"-o", "json", "status"},
                                                   {"diff"},
                                                   {"diff", "--stat"},
                                                   {"-o", "json", "diff"}}) {
            if (cached) {
                fs::remove(cache_file());
                fs::create_hard_link(kept, cache_file());
            }
            const CliResult r = run(args);
            out += fmt::format("{}: {}\n{}{}\n", fmt::join(args, " "), r.status, r.out, r.err);
        }
        if (cached) fs::remove(kept);
        return out;
    }
    // `shown` with the cache as it is, then without any: the same.
    void expect_shown_as_without_cache() {
        const std::string with = shown();
        fs::remove(cache_file());
        EXPECT_EQ(with, shown());
    }
};

// Edits a cache entry could hide behind: each keeps the size; only the racy one keeps every other
// figure, in a cache written in the same tick as the file's last change.
TEST_F(StatCache, EditsThatKeepSizeAndTimesAreSeen) {
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"an edit that puts the modification time back (the change time moves)",
         [&] {
             const FileStamp before = stamp_of(wc / "layers/a.toml");
             edit({{"layers/a.toml", "a = 9\n"}});
             set_mtime(wc / "layers/a.toml", before.mtime_ns);
         }},
        {"a file replaced by another of the same size and times (another inode)",
         [&] {
             const FileStamp before = stamp_of(wc / "layers/a.toml");
             home.write_file(fs::relative(wc / "layers/a.new", home.path()), "a = 9\n");
             set_mtime(wc / "layers/a.new", before.mtime_ns);
             fs::rename(wc / "layers/a.new", wc / "layers/a.toml");
         }},
        {"an edit in the same tick as the cache was written",
         [&] {
             edit({{"layers/a.toml", "a = 9\n"}});
             write_lying_cache(wc, 0);
         }},
    };
    pull(7, kR7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        edit(kR7);
        cache_after_a_tick();
        ASSERT_TRUE(cache());
        EXPECT_EQ(cache()->entries.size(), 3u);
        c.act();
        const std::string with = shown();
        EXPECT_NE(with.find("M layers/a.toml"), std::string::npos) << with;
        fs::remove(cache_file());
        EXPECT_EQ(with, shown());
    }
    // The same cache written a moment later would vouch for the edit: only its time keeps it out.
    edit({{"layers/a.toml", "a = 9\n"}});
    write_lying_cache(wc, 1'000'000'000);
    EXPECT_EQ(run({"status"}).out, "base r7\nno changes\n");
}

// A load of a cache loaded before in the same run reads it as it is now: a cache replaced since, or
// one whose "base.json" changed, is not taken from the earlier load.
TEST_F(StatCache, ALoadAgainSeesTheCacheAsItIsNow) {
    using cv::commands::StatCache;
    pull_and_cache(7, kR7);
    const StatCache first = StatCache::load({wc});
    ASSERT_TRUE(first.usable());
    ASSERT_EQ(first.size(), 3u);
    const StatCache again = StatCache::load({wc});
    EXPECT_EQ(again.size(), 3u);
    std::size_t first_next = 0;
    std::size_t again_next = 0;
    EXPECT_EQ(again.entry_after("layers/b.toml", again_next), first.entry_after("layers/b.toml", first_next));

    // Replaced by one entry fewer, of the same times: the new file's entries.
    std::optional<StatCacheData> data = cache();
    ASSERT_TRUE(data);
    const struct stat before = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(cache_file().c_str(), &st), 0);
        return st;
    }();
    data->entries.erase(data->entries.begin());
    const fs::path fresh =
        home.write_file(fs::relative(wc / ".corvalith/stat-cache.new", home.path()), cache_bytes(*data));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    fs::rename(fresh, cache_file());
    const StatCache replaced = StatCache::load({wc});
    EXPECT_TRUE(replaced.usable());
    EXPECT_EQ(replaced.size(), 2u);
    EXPECT_EQ(first.size(), 3u);  // what the first load read stays as it was

    // "base.json" changed: the cache is for another base copy, loaded before or not.
    const fs::path info = wc / ".corvalith/base.json";
    set_mtime(info, stamp_of(info).mtime_ns - 1'000'000'000);
    EXPECT_FALSE(StatCache::load({wc}).usable());
}

// A cache that is not this working copy's own as it is now is ignored, and rewritten as its own.
TEST_F(StatCache, ForeignAndDamagedCachesAreIgnored) {
    const fs::path other = home.path() / "other";
    pull(7, kR7);
    {
        cv::testing::CliOptions o = options({"spec", "pull"});
        o.cwd = other;
        fs::create_directories(other);
        ASSERT_EQ(cv::testing::run_cli(kProgram, o).status, 0);
    }
    edit({{
              "layers/a.toml",
              "a = 9\n",
          },
          {"routes/q.toml", "q = 1\n"}});
    fs::remove(wc / "layers/b.toml");
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    struct Case {
        const char* what;
        std::function<void()> spoil;  // applied to a cache that vouches for the edits
        bool root_only = false;
    };
    const auto bytes = [&] { return cv::testing::read_whole_file(cache_file()); };
    const auto put = [&](const std::string& text) {
        const struct stat st = [&] {
            struct stat s {};
            ::lstat(cache_file().c_str(), &s);
            return s;
        }();
        fs::remove(cache_file());
        home.write_file(fs::relative(cache_file(), home.path()), text);
        const timespec times[2] = {st.st_atim, st.st_mtim};
        ::utimensat(AT_FDCWD, cache_file().c_str(), times, 0);
    };
    const Case cases[] = {
        {"another working copy's", [&] { write_lying_cache(wc, 1'000'000'000, other); }},
        {"another user's", [&] { ASSERT_EQ(::chown(cache_file().c_str(), kOtherUser, kOtherUser), 0); },
         true},
        {"cut short", [&] { put(bytes().substr(0, bytes().size() - 1)); }},
        {"a byte changed",
         [&] {
             std::string b = bytes();
             b[b.size() / 2] ^= 0x10;
             put(b);
         }},
        {"another format",
         [&] {
             std::string b = bytes();
             b[std::string_view("corvalith stat cache\n").size()] = 0;
             put(b);
         }},
        {"its entries out of the order a walk finds them in",
         [&] {
             // The first two entries swapped, the checksum made right again.
             std::string b = bytes();
             const std::size_t first =
                 std::string_view("corvalith stat cache\n").size() + 8 + 40 + 40 + 8 + 8;
             const auto entry_size = [&](std::size_t at) {
                 std::uint64_t length = 0;
                 std::memcpy(&length, b.data() + at, 8);
                 return 8 + length + 80;
             };
             const std::size_t one = entry_size(first);
             const std::size_t two = entry_size(first + one);
             b.replace(first, one + two, b.substr(first + one, two) + b.substr(first, one));
             const std::uint64_t sum =
                 cv::commands::stat_cache_checksum(std::string_view(b).substr(0, b.size() - 8));
             std::memcpy(b.data() + b.size() - 8, &sum, 8);
             // Looked up by their order, they would be missed.
             EXPECT_FALSE(cv::commands::parse_stat_cache(b));
             put(b);
         }},
        {"empty", [&] { put(""); }},
        {"larger than any cache",
         [&] {
             fs::resize_file(cache_file(), std::uintmax_t{65} << 20);
             set_mtime(cache_file(), stamp_of(cache_file()).mtime_ns + 1'000'000'000);
         }},
        {"a link to a cache",
         [&] {
             fs::rename(cache_file(), home.path() / "cache");
             fs::create_symlink(home.path() / "cache", cache_file());
         }},
        {"a folder",
         [&] {
             fs::remove(cache_file());
             fs::create_directory(cache_file());
         }},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        if (c.root_only && !cv::testing::can_run_as_other_user()) continue;
        fs::remove_all(cache_file());
        write_lying_cache(wc, 1'000'000'000);
        // As written, the cache vouches for the edit: the spoiling alone keeps it out.
        if (std::string_view(c.what) != "another working copy's") {
            ASSERT_EQ(run({"status"}).out,
                      "base r7\nD layers/b.toml\nA routes/q.toml  (1 syntax error(s))\n");
        }
        write_lying_cache(wc, 1'000'000'000);
        c.spoil();
        const std::string with = shown();
        EXPECT_NE(with.find("M layers/a.toml"), std::string::npos) << with;
        EXPECT_NE(with.find("D layers/b.toml"), std::string::npos) << with;
        fs::remove_all(cache_file());
        EXPECT_EQ(with, shown());
        // Rewritten as this working copy's own.
        fs::remove_all(cache_file());
        ASSERT_EQ(run({"status"}).status, 0);
        EXPECT_TRUE(cache()) << "no cache of its own after the run";
    }
}

// Root reading a user's working copy writes the cache as that user, who then uses it.
TEST_F(StatCache, RootWritesTheCacheAsTheOwner) {
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own files as another user";
    ASSERT_EQ(::chmod(home.path().c_str(), 0755), 0);  // the owner reaches the working copy
    pull(7, kR7);
    cv::testing::chown_tree(wc, kOtherUser);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    ASSERT_EQ(run({"status"}).out, "base r7\nno changes\n");
    struct stat st {};
    ASSERT_EQ(::lstat(cache_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_uid, kOtherUser);
    ASSERT_TRUE(cache());
    EXPECT_EQ(cache()->entries.size(), 3u);
    cv::testing::CliOptions o = options({"status"});
    o.run_as = std::pair{kOtherUser, static_cast<gid_t>(kOtherUser)};
    EXPECT_EQ(cv::testing::run_cli(kProgram, std::move(o)).out, "base r7\nno changes\n");
}

// After each writer, and after a writer killed part-way and settled, the cache it leaves shows what
// no cache shows.
TEST_F(StatCache, EveryWriterLeavesACacheThatTellsTheTruth) {
    pull_and_cache(7, kR7);
    {
        SCOPED_TRACE("spec pull");
        serve(8, kR8);
        ASSERT_EQ(run({"spec", "pull"}).status, 0);
        expect_shown_as_without_cache();
    }
    {
        SCOPED_TRACE("rebase over a local edit");
        cache_after_a_tick();
        edit({{"layers/b.toml", "b = 'mine'\n"}});
        serve(9, kR7);
        const CliResult r = run({"rebase"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_shown_as_without_cache();
    }
    {
        SCOPED_TRACE("restore");
        cache_after_a_tick();
        serve_file(8, "layers/a.toml", "a = 8\n");
        const CliResult r = run({"restore", "--revision", "8", "layers/a.toml"});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_shown_as_without_cache();
    }
    {
        SCOPED_TRACE("test import-chrome");
        cache_after_a_tick();
        home.write_file("rec.json",
                        R"({"title":"x","steps":[{"type":"navigate","url":"https://a.example/"}]})");
        const CliResult r = run({"test", "import-chrome", "shop", (home.path() / "rec.json").string()});
        ASSERT_EQ(r.status, 0) << r.err;
        expect_shown_as_without_cache();
    }
    {
        SCOPED_TRACE("changeset submit");
        cache_after_a_tick();
        cv::testing::ChangeSetServer cs;
        cs.route_on(server);
        cv::testing::CliOptions o = options({"changeset", "submit", "-m", "T"});
        o.env["CORVALCTL_POLL_INTERVAL_MS"] = "10";
        const CliResult r = cv::testing::run_cli(kProgram, o);
        ASSERT_EQ(r.status, 0) << r.err;
        expect_shown_as_without_cache();
    }
}

cv::commands::TextSha256 sha256_of(std::string_view text) {
    cv::core::Sha256 sha;
    sha.add(text);
    return sha.finish();
}

// Overwrites the file in place (same inode), as an edit behind the program's back does.
void overwrite(const fs::path& file, std::string_view text) {
    std::ofstream out(file, std::ios::binary | std::ios::trunc);
    out << text;
    ASSERT_TRUE(out.good()) << file;
}

// A pull knows a base file holds a revision's text without reading it only from a record this
// working copy's cache holds of that file as it is, older than the cache: a base file changed behind
// the program's back (same size, same inode) in the tick its record was written, or a record that is
// damaged or of another text, is read, and the pull puts the revision's text back.
TEST_F(StatCache, APullReadsTheBaseFilesItsRecordsCannotVouchFor) {
    const Files r1 = {{"layers/a.toml", "a = 1\n"}, {"layers/b.toml", "b = 1\n"}};
    const Files r2 = {{"layers/a.toml", "a = 1\n"}, {"layers/b.toml", "b = 2\n"}};
    const std::string a = "layers/a.toml";
    struct Case {
        const char* what;
        std::int64_t later_ns;  // the cache's time after the base file's last change
        std::function<void(StatCacheData&)> spoil = [](StatCacheData&) {};
        bool believed = false;
    };
    const Case cases[] = {
        {"a record made in the tick of the file's last change", 0},
        {"a record of another text", 1'000'000'000,
         [](StatCacheData& d) { d.base[0].digest = sha256_of("a = 3\n"); }},
        {"a record of the file before its last change", 1'000'000'000,
         [](StatCacheData& d) { d.base[0].stamp.mtime_ns -= 1; }},
        {"a damaged record (a path twice)", 1'000'000'000,
         [](StatCacheData& d) { d.base.push_back(d.base[0]); }},
        // The control: the same record, sound, is believed, and the changed file is not read.
        {"a sound record", 1'000'000'000, [](StatCacheData&) {}, true},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        wc = home.path() / fmt::format("wc-{}", &c - cases);
        pull(1, r1);
        // Changed behind the program's back: the same size, the working file alike, so the working
        // copy has no changes of its own.
        const fs::path base_a = wc / ".corvalith/base" / a;
        overwrite(base_a, "a = 2\n");
        overwrite(wc / a, "a = 2\n");
        // A record of the base file as it is now, saying it holds r1's text.
        auto frame = cv::commands::stat_cache_frame({wc});
        ASSERT_TRUE(frame);
        StatCacheData data = *frame;
        const FileStamp now = stamp_of(base_a);
        data.base.push_back({a, now, sha256_of(r1.at(a))});
        data.looked_ns = std::max(now.mtime_ns, now.ctime_ns) + c.later_ns;
        c.spoil(data);
        home.write_file(fs::relative(cache_file(), home.path()), cache_bytes(data));
        ASSERT_EQ(::chmod(cache_file().c_str(), 0600), 0);
        set_mtime(cache_file(), data.looked_ns);

        serve(2, r2);
        const CliResult r = run({"spec", "pull"});
        ASSERT_EQ(r.status, 0) << r.err;
        const std::string want = c.believed ? "a = 2\n" : "a = 1\n";
        EXPECT_EQ(cv::testing::read_whole_file(base_a), want);
        EXPECT_EQ(cv::testing::read_whole_file(wc / a), want);
        EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml"), "b = 2\n");
    }
}

// The records a pull leaves say what the base files hold: each names a base file as it is and the
// digest of its text, and a base file the pull replaced has none until a later pull finds it again.
TEST_F(StatCache, APullRecordsWhatTheBaseFilesHold) {
    const Files r1 = {{"layers/a.toml", "a = 1\n"}, {"layers/b.toml", "b = 1\n"}, {"routes/r.toml", "r\n"}};
    const Files r2 = {{"layers/a.toml", "a = 1\n"}, {"layers/b.toml", "b = 2\n"}, {"routes/r.toml", "r\n"}};
    pull(1, r1);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    for (const auto& [n, files] : {std::pair{2, r2}, std::pair{3, r1}}) {
        SCOPED_TRACE(n);
        pull(n, files);
        const std::optional<StatCacheData> left = cache();
        ASSERT_TRUE(left);
        std::set<std::string> recorded;
        for (const cv::commands::BaseCopyEntry& e : left->base) {
            const fs::path file = wc / ".corvalith/base" / e.path;
            EXPECT_EQ(stamp_of(file), e.stamp) << e.path;
            EXPECT_EQ(sha256_of(cv::testing::read_whole_file(file)), e.digest) << e.path;
            recorded.insert(e.path);
        }
        // Those the pull left alone; layers/b.toml it has just written.
        EXPECT_EQ(recorded, (std::set<std::string>{"layers/a.toml", "routes/r.toml"}));
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
    }
}

TEST_F(StatCache, AKilledWriterSettledLeavesACacheThatTellsTheTruth) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull(7, kR7);
    serve(8, kR8);
    for (int at = 1; at < 40; ++at) {
        SCOPED_TRACE(fmt::format("killed at rename {}", at));
        edit({{"layers/b.toml", "b = 'mine'\n"}});
        cache_after_a_tick();
        const CliResult r = cv::testing::run_cli(
            cv::testing::kStrace,
            cv::testing::under_strace(
                kProgram, options({"rebase"}),
                {"--seccomp-bpf", "-e", fmt::format("inject=renameat:signal=KILL:when={}", at)}));
        // The first reader settles the killed run (and says so) with the cache the run left.
        std::string with = shown();
        for (std::size_t note; (note = with.find("note: ")) != std::string::npos;) {
            with.erase(note, with.find('\n', note) + 1 - note);
        }
        fs::remove(cache_file());
        EXPECT_EQ(with, shown());
        if (r.status == 0) break;
        // Back at r7 for the next round.
        if (run({"status"}).out.starts_with("base r8")) {
            serve(7, kR7);
            fs::remove(wc / "layers/b.toml");
            edit({{"layers/b.toml", "b = 7\n"}});
            ASSERT_EQ(run({"spec", "pull"}).status, 0);
            serve(8, kR8);
        }
    }
}

// A reader keeps the listing of the base copy it made, and the next takes the base paths from it
// only while every folder of the base copy is as it was listed: a name added, removed or replaced
// there, or a folder changed in the same tick as the cache was written, has the base copy listed.
TEST_F(StatCache, AKeptListingOfTheBaseCopyHoldsOnlyWhileItsFoldersAreUnchanged) {
    pull_and_cache(7, kR7);
    const std::optional<StatCacheData> made = cache();
    ASSERT_TRUE(made);
    std::set<std::string> folders;
    for (const cv::commands::StampedPath& f : made->listing.folders) folders.insert(f.path);
    EXPECT_EQ(folders, (std::set<std::string>{"", "layers", "routes"}));
    EXPECT_TRUE(made->listing.unmatched.empty());

    const fs::path base = wc / ".corvalith/base";
    const auto put = [&](const fs::path& file, const std::string& text) {
        home.write_file(fs::relative(file, home.path()), text);
    };
    const ListingCase cases[] = {
        {"a base file added beside others", [&] { put(base / "layers/c.toml", "c = 7\n"); },
         [&] { fs::remove(base / "layers/c.toml"); }, "D layers/c.toml"},
        {"a base file removed", [&] { fs::remove(base / "routes/r.toml"); },
         [&] { put(base / "routes/r.toml", kR7.at("routes/r.toml")); }, "A routes/r.toml"},
        {"a base folder added", [&] { put(base / "extra/e.toml", "e = 7\n"); },
         [&] { fs::remove_all(base / "extra"); }, "D extra/e.toml"},
        {"a base file replaced by a link",
         [&] {
             fs::remove(base / "layers/b.toml");
             fs::create_symlink(wc / "layers/b.toml", base / "layers/b.toml");
         },
         [&] {
             fs::remove(base / "layers/b.toml");
             put(base / "layers/b.toml", kR7.at("layers/b.toml"));
         },
         "A layers/b.toml"},
    };
    // The listing is kept by a reader that listed the base copy, or by a pull, which knows every
    // path of the base copy it leaves (here one that changes no text, so that no folder changes in
    // the tick of its listing).
    std::int64_t revision = 7;
    const std::pair<const char*, std::function<void()>> keepers[] = {
        {"kept by a status", [&] { cache_after_a_tick(); }},
        {"kept by a pull",
         [&] {
             std::this_thread::sleep_for(std::chrono::milliseconds(30));
             pull(++revision, kR7);
         }},
    };
    for (const auto& [keeper, keep] : keepers) {
        SCOPED_TRACE(keeper);
        for (const ListingCase& c : cases) {
            SCOPED_TRACE(c.what);
            fs::remove(cache_file());
            keep();
            ASSERT_TRUE(cache());
            ASSERT_FALSE(cache()->listing.folders.empty());
            c.act();
            const std::string with = shown();
            EXPECT_NE(with.find(c.shows), std::string::npos) << with;
            fs::remove(cache_file());
            EXPECT_EQ(with, shown());
            c.undo();
        }
    }

    // Listings that miss a base file: one with the folders as they were before it came, and one
    // kept in the same tick as the base copy last changed.
    const std::vector<cv::commands::StampedPath> before = base_folders(wc);
    put(base / "layers/c.toml", "c = 7\n");
    for (const bool same_tick : {false, true}) {
        SCOPED_TRACE(same_tick ? "kept in the same tick" : "the folders as they were");
        write_lying_cache(wc, same_tick ? 0 : 1'000'000'000, std::nullopt,
                          same_tick ? base_folders(wc) : before);
        const std::string with = shown();
        EXPECT_NE(with.find("D layers/c.toml"), std::string::npos) << with;
        fs::remove(cache_file());
        EXPECT_EQ(with, shown());
    }
    // The same cache written a moment later would be taken at its word: only its time keeps it out.
    write_lying_cache(wc, 1'000'000'000, std::nullopt, base_folders(wc));
    EXPECT_EQ(run({"status"}).out, fmt::format("base r{}\nno changes\n", revision));
}

// The listing of a working folder kept in the cache is taken only while the folder keeps its stamp:
// a name added, removed or replaced there, even with the folder's times put back, is seen as without
// a cache; a listing kept in the tick of the folder's last change is not taken at all.
TEST_F(StatCache, AKeptListingOfAWorkingFolderHoldsOnlyWhileItIsUnchanged) {
    using cv::commands::DirEntry;
    pull_and_cache(7, kR7);
    const std::optional<StatCacheData> made = cache();
    ASSERT_TRUE(made);
    std::map<std::string, std::vector<DirEntry>> kept;
    for (const cv::commands::KeptFolderListing& f : made->folders) kept[f.path] = f.entries;
    const auto file = DirEntry::Type::file;
    const auto dir = DirEntry::Type::dir;
    EXPECT_EQ(kept,
              (std::map<std::string, std::vector<DirEntry>>{{"", {{"layers", dir}, {"routes", dir}}},
                                                            {"layers", {{"a.toml", file}, {"b.toml", file}}},
                                                            {"routes", {{"r.toml", file}}}}));

    const auto put = [&](const fs::path& rel, const std::string& text) {
        home.write_file(fs::relative(wc / rel, home.path()), text);
    };
    const ListingCase cases[] = {
        {"a spec file added beside others", [&] { put("layers/c.toml", "c = 7\n"); },
         [&] { fs::remove(wc / "layers/c.toml"); }, "A layers/c.toml"},
        {"a spec file removed", [&] { fs::remove(wc / "routes/r.toml"); },
         [&] { put("routes/r.toml", kR7.at("routes/r.toml")); }, "D routes/r.toml"},
        {"a folder added", [&] { put("extra/e.toml", "e = 7\n"); }, [&] { fs::remove_all(wc / "extra"); },
         "A extra/e.toml"},
        {"a spec file replaced by a link",
         [&] {
             fs::remove(wc / "layers/b.toml");
             fs::create_symlink(wc / "routes/r.toml", wc / "layers/b.toml");
         },
         [&] {
             fs::remove(wc / "layers/b.toml");
             put("layers/b.toml", kR7.at("layers/b.toml"));
         },
         "D layers/b.toml"},
        {"a spec file added, the folder's times put back",
         [&] {
             const FileStamp before = stamp_of(wc / "layers");
             put("layers/c.toml", "c = 7\n");
             set_mtime(wc / "layers", before.mtime_ns);
         },
         [&] { fs::remove(wc / "layers/c.toml"); }, "A layers/c.toml"},
    };
    for (const ListingCase& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(cache_file());
        cache_after_a_tick();
        ASSERT_TRUE(cache());
        ASSERT_EQ(cache()->folders.size(), 3u);
        c.act();
        const std::string with = shown();
        EXPECT_NE(with.find(c.shows), std::string::npos) << with;
        fs::remove(cache_file());
        EXPECT_EQ(with, shown());
        c.undo();
    }

    // A listing that misses a file added since: kept in the same tick as the folder's last change,
    // it is not taken; the same written a moment later would be taken at its word.
    put("layers/c.toml", "c = 7\n");
    for (const std::int64_t later_ns : {std::int64_t{0}, std::int64_t{1'000'000'000}}) {
        SCOPED_TRACE(later_ns == 0 ? "kept in the same tick" : "kept a moment later");
        const auto frame = cv::commands::stat_cache_frame({wc});
        ASSERT_TRUE(frame);
        StatCacheData data = *frame;
        std::int64_t newest = 0;
        for (const auto& [path, entries] : kept) {
            const FileStamp stamp = stamp_of(path.empty() ? wc : wc / path);
            newest = std::max({newest, stamp.mtime_ns, stamp.ctime_ns});
            data.folders.push_back({path, stamp, entries});
        }
        for (const auto& [path, text] : kR7) {
            data.entries.push_back({path, stamp_of(wc / path), stamp_of(wc / ".corvalith/base" / path)});
            newest =
                std::max({newest, data.entries.back().stamp.ctime_ns, data.entries.back().base.ctime_ns});
        }
        std::sort(data.entries.begin(), data.entries.end(), [](const auto& a, const auto& b) {
            return cv::commands::walk_order_before(a.path, b.path);
        });
        data.looked_ns = newest + later_ns;
        home.write_file(fs::relative(cache_file(), home.path()), cache_bytes(data));
        ASSERT_EQ(::chmod(cache_file().c_str(), 0600), 0);
        set_mtime(cache_file(), newest + later_ns);
        const std::string out = run({"status"}).out;
        if (later_ns == 0) {
            EXPECT_NE(out.find("A layers/c.toml"), std::string::npos) << out;
        } else {
            EXPECT_EQ(out, "base r7\nno changes\n");
        }
    }

    // A writer keeps the listings for the next reader: those of the folders it wrote into no longer
    // hold.
    fs::remove(wc / "layers/c.toml");
    fs::remove(cache_file());
    cache_after_a_tick();
    ASSERT_TRUE(cache());
    ASSERT_EQ(cache()->folders.size(), 3u);
    std::this_thread::sleep_for(std::chrono::milliseconds(30));
    pull(8, kR8);
    ASSERT_TRUE(cache());
    EXPECT_EQ(cache()->folders.size(), 3u);
    expect_shown_as_without_cache();
    EXPECT_EQ(run({"status"}).out, "base r8\nno changes\n");
}

// A kept listing of a working folder holds only names a walk takes there, each once and in the order
// of their bytes: one with a name no walk makes is no cache this program wrote, wherever in the name
// the odd byte is (the names are looked at eight bytes at a time).
TEST(KeptListings, ACacheWithANameNoWalkMakesIsNone) {
    using Type = cv::commands::DirEntry::Type;
    struct Case {
        const char* what;
        std::vector<cv::commands::DirEntry> names;
        bool whole;
    };
    const std::string nul_late = std::string("layer-000") + '\0' + "01.toml";
    const Case cases[] = {
        {"files and folders in order",
         {{"a.toml", Type::file}, {"b", Type::dir}, {"c.toml", Type::file}},
         true},
        {"a long name", {{"layer-0000000000000001.toml", Type::file}}, true},
        {"a '/' among the first eight bytes", {{"a/b.toml", Type::file}}, false},
        {"a '/' past the first eight bytes", {{"layer-0000/01.toml", Type::file}}, false},
        {"a '/' at the end", {{"layers/", Type::dir}}, false},
        {"a NUL past the first eight bytes", {{nul_late, Type::file}}, false},
        {"a NUL first", {{std::string(1, '\0') + "a.toml", Type::file}}, false},
        {"a hidden name", {{".a.toml", Type::file}}, false},
        {"a file not of a spec", {{"a.txt", Type::file}}, false},
        {"names out of order", {{"b.toml", Type::file}, {"a.toml", Type::file}}, false},
        {"a name twice", {{"a.toml", Type::file}, {"a.toml", Type::file}}, false},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        StatCacheData data;
        data.folders.push_back({"layers", FileStamp{1, 2, 3, 4, 5}, c.names});
        const std::optional<StatCacheData> read = cv::commands::parse_stat_cache(cache_bytes(data));
        EXPECT_EQ(read.has_value(), c.whole);
        if (read && c.whole) {
            EXPECT_EQ(read->folders, data.folders);
        }
    }
}

// A cache of megabytes is written in pieces, its checksum summed across them: read back, it is what
// was written, whatever lengths its paths have (pieces cut mid-path, mid-stamp, mid-block of the sum).
TEST(StatCacheFile, ALargeCacheReadsBackAsWritten) {
    StatCacheData data;
    data.root = FileStamp{0, 0, 0, 7, 8};
    data.base_info = FileStamp{10, 11, 12, 13, 14};
    data.looked_ns = 1'000'000'000;
    for (int i = 0; i < 12'000; ++i) {
        const std::string path = fmt::format("layers/{}/layer-{:0{}}.toml", i % 97, i, 5 + i % 7);
        const FileStamp stamp{static_cast<std::uint64_t>(i), i, i + 1, static_cast<std::uint64_t>(i) + 100,
                              8};
        data.entries.push_back({path, stamp, stamp});
        cv::commands::BaseCopyEntry base{path, stamp, {}};
        base.digest[i % 32] = static_cast<std::uint8_t>(i);
        data.base.push_back(base);
    }
    std::sort(data.entries.begin(), data.entries.end(),
              [](const auto& a, const auto& b) { return cv::commands::walk_order_before(a.path, b.path); });
    const std::string bytes = cache_bytes(data);
    ASSERT_GT(bytes.size(), std::size_t{1} << 20);
    EXPECT_EQ(cv::commands::parse_stat_cache(bytes), data);
    std::string damaged = bytes;
    damaged[bytes.size() / 2] ^= 1;
    EXPECT_FALSE(cv::commands::parse_stat_cache(damaged));
}

// A change to the base copy made behind the program (a restored backup, another program) is seen
// by `status` and `diff` as without a cache: an entry vouches for a working file only while its
// base file is as it was when the entry was made.
TEST_F(StatCache, ABaseFileChangedBehindTheProgramIsSeen) {
    const fs::path base_a = wc / ".corvalith/base/layers/a.toml";
    struct Case {
        const char* what;
        std::function<void()> act;
    };
    const Case cases[] = {
        {"another size", [&] { overwrite(base_a, "a = 10\n"); }},
        {"the same size", [&] { overwrite(base_a, "a = 9\n"); }},
        {"the same size, its times put back",
         [&] {
             const FileStamp before = stamp_of(base_a);
             overwrite(base_a, "a = 9\n");
             set_mtime(base_a, before.mtime_ns);
         }},
        {"replaced by a rename",
         [&] {
             const FileStamp before = stamp_of(base_a);
             const fs::path other = base_a.parent_path() / ".a.new";
             overwrite(other, "a = 9\n");
             set_mtime(other, before.mtime_ns);
             fs::rename(other, base_a);
         }},
    };
    pull(7, kR7);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.what);
        overwrite(base_a, kR7.at("layers/a.toml"));
        cache_after_a_tick();
        ASSERT_TRUE(cache());
        ASSERT_EQ(cache()->entries.size(), 3u);
        c.act();
        const std::string with = shown();
        EXPECT_NE(with.find("M layers/a.toml"), std::string::npos) << with;
        EXPECT_NE(with.find("+a = 7"), std::string::npos) << with;
        fs::remove(cache_file());
        EXPECT_EQ(with, shown());
    }
}

// In a working copy large enough for the entries to be looked at on a helper thread beside the walk
// (where the process may use more than one processor), a working file edited or a base file changed
// behind the program is seen wherever it comes in the walk: first, in the middle or last.
TEST_F(StatCache, AnEditOrABaseFileChangedBehindTheProgramIsSeenInALargeWorkingCopy) {
    Files many;
    for (int i = 0; i < 2100; ++i)
        many.emplace(fmt::format("layers/l{:04}.toml", i), fmt::format("v = {:04}\n", i));
    pull_and_cache(7, many);
    ASSERT_TRUE(cache());
    ASSERT_EQ(cache()->entries.size(), many.size());
    for (const char* path : {"layers/l0000.toml", "layers/l1050.toml", "layers/l2099.toml"}) {
        for (const fs::path& changed : {wc / ".corvalith/base" / path, wc / path}) {
            SCOPED_TRACE(changed);
            const FileStamp before = stamp_of(changed);
            overwrite(changed, "v = 999\n");
            set_mtime(changed, before.mtime_ns);
            const std::string status = run({"status"}).out;
            EXPECT_NE(status.find(std::string("M ") + path), std::string::npos) << status;
            overwrite(changed, many.at(path));
            cache_after_a_tick();
        }
    }
}

// A cache changed in place while `status` walks with it (cut short, as a copy of a backup over it or a
// sync tool leaves it for a moment, or written over with an older cache of the same working copy):
// the run shows what it shows without a cache, and never faults or takes a path from bytes it did not
// check. The run is paused when it begins its new cache, after its first file, whose edit the cache
// does not vouch for; the files after it are looked up in the cache as it was read.
TEST_F(StatCache, ACacheChangedInPlaceDuringTheWalkIsReadAsItWas) {
    if (const std::string why = fault_shim_unavailable(); !why.empty()) GTEST_SKIP() << why;
    // Enough entries that they fill several pages of the file.
    Files r7;
    for (int i = 0; i < 300; ++i) r7[fmt::format("layers/f{:03}.toml", i)] = fmt::format("f = {}\n", i);
    pull(7, r7);
    // The older cache: from a moment the second half of the files was edited, so it holds half the
    // entries, at other places in a shorter file.
    Files edits;
    for (int i = 150; i < 300; ++i) edits[fmt::format("layers/f{:03}.toml", i)] = fmt::format("f = {}0\n", i);
    edit(edits);
    cache_after_a_tick();
    const std::string older = cv::testing::read_whole_file(cache_file());
    for (auto& [path, text] : edits) text = r7.at(path);
    edit(edits);
    cache_after_a_tick();
    ASSERT_EQ(cache()->entries.size(), 300u);
    const std::string whole = cv::testing::read_whole_file(cache_file());
    // Both keep the same listings of the folders; the older is pages shorter.
    ASSERT_LT(older.size() + 8192, whole.size());
    edit({{"layers/f000.toml", "f = 1000\n"}});
    fs::remove(cache_file());
    const CliResult without = run({"status"});
    ASSERT_EQ(without.status, 0) << without.err;
    ASSERT_NE(without.out.find("M layers/f000.toml"), std::string::npos) << without.out;
    const std::string expected = without.out;

    const fs::path pause = home.path() / "paused";
    const struct {
        const char* what;
        std::string bytes;  // what the cache holds from the pause on
    } cases[] = {{"cut short to nothing", ""},
                 {"cut short to its first page", whole.substr(0, 4096)},
                 {"written over with an older cache", older},
                 // Written in place without cutting the file: the rest of the newer one stays behind it.
                 {"an older cache written over its start", older + whole.substr(older.size())}};
    for (const auto& c : cases) {
        SCOPED_TRACE(c.what);
        fs::remove(cache_file());
        home.write_file(fs::relative(cache_file(), home.path()), whole);
        ASSERT_EQ(::chmod(cache_file().c_str(), 0600), 0);
        std::this_thread::sleep_for(std::chrono::milliseconds(30));
        cv::testing::CliOptions o =
            with_fault(options({"status"}), wc,
                       Fault{.pause = pause, .pause_calls = "openat", .pause_name = "stat-cache"});
        cv::testing::CliProcess status(kProgram, std::move(o));
        bool paused = false;
        for (int i = 0; i < 10000 && !paused && !status.ended(); ++i) {
            paused = fs::exists(pause);
            if (!paused) std::this_thread::sleep_for(std::chrono::milliseconds(1));
        }
        ASSERT_TRUE(paused || fs::exists(pause)) << "the run never began its cache";
        {
            // In place: the same file, its bytes written over as `cp` does.
            const int fd = ::open(cache_file().c_str(), O_WRONLY | O_TRUNC | O_CLOEXEC);
            ASSERT_GE(fd, 0);
            EXPECT_EQ(::write(fd, c.bytes.data(), c.bytes.size()), static_cast<ssize_t>(c.bytes.size()));
            ::close(fd);
        }
        fs::remove(pause);
        const CliResult r = status.finish();
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, expected) << r.err;
        EXPECT_EQ(r.err, "");
    }
}

// The cache is its owner's alone whatever the umask, and a cache its group or others may write (one
// another member of a shared working copy's group could have rewritten to vouch for an edit) is
// ignored and replaced.
TEST_F(StatCache, ACacheOthersCanWriteIsIgnoredAndReplaced) {
    const cv::testing::UmaskScope shared(002);
    pull(7, kR7);
    cache_after_a_tick();
    struct stat st {};
    ASSERT_EQ(::lstat(cache_file().c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 07777, 0600u);
    edit({{"layers/a.toml", "a = 9\n"}});
    for (const mode_t mode : {0660, 0620, 0606, 0664}) {
        SCOPED_TRACE(fmt::format("{:o}", mode));
        write_lying_cache(wc, 1'000'000'000);
        ASSERT_EQ(run({"status"}).out, "base r7\nno changes\n");  // it vouches, as its owner's alone
        ASSERT_EQ(::chmod(cache_file().c_str(), mode), 0);
        const std::string with = shown();
        EXPECT_NE(with.find("M layers/a.toml"), std::string::npos) << with;
        // Replaced by the owner's own.
        ASSERT_EQ(run({"status"}).status, 0);
        ASSERT_EQ(::lstat(cache_file().c_str(), &st), 0);
        EXPECT_EQ(st.st_mode & 07777, 0600u);
        fs::remove(cache_file());
        EXPECT_EQ(with, shown());
    }
}

// What the program makes in the state folder steers its later runs: under a umask that lets the group
// write, no file or folder there is writable by anyone but its owner, while the working files get the
// umask's permissions as any file their owner makes.
TEST_F(StatCache, TheStateFolderIsItsOwnersToWriteWhateverTheUmask) {
    const cv::testing::UmaskScope shared(002);
    pull(7, kR7);
    pull(8, kR8);
    const auto mode_of = [](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        return st.st_mode & 07777;
    };
    int made = 0;
    for (const auto& entry : fs::recursive_directory_iterator(wc / ".corvalith")) {
        ++made;
        EXPECT_EQ(mode_of(entry.path()) & (S_IWGRP | S_IWOTH), 0u) << entry.path();
    }
    EXPECT_GE(made, 5);  // base.json, the lock, the cache, the base copy's folders and files
    EXPECT_EQ(mode_of(wc / ".corvalith") & (S_IWGRP | S_IWOTH), 0u);
    EXPECT_EQ(mode_of(wc / "layers/a.toml"), 0664u);
    EXPECT_EQ(mode_of(wc / "routes/n.toml"), 0664u);
}

// Anything but a file at the cache's name is left as it is: every command goes on without a cache.
TEST_F(StatCache, AFolderAtTheCachesNameIsLeftAlone) {
    pull(7, kR7);
    edit({{"layers/b.toml", "b = 'mine'\n"}});
    fs::create_directory(cache_file());
    const std::string with = shown();
    EXPECT_NE(with.find("M layers/b.toml"), std::string::npos) << with;
    serve_file(8, "layers/a.toml", "a = 8\n");
    const CliResult restored = run({"restore", "--revision", "8", "layers/a.toml"});
    EXPECT_EQ(restored.status, 0) << restored.err;
    serve(8, kR8);
    const CliResult rebased = run({"rebase"});
    EXPECT_EQ(rebased.status, 0) << rebased.err;
    EXPECT_TRUE(fs::is_directory(cache_file()));
    EXPECT_EQ(cv::testing::read_whole_file(wc / "layers/b.toml"), "b = 'mine'\n");
    fs::remove(wc / "layers/b.toml");
    edit({{"layers/b.toml", "b = 7\n"}});
    serve(9, kR7);
    const CliResult pulled = run({"spec", "pull"});
    EXPECT_EQ(pulled.status, 0) << pulled.err;
    EXPECT_TRUE(fs::is_directory(cache_file()));
    EXPECT_EQ(run({"status"}).out, "base r9\nno changes\n");
}

// A file system of a kind a test asks for, mounted below `at` while this lives (none made where it
// cannot be: `unavailable` says why).
enum class FsKind { ordinary, whole_seconds, no_change_time };

class TestFs {
  public:
    TestFs(FsKind kind, const fs::path& at) : root_(at) {
        if (kind == FsKind::ordinary) return;
        why_ = kind == FsKind::whole_seconds ? cv::testing::loop_disk_unavailable()
                                             : cv::testing::fuse_exfat_unavailable();
        if (!why_.empty()) return;
        images_.emplace();
        const fs::path image = images_->path() / "disk.img";
        try {
            if (kind == FsKind::whole_seconds) {
                cv::testing::make_ext4_image(image, 16, 128);
                ext4_.emplace(image, at);
            } else {
                cv::testing::make_exfat_image(image, 16);
                exfat_.emplace(image, at);
            }
        } catch (const std::exception& e) {
            why_ = std::string("no such file system can be mounted here: ") + e.what();
        }
    }
    const std::string& unavailable() const { return why_; }
    const fs::path& root() const { return root_; }

  private:
    fs::path root_;
    std::string why_;
    std::optional<cv::testing::ImageFolder> images_;
    std::optional<cv::testing::LoopMount> ext4_;
    std::optional<cv::testing::FuseExfatMount> exfat_;
};

// Sleeps until `ms` milliseconds into the next second of the clock files are stamped by.
void sleep_into_next_second(int ms) {
    timespec now{};
    ::clock_gettime(CLOCK_REALTIME, &now);
    std::this_thread::sleep_for(std::chrono::nanoseconds(1'000'000'000 - now.tv_nsec) +
                                std::chrono::milliseconds(ms));
}

class StatCacheOnFs : public StatCache, public ::testing::WithParamInterface<FsKind> {
  protected:
    void SetUp() override {
        mounted.emplace(GetParam(), home.path() / "mnt");
        if (!mounted->unavailable().empty()) GTEST_SKIP() << mounted->unavailable();
        wc = mounted->root() / "wc";
    }
    void TearDown() override { mounted.reset(); }
    bool whole_seconds() const { return GetParam() != FsKind::ordinary; }

    std::optional<TestFs> mounted;
};

// The two ways a same-size edit in the tick of a file's last change slipped past a cache on a file
// system of whole seconds, each tried on this one: a file written at X.05 and found unchanged by a
// `status` at X.2, edited at X.4 keeping its size, times and inode; then (1) a writer a second later
// carries the cache over, or (2) that `status` writes its cache only a second after its look. The
// next `status` shows the edit, and a pull to another revision refuses to overwrite it.
TEST_P(StatCacheOnFs, AnEditInTheTickOfTheLastChangeIsSeen) {
    const fs::path a = wc / "layers/a.toml";
    struct Carrier {
        const char* what;
        std::function<CliResult()> run;  // none: the status writes its cache late
    };
    const Carrier carriers[] = {
        {"a restore of another file",
         [&] {
             serve_file(7, "layers/b.toml", kR7.at("layers/b.toml"));
             return run({"restore", "--revision", "7", "layers/b.toml"});
         }},
        {"a rebase at the latest revision",
         [&] {
             serve(7, kR7);
             return run({"rebase"});
         }},
        {"the status's own write a second late", nullptr},
    };
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    pull(7, kR7);
    for (const Carrier& c : carriers) {
        SCOPED_TRACE(c.what);
        bool tried = false;
        // A round the machine was too slow for (the edit fell in another second) is tried again.
        for (int round = 0; round < 4 && !tried; ++round) {
            edit(kR7);
            fs::remove(cache_file());
            sleep_into_next_second(50);
            overwrite(a, kR7.at("layers/a.toml"));
            const FileStamp written = stamp_of(a);
            std::this_thread::sleep_for(std::chrono::milliseconds(150));
            std::unique_ptr<cv::testing::CliProcess> late;
            if (c.run) {
                ASSERT_EQ(run({"status"}).out, "base r7\nno changes\n");
            } else {
                late = std::make_unique<cv::testing::CliProcess>(
                    cv::testing::kStrace,
                    cv::testing::under_strace(kProgram, options({"status"}),
                                              {"-e", "inject=write:delay_enter=1300000:when=1"}));
                std::this_thread::sleep_for(std::chrono::milliseconds(250));
            }
            overwrite(a, "a = 9\n");
            tried = !whole_seconds() || stamp_of(a) == written;
            if (late) {
                // A status that started so late that it saw the edit tried nothing.
                const CliResult r = late->finish();
                ASSERT_EQ(r.status, 0) << r.err;
                tried = tried && r.out == "base r7\nno changes\n";
            } else {
                sleep_into_next_second(100);
                const CliResult r = c.run();
                ASSERT_EQ(r.status, 0) << r.err;
            }
        }
        if (!tried) GTEST_SKIP() << "this machine never edited the file within one second of its writing";
        EXPECT_NE(run({"status"}).out.find("\nM layers/a.toml"), std::string::npos);
        serve(8, kR8);
        const CliResult pulled = run({"spec", "pull"});
        EXPECT_EQ(pulled.status, 2) << pulled.out << pulled.err;
        EXPECT_EQ(cv::testing::read_whole_file(a), "a = 9\n");
        fs::remove(wc / "layers/a.toml");
        edit(kR7);
    }
}

// Random edits of every kind between runs of `status` and `diff`, and writers that carry the cache
// over: with the cache as the runs left it, both always show what they show without one.
TEST_P(StatCacheOnFs, ShowsWhatItShowsWithoutTheCache) {
    std::mt19937 rng(63);
    const auto pick = [&](std::size_t n) { return static_cast<std::size_t>(rng() % n); };
    const std::vector<std::string> paths = {"d1/f000.toml", "d1/f001.toml", "d1/f002.toml", "d2/f003.toml",
                                            "d2/f004.toml"};
    const auto revision = [&](int n) {
        Files out;
        for (std::size_t i = 0; i < paths.size(); ++i)
            out.emplace(paths[i], fmt::format("f = {}{}\n", n, 100 + i));
        return out;
    };
    for (const int n : {1, 2}) {
        for (const auto& [path, text] : revision(n)) serve_file(n, path, text);
    }
    int current = 1;
    pull(current, revision(current));
    const auto file = [&](const std::string& path) { return wc / path; };
    const auto base_file = [&](const std::string& path) { return wc / ".corvalith/base" / path; };
    // A text of the size of every other: the same-size edits.
    const auto text = [&] { return fmt::format("f = {}\n", 1000 + pick(9000)); };
    // Takes `to`'s place by whatever is at it (file, folder, link) going first.
    const auto clear = [&](const fs::path& to) { fs::remove_all(to); };
    struct Op {
        const char* what;
        std::function<void(const std::string&)> act;
    };
    const Op ops[] = {
        {"same-size edit", [&](const std::string& p) { clear(file(p)), overwrite(file(p), text()); }},
        {"edit of another size",
         [&](const std::string& p) { clear(file(p)), overwrite(file(p), text() + "# x\n"); }},
        {"same-size edit, times put back",
         [&](const std::string& p) {
             const FileStamp before = stamp_if_there(file(p));
             clear(file(p));
             overwrite(file(p), text());
             if (before.mtime_ns != 0) set_mtime(file(p), before.mtime_ns);
         }},
        {"cp -p of another file",
         [&](const std::string& p) {
             const std::string& from = paths[pick(paths.size())];
             if (!fs::is_regular_file(file(from)) || from == p) return;
             clear(file(p));
             fs::copy_file(file(from), file(p));
             set_mtime(file(p), stamp_of(file(from)).mtime_ns);
         }},
        {"replaced by a rename",
         [&](const std::string& p) {
             const fs::path tmp = file(p).parent_path() / ".new";
             fs::create_directories(tmp.parent_path());
             overwrite(tmp, text());
             if (fs::is_regular_file(file(p))) set_mtime(tmp, stamp_of(file(p)).mtime_ns);
             clear(file(p));
             fs::rename(tmp, file(p));
         }},
        {"a hard link to another",
         [&](const std::string& p) {
             const std::string& from = paths[pick(paths.size())];
             if (!fs::is_regular_file(file(from)) || from == p) return;
             clear(file(p));
             std::error_code ec;  // a file system without hard links copies
             fs::create_hard_link(file(from), file(p), ec);
             if (ec) fs::copy_file(file(from), file(p));
         }},
        {"chmod", [&](const std::string& p) { ::chmod(file(p).c_str(), pick(2) ? 0600 : 0644); }},
        {"a folder in its place",
         [&](const std::string& p) {
             clear(file(p));
             fs::create_directories(file(p));
         }},
        {"a link in its place",
         [&](const std::string& p) {
             clear(file(p));
             std::error_code ec;  // a file system without links leaves it missing
             fs::create_symlink(file(paths[0]), file(p), ec);
         }},
        {"times in the future",
         [&](const std::string& p) {
             if (fs::is_regular_file(file(p)))
                 set_mtime(file(p), stamp_of(file(p)).mtime_ns + std::int64_t{86'400} * 1'000'000'000);
         }},
        {"back to its base text",
         [&](const std::string& p) {
             clear(file(p));
             fs::create_directories(file(p).parent_path());
             overwrite(file(p), cv::testing::read_whole_file(base_file(p)));
         }},
        {"base file edited behind the program",
         [&](const std::string& p) {
             const FileStamp before = stamp_of(base_file(p));
             overwrite(base_file(p), text());
             if (pick(2)) set_mtime(base_file(p), before.mtime_ns);
         }},
        {"a second passes", [&](const std::string&) { sleep_into_next_second(static_cast<int>(pick(300))); }},
        {"restore",
         [&](const std::string& p) {
             if (!fs::is_regular_file(fs::symlink_status(file(p)))) clear(file(p));
             const CliResult r = run({"restore", "--revision", std::to_string(current), p});
             ASSERT_EQ(r.status, 0) << r.err;
         }},
        {"rebase",
         [&](const std::string&) {
             serve(current, revision(current));
             const CliResult r = run({"rebase"});
             // A folder or a link at a path it writes is refused; conflicts are status 3.
             ASSERT_TRUE(r.status == 0 || r.status == 1 || r.status == 3) << r.err;
         }},
        {"pull",
         [&](const std::string&) {
             // Refused exactly when the working copy has changes, as seen without a cache.
             const fs::path kept = wc.parent_path() / "kept-cache";
             const bool cached = fs::is_regular_file(cache_file());
             if (cached) fs::rename(cache_file(), kept);
             const bool changed = run({"status"}).out.find("no changes") == std::string::npos;
             fs::remove(cache_file());
             if (cached) fs::rename(kept, cache_file());
             serve(3 - current, revision(3 - current));
             const CliResult r = run({"spec", "pull"});
             ASSERT_EQ(r.status, changed ? 2 : 0) << r.err;
             if (!changed) current = 3 - current;
         }},
    };
    int vouched = 0;  // the steps the cache vouched for a file in
    const int steps = 48;
    for (int step = 0; step < steps; ++step) {
        const Op& op = ops[pick(std::size(ops))];
        const std::string& path = paths[pick(paths.size())];
        SCOPED_TRACE(fmt::format("step {}: {} of {}", step, op.what, path));
        op.act(path);
        if (HasFatalFailure()) return;
        for (const std::vector<std::string>& args : {std::vector<std::string>{"status"}, {"diff"}}) {
            const CliResult with = run(args);
            if (const auto c = cache(); c && !c->entries.empty()) ++vouched;
            const fs::path kept = wc.parent_path() / "kept-cache";
            const bool cached = fs::is_regular_file(cache_file());
            if (cached) fs::rename(cache_file(), kept);
            const CliResult without = run(args);
            fs::remove(cache_file());
            if (cached) fs::rename(kept, cache_file());
            EXPECT_EQ(fmt::format("{}\n{}{}", with.status, with.out, with.err),
                      fmt::format("{}\n{}{}", without.status, without.out, without.err))
                << args[0];
        }
    }
    EXPECT_GT(vouched, 0) << "the cache never vouched for a file";
}

INSTANTIATE_TEST_SUITE_P(FileSystems, StatCacheOnFs,
                         ::testing::Values(FsKind::ordinary, FsKind::whole_seconds),
                         [](const ::testing::TestParamInfo<FsKind>& info) {
                             return info.param == FsKind::ordinary ? std::string("Ordinary")
                                                                   : std::string("WholeSeconds");
                         });

// Where files have no change time of their own (exFAT: setting a file's times sets it too), no stamp
// can tell a file put back with another's text and times: no cache vouches for anything there.
TEST_F(StatCache, NoStampVouchesWhereFilesHaveNoChangeTime) {
    const TestFs exfat(FsKind::no_change_time, home.path() / "mnt");
    if (!exfat.unavailable().empty()) GTEST_SKIP() << exfat.unavailable();
    wc = exfat.root() / "wc";
    pull(7, kR7);
    sleep_into_next_second(100);
    cache_after_a_tick();
    EXPECT_TRUE(!cache() || cache()->entries.empty());
    // `cp -p` of a file of the same size onto another: the same size and times as before.
    const FileStamp before = stamp_of(wc / "layers/a.toml");
    fs::copy_file(wc / "layers/b.toml", wc / "layers/a.toml", fs::copy_options::overwrite_existing);
    set_mtime(wc / "layers/a.toml", before.mtime_ns);
    EXPECT_EQ(stamp_of(wc / "layers/a.toml"), before);
    EXPECT_NE(run({"status"}).out.find("\nM layers/a.toml"), std::string::npos);
    expect_shown_as_without_cache();
}

}  // namespace
}  // namespace cv::e2e::stat_cache
