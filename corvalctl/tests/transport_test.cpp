// The HTTP transport over real loopback sockets, against the fake management server.
#include "corvalctl/transport.hpp"

#include <arpa/inet.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <netinet/in.h>
#include <sys/eventfd.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <mutex>
#include <nlohmann/json.hpp>
#include <stdexcept>
#include <string>
#include <thread>
#include <tuple>

#include "corvalctl/config.hpp"
#include "cv-commands/base/console.hpp"
#include "cv-core/text.hpp"
#include "testing/error_text.hpp"
#include "testing/fake_server.hpp"
#include "testing/manual_watcher.hpp"
#include "testing/temp_home.hpp"

namespace cv::shell {
namespace {

using commands::ApiRequest;
using commands::HttpMethod;
using commands::request_new;
using testing::FakeServer;
using testing::FakeServerOptions;
using testing::Reply;

using testing::error_text;

// Even with no url the request counts as an agent one: it goes to the transport's own server but
// without the API token, and a transport with no server fails it with "no agent URL". A plain
// request_new would be sent as a management request.
ApiRequest agent_request(HttpMethod m, std::string path, std::optional<std::string> url = std::nullopt) {
    ApiRequest r = request_new(m, std::move(path));
    r.agent_endpoint = std::move(url);
    return r;
}

TEST(TransportTest, ManagementRequestCarriesTokenAgentAndPathAsIs) {
    FakeServer server;
    server.route("GET", "/api/v1/me", Reply::json(200, R"({"ok":true})"));
    server.route("GET", "/api/v1/teams/../x", Reply::json(200, "dots"));
    // All three trailing slashes have to go: paths begin with a slash of their own, so a base that
    // kept one would give a double slash in the target.
    HttpTransport t(server.base_url() + "///", "crv_secret", std::nullopt);
    EXPECT_EQ(t.server_url(), server.base_url());

    const auto reply = t.send(request_new(HttpMethod::GET, "/api/v1/me"));
    EXPECT_EQ(reply.status, 200);
    EXPECT_EQ(reply.body, R"({"ok":true})");
    // Dot segments are not folded away: the server sees the path as the client built it.
    EXPECT_EQ(t.send(request_new(HttpMethod::GET, "/api/v1/teams/../x")).body, "dots");

    const auto requests = server.requests();
    // ASSERT rather than EXPECT, since the lines below index the list and would read past its end
    // if a request were absent.
    ASSERT_EQ(requests.size(), 2u);
    EXPECT_EQ(requests[0].header("authorization"), "Bearer crv_secret");
    // The version is spelled out here, so this text has to change together with the one the
    // transport sends.
    EXPECT_EQ(requests[0].header("user-agent"), "corvalctl/1.0.0-rc.11");
    EXPECT_EQ(requests[0].target, "/api/v1/me");
    EXPECT_EQ(requests[1].target, "/api/v1/teams/../x");
    // One client for the run: the second request went over the first one's connection.
    EXPECT_EQ(requests[0].remote_port, requests[1].remote_port);
}

TEST(TransportTest, MissingServerTokenOrAgentUrl) {
    HttpTransport none(std::nullopt, std::nullopt, std::nullopt);
    EXPECT_EQ(error_text([&] { none.send(request_new(HttpMethod::GET, "/api/v1/me")); }),
              "no server: run `corvalctl login --server URL`, or set CORVALCTL_SERVER");
    EXPECT_EQ(error_text([&] { none.send(agent_request(HttpMethod::GET, "/agent/v1/x")); }), "no agent URL");
    // The token is checked before any connection is tried, so nothing has to listen at this port.
    // The transport above lacks both server and token, and there the server is the one reported.
    HttpTransport no_token("http://127.0.0.1:1", std::nullopt, std::nullopt);
    EXPECT_EQ(error_text([&] { no_token.send(request_new(HttpMethod::GET, "/api/v1/me")); }),
              "no API token: run `corvalctl login`, or set CORVALCTL_TOKEN");
    // Only slashes: an empty base, which fails when sending, with the request named.
    HttpTransport slashes(std::string("///"), "t", std::nullopt);
    EXPECT_EQ(slashes.server_url(), "");
    // The message begins with the method and the base joined to the path; with an empty base only
    // the path is left after "GET ".
    const std::string text = error_text([&] { slashes.send(request_new(HttpMethod::GET, "/api/v1/me")); });
    EXPECT_TRUE(text.starts_with("GET /api/v1/me: ")) << text;
}

TEST(TransportTest, EmptyTokenStillSendsBearer) {
    FakeServer server;
    server.route("GET", "/x", Reply::json(200, "{}"));
    // An empty token is not the same as none: std::nullopt fails with "no API token", while an
    // empty string is sent.
    HttpTransport t(server.base_url(), std::string(), std::nullopt);
    t.send(request_new(HttpMethod::GET, "/x"));
    const auto auth = server.requests().at(0).header("authorization");
    ASSERT_TRUE(auth);
    EXPECT_TRUE(auth->starts_with("Bearer")) << *auth;
    // "Bearer" has 6 characters and "Bearer " has 7, so this accepts the trailing space whether it
    // is kept or trimmed on the way, and rules out anything after it.
    EXPECT_LE(auth->size(), 7u);
}

TEST(TransportTest, AgentEndpointsNeverCarryTheToken) {
    FakeServer server;
    FakeServer other;
    server.route("GET", "/agent/v1/a", Reply::json(200, "server"));
    other.route("GET", "/agent/v1/a", Reply::json(200, "other"));
    HttpTransport t(server.base_url(), "crv_secret", std::nullopt);
    EXPECT_EQ(t.send(agent_request(HttpMethod::GET, "/agent/v1/a")).body, "server");
    // An agent URL overrides the transport's server for this one request. Its trailing slash must
    // be trimmed like the base's, or the target would begin with two slashes and not be the path
    // routed above.
    EXPECT_EQ(t.send(agent_request(HttpMethod::GET, "/agent/v1/a", other.base_url() + "/")).body, "other");
    EXPECT_FALSE(server.requests().at(0).header("authorization"));
    EXPECT_FALSE(other.requests().at(0).header("authorization"));
}

TEST(TransportTest, RepliesAreRecordsWhateverTheStatus) {
    FakeServer server;
    // The length is passed because the bytes include a NUL: built from the bare literal, the
    // string would end after 4 of its 6 bytes.
    Reply r = Reply::text(500, std::string("bin\xff\x00\x01", 6));
    // The two X-Multi headers have another between them, so the check below shows that repeated
    // names are neither merged nor reordered.
    r.headers = {{"X-Multi", "one"}, {"X-Latin", "caf\xc3\xa9"}, {"X-Multi", "two"}, {"X-Tab", "a\tb"}};
    server.route("GET", "/boom", r);
    Reply redirect = Reply::text(302, "");
    redirect.headers = {{"Location", "/elsewhere"}};
    server.route("GET", "/moved", redirect);
    server.route("GET", "/elsewhere", Reply::json(200, "followed"));
    HttpTransport t(server.base_url(), "t", std::nullopt);

    // A 500 comes back as an ordinary reply; send() throws when there is no complete reply to
    // return, not because of the status.
    const auto reply = t.send(request_new(HttpMethod::GET, "/boom"));
    EXPECT_EQ(reply.status, 500);
    EXPECT_EQ(reply.body, std::string("bin\xff\x00\x01", 6));
    std::vector<std::string> multi;
    for (const auto& [name, value] : reply.headers) {
        EXPECT_EQ(name, ascii_lower(name));
        if (name == "x-multi") multi.push_back(value);
        // A value with bytes outside ASCII is reported as empty instead of being passed on raw or
        // failing the reply. A tab, checked next, is kept as it is.
        if (name == "x-latin") {
            EXPECT_EQ(value, "");
        }
        if (name == "x-tab") {
            EXPECT_EQ(value, "a\tb");
        }
    }
    EXPECT_EQ(multi, (std::vector<std::string>{"one", "two"}));

    // Redirects are not followed.
    const auto moved = t.send(request_new(HttpMethod::GET, "/moved"));
    EXPECT_EQ(moved.status, 302);
    // Two requests are /boom and /moved. The route for /elsewhere exists so that a followed
    // redirect would succeed and show up here as a third.
    EXPECT_EQ(server.request_count(), 2u);
}

TEST(TransportTest, MethodsBodiesAndContentType) {
    FakeServer server;
    // Each route answers with its own method name, so the reply body proves which method reached
    // the server.
    for (const char* m : {"POST", "PUT", "PATCH", "DELETE"}) server.route(m, "/r", Reply::json(200, m));
    HttpTransport t(server.base_url(), "t", std::nullopt);
    ApiRequest post = request_new(HttpMethod::POST, "/r");
    // 3 bytes, a NUL and 4 more: the explicit 8 keeps the part after the NUL, which a transport
    // using C strings would lose.
    post.body = std::string("raw\0body", 8);
    EXPECT_EQ(t.send(post).body, "POST");
    // The nullptr becomes a JSON null, sent as the four characters "null". The content type comes
    // from request_json_body, not from the transport.
    EXPECT_EQ(t.send(commands::request_json_body(request_new(HttpMethod::PUT, "/r"), nullptr)).body, "PUT");
    ApiRequest patch = request_new(HttpMethod::PATCH, "/r");
    // A body set to the empty string here and no body set on the DELETE below both have to arrive
    // as empty requests, with the method unchanged.
    patch.body = "";
    EXPECT_EQ(t.send(patch).body, "PATCH");
    EXPECT_EQ(t.send(request_new(HttpMethod::DELETE, "/r")).body, "DELETE");

    const auto rs = server.requests();
    ASSERT_EQ(rs.size(), 4u);
    EXPECT_EQ(rs[0].body, std::string("raw\0body", 8));
    EXPECT_FALSE(rs[0].header("content-type"));  // nothing added by the transport
    // libcurl can add "Expect: 100-continue" to an upload by itself and then hold the body back
    // while it waits for the server's go-ahead.
    EXPECT_FALSE(rs[0].header("expect"));
    EXPECT_EQ(rs[1].body, "null");
    EXPECT_EQ(rs[1].header("content-type"), "application/json");
    EXPECT_EQ(rs[2].method, "PATCH");
    EXPECT_EQ(rs[2].body, "");
    EXPECT_EQ(rs[3].method, "DELETE");
    EXPECT_EQ(rs[3].body, "");
}

TEST(TransportTest, UnsafeRequestsAreRefusedBeforeSending) {
    FakeServer server;
    server.route("GET", "/x", Reply::json(200, "{}"));
    HttpTransport t(server.base_url(), "crv_t", std::nullopt);
    const std::string base = server.base_url();
    const struct {
        std::string name, value, reason;
    } cases[] = {
        {"x-a", "one\r\nx-injected: 1", "invalid value of header x-a"},
        {"x-a", std::string("nul\0", 4), "invalid value of header x-a"},
        {"bad name", "v", "invalid header name \"bad name\""},
        {"", "v", "empty header name"},
        {"x:y", "v", "invalid header name \"x:y\""},
    };
    // A line break in a value would end the header and start another one, as the first case tries
    // with x-injected. Each refusal names the method and full URL before the reason, like the
    // errors of a failed connection.
    for (const auto& c : cases) {
        ApiRequest r = commands::request_header(request_new(HttpMethod::GET, "/x"), c.name, c.value);
        EXPECT_EQ(error_text([&] { t.send(r); }), "GET " + base + "/x: " + c.reason);
    }
    // The error texts alone would not show when the check ran; a count of zero shows that no
    // request got as far as the server.
    EXPECT_EQ(server.request_count(), 0u);

    // The token never travels in clear text to a host that is not this machine.
    HttpTransport remote("http://corvalith.example.invalid", "crv_t", std::nullopt);
    // Names under .invalid never resolve, so the exact text also shows that the refusal comes
    // before the host is looked up.
    EXPECT_EQ(error_text([&] { remote.send(request_new(HttpMethod::GET, "/api/v1/me")); }),
              "GET http://corvalith.example.invalid/api/v1/me: refusing to send the API token over plain "
              "http:// to "
              "a host that is not loopback");
    // Nor do the enrolment and agent tokens of agent endpoints.
    EXPECT_EQ(error_text([&] {
                  t.send(agent_request(HttpMethod::POST, "/agent/v1/telegraf/enroll",
                                       "http://agents.example.invalid"));
              }),
              "POST http://agents.example.invalid/agent/v1/telegraf/enroll: refusing to send an enrolment or "
              "agent token over plain http:// to a host that is not loopback");
    HttpTransport no_scheme("corvalith.example.invalid", "crv_t", std::nullopt);
    // Only the named request is pinned, with the base as it was given; the reason after it is left
    // open.
    EXPECT_NE(error_text([&] {
                  no_scheme.send(request_new(HttpMethod::GET, "/api/v1/me"));
              }).find("GET corvalith.example.invalid/api/v1/me: "),
              std::string::npos);
}

TEST(TransportTest, LoopbackHosts) {
    for (const char* url : {"http://localhost:8080", "http://127.0.0.1", "http://127.1.2.3:9/x",
                            "http://[::1]:80", "http://LOCALHOST"}) {
        EXPECT_TRUE(url_host_is_loopback(url)) << url;
    }
    // The host is compared as a whole: names that merely begin with a loopback name or address do
    // not count. Text that is no URL gives false as well, the answer that keeps tokens from being
    // sent.
    for (const char* url : {"http://example.com", "http://127.0.0.1.example.com", "http://10.0.0.1",
                            "not a url", "http://[::2]", "http://localhost.evil.test"}) {
        EXPECT_FALSE(url_host_is_loopback(url)) << url;
    }
}

TEST(TransportTest, SameServer) {
    // Scheme, host and port decide, and the path does not. Case is ignored and a port left out
    // means the scheme's default, so :443 equals none for https. In the case with an @, the text
    // before it is user info and the host is evil.test. Hosts are compared as text, not resolved,
    // so localhost differs from 127.0.0.1. Without a scheme nothing matches, not even itself.
    const std::tuple<const char*, const char*, bool> cases[] = {
        {"https://corvalith.example", "https://corvalith.example/", true},
        {"https://Corvalith.EXAMPLE:443/", "HTTPS://corvalith.example", true},
        {"http://127.0.0.1:80", "http://127.0.0.1/", true},
        {"https://corvalith.example/api", "https://corvalith.example/other", true},
        {"https://corvalith.example", "http://corvalith.example", false},
        {"https://corvalith.example", "https://corvalith.example:8443", false},
        {"https://corvalith.example", "https://corvalith.example.evil.test", false},
        {"https://corvalith.example", "https://corvalith.example@evil.test", false},
        {"https://localhost:1", "https://127.0.0.1:1", false},
        {"corvalith.example", "corvalith.example", false},
        {"", "", false},
    };
    for (const auto& [a, b, same] : cases) {
        // Checked both ways round, as the answer must not depend on which URL is the first
        // argument.
        EXPECT_EQ(same_server(a, b), same) << a << " " << b;
        EXPECT_EQ(same_server(b, a), same) << b << " " << a;
    }
}

TEST(TransportTest, FailuresBeforeAndAfterTheHead) {
    const auto port = testing::unused_loopback_port();
    const std::string base = "http://127.0.0.1:" + std::to_string(port);
    HttpTransport dead(base, "t", std::nullopt);
    const std::string refused = error_text([&] { dead.send(request_new(HttpMethod::DELETE, "/api/v1/x")); });
    // The last part is libcurl's own wording for a refused connection; only the beginning is
    // compared, so further detail may follow it.
    EXPECT_TRUE(refused.starts_with("DELETE " + base + "/api/v1/x: Couldn't connect to server")) << refused;

    FakeServer server;
    Reply broken = Reply::json(200, R"({"items":[)");
    broken.break_body = true;
    server.route("GET", "/half", broken);
    HttpTransport t(server.base_url(), "t", std::nullopt);
    const std::string text = error_text([&] { t.send(request_new(HttpMethod::GET, "/half")); });
    EXPECT_FALSE(text.starts_with("GET ")) << text;  // the head had arrived: libcurl's error alone
    // The check above would also pass for "(no error)", the text that stands for a call that did
    // not throw, so it is ruled out separately.
    EXPECT_NE(text, "(no error)");
}

// A loopback server that answers every connection with the same raw bytes, then closes it: replies
// the fake server cannot give (no length, a length that is wrong).
class RawReplyServer {
  public:
    // The port is left at zero, so the kernel picks a free one and getsockname writes it back into
    // addr for base_url_. The socket is listening before the constructor returns, so a client may
    // connect at once: the backlog holds it until the thread accepts.
    explicit RawReplyServer(std::string reply) : reply_(std::move(reply)) {
        listener_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
        sockaddr_in addr{};
        addr.sin_family = AF_INET;
        addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
        socklen_t len = sizeof addr;
        if (listener_ < 0 || ::bind(listener_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) != 0 ||
            ::listen(listener_, 4) != 0 ||
            ::getsockname(listener_, reinterpret_cast<sockaddr*>(&addr), &len) != 0) {
            throw std::runtime_error("cannot listen on loopback");
        }
        base_url_ = "http://127.0.0.1:" + std::to_string(ntohs(addr.sin_port));
        // Started last, because serve() uses listener_ and reply_ from its first steps.
        thread_ = std::thread([this] { serve(); });
    }
    // On Linux, shutting down the listening socket makes a blocked accept4 fail, which ends
    // serve(); closing it alone would not wake the thread. The descriptor is closed after the join
    // so that its number cannot be reused while the thread still works with it.
    ~RawReplyServer() {
        ::shutdown(listener_, SHUT_RDWR);
        thread_.join();
        ::close(listener_);
    }
    // The thread holds this object's address and the object owns the descriptor, so a copy would
    // close and join what is not its own.
    RawReplyServer(const RawReplyServer&) = delete;
    RawReplyServer& operator=(const RawReplyServer&) = delete;

    const std::string& base_url() const { return base_url_; }

  private:
    // Connections are served one after another: a second client waits in the backlog until the
    // first has closed its end.
    void serve() {
        for (;;) {
            const int fd = ::accept4(listener_, nullptr, nullptr, SOCK_CLOEXEC);
            if (fd < 0) return;
            std::string head;
            char buf[4096];
            // The whole text so far is searched each time, so the blank line is found even when it
            // is split between two reads. A request body is not waited for, which suits the GET
            // requests used here.
            while (head.find("\r\n\r\n") == std::string::npos) {
                const ssize_t n = ::recv(fd, buf, sizeof buf, 0);
                if (n <= 0) break;
                head.append(buf, static_cast<std::size_t>(n));
            }
            for (std::size_t at = 0; at < reply_.size();) {
                // A large reply goes out in several partial sends, hence the loop. MSG_NOSIGNAL
                // turns a client that has hung up into an error return; without it SIGPIPE would
                // end the test program.
                const ssize_t n = ::send(fd, reply_.data() + at, reply_.size() - at, MSG_NOSIGNAL);
                if (n <= 0) break;
                at += static_cast<std::size_t>(n);
            }
            ::shutdown(fd, SHUT_WR);
            // Closing with unread input can reset the connection and cost the client the end of
            // the reply, so input is drained until the client closes. The destructor's join waits
            // for this too: a transport still holding its connection must be destroyed before the
            // server is.
            while (::recv(fd, buf, sizeof buf, 0) > 0) {
            }
            ::close(fd);
        }
    }

    // Set before the thread starts and not changed afterwards, so serve() reads it without a lock.
    std::string reply_;
    std::string base_url_;
    int listener_ = -1;
    std::thread thread_;
};

// Bytes no reply buffer starts out with room for, with a line feed every 100 bytes.
std::string large_body(std::size_t size) {
    std::string body;
    body.reserve(size);
    // Here i equals the bytes written so far. Letters repeat every 26 bytes and line feeds every
    // 100, so the pattern as a whole repeats only every 1300: a piece put in the wrong place shows
    // up unless it is off by a multiple of that.
    for (std::size_t i = 0; body.size() < size; ++i)
        body.push_back(i % 100 == 99 ? '\n' : static_cast<char>('a' + i % 26));
    return body;
}

TEST(TransportTest, LargeBodiesArriveWholeWithAnyLength) {
    // 5 MiB, or 5242880 bytes.
    const std::string body = large_body(5u << 20);

    // With a true content-length.
    FakeServer server;
    server.route("GET", "/big", Reply::text(200, body));
    HttpTransport t(server.base_url(), "t", std::nullopt);
    EXPECT_EQ(t.send(request_new(HttpMethod::GET, "/big")).body, body);

    // Without one: the body ends when the connection closes, or with the last chunk.
    RawReplyServer closing("HTTP/1.1 200 OK\r\nConnection: close\r\n\r\n" + body);
    // The transport is a temporary, gone at the end of this statement. That closes its connection,
    // which the raw server waits for before it can stop.
    EXPECT_EQ(
        HttpTransport(closing.base_url(), "t", std::nullopt).send(request_new(HttpMethod::GET, "/")).body,
        body);
    std::string chunked = "HTTP/1.1 200 OK\r\nTransfer-Encoding: chunked\r\n\r\n";
    // 74 full chunks of 70000 bytes (size line "11170" in hex) and a last one of 62880 ("f5a0").
    // substr cuts the last piece short by itself.
    for (std::size_t at = 0; at < body.size(); at += 70000) {
        const std::string piece = body.substr(at, 70000);
        chunked += fmt::format("{:x}\r\n{}\r\n", piece.size(), piece);
    }
    // The chunk of size zero marks the end of the body; without it the closed connection would
    // count as a transfer cut short.
    chunked += "0\r\n\r\n";
    RawReplyServer chunks(chunked);
    EXPECT_EQ(
        HttpTransport(chunks.base_url(), "t", std::nullopt).send(request_new(HttpMethod::GET, "/")).body,
        body);
}

TEST(TransportTest, ContentLengthThatLies) {
    // Shorter than what follows: the body is the announced bytes.
    RawReplyServer shorter("HTTP/1.1 200 OK\r\nContent-Length: 5\r\nConnection: close\r\n\r\nhello world");
    // 5 of the 11 bytes sent are taken; the rest must neither be added to the body nor fail the
    // request.
    EXPECT_EQ(
        HttpTransport(shorter.base_url(), "t", std::nullopt).send(request_new(HttpMethod::GET, "/")).body,
        "hello");

    // Far longer than what follows, up to lengths no memory could hold: a failure while the body is
    // read, never an attempt to hold the announced size.
    for (const std::string length : {"4000000", "1000000000000000", "9223372036854775807"}) {
        // Each length is above the 300000 bytes really sent: first one that memory could easily
        // hold, then 10^15, then 2^63 - 1, the largest signed 64-bit value, where adding even one
        // byte would overflow.
        RawReplyServer longer("HTTP/1.1 200 OK\r\nContent-Length: " + length + "\r\n\r\n" +
                              large_body(300000));
        HttpTransport t(longer.base_url(), "t", std::nullopt);
        const std::string text = error_text([&] { t.send(request_new(HttpMethod::GET, "/")); });
        // No "GET " in front means that the head was accepted and the failure came while the body
        // was read, as in FailuresBeforeAndAfterTheHead.
        EXPECT_FALSE(text.starts_with("GET ")) << length << ": " << text;
        EXPECT_NE(text, "(no error)") << length;
    }
}

TEST(TransportTest, CaFileErrors) {
    testing::TempHome home;
    // Returns a callable so that error_text can run the read and catch its error. The path is
    // captured by copy, since the callable outlives the reference it was given.
    const auto with_ca = [](const std::filesystem::path& file) {
        return [file] { HttpTransport("https://x", "t", read_ca_file(file)); };
    };
    const auto missing = home.path() / "missing.pem";
    EXPECT_EQ(error_text(with_ca(missing)), "CA file " + missing.string() + ": No such file or directory");
    // A folder can be opened for reading on Linux and fails only at the read, so its message
    // begins differently from that of the file that is not there.
    EXPECT_EQ(error_text(with_ca(home.path())), "reading " + home.path().string() + ": Is a directory");
    const auto text = home.write_file("text.pem", "just some text\n");
    EXPECT_EQ(error_text(with_ca(text)), text.string() + " holds no PEM certificate");
    FakeServer tls_server(FakeServerOptions{.tls = true});
    // A private key is well-formed PEM, so this shows that a certificate block is required and not
    // just PEM of some kind.
    const auto key_only = tls_server.client_key_path();
    EXPECT_EQ(error_text(with_ca(key_only)), key_only.string() + " holds no PEM certificate");
    // The markers are right but the content is not base64. Here a reason follows the colon, unlike
    // the cases above where no certificate block was found at all.
    const auto corrupt =
        home.write_file("corrupt.pem", "-----BEGIN CERTIFICATE-----\n@@@@\n-----END CERTIFICATE-----\n");
    const std::string corrupt_text = error_text(with_ca(corrupt));
    EXPECT_TRUE(corrupt_text.starts_with(corrupt.string() + " holds no PEM certificate: ")) << corrupt_text;
    // A good CA file is read at once; nothing is sent.
    EXPECT_NO_THROW(with_ca(tls_server.ca_pem_path())());
}

TEST(TransportTest, PrivateCaIsTrustedOnTopOfTheSystemRoots) {
    FakeServer server(FakeServerOptions{.tls = true});
    server.route("GET", "/api/v1/me", Reply::json(200, R"({"display_name":"me"})"));
    HttpTransport trusting(server.base_url(), "crv_t", read_ca_file(server.ca_pem_path()));
    EXPECT_EQ(trusting.send(request_new(HttpMethod::GET, "/api/v1/me")).status, 200);
    EXPECT_EQ(trusting.send(request_new(HttpMethod::GET, "/api/v1/me")).status, 200);
    // The same client port twice means one TLS connection served both requests, so a private CA
    // does not cost a new handshake each time.
    EXPECT_EQ(server.requests().at(0).remote_port, server.requests().at(1).remote_port);

    // The same server without the CA file has to fail, which shows that the success above came
    // from that file and not from checks being off.
    HttpTransport plain(server.base_url(), "crv_t", std::nullopt);
    const std::string text = error_text([&] { plain.send(request_new(HttpMethod::GET, "/api/v1/me")); });
    EXPECT_TRUE(text.starts_with("GET " + server.base_url() + "/api/v1/me: ")) << text;
    EXPECT_NE(text.find("certificate"), std::string::npos) << text;
}

TEST(TransportTest, ClientIdentityOnlyForAgentEndpoints) {
    FakeServer server(FakeServerOptions{.tls = true, .require_client_cert = true});
    server.route("GET", "/agent/v1/config", Reply::json(200, "agent"));
    server.route("GET", "/api/v1/me", Reply::json(200, "api"));
    HttpTransport t(server.base_url(), "crv_t", read_ca_file(server.ca_pem_path()));
    const std::string cert = cv::testing::read_whole_file(server.client_cert_path());
    const std::string key = cv::testing::read_whole_file(server.client_key_path());
    ApiRequest with_id = agent_request(HttpMethod::GET, "/agent/v1/config");
    with_id.client_cert = commands::ClientCert{cert, key};
    EXPECT_EQ(t.send(with_id).body, "agent");
    EXPECT_FALSE(server.requests().at(0).header("authorization"));

    // Without an identity the server turns the handshake down; on a management request the identity
    // is ignored.
    EXPECT_NE(error_text([&] { t.send(agent_request(HttpMethod::GET, "/agent/v1/config")); }), "(no error)");
    // The refusals also show that the connection opened with the identity is not reused for
    // requests without it: over that connection they would have been answered.
    ApiRequest management = request_new(HttpMethod::GET, "/api/v1/me");
    management.client_cert = with_id.client_cert;
    EXPECT_NE(error_text([&] { t.send(management); }), "(no error)");

    ApiRequest swapped = with_id;
    swapped.client_cert = commands::ClientCert{key, cert};
    EXPECT_EQ(t.send(swapped).body, "agent");  // one PEM text: the order of the two texts does not matter

    ApiRequest wrong_key = with_id;
    // The CA file holds a certificate but no key, so the two texts together contain certificates
    // only.
    wrong_key.client_cert->key_pem = cv::testing::read_whole_file(server.ca_pem_path());
    EXPECT_EQ(error_text([&] { t.send(wrong_key); }), "the client certificate and key: no private key found");
}

TEST(TransportTest, ClientIdentityChecks) {
    FakeServer server(FakeServerOptions{.tls = true});
    FakeServer other(FakeServerOptions{.tls = true});
    // Both texts are valid by themselves, but they come from two servers' clients and so are not a
    // pair; only comparing the key with the certificate can tell.
    const commands::ClientCert mismatched{cv::testing::read_whole_file(server.client_cert_path()),
                                          cv::testing::read_whole_file(other.client_key_path())};
    // Checked before anything is sent: nothing listens at this address.
    HttpTransport t("https://127.0.0.1:1", "t", std::nullopt);
    // Trying to connect to port 1 would give an error beginning with "GET ", so these exact texts
    // prove that the identity is checked first. With both texts empty, the certificate is the one
    // reported.
    const struct {
        commands::ClientCert identity;
        std::string error;
    } cases[] = {
        {mismatched, "the client certificate and key: the key does not belong to the certificate"},
        {commands::ClientCert{"", ""}, "the client certificate and key: no certificate found"},
    };
    for (const auto& c : cases) {
        ApiRequest request = agent_request(HttpMethod::GET, "/agent/v1/config");
        request.client_cert = c.identity;
        EXPECT_EQ(error_text([&] { t.send(request); }), c.error);
    }

    // The CA file is read once: a request with an identity takes the text read at the start, even once
    // the file is gone, and only the identity fails.
    testing::TempHome home;
    const auto ca = home.write_file("ca.pem", cv::testing::read_whole_file(server.ca_pem_path()));
    HttpTransport with_ca("https://127.0.0.1:1", "t", read_ca_file(ca));
    // If the transport opened the file again for the new identity, the error below would be about
    // the CA file instead of the key.
    std::filesystem::remove(ca);
    ApiRequest request = agent_request(HttpMethod::GET, "/agent/v1/config");
    request.client_cert = mismatched;
    EXPECT_EQ(error_text([&] { with_ca.send(request); }), cases[0].error);
}

using testing::ManualWatcher;

TEST(TransportTest, InterruptAbandonsATransferInFlight) {
    // Made before the server, so they outlive the server's thread, which may still be leaving the
    // handler when the test ends.
    ManualWatcher watcher;
    std::mutex m;
    std::condition_variable cv;
    bool release = false;
    FakeServer server;
    // Runs on the server's thread while the test's own thread is inside send(), so everything it
    // captures by reference is shared between the two.
    server.route("GET", "/slow", [&](const testing::RecordedRequest&) {
        watcher.fire();  // Ctrl-C arrives while the client waits for the reply head
        std::unique_lock lock(m);
        // The reply is held until send() has returned, so only the interrupt can end the request.
        // Should that not work, the wait gives up after 10 seconds, "late" is delivered and the
        // test fails instead of hanging.
        cv.wait_for(lock, std::chrono::seconds(10), [&] { return release; });
        return Reply::json(200, "late");
    });
    HttpTransport t(server.base_url(), "t", std::nullopt);
    EXPECT_THROW(t.send(request_new(HttpMethod::GET, "/slow"), &watcher), commands::Interrupted);
    {
        // Set under the mutex so that the handler cannot check the flag, miss the change and the
        // notification, and then sleep out its full 10 seconds.
        std::lock_guard lock(m);
        release = true;
    }
    cv.notify_all();
}

}  // namespace
}  // namespace cv::shell
