// The program's side of the HTTP transport: finds and loads the HTTP module on first use and
// forwards to it. libcurl and OpenSSL are never linked into the program itself.
#include "corvalctl/transport.hpp"

#include <dlfcn.h>
#include <fmt/format.h>
#include <unistd.h>

#include <vector>

#include "corvalctl/http_module.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::shell {
namespace fs = std::filesystem;

namespace {

// The directory of the running executable, or nothing when the system does not say.
std::optional<fs::path> executable_dir() {
    std::string buf(256, '\0');
    for (;;) {
        const ssize_t n = ::readlink("/proc/self/exe", buf.data(), buf.size());
        if (n < 0) return std::nullopt;
        if (static_cast<std::size_t>(n) < buf.size()) {
            buf.resize(static_cast<std::size_t>(n));
            return fs::path(buf).parent_path();
        }
        buf.resize(buf.size() * 2);
    }
}

// Where the module may be, in order: beside the executable, then in ../lib/corvalctl/.
std::vector<fs::path> module_candidates() {
    std::vector<fs::path> out;
    const fs::path file{std::string(kHttpModuleFile)};
    if (const auto dir = executable_dir()) {
        out.push_back(*dir / file);
        out.push_back((*dir / ".." / "lib" / "corvalctl" / file).lexically_normal());
    } else {
        out.push_back(file);  // left to the dynamic loader's own search
    }
    return out;
}

const HttpModule& load_module() {
    const std::vector<fs::path> candidates = module_candidates();
    // The first candidate that exists is the one loaded; when none does, the first is reported.
    const fs::path* chosen = &candidates.front();
    for (const fs::path& p : candidates) {
        if (::access(p.c_str(), F_OK) == 0) {
            chosen = &p;
            break;
        }
    }
    const std::string shown = lossy_utf8(chosen->native());
    auto fail = [&](std::string_view reason) -> Error {
        // The loader's message usually starts with the path again.
        const std::string text = lossy_utf8(reason);
        std::string_view why = text;
        if (why.starts_with(shown + ": ")) why.remove_prefix(shown.size() + 2);
        return Error(fmt::format("cannot load the HTTP module {}: {}", shown, why));
    };
    // Never closed: the module's code runs until the process ends (its objects and errors may
    // outlive any one caller).
    void* handle = ::dlopen(chosen->c_str(), RTLD_NOW | RTLD_LOCAL);
    if (handle == nullptr) {
        const char* why = ::dlerror();
        throw fail(why != nullptr ? why : "unknown error");
    }
    using Entry = const HttpModule* (*)();
    auto entry = reinterpret_cast<Entry>(::dlsym(handle, "cv_http_module"));
    if (entry == nullptr) {
        const char* why = ::dlerror();
        throw fail(why != nullptr ? why : "no entry point cv_http_module");
    }
    const HttpModule* module = entry();
    if (module == nullptr || module->abi != kHttpModuleAbi) {
        throw fail("the module was built for another version of the program");
    }
    return *module;
}

// The loaded module. A failed load is tried again by the next use.
const HttpModule& http_module() {
    static const HttpModule& module = load_module();
    return module;
}

}  // namespace

ClientTls build_client_tls(const std::optional<fs::path>& ca_cert, const std::optional<fs::path>& cert,
                           const std::optional<fs::path>& key) {
    return http_module().client_tls(ca_cert, cert, key);
}

bool url_host_is_loopback(std::string_view url) {
    return http_module().url_host_is_loopback(url);
}

std::optional<std::string> url_host(std::string_view url) {
    return http_module().url_host(url);
}

HttpTransport::HttpTransport(std::optional<std::string> server, std::optional<std::string> token,
                             std::optional<fs::path> ca_cert)
    : server_(std::move(server)), token_(std::move(token)), ca_cert_(std::move(ca_cert)) {
    if (server_) {
        while (!server_->empty() && server_->back() == '/') server_->pop_back();
    }
    // A CA file is checked now, so a bad one fails the set-up rather than the first request.
    if (ca_cert_) curl_ = http_module().make_transport(server_, token_, ca_cert_);
}

HttpTransport::~HttpTransport() = default;

std::optional<std::string> HttpTransport::server_url() const {
    return server_;
}

commands::ApiResponse HttpTransport::send(const commands::ApiRequest& request,
                                          const commands::Watcher* cancel) {
    if (!curl_) curl_ = http_module().make_transport(server_, token_, ca_cert_);
    return curl_->send(request, cancel);
}

std::shared_ptr<HttpTransport> build_http_transport(std::optional<std::string> server,
                                                    std::optional<std::string> token,
                                                    std::optional<fs::path> ca_cert) {
    return std::make_shared<HttpTransport>(std::move(server), std::move(token), std::move(ca_cert));
}

}  // namespace cv::shell
