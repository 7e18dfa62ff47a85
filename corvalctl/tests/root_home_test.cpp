// Root started with another user's home (`sudo -E`, `su` without "-"), and a CA file someone else
// could rewrite. End to end through the program: the tests run as root, give files to other uids
// and run the program as root or as the victim.
#include <fmt/format.h>
#include <grp.h>
#include <gtest/gtest.h>
#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include "corvalctl/config.hpp"
#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/other_users.hpp"
#include "corvalctl/tests/test_plugin.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "testing/namespaces.hpp"
#include "testing/strace.hpp"

namespace cv::e2e::root_home_test {
namespace {

using cv::commands::user_command_name;
using cv::commands::user_display_name;

// Every file and folder at and below `dir` that is not `uid`'s.
std::vector<std::string> not_owned_by(const fs::path& dir, uid_t uid) {
    std::vector<std::string> out;
    auto check = [&](const fs::path& p) {
        struct stat st {};
        if (::lstat(p.c_str(), &st) == 0 && st.st_uid != uid) out.push_back(p.native());
    };
    check(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) check(e.path());
    return out;
}

// Writes `text` to `file`, which becomes `uid`'s at mode 0600.
void write_file_as(const fs::path& file, const std::string& text, uid_t uid) {
    fs::remove(file);
    std::ofstream(file) << text;
    chown_or_fail(file, uid);
    chmod_or_fail(file, 0600);
}

uid_t owner_of(const fs::path& p) {
    struct stat st {};
    EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
    return st.st_uid;
}

class RootHomeTest : public OtherUsersTest {
  protected:
    void SetUp() override {
        OtherUsersTest::SetUp();
        if (IsSkipped()) return;
        victim = home.path() / "victim";
        config =
            home.write_file("victim/.config/corvalctl/config.toml",
                            "current = \"a\"\n\n[contexts.a]\nserver = \"https://a.example\"\ntoken = "
                            "\"crv_a\"\n\n[contexts.b]\nserver = \"https://b.example\"\ntoken = \"crv_b\"\n");
        cv::testing::chown_tree(victim, kVictim);
        chmod_or_fail(config, 0600);
    }

    // `args` run as root with HOME set to `home_dir`, `input` on standard input.
    CliResult as_root_with_home(const fs::path& home_dir, V args, std::string input = {}) {
        CliOptions o = cv::testing::server_cli_options(home, server.base_url(), std::move(args), "crv_test");
        o.env["HOME"] = home_dir.native();
        o.input = std::move(input);
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }

    fs::path victim;
    fs::path config;
};

TEST_F(RootHomeTest, ContextUseAndThePluginCacheStayTheUsers) {
    // `context use` writes the user's file as the user: it stays theirs, and their next run reads it.
    CliResult r = as_root_with_home(victim, {"context", "use", "b"});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "using context b\n");
    EXPECT_EQ(not_owned_by(victim, kVictim), std::vector<std::string>{});
    r = run_in(home.path(), kVictim, {"context", "list"}, std::nullopt, {{"HOME", victim.native()}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_TRUE(r.out.find("*        b") != std::string::npos) << r.out;

    // The plug-in cache (and the folders made for it) likewise.
    server.route("GET", "/api/v1/catalog/vector/0.40.0/wasm/vrl", module_reply());
    const json reply = vrl_reply_with_output({{"m", 1}});
    home.write_file("prog.vrl", answering(reply));
    home.write_file("ev.json", "[{}]");
    ASSERT_FALSE(fs::exists(victim / ".cache"));
    r = as_root_with_home(victim, {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "ev.json"});
    ASSERT_EQ(r.status, 0) << r.err;
    ASSERT_TRUE(fs::exists(victim / ".cache/corvalctl/wasm"));
    EXPECT_EQ(not_owned_by(victim, kVictim), std::vector<std::string>{});
    // The user's own next run uses that cache.
    r = run_in(home.path(), kVictim,
               {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "ev.json"}, std::nullopt,
               {{"HOME", victim.native()}});
    EXPECT_EQ(r.status, 0) << r.err;
}

TEST_F(RootHomeTest, RootsLoginIsNotStoredInTheUsersHomeButWithRootsOwnHome) {
    server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Root"})"));
    const std::string before = read_whole_file(config);
    CliResult r = as_root_with_home(victim, {"login", "--server", server.base_url()}, "crv_roots\n");
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: refusing to store root's login in " + config.native() +
                         ": its folder belongs to " + user_display_name(kVictim) +
                         "; run `corvalctl login` as " + user_command_name(kVictim) +
                         ", or as root with root's own home (`sudo -H`)\n");
    EXPECT_EQ(read_whole_file(config), before);
    EXPECT_EQ(not_owned_by(victim, kVictim), std::vector<std::string>{});
    EXPECT_EQ(server.request_count(), 0u) << "refused before the token is asked for or sent";

    // A home of its own (`sudo -H`): root's login is root's.
    const fs::path roots = home.path() / "root-home";
    fs::create_directories(roots);
    chmod_or_fail(roots, 0700);
    r = as_root_with_home(roots, {"login", "--server", server.base_url()}, "crv_roots\n");
    ASSERT_EQ(r.status, 0) << r.err;
    const fs::path roots_config = roots / ".config/corvalctl/config.toml";
    EXPECT_EQ(owner_of(roots_config), 0u);
    EXPECT_EQ(shell::load_config(roots_config).contexts.at("127.0.0.1").token, "crv_roots");
}

// Every entry at and below `dir`, a link not followed, with its owner, mode, size and times of
// change, and a small file's bytes: what a run must leave as it was.
std::map<std::string, std::string> entries_as_they_are(const fs::path& dir) {
    std::map<std::string, std::string> out;
    const auto add = [&](const fs::path& p) {
        struct stat st {};
        EXPECT_EQ(::lstat(p.c_str(), &st), 0) << p;
        std::string& line = out[p.native()];
        line = fmt::format("{}:{} {:o} {} {}.{} {}.{}", st.st_uid, st.st_gid, st.st_mode, st.st_size,
                           st.st_mtim.tv_sec, st.st_mtim.tv_nsec, st.st_ctim.tv_sec, st.st_ctim.tv_nsec);
        if (S_ISREG(st.st_mode) && st.st_size < (1 << 20)) line += " " + read_whole_file(p);
    };
    add(dir);
    for (const auto& e : fs::recursive_directory_iterator(dir)) add(e.path());
    return out;
}

// Root started with a user's home and a variable left over from a third user's session (`su`
// without "-", `sudo -E`), or with a third user's home that sudo kept (`sudo -E`, a sudoers rule
// keeping HOME): a configuration or cache folder is used only when it is root's or the user's root
// acts for (the one sudo names, else the owner of HOME); a third user's is refused in one line that
// says how to go on, and nothing of theirs changes.
TEST_F(RootHomeTest, AThirdUsersFolderIsRefused) {
    const fs::path third = home.path() / "third";
    const std::string third_config_text = read_whole_file(config);
    const fs::path third_config = home.write_file("third/.config/corvalctl/config.toml", third_config_text);
    fs::create_directories(third / ".cache/corvalctl");
    cv::testing::chown_tree(third, kOther);
    chmod_or_fail(third, 0700);
    chmod_or_fail(third_config, 0600);
    server.route("GET", "/api/v1/catalog/vector/0.40.0/wasm/vrl", module_reply());
    home.write_file("prog.vrl", answering(vrl_reply_with_output({{"m", 1}})));
    home.write_file("ev.json", "[{}]");
    const V use_b = {"context", "use", "b"};
    const V plugin = {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "ev.json"};
    const std::string home_owner = "the owner of HOME";
    const std::string sudo_user = "the user sudo names, " + user_display_name(kVictim);
    const std::string victim_uid = std::to_string(kVictim);
    struct Case {
        std::string name;
        EnvVars env;  // over HOME set to the victim's home
        V args;
        fs::path folder;  // the folder refused
        std::string variable;
        std::string trusted;  // whom root acts for, as the refusal names them
    };
    const Case cases[] = {
        {"XDG_CONFIG_HOME",
         {{"XDG_CONFIG_HOME", (third / ".config").native()}},
         use_b,
         third / ".config/corvalctl",
         "XDG_CONFIG_HOME",
         home_owner},
        {"CORVALCTL_CONFIG",
         {{"CORVALCTL_CONFIG", third_config.native()}},
         use_b,
         third / ".config/corvalctl",
         "CORVALCTL_CONFIG",
         home_owner},
        {"XDG_CACHE_HOME",
         {{"XDG_CACHE_HOME", (third / ".cache").native()}},
         plugin,
         third / ".cache/corvalctl",
         "XDG_CACHE_HOME",
         home_owner},
        {"CORVALCTL_CONFIG under sudo",
         {{"CORVALCTL_CONFIG", third_config.native()}, {"SUDO_UID", victim_uid}},
         use_b,
         third / ".config/corvalctl",
         "CORVALCTL_CONFIG",
         sudo_user},
        {"a third user's HOME kept by sudo, context use",
         {{"HOME", third.native()}, {"SUDO_UID", victim_uid}},
         use_b,
         third / ".config/corvalctl",
         "HOME",
         sudo_user},
        {"a third user's HOME kept by sudo, a plug-in run",
         {{"HOME", third.native()}, {"SUDO_UID", victim_uid}},
         plugin,
         third / ".cache/corvalctl",
         "HOME",
         sudo_user},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const auto third_as_it_is = entries_as_they_are(third);
        CliOptions o = cv::testing::server_cli_options(home, server.base_url(), c.args, "crv_test");
        o.env["HOME"] = victim.native();
        for (const auto& [k, v] : c.env) o.env[k] = v;
        CliResult r = cv::testing::run_cli(CORVALCTL_BIN, o);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: refusing the folder " + c.folder.native() + " that " + c.variable +
                             " names: it belongs to " + user_display_name(kOther) + ", not to root or to " +
                             c.trusted + "; run corvalctl as " + user_command_name(kOther) + ", or set " +
                             c.variable + " to a folder of root's\n");
        EXPECT_EQ(entries_as_they_are(third), third_as_it_is);
        EXPECT_EQ(not_owned_by(victim, kVictim), std::vector<std::string>{});
        EXPECT_EQ(server.request_count(), 0u) << "nothing was asked for the third user's files";

        // The user sudo names (SUDO_UID) may be the third user: then root acts in their folder as them.
        o.env["SUDO_UID"] = std::to_string(kOther);
        r = cv::testing::run_cli(CORVALCTL_BIN, o);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(not_owned_by(third, kOther), std::vector<std::string>{});
        fs::remove_all(third / ".cache/corvalctl/wasm");
        server.clear_requests();
    }
    EXPECT_EQ(shell::load_config(third_config).current, "b");
}

// The user's links in their home, followed by root started with that home: into the user's own
// places (a dotfiles folder) they work as they do for the user; into a place the user may not write,
// root's own or a third user's, they fail as they would for the user, and every file there stays as
// it was. Root's login is refused whatever the folder leads to.
TEST_F(RootHomeTest, TheUsersLinksReachOnlyWhatTheUserCouldReach) {
    // Root's own: a configuration, and a plug-in cache whose compiled module alone passes the cache's
    // bound (so a compile there would evict it).
    const fs::path roots = home.path() / "root-only";
    const std::string lab_and_x =
        "current = \"x\"\n\n[contexts.lab]\nserver = \"https://lab.example\"\ntoken = \"crv_lab\"\n\n"
        "[contexts.x]\nserver = \"https://x.example\"\ntoken = \"crv_x\"\n";
    write_file_as(home.write_file("root-only/corvalctl/config.toml", ""), lab_and_x, 0);
    const fs::path precious = home.write_file("root-only/cache/wasm/compiled/precious.cwasm", "");
    fs::resize_file(precious, std::uintmax_t{300} << 20);
    chmod_or_fail(roots, 0700);
    // A third user's, in their home that only they may enter.
    const fs::path third = home.path() / "third";
    home.write_file("third/.config/corvalctl/config.toml", lab_and_x);
    fs::create_directories(third / ".cache/corvalctl/wasm/compiled");
    cv::testing::chown_tree(third, kOther);
    chmod_or_fail(third, 0700);
    chmod_or_fail(third / ".config/corvalctl/config.toml", 0600);
    // The user's own dotfiles folder, holding their configuration.
    const fs::path dotfiles = victim / "dotfiles";
    fs::create_directories(dotfiles / "corvalctl");
    fs::create_directories(dotfiles / "cache");
    fs::copy_file(config, dotfiles / "corvalctl/config.toml");
    cv::testing::chown_tree(dotfiles, kVictim);

    server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Root"})"));
    server.route("GET", "/api/v1/catalog/vector/0.40.0/wasm/vrl", module_reply());
    home.write_file("prog.vrl", answering(vrl_reply_with_output({{"m", 1}})));
    home.write_file("ev.json", "[{}]");
    const V login = {"login", "--server", server.base_url()};
    const V plugin = {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "ev.json"};
    const fs::path config_link = victim / ".config/corvalctl";
    const fs::path cache_link = victim / ".cache/corvalctl";

    enum class Outcome { works, fails_as_for_the_user, login_refused };
    struct Case {
        std::string name;
        fs::path link;
        fs::path to;
        V args;
        Outcome outcome;
        std::string out = {};    // when it works
        fs::path home_dir = {};  // the home root is started with; the user's by default
    };
    const Case cases[] = {
        {"login, the configuration a link to root's", config_link, roots / "corvalctl", login,
         Outcome::login_refused},
        {"login, the configuration a link to the third user's", config_link, third / ".config/corvalctl",
         login, Outcome::login_refused},
        {"context use, the configuration a link to root's",
         config_link,
         roots / "corvalctl",
         {"context", "use", "lab"},
         Outcome::fails_as_for_the_user},
        {"context use, the configuration a link to the third user's",
         config_link,
         third / ".config/corvalctl",
         {"context", "use", "lab"},
         Outcome::fails_as_for_the_user},
        {"a plug-in run, the cache a link to root's", cache_link, roots / "cache", plugin,
         Outcome::fails_as_for_the_user},
        {"a plug-in run, the cache a link to the third user's", cache_link, third / ".cache/corvalctl",
         plugin, Outcome::fails_as_for_the_user},
        {"context use, the configuration a link to the user's dotfiles",
         config_link,
         dotfiles / "corvalctl",
         {"context", "use", "b"},
         Outcome::works,
         "using context b\n"},
        {"a plug-in run, the cache a link to the user's dotfiles", cache_link, dotfiles / "cache", plugin,
         Outcome::works, "{\"m\":1}\n# vector 0.40.0 (vrl 0.19.0): 1 event(s), 0 error(s)\n"},
        // A link of root's on the way to the home is root's to follow: the home is still the user's.
        {"context use, the home given through a link of root's",
         home.path() / "home-link",
         victim,
         {"context", "use", "a"},
         Outcome::works,
         "using context a\n",
         home.path() / "home-link"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        fs::remove_all(c.link);
        fs::create_directories(c.link.parent_path());
        fs::create_directory_symlink(c.to, c.link);
        if (c.link.parent_path() != home.path()) {
            chown_or_fail(c.link.parent_path(), kVictim);
            chown_or_fail(c.link, kVictim);
        }
        const auto roots_before = entries_as_they_are(roots);
        const auto thirds_before = entries_as_they_are(third);
        const std::size_t requests_before = server.request_count();

        const CliResult r =
            as_root_with_home(c.home_dir.empty() ? victim : c.home_dir, c.args, "crv_roots\n");
        EXPECT_EQ(entries_as_they_are(roots), roots_before);
        EXPECT_EQ(entries_as_they_are(third), thirds_before);
        EXPECT_EQ(not_owned_by(victim, kVictim), std::vector<std::string>{});
        EXPECT_TRUE(fs::is_symlink(c.link));
        switch (c.outcome) {
            case Outcome::works:
                EXPECT_EQ(r.status, 0) << r.err;
                EXPECT_EQ(r.out, c.out);
                break;
            case Outcome::login_refused:
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, "error: refusing to store root's login in " +
                                     (config_link / "config.toml").native() + ": its folder belongs to " +
                                     user_display_name(kVictim) + "; run `corvalctl login` as " +
                                     user_command_name(kVictim) +
                                     ", or as root with root's own home (`sudo -H`)\n");
                EXPECT_EQ(server.request_count(), requests_before) << "no token went out";
                break;
            case Outcome::fails_as_for_the_user: {
                const CliResult users =
                    run_in(home.path(), kVictim, c.args, std::nullopt, {{"HOME", victim.native()}});
                EXPECT_EQ(r.status, 1);
                EXPECT_EQ(r.err, users.err);
                EXPECT_EQ(std::count(r.err.begin(), r.err.end(), '\n'), 1) << r.err;
                EXPECT_TRUE(r.err.starts_with("error: ")) << r.err;
                break;
            }
        }
    }
    EXPECT_EQ(shell::load_config(dotfiles / "corvalctl/config.toml").current, "a");
    EXPECT_TRUE(fs::is_regular_file(dotfiles / "cache/wasm/vector-0.40.0-vrl.sha256"));
}

// ---- the CA file ----

// A group number the group database has no entry for.
constexpr gid_t kNamelessGroup = 34567;

// Debian's "staff", whose entry lists no one.
gid_t staff_group() {
    const group* staff = ::getgrnam("staff");
    EXPECT_TRUE(staff != nullptr && staff->gr_mem[0] == nullptr) << "staff holds no one";
    return staff != nullptr ? staff->gr_gid : 0;
}

class CaFileTest : public RootHomeTest {
  protected:
    void SetUp() override {
        RootHomeTest::SetUp();
        if (IsSkipped()) return;
        tls.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"Ada"})"));
        tls.route("GET", "/api/v1/hosts", Reply::json(200, R"({"items":[]})"));
        ca = read_whole_file(tls.ca_pem_path());
    }

    // The server's CA at `relative` below the home, owned by `owner` and `group` (by default the
    // group of the same number) with `mode`.
    fs::path ca_file(const std::string& relative, uid_t owner, mode_t mode,
                     std::optional<gid_t> group = std::nullopt) {
        const fs::path file = home.write_file(relative, ca);
        chown_or_fail(file, owner, group.value_or(static_cast<gid_t>(owner)));
        chmod_or_fail(file, mode);
        return file;
    }

    // `args` as the user `uid` of group `gid` with the home `home_dir`, started there, `extra` added
    // to the environment.
    CliResult as_user(uid_t uid, gid_t gid, const fs::path& home_dir, V args, EnvVars extra = {},
                      std::string input = {}) {
        CliOptions o;
        o.args = std::move(args);
        o.env = home.env();
        o.env["HOME"] = home_dir.native();
        for (auto& [k, v] : extra) o.env[k] = v;
        o.input = std::move(input);
        o.cwd = home_dir;
        o.run_as = std::pair{uid, gid};
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }

    // `args` as the victim in their home, `extra` added to the environment.
    CliResult as_victim(V args, EnvVars extra = {}, std::string input = {}) {
        return as_user(kVictim, static_cast<gid_t>(kVictim), victim, std::move(args), std::move(extra),
                       std::move(input));
    }

    // `args` as root started with the victim's home (`sudo -E`), `extra` added to the environment.
    CliResult as_root_with_victims_home(V args, EnvVars extra = {}) {
        CliOptions o;
        o.args = std::move(args);
        o.env = home.env();
        o.env["HOME"] = victim.native();
        for (auto& [k, v] : extra) o.env[k] = v;
        o.cwd = victim;
        return cv::testing::run_cli(CORVALCTL_BIN, std::move(o));
    }

    // The victim's configuration with one context at the TLS server that trusts `ca_path`, if any.
    void store_context_with(const std::optional<fs::path>& ca_path) {
        write_file_as(config,
                      "current = \"t\"\n\n[contexts.t]\nserver = \"" + tls.base_url() +
                          "\"\ntoken = \"crv_a\"\n" +
                          (ca_path ? "ca_cert = \"" + ca_path->native() + "\"\n" : std::string()),
                      kVictim);
    }

    // A CA file someone else could change: `run` refuses it with "refusing the CA file {file}:
    // {refusal}" and sends nothing.
    void expect_refused(const std::function<CliResult(V, EnvVars, std::string)>& run, const fs::path& file,
                        const std::string& refusal) {
        const std::string refused = "error: refusing the CA file " + file.native() + ": " + refusal + "\n";
        CliResult r =
            run({"login", "--server", tls.base_url(), "--ca-cert", file.native()}, {}, "crv_secret\n");
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused);
        r = run({"login", "--server", tls.base_url()}, {{"CORVALCTL_CA_CERT", file.native()}},
                "crv_secret\n");
        EXPECT_EQ(r.err, refused);
    }

    // `r`, a run with the CA file `path` that came after `sent` requests: with no `refusal` it reached
    // the server; otherwise it was refused with "refusing the CA file {path}: {refusal}" and sent
    // nothing.
    void expect_trusted_or_refused(const CliResult& r, const std::string& path, const std::string& refusal,
                                   std::size_t sent) {
        if (refusal.empty()) {
            EXPECT_EQ(r.status, 0) << r.err;
            EXPECT_EQ(tls.request_count(), sent + 1);
            return;
        }
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: refusing the CA file " + path + ": " + refusal + "\n");
        EXPECT_EQ(tls.request_count(), sent) << "no token went out";
    }

    cv::testing::FakeServer tls{{.tls = true}};
    std::string ca;
};

TEST_F(CaFileTest, ACaFileAnotherUserCouldRewriteIsRefusedAtLoginAndAtEveryUse) {
    const fs::path open_folder = home.path() / "open";
    fs::create_directories(open_folder);
    chmod_or_fail(open_folder, 0777);  // root's, but anyone may put files in it or take them away
    struct Case {
        std::string name;
        fs::path file;
        std::string refusal;  // after "refusing the CA file {file}: "
    };
    const fs::path team = home.path() / "team";
    ASSERT_EQ(::getgrgid(kNamelessGroup), nullptr);
    const std::string group_writable = "it (owned by " + user_display_name(kVictim) +
                                       ") can be written by other users; take their write access away (chmod "
                                       "go-w) or keep it where only you "
                                       "(or root) can write";
    const Case cases[] = {
        {"another user's file in the shared sticky folder", ca_file("shared/ca.pem", kOther, 0644),
         "it belongs to " + user_display_name(kOther) +
             ", who could change what it holds; keep it where only you (or root) can write: copy it there, "
             "or "
             "make it yours with `sudo chown " +
             user_command_name(kVictim) + " " + (home.path() / "shared/ca.pem").native() + "`"},
        {"a teammate's file in a setgid team folder", ca_file("team/ca.pem", kOther, 0664, kTeam),
         "the folder " + team.native() + " belongs to " + user_display_name(kOther) +
             ", who could change what it holds; keep it where only you (or root) can write: copy it there"},
        {"the user's file in a folder open to all", ca_file("open/ca.pem", kVictim, 0644),
         "the folder " + open_folder.native() + " (owned by " + user_display_name(0) +
             ") can be written by other users; take their write access away (chmod go-w) or keep it where "
             "only you (or root) can write"},
        {"the user's file that others may write", ca_file("victim/ca-open.pem", kVictim, 0666),
         "it (owned by " + user_display_name(kVictim) +
             ") can be written by other users; take their write access away (chmod go-w) or keep it where "
             "only you (or root) can write"},
        // The victim's own group, nogroup, is the primary group of other accounts (sync, _apt).
        {"the user's file open to a group with other members", ca_file("victim/ca-group.pem", kVictim, 0664),
         group_writable},
        // Groups whose holders no database shows: one without an entry, and one whose entry lists no one
        // (a directory service's user may hold it as primary group; the password database lists none).
        {"the user's file open to a group without an entry",
         ca_file("victim/ca-nameless.pem", kVictim, 0664, kNamelessGroup), group_writable},
        {"the user's file open to a group that lists no one",
         ca_file("victim/ca-staff.pem", kVictim, 0664, staff_group()), group_writable},
    };
    chown_or_fail(team, kOther, kTeam);
    chmod_or_fail(team, 02775);
    const std::string before = read_whole_file(config);
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string refused =
            "error: refusing the CA file " + c.file.native() + ": " + c.refusal + "\n";
        expect_refused(
            [&](V args, EnvVars extra, std::string input) {
                return as_victim(std::move(args), std::move(extra), std::move(input));
            },
            c.file, c.refusal);
        EXPECT_EQ(read_whole_file(config), before);

        CliResult r = as_victim({"hosts"}, {{"CORVALCTL_CA_CERT", c.file.native()},
                                            {"CORVALCTL_SERVER", tls.base_url()},
                                            {"CORVALCTL_TOKEN", "crv_a"}});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused);
        store_context_with(c.file);
        r = as_victim({"hosts"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, refused);
        write_file_as(config, before, kVictim);
        EXPECT_EQ(tls.request_count(), 0u) << "no token went out";
    }
}

// CA files kept as real accounts keep them, which no one else can change: a private group with
// umask 002 (home and folder 0775, file 0664), and root started with the user's home using the
// user's own CA for the user's context (Debian's staff: see `StaffIsTrustedOnlyWhereItHoldsRoot`). Another
// user's CA, and the user's CA for a token that is not the user's, stay refused under `sudo -E`.
TEST_F(CaFileTest, CaFilesOfRealAccountsAreTrusted) {
    const passwd* daemon = ::getpwnam("daemon");  // a private group (Debian's base accounts)
    ASSERT_NE(daemon, nullptr);
    const uid_t ada = daemon->pw_uid;
    const gid_t ada_group = daemon->pw_gid;
    const group* private_group = ::getgrgid(ada_group);
    ASSERT_TRUE(private_group != nullptr && private_group->gr_mem[0] == nullptr);

    const fs::path ada_home = home.path() / "ada";
    const fs::path ada_ca = ca_file("ada/certs/corp-ca.pem", ada, 0664, ada_group);
    for (const fs::path& folder : {ada_home, ada_home / "certs"}) {
        chown_or_fail(folder, ada, ada_group);
        chmod_or_fail(folder, 0775);
    }
    const auto as_ada = [&](V args, EnvVars extra, std::string input) {
        return as_user(ada, ada_group, ada_home, std::move(args), std::move(extra), std::move(input));
    };
    {
        SCOPED_TRACE("a private group with umask 002");
        CliResult r =
            as_ada({"login", "--server", tls.base_url(), "--ca-cert", ada_ca.native()}, {}, "crv_secret\n");
        EXPECT_EQ(r.status, 0) << r.err;
        r = as_ada({"hosts"}, {}, {});
        EXPECT_EQ(r.status, 0) << r.err;
        r = as_ada({"login", "--server", tls.base_url()}, {{"CORVALCTL_CA_CERT", ada_ca.native()}},
                   "crv_secret\n");
        EXPECT_EQ(r.status, 0) << r.err;
    }

    // Root with the user's home: the user's CA is trusted for the user's context, from the context
    // and from CORVALCTL_CA_CERT.
    const fs::path victims_ca = ca_file("victim/certs/ca.pem", kVictim, 0644);
    chown_or_fail(victims_ca.parent_path(), kVictim);
    store_context_with(victims_ca);
    CliResult r = as_root_with_victims_home({"hosts"});
    EXPECT_EQ(r.status, 0) << r.err;
    store_context_with(std::nullopt);
    r = as_root_with_victims_home({"hosts"}, {{"CORVALCTL_CA_CERT", victims_ca.native()}});
    EXPECT_EQ(r.status, 0) << r.err;
    const std::size_t sent = tls.request_count();

    // Not for a token root brings along, nor another user's CA.
    const fs::path others_ca = ca_file("shared/other.pem", kOther, 0644);
    struct Refused {
        fs::path file;
        EnvVars extra;
        std::string refusal;
    };
    const Refused refused[] = {
        {victims_ca,
         {{"CORVALCTL_TOKEN", "crv_roots"}},
         "the folder " + victim.native() + " belongs to " + user_display_name(kVictim) +
             ", who could change what it holds; keep it where only you (or root) can write: copy it there"},
        {others_ca,
         {},
         "it belongs to " + user_display_name(kOther) +
             ", who could change what it holds; keep it where only you (or root) can write: copy it there, "
             "or "
             "make it yours with `sudo chown root " +
             others_ca.native() + "`"},
    };
    for (const Refused& c : refused) {
        SCOPED_TRACE(c.file.native());
        EnvVars extra = c.extra;
        extra["CORVALCTL_CA_CERT"] = c.file.native();
        r = as_root_with_victims_home({"hosts"}, extra);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: refusing the CA file " + c.file.native() + ": " + c.refusal + "\n");
    }
    EXPECT_EQ(tls.request_count(), sent) << "no token went out";
}

// Debian's staff writing a file of root's is harmless only where the group already holds root: where
// /usr/local/bin or /usr/local/sbin is root's and writable by it, as an upgraded Debian keeps them
// (root:staff 2775). On a fresh Debian 12 (both root:root 0755) a member of staff who rewrote root's
// CA (root:staff 0664), or one in a root:staff 2775 folder whose group lists no one, would receive
// root's token: refused. Each run sees a folder of this test at /usr/local/bin and /usr/local/sbin,
// bound there in a mount namespace of its own.
TEST_F(CaFileTest, StaffIsTrustedOnlyWhereItHoldsRoot) {
    if (const std::string why = cv::testing::folder_binding_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const gid_t staff_id = staff_group();
    const fs::path staffs_file = ca_file("roots/ca-staff.pem", 0, 0664, staff_id);
    const fs::path in_staffs_folder = ca_file("local/ca-certificates/corp-ca.pem", 0, 0644, staff_id);
    const fs::path staffs_folder = in_staffs_folder.parent_path();
    chown_or_fail(staffs_folder, 0, staff_id);
    chmod_or_fail(staffs_folder, 02775);
    // Where root's programs are, as a fresh install and an upgraded one leave it.
    const fs::path fresh = home.path() / "fresh";
    const fs::path upgraded = home.path() / "upgraded";
    fs::create_directories(fresh);
    fs::create_directories(upgraded);
    chmod_or_fail(fresh, 0755);
    chown_or_fail(upgraded, 0, staff_id);
    chmod_or_fail(upgraded, 02775);
    const std::string by_others =
        " (owned by " + user_display_name(0) +
        ") can be written by other users; take their write access away (chmod go-w) or "
        "keep it where only you (or root) can write";
    struct Case {
        std::string name;
        fs::path bin;   // seen at /usr/local/bin
        fs::path sbin;  // seen at /usr/local/sbin
        fs::path file;
        std::string refusal;  // after "refusing the CA file {file}: "; empty when it is trusted
    };
    const Case cases[] = {
        {"a root:staff 0664 CA, both folders root:root 0755", fresh, fresh, staffs_file, "it" + by_others},
        {"a CA in a root:staff 2775 folder, both folders root:root 0755", fresh, fresh, in_staffs_folder,
         "the folder " + staffs_folder.native() + by_others},
        {"a root:staff 0664 CA, /usr/local/bin root:staff 2775", upgraded, fresh, staffs_file, ""},
        {"a CA in a root:staff 2775 folder, /usr/local/sbin root:staff 2775", fresh, upgraded,
         in_staffs_folder, ""},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.name);
        CliOptions o;
        o.args = {"hosts"};
        o.env = home.env();
        o.env["CORVALCTL_SERVER"] = tls.base_url();
        o.env["CORVALCTL_TOKEN"] = "crv_roots";
        o.env["CORVALCTL_CA_CERT"] = c.file.native();
        o.cwd = home.path();
        const std::size_t sent = tls.request_count();
        const CliResult r = cv::testing::run_cli(
            cv::testing::kUnshare,
            cv::testing::with_folders_bound(CORVALCTL_BIN, std::move(o),
                                            {{c.bin, "/usr/local/bin"}, {c.sbin, "/usr/local/sbin"}}));
        expect_trusted_or_refused(r, c.file.native(), c.refusal, sent);
    }
}

// A CA given through a descriptor of the caller's own, as the user's shell passes it: the "/dev/fd/N"
// of `CORVALCTL_CA_CERT=<(printf %s "$CA")`, "/proc/self/fd/N", and "/dev/stdin" from a pipe or a
// here-string. What was opened is judged and read: the user's own pipe passes, and the server is
// reached with the CA in it; a file open to all, handed over the same way, is refused by its own
// status.
TEST_F(CaFileTest, ACaGivenThroughTheCallersOwnDescriptorIsJudgedByWhatWasOpened) {
    const fs::path program = cv::testing::program_for_other_users(CORVALCTL_BIN);
    ASSERT_FALSE(program.empty());
    const fs::path open_to_all = ca_file("victim/ca-open.pem", kVictim, 0666);
    struct Case {
        std::string path;     // CORVALCTL_CA_CERT
        std::string shell;    // the user's shell command that runs the program ("$@")
        std::string refusal;  // after "refusing the CA file {path}: "; empty when it is read
    };
    const Case cases[] = {
        {"/dev/fd/3", "exec \"$@\" 3< <(printf %s \"$CA\")", ""},
        {"/proc/self/fd/3", "exec \"$@\" 3< <(printf %s \"$CA\")", ""},
        {"/dev/stdin", "printf %s \"$CA\" | exec \"$@\"", ""},
        {"/dev/stdin", "exec \"$@\" <<< \"$CA\"", ""},
        {"/dev/fd/3", "exec \"$@\" 3< " + open_to_all.native(),
         "it (owned by " + user_display_name(kVictim) +
             ") can be written by other users; take their write access away (chmod go-w) or keep it where "
             "only you (or root) can write"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.path + " of " + c.shell);
        CliOptions o;
        o.args = {"-c", c.shell, "bash", program.native(), "hosts"};
        o.env = home.env();
        o.env["HOME"] = victim.native();
        o.env["CA"] = ca;
        o.env["CORVALCTL_SERVER"] = tls.base_url();
        o.env["CORVALCTL_TOKEN"] = "crv_a";
        o.env["CORVALCTL_CA_CERT"] = c.path;
        o.cwd = victim;
        o.run_as = std::pair{kVictim, static_cast<gid_t>(kVictim)};
        const std::size_t sent = tls.request_count();
        expect_trusted_or_refused(cv::testing::run_cli("/bin/bash", std::move(o)), c.path, c.refusal, sent);
    }
}

// A CA file missing when the run starts (a cleaner emptied /tmp) is an error at once, and the file is
// never looked up by name again: another user who makes it in the shared folder meanwhile (here
// while the run's first look at it is held for a second) receives nothing.
TEST_F(CaFileTest, ACaFileMissingAtTheCheckIsAnErrorAndNeverReadLater) {
    if (const std::string why = cv::testing::strace_unavailable(); !why.empty()) GTEST_SKIP() << why;
    const fs::path file = shared / "ca.pem";
    const std::string missing = "error: CA file " + file.native() + ": No such file or directory\n";
    CliResult r = as_victim({"hosts"}, {{"CORVALCTL_CA_CERT", file.native()},
                                        {"CORVALCTL_SERVER", tls.base_url()},
                                        {"CORVALCTL_TOKEN", "crv_a"}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing);

    CliOptions o;
    o.args = {"hosts"};
    o.env = home.env();
    o.env["HOME"] = victim.native();
    o.env["CORVALCTL_CA_CERT"] = file.native();
    o.env["CORVALCTL_SERVER"] = tls.base_url();
    o.env["CORVALCTL_TOKEN"] = "crv_a";
    o.cwd = victim;
    o.run_as = std::pair{kVictim, static_cast<gid_t>(kVictim)};
    const fs::path program = cv::testing::program_for_other_users(CORVALCTL_BIN);
    cv::testing::CliProcess run(
        cv::testing::kStrace,
        cv::testing::under_strace(program, std::move(o),
                                  {"-P", file.native(), "-e", "inject=all:delay_exit=1000000:when=1"}));
    std::this_thread::sleep_for(std::chrono::milliseconds(300));
    const fs::path planted = ca_file("shared/ca.pem", kOther, 0644);
    r = run.finish();
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, missing);
    EXPECT_EQ(tls.request_count(), 0u) << "no token went out";
}

TEST_F(CaFileTest, TheUsersOwnCaFileIsTrusted) {
    const fs::path own = ca_file("victim/certs/ca.pem", kVictim, 0644);
    chown_or_fail(own.parent_path(), kVictim);
    // A file of the user's in a sticky folder open to all, as /tmp is: nobody else may replace it.
    const fs::path in_shared = ca_file("shared/mine.pem", kVictim, 0600);
    for (const fs::path& file : {own, in_shared}) {
        SCOPED_TRACE(file.native());
        CliResult r =
            as_victim({"login", "--server", tls.base_url(), "--ca-cert", file.native()}, {}, "crv_secret\n");
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(shell::load_config(config).contexts.at("localhost").ca_cert, file);
        r = as_victim({"hosts"});
        EXPECT_EQ(r.status, 0) << r.err;
    }
}

}  // namespace
}  // namespace cv::e2e::root_home_test
