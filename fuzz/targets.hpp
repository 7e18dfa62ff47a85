// The fuzz targets: one per parser of outside input. Each takes one input and returns normally
// when the code under test behaved (a clean error is behaving); a broken invariant ends the
// process through `require`, the way a crash would.
//
// The same functions serve two drivers: libfuzzer_main.cpp (clang, sanitizers, one target per
// binary, built by scripts/fuzz.sh) and replay_main.cpp (any compiler, every target, the seed
// corpora and past findings replayed as ordinary tests).
#pragma once

#include <cstdint>
#include <span>
#include <string_view>

namespace cv::fuzz {

using Input = std::span<const std::uint8_t>;

#define CV_FUZZ_TARGETS(X)  \
    X(spec_check)           \
    X(canonical_roundtrip)  \
    X(toml_differential)    \
    X(promql)               \
    X(selector)             \
    X(glob)                 \
    X(cron)                 \
    X(duration)             \
    X(diagnostics)          \
    X(strict_json)          \
    X(wasm_compile)         \
    X(cwasm_run)            \
    X(js_module)            \
    X(script_tokens)        \
    X(chrome_import)        \
    X(alloy_syntax)         \
    X(alloy_import)         \
    X(lscl)                 \
    X(yaml)                 \
    X(beats_convert)        \
    X(telegraf_convert)     \
    X(hiera_pattern)        \
    X(mib)                  \
    X(viewport)             \
    X(evidence_name)        \
    X(agent_setup)          \
    X(plugin_inputs)        \
    X(catalog_versions)     \
    X(unpack_snapshot)      \
    X(bundle_file_name)     \
    X(agent_url_for_server) \
    X(is_uuid_text)         \
    X(command_replies)      \
    X(cli_values)           \
    X(user_json_files)      \
    X(base_info)            \
    X(lock_holder)          \
    X(journal)              \
    X(run_folders_away)     \
    X(stat_cache)           \
    X(env_values)           \
    X(timestamps)           \
    X(import_vector)        \
    X(import_alloy)         \
    X(import_logstash)      \
    X(import_telegraf)      \
    X(import_hiera)         \
    X(import_filebeat)      \
    X(import_winlogbeat)    \
    X(key_path)             \
    X(command_line)         \
    X(short_timestamp)      \
    X(terminal_text)        \
    X(listing_pages)        \
    X(reply_record)         \
    X(sliced_reply)

#define CV_FUZZ_DECLARE(name) void name(Input data);
CV_FUZZ_TARGETS(CV_FUZZ_DECLARE)
#undef CV_FUZZ_DECLARE

inline std::string_view as_text(Input data) {
    return {reinterpret_cast<const char*>(data.data()), data.size()};
}

// Ends the process with `what` when `ok` is false: the fuzzer records the input.
void require(bool ok, std::string_view what, std::string_view detail = {});

}  // namespace cv::fuzz
