// The set-ups that follow an enrolment reply, run directly against real temporary directories: the
// Vector installation under a root, the Logstash merges, the Alloy service through a recording `reg`,
// and the shared file helpers.
#include "cv-commands/cmds/enroll/files.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>

#include <fstream>
#include <nlohmann/json.hpp>

#include "cv-commands/system/platform.hpp"
#include "testing/reply_record.hpp"
#include "testing/string_writer.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

namespace fs = std::filesystem;
using cv::testing::AsRecord;
using cv::testing::mode_of;
using cv::testing::read_whole_file;
using nlohmann::json;

// Runs the enrolment helpers and set-ups against a temporary home, then reads back file texts,
// modes, the printed summary and the errors. EnrollFilesTest makes that home ctx.cwd and captures
// ctx.out, so relative names such as "stage" or "cert.pem" land below it. Replies are JSON passed
// through AsRecord. AlloyServiceTest builds on this with a platform that maps C:/ paths below the
// home and runs a shell script in place of `reg`; REG_ARGS and REG_STATUS steer that script and
// must be set before it runs.
class EnrollFilesTest : public ::testing::Test {
  protected:
    cv::testing::TempHome home;
    // Declared before ctx and so destroyed after it: the writer in ctx.out appends to this string.
    std::string out;
    CommandContext ctx;

    void SetUp() override {
        ctx.cwd = home.path();
        ctx.out = std::make_unique<cv::testing::StringWriter>(out);
    }

    fs::path file(std::string_view relative, std::string_view text) const {
        return home.write_file(relative, text);
    }
    std::string read(std::string_view relative) const { return read_whole_file(home.path() / relative); }

    // The default root is relative; the expected paths show it resolved against ctx.cwd, giving
    // <home>/stage.
    EnrollArgs args(EnrollAgentKind kind, std::string root = "stage") const {
        EnrollArgs a;
        a.agent = kind;
        a.root = std::move(root);
        return a;
    }
};

TEST_F(EnrollFilesTest, HelpersPlaceCopyAndLookUp) {
    EXPECT_EQ(path_under_root("/", "/etc/default/vector"), fs::path("/etc/default/vector"));
    // The leading slashes have to go before the join, because fs::path drops its left side when
    // the right side is absolute, and the file would land on the real host.
    EXPECT_EQ(path_under_root("/srv/stage", "//etc/x"), fs::path("/srv/stage/etc/x"));

    file("stage/etc/group",
         "vectors:x:1:\nvector:x:abc:\nvector:x\nvector:x:99999999999:\nvector:x:+997:a,b\nlogstash:x:998\n");
    // Unusable lines are skipped and the search goes on: "vectors" is another name, "abc" is no
    // number, "vector:x" has no id field and 99999999999 does not fit 32 bits. The fifth line
    // matches, and its "+997" reads as 997.
    EXPECT_EQ(group_id_from_etc_group(home.path() / "stage", "vector"), 997u);
    EXPECT_EQ(group_id_from_etc_group(home.path() / "stage", "logstash"), 998u);
    EXPECT_EQ(group_id_from_etc_group(home.path() / "stage", "alloy"), std::nullopt);
    EXPECT_EQ(group_id_from_etc_group(home.path() / "none", "vector"), std::nullopt);

    // A source that already is the destination (through a link) is listed, not rewritten.
    const fs::path in_place = file("stage/etc/vector/corvalith/cert.pem", "CERT");
    fs::create_symlink(in_place, home.path() / "link.pem");
    ::chmod(in_place.c_str(), 0604);
    WrittenFiles written;
    // The source is relative to ctx.cwd, while the destination is a host path placed under the
    // root.
    copy_identity_file(ctx, home.path() / "stage", "link.pem", "/etc/vector/corvalith/cert.pem", std::nullopt,
                       written);
    ASSERT_EQ(written.size(), 1u);
    EXPECT_EQ(written[0], in_place);
    // Files placed afresh in these tests get 0640, so a rewrite would show in the mode even though
    // the text is the same.
    EXPECT_EQ(mode_of(in_place), 0604u);  // not rewritten
    EXPECT_EQ(read("stage/etc/vector/corvalith/cert.pem"), "CERT");
    try {
        copy_identity_file(ctx, home.path() / "stage", "missing.pem", "/etc/vector/corvalith/cert.pem",
                           std::nullopt, written);
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "No such file or directory");
    }
}

TEST_F(EnrollFilesTest, VectorInstallsUnderARoot) {
    file("key.pem", "KEY");
    file("cert.pem", "CERT");
    // Three kinds of line: an unrelated setting, an indented VECTOR_CONFIG to be replaced, and an
    // exported one that has to stay. All end in CRLF.
    file("stage/etc/default/vector", "A=1\r\n  VECTOR_CONFIG=/old\r\nexport VECTOR_CONFIG=/x\r\n");
    ::chmod((home.path() / "stage/etc/default/vector").c_str(), 0604);
    EnrollArgs a = args(EnrollAgentKind::vector);
    a.cert = "cert.pem";
    a.key = "key.pem";
    const json reply = {{"bootstrap", "[api]\n"}, {"instance_id", "i-1"}};
    EXPECT_EQ(enroll_vector_files(ctx, a, ClientCert{"CERT", "KEY"}, AsRecord(reply), "h"), 0);

    const fs::path s = home.path() / "stage";
    // The order of the paths is part of the expected text: bootstrap, certificate, key,
    // environment file, drop-in. They are real paths under the stage, whereas the texts written
    // into the files name host paths.
    EXPECT_EQ(out, "enrolled h as i-1; wrote " + (s / "etc/vector/corvalith.toml").string() + ", " +
                       (s / "etc/vector/corvalith/cert.pem").string() + ", " +
                       (s / "etc/vector/corvalith/key.pem").string() + ", " +
                       (s / "etc/default/vector").string() + ", " +
                       (s / "etc/systemd/system/vector.service.d/corvalith.conf").string() +
                       "\nnext: systemctl daemon-reload && systemctl enable --now vector\n");
    EXPECT_EQ(read("stage/etc/vector/corvalith.toml"), "[api]\n");
    EXPECT_EQ(mode_of(s / "etc/vector/corvalith.toml"), 0640u);
    EXPECT_EQ(read("stage/etc/vector/corvalith/key.pem"), "KEY");
    EXPECT_EQ(mode_of(s / "etc/vector/corvalith/key.pem"), 0640u);
    // The operator's file keeps its other lines and its mode; the host path is named, not the stage.
    EXPECT_EQ(read("stage/etc/default/vector"),
              "A=1\nexport VECTOR_CONFIG=/x\nVECTOR_CONFIG=/etc/vector/corvalith.toml\n");
    EXPECT_EQ(mode_of(s / "etc/default/vector"), 0604u);
    // In systemd an empty assignment clears the inherited list, so the packaged unit's
    // ExecStartPre and ExecReload no longer run, and a start limit interval of 0 turns off start
    // rate limiting.
    EXPECT_EQ(read("stage/etc/systemd/system/vector.service.d/corvalith.conf"),
              "# Written by Corvalith enrollment (docs/agents/vector.md "
              "\u00a72).\n[Unit]\nStartLimitIntervalSec=0\n\n"
              "[Service]\nExecStartPre=\nExecReload=\nRestartSec=10s\nStartLimitInterval=0\n");

    // An empty environment file is created afresh through the private writer.
    fs::remove_all(s);
    file("stage/etc/default/vector", "");
    ::chmod((s / "etc/default/vector").c_str(), 0666);
    out.clear();
    // Neither arguments nor ClientCert give an identity this time, so the bootstrap, the
    // environment file and the drop-in are what is left to write.
    EXPECT_EQ(enroll_vector_files(ctx, args(EnrollAgentKind::vector), std::nullopt, AsRecord(reply), "h"), 0);
    EXPECT_EQ(read("stage/etc/default/vector"), "VECTOR_CONFIG=/etc/vector/corvalith.toml\n");
    // Unlike the file with content above, which kept its 0604, the empty one does not keep its
    // 0666.
    EXPECT_EQ(mode_of(s / "etc/default/vector"), 0640u);
}

TEST_F(EnrollFilesTest, VectorNeverReplacesAFileItCannotRead) {
    const json reply = {{"bootstrap", "b"}};
    // The byte 0xff cannot occur in valid UTF-8.
    const std::string bad_utf8 = "A=\xff\n";
    file("stage/etc/default/vector", bad_utf8);
    try {
        enroll_vector_files(ctx, args(EnrollAgentKind::vector), std::nullopt, AsRecord(reply), "h");
        FAIL();
    } catch (const Error& e) {
        EXPECT_EQ(e.full_text(), "reading " + (home.path() / "stage/etc/default/vector").string() +
                                     ": stream did not contain valid UTF-8");
    }
    // Merging means rewriting the whole file, so text that cannot be decoded has to stop the
    // set-up before this file is touched. Compared byte for byte.
    EXPECT_EQ(read("stage/etc/default/vector"), bad_utf8);
    // The drop-in belongs after the environment file, so a failure there must leave no systemd
    // directory.
    EXPECT_FALSE(fs::exists(home.path() / "stage/etc/systemd"));

    // A reply without a text bootstrap writes nothing.
    fs::remove_all(home.path() / "stage");
    try {
        // The bootstrap is present but is an object; a value that is not text counts as missing.
        enroll_vector_files(ctx, args(EnrollAgentKind::vector), std::nullopt,
                            AsRecord(json{{"bootstrap", json::object()}}), "h");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the enrollment response has no bootstrap");
    }
    // The stage was removed beforehand, so its absence shows that not even a directory was
    // created.
    EXPECT_FALSE(fs::exists(home.path() / "stage"));
}

TEST_F(EnrollFilesTest, LogstashMergesBothFilesAndCopiesTheCa) {
    file("ca.pem", "CA");
    // An older managed block sits at the top of the file, in front of the operator's own settings.
    file("stage/etc/logstash/logstash.yml",
         "# BEGIN corvalith\npath.config: old\n# END corvalith\npath.data: /d\npipeline.workers: 2\n");
    ::chmod((home.path() / "stage/etc/logstash/logstash.yml").c_str(), 0644);
    // With etc/sysconfig present the environment goes to etc/sysconfig/logstash; the refusal cases
    // below have etc/default instead and use /etc/default/logstash.
    fs::create_directories(home.path() / "stage/etc/sysconfig");
    file("stage/etc/sysconfig/logstash", "JAVA_HOME=/j\nexport RUBYOPT=x\n");
    EnrollArgs a = args(EnrollAgentKind::logstash);
    a.ca_cert = "ca.pem";
    a.cert = "only-cert.pem";  // without --key: no identity copy, no error
    // Both texts arrive with their marker lines included, so the merge can insert them as they
    // are.
    const json reply = {{"environment", "# BEGIN corvalith\nCORVALITH_CONFIG_URL=u\n# END corvalith\n"},
                        {"settings_block", "# BEGIN corvalith\npath.config: new\n# END corvalith\n"},
                        {"instance_id", "i-3"},
                        {"pending_approval", true}};
    EXPECT_EQ(enroll_logstash_files(ctx, a, std::nullopt, AsRecord(reply), "h"), 0);
    const fs::path s = home.path() / "stage";
    // The printed next step names the CA by its host path, /etc/logstash/corvalith/ca.pem,
    // although the copy was written under the stage.
    EXPECT_EQ(out,
              "enrolled h as i-3 (pending approval); wrote " + (s / "etc/logstash/logstash.yml").string() +
                  ", " + (s / "etc/sysconfig/logstash").string() + ", " +
                  (s / "etc/logstash/corvalith/ca.pem").string() +
                  "\nnext: systemctl restart logstash (its pipelines.yml is no longer used); the heartbeat "
                  "trusts the CA once heartbeat.caFile = \"/etc/logstash/corvalith/ca.pem\" is set in "
                  "settings/logstash.toml\n");
    // The old block is cut out where it stood and the new one goes to the end after a blank line.
    // Left in place, the old path.config would be set twice.
    EXPECT_EQ(read("stage/etc/logstash/logstash.yml"),
              "path.data: /d\npipeline.workers: 2\n\n# BEGIN corvalith\npath.config: new\n# END corvalith\n");
    EXPECT_EQ(mode_of(s / "etc/logstash/logstash.yml"), 0644u);
    // The exported RUBYOPT line is dropped and JAVA_HOME stays. Here the block follows without a
    // blank line.
    EXPECT_EQ(read("stage/etc/sysconfig/logstash"),
              "JAVA_HOME=/j\n# BEGIN corvalith\nCORVALITH_CONFIG_URL=u\n# END corvalith\n");
    // 0640 gives other users no access, whereas logstash.yml above keeps the 0644 it had.
    EXPECT_EQ(mode_of(s / "etc/sysconfig/logstash"), 0640u);
    EXPECT_EQ(read("stage/etc/logstash/corvalith/ca.pem"), "CA");
    EXPECT_FALSE(fs::exists(s / "etc/logstash/corvalith/cert.pem"));
}

TEST_F(EnrollFilesTest, LogstashRefusalsWriteNothing) {
    const json reply = {{"environment", "E\n"}, {"settings_block", "S\n"}};
    struct Case {
        std::string yml;   // empty: no logstash.yml
        std::string env;   // /etc/default/logstash
        std::string want;  // after the root path
    };
    // Lines are counted from 1. In both damaged files one ordinary line precedes the BEGIN marker,
    // so the same message fits both.
    const std::string damaged =
        "the \"# BEGIN corvalith\" block on line 2 has no \"# END corvalith\" line; end it or "
        "remove it";
    const Case cases[] = {
        {"", "", "/etc/logstash/logstash.yml: No such file or directory; is Logstash installed?"},
        {"path.config: /x\n", "",
         "/etc/logstash/logstash.yml: path.config is set in logstash.yml; remove it, "
         "Corvalith sets it"},
        {"a: 1\n# BEGIN corvalith\n", "", "/etc/logstash/logstash.yml: " + damaged},
        // The environment merge is computed before logstash.yml is written.
        {"a: 1\n", "X=1\n# BEGIN corvalith\nY=2\n", "/etc/default/logstash: " + damaged},
    };
    for (const Case& c : cases) {
        // Each case starts without a stage, so a file left by the previous case cannot hide a
        // missing one; the first case depends on logstash.yml being absent.
        fs::remove_all(home.path() / "stage");
        if (!c.yml.empty()) file("stage/etc/logstash/logstash.yml", c.yml);
        if (!c.env.empty()) file("stage/etc/default/logstash", c.env);
        try {
            enroll_logstash_files(ctx, args(EnrollAgentKind::logstash), std::nullopt, AsRecord(reply), "h");
            // ADD_FAILURE carries on with the next case, where FAIL would return from the whole
            // test.
            ADD_FAILURE() << c.want;
        } catch (const Error& e) {
            // The full text is the resolved root followed directly by the host path, which is why
            // each want starts with a slash.
            EXPECT_EQ(e.full_text(), (home.path() / "stage").string() + c.want);
        }
        if (!c.yml.empty()) {
            // For the last case this is the proof of the order: logstash.yml itself is fine there,
            // so it would have been changed if it were written before the environment merge
            // failed.
            EXPECT_EQ(read("stage/etc/logstash/logstash.yml"), c.yml);
        }
        if (!c.env.empty()) {
            EXPECT_EQ(read("stage/etc/default/logstash"), c.env);
        }
    }
    // A reply missing either block fails before anything, also with --out.
    EnrollArgs with_out = args(EnrollAgentKind::logstash);
    // The reply is checked before the output path is used, so this file must not appear.
    with_out.out = "env";
    try {
        enroll_logstash_files(ctx, with_out, std::nullopt, AsRecord(json{{"environment", "E"}}), "h");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(e.what(), "the enrollment response has no settings_block");
    }
    EXPECT_FALSE(fs::exists(home.path() / "env"));
}

// The Windows form of the Alloy set-up, through a platform with "C:/" under the temporary home and a
// `reg` that records its arguments.
class AlloyServiceTest : public EnrollFilesTest {
  protected:
    // Written by the fake `reg`. If the file does not exist, the program was never started.
    fs::path recorded;

    void SetUp() override {
        // Has to come first, since it sets the cwd and output that the rest builds on.
        EnrollFilesTest::SetUp();
        recorded = home.path() / "reg-args";
        // The script writes its arguments one per line to the file named by REG_ARGS and exits
        // with REG_STATUS.
        const fs::path reg =
            file("bin/reg", "#!/bin/sh\nprintf '%s\\n' \"$@\" > \"$REG_ARGS\"\nexit \"$REG_STATUS\"\n");
        // The script needs its execute bit before it can be started.
        fs::permissions(reg, fs::perms::owner_all);
        ctx.platform.os = "windows";
        // substr(3) drops "C:/", so C:/ProgramData/x becomes <home>/C/ProgramData/x. The check
        // before it catches paths of any other form.
        ctx.platform.windows_path = [this](std::string_view fixed) {
            EXPECT_TRUE(fixed.starts_with("C:/")) << fixed;
            return home.path() / "C" / fixed.substr(3);
        };
        // The command must ask for "reg" by that name. Only the first argument is then swapped for
        // the script's path, and the real run_program starts it, so argument passing and exit
        // status are exercised for real.
        ctx.platform.run_program = [reg](std::span<const std::string> args, ProgramOutput output) {
            std::vector<std::string> with_fake(args.begin(), args.end());
            EXPECT_EQ(with_fake.at(0), "reg");
            with_fake[0] = reg.string();
            return run_program(with_fake, output);
        };
    }

    // The variable belongs to the whole process and is not reset afterwards, so a test that starts
    // `reg` sets its own status first.
    void status(int code) { ::setenv("REG_STATUS", std::to_string(code).c_str(), 1); }
};

TEST_F(AlloyServiceTest, WritesTheBootstrapAndSetsTheServiceArguments) {
    ::setenv("REG_ARGS", recorded.c_str(), 1);
    status(0);
    struct Case {
        json flags;
        std::string data;
    };
    // "\\0" is two characters, a backslash and a zero: the separator `reg add` uses between the
    // strings of a REG_MULTI_SZ value.
    const std::string base =
        "run\\0C:/ProgramData/Corvalith/alloy/corvalith.alloy\\0--storage.path=C:/ProgramData/Corvalith/"
        "alloy/data";
    // Flags count only as an array of texts. A single text, null, or an array with one number in
    // it gives the base arguments; in the mixed array the valid "--a" is dropped as well.
    const Case cases[] = {
        {json::array({"--stability.level=public-preview", "--server.http.listen-addr=127.0.0.1:12345"}),
         base + "\\0--stability.level=public-preview\\0--server.http.listen-addr=127.0.0.1:12345"},
        {"--one", base},
        {json::array({"--a", 1}), base},
        {nullptr, base},
    };
    for (const Case& c : cases) {
        out.clear();
        const json reply = {{"bootstrap", "remotecfg {}\n"}, {"flags", c.flags}, {"instance_id", "i-4"}};
        EXPECT_EQ(enroll_alloy_files(ctx, args(EnrollAgentKind::alloy), AsRecord(reply), "h"), 0);
        // One line per argument also shows that the joined data reaches `reg` as a single
        // argument. /f makes `reg` overwrite an existing value without asking.
        EXPECT_EQ(read_whole_file(recorded),
                  "add\nHKLM\\Software\\GrafanaLabs\\Alloy\n/v\nArguments\n/t\n"
                  "REG_MULTI_SZ\n/d\n" +
                      c.data + "\n/f\n");
        // The summary names the Windows path, not the mapped one under the temporary home.
        EXPECT_EQ(out,
                  "enrolled h as i-4; wrote C:/ProgramData/Corvalith/alloy/corvalith.alloy\nnext: "
                  "Restart-Service Alloy\n");
    }
    const fs::path bootstrap = home.path() / "C/ProgramData/Corvalith/alloy/corvalith.alloy";
    EXPECT_EQ(read_whole_file(bootstrap), "remotecfg {}\n");
    EXPECT_EQ(mode_of(bootstrap), 0640u);
    EXPECT_FALSE(fs::exists(home.path() / "stage"));  // never under --root
}

TEST_F(AlloyServiceTest, RefusalsAndFailures) {
    ::setenv("REG_ARGS", recorded.c_str(), 1);
    // A flag that `reg` would split is refused before anything is written.
    for (const std::string& flag : {std::string("--a\\0--b"), std::string("--a\0b", 5)}) {
        // The first flag holds a backslash and a zero, the second a real NUL. The length 5 keeps
        // that NUL, since a string built from the bare literal would end at "--a".
        try {
            enroll_alloy_files(ctx, args(EnrollAgentKind::alloy),
                               AsRecord(json{{"bootstrap", "b"}, {"flags", {flag}}}), "h");
            ADD_FAILURE();
        } catch (const Error& e) {
            // Both flags show a backslash after --a, the first its own and the second from the
            // escaped NUL, so the shared start and end of the message are compared.
            EXPECT_TRUE(std::string_view(e.what()).starts_with("the enrollment response's flag \"--a\\"))
                << e.what();
            EXPECT_TRUE(std::string_view(e.what()).ends_with(" holds \"\\0\" or a NUL character"))
                << e.what();
        }
    }
    EXPECT_FALSE(fs::exists(home.path() / "C"));
    EXPECT_FALSE(fs::exists(recorded));

    status(5);
    try {
        enroll_alloy_files(ctx, args(EnrollAgentKind::alloy), AsRecord(json{{"bootstrap", "b"}}), "h");
        FAIL();
    } catch (const Error& e) {
        EXPECT_STREQ(
            e.what(),
            "could not set HKLM\\Software\\GrafanaLabs\\Alloy Arguments (run as administrator, with Alloy "
            "installed)");
    }
    // The bootstrap is written before `reg` runs and stays in place when `reg` fails; the success
    // line is not printed.
    EXPECT_EQ(read_whole_file(home.path() / "C/ProgramData/Corvalith/alloy/corvalith.alloy"), "b");
    EXPECT_TRUE(out.empty());
}

TEST(EnrollFiles, VectorConfigEnvironmentLine) {
    // The same line ends the environment file in the Vector tests above. It names the host path,
    // without any root.
    EXPECT_EQ(vector_config_env_line(), "VECTOR_CONFIG=/etc/vector/corvalith.toml\n");
}

}  // namespace
}  // namespace cv::commands
