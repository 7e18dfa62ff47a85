/*
 * Serves scripted HTTP or HTTPS replies on a loopback port from a background thread and keeps a
 * log of what arrives. The library hands each request to `serve`, which turns it into a
 * `RecordedRequest`, lets `answer` log it and pick a reply, then writes that reply whole, cut
 * short or repeated. Test threads and server threads share the route table and the request log,
 * both under one mutex. Start-up order matters: certificates, server object, handlers, bind,
 * thread; shutdown stops and joins the thread before the certificate folder goes.
 */
#include "testing/fake_server.hpp"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <openssl/evp.h>
#include <openssl/pem.h>
#include <openssl/x509.h>
#include <openssl/x509v3.h>
#include <sys/socket.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <thread>

#include "cv-core/text.hpp"

namespace cv::testing {

namespace {

// Folds both sides, so a caller may ask for "Content-Type" although recorded names are stored in
// lower case.
bool iequal(std::string_view a, std::string_view b) {
    return ascii_lower(a) == ascii_lower(b);
}

}  // namespace

// Test-time PKI: a CA, a server certificate for localhost and 127.0.0.1, and a client certificate.
// (Outside the anonymous namespace: FakeServer::Impl holds three of them.)
struct KeyPair {
    // Owned by this struct and freed in its destructor. Null is fine there, so a pair left half
    // made by an exception in `make_cert` is still released; a copy would free both twice, hence
    // the deleted copies.
    EVP_PKEY* key = nullptr;
    X509* cert = nullptr;
    KeyPair() = default;
    KeyPair(const KeyPair&) = delete;
    KeyPair& operator=(const KeyPair&) = delete;
    ~KeyPair() {
        X509_free(cert);
        EVP_PKEY_free(key);
    }
};

namespace {

// Throws out of the `FakeServer` constructor, so a test never gets a server with incomplete
// certificates.
void check(bool ok, const char* what) {
    if (!ok) throw std::runtime_error(std::string("making the test certificates: ") + what);
}

// Builds one extension from OpenSSL's text syntax. The context names issuer and subject because
// values such as "hash" and "keyid:always" are computed from those certificates.
void add_ext(X509* cert, X509* issuer, int nid, const char* value) {
    X509V3_CTX ctx;
    X509V3_set_ctx_nodb(&ctx);
    X509V3_set_ctx(&ctx, issuer, cert, nullptr, nullptr, 0);
    X509_EXTENSION* ext = X509V3_EXT_conf_nid(nullptr, &ctx, nid, value);
    check(ext != nullptr, "extension");
    // Appends a copy (-1 means at the end), which is why `ext` is still ours to free.
    X509_add_ext(cert, ext, -1);
    X509_EXTENSION_free(ext);
}

// A certificate for `cn`, signed by `issuer` (self-signed when null).
void make_cert(KeyPair& kp, const char* cn, const KeyPair* issuer, long serial,
               const std::vector<std::pair<int, const char*>>& extensions) {
    kp.key = EVP_EC_gen("P-256");
    check(kp.key != nullptr, "key");
    kp.cert = X509_new();
    // The field counts from zero: 2 means X.509 version 3, the version that allows extensions.
    X509_set_version(kp.cert, 2);
    ASN1_INTEGER_set(X509_get_serialNumber(kp.cert), serial);
    // Valid from an hour ago, so a small clock difference does not make the certificate "not yet
    // valid".
    X509_gmtime_adj(X509_getm_notBefore(kp.cert), -3600);
    X509_gmtime_adj(X509_getm_notAfter(kp.cert), 7L * 24 * 3600);
    X509_set_pubkey(kp.cert, kp.key);
    X509_NAME* name = X509_get_subject_name(kp.cert);
    X509_NAME_add_entry_by_txt(name, "CN", MBSTRING_ASC, reinterpret_cast<const unsigned char*>(cn), -1, -1,
                               0);
    // A self-signed certificate is its own issuer, so its subject name must be filled in before it
    // is copied as the issuer name.
    X509* issuer_cert = issuer != nullptr ? issuer->cert : kp.cert;
    X509_set_issuer_name(kp.cert, X509_get_subject_name(issuer_cert));
    // Must come after the public key is set, which it hashes, and before the authority identifier:
    // for the self-signed CA that one reads the subject identifier just added to the same
    // certificate.
    add_ext(kp.cert, issuer_cert, NID_subject_key_identifier, "hash");
    add_ext(kp.cert, issuer_cert, NID_authority_key_identifier, "keyid:always");
    for (const auto& [nid, value] : extensions) add_ext(kp.cert, issuer_cert, nid, value);
    // Signing comes last because the signature covers every field and extension above. `X509_sign`
    // returns the signature's size, or 0 on failure.
    check(X509_sign(kp.cert, issuer != nullptr ? issuer->key : kp.key, EVP_sha256()) > 0, "signing");
}

// Writes whichever of the two is not null; the key goes out unencrypted, so a client can load it
// without a passphrase.
void write_pem(const std::filesystem::path& path, X509* cert, EVP_PKEY* key) {
    FILE* f = std::fopen(path.c_str(), "wb");
    check(f != nullptr, "writing a PEM file");
    if (cert != nullptr) PEM_write_X509(f, cert);
    if (key != nullptr) PEM_write_PrivateKey(f, key, nullptr, nullptr, 0, nullptr, nullptr);
    std::fclose(f);
}

// "/api/v1/x?limit=1000" gives "/api/v1/x"; without a '?' `find` returns npos and the whole target
// is kept.
std::string target_path(std::string_view target) {
    return std::string(target.substr(0, target.find('?')));
}

}  // namespace

std::optional<std::string> RecordedRequest::header(std::string_view name) const {
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) return v;
    }
    return std::nullopt;
}

std::vector<std::string> RecordedRequest::header_values(std::string_view name) const {
    std::vector<std::string> out;
    for (const auto& [n, v] : headers) {
        if (iequal(n, name)) out.push_back(v);
    }
    return out;
}

struct FakeServer::Impl {
    struct Route {
        std::string method;
        std::string pattern;
        std::vector<Reply> replies;
        // Counts the replies given so far and may run past the end of `replies`; `answer` clamps
        // it.
        std::size_t next = 0;
        // When set, it decides the reply and `replies` is not consulted.
        Handler handler;
    };

    FakeServerOptions options;
    std::unique_ptr<httplib::Server> server;
    std::thread thread;
    int port = 0;
    std::filesystem::path dir;
    KeyPair ca, server_kp, client_kp;

    // Guards `requests` and `routes` only; the other members are set up before the server thread
    // starts.
    mutable std::mutex mutex;
    std::vector<RecordedRequest> requests;
    std::vector<Route> routes;

    // Replacing a route also resets its `next`, so a new reply list starts from its first entry.
    void add_route(Route r) {
        std::lock_guard lock(mutex);
        for (auto& existing : routes) {
            if (existing.method == r.method && existing.pattern == r.pattern) {
                existing = std::move(r);
                return;
            }
        }
        routes.push_back(std::move(r));
    }

    Reply answer(const RecordedRequest& rec) {
        Handler handler;
        {
            std::lock_guard lock(mutex);
            // Logged before matching, so requests answered with 404 are recorded too.
            requests.push_back(rec);
            Route* found = nullptr;
            for (auto& r : routes) {
                // The exact target wins over the path: with routes "/a?b=1" and "/a", a request
                // for "/a?b=1" takes the first and "/a?b=2" falls through to the second.
                // `add_route` keeps patterns unique per method, so at most one route matches in
                // each pass.
                if (r.method == rec.method && r.pattern == rec.target) found = &r;
            }
            if (found == nullptr) {
                for (auto& r : routes) {
                    if (r.method == rec.method && r.pattern == rec.path) found = &r;
                }
            }
            if (found == nullptr) {
                return Reply::json(404, R"({"code":"not_found","title":"Not Found"})");
            }
            if (!found->handler) {
                // With two replies, successive requests use index 0, 1, 1, and so on. The reply is
                // copied under the lock because a test may replace the route meanwhile.
                Reply reply = found->replies.at(std::min(found->next, found->replies.size() - 1));
                ++found->next;
                return reply;
            }
            // Copied so that it outlives a replacement of its route while it runs. Handlers may
            // run at once on several worker threads, so state they share needs its own lock.
            handler = found->handler;
        }
        return handler(rec);  // outside the lock: a handler may look at the recorded requests
    }

    void serve(const httplib::Request& req, httplib::Response& res) {
        RecordedRequest rec;
        rec.method = req.method;
        rec.target = req.target;
        rec.path = target_path(req.target);
        for (const auto& [n, v] : req.headers) rec.headers.emplace_back(ascii_lower(n), v);
        rec.body = req.body;
        rec.remote_port = req.remote_port;
        Reply reply = answer(rec);
        res.status = reply.status;
        for (const auto& [n, v] : reply.headers) res.set_header(n, v);
        if (reply.break_body) {
            // The provider runs after `serve` has returned and `reply` is gone, so the lambda
            // holds its own copy.
            const std::string body = reply.body;
            // Announces 1000 bytes more than will come: a 5-byte body is declared as 1005, leaving
            // the client waiting for the rest when the connection ends.
            res.set_content_provider(body.size() + 1000, reply.content_type,
                                     [body](std::size_t offset, std::size_t, httplib::DataSink& sink) {
                                         if (offset == 0 && !body.empty())
                                             sink.write(body.data(), body.size());
                                         return false;  // the rest never comes: the connection is dropped
                                     });
            return;
        }
        // An empty body must not get here: `stream_repeated` takes an offset modulo the body's
        // size. A `repeat` of 0 or 1 sends the body once, below.
        if (reply.repeat > 1 && !reply.body.empty()) {
            stream_repeated(res, reply);
            return;
        }
        if (!reply.body.empty() || !reply.content_type.empty()) {
            res.set_content(reply.body,
                            reply.content_type.empty() ? "application/octet-stream" : reply.content_type);
            // `set_content` stores a type along with the body, so it is taken out again when the
            // reply asked for none.
            if (reply.content_type.empty()) res.headers.erase("Content-Type");
        }
    }

    static void stream_repeated(httplib::Response& res, const Reply& reply) {
        const std::string body = reply.body;
        const std::uint64_t times = reply.repeat;
        if (!reply.announce_length) {
            res.set_chunked_content_provider(
                reply.content_type,
                [body, times, sent = std::uint64_t{0}](std::size_t, httplib::DataSink& sink) mutable {
                    // `sent` survives between calls. With `times` 3, the calls that see 0, 1 and 2
                    // write the body, and the fourth sees 3 and ends the stream.
                    if (sent++ == times) {
                        sink.done();
                        return true;
                    }
                    return sink.write(body.data(), body.size());
                });
            return;
        }
        const std::uint64_t length = body.size() * times;
        res.set_content_provider(length, reply.content_type,
                                 [body](std::size_t offset, std::size_t left, httplib::DataSink& sink) {
                                     // Finds the place within the current copy: for a 10-byte body
                                     // sent 3 times (length 30), offset 25 gives 5, and at most
                                     // the remaining 5 bytes are written. The library calls again
                                     // with the new offset until the length is reached.
                                     const std::size_t at = offset % body.size();
                                     return sink.write(body.data() + at, std::min(body.size() - at, left));
                                 });
    }

    // The CA is made first because its key signs the other two. The server's key stays in memory;
    // only what a client needs is written to files.
    void make_pki() {
        // A writable array, since `mkdtemp` replaces the X's in place.
        char tmpl[] = "/tmp/cv-fake-server-XXXXXX";
        check(::mkdtemp(tmpl) != nullptr, "temporary directory");
        dir = tmpl;
        make_cert(
            ca, "corvalctl test CA", nullptr, 1,
            {{NID_basic_constraints, "critical,CA:TRUE"}, {NID_key_usage, "critical,keyCertSign,cRLSign"}});
        make_cert(server_kp, "localhost", &ca, 2,
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature"},
                   {NID_ext_key_usage, "serverAuth"},
                   {NID_subject_alt_name, "DNS:localhost,IP:127.0.0.1"}});
        make_cert(client_kp, "corvalctl test client", &ca, 3,
                  {{NID_basic_constraints, "critical,CA:FALSE"},
                   {NID_key_usage, "critical,digitalSignature"},
                   {NID_ext_key_usage, "clientAuth"}});
        write_pem(dir / "ca.pem", ca.cert, nullptr);
        write_pem(dir / "client.pem", client_kp.cert, nullptr);
        write_pem(dir / "client.key", nullptr, client_kp.key);
    }
};

FakeServer::FakeServer(FakeServerOptions options) : impl_(std::make_unique<Impl>()) {
    impl_->options = options;
    // The lambdas capture this pointer; it stays valid because the destructor joins the server
    // thread before `impl_` is destroyed.
    Impl* impl = impl_.get();
    if (options.tls) {
        impl->make_pki();
        // The callback runs while the server object is being constructed, so `make_pki` has to
        // come first. OpenSSL takes its own references, and the `KeyPair`s keep theirs.
        impl->server = std::make_unique<httplib::SSLServer>([impl](SSL_CTX& ctx) {
            if (SSL_CTX_use_certificate(&ctx, impl->server_kp.cert) != 1) return false;
            if (SSL_CTX_use_PrivateKey(&ctx, impl->server_kp.key) != 1) return false;
            if (impl->options.require_client_cert) {
                X509_STORE_add_cert(SSL_CTX_get_cert_store(&ctx), impl->ca.cert);
                // `SSL_VERIFY_PEER` alone would accept a client that sends no certificate; the
                // second flag makes that handshake fail.
                SSL_CTX_set_verify(&ctx, SSL_VERIFY_PEER | SSL_VERIFY_FAIL_IF_NO_PEER_CERT, nullptr);
            }
            return true;
        });
    } else {
        impl->server = std::make_unique<httplib::Server>();
    }
    impl->server->set_tcp_nodelay(true);
    // A client that keeps its connection gets to keep it: no cap on the requests one connection carries.
    impl->server->set_keep_alive_max_count(std::numeric_limits<std::size_t>::max());
    auto handler = [impl](const httplib::Request& req, httplib::Response& res) { impl->serve(req, res); };
    // One catch-all per method, so that matching, and the 404 for unknown paths, happens in
    // `answer`.
    impl->server->Get(".*", handler);
    impl->server->Post(".*", handler);
    impl->server->Put(".*", handler);
    impl->server->Patch(".*", handler);
    impl->server->Delete(".*", handler);
    // Binding before the thread starts makes the port known to `base_url` as soon as the
    // constructor returns.
    impl->port = impl->server->bind_to_any_port("127.0.0.1");
    if (impl->port <= 0) throw std::runtime_error("the fake server cannot listen on a loopback port");
    impl->thread = std::thread([impl] { impl->server->listen_after_bind(); });
    // `stop` only stops a server that is already running: wait for the loop to start.
    while (!impl->server->is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
}

FakeServer::~FakeServer() {
    impl_->server->stop();
    if (impl_->thread.joinable()) impl_->thread.join();
    if (!impl_->dir.empty()) {
        // Takes the error code form so that a failed removal cannot throw from the destructor.
        std::error_code ec;
        std::filesystem::remove_all(impl_->dir, ec);
    }
}

void FakeServer::route(std::string method, std::string pattern, Reply reply) {
    route(std::move(method), std::move(pattern), std::vector<Reply>{std::move(reply)});
}

void FakeServer::route(std::string method, std::string pattern, std::vector<Reply> replies) {
    // `answer` indexes with `replies.size() - 1`, which relies on the list never being empty.
    if (replies.empty()) throw std::invalid_argument("a route needs at least one reply");
    impl_->add_route(Impl::Route{std::move(method), std::move(pattern), std::move(replies), 0, {}});
}

// `handler` must hold a callable: an empty one makes `answer` turn to the reply list, which is
// empty here.
void FakeServer::route(std::string method, std::string pattern, Handler handler) {
    impl_->add_route(Impl::Route{std::move(method), std::move(pattern), {}, 0, std::move(handler)});
}

std::string FakeServer::base_url() const {
    // With TLS the host is a name listed in the server certificate, so the client's host name
    // check passes.
    return impl_->options.tls ? "https://localhost:" + std::to_string(impl_->port)
                              : "http://127.0.0.1:" + std::to_string(impl_->port);
}

std::uint16_t FakeServer::port() const {
    return static_cast<std::uint16_t>(impl_->port);
}

std::filesystem::path FakeServer::ca_pem_path() const {
    return impl_->dir.empty() ? std::filesystem::path() : impl_->dir / "ca.pem";
}
std::filesystem::path FakeServer::client_cert_path() const {
    return impl_->dir.empty() ? std::filesystem::path() : impl_->dir / "client.pem";
}
std::filesystem::path FakeServer::client_key_path() const {
    return impl_->dir.empty() ? std::filesystem::path() : impl_->dir / "client.key";
}

// Returns a snapshot, which later requests do not change.
std::vector<RecordedRequest> FakeServer::requests() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests;
}

std::size_t FakeServer::request_count() const {
    std::lock_guard lock(impl_->mutex);
    return impl_->requests.size();
}

// Empties the log only; routes keep their place in their reply lists.
void FakeServer::clear_requests() {
    std::lock_guard lock(impl_->mutex);
    impl_->requests.clear();
}

std::uint16_t unused_loopback_port() {
    const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
    if (fd < 0) throw std::runtime_error("socket");
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    // Port 0 lets the kernel choose a free one; `getsockname` then reads back which it was. The
    // socket never listens.
    addr.sin_port = 0;
    socklen_t len = sizeof addr;
    if (::bind(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
        ::getsockname(fd, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
        ::close(fd);
        throw std::runtime_error("bind");
    }
    ::close(fd);
    return ntohs(addr.sin_port);
}

}  // namespace cv::testing
