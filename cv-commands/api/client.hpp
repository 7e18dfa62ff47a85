// The API client: retries, checked replies, JSON methods and operation waiting (paged listings are
// read in pages.hpp).
//
// Every call goes through `send_with_retries`:
// - GET, and POST to the management API outside "/api/v1/tokens" and "/api/v1/enrollment-tokens",
//   are repeated after a transport error or a 503 reply, three tries in all; any request is
//   repeated after a 429 reply, five tries in all (one counter for all three causes).
// - A repeatable POST carries one "idempotency-key" (a random UUID v4) on all its tries.
// - Waits: 0.5 s and 1 s after transport errors; the reply's Retry-After seconds (default 1, at
//   most 10) after 429 and 503.
// Waits and transfers stop with `Interrupted` when the call's watcher fires (Ctrl-C).
#pragma once

#include <chrono>
#include <cstdint>
#include <functional>
#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"
#include "cv-commands/base/console.hpp"
#include "cv-commands/base/transport.hpp"
#include "cv-core/error.hpp"
#include "cv-core/staged_file.hpp"

namespace cv::commands {

struct CommandContext;

// The waits between tries. The defaults are the client's real values; tests shrink them.
struct RetrySettings {
    std::chrono::nanoseconds after_first_transport_error = std::chrono::milliseconds(500);
    std::chrono::nanoseconds after_second_transport_error = std::chrono::seconds(1);
    // The length of one Retry-After second.
    std::chrono::nanoseconds retry_after_unit = std::chrono::seconds(1);
    // How a wait is made; empty: `sleep_for`. Tests may record the waits instead.
    std::function<void(std::chrono::nanoseconds, const Watcher*)> sleep;
};

// What one call may be given besides its request.
struct CallOptions {
    // Ctrl-C watcher: when it fires, the try in flight or the wait is abandoned (Interrupted).
    const Watcher* cancel = nullptr;
    RetrySettings retry{};
};

inline constexpr std::string_view kIdempotencyKeyHeader = "idempotency-key";
inline constexpr std::string_view kRetryAfterHeader = "retry-after";

// Whether the request may be repeated after a transport error or a 503.
bool request_is_retryable(const ApiRequest& request) noexcept;

// The wait a 429 or 503 reply asks for: its first "retry-after" value read as "+"? digits, capped at
// 10 s; 1 s when the header is missing, empty or not such a number.
std::chrono::seconds retry_after_delay(const ApiResponse& response) noexcept;

// A random UUID v4 from the operating system's random source, lower-case hyphenated (36 characters).
std::string new_idempotency_key();

// One logical request, tried by the rules above. Returns the last reply, whatever its status, or
// throws the last transport error.
ApiResponse send_with_retries(ApiTransport& api, ApiRequest request, const CallOptions& options = {});

// `send_with_retries`; a status outside 200-299 is thrown as an ApiError.
ApiResponse send_checked(ApiTransport& api, ApiRequest request, const CallOptions& options = {});

// `send_checked`, the body decoded by `decode_reply_body` (reply_json.hpp): an empty body gives null; a
// body that is not one JSON value gives a JSON string of its text (invalid UTF-8 replaced by U+FFFD).
nlohmann::json send_json(ApiTransport& api, ApiRequest request, const CallOptions& options = {});

nlohmann::json api_get(ApiTransport& api, std::string_view path, const CallOptions& options = {});
nlohmann::json api_post(ApiTransport& api, std::string_view path, nlohmann::json body,
                        const CallOptions& options = {});
nlohmann::json api_put(ApiTransport& api, std::string_view path, nlohmann::json body,
                       const CallOptions& options = {});
nlohmann::json api_patch(ApiTransport& api, std::string_view path, nlohmann::json body,
                         const CallOptions& options = {});
nlohmann::json api_delete(ApiTransport& api, std::string_view path, const CallOptions& options = {});
// `api_get` of a reply that must be JSON: an empty body is null, a body that is not one JSON value
// fails with `reply_not_json`.
nlohmann::json api_get_required_json(ApiTransport& api, std::string_view path,
                                     const CallOptions& options = {});
// The failure of a request whose reply a command reads as JSON (a record, a listing page) when the
// body is not JSON: "{METHOD} {path}: the server's reply is not JSON".
Error reply_not_json(HttpMethod method, std::string_view path);
// `send_checked`, the body parsed as a reply record: an empty body is null; a body that is not one
// JSON value fails with `reply_not_json`.
RecordDoc send_record(ApiTransport& api, ApiRequest request, const CallOptions& options = {});
// A GET of `path` read as a reply record.
RecordDoc api_get_record(ApiTransport& api, std::string_view path, const CallOptions& options = {});
// A request with a JSON body, its reply read as a record.
RecordDoc api_post_record(ApiTransport& api, std::string_view path, const nlohmann::json& body,
                          const CallOptions& options = {});
RecordDoc api_put_record(ApiTransport& api, std::string_view path, const nlohmann::json& body,
                         const CallOptions& options = {});
// `api_get_record`, with a 404 reply given as nullopt.
std::optional<RecordDoc> api_get_record_optional(ApiTransport& api, std::string_view path,
                                                 const CallOptions& options = {});
// `send_with_retries`, the body of a 2xx reply going to `sink` as it arrives (`restart` at each such
// reply, then `write`s); other replies keep their bodies. A failure of the sink is thrown as it is,
// never taken for a transport error worth another try.
ApiResponse send_into(ApiTransport& api, ApiRequest request, BodySink& sink, const CallOptions& options = {});

// A GET through `send_checked` whose body goes to `sink` as it arrives (`restart`, then `write`s).
void api_get_into(ApiTransport& api, std::string_view path, BodySink& sink, const CallOptions& options = {});

// `api_get_into` a temporary file that `open` makes when the first successful reply begins (so a
// refused request touches no file): the body is written to it as it arrives, from its start again on
// every try. The file comes back uncommitted; dropped, it leaves nothing behind.
core::StagedFile api_get_into_file(ApiTransport& api, std::string_view path,
                                   const std::function<core::StagedFile()>& open,
                                   const CallOptions& options = {});

// For a listing read with a single GET: when the reply's `next_cursor` is a non-empty string, writes
// "warning: only the first page of {path} was read" to standard error (`path` as it was sent). Call
// it before printing the reply; nothing else changes.
void warn_if_more_pages(const CommandContext& ctx, std::string_view path, const Record& reply);
// One GET of a listing that is not paged (no paging parameters), with the warning above.
RecordDoc get_first_page_record(const CommandContext& ctx, std::string_view path);

// The wait between polls; throws UsageError with `ctx.poll_interval_refusal` when that is set. A
// command that will poll calls it before its first request, so a bad setting changes nothing.
std::chrono::nanoseconds checked_poll_interval(const CommandContext& ctx);

// Follows a server operation from `operation` (the record that started it) until its `state` is
// "succeeded" or "failed", polling "/api/v1/operations/{id}" every `ctx.poll_interval` and writing
// "{kind} {state}[: {pct}%]" to standard error whenever the line changes. Returns the last record.
// Throws "no operation id in {record}" when the record has no string `id`. `operation` is the reply
// that started it; it is handed back when it is already finished.
RecordDoc wait_operation(const CommandContext& ctx, RecordDoc operation, const CallOptions& options = {});

// The one agent of `host` ("/api/v1/hosts/{host}"), narrowed to the agents whose `kind` equals
// `kind` (the agent kind's text, e.g. "vector") when one is given. Fails with "host {} has no
// agents", "host {} has no {} agent", "host {} has several {} agents", or the usage error
// "host {} has several agents; give --kind".
struct HostAgent {
    RecordDoc host;  // the host's record
    Record agent;    // the chosen one of its `agents`
};
HostAgent resolve_host_agent_record(const CommandContext& ctx, std::string_view host,
                                    std::optional<std::string_view> kind, const CallOptions& options = {});
// TRANSITIONAL: the agent as a library value, until every caller reads records.
nlohmann::json resolve_host_agent(const CommandContext& ctx, std::string_view host,
                                  std::optional<std::string_view> kind, const CallOptions& options = {});

}  // namespace cv::commands
