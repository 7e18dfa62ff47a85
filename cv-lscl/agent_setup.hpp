// Text helpers of the Logstash agent set-up: the blocks the product manages in logstash.yml and in
// the service's environment file, and the reading back of an earlier enrolment's agent token.
//
// Lines: a text splits at LF; a CR right before the LF is not part of the line; a last line without
// LF counts; nothing follows a final LF. Every line a rewriter keeps is written back followed by LF.
// A managed block runs from a line beginning "# BEGIN corvalith" through the next line beginning
// "# END corvalith" (case-sensitive prefixes of the line as it stands).
#pragma once

#include <optional>
#include <string>
#include <string_view>

namespace cv::lscl {

// The managed blocks of a text run from a line starting "# BEGIN corvalith" to the next line starting
// "# END corvalith". A begin marker with no end marker after it is refused (an Error) with `the "#
// BEGIN corvalith" block on line {} has no "# END corvalith" line; end it or remove it`, rather than
// taking every line after it.

// The new logstash.yml: the old text less its managed block, set off by an empty line, then
// `block`. Refused (an Error with the reason) when a first-column key outside the block is one of the
// settings the product owns, or opens a nested `path` or `config` map, or when a block is unterminated.
std::string check_logstash_yml(std::string_view yml, std::string_view block);

// Whether an environment-file line stays: false for an assignment of CORVALITH_CONFIG_URL, RUBYOPT
// or SSL_CERT_FILE after leading white space and any number of "export " prefixes.
bool service_env_exports(std::string_view line);

// The new environment file: the old text less its managed block and the lines that assign the
// managed variables, then `block`. Refused only for an unterminated block.
std::string replace_managed_env_block(std::string_view env, std::string_view block);

// The value of the first trimmed line "CORVALITH_CONFIG_URL=..." (possibly empty), or nothing.
std::optional<std::string_view> config_url_from_env_file(std::string_view text);

// The agent token in a configuration URL ".../{token}/pipeline.conf", when that segment carries the
// token prefix; nothing otherwise.
std::optional<std::string_view> token_from_pipeline_url(std::string_view url);

}  // namespace cv::lscl
