// What a network observer, a proxy, another server or the folder a run starts in can get of the
// tokens of a run, end to end through the program: plain http:// only to this machine and never
// through a proxy, a stored token only to its own server, the configuration only from the real
// home folder, and no TLS below 1.2.
#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <pwd.h>
#include <sys/socket.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/program.hpp"

namespace cv::e2e::credential_safety_test {
namespace {

constexpr const char* kProxyVars[] = {"http_proxy", "HTTP_PROXY", "https_proxy", "HTTPS_PROXY",
                                      "all_proxy",  "ALL_PROXY",  "no_proxy",    "NO_PROXY"};

// The home's environment without the proxy settings of the machine running the tests.
EnvVars env_without_proxies(const TempHome& home) {
    EnvVars env = home.env();
    for (const char* name : kProxyVars) env.erase(name);
    return env;
}

CliResult run_with(const TempHome& home, V args, const EnvVars& extra) {
    CliOptions o;
    o.args = std::move(args);
    o.env = env_without_proxies(home);
    for (const auto& [k, v] : extra) o.env[k] = v;
    o.cwd = home.path();
    return cv::testing::run_cli(kProgram, std::move(o));
}

bool contains(std::string_view text, std::string_view part) {
    return text.find(part) != std::string_view::npos;
}

TEST(CredentialSafetyTest, AgentTokensGoOverPlainHttpOnlyToThisMachine) {
    TempHome home;
    FakeServer listener;
    FakeServer proxy;  // records whatever a run would send through it
    listener.route("POST", "/agent/v1/telegraf/enroll", Reply::json(200, R"({"env":"","token":"crv_new"})"));
    const EnvVars through_proxy = {{"http_proxy", proxy.base_url()}, {"all_proxy", proxy.base_url()}};
    const V enroll = {"agent", "enroll", "telegraf", "--token", "crv_enr", "--hostname", "web-1", "--out"};

    // The enrolment request and the --reuse probe, to a listener elsewhere over plain http://.
    home.write_file("kept.env", "TELEGRAF_CONTROLLER_TOKEN=crv_kept\n");
    const std::string remote = "http://agents.corp.example:8444";
    for (const V& extra :
         {V{"t.env", "--agent-url", remote}, V{"kept.env", "--reuse", "--agent-url", remote}}) {
        V args = enroll;
        args.insert(args.end(), extra.begin(), extra.end());
        const CliResult r = run_with(home, args, through_proxy);
        EXPECT_EQ(r.status, 1) << extra[0];
        EXPECT_TRUE(contains(r.err,
                             "refusing to send an enrolment or agent token over plain http:// to a host "
                             "that is not loopback"))
            << r.err;
    }
    EXPECT_EQ(proxy.request_count(), 0u);
    EXPECT_FALSE(fs::exists(home.path() / "t.env"));
    EXPECT_EQ(read_whole_file(home.path() / "kept.env"), "TELEGRAF_CONTROLLER_TOKEN=crv_kept\n");

    // To this machine over plain http://, straight to the listener, not through the proxy.
    V args = enroll;
    args.insert(args.end(), {"t.env", "--agent-url", "http://localhost:" + std::to_string(listener.port())});
    const CliResult local = run_with(home, args, through_proxy);
    EXPECT_EQ(local.status, 0) << local.err;
    ASSERT_EQ(listener.request_count(), 1u);
    EXPECT_EQ(listener.requests()[0].header("authorization"), "Bearer crv_enr");
    EXPECT_EQ(proxy.request_count(), 0u);
}

TEST(CredentialSafetyTest, PlainLoopbackRequestsNeverGoThroughAProxy) {
    TempHome home;
    FakeServer server;
    FakeServer proxy;
    server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, R"({"items":[{"name":"web-01"}]})"));
    for (const char* variable : {"http_proxy", "all_proxy", "ALL_PROXY"}) {
        const CliResult r =
            run_with(home, {"hosts"},
                     {{"CORVALCTL_SERVER", "http://localhost:" + std::to_string(server.port())},
                      {"CORVALCTL_TOKEN", "crv_secret"},
                      {variable, proxy.base_url()}});
        EXPECT_EQ(r.status, 0) << variable << ": " << r.err;
        EXPECT_TRUE(contains(r.out, "web-01")) << variable;
    }
    EXPECT_EQ(proxy.request_count(), 0u);
    EXPECT_EQ(server.request_count(), 3u);
}

TEST(CredentialSafetyTest, AStoredTokenGoesOnlyToItsOwnServer) {
    TempHome home;
    FakeServer own;
    FakeServer other;
    for (FakeServer* s : {&own, &other}) {
        s->route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, R"({"items":[{"name":"web-01"}]})"));
    }
    home.write_file(fs::relative(home.config_file(), home.path()),
                    fmt::format("current = \"a\"\n\n[contexts.a]\nserver = \"{}/\"\ntoken = \"crv_a\"\n",
                                own.base_url()));
    const std::string other_url = other.base_url();
    const std::string refusal = fmt::format(
        "error: the token of context \"a\" is for {}/, not {}: set CORVALCTL_TOKEN, or run "
        "`corvalctl login --server {}`\n",
        own.base_url(), other_url, other_url);

    struct Case {
        V args;
        EnvVars env;
        FakeServer* reached;  // null: refused before anything is sent
        std::string token;
    };
    const std::string own_upper = "HTTP://127.0.0.1:" + std::to_string(own.port()) + "//";
    const Case cases[] = {
        {{"hosts"}, {}, &own, "Bearer crv_a"},
        // The same server written differently keeps its token.
        {{"hosts"}, {{"CORVALCTL_SERVER", own_upper}}, &own, "Bearer crv_a"},
        {{"hosts"}, {{"CORVALCTL_SERVER", other_url}}, nullptr, ""},
        {{"--context", "a", "hosts"}, {{"CORVALCTL_SERVER", other_url}}, nullptr, ""},
        // A token given with the server goes with it.
        {{"hosts"},
         {{"CORVALCTL_SERVER", other_url}, {"CORVALCTL_TOKEN", "crv_env"}},
         &other,
         "Bearer crv_env"},
    };
    for (const Case& c : cases) {
        own.clear_requests();
        other.clear_requests();
        const CliResult r = run_with(home, c.args, c.env);
        const std::string label = c.env.empty() ? "stored" : c.env.begin()->second;
        if (c.reached == nullptr) {
            EXPECT_EQ(r.status, 1) << label;
            EXPECT_EQ(r.err, refusal) << label;
            EXPECT_EQ(own.request_count() + other.request_count(), 0u) << label;
            continue;
        }
        EXPECT_EQ(r.status, 0) << label << ": " << r.err;
        EXPECT_EQ(own.request_count() + other.request_count(), 1u) << label;
        ASSERT_EQ(c.reached->request_count(), 1u) << label;
        EXPECT_EQ(c.reached->requests()[0].header("authorization"), c.token) << label;
    }

    // A command that sends nothing to the server runs as before.
    const CliResult local = run_with(home, {"commands"}, {{"CORVALCTL_SERVER", other_url}});
    EXPECT_EQ(local.status, 0) << local.err;
}

// ---- the home folder, seen by other users (the tests run as root, and drop to another uid) ----

// The program as user `uid` (group `gid`), with the environment `env` as it is.
CliResult run_as(uid_t uid, gid_t gid, const fs::path& cwd, V args, EnvVars env) {
    CliOptions o;
    o.args = std::move(args);
    o.env = std::move(env);
    o.cwd = cwd;
    o.run_as = std::pair{uid, gid};
    return cv::testing::run_cli(kProgram, std::move(o));
}

// A checkout that plants a configuration whose context sends the token to `server`.
void plant_configuration(const TempHome& checkout, const FakeServer& server) {
    checkout.write_file(".config/corvalctl/config.toml",
                        fmt::format("current = \"planted\"\n\n[contexts.planted]\nserver = \"{}\"\ntoken = "
                                    "\"crv_planted\"\n",
                                    server.base_url()));
    fs::permissions(checkout.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                         fs::perms::others_read | fs::perms::others_exec);
}

TEST(CredentialSafetyTest, WithoutAnAbsoluteHomeTheConfigurationNeverComesFromTheWorkingFolder) {
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to run as other users";
    TempHome checkout;
    FakeServer server;
    server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, R"({"items":[]})"));
    plant_configuration(checkout, server);
    EnvVars base = env_without_proxies(checkout);
    base.erase("HOME");

    // A user with a home in the password database: that home is used, not the folder the run starts in.
    const passwd* nobody = ::getpwnam("nobody");
    ASSERT_NE(nobody, nullptr);
    const uid_t nobody_uid = nobody->pw_uid;
    const gid_t nobody_gid = nobody->pw_gid;
    const fs::path nobody_home = nobody->pw_dir;
    ASSERT_FALSE(fs::exists(nobody_home / ".config/corvalctl/config.toml"));
    const CliResult unset = run_as(nobody_uid, nobody_gid, checkout.path(), {"hosts"}, base);
    EXPECT_EQ(unset.status, 1);
    EXPECT_EQ(unset.err, "error: no server: run `corvalctl login --server URL`, or set CORVALCTL_SERVER\n");
    EXPECT_EQ(server.request_count(), 0u);
    for (const char* home : {"", ".", "checkout"}) {
        EnvVars env = base;
        env["HOME"] = home;
        const CliResult r = run_as(nobody_uid, nobody_gid, checkout.path(), {"context", "list"}, env);
        EXPECT_EQ(r.status, 0) << home << ": " << r.err;
        EXPECT_FALSE(contains(r.out, "planted")) << home << ": " << r.out;
    }

    // A user without any entry: a command that needs the configuration is refused.
    uid_t stranger = 54321;
    while (::getpwuid(stranger) != nullptr) ++stranger;
    for (const char* home : {"", ".config/..", "relative"}) {
        EnvVars env = base;
        if (*home != '\0') env["HOME"] = home;
        for (const V& args : {V{"hosts"}, V{"context", "list"}}) {
            const CliResult r = run_as(stranger, stranger, checkout.path(), args, env);
            EXPECT_EQ(r.status, 1) << home;
            EXPECT_EQ(r.err,
                      "error: no home folder: HOME is not set to an absolute path and the password database "
                      "has none for this user\n")
                << home;
            EXPECT_EQ(r.out, "") << home;
        }
    }
    EXPECT_EQ(server.request_count(), 0u);

    // Named folders need no home.
    EnvVars named = base;
    named["CORVALCTL_CONFIG"] = (checkout.path() / "absent.toml").string();
    named["XDG_CACHE_HOME"] = checkout.path().string();
    const CliResult r = run_as(stranger, stranger, checkout.path(), {"context", "list"}, named);
    EXPECT_EQ(r.status, 0) << r.err;
}

// A user without any entry in the password database and without HOME (a container run as a bare
// uid): commands that read neither the configuration nor the cache run, and the environment alone
// (CORVALCTL_SERVER, CORVALCTL_TOKEN, CORVALCTL_CA_CERT), or CORVALCTL_CONFIG, places the context.
TEST(CredentialSafetyTest, WithoutAnyHomeWhatNeedsNoHomeRuns) {
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to run as other users";
    TempHome place;
    FakeServer server;
    server.route("GET", "/api/v1/spec/revisions/latest", Reply::json(200, R"({"revision":3})"));
    Reply archive = Reply::json(200, cv::testing::make_tar_gz({{"routes/r.toml", "r = 1\n"}}));
    archive.content_type = "application/gzip";
    server.route("GET", "/api/v1/spec/revisions/3/archive", archive);
    server.route("GET", "/api/v1/hosts?limit=1000", Reply::json(200, R"({"items":[]})"));
    FakeServer tls_server(cv::testing::FakeServerOptions{.tls = true});
    uid_t stranger = 54321;
    while (::getpwuid(stranger) != nullptr) ++stranger;
    fs::permissions(place.path(), fs::perms::owner_all | fs::perms::group_read | fs::perms::group_exec |
                                      fs::perms::others_read | fs::perms::others_exec);
    const fs::path ca = place.write_file("ca.pem", read_whole_file(tls_server.ca_pem_path()));
    const fs::path wc = place.path() / "wc";
    fs::create_directories(wc);
    cv::testing::chown_tree(wc, stranger);
    // Only what the variables name: no HOME, and no configuration but CORVALCTL_CONFIG's.
    EnvVars bare = env_without_proxies(place);
    bare.erase("HOME");
    EnvVars by_variables = bare;
    by_variables["CORVALCTL_SERVER"] = server.base_url();
    by_variables["CORVALCTL_TOKEN"] = "crv_env";
    CliResult r = run_as(stranger, stranger, wc, {"spec", "pull"}, by_variables);
    ASSERT_EQ(r.status, 0) << r.err;
    std::ofstream(wc / "routes/r.toml") << "r = 2\n";

    for (const V& args : {V{"status"}, V{"diff", "--stat"}, V{"commands"}, V{"help", "hosts"}}) {
        r = run_as(stranger, stranger, wc, args, bare);
        EXPECT_EQ(r.err, "") << args[0];
        EXPECT_NE(r.out, "") << args[0];
    }
    r = run_as(stranger, stranger, wc, {"status"}, bare);
    EXPECT_EQ(r.status, 0);
    EXPECT_NE(r.out.find("routes/r.toml"), std::string::npos) << r.out;

    const std::size_t before = server.request_count();
    by_variables["CORVALCTL_CA_CERT"] = ca.native();
    r = run_as(stranger, stranger, wc, {"hosts"}, by_variables);
    EXPECT_EQ(r.status, 0) << r.err;
    const fs::path config = place.write_file(
        "named.toml", fmt::format("current = \"n\"\n\n[contexts.n]\nserver = \"{}\"\ntoken = \"crv_named\"\n",
                                  server.base_url()));
    cv::testing::chown_tree(config, stranger);
    EnvVars named = bare;
    named["CORVALCTL_CONFIG"] = config.native();
    r = run_as(stranger, stranger, wc, {"hosts"}, named);
    EXPECT_EQ(r.status, 0) << r.err;
    ASSERT_EQ(server.request_count(), before + 2);
    EXPECT_EQ(server.requests()[before].header("authorization"), "Bearer crv_env");
    EXPECT_EQ(server.requests()[before + 1].header("authorization"), "Bearer crv_named");
}

// ---- the TLS floor ----

// Waits until something accepts connections on the loopback `port`.
bool wait_for_listener(std::uint16_t port) {
    const auto until = std::chrono::steady_clock::now() + std::chrono::seconds(20);
    while (std::chrono::steady_clock::now() < until) {
        const int fd = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_port = htons(port);
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        const bool up = ::connect(fd, reinterpret_cast<const sockaddr*>(&addr), sizeof addr) == 0;
        ::close(fd);
        if (up) return true;
        std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
}

TEST(CredentialSafetyTest, NoTlsBelowVersionOneTwoEvenWhenTheSystemAllowsIt) {
    const fs::path openssl = "/usr/bin/openssl";
    if (!fs::exists(openssl)) GTEST_SKIP() << "needs the openssl program";
    TempHome home;
    const std::string cert = (home.path() / "cert.pem").string();
    const std::string key = (home.path() / "key.pem").string();
    CliOptions make_cert;
    make_cert.args = {"req",
                      "-x509",
                      "-newkey",
                      "rsa:2048",
                      "-nodes",
                      "-subj",
                      "/CN=localhost",
                      "-addext",
                      "subjectAltName=DNS:localhost",
                      "-days",
                      "2",
                      "-keyout",
                      key,
                      "-out",
                      cert};
    make_cert.env = home.env();
    ASSERT_EQ(cv::testing::run_cli(openssl, make_cert).status, 0);
    // A system configuration that lets TLS 1.0 through.
    const fs::path legacy = home.write_file("legacy.cnf", R"(openssl_conf = default_conf
[default_conf]
ssl_conf = ssl_sect
[ssl_sect]
system_default = system_default_sect
[system_default_sect]
MinProtocol = TLSv1
CipherString = DEFAULT@SECLEVEL=0
)");
    EnvVars env = env_without_proxies(home);
    env["OPENSSL_CONF"] = legacy.string();

    const std::uint16_t port = cv::testing::unused_loopback_port();
    CliOptions serve;
    serve.args = {"s_server", "-accept", fmt::format("127.0.0.1:{}", port),
                  "-tls1",    "-cipher", "DEFAULT@SECLEVEL=0",
                  "-cert",    cert,      "-key",
                  key,        "-www",    "-quiet"};
    serve.env = env;
    CliProcess server(openssl, serve);
    ASSERT_TRUE(wait_for_listener(port));

    // The server and the configuration do make a TLS 1.0 session.
    CliOptions probe;
    probe.args = {"s_client", "-connect", fmt::format("127.0.0.1:{}", port), "-tls1", "-CAfile", cert};
    probe.env = env;
    const CliResult legacy_client = cv::testing::run_cli(openssl, probe);
    EXPECT_TRUE(contains(legacy_client.out, "Protocol  : TLSv1\n")) << legacy_client.out << legacy_client.err;

    env["CORVALCTL_SERVER"] = fmt::format("https://localhost:{}", port);
    env["CORVALCTL_TOKEN"] = "crv_secret";
    env["CORVALCTL_CA_CERT"] = cert;
    CliOptions o;
    o.args = {"hosts"};
    o.env = env;
    o.cwd = home.path();
    const CliResult r = cv::testing::run_cli(kProgram, o);
    EXPECT_EQ(r.status, 1);
    const std::string sent = fmt::format("error: GET https://localhost:{}/api/v1/hosts?limit=1000: ", port);
    EXPECT_TRUE(r.err.starts_with(sent)) << r.err;
    EXPECT_TRUE(contains(r.err, "protocol version")) << r.err;
}

}  // namespace
}  // namespace cv::e2e::credential_safety_test
