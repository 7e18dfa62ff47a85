// The target of `test explore start --test`: a Test file, an Environment and --param values turned
// into the fields of the start request, and the JSON forms of the resolved browser settings.
#pragma once

#include <nlohmann/json_fwd.hpp>
#include <optional>

#include "cv-commands/cmds/test/commands.hpp"
#include "cv-spec/rules/parameters.hpp"

namespace cv::commands {

// The JSON forms of the resolved browser records: camelCase keys, optional members only when set,
// `mobile` only when true, empty `permissions` and `cookies` left out, non-finite floats as null.
nlohmann::json serialize_viewport_value(const spec::Viewport& viewport);
nlohmann::json serialize_geolocation_value(const spec::Geolocation& geolocation);
nlohmann::json serialize_resolved_cookie(const spec::ResolvedCookie& cookie);
nlohmann::json serialize_resolved_http_auth(const spec::ResolvedHttpAuth& auth);
nlohmann::json serialize_resolved_browser(const spec::ResolvedBrowser& browser);

// Resolves start's --test with its --env and --param values into `body` (start_url, allow_hosts,
// viewport, browser, app, args, secrets). When the Test, its parameters or secrets show problems,
// writes "error: {--test}: {problem}" per problem to standard error and returns 3 with nothing sent;
// nullopt when the body is ready.
std::optional<int> resolve_explore_target(CommandContext& ctx, const explore_cmd::Start& start,
                                          nlohmann::json& body);

}  // namespace cv::commands
