// The `import` commands end to end through the program: a temporary working copy, real importer
// inputs, the files written and the report.
#include <filesystem>

#include "corvalctl/tests/server_cli_test.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using nlohmann::json;
using V = std::vector<std::string>;

constexpr std::string_view kVector =
    "[sources.in]\ntype = \"file\"\ninclude = [\"/var/log/*.log\"]\n"
    "[sinks.out]\ntype = \"console\"\ninputs = [\"in\"]\nencoding.codec = \"json\"\n";
constexpr std::string_view kAlloy = "prometheus.scrape \"default\" { }\nx = 1\n";
constexpr std::string_view kLogstash = "input { stdin { } }\noutput { stdout { } }\n";

class ImportTest : public ServerCliTest {
  protected:
    void SetUp() override {
        home.write_file(".corvalith/base.json", "{\"revision\": 1}\n");
        home.write_file("in/vector.toml", kVector);
        home.write_file("in/main.alloy", kAlloy);
        home.write_file("in/pipe.conf", kLogstash);
    }
    std::string read(const std::string& rel) const { return cv::testing::read_whole_file(home.path() / rel); }
    bool exists(const std::string& rel) const { return fs::exists(home.path() / rel); }
};

TEST_F(ImportTest, EachImporterWritesItsLayersAndReports) {
    const struct {
        V args;
        std::string header;
        std::string path;
    } cases[] = {
        {{"import", "vector", "in/vector.toml"},
         "vector.toml \u2192 layers/imported/vector.toml (2 instance(s))",
         "layers/imported/vector.toml"},
        {{"import", "alloy", "in/main.alloy", "--prefix", "alloy/"},
         (home.path() / "in/main.alloy").string() + " \u2192 alloy/main.toml (1 instance(s))",
         "alloy/main.toml"},
        {{"import", "logstash", "in/pipe.conf", "--escapes", "--precedence", "-5"},
         "pipe.conf \u2192 layers/imported/pipe.toml (2 instance(s))",
         "layers/imported/pipe.toml"},
    };
    for (const auto& c : cases) {
        CliResult r = run(c.args);
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_TRUE(r.out.starts_with(c.header + "\n")) << r.out;
        EXPECT_EQ(r.err, "");
        EXPECT_NE(read(c.path).find("Layer"), std::string::npos) << read(c.path);
    }
    EXPECT_NE(read("layers/imported/pipe.toml").find("precedence = -5"), std::string::npos);
    EXPECT_NE(run({"import", "alloy", "in/main.alloy"})
                  .out.find("  warning: top-level attribute x: not imported\n"),
              std::string::npos);

    // json: the same files, one document; an absolute PATH is read where it is.
    CliResult j = run_json({"import", "vector", (home.path() / "in/vector.toml").string(), "--selector",
                            "env=prod", "--owner", "ops", "--prefix", ""});
    ASSERT_EQ(j.status, 0) << j.err;
    const json report = json::parse(j.out);
    ASSERT_EQ(report["items"].size(), 1u);
    EXPECT_EQ(report["items"][0]["path"], "vector.toml");
    EXPECT_EQ(report["items"][0].size(), 6u);
    const std::string text = read("vector.toml");
    EXPECT_NE(text.find("owner = 'ops'"), std::string::npos) << text;
    EXPECT_NE(text.find("env = 'prod'"), std::string::npos) << text;
}

TEST_F(ImportTest, RefusedPrefixesAndBadInputWriteNothing) {
    const struct {
        V args;
        int status;
        std::string error;
    } cases[] = {
        {{"import", "vector", "in/vector.toml", "--prefix", "/etc"},
         1,
         "error: invalid spec path \"/etc/vector.toml\": the working copy would never read this file\n"},
        {{"import", "vector", "in/vector.toml", "--prefix", "../x"},
         1,
         "error: invalid spec path \"../x/vector.toml\": the working copy would never read this file\n"},
        {{"import", "alloy", "in/main.alloy", "--selector", "env in (a"}, 2, "error: invalid selector: "},
        {{"import", "logstash", "in/missing.conf"}, 1, "error: reading "},
        {{"import", "hiera", "in", "--selector", "a=b"},
         2,
         "error: The following arguments were not expected"},
        {{"import", "alloy", "in/main.alloy", "--precedence", "1.5"}, 2, ""},
        {{"import"}, 2, "Usage: corvalctl import"},
    };
    // The temporary home sits in the shared temporary folder: an "x" someone else left there proves
    // nothing either way.
    const fs::path outside = home.path().parent_path() / "x";
    const bool outside_taken = fs::exists(outside);
    for (const auto& c : cases) {
        CliResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
        EXPECT_TRUE(r.err.find(c.error) != std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    for (const char* dir : {"layers", "etc", "x"}) EXPECT_FALSE(exists(dir)) << dir;
    if (!outside_taken) {
        EXPECT_FALSE(fs::exists(outside));
    }
}

TEST_F(ImportTest, TheWorkingCopyIsLocatedFirst) {
    fs::remove_all(home.path() / ".corvalith");
    for (const V& args :
         {V{"import", "alloy", "in/main.alloy", "--selector", "("},
          V{"import", "hiera", "in", "--fact", "novalue"}, V{"import", "vector", "in/vector.toml"}}) {
        CliResult r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "error: not in a working copy (run `corvalctl spec pull` first)\n");
    }
    home.write_file(".corvalith/base.json", "{\"revision\": 1}\n");
    CliResult r = run({"import", "hiera", "in", "--fact", "novalue"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --fact \"novalue\": expected VAR=LABEL\n");
}

TEST_F(ImportTest, TelegrafHieraAndBeatImports) {
    home.write_file("tg/telegraf.conf", "[[inputs.cpu]]\n[[inputs.mem]]\n");
    home.write_file("local/telegraf.conf", "[[inputs.cpu]]\n");
    CliResult t = run({"import", "telegraf", "tg", "--local", "local"});
    ASSERT_EQ(t.status, 0) << t.err;
    EXPECT_TRUE(t.out.starts_with("telegraf.conf \u2192 layers/imported/telegraf.toml (2 instance(s))\n"))
        << t.out;
    EXPECT_NE(t.out.find("  warning: "), std::string::npos) << t.out;
    // A local directory that cannot be imported fails the whole command before anything is written.
    fs::remove_all(home.path() / "layers");
    home.write_file("bad/telegraf.conf", "[[inputs.cpu]\n");
    EXPECT_EQ(run({"import", "telegraf", "tg", "--local", "bad"}).status, 1);
    EXPECT_FALSE(exists("layers"));

    home.write_file("h/hiera.yaml",
                    "version: 5\ndefaults: {datadir: data}\nhierarchy:\n"
                    "- {name: Remote, uri: 'http://x'}\n"
                    "- {name: Per-node data, path: 'nodes/%{trusted.certname}.yaml'}\n"
                    "- {name: Common data, path: common.yaml}\n");
    home.write_file("h/data/nodes/web01.yaml", "telegraf::inputs: {cpu: [{percpu: true}]}\n");
    home.write_file("h/data/common.yaml", "telegraf::inputs: {disk: {}}\n");
    CliResult h =
        run_json({"import", "hiera", "h", "--fact", " trusted.certname = host.name ", "--fact", "x=a=b"});
    ASSERT_EQ(h.status, 0) << h.err;
    const json items = json::parse(h.out)["items"];
    ASSERT_EQ(items.size(), 2u);
    EXPECT_EQ(items[0]["path"], "layers/hiera/per-node-data/web01.toml");
    EXPECT_NE(items[0]["warnings"].dump().find("level \\\"Remote\\\""), std::string::npos)
        << items[0]["warnings"];
    const std::string web01 = read("layers/hiera/per-node-data/web01.toml");
    EXPECT_NE(web01.find("host.name"), std::string::npos) << web01;

    home.write_file("fb/filebeat.yml",
                    "filebeat.inputs:\n- type: log\n  paths: [/var/log/app.log]\n"
                    "output.elasticsearch:\n  hosts: [\"https://es:9200\"]\n  password: s3cr3t\n");
    home.write_file("fb/winlogbeat.yml",
                    "winlogbeat.event_logs:\n- name: Application\n"
                    "output.elasticsearch:\n  hosts: [\"https://es:9200\"]\n  password: s3cr3t\n");
    for (const char* beat : {"filebeat", "winlogbeat"}) {
        CliResult b = run({"import", beat, std::string("fb/") + beat + ".yml"});
        ASSERT_EQ(b.status, 0) << beat << b.err;
        EXPECT_NE(b.out.find("\n  + "), std::string::npos) << b.out;
    }
    EXPECT_TRUE(exists("routes") || exists("secrets"));
}

}  // namespace
}  // namespace cv::e2e
