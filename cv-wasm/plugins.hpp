// The two plug-ins run in the sandbox: the Vector Remap Language module and the Telegraf parsers
// module. Their requests, replies, runs and printed forms.
#pragma once

#include <cstdint>
#include <map>
#include <nlohmann/json.hpp>
#include <optional>
#include <span>
#include <string>
#include <vector>

#include "cv-wasm/sandbox.hpp"

namespace cv::wasm {

// ---- VRL ----

struct VrlRequest {
    uint32_t abi = 1;
    std::string program;
    std::vector<nlohmann::json> events;
    std::optional<std::string> default_time;
    std::optional<std::string> timezone;
    std::map<std::string, std::vector<nlohmann::json>> enrichment_tables;
};

struct VrlLabel {
    std::string message;
    bool primary = false;
    uint64_t start = 0, end = 0;
};
struct VrlDiagnostic {
    std::string severity;
    uint64_t code = 0;
    std::string message;
    std::vector<VrlLabel> labels;
    std::vector<std::string> notes;
};
struct VrlResult {
    nlohmann::json event;
    std::optional<nlohmann::json> output;
    bool dropped = false;
    std::optional<std::string> error;
};
struct VrlResponse {
    uint32_t abi = 0;
    std::string vector_version;
    std::string vrl_version;
    bool compiled = false;
    std::vector<VrlDiagnostic> diagnostics;
    std::string diagnostics_text;
    std::vector<VrlResult> results;
};

// The request as sent (compact, fields in order, `timezone` and empty `enrichment_tables` left out).
std::string serialize_vrl_request(const VrlRequest& request);
// Reads a reply: `error` first (Rejected), then the full response. Throws WasmError.
VrlResponse read_vrl_reply(std::string_view stdout_text);
// One run of the VRL module (given by its bytes, or by the id of a module loaded beforehand).
// Throws WasmError.
VrlResponse run_vrl_plugin(const WasmRuntime& runtime, std::span<const uint8_t> module,
                           const VrlRequest& request);
VrlResponse run_vrl_plugin(const WasmRuntime& runtime, const ModuleSource& module, const VrlRequest& request);
nlohmann::json vrl_response_to_value(const VrlResponse& response);

// ---- Telegraf parsers ----

struct TelegrafSample {
    std::string name;
    std::string data_b64;
};
struct TelegrafRequest {
    uint32_t abi = 1;
    std::string parser;
    std::string config_toml;
    std::optional<std::string> metric_name;
    std::optional<std::string> default_time;
    std::vector<TelegrafSample> samples;
};

struct Metric {
    std::string name;
    std::map<std::string, std::string> tags;
    std::map<std::string, nlohmann::json> fields;
    std::string time;
};
struct SampleResult {
    std::string sample;
    std::vector<Metric> metrics;
    std::string line_protocol;
    std::vector<std::string> warnings;
    std::optional<std::string> error;
};
struct TelegrafReply {
    uint32_t abi = 1;
    std::string telegraf_version;
    std::vector<SampleResult> results;
};

// A sample from a path as typed and the file's bytes.
TelegrafSample telegraf_sample(const std::string& path_as_typed, std::span<const uint8_t> data);
// RFC 4648 base64, standard alphabet, padded, no line breaks.
std::string base64(std::span<const uint8_t> data);
std::string serialize_telegraf_request(const TelegrafRequest& request);
// Reads the module's reply: `error` (Rejected), then `abi`, then "no results". Throws WasmError.
TelegrafReply read_telegraf_reply(std::string_view stdout_text);
TelegrafReply run_telegraf_plugin(const WasmRuntime& runtime, std::span<const uint8_t> module,
                                  const TelegrafRequest& request);
TelegrafReply run_telegraf_plugin(const WasmRuntime& runtime, const ModuleSource& module,
                                  const TelegrafRequest& request);
nlohmann::json telegraf_reply_to_value(const TelegrafReply& reply);

}  // namespace cv::wasm
