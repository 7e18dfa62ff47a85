// The reply read by slices against the same reply parsed whole: whenever the body is read by
// slices, its other members and every element must be the values of the whole reply.
#include <string>
#include <vector>

#include "cv-commands/api/record.hpp"
#include "cv-commands/api/sliced_reply.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

void sliced_reply(Input data) {
    const std::string text(as_text(data));
    std::string body = text;
    auto sliced = commands::SlicedReply::open(body, "targets");
    if (!sliced) {
        require(body == text, "a refused body was changed", text);
        return;
    }
    std::vector<std::string> elements;
    const bool read =
        sliced->for_each([&](const commands::Record& e) { elements.push_back(e.compact_text()); });
    if (read) {
        // Only a reply whose elements all read is shown from its slices.
        commands::RecordDoc doc;
        const commands::Record whole = doc.parse(text);
        std::vector<std::string> expected;
        for (const commands::Record e : whole["targets"].elements()) expected.push_back(e.compact_text());
        require(whole["targets"].is_array() && elements == expected, "a slice holds other elements", text);
        const commands::Record rest = sliced->rest();
        require(whole.is_object() && rest["targets"].is_array() && rest["targets"].empty(),
                "the rest is not the reply without its array", text);
        const auto members = whole.members();
        require(rest.members().size() == members.size(), "the rest has other members", text);
        for (const auto& [key, value] : members) {
            if (key == "targets") continue;
            require(rest[key].compact_text() == value.compact_text(), "the rest holds another member", text);
        }
    }
    require(std::move(*sliced).take_body() == text, "the body given back is not the one taken", text);
}

}  // namespace cv::fuzz
