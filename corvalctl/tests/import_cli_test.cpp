// The `import` commands end to end through the program: a temporary working copy, real importer
// inputs, the files written and the report.
#include <filesystem>
#include <variant>

#include "corvalctl/tests/server_cli_test.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/spec_text.hpp"
#include "testing/tree_checks.hpp"

namespace cv::e2e {
namespace {

namespace fs = std::filesystem;
using cv::testing::CliResult;
using nlohmann::json;
using V = std::vector<std::string>;

// One source and one sink, so importing it reports 2 instances.
constexpr std::string_view kVector =
    "[sources.in]\ntype = \"file\"\ninclude = [\"/var/log/*.log\"]\n"
    "[sinks.out]\ntype = \"console\"\ninputs = [\"in\"]\nencoding.codec = \"json\"\n";
// The block gives the 1 instance reported. The attribute `x` stands outside any block, so it gives
// no instance, only the "not imported" warning that the first test looks for.
constexpr std::string_view kAlloy = "prometheus.scrape \"default\" { }\nx = 1\n";
// One input plug-in and one output plug-in, hence 2 instances in the report.
constexpr std::string_view kLogstash = "input { stdin { } }\noutput { stdout { } }\n";

// Gives each test a temporary home that is already a working copy and holds one small input per
// importer. Relative arguments such as `in/vector.toml` and the paths passed to `read` and
// `exists` all start at that home.
class ImportTest : public ServerCliTest {
  protected:
    void SetUp() override {
        // This marks the home as a working copy. With `.corvalith` gone, `import` stops with "not
        // in a working copy" before it looks at anything else.
        home.write_file(".corvalith/base.json", "{\"revision\": 1}\n");
        home.write_file("in/vector.toml", kVector);
        home.write_file("in/main.alloy", kAlloy);
        home.write_file("in/pipe.conf", kLogstash);
    }
    std::string read(const std::string& rel) const { return cv::testing::read_whole_file(home.path() / rel); }
    bool exists(const std::string& rel) const { return fs::exists(home.path() / rel); }
};

// Without `--prefix` a file lands under `layers/imported/` with its extension changed, so
// `pipe.conf` becomes `layers/imported/pipe.toml`. With `--prefix alloy/`, `main.alloy` becomes
// `alloy/main.toml`.
TEST_F(ImportTest, EachImporterWritesItsLayersAndReports) {
    const struct {
        V args;
        // The first line of the report. The alloy importer names its input by full path, the other
        // two by file name alone, so that case is built from `home.path()`.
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
        // The added newline pins the header as a whole line, while still letting warnings follow
        // it, as they do for alloy.
        EXPECT_TRUE(r.out.starts_with(c.header + "\n")) << r.out;
        // Warnings belong to the report on standard output: the alloy input causes one, and
        // standard error must still be empty.
        EXPECT_EQ(r.err, "");
        EXPECT_NE(read(c.path).find("Layer"), std::string::npos) << read(c.path);
    }
    // The `-5` after `--precedence` has to be read as its value, not as another option, and reach
    // the file with its sign.
    EXPECT_NE(read("layers/imported/pipe.toml").find("precedence = -5"), std::string::npos);
    EXPECT_NE(run({"import", "alloy", "in/main.alloy"})
                  .out.find("  warning: top-level attribute x: not imported\n"),
              std::string::npos);

    // json: the same files, one document; an absolute PATH is read where it is.
    CliResult j = run_json({"import", "vector", (home.path() / "in/vector.toml").string(), "--selector",
                            "env=prod", "--owner", "ops", "--prefix", ""});
    ASSERT_EQ(j.status, 0) << j.err;
    const json report = json::parse(j.out);
    // Stops the test here if the count is wrong, because `report` is const and indexing a const
    // json array past its end is undefined.
    ASSERT_EQ(report["items"].size(), 1u);
    EXPECT_EQ(report["items"][0]["path"], "vector.toml");
    // Pins the number of fields in a report item, so adding or dropping one must be matched here.
    EXPECT_EQ(report["items"][0].size(), 6u);
    const std::string text = read("vector.toml");
    EXPECT_NE(text.find("owner = 'ops'"), std::string::npos) << text;
    EXPECT_NE(text.find("env = 'prod'"), std::string::npos) << text;
}

TEST_F(ImportTest, RefusedPrefixesAndBadInputWriteNothing) {
    const struct {
        V args;
        // 2 is for a command line that cannot be accepted, such as a bad selector or an unknown
        // option; 1 is for a command that was understood but failed, such as a missing input or a
        // refused path.
        int status;
        // Searched for anywhere in standard error, so a case may give just the stable start of a
        // message, as with "error: reading ".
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
         "error: unexpected argument '--selector' found\n"},
        {{"import", "alloy", "in/main.alloy", "--precedence", "1.5"}, 2, ""},
        {{"import"}, 2, "Usage: corvalctl import"},
    };
    // The temporary home sits in the shared temporary folder: an "x" someone else left there proves
    // nothing either way.
    const fs::path outside = home.path().parent_path() / "x";
    // Must be noted before the commands run; afterwards a folder made by `--prefix ../x` would
    // look the same as one that was there already.
    const bool outside_taken = fs::exists(outside);
    for (const auto& c : cases) {
        CliResult r = run(c.args);
        EXPECT_EQ(r.status, c.status) << c.args.back() << r.err;
        EXPECT_TRUE(r.err.find(c.error) != std::string::npos) << r.err;
        EXPECT_EQ(r.out, "");
    }
    // Besides the default `layers`, this catches a bad prefix being trimmed instead of refused:
    // `/etc` losing its slash would make `etc`, and `../x` losing its dots would make `x`.
    for (const char* dir : {"layers", "etc", "x"}) EXPECT_FALSE(exists(dir)) << dir;
    if (!outside_taken) {
        EXPECT_FALSE(fs::exists(outside));
    }
}

TEST_F(ImportTest, TheWorkingCopyIsLocatedFirst) {
    fs::remove_all(home.path() / ".corvalith");
    // The first two commands also carry a malformed option value, which would normally end with
    // status 2. Getting status 1 and the working copy message shows which check comes first.
    for (const V& args :
         {V{"import", "alloy", "in/main.alloy", "--selector", "("},
          V{"import", "hiera", "in", "--fact", "novalue"}, V{"import", "vector", "in/vector.toml"}}) {
        CliResult r = run(args);
        EXPECT_EQ(r.status, 1) << r.err;
        EXPECT_EQ(r.err, "error: not in a working copy (run `corvalctl spec pull` first)\n");
    }
    home.write_file(".corvalith/base.json", "{\"revision\": 1}\n");
    // The same command as in the loop now reaches its own error. `in` holds no `hiera.yaml`, so
    // this also shows that `--fact` is checked before the folder is read.
    CliResult r = run({"import", "hiera", "in", "--fact", "novalue"});
    EXPECT_EQ(r.status, 2);
    EXPECT_EQ(r.err, "error: --fact \"novalue\": expected VAR=LABEL\n");
}

TEST_F(ImportTest, TelegrafHieraAndBeatImports) {
    home.write_file("tg/telegraf.conf", "[[inputs.cpu]]\n[[inputs.mem]]\n");
    home.write_file("local/telegraf.conf", "[[inputs.cpu]]\n");
    CliResult t = run({"import", "telegraf", "tg", "--local", "local"});
    ASSERT_EQ(t.status, 0) << t.err;
    // `tg` has two inputs, cpu and mem. The local folder repeats cpu, and the count stays at 2.
    EXPECT_TRUE(t.out.starts_with("telegraf.conf \u2192 layers/imported/telegraf.toml (2 instance(s))\n"))
        << t.out;
    EXPECT_NE(t.out.find("  warning: "), std::string::npos) << t.out;
    // A local directory that cannot be imported fails the whole command before anything is written.
    fs::remove_all(home.path() / "layers");
    // The closing bracket is missing, so this is not valid TOML. `tg` imported well above, which
    // leaves the local folder as the cause of the failure.
    home.write_file("bad/telegraf.conf", "[[inputs.cpu]\n");
    EXPECT_EQ(run({"import", "telegraf", "tg", "--local", "bad"}).status, 1);
    EXPECT_FALSE(exists("layers"));

    // The `Remote` level has a `uri` instead of a path and yields only a warning. The other two
    // levels have one data file each, which makes the two items expected below.
    home.write_file("h/hiera.yaml",
                    "version: 5\ndefaults: {datadir: data}\nhierarchy:\n"
                    "- {name: Remote, uri: 'http://x'}\n"
                    "- {name: Per-node data, path: 'nodes/%{trusted.certname}.yaml'}\n"
                    "- {name: Common data, path: common.yaml}\n");
    home.write_file("h/data/nodes/web01.yaml", "telegraf::inputs: {cpu: [{percpu: true}]}\n");
    home.write_file("h/data/common.yaml", "telegraf::inputs: {disk: {}}\n");
    // A fact ties a Hiera variable to a label. Spaces around both sides are dropped, and a second
    // `=`, as in `x=a=b`, is not an error.
    CliResult h =
        run_json({"import", "hiera", "h", "--fact", " trusted.certname = host.name ", "--fact", "x=a=b"});
    ASSERT_EQ(h.status, 0) << h.err;
    const json items = json::parse(h.out)["items"];
    ASSERT_EQ(items.size(), 2u);
    // The level name becomes a folder, "Per-node data" turning into `per-node-data`, and the file
    // takes the value that stood for `%{trusted.certname}`, here `web01`.
    EXPECT_EQ(items[0]["path"], "layers/hiera/per-node-data/web01.toml");
    // `dump()` gives JSON text, in which the quotes around the level name are escaped, so the
    // backslashes are part of what is searched for.
    EXPECT_NE(items[0]["warnings"].dump().find("level \\\"Remote\\\""), std::string::npos)
        << items[0]["warnings"];
    const std::string web01 = read("layers/hiera/per-node-data/web01.toml");
    // The label from `--fact` must appear in the layer in place of the Hiera variable.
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
    // The Elasticsearch output leads to files outside `layers`; a folder of either name is
    // accepted.
    EXPECT_TRUE(exists("routes") || exists("secrets"));
}

// Whether a string value anywhere in `value` holds `text`.
bool holds_string(const json& value, const std::string& text) {
    if (value.is_string()) return value.get_ref<const std::string&>().find(text) != std::string::npos;
    // Looping over a json object visits its values, not its keys. Looping over a number or boolean
    // visits that same value once, so without the type test the call would recurse without end.
    for (const json& item : value)
        if ((item.is_structured() || item.is_string()) && holds_string(item, text)) return true;
    return false;
}

// Hostile configurations found by fuzzing, through the program: an import either writes layers
// that pass the local check and hold the imported texts unchanged, or refuses with one error line
// and writes nothing.
TEST_F(ImportTest, FuzzFindingsImportSoundlyOrNotAtAll) {
    // Reads the input from the source tree at run time, so the tests need that tree to be present.
    const auto finding = [](const std::string& rel) {
        return cv::testing::read_whole_file(fs::path(CV_SOURCE_DIR) / "fuzz/findings" / rel);
    };
    const struct {
        std::string kind, finding, input;  // the input file as the command names it
        std::string error;                 // the error line; empty when the import succeeds
        std::string key, text;             // an instance written, and a text it must hold as read
    } cases[] = {
        {"telegraf", "import_telegraf/starlark-docstring.conf", "tg/telegraf.conf", "", "processors.starlark",
         "    '''Adds nothing.'''\n    return metric\n"},
        {"vector", "import_vector/remap-triple-quote.yaml", "vector.yaml", "", "transforms.remap.t",
         ".a = '''x'''\n.b = 1\n"},
        {"logstash", "import_logstash/triple-quote.conf", "pipe.conf", "", "filter.ruby.ruby", "a\n'''b"},
        {"alloy", "import_alloy/uppercase-block-name.alloy", "main.alloy", "", "a.b.c", ""},
        {"vector", "import_vector/nul-in-key.yaml", "vector.yaml",
         "error: vector.yaml: not valid YAML: a NUL character at line 1, column 3\n", "", ""},
        {"filebeat", "import_filebeat/nul-in-key.yml", "filebeat.yml",
         "error: filebeat.yml: not valid YAML: a NUL character at line 5, column 5\n", "", ""},
        {"winlogbeat", "import_winlogbeat/key-of-dots.yml", "winlogbeat.yml",
         "error: layers/imported/winlogbeat.toml: the imported file would not be readable: nesting deeper "
         "than 32\n",
         "", ""},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.finding);
        // Each case must start without earlier output, since a refusal is proved by `layers` being
        // absent and a success by exactly one file in it.
        fs::remove_all(home.path() / "layers");
        const fs::path input = home.write_file("f/" + c.input, finding(c.finding));
        // The telegraf importer is given a folder and the others a file. The `tg/` in its input
        // name keeps that folder free of the other cases' inputs, which lie directly in `f/`.
        const std::string arg = c.kind == "telegraf" ? input.parent_path().string() : input.string();
        CliResult r = run({"import", c.kind, arg});
        if (!c.error.empty()) {
            EXPECT_EQ(r.status, 1);
            EXPECT_EQ(r.err, c.error);
            EXPECT_EQ(r.out, "");
            EXPECT_FALSE(exists("layers"));
            continue;
        }
        ASSERT_EQ(r.status, 0) << r.err;
        EXPECT_EQ(r.out.find("warning: spec"), std::string::npos) << r.out;
        const auto written = cv::testing::list_tree(home.path() / "layers", {.folders = false});
        ASSERT_EQ(written.size(), 1u);
        // The listing's paths start below `layers`, while the check needs the path within the
        // working copy.
        const std::string rel = "layers/" + written.begin()->first;
        const std::string& text = written.begin()->second;
        ASSERT_TRUE(std::holds_alternative<spec::CheckedSpecFile>(spec::check_spec_file(rel, text))) << text;
        // The key is a single name containing dots, such as `filter.ruby.ruby`, not a path through
        // nested tables.
        const json instance = spec::parse_spec_text(text)["spec"]["instances"][c.key];
        ASSERT_TRUE(instance.is_object()) << text;
        if (!c.text.empty()) {
            // Compared after parsing, so the quoting chosen for the file does not matter, only
            // that the text survives it. Three single quotes, as in `.a = '''x'''`, would end a
            // multi-line literal string in TOML too early.
            EXPECT_TRUE(holds_string(instance, c.text)) << text;
        }
    }
}

}  // namespace
}  // namespace cv::e2e
