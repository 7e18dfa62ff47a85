// The Logstash set-up helpers: managed blocks in logstash.yml and the environment file, the owned
// settings, and the token read back from a configuration URL.
#include "cv-lscl/agent_setup.hpp"

#include <gtest/gtest.h>

#include <optional>
#include <string>

#include "testing/error_text.hpp"

namespace cv::lscl {
namespace {

constexpr std::string_view kBlock = "# BEGIN corvalith\npath.config: x\n# END corvalith\n";

TEST(LogstashYml, MergesAroundTheManagedBlock) {
    struct Case {
        std::string_view yml;
        std::string want;
    };
    const std::string block(kBlock);
    const Case cases[] = {
        {"", block},
        {"a", "a\n\n" + block},  // one character always gets its own LF and an empty line
        {"path.data: /d\r\npipeline.workers: 2", "path.data: /d\npipeline.workers: 2\n\n" + block},
        {"path.data: /d\n\n", "path.data: /d\n\n" + block},
        // An old block is replaced, the operator's lines stay in order.
        {"# BEGIN corvalith\nconfig.reload.automatic: true\n# END corvalith\npath.data: /d\n",
         "path.data: /d\n\n" + block},
        // Nested, commented and quoted-but-other keys are the operator's business.
        {"pipeline:\n  path.config: x\n# path.config: y\nx: 1 # config: z\n\"path.data\": 1\n",
         "pipeline:\n  path.config: x\n# path.config: y\nx: 1 # config: z\n\"path.data\": 1\n\n" + block},
        // A marker must start the line; an end marker outside a block is an ordinary line.
        {" # BEGIN corvalith\n# END corvalith\n", " # BEGIN corvalith\n# END corvalith\n\n" + block},
    };
    for (const Case& c : cases) {
        EXPECT_EQ(check_logstash_yml(c.yml, kBlock), c.want) << c.yml;
    }
}

TEST(LogstashYml, RefusesWhatTheProductOwns) {
    const std::string nested =
        "logstash.yml has a nested {}: map; write its settings flat ({}.\u2026) so Corvalith can own "
        "path.config, config.string, config.reload.automatic, config.reload.interval, config.support_escapes";
    auto nested_for = [&](std::string_view key) {
        std::string text = nested;
        text.replace(text.find("{}"), 2, key);
        text.replace(text.find("{}"), 2, key);
        return text;
    };
    const std::pair<std::string_view, std::string> cases[] = {
        {"path.config: /etc/logstash/conf.d\n",
         "path.config is set in logstash.yml; remove it, Corvalith sets it"},
        {"\"config.reload.automatic\": true\n",
         "config.reload.automatic is set in logstash.yml; remove it, Corvalith sets it"},
        {"'config.support_escapes' : true # on\n",
         "config.support_escapes is set in logstash.yml; remove it, Corvalith sets it"},
        {"path:\n  data: /d\n", nested_for("path")},
        {"config: {}\npath.config: x\n", nested_for("config")},  // the first refusal only
        {"a: 1\n# BEGIN corvalith\nx: 1\n",
         "the \"# BEGIN corvalith\" block on line 2 has no \"# END corvalith\" "
         "line; end it or remove it"},
    };
    for (const auto& [yml, want] : cases) {
        EXPECT_EQ(cv::testing::error_text([&, &yml = yml] { check_logstash_yml(yml, kBlock); }), want) << yml;
    }
}

TEST(LogstashEnv, DropsTheManagedVariablesAndBlock) {
    const std::string block = "# BEGIN corvalith\nCORVALITH_CONFIG_URL=u\n# END corvalith\n";
    const std::pair<std::string_view, std::string> cases[] = {
        {"", block},
        {"JAVA_HOME=/j\r\nexport SSL_CERT_FILE=/c\r\nRUBYOPT=-W0\r\n# BEGIN corvalith\r\nX=1\r\n# END "
         "corvalith\r\n",
         "JAVA_HOME=/j\n" + block},
        {"  export export CORVALITH_CONFIG_URL=old\nLS_JAVA_OPTS=-Xmx1g", "LS_JAVA_OPTS=-Xmx1g\n" + block},
        // Near misses stay: a blank before "=", a comment, another spelling of export.
        {"RUBYOPT =x\n#RUBYOPT=x\nExport RUBYOPT=x\nexport  RUBYOPT=x\nRUBYOPTS=x\n",
         "RUBYOPT =x\n#RUBYOPT=x\nExport RUBYOPT=x\nexport  RUBYOPT=x\nRUBYOPTS=x\n" + block},
    };
    for (const auto& [env, want] : cases) {
        EXPECT_EQ(replace_managed_env_block(env, block), want) << env;
    }
    // A damaged block is refused rather than taking the operator's lines after it.
    EXPECT_EQ(
        cv::testing::error_text(
            [&] { replace_managed_env_block("# BEGIN corvalith\nJAVA_HOME=/j\n", block); }),
        "the \"# BEGIN corvalith\" block on line 1 has no \"# END corvalith\" line; end it or remove it");
    // A begin marker inside a block is part of it; markers match by their start.
    EXPECT_EQ(replace_managed_env_block("a\n# BEGIN corvalith\n# BEGIN corvalith\n# END corvalith\nb\n# "
                                        "BEGIN corvalith x\n# END corvalith y\n",
                                        block),
              "a\nb\n" + block);
}

TEST(LogstashReuse, ConfigUrlAndToken) {
    const std::pair<std::string_view, std::optional<std::string_view>> urls[] = {
        {"  CORVALITH_CONFIG_URL=https://l:8444/agent/v1/logstash/crv_abc/pipeline.conf  \r\n",
         "https://l:8444/agent/v1/logstash/crv_abc/pipeline.conf"},
        {"A=1\nCORVALITH_CONFIG_URL=\nCORVALITH_CONFIG_URL=second\n", ""},
        {"export CORVALITH_CONFIG_URL=x\n", std::nullopt},
        {"CORVALITH_CONFIG_URL =x\n", std::nullopt},
    };
    for (const auto& [text, want] : urls) EXPECT_EQ(config_url_from_env_file(text), want) << text;

    const std::pair<std::string_view, std::optional<std::string_view>> tokens[] = {
        {"https://l/agent/v1/logstash/crv_abc/pipeline.conf", "crv_abc"},
        {"crv_/pipeline.conf", "crv_"},
        {"https://l/agent/v1/logstash/abc/pipeline.conf", std::nullopt},
        {"https://l/cr/pipeline.conf", std::nullopt},
        {"https://l/crv_abc/pipeline.conf?x=1", std::nullopt},
        {"https://l/crv_abc/pipeline.confx", std::nullopt},
    };
    for (const auto& [url, want] : tokens) EXPECT_EQ(token_from_pipeline_url(url), want) << url;
}

}  // namespace
}  // namespace cv::lscl
