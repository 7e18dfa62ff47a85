/*
 * Builds request records and names their methods for the transport. A request starts at
 * `request_new` and passes by value through the other builders, each adding to what it was given.
 */
#include "cv-commands/base/transport.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>

namespace cv::commands {

// The limit is formatted as plain digits: 256 << 20 gives "268435456 bytes".
ReplyTooLarge::ReplyTooLarge()
    : Error(fmt::format("the reply is larger than {} bytes, more than any reply the program reads",
                        kMostReplyBytes)) {}

// The strings are literals, so the pointer stays valid for the whole run.
const char* method_name(HttpMethod m) noexcept {
    switch (m) {
        case HttpMethod::GET:
            return "GET";
        case HttpMethod::POST:
            return "POST";
        case HttpMethod::PUT:
            return "PUT";
        case HttpMethod::PATCH:
            return "PATCH";
        case HttpMethod::DELETE:
            return "DELETE";
    }
    // Reached only by a value outside the enumerators, such as one made by a cast.
    return "GET";
}

// Body, sink and agent endpoint stay unset, so the request goes to the management API unless the
// caller sets one.
ApiRequest request_new(HttpMethod method, std::string path) {
    ApiRequest r;
    r.method = method;
    r.path = std::move(path);
    return r;
}

// Appends without looking for `name`: adding a name twice sends both headers.
ApiRequest request_header(ApiRequest request, std::string name, std::string value) {
    request.headers.emplace_back(std::move(name), std::move(value));
    return request;
}

ApiRequest request_json_body(ApiRequest request, const nlohmann::json& value) {
    // Compact, with non-ASCII kept as UTF-8. Invalid UTF-8 becomes U+FFFD, where the default
    // handler would throw.
    request.body = value.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace);
    request.headers.emplace_back("content-type", "application/json");
    return request;
}

}  // namespace cv::commands
