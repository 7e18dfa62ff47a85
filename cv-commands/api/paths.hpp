// The request paths of the API client: path segments made of names and ids, and query strings.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace cv::commands {

// One path segment, form-encoded: A-Z a-z 0-9 * - . _ pass, a blank becomes %20, every other byte
// %XX (upper-case hex). A segment that is exactly "." or ".." becomes "%2E" or "%2E%2E", so that a
// name can never act as a dot segment of the request path.
std::string encode_path_segment(std::string_view text);

// Where an id that goes into a request path came from; it decides how a missing id fails.
// Typed by the user: an empty id is refused as the usage error "{value_name} must not be empty".
struct TypedId {
    std::string_view value_name;  // as the grammar shows it, e.g. "ID"
};
// Read from a reply or a local file: an id that is absent, not a text or empty fails with `message`.
struct ReadId {
    std::string_view message;
};

// The id as one path segment (`encode_path_segment`), checked by the rule of its source before any
// request is made.
std::string id_segment(std::string_view id, TypedId source);
// `id` is the value where the id should be: null or any other kind when it is absent.
std::string id_segment(const nlohmann::json& id, ReadId source);

// A query pair: a key and an optional value; pairs without a value are left out.
using QueryPair = std::pair<std::string, std::optional<std::string>>;

// "{path}?{k=v&...}" with the pairs that have a value, form-encoded (a blank becomes "+"); the path
// unchanged when no pair has a value.
std::string path_with_query(std::string_view path, const std::vector<QueryPair>& query);

}  // namespace cv::commands
