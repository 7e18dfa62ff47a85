// The listing page reader against the JSON library: pages cut from the input at each 0x1E byte are
// served in turn, read page by page and printed as one reply; the text must be the one the library
// prints for the same pages gathered into one value.
#include <nlohmann/json.hpp>
#include <string>
#include <vector>

#include "cv-commands/api/pages.hpp"
#include "cv-commands/api/record.hpp"
#include "cv-commands/api/reply_json.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/error.hpp"
#include "fuzz/targets.hpp"
#include "testing/string_writer.hpp"

namespace cv::fuzz {

namespace {

// Serves the given bodies in turn, whatever is asked; then pages without a cursor.
class PageServer final : public commands::ApiTransport {
  public:
    explicit PageServer(std::vector<std::string> bodies) : bodies_(std::move(bodies)) {}
    std::optional<std::string> server_url() const override { return "http://fuzz"; }
    commands::ApiResponse send(const commands::ApiRequest&, const commands::Watcher*) override {
        commands::ApiResponse reply;
        reply.status = 200;
        reply.body = next_ < bodies_.size() ? bodies_[next_] : std::string("{}");
        ++next_;
        return reply;
    }
    std::size_t served() const noexcept { return next_; }

  private:
    std::vector<std::string> bodies_;
    std::size_t next_ = 0;
};

}  // namespace

void listing_pages(Input data) {
    std::vector<std::string> bodies(1);
    for (const char c : as_text(data)) {
        if (c == '\x1e') {
            bodies.emplace_back();
        } else {
            bodies.back().push_back(c);
        }
    }
    PageServer server(bodies);
    std::string printed;
    testing::StringWriter out(printed);
    try {
        commands::read_listing_pages(server, "/l").print_json(out);
    } catch (const Error&) {
        return;  // a cursor handed out twice
    }
    nlohmann::json items = nlohmann::json::array();
    nlohmann::json last;
    for (std::size_t i = 0; i < server.served(); ++i) {
        nlohmann::json page = commands::decode_reply_body(i < bodies.size() ? bodies[i] : std::string("{}"));
        if (page.is_object()) {
            if (auto it = page.find("items"); it != page.end() && it->is_array()) {
                for (auto& item : *it) items.push_back(std::move(item));
                page.erase(it);
            }
        }
        last = std::move(page);
    }
    if (!last.is_object()) last = nlohmann::json::object();
    last["items"] = std::move(items);
    last["next_cursor"] = nullptr;
    const std::string expected = commands::json_pretty_text(last);
    require(printed == expected, "the page reader prints another text than the library", printed);
}

}  // namespace cv::fuzz

namespace cv::fuzz {

// A reply record against the JSON library: whatever the body, the record must hold the value the
// library decodes, and write the same compact text and cell text.
void reply_record(Input data) {
    const std::string body(as_text(data));
    const nlohmann::json expected = commands::decode_reply_body(body);
    // JSON never holds a NUL byte raw: such a body is the string of its text, never a value before it.
    require(body.find('\0') == std::string::npos || expected.is_string(),
            "a body with a NUL byte read as JSON", body);
    commands::RecordDoc doc;
    const commands::Record record = doc.parse(body);
    require(record.to_json() == expected, "a record holds another value than the library decodes", body);
    require(record.compact_text() == expected.dump(-1, ' ', false, nlohmann::json::error_handler_t::replace),
            "a record writes another text than the library", body);
    require(commands::json_value_text(record) == commands::json_value_text(expected),
            "a record gives another cell text than the library", body);
}

}  // namespace cv::fuzz
