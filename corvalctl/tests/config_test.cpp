/*
 * Pins down how the command line's settings are found, read, written and chosen. The tests start
 * with lookups over a plain map of environment variables, then load and save TOML files under a
 * temporary home, and finally pick a server, token and CA certificate from a Config plus
 * overrides. Most are tables of inputs and expected results, run through one loop. Error messages
 * are compared as text, so a change of wording in the config code shows up here.
 */
#include "corvalctl/config.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>

#include "cv-commands/system/platform.hpp"
#include "cv-core/error.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_home.hpp"

namespace fs = std::filesystem;
using namespace cv::shell;
using cv::testing::error_text;
using cv::testing::read_whole_file;
using cv::testing::TempHome;

namespace {

// Builds a fresh value on each call, so a test may change its copy. Several tests lean on the
// asymmetry: "dev" is current but has no CA file, while "prod" has one and must be asked for by
// name.
Config two_contexts() {
    Config c;
    c.contexts["prod"] = Ctx{"https://prod.example", "crv_prod", fs::path("/etc/ca.pem")};
    c.contexts["dev"] = Ctx{"http://127.0.0.1:8080", "crv_dev", std::nullopt};
    c.current = "dev";
    return c;
}

}  // namespace

TEST(ConfigPaths, FromTheEnvironment) {
    struct Case {
        Environment env;
        std::string config;
        std::string cache;
    };
    // Without an absolute HOME, the home that the password database gives this user; never a folder
    // relative to wherever the program runs (the end-to-end tests cover a user without one).
    const std::optional<fs::path> account = cv::commands::account_home();
    // Must be an ASSERT: the lines below dereference the optional, which is undefined behaviour
    // when it is empty.
    ASSERT_TRUE(account.has_value());
    const std::string account_config = (*account / ".config/corvalctl/config.toml").string();
    const std::string account_cache = (*account / ".cache/corvalctl").string();
    // CORVALCTL_CONFIG wins over XDG_CONFIG_HOME and is the path of the file itself, so nothing is
    // appended to it, and the cache folder does not follow it. Unlike an empty XDG variable, an
    // empty CORVALCTL_CONFIG is not skipped: the last case expects an empty path, not the one
    // under HOME.
    const Case cases[] = {
        {{}, account_config, account_cache},
        {{{"HOME", ""}}, account_config, account_cache},
        {{{"HOME", "."}}, account_config, account_cache},
        {{{"HOME", "home/u"}}, account_config, account_cache},
        {{{"HOME", "/home/u"}}, "/home/u/.config/corvalctl/config.toml", "/home/u/.cache/corvalctl"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "/x"}, {"XDG_CACHE_HOME", "/c"}},
         "/x/corvalctl/config.toml",
         "/c/corvalctl"},
        // An XDG variable that is empty or relative is ignored, as the XDG Base Directory rules say.
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", ""}, {"XDG_CACHE_HOME", ""}},
         "/home/u/.config/corvalctl/config.toml",
         "/home/u/.cache/corvalctl"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "."}, {"XDG_CACHE_HOME", "."}},
         "/home/u/.config/corvalctl/config.toml",
         "/home/u/.cache/corvalctl"},
        {{{"HOME", "/home/u"}, {"XDG_CONFIG_HOME", "conf"}, {"XDG_CACHE_HOME", "../cache"}},
         "/home/u/.config/corvalctl/config.toml",
         "/home/u/.cache/corvalctl"},
        {{{"XDG_CONFIG_HOME", "x"}, {"XDG_CACHE_HOME", "y"}}, account_config, account_cache},
        {{{"HOME", "/home/u"}, {"CORVALCTL_CONFIG", "/etc/cv"}, {"XDG_CONFIG_HOME", "/x"}},
         "/etc/cv",
         "/home/u/.cache/corvalctl"},
        {{{"CORVALCTL_CONFIG", ""}, {"HOME", "/home/u"}}, "", "/home/u/.cache/corvalctl"},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(config_path(c.env), fs::path(c.config));
        EXPECT_EQ(cache_dir(c.env), fs::path(c.cache));
        // No case sets the polling variable, so each must give the default of two seconds.
        EXPECT_EQ(load_cli_env(c.env).poll_interval, std::chrono::seconds(2));
    }
}

TEST(ConfigPaths, PollIntervalShortenedForTests) {
    using std::chrono::milliseconds;
    // An empty value counts as unset and gives the default, while 1 and 2000 are the two ends of
    // the accepted range. The expected values are held in nanoseconds, to which both seconds and
    // milliseconds convert without loss.
    const std::pair<const char*, std::chrono::nanoseconds> taken[] = {{"", std::chrono::seconds(2)},
                                                                      {"1", milliseconds(1)},
                                                                      {"25", milliseconds(25)},
                                                                      {"2000", milliseconds(2000)}};
    for (const auto& [text, interval] : taken) {
        EXPECT_EQ(load_cli_env({{"CORVALCTL_POLL_INTERVAL_MS", text}}).poll_interval, interval) << text;
    }
    // 0 and 2001 lie just outside the range. The others check that the whole text must be plain
    // decimal digits, with no sign, space, unit or fraction, and the last one is too large for a
    // 64-bit integer, so overflow has to be refused rather than wrapped.
    for (const char* text : {"0", "2001", "-1", "+5", " 5", "5ms", "1.5", "0x10", "99999999999999999999"}) {
        const Environment env{{"CORVALCTL_POLL_INTERVAL_MS", text}};
        // Loading does not throw on a bad value: it keeps the message in poll_interval_refusal.
        // The error is thrown when poll_interval is asked for the value.
        EXPECT_EQ(load_cli_env(env).poll_interval_refusal,
                  std::string("CORVALCTL_POLL_INTERVAL_MS: expected a whole number from 1 to 2000, got \"") +
                      text + "\"");
        EXPECT_THROW(poll_interval(env), cv::UsageError);
    }
}

TEST(ConfigPaths, EnvironmentFromArray) {
    // The null pointer ends the array. Each entry splits at its first equals sign, so "B==x="
    // gives the name B and the value "=x=". An entry without one is dropped, and the first of two
    // equal names wins, so A stays "1".
    const char* envp[] = {"A=1", "B==x=", "NOEQUALS", "A=2", "EMPTY=", nullptr};
    Environment env = environment_from(envp);
    EXPECT_EQ(env, (Environment{{"A", "1"}, {"B", "=x="}, {"EMPTY", ""}}));
}

TEST(ConfigOverrides, EmptyAndInvalidCountAsUnset) {
    EnvOverrides none =
        env_overrides({{"CORVALCTL_SERVER", ""}, {"CORVALCTL_TOKEN", ""}, {"CORVALCTL_CA_CERT", ""}});
    EXPECT_FALSE(none.server);
    EXPECT_FALSE(none.token);
    EXPECT_FALSE(none.ca_cert);

    // The byte 0xff never occurs in UTF-8, and 0xc3 starts a two-byte sequence that is cut short
    // here. Server and token are text, so such values count as unset. The CA certificate is a file
    // path, which may hold any bytes, so it comes through unchanged.
    EnvOverrides bad = env_overrides({{"CORVALCTL_SERVER", "https://\xff"},
                                      {"CORVALCTL_TOKEN", "crv_\xc3"},
                                      {"CORVALCTL_CA_CERT", "ca\xff.pem"}});
    EXPECT_FALSE(bad.server);
    EXPECT_FALSE(bad.token);
    ASSERT_TRUE(bad.ca_cert);
    EXPECT_EQ(bad.ca_cert->native(), "ca\xff.pem");

    EnvOverrides set = env_overrides({{"CORVALCTL_SERVER", "https://s"}, {"CORVALCTL_TOKEN", "crv_t"}});
    EXPECT_EQ(set.server, "https://s");
    EXPECT_EQ(set.token, "crv_t");
}

TEST(ConfigRead, MissingFileOrDirectoryIsEmpty) {
    TempHome home;
    // Neither a missing file nor a missing parent folder is an error: both load as a default
    // Config.
    EXPECT_EQ(load_config(home.path() / "none.toml"), Config{});
    EXPECT_EQ(load_config(home.path() / "no" / "such" / "dir" / "config.toml"), Config{});
}

TEST(ConfigRead, EmptyAndUnknownKeysAreIgnored) {
    TempHome home;
    EXPECT_EQ(load_config(home.write_file("empty.toml", "")), Config{});
    EXPECT_EQ(load_config(home.write_file("unknown.toml", "colour = true\n[other]\nx = [1, 2]\n")), Config{});

    // Unknown keys are skipped at every depth: at the top, inside a context and in a table below a
    // context. The known fields around them must still be read.
    const fs::path p = home.write_file("c.toml", R"(theme = "dark"
current = "a"
[contexts.a]
server = "https://a"
token = "crv_a"
extra = { nested = 1 }
[contexts.a.deeper]
x = 1
)");
    Config expected;
    expected.current = "a";
    expected.contexts["a"] = Ctx{"https://a", "crv_a", std::nullopt};
    EXPECT_EQ(load_config(p), expected);
}

TEST(ConfigRead, ErrorsNameThePathLineAndColumn) {
    TempHome home;
    struct Case {
        const char* name;
        const char* text;
        // Just the end of the message is compared. For bad.toml that leaves the parser's own
        // description of the syntax error unchecked.
        std::string expected_suffix;
    };
    const Case cases[] = {
        {"bad.toml", "current = \n", " at line 1, column 11"},
        {"type.toml", "current = 5\n",
         "invalid type: integer, expected a string for `current` at line 1, column 11"},
        {"ctx.toml", "[contexts]\nprod = \"x\"\n",
         "invalid type: string, expected struct Ctx at line 2, column 8"},
        {"missing.toml", "[contexts.prod]\nserver = \"https://p\"\n",
         "missing field `token` at line 1, column 1"},
        {"server.toml", "[contexts.prod]\nserver = 1\ntoken = \"t\"\n",
         "invalid type: integer, expected a string for `server` at line 2, column 10"},
        {"contexts.toml", "contexts = []\n",
         "invalid type: array, expected a table for `contexts` at line 1, column 12"},
    };
    for (const Case& c : cases) {
        const fs::path p = home.write_file(c.name, c.text);
        const std::string text = error_text([&] { load_config(p); });
        EXPECT_TRUE(text.starts_with("reading " + p.native() + ": ")) << text;
        EXPECT_TRUE(text.ends_with(c.expected_suffix)) << c.name << ": " << text;
    }
}

TEST(ConfigRead, UnreadableFiles) {
    TempHome home;
    fs::create_directories(home.path() / "dir");
    // A directory exists but cannot be read as a file, so it must fail instead of passing for a
    // missing file and loading as empty.
    EXPECT_EQ(error_text([&] { load_config(home.path() / "dir"); }),
              "reading " + (home.path() / "dir").native() + ": Is a directory");

    // 0xe9 is "é" in Latin-1. In UTF-8 it would have to be followed by two continuation bytes, but
    // a quote comes next.
    const fs::path latin1 = home.write_file("latin1.toml", "current = \"caf\xe9\"\n");
    EXPECT_EQ(error_text([&] { load_config(latin1); }),
              "reading " + latin1.native() + ": stream did not contain valid UTF-8");
}

TEST(ConfigWrite, CanonicalTextAndRoundTrip) {
    Config c = two_contexts();
    // The contexts come out ordered by name: "dev" is first although the helper adds "prod" first.
    // A context without a CA file gets no ca_cert line at all.
    EXPECT_EQ(config_text(c), R"(current = "dev"

[contexts.dev]
server = "http://127.0.0.1:8080"
token = "crv_dev"

[contexts.prod]
server = "https://prod.example"
token = "crv_prod"
ca_cert = "/etc/ca.pem"
)");
    // With no current context, both its line and the blank line after it go away, so the text
    // opens with the first table header, which is 15 characters with its newline.
    c.current.reset();
    EXPECT_EQ(config_text(c).substr(0, 15), "[contexts.dev]\n");

    // Names that are not bare keys, and values that need escapes, read back the same.
    Config odd;
    odd.current = "127.0.0.1";
    for (std::string name : {"127.0.0.1", "[::1]", "a b", "quote\"back\\slash", "ünï", "", "tab\there"}) {
        odd.contexts[name] = Ctx{"https://" + name, "crv_\x01\x7f\"\\\n", fs::path("/ca " + name)};
    }
    TempHome home;
    save_config(odd, home.config_file());
    EXPECT_EQ(load_config(home.config_file()), odd);
    EXPECT_EQ(load_config(home.config_file()), odd) << "reading twice gives the same";
}

TEST(ConfigWrite, SavesPrivatelyAndCreatesDirectories) {
    TempHome home;
    const fs::path p = home.path() / "deep" / "er" / "config.toml";
    save_config(two_contexts(), p);
    struct stat st {};
    ASSERT_EQ(::stat(p.c_str(), &st), 0);
    // The mask drops the file type bits. The file holds tokens, so its owner alone may read or
    // write it.
    EXPECT_EQ(st.st_mode & 0777, 0600u);
    EXPECT_EQ(load_config(p), two_contexts());
    // No temporary sibling may stay behind after a successful save, since it would hold the same
    // tokens.
    EXPECT_FALSE(fs::exists(p.native() + ".tmp"));
}

TEST(ConfigWrite, NonUtf8CaPathIsRefusedAndTheFileKept) {
    TempHome home;
    save_config(two_contexts(), home.config_file());
    Config c = two_contexts();
    // TOML text must be UTF-8, so this path cannot be stored, even though the same kind of path is
    // accepted from the environment. The refusal must come before the existing file is touched:
    // the load below still has to find the first save intact.
    c.contexts["prod"].ca_cert = fs::path("/ca\xff.pem");
    EXPECT_EQ(error_text([&] { save_config(c, home.config_file()); }),
              "path contains invalid UTF-8 characters");
    EXPECT_EQ(load_config(home.config_file()), two_contexts());
}

TEST(ConfigContexts, SetContextReplacesWholeAndMakesCurrent) {
    Config c = two_contexts();
    // The old "prod" had a CA file and the new one has none, so equality below shows that the
    // entry is replaced rather than merged. A leftover CA path would otherwise apply to the new
    // server.
    set_context(c, "prod", Ctx{"https://new", "crv_new", std::nullopt});
    EXPECT_EQ(c.current, "prod");
    EXPECT_EQ(c.contexts.at("prod"), (Ctx{"https://new", "crv_new", std::nullopt}));
    set_context(c, "third", Ctx{"https://3", "crv_3", fs::path("/3.pem")});
    EXPECT_EQ(c.current, "third");
    EXPECT_EQ(c.contexts.size(), 3u);
}

TEST(ConfigContexts, Resolve) {
    const Config c = two_contexts();
    // Its current name matches no entry, as could happen after an edit by hand.
    Config dangling = c;
    dangling.current = "gone";
    struct Case {
        const Config* config;
        // With no name the config's current context is used; a given name takes precedence over
        // it.
        std::optional<std::string> name;
        EnvOverrides overrides;
        std::optional<std::string> server;
        std::optional<std::string> token;
        std::optional<fs::path> ca;
    };
    // Overrides apply field by field: with just the server set, token and CA file still come from
    // "prod". A dangling current name is no error. It leaves unset whatever the overrides do not
    // supply, and an explicit valid name still works.
    const Case cases[] = {
        {&c, std::nullopt, {}, "http://127.0.0.1:8080", "crv_dev", std::nullopt},
        {&c, "prod", {}, "https://prod.example", "crv_prod", fs::path("/etc/ca.pem")},
        {&c,
         "prod",
         {"https://env", std::nullopt, std::nullopt},
         "https://env",
         "crv_prod",
         fs::path("/etc/ca.pem")},
        {&c,
         "prod",
         {std::nullopt, "crv_env", fs::path("/env.pem")},
         "https://prod.example",
         "crv_env",
         fs::path("/env.pem")},
        {&dangling, std::nullopt, {}, std::nullopt, std::nullopt, std::nullopt},
        {&dangling, std::nullopt, {"https://e", "crv_e", std::nullopt}, "https://e", "crv_e", std::nullopt},
        {&dangling,
         std::nullopt,
         {std::nullopt, std::nullopt, fs::path("e.pem")},
         std::nullopt,
         std::nullopt,
         fs::path("e.pem")},
        {&dangling, "prod", {}, "https://prod.example", "crv_prod", fs::path("/etc/ca.pem")},
    };
    for (const Case& k : cases) {
        ResolvedContext r = resolve_context(*k.config, k.name, k.overrides);
        EXPECT_EQ(r.server, k.server);
        EXPECT_EQ(r.token, k.token);
        EXPECT_EQ(resolve_ca_cert(*k.config, k.name, k.overrides), k.ca);
    }
}

TEST(ConfigContexts, AStoredTokenWithAnotherServerIsMarkedWithItsOwn) {
    const Config c = two_contexts();
    struct Case {
        std::optional<std::string> name;
        EnvOverrides overrides;
        std::optional<std::string> context;  // the context `stored_for` names, if any
        std::optional<std::string> server;
    };
    // The mark appears when the token comes from a context but the server comes from an override,
    // and it names the context and server that the token was saved for. Once the token is
    // overridden too, as in the last two cases, no stored token is in use and there is nothing to
    // mark.
    const Case cases[] = {
        {std::nullopt, {}, std::nullopt, std::nullopt},
        {std::nullopt, {"https://env", std::nullopt, std::nullopt}, "dev", "http://127.0.0.1:8080"},
        {"prod", {"https://env", std::nullopt, std::nullopt}, "prod", "https://prod.example"},
        {"prod", {"https://env", "crv_env", std::nullopt}, std::nullopt, std::nullopt},
        {"prod", {std::nullopt, "crv_env", std::nullopt}, std::nullopt, std::nullopt},
    };
    for (const Case& k : cases) {
        const ResolvedContext r = resolve_context(c, k.name, k.overrides);
        EXPECT_EQ(r.stored_for.has_value(), k.context.has_value());
        // EXPECT_EQ does not stop the test on a mismatch, so both optionals are checked before
        // they are dereferenced.
        if (r.stored_for && k.context) {
            EXPECT_EQ(r.stored_for->context, *k.context);
            EXPECT_EQ(r.stored_for->server, *k.server);
        }
    }
    Config dangling = c;
    // The dangling name supplies no stored token, so an overridden server has nothing to be paired
    // with.
    dangling.current = "gone";
    EXPECT_FALSE(
        resolve_context(dangling, std::nullopt, {"https://env", std::nullopt, std::nullopt}).stored_for);
}

TEST(ConfigContexts, UnknownExplicitNameFailsEvenWithOverrides) {
    const Config c = two_contexts();
    // Every field is supplied, so the failure below can come from nothing but the name. "Prod"
    // also shows that names are case-sensitive.
    const EnvOverrides all{"https://e", "crv_e", fs::path("/e.pem")};
    EXPECT_EQ(error_text([&] { resolve_context(c, std::string("Prod"), all); }), "no context \"Prod\"");
    // Unlike resolve_context, looking up the CA file does not fail on an unknown name: it gives
    // the override, or nothing.
    EXPECT_EQ(resolve_ca_cert(c, std::string("Prod"), {}), std::nullopt);
    EXPECT_EQ(resolve_ca_cert(c, std::string("Prod"), all), fs::path("/e.pem"));
}

TEST(ConfigContexts, NameFromServer) {
    const std::pair<const char*, const char*> cases[] = {
        {"https://Example.COM:8443/api/", "example.com"},
        {"http://127.0.0.1:8080", "127.0.0.1"},
        {"https://[::1]:9443", "[::1]"},
        {"https://bücher.example", "xn--bcher-kva.example"},
        {"https://user:pw@host.example/path?q#f", "host.example"},
        {"not a url", "not a url"},
        {"https://", "https://"},
        {"", ""},
        {"http://LOCALHOST:1", "localhost"},
        {"http://127.1:80/", "127.0.0.1"},
    };
    for (auto [server, name] : cases) EXPECT_EQ(context_name_from_server(server), name) << server;
}
