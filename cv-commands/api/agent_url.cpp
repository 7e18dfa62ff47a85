#include "cv-commands/api/agent_url.hpp"

#include "cv-core/url.hpp"

namespace cv::commands {

namespace {

std::string without_trailing_slashes(std::string text) {
    while (!text.empty() && text.back() == '/') text.pop_back();
    return text;
}

}  // namespace

std::string agent_url_for_server(std::string_view server) {
    // A default port is never kept by the parser, so a port of 8443 was written out.
    if (auto url = core::parse_url(server); url && url->port == 8443) {
        url->port = 8444;
        return without_trailing_slashes(url->href());
    }
    return without_trailing_slashes(std::string(server));
}

}  // namespace cv::commands
