// The URL of the agents' endpoints that belongs to a management server URL.
#pragma once

#include <string>
#include <string_view>

namespace cv::commands {

// When `server` is a URL whose port is written as 8443, the same URL with the port 8444 in the URL
// parser's serialisation (scheme and host in lower case, path normalised); any other text stays as
// it is. Either way every trailing "/" is removed. Never fails.
std::string agent_url_for_server(std::string_view server);

}  // namespace cv::commands
