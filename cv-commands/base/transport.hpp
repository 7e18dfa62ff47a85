// Request and reply records of the API client, and the transport interface between them.
#pragma once

#include <cstdint>
#include <memory>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "cv-commands/base/console.hpp"
#include "cv-core/error.hpp"

namespace cv::commands {

enum class HttpMethod : std::uint8_t { GET = 0, POST = 1, PUT = 2, PATCH = 3, DELETE = 4 };

const char* method_name(HttpMethod m) noexcept;

using HeaderList = std::vector<std::pair<std::string, std::string>>;

// Where the body of a successful reply goes as it arrives, instead of into `ApiResponse::body`, so a
// large download is never held whole in memory.
class BodySink {
  public:
    virtual ~BodySink() = default;
    // A reply with a 2xx status begins: whatever an earlier try wrote is dropped.
    virtual void restart() = 0;
    // The next bytes of the body. A throw ends the transfer and is passed on by `send`.
    virtual void write(std::string_view bytes) = 0;
};

// A client identity for an agent endpoint: the PEM texts of the certificate (with its chain) and of
// the key, read once, so a pipe serves as well as a file however often the identity is used.
struct ClientCert {
    std::string cert_pem;
    std::string key_pem;
};

struct ApiRequest {
    std::string path;    // path and query below the base URL, starting with "/"; sent as it is
    HeaderList headers;  // sent in order; duplicates allowed, nothing replaced
    std::optional<std::string> body;
    // Absent: the management API. Present: an agent endpoint at the given base URL, or at the
    // context's server URL when the inner value is absent.
    std::optional<std::optional<std::string>> agent_endpoint;
    std::optional<ClientCert> client_cert;  // honoured on agent endpoints only
    // When set, the body of a 2xx reply goes here as it arrives; other replies are read whole.
    BodySink* body_sink = nullptr;
    HttpMethod method = HttpMethod::GET;
};

// The most body bytes of one reply that the transport holds in memory: well above the largest reply
// the program reads whole (a listing page of 1000 items, a record). Bodies that go to a sink (a
// download) are not bounded here.
inline constexpr std::size_t kMostReplyBytes = std::size_t{256} << 20;

// A reply whose body would pass kMostReplyBytes: the transfer is abandoned, and another try would
// fare no better, so the retries pass it on. Like other failures while a body is read, it carries no request
// context.
class ReplyTooLarge : public Error {
  public:
    ReplyTooLarge();
    std::shared_ptr<const Error> clone() const override { return std::make_shared<ReplyTooLarge>(*this); }
};

// Bytes of room the transport leaves after a received body (in its capacity, beyond its size), so
// the reply reader, which reads a few bytes past the end, parses the body where it is.
inline constexpr std::size_t kBodyReadPadding = 64;

// The reply to one request, whatever its status (a 404 or a 503 is a reply, not an error).
struct ApiResponse {
    std::uint16_t status = 0;
    // One pair per header value of the final response: names in lower case, in order of first
    // appearance with all values of one name together; a value holding any byte other than visible
    // ASCII (0x20-0x7E) and tab is empty.
    HeaderList headers;
    std::string body;  // the complete body, unchanged (empty when it went to the request's sink)
    bool body_in_sink = false;
};

// The road to the server. The one real implementation is the HTTP transport of the shell.
class ApiTransport {
  public:
    virtual ~ApiTransport() = default;
    virtual std::optional<std::string> server_url() const = 0;
    // Sends one request and returns the reply, whatever its status. Throws cv::Error on a transport
    // failure, Interrupted when `cancel` fired first (the request is abandoned), and ReplyTooLarge
    // for a body it refuses to hold. Not for use from several threads at once.
    virtual ApiResponse send(const ApiRequest& request, const Watcher* cancel = nullptr) = 0;
    // Starts readying what the first request needs (loading code; nothing is sent) on a thread of
    // its own, for a caller with other work to do before its first request. A failure here is met
    // again, and reported, by that request.
    virtual void ready_ahead() noexcept {}
};

// Builders; each takes the request by value and returns it, so calls chain.
ApiRequest request_new(HttpMethod method, std::string path);
ApiRequest request_header(ApiRequest request, std::string name, std::string value);
ApiRequest request_json_body(ApiRequest request, const nlohmann::json& value);

}  // namespace cv::commands
