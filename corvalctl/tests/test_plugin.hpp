// The test plug-in (a C module built with clang that speaks the sandbox's JSON protocol) as the
// end-to-end tests serve it from the fake catalog and make it answer.
#pragma once

#include <nlohmann/json.hpp>
#include <string>

#include "testing/fake_server.hpp"
#include "testing/wasm_build.hpp"

namespace cv::e2e {

// The module's bytes.
inline std::string module_bytes() {
    const auto& b = cv::testing::protocol_plugin();
    return {b.begin(), b.end()};
}

// The module as the catalog serves it.
inline cv::testing::Reply module_reply() {
    cv::testing::Reply reply = cv::testing::Reply::text(200, module_bytes());
    reply.content_type = "application/wasm";
    return reply;
}

// A VRL reply of a compiled program: one event, whose output is `output`.
inline nlohmann::json vrl_reply_with_output(nlohmann::json output) {
    return {{"abi", 1},
            {"vector_version", "0.40.0"},
            {"vrl_version", "0.19.0"},
            {"compiled", true},
            {"diagnostics", nlohmann::json::array()},
            {"diagnostics_text", ""},
            {"results",
             {{{"event", nlohmann::json::object()}, {"output", std::move(output)}, {"dropped", false}}}}};
}

// The program (or parser configuration) that makes the module answer `reply`.
inline std::string answering(const nlohmann::json& reply) {
    return "mode-json:" + reply.dump();
}

}  // namespace cv::e2e
