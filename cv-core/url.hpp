// Absolute URLs as the WHATWG URL Standard parses them: special schemes (http, https, ws, wss, ftp,
// file) and others, IPv4 and IPv6 hosts, domain names through IDNA, default ports dropped, dot
// segments resolved, and the serialisation of a URL's origin.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace cv::core {

struct Url {
    std::string scheme;  // lower case, without ":"
    std::string username;
    std::string password;
    std::optional<std::string> host;    // serialised: a domain, "1.2.3.4", "[::1]", an opaque host, or ""
    std::optional<std::uint16_t> port;  // absent when not given or the scheme's default
    std::vector<std::string> path;      // segments of a hierarchical path
    std::optional<std::string> opaque_path;
    std::optional<std::string> query;
    std::optional<std::string> fragment;

    // The path as it is written: "/a/b", "/" or "" (or the opaque path).
    std::string path_text() const;
    // The ASCII serialisation of the origin: "https://example.com:8443", or "null" when opaque.
    std::string origin() const;
    // The whole URL.
    std::string href() const;
};

// The URL, or nothing when `input` is not an absolute URL.
std::optional<Url> parse_url(std::string_view input);

// The default port of a special scheme, or nothing.
std::optional<std::uint16_t> default_port(std::string_view scheme) noexcept;

}  // namespace cv::core
