// `login` and `context`, end to end through the program against the fake server.
#include <gtest/gtest.h>
#include <signal.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <iterator>
#include <memory>

#include "corvalctl/config.hpp"
#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/program.hpp"

namespace cv::e2e::login_test {

using cv::shell::Config;
using cv::shell::Ctx;
using cv::shell::load_config;

namespace {

// The exact text on standard error, trailing space included. The terminal tests wait for it before
// acting and later compare the whole of standard error with it, so a new wording in the program
// needs the same change here.
const std::string kPrompt = "API token (crv_\u2026): ";

// Filled by position as {args, input, env, cwd}, so the order of the fields matters to the tests.
// Trailing fields left out are empty: no input, no extra variables, the default folder.
struct Run {
    std::vector<std::string> args;
    std::string input;
    cv::testing::EnvVars env;  // added to the home's environment
    // Empty stands for the home directory; see login_cli.
    fs::path cwd;
};

// Runs the program once to its end, with input as its standard input and no terminal. The
// `context` tests go through here too, with the input left empty.
CliResult login_cli(const TempHome& home, Run run) {
    CliOptions o;
    o.args = std::move(run.args);
    o.input = std::move(run.input);
    o.env = home.env();
    // Applied after the home's own environment, so a variable given by the test wins over one of
    // the same name. args and input have been moved out of run by now; env and cwd have not.
    for (auto& [k, v] : run.env) o.env[k] = v;
    // Relative paths on the command line or in a variable resolve against this folder, which is
    // what the --ca-cert cases rely on.
    o.cwd = run.cwd.empty() ? home.path() : run.cwd;
    return cv::testing::run_cli(kProgram, std::move(o));
}

// Reads the file back with the program's own loader, so tests compare parsed values. Tests that
// care about the bytes read the file itself instead.
Config stored(const TempHome& home) {
    return load_config(home.config_file());
}

// Sets no expectation in spite of its name: it registers the reply, and tests that care how often
// the route was asked check request_count themselves. IdentityTexts calls it again on one server
// and relies on the newest body being served.
void expect_me_route(FakeServer& server, const std::string& body = R"({"display_name":"Ada"})") {
    server.route("GET", "/api/v1/me", Reply::json(200, body));
}

// `login` with standard input on a terminal, stopped at the token prompt.
std::unique_ptr<cv::testing::CliProcess> login_at_prompt(const TempHome& home, const std::string& server) {
    CliOptions o;
    o.args = {"login", "--server", server};
    o.env = home.env();
    o.stdin_terminal = true;
    auto child = std::make_unique<cv::testing::CliProcess>(kProgram, std::move(o));
    // Waiting here ensures that what a test types or signals next reaches a program already at its
    // prompt. EXPECT is used because ASSERT needs a function returning void; the child is returned
    // even where the prompt did not come.
    EXPECT_TRUE(child->wait_for_err(kPrompt));
    return child;
}

// Whether the child's terminal echoes what is typed.
bool echo_on(const cv::testing::CliProcess& child) {
    auto settings = child.terminal_settings();
    // Where the settings cannot be read this fails the test and the function returns false, so a
    // caller's EXPECT_FALSE cannot hide the failure.
    EXPECT_TRUE(settings);
    return settings && (settings->c_lflag & ECHO) != 0;
}

}  // namespace

TEST(Login, StoresTheContextAndMakesItCurrent) {
    TempHome home;
    FakeServer server;
    // The reply has both a tenant and platform set, and the tenant is the one named in the output
    // below.
    expect_me_route(server, R"({"display_name":"Ada","tenant":{"slug":"acme"},"platform":true})");
    const std::string url = server.base_url();

    // Both inputs need trimming. The server loses its trailing slashes, and of the input the first
    // line counts, without the blanks, tab and carriage return around it: "  crv_secret \t\r"
    // becomes "crv_secret".
    CliResult r = login_cli(home, {{"login", "--server", url + "///"}, "  crv_secret \t\r\nsecond line\n"});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "logged in to " + url + " as Ada in tenant acme; context 127.0.0.1\n");
    EXPECT_EQ(r.err, "") << "no prompt without a terminal";

    // ASSERT, since front() on an empty list would be undefined.
    ASSERT_EQ(server.request_count(), 1u);
    const auto me = server.requests().front();
    EXPECT_EQ(me.method, "GET");
    EXPECT_EQ(me.target, "/api/v1/me");
    EXPECT_EQ(me.header("authorization"), "Bearer crv_secret");

    // The whole configuration is compared, so a stray context would fail as well. The context
    // takes its name from the host of the URL, without the port, as no --name was given.
    Config expected;
    expected.current = "127.0.0.1";
    expected.contexts["127.0.0.1"] = Ctx{url, "crv_secret", std::nullopt};
    EXPECT_EQ(stored(home), expected);
    struct stat st {};
    ASSERT_EQ(::stat(home.config_file().c_str(), &st), 0);
    // The mask drops the file type bits. The file holds the token, so its owner alone may read or
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
}

// Each field counts only with the right JSON type. A display_name that is not a string gives "?",
// a tenant counts when it is an object whose slug is a string, and platform counts when it is the
// boolean true, not "yes". Empty strings are valid, so an empty name and slug give "" + " in
// tenant " + "". A body that is no object, such as an array, still logs in as "?".
TEST(Login, IdentityTexts) {
    const std::pair<const char*, const char*> cases[] = {
        {R"({})", "?"},
        {R"({"display_name":7,"platform":true})", "? on the platform"},
        {R"({"display_name":"Bo","tenant":{"slug":5},"platform":true})", "Bo on the platform"},
        {R"({"display_name":"Bo","tenant":"acme","platform":"yes"})", "Bo"},
        {R"({"display_name":"","tenant":{"slug":""}})", " in tenant "},
        {R"([1,2])", "?"},
    };
    FakeServer server;
    for (auto [body, identity] : cases) {
        // A fresh home for each case, so no context of an earlier one is there to be replaced; the
        // server is shared.
        TempHome home;
        expect_me_route(server, body);
        // The given name keeps the end of the message the same whatever the server's address.
        CliResult r = login_cli(home, {{"login", "--server", server.base_url(), "--name", "n"}, "crv_t\n"});
        EXPECT_EQ(r.out, "logged in to " + server.base_url() + " as " + identity + "; context n\n") << body;
        EXPECT_EQ(r.status, 0);
    }
}

TEST(Login, BadServerFailsBeforeThePrompt) {
    TempHome home;
    FakeServer server;
    const std::string port = std::to_string(server.port());
    const char* bad[] = {"http:/x", "ftp://x", "///", "HTTP://x", "", "https://", "http://"};
    for (const char* url : bad) {
        CliResult r = login_cli(home, {{"login", "--server", url}, "crv_t\n"});
        // Status 2 marks a wrong argument or token format, found before any request; failures
        // after that point end with 1.
        EXPECT_EQ(r.status, 2) << url;
        EXPECT_EQ(r.err, "error: --server must be an http(s) URL\n") << url;
        EXPECT_EQ(r.out, "");
    }
    // Plain http to anything but the loopback interface would carry the token in clear text.
    for (std::string url : {std::string("http://example.com"), "http://10.1.2.3:" + port,
                            std::string("http://localhost.example")}) {
        // "localhost.example" merely begins like the loopback name, so a prefix comparison in the
        // program would wrongly accept it.
        CliResult r = login_cli(home, {{"login", "--server", url}, "crv_t\n"});
        EXPECT_EQ(r.status, 2) << url;
        EXPECT_NE(r.err.find("loopback"), std::string::npos) << r.err;
    }
    // Checked once after both loops: a single request or a saved file from any of the refused URLs
    // would show here.
    EXPECT_EQ(server.request_count(), 0u);
    EXPECT_FALSE(fs::exists(home.config_file()));

    expect_me_route(server);
    for (std::string url : {"http://localhost:" + port, "http://127.0.0.1:" + port + "/"}) {
        // The token has no newline here: a first line ended by the end of input is accepted too.
        CliResult r = login_cli(home, {{"login", "--server", url, "--name", "n"}, "crv_t"});
        EXPECT_EQ(r.status, 0) << url << ": " << r.err;
    }
}

TEST(Login, TokenMustCarryThePrefix) {
    TempHome home;
    FakeServer server;
    expect_me_route(server);
    // The prefix is matched by case, so "CRV_x" fails. The last input shows that an empty first
    // line is the answer, and that the program does not search further lines for a token.
    for (const char* input : {"", "\n", "abc_123\n", "CRV_x\n", "\ncrv_second_line\n"}) {
        CliResult r = login_cli(home, {{"login", "--server", server.base_url()}, input});
        EXPECT_EQ(r.status, 2) << input;
        EXPECT_EQ(r.err, "error: an API token starts with crv_\n");
    }
    // The route would have accepted any token, so zero requests shows that the prefix is checked
    // before anything is sent.
    EXPECT_EQ(server.request_count(), 0u);
}

TEST(Login, EnvironmentServerAndTokenAreNotUsed) {
    TempHome home;
    FakeServer server;
    expect_me_route(server);
    // Both variables hold values that differ from the typed ones, so using either would change the
    // header or the stored context checked below.
    CliResult r = login_cli(
        home, {{"login", "--server", server.base_url(), "--name", "a"},
               "crv_typed\n",
               {{"CORVALCTL_SERVER", "https://elsewhere.example"}, {"CORVALCTL_TOKEN", "crv_env"}}});
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(server.requests().front().header("authorization"), "Bearer crv_typed");
    EXPECT_EQ(stored(home).contexts.at("a"), (Ctx{server.base_url(), "crv_typed", std::nullopt}));
}

TEST(Login, RefusedTokenLeavesTheFileAlone) {
    TempHome home;
    FakeServer server;
    server.route("GET", "/api/v1/me", Reply::json(401, R"({"title":"Unauthorized","code":"bad_token"})"));
    // A valid configuration, so the file would load and could be rewritten; the refusal has to
    // come before that.
    const std::string before = "current = \"x\"\n[contexts.x]\nserver = \"https://x\"\ntoken = \"crv_x\"\n";
    home.write_file(".config/corvalctl/config.toml", before);

    CliResult r = login_cli(home, {{"login", "--server", server.base_url()}, "crv_bad\n"});
    EXPECT_EQ(r.status, 1);
    // The reason is built from the reply: its status, then the title, then the code in
    // parentheses.
    EXPECT_EQ(r.err,
              "error: " + server.base_url() + " did not accept the token: 401 Unauthorized (bad_token)\n");
    EXPECT_EQ(r.out, "");
    // Compared as bytes and not through stored(), so even a rewrite that means the same would
    // fail.
    EXPECT_EQ(cv::testing::read_whole_file(home.config_file()), before);
}

// A reply that is not JSON (a proxy's page) is no identity: nothing is stored.
TEST(Login, AnIdentityThatIsNotJsonLeavesTheFileAlone) {
    TempHome home;
    FakeServer server;
    // The status is 200 whatever the page says, so it is the body that fails to parse and not the
    // status that is refused.
    server.route("GET", "/api/v1/me", Reply::text(200, "<html><body>502 Bad Gateway</body></html>"));
    CliResult r = login_cli(home, {{"login", "--server", server.base_url()}, "crv_t\n"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + server.base_url() +
                         " did not accept the token: GET /api/v1/me: the server's reply is not JSON\n");
    EXPECT_EQ(r.out, "");
    EXPECT_FALSE(fs::exists(home.config_file()));
}

TEST(Login, UnreachableServer) {
    TempHome home;
    const std::string url = "http://127.0.0.1:" + std::to_string(cv::testing::unused_loopback_port());
    CliResult r = login_cli(home, {{"login", "--server", url}, "crv_t\n"});
    EXPECT_EQ(r.status, 1);
    // Only this head is compared. The text after it describes the connection failure and may
    // differ between systems.
    const std::string head = "error: " + url + " did not accept the token: GET " + url + "/api/v1/me: ";
    EXPECT_EQ(r.err.substr(0, head.size()), head) << r.err;
    EXPECT_FALSE(fs::exists(home.config_file()));
}

// Each block uses its own home, so that a context saved by one cannot satisfy the next. The
// refusals at the end share one home, which must stay without a configuration until the final
// login.
TEST(Login, PrivateCa) {
    FakeServer server({.tls = true});
    expect_me_route(server);
    const std::string url = server.base_url();
    const std::string hint =
        "\nIf the server uses a private CA, pass it with --ca-cert FILE (or CORVALCTL_CA_CERT).\n";

    {  // Without the CA the server's certificate is not trusted.
        TempHome home;
        CliResult r = login_cli(home, {{"login", "--server", url}, "crv_t\n"});
        EXPECT_EQ(r.status, 1);
        // The start and the end are pinned; the TLS error text between them is left open.
        EXPECT_TRUE(r.err.starts_with("error: cannot reach " + url + " over TLS: ")) << r.err;
        EXPECT_TRUE(r.err.ends_with(hint)) << r.err;
        EXPECT_FALSE(fs::exists(home.config_file()));
    }
    {  // --ca-cert relative to the working directory, stored absolute.
        TempHome home;
        fs::create_directories(home.path() / "certs");
        fs::copy_file(server.ca_pem_path(), home.path() / "certs" / "ca.pem");
        // Run inside certs, where ca.pem is. The home itself has no ca.pem in this block, so
        // resolving against the wrong folder would fail.
        CliResult r = login_cli(
            home, {{"login", "--server", url, "--ca-cert", "ca.pem"}, "crv_t\n", {}, home.path() / "certs"});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out, "logged in to " + url + " as Ada; context localhost\n");
        EXPECT_EQ(stored(home).contexts.at("localhost").ca_cert, home.path() / "certs" / "ca.pem");
    }
    {  // CORVALCTL_CA_CERT relative: also stored absolute, so later runs elsewhere still find it.
        TempHome home;
        fs::copy_file(server.ca_pem_path(), home.path() / "ca.pem");
        // No folder is given, so login_cli runs the program in the home, where ca.pem was copied.
        CliResult r =
            login_cli(home, {{"login", "--server", url}, "crv_t\n", {{"CORVALCTL_CA_CERT", "ca.pem"}}});
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(stored(home).contexts.at("localhost").ca_cert, home.path() / "ca.pem");
    }
    {  // An empty --ca-cert.
        TempHome home;
        // An empty value is an error of its own and is not taken as the option being absent, which
        // would have led to the TLS error of the first block.
        CliResult r = login_cli(home, {{"login", "--server", url, "--ca-cert", ""}, "crv_t\n"});
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: cannot make an empty path absolute\n");
    }
    // A CA that a later run could not open again by its path: a descriptor of this run, which the
    // CA is read through now, or anything but a regular file (a FIFO, waited on by no one). Refused
    // in one line before anything is sent or saved.
    TempHome home;
    fs::copy_file(server.ca_pem_path(), home.path() / "ca.pem");
    const fs::path fifo = home.path() / "ca.fifo";
    // No process opens the FIFO for writing, so a program that opened it to read before checking
    // its type would hang here.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The start of a bash command; the trailing space lets each case append its options. With exec
    // the program takes the place of the shell and inherits the descriptors opened by the
    // redirections.
    const std::string login = R"(exec "$0" login --server ")" + url + R"(" )";
    const std::string descriptor = ": it names a descriptor, not a file";
    struct Case {
        std::string script;  // run by bash, "$0" the program
        std::string path;    // the CA file as the refusal names it
        std::string why;     // after the path
    };
    // `<<< crv_t` supplies the token on standard input. The refusal names the path as the program
    // received it for descriptors, such as the /dev/fd/63 that bash puts in place of `<(...)`, but
    // as an absolute path for the FIFO. With the variable, the text between path and reason also
    // says where the path came from.
    const Case cases[] = {
        {login + "--ca-cert <(cat ca.pem) <<< crv_t", "/dev/fd/63", descriptor},
        {login + "--ca-cert /dev/fd/3 3<ca.pem <<< crv_t", "/dev/fd/3", descriptor},
        {login + "--ca-cert /proc/self/fd/3 3<ca.pem <<< crv_t", "/proc/self/fd/3", descriptor},
        {login + "--ca-cert /dev/stdin <<< crv_t", "/dev/stdin", descriptor},
        {"CORVALCTL_CA_CERT=/dev/fd/3 " + login + "3<ca.pem <<< crv_t", "/dev/fd/3",
         " that CORVALCTL_CA_CERT names" + descriptor},
        {login + "--ca-cert ca.fifo <<< crv_t", fifo.native(), ": it is not a regular file"},
    };
    for (const Case& c : cases) {
        SCOPED_TRACE(c.script);
        // The logins above already reached this server, so the count is compared with its value
        // before the case and not with zero.
        const std::size_t sent = server.request_count();
        const CliResult r = cv::e2e::corvalctl_in_bash(home, c.script);
        EXPECT_EQ(r.status, 1);
        EXPECT_EQ(r.err, "error: refusing to keep the CA file " + c.path + c.why +
                             "; later runs read it again: give the path of a file\n");
        EXPECT_EQ(server.request_count(), sent) << "nothing was sent";
        EXPECT_FALSE(fs::exists(home.config_file()));
    }
    // A file given the same way is kept.
    const CliResult r = cv::e2e::corvalctl_in_bash(home, login + "--ca-cert ca.pem <<< crv_t");
    ASSERT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(stored(home).contexts.at("localhost").ca_cert, home.path() / "ca.pem");
}

TEST(Login, ReplacesAContextAndSwitchesCurrent) {
    TempHome home;
    FakeServer server;
    expect_me_route(server);
    const std::string url = server.base_url();
    ASSERT_EQ(login_cli(home, {{"login", "--server", url, "--name", "a"}, "crv_1\n"}).status, 0);
    ASSERT_EQ(login_cli(home, {{"login", "--server", url, "--name", "b"}, "crv_2\n"}).status, 0);
    EXPECT_EQ(stored(home).current, "b");
    // The trailing slash is dropped again, so the replaced context holds the plain url, with the
    // new token. Context b must come through untouched.
    ASSERT_EQ(login_cli(home, {{"login", "--server", url + "/", "--name", "a"}, "crv_3\n"}).status, 0);
    Config c = stored(home);
    EXPECT_EQ(c.current, "a");
    EXPECT_EQ(c.contexts.at("a"), (Ctx{url, "crv_3", std::nullopt}));
    EXPECT_EQ(c.contexts.at("b").token, "crv_2");
}

TEST(Login, WritesThroughTheUsersOwnLinkToTheConfiguration) {
    TempHome home;
    FakeServer server;
    expect_me_route(server);
    // A dotfile manager's layout: the configuration is a link into the user's dotfiles folder.
    const fs::path kept = home.path() / "dotfiles/corvalctl/config.toml";
    // An empty file loads as a configuration without contexts.
    home.write_file("dotfiles/corvalctl/config.toml", "");
    fs::create_directories(home.config_file().parent_path());
    // A relative target resolves from the link's own folder, .config/corvalctl, so two steps up
    // lead to the home.
    fs::create_symlink("../../dotfiles/corvalctl/config.toml", home.config_file());

    ASSERT_EQ(login_cli(home, {{"login", "--server", server.base_url(), "--name", "a"}, "crv_1\n"}).status,
              0);
    // The second login has to read what the first one wrote through the link; otherwise one
    // context would be left instead of two.
    ASSERT_EQ(login_cli(home, {{"login", "--server", server.base_url(), "--name", "b"}, "crv_2\n"}).status,
              0);
    // is_symlink looks at the name itself. A writer that renamed its new file over config_file()
    // would have put a regular file there and left the dotfiles copy stale.
    EXPECT_TRUE(fs::is_symlink(home.config_file()));
    EXPECT_EQ(load_config(kept).contexts.size(), 2u);
    EXPECT_EQ(load_config(kept).current, "b");
    struct stat st {};
    ASSERT_EQ(::stat(kept.c_str(), &st), 0);
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    // Counts the folder's entries: config.toml and nothing else.
    EXPECT_EQ(std::distance(fs::directory_iterator(kept.parent_path()), fs::directory_iterator()), 1)
        << "nothing staged is left beside it";

    // A link that another user owns is not followed: the file it leads to stays as it was.
    if (!cv::testing::can_run_as_other_user()) GTEST_SKIP() << "needs root to own a link as another user";
    fs::remove(home.config_file());
    fs::create_symlink(kept, home.config_file());
    // lchown changes the owner of the link itself, where chown would follow it and change the
    // file. It comes after the link is made anew, as a new link belongs to whoever made it.
    ASSERT_EQ(::lchown(home.config_file().c_str(), 65533, 65533), 0);
    CliResult foreign = login_cli(home, {{"login", "--server", server.base_url(), "--name", "c"}, "crv_3\n"});
    EXPECT_EQ(foreign.status, 1);
    EXPECT_EQ(foreign.err, "error: writing " + home.config_file().native() + ": refusing to follow " +
                               home.config_file().native() + ": a link of another user\n");
    // Still "b": the refused login for "c" did not reach the file behind the link.
    EXPECT_EQ(load_config(kept).current, "b");
}

TEST(Login, UnreadableConfigurationFailsAfterTheCheck) {
    TempHome home;
    FakeServer server;
    expect_me_route(server);
    // A folder in place of the file makes reading fail for root too, which file permissions would
    // not.
    fs::create_directories(home.path() / "cfgdir");
    CliResult r = login_cli(home, {{"login", "--server", server.base_url()},
                                   "crv_t\n",
                                   {{"CORVALCTL_CONFIG", (home.path() / "cfgdir").native()}}});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: reading " + (home.path() / "cfgdir").native() + ": Is a directory\n");
    // One request shows the order: the token is checked with the server first, and the
    // configuration is read after that.
    EXPECT_EQ(server.request_count(), 1u);
}

TEST(LoginTerminal, PromptsWithoutEcho) {
    TempHome home;
    FakeServer server;
    expect_me_route(server);
    auto child = login_at_prompt(home, server.base_url());
    EXPECT_FALSE(echo_on(*child)) << "echo is off while the token is typed";
    child->type("  crv_typed_secret  \n");
    CliResult r = child->finish();
    EXPECT_EQ(r.status, 0) << r.err;
    // The newline comes from the program: with echo off, the Enter that ends the token does not
    // move the cursor.
    EXPECT_EQ(r.err, kPrompt + "\n");
    EXPECT_EQ(r.out, "logged in to " + server.base_url() + " as Ada; context 127.0.0.1\n");
    // terminal holds what the terminal displayed, apart from standard output and standard error.
    EXPECT_EQ(r.terminal.find("crv_typed_secret"), std::string::npos) << "the token was echoed";
    EXPECT_EQ(stored(home).contexts.at("127.0.0.1").token, "crv_typed_secret");
    EXPECT_TRUE(echo_on(*child)) << "echo is back after the prompt";
}

TEST(LoginTerminal, CtrlCAtThePromptRestoresEcho) {
    TempHome home;
    // No server is set up, because the prompt comes before any request.
    auto child = login_at_prompt(home, "https://unused.example");
    child->send_signal(SIGINT);
    CliResult r = child->finish();
    // An ordinary exit with status 1 and a message, unlike the signals in the next test, which end
    // the process itself.
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, kPrompt + "\nerror: interrupted\n");
    EXPECT_EQ(r.out, "");
    EXPECT_TRUE(echo_on(*child)) << "echo is back after Ctrl-C";
    EXPECT_FALSE(fs::exists(home.config_file()));
}

TEST(LoginTerminal, TerminationSignalsWaitForTheEchoToComeBack) {
    for (int sig : {SIGTERM, SIGHUP}) {
        TempHome home;
        auto child = login_at_prompt(home, "https://unused.example");
        child->send_signal(sig);
        CliResult r = child->finish();
        EXPECT_TRUE(r.signaled) << "the signal still ends the process";
        // The shell's convention for a process ended by a signal: SIGTERM is 15 and gives 143,
        // SIGHUP is 1 and gives 129.
        EXPECT_EQ(r.status, 128 + sig);
        EXPECT_TRUE(echo_on(*child)) << "echo is back after signal " << sig;
    }
}

TEST(Context, ListWithoutAFile) {
    TempHome home;
    // -o is accepted after the subcommand here and before it in the table run below.
    CliResult json = login_cli(home, {{"context", "list", "-o", "json"}});
    EXPECT_EQ(json.status, 0);
    EXPECT_EQ(json.out, "[]\n");
    CliResult table = login_cli(home, {{"-o", "table", "context", "list"}});
    // An empty table still has its header, as empty JSON output is still a valid array.
    EXPECT_EQ(table.out, "CURRENT  NAME  SERVER\n");
    EXPECT_FALSE(fs::exists(home.config_file())) << "listing never writes";
}

TEST(Context, ListShowsNamesAndServersOnly) {
    TempHome home;
    // prod stands first in the file while both listings give dev first: the order is by name. Both
    // tokens and the CA path contain "secret", so one search of the output covers all three.
    home.write_file(".config/corvalctl/config.toml", R"(current = "prod"
[contexts.prod]
server = "https://prod.example"
token = "crv_prod_secret"
ca_cert = "/etc/secret-ca.pem"
[contexts.dev]
server = "http://127.0.0.1:8080"
token = "crv_dev_secret"
)");
    // Without -o the output is the table, its columns padded to the widest entry.
    CliResult table = login_cli(home, {{"context", "list"}});
    EXPECT_EQ(table.status, 0);
    EXPECT_EQ(table.out,
              "CURRENT  NAME  SERVER\n"
              "         dev   http://127.0.0.1:8080\n"
              "*        prod  https://prod.example\n");
    CliResult json = login_cli(home, {{"--output=json", "context", "list"}});
    EXPECT_EQ(json.out, R"([
  {
    "current": false,
    "name": "dev",
    "server": "http://127.0.0.1:8080"
  },
  {
    "current": true,
    "name": "prod",
    "server": "https://prod.example"
  }
]
)");
    for (const std::string& out : {table.out, json.out}) {
        EXPECT_EQ(out.find("secret"), std::string::npos) << "tokens and CA paths are never shown";
    }

    // current names a context that does not exist. The listing still works, with no row marked.
    home.write_file(".config/corvalctl/config.toml",
                    "current = \"gone\"\n[contexts.a]\nserver = \"https://a\"\ntoken = \"t\"\n");
    EXPECT_EQ(login_cli(home, {{"context", "list"}}).out,
              "CURRENT  NAME  SERVER\n         a     https://a\n");
}

TEST(Context, UseSwitchesAndSaves) {
    TempHome home;
    // The key the program does not know is accepted on reading and lost on the next save.
    home.write_file(".config/corvalctl/config.toml",
                    "current = \"a\"\nunknown = 1\n[contexts.a]\nserver = \"https://a\"\ntoken = \"t\"\n"
                    "[contexts.b]\nserver = \"https://b\"\ntoken = \"u\"\n");
    CliResult r = login_cli(home, {{"context", "use", "b"}});
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_EQ(r.out, "using context b\n");
    EXPECT_EQ(stored(home).current, "b");

    // The current one again: saved again all the same (the unknown key is gone).
    r = login_cli(home, {{"context", "use", "b"}});
    EXPECT_EQ(r.out, "using context b\n");
    // Searched in the raw text, since the loader accepts the key and stored() would not show
    // whether it is still there.
    EXPECT_EQ(cv::testing::read_whole_file(home.config_file()).find("unknown"), std::string::npos);

    // Names are matched by case, so "B" is not b. The empty name is looked up like any other, with
    // status 1 and not 2.
    for (const char* name : {"B", "c", ""}) {
        r = login_cli(home, {{"context", "use", name}});
        EXPECT_EQ(r.status, 1) << name;
        EXPECT_EQ(r.err, std::string("error: no context \"") + name + "\"\n");
        EXPECT_EQ(r.out, "");
    }
    EXPECT_EQ(stored(home).current, "b");
}

TEST(Context, BrokenFileIsReported) {
    TempHome home;
    home.write_file(".config/corvalctl/config.toml", "current = [\n");
    CliResult r = login_cli(home, {{"context", "list"}});
    EXPECT_EQ(r.status, 1);
    const std::string head = "error: reading " + home.config_file().native() + ": ";
    EXPECT_TRUE(r.err.starts_with(head)) << r.err;
    EXPECT_NE(r.err.find(" at line 1, column "), std::string::npos) << r.err;
}

}  // namespace cv::e2e::login_test
