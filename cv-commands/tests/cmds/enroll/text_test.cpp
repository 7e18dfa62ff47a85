// The texts of agent enrolment: the Telegraf property list and environment file, the own agent's
// file, the Vector line filter, and the readers of kept files.
#include "cv-commands/cmds/enroll/text.hpp"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "testing/reply_record.hpp"

namespace cv::commands {
namespace {

using nlohmann::json;
using testing::AsRecord;

// Calls the functions that build and read enrolment texts and compares their results, without
// touching any file. Writer and reader are tied together in one place: the property list built
// from a reply is handed to existing_telegraf_token, which must return the original token. Reply
// fields that are missing or of the wrong type lead to empty text or a default, not to an error.
TEST(EnrollText, PlistChoice) {
    struct Case {
        std::optional<EnvFormat> format;
        std::optional<std::string> out;
        bool plist;
    };
    // An explicit format beats the file name. Without one, the extension of the last path part
    // decides, in any letter case: "plist" has no dot, ".plist" is a bare dotfile and
    // "dir.plist/agent" has its dot in the directory, so none of them counts.
    const Case cases[] = {
        {std::nullopt, std::nullopt, false},       {std::nullopt, "agent.PLIST", true},
        {std::nullopt, "dir.d/agent.Plist", true}, {std::nullopt, "plist", false},
        {std::nullopt, ".plist", false},           {std::nullopt, "dir.plist/agent", false},
        {EnvFormat::env, "agent.plist", false},    {EnvFormat::plist, std::nullopt, true},
        {EnvFormat::plist, "agent.env", true},
    };
    for (const Case& c : cases)
        EXPECT_EQ(enroll_wants_plist(c.format, c.out), c.plist) << c.out.value_or("-");
    EXPECT_EQ(default_telegraf_bin("macos", "aarch64"), "/opt/homebrew/bin/telegraf");
    EXPECT_EQ(default_telegraf_bin("macos", "x86_64"), "/usr/local/bin/telegraf");
    // Anything that is not macOS on aarch64 gets the /usr/local path, Windows included.
    EXPECT_EQ(default_telegraf_bin("windows", "x86_64"), "/usr/local/bin/telegraf");
}

TEST(EnrollText, EnvTextValueReadsTheFirstLineOnly) {
    // The first line that starts with exactly "K=" decides. A blank value there gives nothing, and
    // the later "K=two" is not tried. " K=", "K =" and "KEY=" do not match, and spaces, tabs and
    // CR around the value are trimmed.
    const std::pair<std::string_view, std::optional<std::string_view>> cases[] = {
        {"K=one\nK=two\n", "one"}, {"K=  \nK=two\n", std::nullopt},
        {" K=x\n", std::nullopt},  {"KEY=x\nK = y\nK=\t z \r\n", "z"},
        {"", std::nullopt},
    };
    for (const auto& [text, want] : cases) EXPECT_EQ(env_text_value(text, "K"), want) << text;
    // The ampersand must not be escaped after the others, or "&lt;" would turn into "&amp;lt;".
    // Text outside ASCII passes unchanged.
    EXPECT_EQ(xml_escape("a&b<c>d\"e'f\u00e9"), "a&amp;b&lt;c&gt;d&quot;e&apos;f\u00e9");
}

TEST(EnrollText, TelegrafPropertyList) {
    // Sets the sources against each other. The empty token gives way to the one in env, while
    // instance_id "i-1" beats env's "other". The number 5 is no text, so the interval becomes the
    // default 1m. The TLS paths are taken from env, so the top-level tls_cert must not show up.
    const json reply = {{"token", ""},
                        {"instance_id", "i-1"},
                        {"watch_interval", 5},
                        {"tls_cert", "/not/this"},
                        {"env",
                         "TELEGRAF_CONTROLLER_TOKEN=crv_<t>&'\nCORVALITH_INSTANCE_ID=other\n"
                         "CORVALITH_TLS_KEY=/k.pem\n"}};
    // Both trailing slashes have to go before /agent/v1 is appended, and the "&" in the program
    // path has to be escaped.
    const std::string plist =
        telegraf_launchd_plist(AsRecord(reply), "https://l:8444//", "/opt/t&t/telegraf");
    EXPECT_EQ(plist,
              "<?xml version=\"1.0\" encoding=\"UTF-8\"?>\n"
              "<!DOCTYPE plist PUBLIC \"-//Apple//DTD PLIST 1.0//EN\" "
              "\"http://www.apple.com/DTDs/PropertyList-1.0.dtd\">\n"
              "<plist version=\"1.0\">\n"
              "<dict>\n"
              "  <key>Label</key>\n"
              "  <string>com.corvalith.telegraf</string>\n"
              "  <key>ProgramArguments</key>\n"
              "  <array>\n"
              "    <string>/opt/t&amp;t/telegraf</string>\n"
              "    <string>--config</string>\n"
              "    <string>https://l:8444/agent/v1/telegraf/config</string>\n"
              "    <string>--config-url-watch-interval</string>\n"
              "    <string>1m</string>\n"
              "    <string>--config-url-retry-attempts</string>\n"
              "    <string>-1</string>\n"
              "  </array>\n"
              "  <key>EnvironmentVariables</key>\n"
              "  <dict>\n"
              "    <key>TELEGRAF_CONTROLLER_TOKEN</key>\n"
              "    <string>crv_&lt;t&gt;&amp;&apos;</string>\n"
              "    <key>CORVALITH_INSTANCE_ID</key>\n"
              "    <string>i-1</string>\n"
              "    <key>CORVALITH_TLS_KEY</key>\n"
              "    <string>/k.pem</string>\n"
              "  </dict>\n"
              "  <key>RunAtLoad</key>\n"
              "  <true/>\n"
              "  <key>KeepAlive</key>\n"
              "  <true/>\n"
              "  <key>ThrottleInterval</key>\n"
              "  <integer>10</integer>\n"
              "  <key>StandardOutPath</key>\n"
              "  <string>/Library/Logs/corvalith-telegraf.log</string>\n"
              "  <key>StandardErrorPath</key>\n"
              "  <string>/Library/Logs/corvalith-telegraf.log</string>\n"
              "</dict>\n"
              "</plist>\n");
    // The reader finds the token again, entities undone.
    EXPECT_EQ(existing_telegraf_token(plist), "crv_<t>&'");

    // A text interval is used as given. Without a token its key stays with an empty string,
    // whereas the TLS entries are left out altogether.
    const std::string bare = telegraf_launchd_plist(AsRecord(json{{"watch_interval", "30s"}}), "u", "t");
    EXPECT_NE(bare.find("    <string>30s</string>\n"), std::string::npos);
    EXPECT_NE(bare.find("    <key>TELEGRAF_CONTROLLER_TOKEN</key>\n    <string></string>\n"),
              std::string::npos);
    EXPECT_EQ(bare.find("TLS"), std::string::npos);
}

TEST(EnrollText, KeptTokenReaders) {
    // The second text has an empty environment line, so the reader goes on to the property list.
    // There "&amp;lt;" is undone once, to "&lt;" and not to "<". The string element must come
    // right after the key, with nothing but white space between, and must be closed; an integer in
    // between or a blank string gives no token.
    const std::pair<std::string_view, std::optional<std::string>> telegraf[] = {
        {"CORVALITH_INSTANCE_ID=i\nTELEGRAF_CONTROLLER_TOKEN= crv_a \r\n", "crv_a"},
        {"TELEGRAF_CONTROLLER_TOKEN=\n<key>TELEGRAF_CONTROLLER_TOKEN</key>\n\t <string> crv_&amp;lt; "
         "</string>",
         "crv_&lt;"},
        {"<key>TELEGRAF_CONTROLLER_TOKEN</key><integer>1</integer><string>x</string>", std::nullopt},
        {"<key>TELEGRAF_CONTROLLER_TOKEN</key><string>  </string>", std::nullopt},
        {"<key>TELEGRAF_CONTROLLER_TOKEN</key><string>x", std::nullopt},
        {" TELEGRAF_CONTROLLER_TOKEN=x\n", std::nullopt},
    };
    for (const auto& [text, want] : telegraf) EXPECT_EQ(existing_telegraf_token(text), want) << text;

    // Closing quotes are stripped from the end however many there are, so abc"" gives abc. A line
    // with nothing between "Bearer " and the quote gives an empty token, which is not the same as
    // none. The match is case-sensitive but allows indentation.
    const std::pair<std::string_view, std::optional<std::string_view>> vector[] = {
        {"[sources.x]\n  Authorization = \"Bearer abc\"\"\r\n", "abc"},
        {"Authorization = \"Bearer \n", std::nullopt},  // the trimmed line no longer holds the prefix
        {"Authorization = \"Bearer \"\n", ""},
        {"authorization = \"Bearer abc\"\n", std::nullopt},
        {"x = 1\n", std::nullopt},
    };
    for (const auto& [text, want] : vector) EXPECT_EQ(vector_bootstrap_token(text), want) << text;
}

TEST(EnrollText, EnvironmentFiles) {
    // An env text that is present wins even when it is empty, so the reply's token is not used.
    EXPECT_EQ(enroll_env_file_text(std::string(), AsRecord(json{{"token", "t"}})), "");
    // Without an env text the file is built from the reply; the token 3 is a number and not text,
    // so its line stays empty.
    EXPECT_EQ(enroll_env_file_text(std::nullopt, AsRecord(json{{"instance_id", "i-1"}, {"token", 3}})),
              "TELEGRAF_CONTROLLER_TOKEN=\nCORVALITH_INSTANCE_ID=i-1\n");
    // The server URL is written as given, with its final slash, unlike in the property list.
    EXPECT_EQ(agent_env_file_text(AsRecord(json{{"instance_id", "i-2"}}), "https://l:8444/"),
              "CORVALITH_SERVER_URL=https://l:8444/\nCORVALITH_AGENT_TOKEN=\nCORVALITH_INSTANCE_ID=i-2\n");
    // A reply that is an array instead of an object acts like one without fields.
    EXPECT_EQ(agent_env_file_text(AsRecord(json::array()), "u"),
              "CORVALITH_SERVER_URL=u\nCORVALITH_AGENT_TOKEN=\nCORVALITH_INSTANCE_ID=\n");

    // Indentation does not protect a VECTOR_CONFIG line, but "export" in front does. CRLF becomes
    // LF, and the last line gains the newline it lacked, so another line can be appended directly.
    EXPECT_EQ(strip_vector_config_lines("A=1\r\n  VECTOR_CONFIG=/old\r\nexport VECTOR_CONFIG=/x\r\nB=2"),
              "A=1\nexport VECTOR_CONFIG=/x\nB=2\n");
    // When nothing remains the result is empty, not a lone newline.
    EXPECT_EQ(strip_vector_config_lines("VECTOR_CONFIG=a\n"), "");

    EXPECT_EQ(enrolled_line("h", AsRecord(json{{"instance_id", "i"}, {"pending_approval", true}}), "f",
                            CellForm::bytes),
              "enrolled h as i (pending approval); wrote f");
    // The text "true" is not the boolean, so there is no pending note, and the missing instance_id
    // leaves a gap before the semicolon.
    EXPECT_EQ(enrolled_line("h", AsRecord(json{{"pending_approval", "true"}}), "f", CellForm::bytes),
              "enrolled h as ; wrote f");
}

}  // namespace
}  // namespace cv::commands
