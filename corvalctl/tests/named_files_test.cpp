// Files the user names on the command line that are not plain files, end to end through the program
// started by a real shell: "<(...)" (a pipe behind /dev/fd/N), a here-string on /dev/stdin (a pipe),
// a file deleted after the shell opened it on standard input (behind /proc/self/fd/0), and the
// regular file beside them. Each command that reads a named file reads all four the same. What stays
// refused: a FIFO another user left in a shared folder.
#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <filesystem>
#include <nlohmann/json.hpp>
#include <string>
#include <thread>
#include <vector>

#include "corvalctl/tests/e2e_names.hpp"
#include "corvalctl/tests/server_cli_test.hpp"
#include "corvalctl/tests/test_files.hpp"
#include "corvalctl/tests/test_plugin.hpp"
#include "cv-wasm/sandbox.hpp"

namespace cv::e2e::named_files_test {
namespace {

// What every case's file holds somewhere, so that the file's content is seen to arrive.
constexpr std::string_view kMarker = "pipedmarker42";

// How the shell hands the file over. The script gets the source file, the form and the command;
// "@F" in an argument stands for the path the program is given, "@N" for the form's name.
const char* const kScript = R"sh(src=$1; form=$2; shift 2
run() { local f=$1 n=$2; shift 2; set -- "${@//@F/$f}"; exec "${@//@N/$n}"; }
case $form in
  file) run "$src" file "$@" ;;
  substitution) run <(cat -- "$src") substitution "$@" ;;
  herestring) run /dev/stdin herestring "$@" <<< "$(cat -- "$src")" ;;
  deleted) exec < "$src"; rm -- "$src"; run /proc/self/fd/0 deleted "$@" ;;
esac
)sh";

const char* const kForms[] = {"file", "substitution", "herestring", "deleted"};

const json kVrlReply = vrl_reply_with_output({{"m", kMarker}});

const json kParseReply = {{"abi", 1},
                          {"telegraf_version", "1.30.0"},
                          {"results",
                           {{{"sample", "s.json"},
                             {"metrics", json::array()},
                             {"line_protocol", kMarker},
                             {"warnings", json::array()}}}}};

constexpr std::string_view kMib = R"(TEST-MIB DEFINITIONS ::= BEGIN
IMPORTS enterprises FROM SNMPv2-SMI;
pipedmarker42 OBJECT IDENTIFIER ::= { enterprises 99999 }
END
)";

// `args` started by the shell in `o` (its environment, its working folder the home's), the file
// `src` handed over in `form`.
CliResult run_in_shell(cv::testing::CliOptions o, const std::string& form, const fs::path& src,
                       const V& args) {
    o.args = {"-c", kScript, "bash", src.native(), form, CORVALCTL_BIN};
    o.args.insert(o.args.end(), args.begin(), args.end());
    return cv::testing::run_cli("/bin/bash", std::move(o));
}

class NamedFilesTest : public cv::e2e::ServerCliTest {
  protected:
    void SetUp() override {
        cv::e2e::make_working_copy(home, "");
        server.route("GET", "/api/v1/catalog/vector/0.40.0/wasm/vrl", module_reply());
        server.route("GET", "/api/v1/catalog/telegraf/1.30.0/wasm/parsers", module_reply());
        home.write_file("prog.vrl", answering(kVrlReply));
        home.write_file("ev.json", "[{}]");
        home.write_file("s.json", "{}");
    }

    // `args` run by the shell with the file holding `content` handed over in `form`; `name` is the
    // file's name in its regular form.
    CliResult run_with(const std::string& form, const std::string& name, std::string_view content, V args) {
        home.write_file(name, content);
        return run_in_shell(cv::testing::server_cli_options(home, server.base_url(), {}, "crv_test"), form,
                            home.path() / name, args);
    }

    // The text of every file an import wrote into the working copy, which is then emptied again.
    std::string take_written() const {
        std::string text;
        for (const char* dir : {"layers", "tests", "monitors"}) {
            const fs::path at = home.path() / dir;
            if (!fs::exists(at)) continue;
            for (const auto& e : fs::recursive_directory_iterator(at)) {
                if (e.is_regular_file()) text += cv::testing::read_whole_file(e.path());
            }
            fs::remove_all(at);
        }
        return text;
    }
};

TEST_F(NamedFilesTest, EveryFileArgumentReadsPipesAndDeletedFilesAsFiles) {
    server.route("POST", "/api/v1/tools/tests/try",
                 Reply::json(200, R"({"test":"piped","result":"passed"})"));
    server.route("POST", "/api/v1/explore-sessions/s/do", Reply::json(200, R"({"result":"passed"})"));
    server.route("POST", "/api/v1/connections", Reply::json(201, R"({"name":"nb","id":"c-1"})"));
    server.route("POST", "/api/v1/connections/inv/push",
                 Reply::json(200, R"({"id":"run-1","state":"applied"})"));
    server.route("POST", "/api/v1/secrets/db/versions", Reply::json(200, R"({"version":4})"));
    server.route("POST", "/api/v1/trust-anchors", Reply::json(201, R"({"id":"ta-1","name":"corp"})"));
    server.route("POST", "/api/v1/platform/catalog/bundles",
                 Reply::json(202, R"({"id":"op-1","kind":"catalog_import","state":"queued"})"));
    const std::string marker(kMarker);
    struct Case {
        std::string file;     // the file's name in its regular form
        std::string content;  // what it holds
        V args;
        bool to_server;  // the marker arrives in the last request's body, else in the output
    };
    const Case cases[] = {
        {"vrl/prog.vrl",
         answering(kVrlReply),
         {"vector-vrl", "--version", "0.40.0", "--program", "@F", "ev.json"},
         false},
        {"vrl/t.json",
         "[{\"k\":\"v\"}]",
         {"vector-vrl", "--version", "0.40.0", "--program", "prog.vrl", "--table", "t=@F", "ev.json"},
         false},
        {"parse/parser.toml",
         answering(kParseReply),
         {"telegraf-parse", "--version", "1.30.0", "--parser", "json_v2", "--config", "@F", "s.json"},
         false},
        {"mib/TEST-MIB.txt", std::string(kMib), {"mib", "@F"}, false},
        {"in/vector.yaml",
         "sources:\n  pipedmarker42:\n    type: stdin\n",
         {"import", "vector", "@F"},
         false},
        {"in/telegraf.conf",
         "[[inputs.cpu]]\n  name_override = \"pipedmarker42\"\n",
         {"import", "telegraf", "@F"},
         false},
        {"in/filebeat.yml",
         "filebeat.inputs:\n- type: log\n  paths: [/var/log/pipedmarker42.log]\n",
         {"import", "filebeat", "@F"},
         false},
        {"in/pipe.conf",
         "input { stdin { id => \"pipedmarker42\" } }\n",
         {"import", "logstash", "@F"},
         false},
        {"in/main.alloy", "prometheus.scrape \"pipedmarker42\" { }\n", {"import", "alloy", "@F"}, false},
        {"rec/rec.json",
         R"({"title":"x","steps":[{"type":"navigate","url":"https://pipedmarker42.example/"}]})",
         {"test", "import-chrome", "shop-@N", "@F"},
         false},
        {"tests/piped.toml",
         cv::e2e::test_toml("piped", "", cv::e2e::kBrowserTail, "app.click('pipedmarker42');"),
         {"test", "try", "@F"},
         true},
        {"frag.js",
         "app.fill('pipedmarker42')",
         {"test", "explore", "do", "--session", "s", "--file", "@F"},
         true},
        {"conn.json", R"({"name":"pipedmarker42","kind":"netbox"})", {"connection", "create", "@F"}, true},
        {"inv.csv", "name\npipedmarker42\n", {"inventory", "push", "inv", "@F"}, true},
        {"secret.txt", marker, {"secret", "set", "db", "--from-file", "@F"}, true},
        {"ca.pem",
         "-----BEGIN CERTIFICATE-----\npipedmarker42\n",
         {"trust-anchor", "create", "corp", "--ca-cert", "@F"},
         true},
        {"bundle.tgz", "\x1f\x8b pipedmarker42", {"--no-wait", "platform", "catalog", "import", "@F"}, true},
    };
    for (const Case& c : cases) {
        for (const std::string form : kForms) {
            SCOPED_TRACE(c.args[0] + " " + c.args[1] + " " + c.file + " as " + form);
            server.clear_requests();
            const CliResult r = run_with(form, c.file, c.content, c.args);
            EXPECT_EQ(r.status, 0) << r.err;
            if (c.to_server) {
                ASSERT_FALSE(server.requests().empty());
                EXPECT_NE(server.requests().back().body.find(kMarker), std::string::npos)
                    << server.requests().back().body;
            } else {
                const std::string shown = r.out + take_written();
                EXPECT_NE(shown.find(kMarker), std::string::npos) << r.out;
            }
        }
    }
}

TEST_F(NamedFilesTest, AWorkingFileThatIsAFifoIsRefusedNamingItOnce) {
    const fs::path fifo = home.path() / "layers/web.toml";
    fs::create_directories(fifo.parent_path());
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    const CliResult r = run({"status"});
    EXPECT_EQ(r.status, 1);
    EXPECT_EQ(r.err, "error: " + fifo.native() + ": not a regular file\n");
}

TEST_F(NamedFilesTest, TheUsersOwnFifoIsReadOnceItsWriterComes) {
    const fs::path fifo = home.path() / "prog.fifo";
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
    // The writer comes after the program has opened its end, and closes once it has written.
    std::thread writer([&] {
        const int fd = ::open(fifo.c_str(), O_WRONLY | O_CLOEXEC);
        if (fd < 0) return;
        const std::string program = answering(kVrlReply);
        std::this_thread::sleep_for(std::chrono::milliseconds(100));
        EXPECT_EQ(::write(fd, program.data(), program.size()), static_cast<ssize_t>(program.size()));
        ::close(fd);
    });
    const CliResult r = run({"vector-vrl", "--version", "0.40.0", "--program", "prog.fifo", "ev.json"});
    // Should the program never have opened it, a reader here lets the writer go.
    const int unblock = ::open(fifo.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
    writer.join();
    if (unblock >= 0) ::close(unblock);
    EXPECT_EQ(r.status, 0) << r.err;
    EXPECT_NE(r.out.find(kMarker), std::string::npos) << r.out;
}

}  // namespace
}  // namespace cv::e2e::named_files_test
