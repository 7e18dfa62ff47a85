/*
 * Sends requests to the management API and turns the replies into JSON values, records or files.
 * The JSON, record and file helpers build a request and pass it down to `send_with_retries`, which
 * alone decides on repeats; `send_checked` then turns a non-2xx status into an ApiError before a
 * body is parsed. Downloads take a side path through `send_into`, where the body goes to a
 * caller's sink while the same retry loop runs. On top of these sit the listing warning, the
 * operation polling and the choice of a host's agent, which use the transport held by the command
 * context.
 */
#include "cv-commands/api/client.hpp"

#include <fmt/format.h>
#include <sys/random.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <exception>
#include <nlohmann/json.hpp>

#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/base/context.hpp"
#include "cv-commands/base/terminal.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;

// Both limits count the first try, so 3 allows at most two repeats and 5 at most four.
constexpr int kMostTriesTransport = 3;  // transport errors and 503
constexpr int kMostTries429 = 5;
constexpr std::uint64_t kRetryAfterCapSeconds = 10;
constexpr std::string_view kExcludedPostPrefixes[] = {"/api/v1/tokens", "/api/v1/enrollment-tokens"};

void wait(const CallOptions& options, std::chrono::nanoseconds duration) {
    if (options.retry.sleep) {
        options.retry.sleep(duration, options.cancel);
    } else {
        sleep_for(duration, options.cancel);
    }
}

json send_with_body(ApiTransport& api, HttpMethod method, std::string_view path, const json& body,
                    const CallOptions& options) {
    return send_json(api, request_json_body(request_new(method, std::string(path)), body), options);
}

RecordDoc send_record_with_body(ApiTransport& api, HttpMethod method, std::string_view path, const json& body,
                                const CallOptions& options) {
    return send_record(api, request_json_body(request_new(method, std::string(path)), body), options);
}

}  // namespace

// PUT, PATCH and DELETE fall to the default and are not repeated after a transport error or a 503,
// when the server may already have acted on them. The answer does not govern 429, which
// `send_with_retries` repeats for every method.
bool request_is_retryable(const ApiRequest& request) noexcept {
    switch (request.method) {
        case HttpMethod::GET:
            return true;
        case HttpMethod::POST:
            if (request.agent_endpoint) return false;
            // The match is on the start of the path, so "/api/v1/tokens/abc" is excluded as well
            // as "/api/v1/tokens" itself.
            for (const auto prefix : kExcludedPostPrefixes) {
                if (request.path.starts_with(prefix)) return false;
            }
            return true;
        default:
            return false;
    }
}

std::chrono::seconds retry_after_delay(const ApiResponse& response) noexcept {
    const auto value = find_header(response, kRetryAfterHeader);
    if (!value || value->empty()) return std::chrono::seconds(1);
    const auto n = parse_u64(*value, /*allow_plus=*/true);
    if (!n) return std::chrono::seconds(1);
    // The cap is applied while the number is still unsigned, so even the largest 64-bit value fits
    // the signed cast: "+25" gives 10 s, "4" gives 4 s and "0" gives no delay.
    return std::chrono::seconds(static_cast<std::int64_t>(std::min(*n, kRetryAfterCapSeconds)));
}

std::string new_idempotency_key() {
    std::array<unsigned char, 16> b{};
    // The kernel's CSPRNG; it blocks only until it is first seeded at boot.
    for (std::size_t got = 0; got < b.size();) {
        const ssize_t n = ::getrandom(b.data() + got, b.size() - got, 0);
        // A signal may end the call before any byte is delivered; that is tried again. A short
        // read is not an error either: `got` moves on and the next call fills the rest, so the key
        // never contains leftover zero bytes.
        if (n < 0 && errno == EINTR) continue;
        if (n <= 0) throw Error("the system's random source failed");
        got += static_cast<std::size_t>(n);
    }
    // Only the top bits are overwritten, the rest stays random: a byte 6 of 0xAB becomes 0x4B, and
    // a byte 8 of 0xFF becomes 0xBF.
    b[6] = static_cast<unsigned char>((b[6] & 0x0F) | 0x40);  // version 4
    b[8] = static_cast<unsigned char>((b[8] & 0x3F) | 0x80);  // variant 10
    return fmt::format(
        "{:02x}{:02x}{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}-{:02x}{:02x}{:02x}{:02x}{:02x}{:"
        "02x}",
        b[0], b[1], b[2], b[3], b[4], b[5], b[6], b[7], b[8], b[9], b[10], b[11], b[12], b[13], b[14], b[15]);
}

// Takes the request by value because it may add a header to it, and sends that same object on
// every try. The loop has three ways out: a reply that is not to be repeated, an exception that is
// not to be repeated, or an interrupted wait.
ApiResponse send_with_retries(ApiTransport& api, ApiRequest request, const CallOptions& options) {
    const bool retryable = request_is_retryable(request);
    // The key is added before the loop, since a fresh key for each try would make the repeats look
    // like separate requests. A key that the caller has already set is kept.
    if (retryable && request.method == HttpMethod::POST &&
        !find_header(request.headers, kIdempotencyKeyHeader)) {
        request.headers.emplace_back(kIdempotencyKeyHeader, new_idempotency_key());
    }
    // One counter serves all causes, so the limits interact. A GET answered 503, 503, 429, 503
    // waits after the first three replies, the third because 3 < 5, and returns the fourth,
    // because 4 is past the limit for 503.
    for (int tries = 1;; ++tries) {
        ApiResponse reply;
        try {
            reply = api.send(request, options.cancel);
        } catch (const Interrupted&) {
            // Handlers are tried in order, so this one and the next must stay ahead of the Error
            // handler, which would otherwise be able to count a cancelled or oversized transfer as
            // a transport error and send again.
            throw;
        } catch (const ReplyTooLarge&) {
            throw;
        } catch (const Error&) {
            // Beyond this check `tries` is 1 or 2, which is why two wait lengths are enough. The
            // choice follows the try's number, not the number of transport errors: a 503 followed
            // by a transport error waits the second length.
            if (!retryable || tries >= kMostTriesTransport) throw;
            wait(options, tries == 1 ? options.retry.after_first_transport_error
                                     : options.retry.after_second_transport_error);
            continue;
        }
        const bool again = (reply.status == 503 && retryable && tries < kMostTriesTransport) ||
                           (reply.status == 429 && tries < kMostTries429);
        if (!again) return reply;
        // Read before the reply is reset, because the reset drops the headers. The reset itself
        // frees the refused body before the wait rather than after it.
        const auto delay = retry_after_delay(reply);
        reply = {};
        // The header's seconds are scaled by the configured unit: a value of 3 with a unit of 1 ms
        // waits 3 ms.
        wait(options, options.retry.retry_after_unit * delay.count());
    }
}

ApiResponse send_checked(ApiTransport& api, ApiRequest request, const CallOptions& options) {
    ApiResponse reply = send_with_retries(api, std::move(request), options);
    if (status_is_success(reply)) return reply;
    throw api_error_from_response(reply);
}

json send_json(ApiTransport& api, ApiRequest request, const CallOptions& options) {
    return decode_reply_body(send_checked(api, std::move(request), options).body);
}

json api_get(ApiTransport& api, std::string_view path, const CallOptions& options) {
    return send_json(api, request_new(HttpMethod::GET, std::string(path)), options);
}

// Differs from `api_get` in what happens to a successful reply with, say, an HTML body: `api_get`
// hands the text back as a JSON string, while this throws, so a caller cannot mistake it for data.
json api_get_required_json(ApiTransport& api, std::string_view path, const CallOptions& options) {
    const std::string body = send_checked(api, request_new(HttpMethod::GET, std::string(path)), options).body;
    if (auto value = try_reply_json(body)) return std::move(*value);
    throw reply_not_json(HttpMethod::GET, path);
}

json api_post(ApiTransport& api, std::string_view path, json body, const CallOptions& options) {
    return send_with_body(api, HttpMethod::POST, path, body, options);
}

json api_put(ApiTransport& api, std::string_view path, json body, const CallOptions& options) {
    return send_with_body(api, HttpMethod::PUT, path, body, options);
}

json api_patch(ApiTransport& api, std::string_view path, json body, const CallOptions& options) {
    return send_with_body(api, HttpMethod::PATCH, path, body, options);
}

json api_delete(ApiTransport& api, std::string_view path, const CallOptions& options) {
    return send_json(api, request_new(HttpMethod::DELETE, std::string(path)), options);
}

Error reply_not_json(HttpMethod method, std::string_view path) {
    return Error(fmt::format("{} {}: the server's reply is not JSON", method_name(method), path));
}

RecordDoc send_record(ApiTransport& api, ApiRequest request, const CallOptions& options) {
    // Method and path are copied first because the request is moved into the call below, and the
    // error message still needs them afterwards.
    const HttpMethod method = request.method;
    std::string path = request.path;
    RecordDoc doc;
    if (!doc.parse_json(send_checked(api, std::move(request), options).body))
        throw reply_not_json(method, path);
    return doc;
}

RecordDoc api_get_record(ApiTransport& api, std::string_view path, const CallOptions& options) {
    return send_record(api, request_new(HttpMethod::GET, std::string(path)), options);
}

RecordDoc api_post_record(ApiTransport& api, std::string_view path, const json& body,
                          const CallOptions& options) {
    return send_record_with_body(api, HttpMethod::POST, path, body, options);
}

RecordDoc api_put_record(ApiTransport& api, std::string_view path, const json& body,
                         const CallOptions& options) {
    return send_record_with_body(api, HttpMethod::PUT, path, body, options);
}

std::optional<RecordDoc> api_get_record_optional(ApiTransport& api, std::string_view path,
                                                 const CallOptions& options) {
    try {
        return api_get_record(api, path, options);
    } catch (const ApiError& e) {
        // Only the status 404 means absence. Other API errors pass on, and so does a 2xx reply
        // that is not JSON, since that failure is a plain Error and is not caught here.
        if (e.status() == 404) return std::nullopt;
        throw;
    }
}

namespace {

// Thrown through the transport in place of a sink's own failure: it is no cv::Error, so the
// retries never take a local failure (a full disk) for a transport error worth another try.
struct SinkStopped {};

// Wraps a caller's sink so that its exceptions cross the retry loop unseen. The original exception
// is stored and SinkStopped is thrown instead; `send_into` catches that and calls `rethrow`, which
// is valid only after a failure has been stored.
class GuardedSink final : public BodySink {
  public:
    explicit GuardedSink(BodySink& sink) : sink_(sink) {}
    void restart() override {
        guarded([&] { sink_.restart(); });
    }
    void write(std::string_view bytes) override {
        guarded([&] { sink_.write(bytes); });
    }
    [[noreturn]] void rethrow() const { std::rethrow_exception(failure_); }

  private:
    template <class F>
    void guarded(F&& f) {
        try {
            f();
        } catch (...) {
            failure_ = std::current_exception();
            throw SinkStopped{};
        }
    }
    BodySink& sink_;
    std::exception_ptr failure_;
};

}  // namespace

// The guard lives on this stack frame and the request points to it, so the transport may use the
// sink only until `send_with_retries` returns.
ApiResponse send_into(ApiTransport& api, ApiRequest request, BodySink& sink, const CallOptions& options) {
    GuardedSink guarded(sink);
    request.body_sink = &guarded;
    try {
        ApiResponse reply = send_with_retries(api, std::move(request), options);
        // Gives the sink the same sequence, `restart` then `write`, when the transport returned
        // the body in memory. Replies outside 2xx are left alone, so their body is still there for
        // the error report.
        if (status_is_success(reply) && !reply.body_in_sink) {
            // A transport that reads bodies whole.
            guarded.restart();
            guarded.write(reply.body);
            reply.body.clear();
            reply.body_in_sink = true;
        }
        return reply;
    } catch (const SinkStopped&) {
        // The caller gets the sink's own exception with its type intact, not the marker.
        guarded.rethrow();
    }
}

void api_get_into(ApiTransport& api, std::string_view path, BodySink& sink, const CallOptions& options) {
    const ApiResponse reply = send_into(api, request_new(HttpMethod::GET, std::string(path)), sink, options);
    if (!status_is_success(reply)) throw api_error_from_response(reply);
}

namespace {

// A file made when the first successful reply begins, then written as the body arrives.
class StagedFileSink final : public BodySink {
  public:
    // Keeps a reference to `open`, so the function must outlive the sink; in `api_get_into_file`
    // it is a parameter and does.
    explicit StagedFileSink(const std::function<core::StagedFile()>& open) : open_(open) {}
    void restart() override {
        // The file is opened once and reused: a repeated transfer rewinds the same file instead of
        // making another.
        if (!file_) file_.emplace(open_());
        file_->restart();
    }
    void write(std::string_view bytes) override { file_->write(bytes); }
    core::StagedFile take() {
        // Covers a success in which `restart` was never called, so the caller still receives a
        // file. The file is moved out, so `take` is meant to be called once, at the end.
        if (!file_) file_.emplace(open_());
        return std::move(*file_);
    }

  private:
    const std::function<core::StagedFile()>& open_;
    std::optional<core::StagedFile> file_;
};

}  // namespace

core::StagedFile api_get_into_file(ApiTransport& api, std::string_view path,
                                   const std::function<core::StagedFile()>& open,
                                   const CallOptions& options) {
    StagedFileSink sink(open);
    api_get_into(api, path, sink, options);
    return sink.take();
}

void warn_if_more_pages(const CommandContext& ctx, std::string_view path, const Record& reply) {
    if (!reply["next_cursor"].string_or({}).empty()) {
        write_error_line(ctx, fmt::format("warning: only the first page of {} was read", path));
    }
}

RecordDoc get_first_page_record(const CommandContext& ctx, std::string_view path) {
    RecordDoc reply = api_get_record(*ctx.api, path);
    warn_if_more_pages(ctx, path, reply.root());
    return reply;
}

std::chrono::nanoseconds checked_poll_interval(const CommandContext& ctx) {
    if (ctx.poll_interval_refusal) throw UsageError(*ctx.poll_interval_refusal);
    return ctx.poll_interval;
}

// Each round looks at the current record first and sleeps and polls only if it is unfinished, so
// an operation that starts out finished costs no request. There is no limit on the rounds: an
// unknown or missing state keeps polling until a request fails or the watcher fires.
RecordDoc wait_operation(const CommandContext& ctx, RecordDoc operation, const CallOptions& options) {
    const auto interval = checked_poll_interval(ctx);
    const Record started = operation.root();
    // Built before `operation` is moved from, and once only: later records are not asked for their
    // id.
    const std::string poll_path = fmt::format(
        "/api/v1/operations/{}",
        id_segment(started["id"].to_json(), ReadId{"no operation id in " + started.compact_text()}));
    RecordDoc current = std::move(operation);
    std::string last_line;
    for (;;) {
        const Record record = current.root();
        const std::optional<std::string_view> state = record["state"].string();
        if (state == "succeeded" || state == "failed") return current;
        const std::string_view kind = record["kind"].string_or("operation");
        const std::string_view state_text = state.value_or(std::string_view());
        const std::optional<double> progress = record["progress"].as_number();
        // Progress is a fraction: kind "deploy", state "running" and progress 0.42 give "deploy
        // running: 42%". Rounding to whole percents also means that small steps leave the line
        // unchanged and print nothing.
        std::string line = progress ? fmt::format("{} {}: {:.0f}%", kind, state_text, *progress * 100.0)
                                    : fmt::format("{} {}", kind, state_text);
        if (line != last_line) {
            write_error_line(ctx, cell_text(line, error_cell_form(ctx)));
            last_line = std::move(line);
        }
        sleep_for(interval, options.cancel);
        current = api_get_record(*ctx.api, poll_path, options);
    }
}

HostAgent resolve_host_agent_record(const CommandContext& ctx, std::string_view host,
                                    std::optional<std::string_view> kind, const CallOptions& options) {
    HostAgent found{
        api_get_record(*ctx.api, fmt::format("/api/v1/hosts/{}", encode_path_segment(host)), options),
        Record()};
    std::size_t candidates = 0;
    for (const Record agent : found.host.root()["agents"].elements()) {
        // An agent without a text `kind` yields an empty optional, which is unequal to any wanted
        // kind, so it is skipped.
        if (kind && agent["kind"].string() != *kind) continue;
        // Keeps the first match but goes on counting, since one match must be told from several.
        // With kinds "vector" and "other", no filter counts 2 and fails, while "vector" counts 1
        // and succeeds.
        if (++candidates == 1) found.agent = agent;
    }
    if (candidates == 1) return found;
    if (candidates == 0) {
        if (kind) throw Error(fmt::format("host {} has no {} agent", host, *kind));
        throw Error(fmt::format("host {} has no agents", host));
    }
    if (kind) throw Error(fmt::format("host {} has several {} agents", host, *kind));
    throw UsageError(fmt::format("host {} has several agents; give --kind", host));
}

json resolve_host_agent(const CommandContext& ctx, std::string_view host,
                        std::optional<std::string_view> kind, const CallOptions& options) {
    return resolve_host_agent_record(ctx, host, kind, options).agent.to_json();
}

}  // namespace cv::commands
