// `vector-vrl` and `telegraf-parse` end to end through the program: the plug-in module (a C test
// plug-in built with clang) served by the fake server, the module cache on disk, the sandbox run and
// what is printed.
#include <filesystem>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "corvalctl/tests/test_plugin.hpp"
#include "cv-wasm/sandbox.hpp"
#include "testing/wasm_build.hpp"

namespace cv::e2e::plugin_cli_test {
namespace {

// Runs `vector-vrl` and `telegraf-parse` as a real program against the fake server and checks exit
// status, both output streams and the requests the server saw. The fixture serves the test plug-in
// as the catalog module, and the program or parser file handed to a command carries the reply the
// plug-in is to give. A test therefore picks the module's answer by rewriting a file in `home`,
// while the module and its hash stay the same. State between runs lies in the cache folder below
// `home` and in the server's request list, so a test that counts requests clears that list first.
constexpr std::string_view kVrlPath = "/api/v1/catalog/vector/0.40.0/wasm/vrl";

// Worked out once and kept in the static, since many checks ask for it. The same hex text serves
// as the entity tag the server compares, the stem of the cached file's name and the content of the
// index file.
std::string module_hash() {
    static const std::string hash = wasm::module_id_of(cv::testing::protocol_plugin()).hex();
    return hash;
}

// One result for each way an event can end: an output, a drop with an error, an error alone, and
// neither output nor error. The escape and the U+0085 control character in the diagnostics text
// let the tests tell raw printing from escaped printing.
const json kVrlReply =
    json::parse(R"({"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,
  "diagnostics":[],"diagnostics_text":"note: \u001b[31mred\u0085\n",
  "results":[{"event":{"a":1},"output":{"b":2,"a":"x\u00e9"},"dropped":false},
             {"event":{},"dropped":true,"error":"aborted"},
             {"event":{},"dropped":false,"error":"bad"},
             {"event":{},"dropped":false}]})");

// GoogleTest builds a new fixture for each test, and `home` belongs to the base class, so it
// exists before `cache` is derived from it.
class PluginTest : public ServerCliTest {
  protected:
    fs::path cache = home.path() / ".cache/corvalctl/wasm";

    void SetUp() override {
        // The catalog serves the test plug-in and answers 304 to a request naming its hash.
        server.route("GET", std::string(kVrlPath), [](const cv::testing::RecordedRequest& r) {
            // The tag is compared with its quotes, as HTTP writes it. A request without the header
            // compares unequal and gets the whole module, so only a request that names the right
            // hash can see a 304.
            if (r.header("if-none-match") == "\"" + module_hash() + "\"") return Reply::text(304, "");
            return module_reply();
        });
        // Two events here against four results in the reply: the summary's "4 event(s)" shows that
        // the count is taken from the reply, not from this file.
        home.write_file("events.json", "[{\"a\":1},{\"a\":2}]");
        write_program(kVrlReply);
    }

    // Changes what the plug-in answers on the next run without touching the module, so the cached
    // copy stays valid.
    void write_program(const json& reply) const { home.write_file("prog.vrl", answering(reply)); }

    // `extra` goes after the events file. The status is 3 for the fixture's own reply, which is
    // why tests about other things still expect 3 from a good run.
    CliResult vrl(V extra = {}) {
        V args = {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"};
        args.insert(args.end(), extra.begin(), extra.end());
        return run(args);
    }

    std::string index_text() const {
        return cv::testing::read_whole_file(cache / "vector-0.40.0-vrl.sha256");
    }
    // One entry per request in order of arrival, "-" where the header was absent. Comparing the
    // whole list thus checks the number of requests as well as their conditions.
    std::vector<std::string> if_none_match() const {
        std::vector<std::string> out;
        for (const auto& r : server.requests()) out.push_back(r.header("if-none-match").value_or("-"));
        return out;
    }
};

TEST_F(PluginTest, VrlPrintsOutputsErrorsAndSummaryWithStatus3) {
    CliResult r = vrl();
    ASSERT_EQ(r.status, 3) << r.err;
    // Output to a pipe keeps the module's control characters as they came. The fourth result, with
    // neither output nor error, prints no line of its own but still counts as an event.
    EXPECT_EQ(r.out,
              "note: \x1b[31mred\u0085\n"
              "{\"a\":\"x\u00e9\",\"b\":2}\n"
              "# dropped (abort)\n"
              "# error: aborted\n"
              "# error: bad\n"
              "# vector 0.40.0 (vrl 0.19.0): 4 event(s), 2 error(s)\n");
    EXPECT_EQ(r.err, "");

    CliResult j = run_json({"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"});
    EXPECT_EQ(j.status, 3);
    const json value = json::parse(j.out);
    // The reply gave this result no output at all; the JSON report must carry it as an explicit
    // null.
    EXPECT_EQ(value["results"][3]["output"], nullptr);
    EXPECT_EQ(value["diagnostics_text"], kVrlReply["diagnostics_text"]);
    // Seven is the number of members in the reply itself: the report neither drops one nor adds
    // its own.
    EXPECT_EQ(value.size(), 7u);

    json clean = kVrlReply;
    // A single result without an error is the only case here that ends with 0.
    clean["results"] = json::array({{{"event", 1}, {"output", 1}, {"dropped", false}}});
    write_program(clean);
    EXPECT_EQ(vrl().status, 0);
    // A program that did not compile has no results and so no errors to count, yet must still end
    // with 3: the status cannot rest on the error count alone.
    clean["compiled"] = false;
    clean["results"] = json::array();
    write_program(clean);
    CliResult nc = vrl();
    EXPECT_EQ(nc.status, 3);
    EXPECT_TRUE(nc.out.ends_with("# vector 0.40.0 (vrl 0.19.0): 0 event(s), 0 error(s)\n")) << nc.out;
}

TEST_F(PluginTest, ModuleTextOnATerminalShowsEscapes) {
    auto o = cv::testing::server_cli_options(
        home, server.base_url(),
        {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"}, "crv_test");
    // Both streams go to the terminal, and what they show is read back from `terminal` instead of
    // `out` and `err`.
    o.stdout_terminal = true;
    o.stderr_terminal = true;
    CliResult t = cv::testing::run_cli(CORVALCTL_BIN, o);
    EXPECT_EQ(t.status, 3);
    EXPECT_NE(t.terminal.find("note: \\x1b[31mred\\x85"), std::string::npos) << t.terminal;
    // Not one raw escape byte may reach the terminal, so colouring added by the program itself
    // would fail here too.
    EXPECT_EQ(t.terminal.find('\x1b'), std::string::npos);

    // The sandbox's own error texts carry module output too: escaped in the report on a terminal.
    o.args = {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"};
    // A reply holding only an error is a failed run, status 1, unlike errors of single events,
    // which give 3.
    write_program({{"error", "rejected \u001b]0;title\u0007"}});
    t = cv::testing::run_cli(CORVALCTL_BIN, o);
    EXPECT_EQ(t.status, 1);
    EXPECT_NE(t.terminal.find("rejected \\x1b]0;title\\x07"), std::string::npos) << t.terminal;
    CliResult piped = vrl();
    EXPECT_NE(piped.err.find("rejected \x1b]0;title\x07"), std::string::npos) << piped.err;
}

TEST_F(PluginTest, ModuleCacheRevalidatesAndChecksWhatItRuns) {
    ASSERT_EQ(vrl().status, 3);
    const fs::path module_file = cache / (module_hash() + ".wasm");
    EXPECT_EQ(index_text(), module_hash() + "\n");
    EXPECT_EQ(cv::testing::read_whole_file(module_file), module_bytes());
    EXPECT_TRUE(fs::is_directory(cache / "compiled"));
    // Masking with `all` leaves out the set-id and sticky bits; the rest must be 0700, open to the
    // owner alone.
    EXPECT_EQ(fs::status(cache / "compiled").permissions() & fs::perms::all, fs::perms::owner_all);

    // Second run: 304, nothing written.
    const auto written = fs::last_write_time(module_file);
    const auto indexed = fs::last_write_time(cache / "vector-0.40.0-vrl.sha256");
    ASSERT_EQ(vrl().status, 3);
    // The request list was not cleared after the first run, so it holds both: the first without a
    // condition, the second naming the cached hash.
    EXPECT_EQ(if_none_match(), (V{"-", "\"" + module_hash() + "\""}));
    EXPECT_EQ(fs::last_write_time(module_file), written);
    EXPECT_EQ(fs::last_write_time(cache / "vector-0.40.0-vrl.sha256"), indexed);

    // The module file changed on disk: the 304 is not believed, the module is downloaded again.
    server.clear_requests();
    home.write_file(".cache/corvalctl/wasm/" + module_hash() + ".wasm", "tampered");
    ASSERT_EQ(vrl().status, 3);
    // The first request still names the recorded hash and gets a 304. The file fails its hash
    // check, and only a second request without the condition can bring the bytes back.
    EXPECT_EQ(if_none_match(), (V{"\"" + module_hash() + "\"", "-"}));
    EXPECT_EQ(cv::testing::read_whole_file(module_file), module_bytes());

    // A tampered index names no file: no condition is sent and nothing outside the cache is read.
    for (const std::string& recorded : V{"../x", "../../events.json", "  " + module_hash() + "\n\n"}) {
        server.clear_requests();
        home.write_file(".cache/corvalctl/wasm/vector-0.40.0-vrl.sha256", recorded);
        ASSERT_EQ(vrl().status, 3);
        const bool good = recorded.find(module_hash()) != std::string::npos;
        EXPECT_EQ(if_none_match().front(), good ? "\"" + module_hash() + "\"" : "-") << recorded;
    }
    std::string upper = module_hash();
    for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
    // The module is put under the upper-case name as well, so that a refusal can only come from
    // the form of the recorded hash and not from a missing file.
    fs::copy_file(module_file, cache / (upper + ".wasm"));
    home.write_file(".cache/corvalctl/wasm/vector-0.40.0-vrl.sha256", upper);
    server.clear_requests();
    ASSERT_EQ(vrl().status, 3);
    EXPECT_EQ(if_none_match(), V{"-"});
    // After the refused index the run writes the lower-case hash back, so the next run can send a
    // condition again.
    EXPECT_EQ(index_text(), module_hash() + "\n");
}

TEST_F(PluginTest, OfflineRunsOnlyAVerifiedCache) {
    // Nothing listens on this port, so the connection fails while the fake server keeps running
    // for `vrl()`.
    const std::string offline_url = "http://127.0.0.1:" + std::to_string(cv::testing::unused_loopback_port());
    auto offline = [&] {
        auto o = cv::testing::server_cli_options(
            home, offline_url, {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"},
            "crv_test");
        return cv::testing::run_cli(CORVALCTL_BIN, o);
    };
    CliResult none = offline();
    EXPECT_EQ(none.status, 1);
    EXPECT_TRUE(none.err.starts_with("error: ")) << none.err;
    EXPECT_EQ(none.out, "");

    // Fills the cache from the fake server's address. The offline run uses another address and
    // must still find the module, so an entry is not tied to the server it came from.
    ASSERT_EQ(vrl().status, 3);
    CliResult good = offline();
    EXPECT_EQ(good.status, 3) << good.err;
    // The reason in the brackets is the connection error's own text, so only the words around it
    // are compared.
    EXPECT_TRUE(good.err.starts_with("offline (")) << good.err;
    EXPECT_TRUE(good.err.ends_with("); using the cached module\n")) << good.err;
    EXPECT_TRUE(good.out.ends_with("4 event(s), 2 error(s)\n"));

    const fs::path module_file = cache / (module_hash() + ".wasm");
    home.write_file(".cache/corvalctl/wasm/" + module_hash() + ".wasm", "\0asm-not-this-one");
    // Online, a file that fails its hash is replaced by a new download; with no server to ask, the
    // run must stop with 1 and print nothing to standard output.
    CliResult bad = offline();
    EXPECT_EQ(bad.status, 1);
    EXPECT_TRUE(bad.err.ends_with("); the cached module " + module_file.string() +
                                  " does not match its recorded hash\n"))
        << bad.err;
    EXPECT_EQ(bad.out, "");
}

TEST_F(PluginTest, ErrorRepliesVersionLookupAndInputs) {
    for (const auto& [status, exit] : {std::pair{404, 1}, std::pair{409, 3}}) {
        server.route("GET", "/api/v1/catalog/vector/9.9/wasm/vrl",
                     Reply::json(status, R"({"title":"nope","detail":"no module"})"));
        server.clear_requests();
        CliResult r = run({"vector-vrl", "--version", "9.9", "--program", "prog.vrl", "events.json"});
        EXPECT_EQ(r.status, exit);
        EXPECT_EQ(server.request_count(), 2u);
        // The message is built from the status and the reply's `detail`; the `title` is not shown.
        EXPECT_EQ(r.err, "error: " + std::to_string(status) + " no module\n");
    }

    // No --version: the most common version among the agents (ties: the greater text).
    server.route("GET", "/api/v1/agents/summary?kind=vector&group_by=version",
                 Reply::json(200, R"({"groups":[{"key":{"version":"0.40.0"},"count":5},
                   {"key":{"version":"0.39.0"},"count":5},{"key":{"version":"1.0"},"count":2.5},
                   {"key":{"version":""},"count":9},{"key":"x","count":9}]})"));
    server.clear_requests();
    // 0.40.0 and 0.39.0 tie at 5 and the greater text wins. The two groups counting 9 are passed
    // over, one for its empty version and one because its key is not an object.
    EXPECT_EQ(run({"vector-vrl", "--program", "prog.vrl", "events.json"}).status, 3);
    // The first request is the version lookup, the second the module of the version it chose.
    EXPECT_EQ(sent()[1], "GET " + std::string(kVrlPath));
    server.route("GET", "/api/v1/agents/summary?kind=vector&group_by=version",
                 Reply::json(200, R"({"groups":[]})"));
    // The program file does not exist either, but the missing version is what gets reported: the
    // lookup comes before the files are read.
    CliResult none = run({"vector-vrl", "--program", "missing.vrl", "events.json"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "error: no vector agents to take the version from; give --version\n");

    // Inputs are read before the module is fetched.
    home.write_file("lines.json", "{\"a\":1}\n\n{\"a\":\n");
    // The header sets two columns and is row 1, so the data line with three cells is reported as
    // row 2.
    home.write_file("t.csv", "city, country\nParis, France, x\n");
    const struct {
        V extra;
        int status;
        std::string err;
    } cases[] = {
        {{"lines.json"}, 2, "error: " + (home.path() / "lines.json").string() + ":3: "},
        {{"--table", "geo", "events.json"}, 2, "error: --table geo: expected NAME=FILE\n"},
        {{"--table", "geo=t.csv", "events.json"},
         2,
         "error: --table geo=t.csv: row 2: 3 cells for 2 columns\n"},
        {{"nope.json"},
         1,
         "error: " + (home.path() / "nope.json").string() + ": No such file or directory\n"},
    };
    // `extra` brings the events file, since the arguments here name none. Each `err` is only the
    // start of the message, and malformed input ends with 2 where a file that cannot be opened
    // ends with 1.
    for (const auto& c : cases) {
        server.clear_requests();
        V args = {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl"};
        args.insert(args.end(), c.extra.begin(), c.extra.end());
        CliResult r = run(args);
        EXPECT_EQ(r.status, c.status) << r.err;
        EXPECT_TRUE(r.err.starts_with(c.err)) << r.err;
        EXPECT_EQ(server.request_count(), 0u);
    }
}

// A reply's number prints as the double it reads as: zero of its sign below the least double, the
// same as the reply that wrote that double. One beyond a double's range, as digits or with an
// exponent, is one error, as any reply that cannot be read.
TEST_F(PluginTest, VrlReplyNumbersPrintAsTheDoubleTheyHold) {
    // A 1 and 399 zeros, about 1e399, well past the largest double of about 1.8e308.
    const std::string digits400 = "1" + std::string(399, '0');
    // Written as text, not through `json`, which would turn the number into a double before the
    // plug-in could send it as spelled.
    const std::string head =
        R"(mode-json:{"abi":1,"vector_version":"0.40.0","vrl_version":"0.19.0","compiled":true,)"
        R"("results":[{"event":{},"dropped":false,"output":{"n":)";
    const auto answering_number = [&](const std::string& literal) {
        home.write_file("prog.vrl", head + literal + "}}]}");
        return run_json({"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "events.json"});
    };
    const struct {
        std::string literal;
        // The least double is about 4.9e-324. 2e-324 is less than half of that, so it rounds to
        // zero and not up to the least double.
        std::string as_double;  // what a double holds, as the program writes it; empty: refused
    } cases[] = {
        {digits400, ""},
        {"1e400", ""},
        {"-1e400", ""},
        {"1e-400", "0.0"},
        {"-1e-330", "-0.0"},
        {"2e-324", "0.0"},
        {"0." + std::string(400, '0') + "1", "0.0"},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.literal.substr(0, 20));
        const CliResult r = answering_number(c.literal);
        if (c.as_double.empty()) {
            // The column is that of the number's last character. The `mode-json:` mark is for the
            // test plug-in and not part of the reply, so its ten characters are taken off.
            const std::size_t column = head.size() - std::string("mode-json:").size() + c.literal.size();
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, "error: invalid module response: number out of range at line 1 column " +
                                 std::to_string(column) + "\n");
            EXPECT_EQ(r.out, "");
            continue;
        }
        const CliResult same = answering_number(c.as_double);
        EXPECT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.err, "");
        EXPECT_EQ(r.out, same.out);
        // Compared as text because 0.0 and -0.0 are equal as doubles, and the sign would go
        // unchecked.
        EXPECT_EQ(json::parse(r.out)["results"][0]["output"]["n"].dump(), c.as_double);
    }
}

TEST_F(PluginTest, TelegrafParsePrintsSamplesSummaryAndConflicts) {
    // Metric `m` has an integer `value` and a boolean `ok`, metric `n` a float and a string, which
    // makes both fields type conflicts. Both results bear the same sample name, as the two input
    // files share a base name, and must stay separate in the report.
    const json reply = json::parse(R"({"abi":1,"telegraf_version":"1.30.0","results":[
        {"sample":"cpu.json","metrics":[{"name":"m","tags":{"host":"a"},"fields":{"value":1,"ok":true},"time":"t"},
                                        {"name":"n","tags":{},"fields":{"value":1.5,"ok":"yes"},"time":"t"}],
         "line_protocol":"m,host=a value=1i","warnings":["w"]},
        {"sample":"cpu.json","metrics":[],"line_protocol":"","warnings":[],"error":"bad sample"}]})");
    home.write_file("parser.toml", answering(reply));
    home.write_file("data/cpu.json", "{}");
    home.write_file("other/cpu.json", "[]");
    const std::string path = "/api/v1/catalog/telegraf/1.30.0/wasm/parsers";
    server.route("GET", path, Reply::text(200, module_bytes()));
    // Both paths serve the same module, so only the request list can show which one a parser name
    // leads to.
    server.route("GET", "/api/v1/catalog/telegraf/1.30.0/wasm/parsers-parquet",
                 Reply::text(200, module_bytes()));
    const V args = {"telegraf-parse", "--version",   "1.30.0",        "--parser",      "json_v2",
                    "--config",       "parser.toml", "data/cpu.json", "other/cpu.json"};
    CliResult r = run(args);
    EXPECT_EQ(r.status, 3) << r.err;
    EXPECT_EQ(r.out,
              "# cpu.json\n"
              "m,host=a value=1i\n"
              "# warning: w\n"
              "# cpu.json\n"
              "# error: bad sample\n"
              "# telegraf 1.30.0: 2 metric(s); tags: host; fields: ok,value\n"
              "# type conflict: ok is boolean,string\n"
              "# type conflict: value is float,integer\n");
    V json_args = args;
    // The output option belongs to the program and stands before the command's name.
    json_args.insert(json_args.begin(), {"-o", "json"});
    CliResult j = run(json_args);
    EXPECT_EQ(j.status, 3);
    const json value = json::parse(j.out);
    EXPECT_EQ(value["summary"], json::parse(R"({"errors":1,"metrics":2,"tag_keys":["host"],
        "field_keys":["ok","value"],"type_conflicts":{"ok":["boolean","string"],"value":["float","integer"]}})"));

    server.clear_requests();
    for (const char* parser : {"parquet", "Parquet"}) {
        V p = args;
        // Index 4 is the value after `--parser`. Only the exact lower-case name selects the
        // separate parquet module; `Parquet` goes to the common one.
        p[4] = parser;
        EXPECT_EQ(run(p).status, 3);
    }
    EXPECT_EQ(sent(), (V{"GET " + path + "-parquet", "GET " + path}));

    // Without --version the lookup comes first: no agents is the usage error, whatever the files.
    server.route("GET", "/api/v1/agents/summary?kind=telegraf&group_by=version", Reply::json(200, "{}"));
    CliResult none = run({"telegraf-parse", "--parser", "csv", "--config", "missing.toml", "x"});
    EXPECT_EQ(none.status, 2);
    EXPECT_EQ(none.err, "error: no telegraf agents to take the version from; give --version\n");
}

}  // namespace
}  // namespace cv::e2e::plugin_cli_test
