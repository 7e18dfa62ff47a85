// A fake management server for tests: cpp-httplib on a loopback port in its own thread, with the
// routes and replies each test gives, recording every request it receives. Optionally over TLS with
// a CA and a server certificate made at start (the CA's PEM file is handed to the client under test).
#pragma once

#include <cstdint>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::testing {

using Headers = std::vector<std::pair<std::string, std::string>>;

// One request as the server received it.
struct RecordedRequest {
    std::string method;
    std::string target;  // path and query as sent ("/api/v1/x?limit=1000")
    std::string path;    // the target without its query, not decoded
    Headers headers;     // names in lower case, in the order received
    std::string body;
    int remote_port = 0;  // the client's side of the connection: equal ports, one connection

    // The first value of header `name` (any case).
    std::optional<std::string> header(std::string_view name) const;
    // Every value of header `name` (any case), in order.
    std::vector<std::string> header_values(std::string_view name) const;
};

// One reply.
struct Reply {
    int status = 200;
    std::string body;
    std::string content_type = "application/json";  // empty: no content-type header
    Headers headers;
    // Ends the connection after the head, before the announced body: a transport failure while the
    // body is read.
    bool break_body = false;
    // The body sent this many times over, streamed (a reply far larger than the test holds): with
    // its whole length announced, or in chunks without one. The stream ends early when the client
    // goes away.
    std::uint64_t repeat = 1;
    bool announce_length = true;

    static Reply json(int status, std::string body) {
        Reply r;
        r.status = status;
        r.body = std::move(body);
        return r;
    }
    static Reply text(int status, std::string body) {
        Reply r = json(status, std::move(body));
        r.content_type = "text/plain";
        return r;
    }
};

using Handler = std::function<Reply(const RecordedRequest&)>;

struct FakeServerOptions {
    bool tls = false;
    // With TLS: ask for a client certificate signed by the server's CA (requests without one fail).
    bool require_client_cert = false;
};

class FakeServer {
  public:
    explicit FakeServer(FakeServerOptions options = {});
    ~FakeServer();
    FakeServer(const FakeServer&) = delete;
    FakeServer& operator=(const FakeServer&) = delete;

    // Routes are matched by method and then by the whole target ("/a?b=1") or, failing that, by the
    // path alone. A later route for the same method and pattern replaces the earlier one.
    // Unmatched requests get 404 {"title":"Not Found","code":"not_found"}.
    void route(std::string method, std::string pattern, Reply reply);
    // Replies given in turn; the last one repeats.
    void route(std::string method, std::string pattern, std::vector<Reply> replies);
    void route(std::string method, std::string pattern, Handler handler);

    // "http://127.0.0.1:{port}" or, with TLS, "https://localhost:{port}".
    std::string base_url() const;
    std::uint16_t port() const;
    // With TLS: PEM files made at start (the CA that signed the server certificate, and a client
    // certificate with its key, signed by the same CA). Empty paths without TLS.
    std::filesystem::path ca_pem_path() const;
    std::filesystem::path client_cert_path() const;
    std::filesystem::path client_key_path() const;

    // Requests received so far, in order.
    std::vector<RecordedRequest> requests() const;
    std::size_t request_count() const;
    void clear_requests();

  private:
    struct Impl;
    std::unique_ptr<Impl> impl_;
};

// A loopback port on which nothing listens (bound, then released): connections to it are refused.
std::uint16_t unused_loopback_port();

}  // namespace cv::testing
