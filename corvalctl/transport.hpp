// The HTTP transport: the one road from the API client to the management server and the agent
// endpoints, over libcurl.
//
// libcurl and OpenSSL live in the HTTP module (libcv-http.so, see http_module.hpp), which is
// loaded on first use from beside the executable, then from ../lib/corvalctl/; when it cannot be
// loaded, that use fails with "cannot load the HTTP module {path}: {reason}". The functions here
// load it as they need it; commands that never talk to a server never load it.
//
// Build one per run with `build_http_transport(server, token, ca_cert)`:
// - the CA file (extra trusted roots, added to the system roots), read already (see
//   `read_ca_file`), is parsed at once, so a bad file fails the set-up: "{path} holds no PEM
//   certificate" (with the parse error when there is one); only then is the module loaded during
//   set-up;
// - libcurl itself is initialised only by the first `send`, so commands that never talk to a server
//   never set up TLS;
// - all requests of the run share one libcurl multi handle, so connections are reused;
// - a missing server or token fails only the first management API request.
// Every request: user agent "corvalctl/1.0.0-rc.11", 300 s for the whole exchange, TLS 1.2 at least,
// TLS peer and host verification always on, redirects not followed, the path sent as it is (no
// dot-segment removal). Management API requests carry "authorization: Bearer {token}"; agent-endpoint
// requests carry no API token (their enrolment or agent token is the caller's) and may carry a client
// certificate (a client of their own for that request). No request goes over plain http:// except to
// a loopback host, and such a request never goes through a proxy.
#pragma once

#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cv-commands/base/transport.hpp"
#include "cv-commands/base/version.hpp"

namespace cv::shell {

// The program's user agent.
inline std::string user_agent() {
    return std::string(commands::kProgramName) + "/" + std::string(commands::kVersion);
}

// Whether a URL's host is loopback (localhost, 127.0.0.0/8, [::1]); false when it has no host.
bool url_host_is_loopback(std::string_view url);

// The host of a URL as libcurl's URL parser normalises it (IPv4 in dotted form, IPv6 in brackets,
// names as written), or nothing when the text has no host (a URL of any scheme is read).
std::optional<std::string> url_host(std::string_view url);

// Whether two URLs name the same server: the same scheme, host and port, with letter case and the
// scheme's default port made alike; false when either is no URL with a host.
bool same_server(std::string_view a, std::string_view b);

// A CA file as the run trusts it: its path (for messages) and the text read from the descriptor its
// check was made on (see `read_ca_file`).
struct CaCert {
    std::filesystem::path path;
    std::string pem;
};

// The context a token was taken from, and the server that context stores it for.
struct StoredToken {
    std::string context;
    std::string server;
};

class HttpTransport final : public commands::ApiTransport {
  public:
    // `server` loses every trailing "/". Throws the CA file's errors (see above). With
    // `stored_for`, the token goes only to that server: a management request to another fails with
    // "the token of context {} is for {}, not {}: ...".
    HttpTransport(std::optional<std::string> server, std::optional<std::string> token,
                  std::optional<CaCert> ca_cert, std::optional<StoredToken> stored_for = std::nullopt);
    ~HttpTransport() override;
    HttpTransport(const HttpTransport&) = delete;
    HttpTransport& operator=(const HttpTransport&) = delete;

    std::optional<std::string> server_url() const override;

    // One exchange. Every status is a reply. Failures (cv::Error):
    // - "no server: run `corvalctl login --server URL`, or set CORVALCTL_SERVER",
    //   "no API token: run `corvalctl login`, or set CORVALCTL_TOKEN", "no agent URL";
    // - a stored token and another server: "the token of context {} is for {}, not {}: set
    //   CORVALCTL_TOKEN, or run `corvalctl login --server {}`";
    // - an agent request whose client identity (certificate text + "\n" + key text, one PEM
    //   identity) cannot be used: "the client certificate and key" (parse cause);
    // - a failure before the reply head: "{METHOD} {base}{path}" over libcurl's error (plain http://
    //   to a host that is not loopback among them: "refusing to send ... over plain http:// ...");
    // - a failure while reading the body: libcurl's error alone;
    // - commands::Interrupted when `cancel` fires first (the transfer is dropped at once).
    commands::ApiResponse send(const commands::ApiRequest& request,
                               const commands::Watcher* cancel = nullptr) override;

    // Loads the HTTP module on a thread of its own, which the first request waits for.
    void ready_ahead() noexcept override;

  private:
    // Waits for the thread `ready_ahead` started, if any.
    void join_ahead();

    std::optional<std::string> server_;
    std::optional<std::string> token_;
    std::optional<CaCert> ca_cert_;
    std::optional<StoredToken> stored_for_;         // cleared once the server is found to be its own
    std::unique_ptr<commands::ApiTransport> curl_;  // the module's transport, made when first needed
    struct Ahead;
    std::unique_ptr<Ahead> ahead_;  // the thread loading the module ahead of its first use
};

// The transport of a run, as the dispatch and `login` build it.
std::shared_ptr<HttpTransport> build_http_transport(std::optional<std::string> server,
                                                    std::optional<std::string> token,
                                                    std::optional<CaCert> ca_cert,
                                                    std::optional<StoredToken> stored_for = std::nullopt);

}  // namespace cv::shell
