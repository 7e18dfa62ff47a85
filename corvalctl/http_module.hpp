// The boundary between the program and its HTTP module (libcv-http.so).
//
// libcurl and OpenSSL together pull some thirty shared libraries into a process, which would cost
// every start of the program, local commands included. They live in a module of our own instead,
// loaded with dlopen on first use (see transport.cpp): the program does not link them. The module
// exports one plain C entry point, `cv_http_module`, which returns the table below.
//
// Both sides are built by the same compiler in the same tree and share libstdc++, so the table
// passes C++ values, and errors cross it as exceptions of the cv::Error family.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "corvalctl/transport.hpp"
#include "cv-commands/base/transport.hpp"

namespace cv::shell {

// The file name of the module; it sits beside the executable (or in ../lib/corvalctl/).
inline constexpr std::string_view kHttpModuleFile = "libcv-http.so";

// Raised whenever the table changes shape, so a stale module is refused rather than misused.
inline constexpr unsigned kHttpModuleAbi = 6;

struct HttpModule {
    unsigned abi = kHttpModuleAbi;
    // The libcurl transport; parses the CA file's text at once (its errors are listed in transport.hpp).
    // `server` has already lost its trailing "/".
    std::unique_ptr<commands::ApiTransport> (*make_transport)(std::optional<std::string> server,
                                                              std::optional<std::string> token,
                                                              std::optional<CaCert> ca_cert);
    // As `url_host` of transport.hpp.
    std::optional<std::string> (*url_host)(std::string_view url);
    // As `url_host_is_loopback` of transport.hpp.
    bool (*url_host_is_loopback)(std::string_view url);
    // As `same_server` of transport.hpp.
    bool (*same_server)(std::string_view a, std::string_view b);
};

}  // namespace cv::shell

// The module's one entry point: the address of its `HttpModule` table, typed as the loader calls it.
extern "C" const void* cv_http_module();
