// Target over the readers of files an agent enrolment finds on a host: logstash.yml and the service
// environment files with their managed blocks, and the kept files whose agent token `--reuse` reads.
#include <optional>
#include <string>

#include "cv-commands/cmds/enroll/text.hpp"
#include "cv-core/error.hpp"
#include "cv-core/token.hpp"
#include "cv-lscl/agent_setup.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

constexpr std::string_view kBlock = "# BEGIN corvalith\nX=1\n# END corvalith\n";

// No line of a merged text opens a managed block of the old text.
bool has_begin_marker(std::string_view text) {
    return text.starts_with("# BEGIN corvalith") ||
           text.find("\n# BEGIN corvalith") != std::string_view::npos;
}

// The rewritten text, or nothing when the rewriter refused the text.
template <class F>
std::optional<std::string> refused_as_nothing(F&& rewrite) {
    try {
        return rewrite();
    } catch (const Error&) {
        return std::nullopt;
    }
}

}  // namespace

void agent_setup(Input data) {
    const std::string_view text = as_text(data);
    // A CR ends a line only before an LF, so a last line's CR is kept once, then dropped: the
    // rewriters are stable from their first output on only for texts without one.
    const bool no_cr = text.find('\r') == std::string_view::npos;

    const auto env = refused_as_nothing([&] { return lscl::replace_managed_env_block(text, kBlock); });
    if (env) {
        require(env->ends_with(kBlock), "the environment block is not last");
        require(!has_begin_marker(std::string_view(*env).substr(0, env->size() - kBlock.size())),
                "a managed block survived");
        // Merging again drops the block it added and adds it once more.
        require(!no_cr || lscl::replace_managed_env_block(*env, kBlock) == env,
                "the environment merge is not stable");
    }
    const auto yml = refused_as_nothing([&] { return lscl::check_logstash_yml(text, kBlock); });
    require(!yml || env, "an unterminated block was merged");
    if (yml) {
        require(yml->ends_with(kBlock), "the settings block is not last");
        require(!has_begin_marker(std::string_view(*yml).substr(0, yml->size() - kBlock.size())),
                "a managed block survived");
        require(!no_cr || lscl::check_logstash_yml(*yml, kBlock) == yml, "the settings merge is not stable");
    }

    if (const auto url = lscl::config_url_from_env_file(text)) {
        if (const auto token = lscl::token_from_pipeline_url(*url)) {
            require(token->starts_with(core::kTokenPrefix), "a token without the prefix");
        }
    }
    if (const auto token = commands::existing_telegraf_token(text))
        require(!token->empty(), "an empty token");
    (void)commands::vector_bootstrap_token(text);
    const std::string vector_env = commands::strip_vector_config_lines(text);
    require(!no_cr || commands::strip_vector_config_lines(vector_env) == vector_env,
            "the Vector filter is not stable");
    (void)commands::env_text_value(text, "TELEGRAF_CONTROLLER_TOKEN");
}

}  // namespace cv::fuzz
