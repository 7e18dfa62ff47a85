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
#include <filesystem>
#include <fstream>
#include <map>
#include <optional>
#include <set>
#include <string>
#include <thread>

#include "corvalctl/tests/program.hpp"
#include "cv-core/sha256.hpp"
#include "testing/change_set_server.hpp"
#include "testing/cli_runner.hpp"
#include "testing/fake_server.hpp"
#include "testing/strace.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e::stat_cache {
namespace {

namespace fs = std::filesystem;
using cv::commands::FileStamp;
using cv::commands::StatCacheData;
using cv::testing::CliResult;
using Files = std::map<std::string, std::string>;

constexpr uid_t kOtherUser = 65533;

const Files kR7 = {{"layers/a.toml", "a = 7\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/r.toml", "r = 7\n"}};
const Files kR8 = {{"layers/a.toml", "a = 8\n"}, {"layers/b.toml", "b = 7\n"}, {"routes/n.toml", "n = 8\n"}};

FileStamp stamp_of(const fs::path& file) {
    struct stat st {};
    EXPECT_EQ(::lstat(file.c_str(), &st), 0) << file;
    return cv::commands::file_stamp(st);
}

void set_mtime(const fs::path& file, std::int64_t ns) {
    const timespec times[2] = {{ns / 1'000'000'000, ns % 1'000'000'000},
                               {ns / 1'000'000'000, ns % 1'000'000'000}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), times, AT_SYMLINK_NOFOLLOW), 0) << file;
}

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

    // A cache of `root` that vouches for every working file as it is now, written `later_ns` after
    // the newest of them; keyed for the working copy `key_of` (the same one by default). With
    // `folders`, it keeps a listing of the base copy that names the working files alone, with those
    // folders (and is written `later_ns` after the newest of the base copy's folders too).
    void write_lying_cache(const fs::path& root, std::int64_t later_ns, std::optional<fs::path> key_of = {},
                           std::optional<std::vector<cv::commands::StatCacheEntry>> folders = {}) {
        const auto frame = cv::commands::stat_cache_frame(key_of.value_or(root));
        ASSERT_TRUE(frame);
        StatCacheData data = *frame;
        std::int64_t newest = 0;
        const auto note = [&](const FileStamp& stamp) {
            newest = std::max({newest, stamp.mtime_ns, stamp.ctime_ns});
        };
        for (const auto& [path, text] : cv::testing::list_tree(root, {.folders = false})) {
            if (path.starts_with(".corvalith/")) continue;
            data.entries.push_back({path, stamp_of(root / path)});
            note(data.entries.back().stamp);
        }
        if (folders) {
            data.listing.folders = *folders;
            for (const cv::commands::StatCacheEntry& folder : base_folders(root)) note(folder.stamp);
        }
        home.write_file(fs::relative(cache_file(root), home.path()), cv::commands::stat_cache_bytes(data));
        set_mtime(cache_file(root), newest + later_ns);
    }

    // The base copy's folders with their stamps as they are now, the base copy itself as "".
    std::vector<cv::commands::StatCacheEntry> base_folders(const fs::path& root) const {
        const fs::path base = root / ".corvalith/base";
        std::vector<cv::commands::StatCacheEntry> out = {{"", stamp_of(base)}};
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

// A load of a cache loaded before in the same run shares what was read only while the file and
// "base.json" are as they were: a cache replaced since, or one whose "base.json" changed, is not
// taken from the earlier load.
TEST_F(StatCache, ALoadAgainSeesTheCacheAsItIsNow) {
    using cv::commands::StatCache;
    pull_and_cache(7, kR7);
    const StatCache first = StatCache::load(wc);
    ASSERT_TRUE(first.usable());
    ASSERT_EQ(first.size(), 3u);
    const StatCache again = StatCache::load(wc);
    EXPECT_EQ(again.size(), 3u);
    EXPECT_EQ(again.entry_of("layers/b.toml"), first.entry_of("layers/b.toml"));

    // Replaced by one entry fewer, of the same times: the new file's entries.
    std::optional<StatCacheData> data = cache();
    ASSERT_TRUE(data);
    const struct stat before = [&] {
        struct stat st {};
        EXPECT_EQ(::stat(cache_file().c_str(), &st), 0);
        return st;
    }();
    data->entries.erase(data->entries.begin());
    const fs::path fresh = home.write_file(fs::relative(wc / ".corvalith/stat-cache.new", home.path()),
                                           cv::commands::stat_cache_bytes(*data));
    const timespec times[2] = {before.st_atim, before.st_mtim};
    ASSERT_EQ(::utimensat(AT_FDCWD, fresh.c_str(), times, 0), 0);
    fs::rename(fresh, cache_file());
    const StatCache replaced = StatCache::load(wc);
    EXPECT_TRUE(replaced.usable());
    EXPECT_EQ(replaced.size(), 2u);
    EXPECT_EQ(first.size(), 3u);  // what the first load read stays as it was

    // "base.json" changed: the cache is for another base copy, loaded before or not.
    const fs::path info = wc / ".corvalith/base.json";
    set_mtime(info, stamp_of(info).mtime_ns - 1'000'000'000);
    EXPECT_FALSE(StatCache::load(wc).usable());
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
        auto frame = cv::commands::stat_cache_frame(wc);
        ASSERT_TRUE(frame);
        StatCacheData data = *frame;
        const FileStamp now = stamp_of(base_a);
        data.base.push_back({a, now, sha256_of(r1.at(a))});
        c.spoil(data);
        home.write_file(fs::relative(cache_file(), home.path()), cv::commands::stat_cache_bytes(data));
        set_mtime(cache_file(), std::max(now.mtime_ns, now.ctime_ns) + c.later_ns);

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
    for (const cv::commands::StatCacheEntry& f : made->listing.folders) folders.insert(f.path);
    EXPECT_EQ(folders, (std::set<std::string>{"", "layers", "routes"}));
    EXPECT_TRUE(made->listing.unmatched.empty());

    const fs::path base = wc / ".corvalith/base";
    const auto put = [&](const fs::path& file, const std::string& text) {
        home.write_file(fs::relative(file, home.path()), text);
    };
    struct Case {
        const char* what;
        std::function<void()> act;
        std::function<void()> undo;
        const char* shows;
    };
    const Case cases[] = {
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
        for (const Case& c : cases) {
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
    const std::vector<cv::commands::StatCacheEntry> before = base_folders(wc);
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

}  // namespace
}  // namespace cv::e2e::stat_cache
