// The one place replies are read with simdjson: its header is large, so it stays in this file.
#include "cv-commands/api/pages.hpp"

#include <fmt/format.h>
#include <simdjson.h>

#include <algorithm>
#include <charconv>
#include <cstdint>
#include <nlohmann/json.hpp>
#include <optional>
#include <string>
#include <unordered_set>
#include <utility>

#include "cv-commands/api/error.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/api/record_simdjson.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// Stricter than the depth rule of decoded replies, so a page simdjson accepts is one the rule
// accepts too; a deeper page is decoded the usual way.
constexpr std::size_t kPageDepth = kMaxJsonDepth - 2;

// Parses `body` (copied first when it lacks simdjson's padding beyond its end).
std::optional<dom::element> parse_padded(dom::parser& parser, const std::string& body) {
    if (!simdjson_reads_as_library(body)) return std::nullopt;
    if (parser.capacity() < body.size() || parser.max_depth() != kPageDepth) {
        if (parser.allocate(std::max<std::size_t>(body.size(), 4096), kPageDepth) != simdjson::SUCCESS)
            return std::nullopt;
    }
    dom::element root;
    const bool padded = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
    if (parser.parse(body.data(), body.size(), !padded).get(root) != simdjson::SUCCESS) return std::nullopt;
    return root;
}

// Parses `body` (given its padding here) with `parser`; nothing when simdjson refuses it (not
// JSON, too deep, a number beyond 64 bits, a byte order mark...), which the caller then decodes as
// any reply is decoded.
std::optional<dom::element> parse_page(dom::parser& parser, std::string& body) {
    body.reserve(body.size() + simdjson::SIMDJSON_PADDING);
    return parse_padded(parser, body);
}

// The member `key` of an object as a decoded reply would hold it: the last of several wins.
std::optional<dom::element> last_member(dom::object object, std::string_view key) {
    std::optional<dom::element> found;
    for (const dom::key_value_pair field : object) {
        if (field.key == key) found = field.value;
    }
    return found;
}

// The page's `items` when it is an array.
std::optional<dom::element> items_of(dom::element page) {
    dom::object object;
    if (page.get(object) != simdjson::SUCCESS) return std::nullopt;
    const auto items = last_member(object, "items");
    if (!items || !items->is_array()) return std::nullopt;
    return items;
}

std::optional<std::string> cursor_of(dom::element page) {
    dom::object object;
    if (page.get(object) != simdjson::SUCCESS) return std::nullopt;
    const auto cursor = last_member(object, "next_cursor");
    std::string_view text;
    if (!cursor || cursor->get(text) != simdjson::SUCCESS) return std::nullopt;
    return std::string(text);
}

// The value as the JSON library would have decoded the same text: non-negative integers unsigned,
// the last of repeated keys kept.
json to_json(dom::element e) {
    switch (e.type()) {
        case dom::element_type::OBJECT: {
            json out = json::object();
            for (const dom::key_value_pair field : dom::object(e)) {
                out[std::string(field.key)] = to_json(field.value);
            }
            return out;
        }
        case dom::element_type::ARRAY: {
            const dom::array items(e);
            json out = json::array();
            auto& list = out.get_ref<json::array_t&>();
            list.reserve(items.size());
            for (const dom::element item : items) list.push_back(to_json(item));
            return out;
        }
        case dom::element_type::STRING:
            return json(std::string(std::string_view(e)));
        case dom::element_type::INT64: {
            const std::int64_t n = int64_t(e);
            if (n >= 0) return json(static_cast<std::uint64_t>(n));
            return json(n);
        }
        case dom::element_type::UINT64:
            return json(uint64_t(e));
        case dom::element_type::DOUBLE:
            return json(double(e));
        case dom::element_type::BOOL:
            return json(bool(e));
        case dom::element_type::NULL_VALUE:
            break;
    }
    return json(nullptr);
}

// A page as the walk hands it on: the parsed document, or the decoded reply when simdjson refused
// the body.
struct PageView {
    std::optional<dom::element> parsed;
    const json* decoded = nullptr;
};

const json* decoded_items(const json& page) {
    if (!page.is_object()) return nullptr;
    const auto it = page.find("items");
    return it != page.end() && it->is_array() ? &*it : nullptr;
}

std::optional<std::string> decoded_cursor(const json& page) {
    if (!page.is_object()) return std::nullopt;
    const auto it = page.find("next_cursor");
    if (it == page.end() || !it->is_string()) return std::nullopt;
    return it->get<std::string>();
}

// Asks for every page in turn, handing each to `on_page(body, view)` (the body may be moved from).
template <class OnPage>
void walk_pages(ApiTransport& api, std::string_view path, const CallOptions& options, OnPage&& on_page) {
    const char separator = path.find('?') != std::string_view::npos ? '&' : '?';
    dom::parser parser;
    std::optional<std::string> cursor;
    std::unordered_set<std::string> followed;
    for (;;) {
        const std::string page_path =
            cursor ? fmt::format("{}{}limit=1000&cursor={}", path, separator, encode_path_segment(*cursor))
                   : fmt::format("{}{}limit=1000", path, separator);
        std::string body = send_checked(api, request_new(HttpMethod::GET, page_path), options).body;
        std::optional<std::string> next;
        PageView view;
        std::optional<json> decoded;
        view.parsed = parse_page(parser, body);
        if (view.parsed) {
            next = cursor_of(*view.parsed);
        } else {
            decoded = decode_reply_body(body);
            view.decoded = &*decoded;
            next = decoded_cursor(*decoded);
        }
        // A server that hands out a cursor again would be asked for the same pages for ever.
        if (next && !followed.insert(*next).second) {
            throw Error(
                fmt::format("listing {}: the server repeated the cursor {}", path, cv::quoted(*next)));
        }
        on_page(body, view, std::move(decoded));
        cursor = std::move(next);
        if (!cursor) return;
    }
}

// The reply a listing stands for, written the way `PrettyJson` of print.cpp writes a decoded value.
class ListingPrinter {
  public:
    static constexpr std::size_t kSpillBytes = std::size_t{1} << 20;

    explicit ListingPrinter(Writer& out) : out_(out) {}

    void value(dom::element e, std::size_t indent) {
        switch (e.type()) {
            case dom::element_type::OBJECT:
                object(dom::object(e), indent);
                return;
            case dom::element_type::ARRAY: {
                bool first = true;
                for (const dom::element item : dom::array(e)) {
                    open_item(first, '[', indent);
                    value(item, indent + 2);
                }
                close(first, '[', indent);
                return;
            }
            case dom::element_type::STRING:
                append_json_string(std::string_view(e), text_);
                return;
            case dom::element_type::INT64: {
                const std::int64_t n = int64_t(e);
                if (n >= 0) {
                    integer(static_cast<std::uint64_t>(n));
                } else {
                    integer(n);
                }
                return;
            }
            case dom::element_type::UINT64:
                integer(uint64_t(e));
                return;
            case dom::element_type::DOUBLE:
                append_pretty_json(json(double(e)), indent, text_);
                return;
            case dom::element_type::BOOL:
                text_.append(bool(e) ? "true" : "false");
                return;
            case dom::element_type::NULL_VALUE:
                text_.append("null");
                return;
        }
    }

    // The members of an object sorted by key, the last of repeated keys kept.
    static std::vector<std::pair<std::string_view, dom::element>> sorted_members(dom::object object) {
        std::vector<std::pair<std::string_view, dom::element>> members;
        members.reserve(object.size());
        for (const dom::key_value_pair field : object) members.emplace_back(field.key, field.value);
        std::stable_sort(members.begin(), members.end(),
                         [](const auto& a, const auto& b) { return a.first < b.first; });
        std::vector<std::pair<std::string_view, dom::element>> kept;
        kept.reserve(members.size());
        for (std::size_t i = 0; i < members.size(); ++i) {
            if (i + 1 < members.size() && members[i + 1].first == members[i].first) continue;
            kept.push_back(members[i]);
        }
        return kept;
    }

    void object(dom::object o, std::size_t indent) {
        bool first = true;
        for (const auto& [key, item] : sorted_members(o)) {
            open_item(first, '{', indent);
            member_key(key);
            value(item, indent + 2);
        }
        close(first, '{', indent);
    }

    // Opens the next entry of a container: its bracket before the first, a comma line before the
    // others, then the indent.
    void open_item(bool& first, char bracket, std::size_t indent) {
        if (first) {
            text_.push_back(bracket);
            text_.push_back('\n');
            first = false;
        } else {
            text_.append(",\n");
            if (text_.size() >= kSpillBytes) flush();
        }
        text_.append(indent + 2, ' ');
    }

    void close(bool first, char bracket, std::size_t indent) {
        const char closing = bracket == '[' ? ']' : '}';
        if (first) {
            text_.push_back(bracket);
            text_.push_back(closing);
            return;
        }
        text_.push_back('\n');
        text_.append(indent, ' ');
        text_.push_back(closing);
    }

    void member_key(std::string_view key) {
        append_json_string(key, text_);
        text_.append(": ");
    }

    void decoded(const json& v, std::size_t indent) { append_pretty_json(v, indent, text_); }

    void flush() {
        out_.write_all(text_);
        text_.clear();
    }

    std::string& text() { return text_; }

  private:
    template <class Int>
    void integer(Int n) {
        char digits[24];
        const auto end = std::to_chars(digits, digits + sizeof digits, n).ptr;
        text_.append(digits, end);
    }

    Writer& out_;
    std::string text_;
};

}  // namespace

// One kept page: the body simdjson reads (with its padding), or the reply decoded when it refused
// it.
struct ListingPages::Page {
    std::string body;
    std::optional<json> decoded;
};

ListingPages::ListingPages() = default;
ListingPages::~ListingPages() = default;
ListingPages::ListingPages(ListingPages&&) noexcept = default;
ListingPages& ListingPages::operator=(ListingPages&&) noexcept = default;

ListingPages read_listing_pages(ApiTransport& api, std::string_view path, const CallOptions& options) {
    ListingPages listing;
    walk_pages(api, path, options, [&](std::string& body, const PageView& view, std::optional<json> decoded) {
        ListingPages::Page page;
        if (view.parsed) {
            page.body = std::move(body);
        } else {
            page.decoded = std::move(decoded);
        }
        listing.pages_.push_back(std::move(page));
    });
    return listing;
}

void ListingPages::print_json(Writer& out) const {
    ListingPrinter printer(out);
    dom::parser parser;

    // The members of the last page, in key order; its `items` and `next_cursor` are replaced.
    const Page& last = pages_.back();
    const json* last_decoded = last.decoded ? &*last.decoded : nullptr;
    std::vector<std::pair<std::string_view, dom::element>> head;
    dom::parser head_parser;  // the last page stays parsed here while every page's items are printed
    std::optional<dom::element> last_root;
    if (!last_decoded) last_root = parse_padded(head_parser, last.body);
    if (last_root) {
        dom::object object;
        if (last_root->get(object) == simdjson::SUCCESS) head = ListingPrinter::sorted_members(object);
    }
    std::vector<std::pair<std::string_view, const json*>> decoded_head;
    if (last_decoded && last_decoded->is_object()) {
        for (const auto& [key, item] : last_decoded->items()) decoded_head.emplace_back(key, &item);
    }

    auto print_items = [&](std::size_t indent) {
        bool first = true;
        for (const Page& page : pages_) {
            if (page.decoded) {
                if (const json* items = decoded_items(*page.decoded)) {
                    for (const json& item : *items) {
                        printer.open_item(first, '[', indent);
                        printer.decoded(item, indent + 2);
                    }
                }
                continue;
            }
            const auto root = parse_padded(parser, page.body);
            if (!root) continue;
            if (const auto items = items_of(*root)) {
                for (const dom::element item : dom::array(*items)) {
                    printer.open_item(first, '[', indent);
                    printer.value(item, indent + 2);
                }
            }
        }
        printer.close(first, '[', indent);
    };

    // Every key of the reply in order: the last page's own, then "items" and "next_cursor".
    std::vector<std::string_view> keys;
    for (const auto& member : head) keys.push_back(member.first);
    for (const auto& member : decoded_head) keys.push_back(member.first);
    for (const std::string_view own : {std::string_view("items"), std::string_view("next_cursor")}) {
        if (std::find(keys.begin(), keys.end(), own) == keys.end()) keys.push_back(own);
    }
    std::sort(keys.begin(), keys.end());

    bool first = true;
    for (const std::string_view key : keys) {
        printer.open_item(first, '{', 0);
        printer.member_key(key);
        if (key == "items") {
            print_items(2);
        } else if (key == "next_cursor") {
            printer.text().append("null");
        } else if (last_root) {
            const auto it =
                std::find_if(head.begin(), head.end(), [&](const auto& m) { return m.first == key; });
            printer.value(it->second, 2);
        } else {
            const auto it = std::find_if(decoded_head.begin(), decoded_head.end(),
                                         [&](const auto& m) { return m.first == key; });
            printer.decoded(*it->second, 2);
        }
    }
    printer.close(first, '{', 0);
    printer.text().push_back('\n');
    printer.flush();
}

json ListingPages::merged() const {
    json items = json::array();
    json last;
    dom::parser parser;
    for (const Page& page : pages_) {
        json current;
        if (page.decoded) {
            current = *page.decoded;
        } else if (const auto root = parse_padded(parser, page.body)) {
            current = to_json(*root);
        }
        if (const json* page_items = decoded_items(current)) {
            for (const json& item : *page_items) items.push_back(item);
        }
        last = std::move(current);
    }
    if (!last.is_object()) last = json::object();
    last["items"] = std::move(items);
    last["next_cursor"] = nullptr;
    return last;
}

json for_each_page(ApiTransport& api, std::string_view path, const CallOptions& options,
                   const std::function<void(json& items)>& take) {
    json last;
    walk_pages(api, path, options, [&](std::string&, const PageView& view, std::optional<json> decoded) {
        json page;
        if (view.parsed) {
            dom::object object;
            if (view.parsed->get(object) == simdjson::SUCCESS) {
                const auto items = items_of(*view.parsed);
                page = json::object();
                for (const dom::key_value_pair field : object) {
                    if (items && field.key == "items") continue;
                    page[std::string(field.key)] = to_json(field.value);
                }
                if (items) {
                    json converted = to_json(*items);
                    take(converted);
                }
            } else {
                page = to_json(*view.parsed);
            }
        } else {
            page = std::move(*decoded);
            if (page.is_object()) {
                if (auto it = page.find("items"); it != page.end() && it->is_array()) {
                    take(*it);
                    page.erase(it);
                }
            }
        }
        last = std::move(page);
    });
    return last;
}

json list_all(ApiTransport& api, std::string_view path, const CallOptions& options) {
    return read_listing_pages(api, path, options).merged();
}

}  // namespace cv::commands
