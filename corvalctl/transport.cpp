// The program's side of the HTTP transport: finds and loads the HTTP module on first use and
// forwards to it. libcurl and OpenSSL are never linked into the program itself.
#include "corvalctl/transport.hpp"

#include <fmt/format.h>

#include <vector>

#include "corvalctl/http_module.hpp"
#include "cv-core/error.hpp"
#include "cv-core/helper_threads.hpp"
#include "cv-core/own_module.hpp"
#include "cv-core/text.hpp"

namespace cv::shell {
namespace fs = std::filesystem;

namespace {

const HttpModule& load_module() {
    return *static_cast<const HttpModule*>(
        load_own_module(kHttpModuleFile, "HTTP", "cv_http_module", kHttpModuleAbi));
}

// The loaded module. A failed load is tried again by the next use.
const HttpModule& http_module() {
    static const HttpModule& module = load_module();
    return module;
}

}  // namespace

bool url_host_is_loopback(std::string_view url) {
    return http_module().url_host_is_loopback(url);
}

std::optional<std::string> url_host(std::string_view url) {
    return http_module().url_host(url);
}

bool same_server(std::string_view a, std::string_view b) {
    return http_module().same_server(a, b);
}

// The module loaded on a helper thread while the run does other work. It may run across a switch of
// ids (a pull looks at a working copy as its owner): a load that fails under them is tried again by
// the first request, under the run's ids then, which reports why it cannot be loaded.
struct HttpTransport::Ahead {
    core::Beside loader{[] { (void)http_module(); },
                        core::Beside::Options{.fallback = core::Beside::Fallback::fail}};
};

HttpTransport::HttpTransport(std::optional<std::string> server, std::optional<std::string> token,
                             std::optional<CaCert> ca_cert, std::optional<StoredToken> stored_for)
    : server_(std::move(server)),
      token_(std::move(token)),
      ca_cert_(std::move(ca_cert)),
      stored_for_(std::move(stored_for)) {
    if (server_) {
        while (!server_->empty() && server_->back() == '/') server_->pop_back();
    }
    // A CA file is checked now, so a bad one fails the set-up rather than the first request.
    if (ca_cert_) curl_ = http_module().make_transport(server_, token_, ca_cert_);
}

HttpTransport::~HttpTransport() = default;

void HttpTransport::ready_ahead() noexcept {
    if (ahead_) return;
    try {
        ahead_ = std::make_unique<Ahead>();
    } catch (...) {
        // No thread (or no memory for one): the first request loads it.
    }
}

void HttpTransport::join_ahead() {
    if (!ahead_) return;
    const std::unique_ptr<Ahead> ahead = std::move(ahead_);
    try {
        ahead->loader.finish();
    } catch (const Error&) {
        // The load failed: the module is loaded again now, and that says why it cannot be.
    }
}

std::optional<std::string> HttpTransport::server_url() const {
    return server_;
}

commands::ApiResponse HttpTransport::send(const commands::ApiRequest& request,
                                          const commands::Watcher* cancel) {
    if (!request.agent_endpoint && stored_for_ && server_ && token_) {
        if (!same_server(stored_for_->server, *server_)) {
            throw Error(fmt::format(
                "the token of context {} is for {}, not {}: set CORVALCTL_TOKEN, or run `corvalctl login "
                "--server {}`",
                cv::quoted(stored_for_->context), stored_for_->server, *server_, *server_));
        }
        stored_for_.reset();
    }
    join_ahead();
    if (!curl_) curl_ = http_module().make_transport(server_, token_, ca_cert_);
    return curl_->send(request, cancel);
}

std::shared_ptr<HttpTransport> build_http_transport(std::optional<std::string> server,
                                                    std::optional<std::string> token,
                                                    std::optional<CaCert> ca_cert,
                                                    std::optional<StoredToken> stored_for) {
    return std::make_shared<HttpTransport>(std::move(server), std::move(token), std::move(ca_cert),
                                           std::move(stored_for));
}

}  // namespace cv::shell
