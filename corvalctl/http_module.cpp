// The HTTP module (libcv-http.so): the libcurl transport, with OpenSSL for the extra CA roots and
// the client identity, behind the one entry point `cv_http_module` (see http_module.hpp).
#include "corvalctl/http_module.hpp"

#include <curl/curl.h>
#include <fmt/format.h>
#include <openssl/err.h>
#include <openssl/pem.h>
#include <openssl/ssl.h>
#include <openssl/x509.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdint>
#include <exception>

#include "cv-core/error.hpp"
#include "cv-core/large_memory.hpp"
#include "cv-core/text.hpp"

namespace cv::shell {

using commands::ApiRequest;
using commands::ApiResponse;
using commands::HeaderList;

namespace {

// Extra trusted roots and an optional client identity, parsed and checked.
struct ClientTls {
    struct Material;                           // parsed OpenSSL objects
    std::shared_ptr<const Material> material;  // null: system roots only, no identity
};

struct ClientTls::Material {
    std::vector<X509*> roots;
    X509* cert = nullptr;
    EVP_PKEY* key = nullptr;
    std::vector<X509*> chain;

    Material() = default;
    Material(const Material&) = delete;
    Material& operator=(const Material&) = delete;
    ~Material() {
        for (X509* c : roots) X509_free(c);
        for (X509* c : chain) X509_free(c);
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

constexpr long kTimeoutMs = 300'000;

std::string path_text(const std::filesystem::path& p) {
    return lossy_utf8(p.native());
}

// The text of the last OpenSSL error, or empty; clears the queue.
std::string openssl_error_text() {
    std::string text;
    unsigned long code = 0;
    while (const unsigned long e = ERR_get_error()) code = e;
    if (code != 0) {
        const char* reason = ERR_reason_error_string(code);
        text = reason != nullptr ? reason : fmt::format("OpenSSL error {:x}", code);
    }
    return text;
}

// Whether the only error left is the normal end of a PEM bundle.
bool pem_ended_cleanly() {
    const unsigned long e = ERR_peek_last_error();
    if (e == 0) return true;
    if (ERR_GET_LIB(e) == ERR_LIB_PEM && ERR_GET_REASON(e) == PEM_R_NO_START_LINE) {
        ERR_clear_error();
        return true;
    }
    return false;
}

// A PEM password callback that gives no password: an encrypted key fails instead of prompting.
extern "C" int no_password(char*, int, int, void*) {
    return 0;
}

std::vector<X509*> read_certificates(std::string_view pem, std::string& failure) {
    std::vector<X509*> certs;
    ERR_clear_error();
    BIO* bio = BIO_new_mem_buf(pem.data(), static_cast<int>(pem.size()));
    if (bio == nullptr) throw Error("out of memory");
    while (X509* c = PEM_read_bio_X509(bio, nullptr, no_password, nullptr)) certs.push_back(c);
    BIO_free(bio);
    if (!pem_ended_cleanly()) failure = openssl_error_text();
    return certs;
}

[[noreturn]] void throw_curl(CURLcode code, const char* detail) {
    const char* text = curl_easy_strerror(code);
    if (detail != nullptr && *detail != '\0' && std::string_view(detail) != text) {
        std::string d(detail);
        while (!d.empty() && (d.back() == '\n' || d.back() == '\r')) d.pop_back();
        throw Error(text, Error(std::move(d)));
    }
    throw Error(text);
}

bool is_token_char(unsigned char c) noexcept {
    if ((c >= 'A' && c <= 'Z') || (c >= 'a' && c <= 'z') || (c >= '0' && c <= '9')) return true;
    return std::string_view("!#$%&'*+-.^_`|~").find(static_cast<char>(c)) != std::string_view::npos;
}

// Refuses header names outside the token characters and values that could end the header line.
void check_header(std::string_view name, std::string_view value) {
    if (name.empty()) throw Error("empty header name");
    for (const char c : name) {
        if (!is_token_char(static_cast<unsigned char>(c))) {
            throw Error(fmt::format("invalid header name {}", cv::quoted(name)));
        }
    }
    if (value.find_first_of(std::string_view("\r\n\0", 3)) != std::string_view::npos) {
        throw Error(fmt::format("invalid value of header {}", name));
    }
}

bool visible_ascii(std::string_view v) noexcept {
    for (const char ch : v) {
        const auto c = static_cast<unsigned char>(ch);
        if (c != '\t' && (c < 0x20 || c > 0x7E)) return false;
    }
    return true;
}

std::string_view trim_blanks(std::string_view s) noexcept {
    while (!s.empty() && (s.front() == ' ' || s.front() == '\t')) s.remove_prefix(1);
    while (!s.empty() && (s.back() == ' ' || s.back() == '\t' || s.back() == '\r' || s.back() == '\n')) {
        s.remove_suffix(1);
    }
    return s;
}

struct UrlHandle {
    CURLU* h = curl_url();
    ~UrlHandle() { curl_url_cleanup(h); }
    std::optional<std::string> part(CURLUPart which, unsigned flags = 0) const {
        char* out = nullptr;
        if (curl_url_get(h, which, &out, flags) != CURLUE_OK || out == nullptr) return std::nullopt;
        std::string s(out);
        curl_free(out);
        return s;
    }
};

bool host_is_loopback(std::string host) {
    host = ascii_lower(host);
    if (host == "localhost" || host == "[::1]") return true;
    // curl writes IPv4 hosts in their normalised dotted form.
    if (host.starts_with("127.")) {
        int dots = 0;
        for (const char c : host) {
            if (c == '.') {
                ++dots;
            } else if (c < '0' || c > '9') {
                return false;
            }
        }
        return dots == 3;
    }
    return false;
}

constexpr long kSinkBufferBytes = 512L * 1024;

// The exchange state of one transfer, shared with libcurl's callbacks.
struct Transfer {
    CURL* easy = nullptr;
    std::vector<std::pair<std::string, std::string>> raw_headers;
    std::string body;
    bool head_complete = false;
    // The request's sink, and whether the final reply's body goes to it (a 2xx status).
    commands::BodySink* sink = nullptr;
    bool to_sink = false;
    bool too_large = false;           // the body would pass kMostReplyBytes: the transfer was ended
    std::exception_ptr sink_failure;  // what the sink threw, passed on once libcurl has stopped
    int socket_errno = 0;             // why the last socket could not be made; 0: it was made
    char error[CURL_ERROR_SIZE] = {};
};

// Asks the kernel to back the room of a large buffer with huge pages where it can: filling tens of
// megabytes one 4 KiB page fault at a time costs more than receiving them. Only advice.
void advise_huge_pages(std::string& buffer) noexcept {
    if (buffer.capacity() >= 2 * cv::kLargeAllocation)
        cv::advise_huge_pages(buffer.data(), buffer.capacity());
}

// Room for the body the final head announces with one "content-length" and the reader's padding
// after it, so a large reply is received and parsed without copies. A length above kMostReplyBytes
// ends the transfer before anything is set aside (false). Without a length the body grows
// geometrically as it arrives.
bool reserve_announced_body(Transfer& t) {
    const std::string* length = nullptr;
    for (const auto& [name, value] : t.raw_headers) {
        if (name != "content-length") continue;
        if (length != nullptr) return true;  // several lengths: no guess
        length = &value;
    }
    if (length == nullptr) return true;
    const auto n = parse_u64(*length, /*allow_plus=*/false);
    if (!n) return true;
    if (*n > commands::kMostReplyBytes) {
        t.too_large = true;
        return false;
    }
    const auto want = static_cast<std::size_t>(*n) + commands::kBodyReadPadding;
    if (want <= t.body.capacity()) return true;
    try {
        std::string room;
        room.reserve(want);
        advise_huge_pages(room);
        room.append(t.body);
        t.body.swap(room);
    } catch (const std::bad_alloc&) {
        // Only a head start: the body still grows as it arrives.
    }
    return true;
}

// Appends received bytes, growing the body geometrically into fresh room advised as above; false
// (nothing appended) when the body would pass kMostReplyBytes.
bool append_body(Transfer& t, std::string_view bytes) {
    std::string& body = t.body;
    if (bytes.size() > commands::kMostReplyBytes - body.size()) {
        t.too_large = true;
        return false;
    }
    if (bytes.size() > body.capacity() - body.size()) {
        const std::size_t needed = body.size() + bytes.size() + commands::kBodyReadPadding;
        std::string room;
        room.reserve(std::max(
            needed, std::min(2 * body.capacity(), commands::kMostReplyBytes + commands::kBodyReadPadding)));
        advise_huge_pages(room);
        room.append(body);
        body.swap(room);
    }
    body.append(bytes);
    return true;
}

extern "C" size_t on_header(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    const std::size_t len = size * count;
    std::string_view line(data, len);
    if (line.starts_with("HTTP/")) {
        // A new response head (after an interim 1xx or a proxy's answer): start over.
        t->raw_headers.clear();
        t->head_complete = false;
        return len;
    }
    const std::string_view content = trim_blanks(line);
    if (content.empty()) {
        long code = 0;
        curl_easy_getinfo(t->easy, CURLINFO_RESPONSE_CODE, &code);
        if (code >= 200) {
            t->head_complete = true;
            t->to_sink = t->sink != nullptr && code <= 299;
            if (!t->to_sink) return reserve_announced_body(*t) ? len : 0;
            try {
                t->sink->restart();
            } catch (...) {
                t->sink_failure = std::current_exception();
                return 0;  // libcurl ends the transfer with a write error
            }
        }
        return len;
    }
    if ((line.front() == ' ' || line.front() == '\t') && !t->raw_headers.empty()) {
        auto& value = t->raw_headers.back().second;  // obsolete line folding
        value += ' ';
        value += content;
        return len;
    }
    const auto colon = content.find(':');
    if (colon == std::string_view::npos) return len;
    t->raw_headers.emplace_back(ascii_lower(trim_blanks(content.substr(0, colon))),
                                std::string(trim_blanks(content.substr(colon + 1))));
    return len;
}

extern "C" size_t on_body(char* data, size_t size, size_t count, void* user) {
    auto* t = static_cast<Transfer*>(user);
    if (t->to_sink) {
        try {
            t->sink->write(std::string_view(data, size * count));
        } catch (...) {
            t->sink_failure = std::current_exception();
            return 0;
        }
        return size * count;
    }
    // No room for the body, or more than any reply may hold: libcurl ends the transfer with a write
    // error.
    try {
        if (!append_body(*t, std::string_view(data, size * count))) return 0;
    } catch (const std::bad_alloc&) {
        return 0;
    }
    return size * count;
}

// Makes a socket as libcurl does, keeping why one could not be made: libcurl says only that it
// could not connect.
extern "C" curl_socket_t on_open_socket(void* user, curlsocktype, curl_sockaddr* address) {
    const curl_socket_t s = ::socket(address->family, address->socktype, address->protocol);
    static_cast<Transfer*>(user)->socket_errno = s == CURL_SOCKET_BAD ? errno : 0;
    return s;
}

extern "C" CURLcode on_ssl_ctx(CURL*, void* ssl_ctx, void* user) {
    const auto* m = static_cast<const ClientTls::Material*>(user);
    auto* ctx = static_cast<SSL_CTX*>(ssl_ctx);
    X509_STORE* store = SSL_CTX_get_cert_store(ctx);
    for (X509* c : m->roots) {
        X509_STORE_add_cert(store, c);  // a root already present is no failure
    }
    ERR_clear_error();
    if (m->cert != nullptr) {
        if (SSL_CTX_use_certificate(ctx, m->cert) != 1 || SSL_CTX_use_PrivateKey(ctx, m->key) != 1) {
            return CURLE_SSL_CERTPROBLEM;
        }
        for (X509* c : m->chain) SSL_CTX_add1_chain_cert(ctx, c);
    }
    return CURLE_OK;
}

// Names in order of first appearance, the values of one name together in arrival order; values
// that are not visible ASCII become empty.
HeaderList normalised_headers(std::vector<std::pair<std::string, std::string>> raw) {
    HeaderList out;
    out.reserve(raw.size());
    std::vector<bool> taken(raw.size(), false);
    for (std::size_t i = 0; i < raw.size(); ++i) {
        if (taken[i]) continue;
        for (std::size_t j = i; j < raw.size(); ++j) {
            if (taken[j] || raw[j].first != raw[i].first) continue;
            taken[j] = true;
            std::string value = visible_ascii(raw[j].second) ? std::move(raw[j].second) : std::string();
            out.emplace_back(raw[i].first, std::move(value));
        }
    }
    return out;
}

struct Slist {
    curl_slist* list = nullptr;
    ~Slist() { curl_slist_free_all(list); }
    void add(const std::string& line) {
        curl_slist* next = curl_slist_append(list, line.c_str());
        if (next == nullptr) throw Error("out of memory");
        list = next;
    }
};

struct Multi {
    CURLM* handle = nullptr;
    Multi() : handle(curl_multi_init()) {
        if (handle == nullptr) throw Error("cannot create an HTTP client");
    }
    ~Multi() { curl_multi_cleanup(handle); }
    Multi(const Multi&) = delete;
    Multi& operator=(const Multi&) = delete;
};

struct Easy {
    CURL* handle = curl_easy_init();
    ~Easy() { curl_easy_cleanup(handle); }
};

// Keeps a transfer attached to a multi handle for its lifetime.
struct Attached {
    CURLM* multi;
    CURL* easy;
    ~Attached() { curl_multi_remove_handle(multi, easy); }
};

// Runs one transfer on `multi` until it ends; Interrupted when `cancel` fires first.
CURLcode run_transfer(CURLM* multi, CURL* easy, const commands::Watcher* cancel) {
    if (curl_multi_add_handle(multi, easy) != CURLM_OK) throw Error("cannot start an HTTP request");
    Attached attached{multi, easy};
    for (;;) {
        int running = 0;
        const CURLMcode mc = curl_multi_perform(multi, &running);
        if (mc != CURLM_OK) throw Error(curl_multi_strerror(mc));
        int queued = 0;
        while (CURLMsg* msg = curl_multi_info_read(multi, &queued)) {
            if (msg->msg == CURLMSG_DONE && msg->easy_handle == easy) return msg->data.result;
        }
        curl_waitfd extra{};
        unsigned extra_count = 0;
        if (cancel != nullptr) {
            extra.fd = cancel->fd();
            extra.events = CURL_WAIT_POLLIN;
            extra_count = 1;
        }
        const CURLMcode pc =
            curl_multi_poll(multi, extra_count ? &extra : nullptr, extra_count, 1000, nullptr);
        if (pc != CURLM_OK) throw Error(curl_multi_strerror(pc));
        if (cancel != nullptr && ((extra.revents & CURL_WAIT_POLLIN) != 0 || cancel->fired())) {
            throw commands::Interrupted();
        }
    }
}

// Host of a parsed URL, if any.
std::optional<std::string> parsed_host(std::string_view url) {
    UrlHandle u;
    if (u.h == nullptr) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), CURLU_NON_SUPPORT_SCHEME) != CURLUE_OK) {
        return std::nullopt;
    }
    return u.part(CURLUPART_HOST);
}

bool url_host_is_loopback(std::string_view url) {
    const auto host = parsed_host(url);
    return host && host_is_loopback(*host);
}

// "{scheme}://{host}:{port}" of a URL as requests are sent to it: scheme and host in lower case, the
// scheme's default port written out; nothing when the text is no URL with a host.
std::optional<std::string> server_origin(std::string_view url) {
    UrlHandle u;
    if (u.h == nullptr) return std::nullopt;
    if (curl_url_set(u.h, CURLUPART_URL, std::string(url).c_str(), 0) != CURLUE_OK) return std::nullopt;
    const auto scheme = u.part(CURLUPART_SCHEME);
    const auto host = u.part(CURLUPART_HOST);
    const auto port = u.part(CURLUPART_PORT, CURLU_DEFAULT_PORT);
    if (!scheme || !host || host->empty() || !port) return std::nullopt;
    return ascii_lower(*scheme) + "://" + ascii_lower(*host) + ":" + *port;
}

bool same_server(std::string_view a, std::string_view b) {
    const auto first = server_origin(a);
    return first && first == server_origin(b);
}

// Parses the CA file's text (every certificate of the PEM bundle, in order) and the client identity
// (certificate text + "\n" + key text, one PEM identity). Errors: "{} holds no PEM certificate",
// "the client certificate and key" (parse cause).
ClientTls client_tls(const std::optional<CaCert>& ca_cert,
                     const std::optional<commands::ClientCert>& identity) {
    auto material = std::make_shared<ClientTls::Material>();
    bool any = false;
    if (ca_cert) {
        std::string failure;
        material->roots = read_certificates(ca_cert->pem, failure);
        const std::string message = fmt::format("{} holds no PEM certificate", path_text(ca_cert->path));
        if (!failure.empty()) throw Error(message, Error(failure));
        if (material->roots.empty()) throw Error(message);
        any = true;
    }
    if (identity) {
        std::string joined = identity->cert_pem;
        joined += '\n';
        joined += identity->key_pem;
        auto fail = [](std::string cause) {
            throw Error("the client certificate and key", Error(std::move(cause)));
        };
        std::string failure;
        std::vector<X509*> certs = read_certificates(joined, failure);
        for (std::size_t i = 1; i < certs.size(); ++i) material->chain.push_back(certs[i]);
        if (!certs.empty()) material->cert = certs.front();
        if (!failure.empty()) fail(failure);
        if (certs.empty()) fail("no certificate found");
        ERR_clear_error();
        BIO* bio = BIO_new_mem_buf(joined.data(), static_cast<int>(joined.size()));
        if (bio == nullptr) throw Error("out of memory");
        material->key = PEM_read_bio_PrivateKey(bio, nullptr, no_password, nullptr);
        BIO_free(bio);
        if (material->key == nullptr) {
            const std::string text = openssl_error_text();
            const bool no_key_block = joined.find("PRIVATE KEY-----") == std::string::npos;
            fail(no_key_block || text.empty() ? "no private key found" : text);
        }
        if (X509_check_private_key(material->cert, material->key) != 1) {
            ERR_clear_error();
            fail("the key does not belong to the certificate");
        }
        any = true;
    }
    ClientTls tls;
    if (any) tls.material = std::move(material);
    return tls;
}

class CurlTransport final : public commands::ApiTransport {
  public:
    CurlTransport(std::optional<std::string> server, std::optional<std::string> token,
                  std::optional<CaCert> ca_cert)
        : server_(std::move(server)), token_(std::move(token)), ca_cert_(std::move(ca_cert)) {
        tls_ = client_tls(ca_cert_, std::nullopt);
    }
    ~CurlTransport() override {
        multi_.reset();
        if (curl_ready_) curl_global_cleanup();
    }
    CurlTransport(const CurlTransport&) = delete;
    CurlTransport& operator=(const CurlTransport&) = delete;

    std::optional<std::string> server_url() const override { return server_; }
    ApiResponse send(const ApiRequest& request, const commands::Watcher* cancel) override;

  private:
    void ensure_curl() {
        if (curl_ready_) return;
        if (curl_global_init(CURL_GLOBAL_DEFAULT) != CURLE_OK)
            throw Error("cannot initialise the HTTP client");
        curl_ready_ = true;
    }

    std::optional<std::string> server_;
    std::optional<std::string> token_;
    std::optional<CaCert> ca_cert_;
    ClientTls tls_;  // extra roots of the shared client
    bool curl_ready_ = false;
    std::unique_ptr<Multi> multi_;  // made by the first request
};

ApiResponse CurlTransport::send(const ApiRequest& request, const commands::Watcher* cancel) {
    // 1. The endpoint.
    std::string base;
    const bool management = !request.agent_endpoint.has_value();
    const ClientTls* tls = &tls_;
    ClientTls own_tls;
    if (management) {
        if (!server_) throw Error("no server: run `corvalctl login --server URL`, or set CORVALCTL_SERVER");
        if (!token_) throw Error("no API token: run `corvalctl login`, or set CORVALCTL_TOKEN");
        base = *server_;
    } else {
        if (*request.agent_endpoint) {
            base = **request.agent_endpoint;
        } else if (server_) {
            base = *server_;
        } else {
            throw Error("no agent URL");
        }
        while (!base.empty() && base.back() == '/') base.pop_back();
        if (request.client_cert) {
            own_tls = client_tls(ca_cert_, request.client_cert);
            tls = &own_tls;
        }
    }
    const char* method = commands::method_name(request.method);
    const std::string url = base + request.path;
    const std::string context = fmt::format("{} {}{}", method, base, request.path);
    auto fail_before_head = [&](const Error& cause) { throw Error::context(context, cause); };

    // 2-5. The request, checked before anything is sent.
    ensure_curl();
    UrlHandle parsed;
    if (parsed.h == nullptr) throw Error("out of memory");
    if (const CURLUcode uc = curl_url_set(parsed.h, CURLUPART_URL, url.c_str(), CURLU_PATH_AS_IS);
        uc != CURLUE_OK) {
        fail_before_head(Error(curl_url_strerror(uc)));
    }
    const auto scheme = parsed.part(CURLUPART_SCHEME).value_or("");
    if (scheme != "http" && scheme != "https") {
        fail_before_head(Error(fmt::format("unsupported URL scheme {}", cv::quoted(scheme))));
    }
    // Every request carries a credential: the API token, or an enrolment or agent token (in a header
    // or in the path). None goes over plain http:// except to this machine.
    const bool plain_loopback =
        scheme == "http" && host_is_loopback(parsed.part(CURLUPART_HOST).value_or(""));
    if (scheme == "http" && !plain_loopback) {
        fail_before_head(Error(
            management ? "refusing to send the API token over plain http:// to a host that is not loopback"
                       : "refusing to send an enrolment or agent token over plain http:// to a host that is "
                         "not loopback"));
    }
    Slist headers;
    if (management) headers.add("authorization: Bearer " + *token_);
    bool has_content_type = false;
    try {
        for (const auto& [name, value] : request.headers) {
            check_header(name, value);
            if (ascii_lower(name) == "content-type") has_content_type = true;
            // "name;" is libcurl's way to send a header with an empty value.
            headers.add(value.empty() ? name + ";" : name + ": " + value);
        }
    } catch (const Error& e) {
        fail_before_head(e);
    }
    if (!has_content_type) headers.add("Content-Type:");  // no content type of libcurl's own
    headers.add("Expect:");                               // no 100-continue pause before a body

    Easy easy;
    if (easy.handle == nullptr) throw Error("cannot create an HTTP request");
    Transfer t;
    t.easy = easy.handle;
    t.sink = request.body_sink;
    CURL* h = easy.handle;
    curl_easy_setopt(h, CURLOPT_CURLU, parsed.h);
    curl_easy_setopt(h, CURLOPT_PATH_AS_IS, 1L);
    curl_easy_setopt(h, CURLOPT_PROTOCOLS_STR, "http,https");
    curl_easy_setopt(h, CURLOPT_FOLLOWLOCATION, 0L);
    curl_easy_setopt(h, CURLOPT_NOSIGNAL, 1L);
    curl_easy_setopt(h, CURLOPT_TIMEOUT_MS, kTimeoutMs);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYPEER, 1L);
    curl_easy_setopt(h, CURLOPT_SSL_VERIFYHOST, 2L);
    curl_easy_setopt(h, CURLOPT_SSLVERSION, static_cast<long>(CURL_SSLVERSION_TLSv1_2));
    // A proxy named by http_proxy or all_proxy would see a clear-text exchange with this machine.
    if (plain_loopback) curl_easy_setopt(h, CURLOPT_NOPROXY, "*");
    const std::string agent = user_agent();
    curl_easy_setopt(h, CURLOPT_USERAGENT, agent.c_str());
    curl_easy_setopt(h, CURLOPT_ERRORBUFFER, t.error);
    curl_easy_setopt(h, CURLOPT_HEADERFUNCTION, on_header);
    curl_easy_setopt(h, CURLOPT_HEADERDATA, &t);
    curl_easy_setopt(h, CURLOPT_WRITEFUNCTION, on_body);
    curl_easy_setopt(h, CURLOPT_WRITEDATA, &t);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETFUNCTION, on_open_socket);
    curl_easy_setopt(h, CURLOPT_OPENSOCKETDATA, &t);
    // A download written to a file as it arrives: larger pieces, fewer writes.
    if (t.sink != nullptr) curl_easy_setopt(h, CURLOPT_BUFFERSIZE, kSinkBufferBytes);
    if (tls->material) {
        curl_easy_setopt(h, CURLOPT_CA_CACHE_TIMEOUT, 0L);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_FUNCTION, on_ssl_ctx);
        curl_easy_setopt(h, CURLOPT_SSL_CTX_DATA, tls->material.get());
    }
    if (request.body) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(request.body->size()));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, request.body->data());
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    } else if (request.method == commands::HttpMethod::GET) {
        curl_easy_setopt(h, CURLOPT_HTTPGET, 1L);
    } else if (request.method == commands::HttpMethod::POST) {
        curl_easy_setopt(h, CURLOPT_POSTFIELDSIZE_LARGE, static_cast<curl_off_t>(0));
        curl_easy_setopt(h, CURLOPT_POSTFIELDS, "");
    } else {
        curl_easy_setopt(h, CURLOPT_CUSTOMREQUEST, method);
    }
    curl_easy_setopt(h, CURLOPT_HTTPHEADER, headers.list);

    // 6-8. Send, then read the head and the body.
    CURLcode result = CURLE_OK;
    if (tls == &own_tls) {
        Multi own;  // a client of its own for a request with a client identity
        result = run_transfer(own.handle, h, cancel);
    } else {
        if (!multi_) multi_ = std::make_unique<Multi>();
        result = run_transfer(multi_->handle, h, cancel);
    }
    if (t.sink_failure) std::rethrow_exception(t.sink_failure);
    if (t.too_large) throw commands::ReplyTooLarge();
    if (result != CURLE_OK) {
        if (t.head_complete) throw_curl(result, t.error);
        // No socket (the limit on open files reached): the connection was never tried.
        if (result == CURLE_COULDNT_CONNECT && (t.socket_errno == EMFILE || t.socket_errno == ENFILE))
            fail_before_head(Error(curl_easy_strerror(result),
                                   Error(fmt::format("making a socket: {}", errno_text(t.socket_errno)))));
        try {
            throw_curl(result, t.error);
        } catch (const Error& e) {
            fail_before_head(e);
        }
    }
    long status = 0;
    curl_easy_getinfo(h, CURLINFO_RESPONSE_CODE, &status);
    ApiResponse reply;
    reply.status = static_cast<std::uint16_t>(status);
    reply.headers = normalised_headers(std::move(t.raw_headers));
    reply.body = std::move(t.body);
    reply.body_in_sink = t.to_sink;
    return reply;
}

std::unique_ptr<commands::ApiTransport> make_transport(std::optional<std::string> server,
                                                       std::optional<std::string> token,
                                                       std::optional<CaCert> ca_cert) {
    return std::make_unique<CurlTransport>(std::move(server), std::move(token), std::move(ca_cert));
}

constexpr HttpModule kModule{
    .abi = kHttpModuleAbi,
    .make_transport = make_transport,
    .url_host = parsed_host,
    .url_host_is_loopback = url_host_is_loopback,
    .same_server = same_server,
};

}  // namespace
}  // namespace cv::shell

extern "C" const void* cv_http_module() {
    return &cv::shell::kModule;
}
