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
#include "cv-commands/base/json_text.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"

namespace cv::commands {

namespace {

using nlohmann::json;
namespace dom = simdjson::dom;

// Parses a kept body: one `parse_json_reply_element` has read already, so simdjson reads it as the
// library does (copied first only when it lost its padding).
dom::element parse_kept(dom::parser& parser, const std::string& body) {
    const bool padded = body.capacity() - body.size() >= simdjson::SIMDJSON_PADDING;
    dom::element root;
    if (parser.parse(body.data(), body.size(), !padded).get(root) != simdjson::SUCCESS)
        throw Error("a listing page could not be read again");
    return root;
}

// Pages of a listing are of about one size: once the parser has read one, it makes room for a page
// an eighth larger than the one to read, so that it does not allocate again for each larger page.
void reserve_for_page(dom::parser& parser, std::size_t size) {
    if (parser.capacity() == 0 || parser.capacity() >= size) return;
    // On failure the parse allocates what it needs.
    [[maybe_unused]] const simdjson::error_code ignored =
        parser.allocate(size + size / 8, parser.max_depth());
}

// What one listing may hold, well above the largest a server keeps (about ten times a listing of
// 100,000 items): a server that never stops paging, or pages of many tiny items, ends the listing
// before what is kept of it (the pages themselves, or a table's rows) takes the machine's memory.
constexpr std::size_t kMostListingBytes = std::size_t{512} << 20;
constexpr std::size_t kMostListingItems = 1'000'000;

// Counts what the pages of one listing bring, refusing the page that takes it past a bound.
class ListingBound {
  public:
    explicit ListingBound(std::string_view path) : path_(path) {}

    void add(std::size_t bytes, dom::element root) {
        bytes_ += bytes;
        if (bytes_ > kMostListingBytes) {
            fail(fmt::format("the pages come to more than {} bytes", kMostListingBytes));
        }
        dom::array items;
        if (root["items"].get(items) == simdjson::SUCCESS) items_ += items.size();
        if (items_ > kMostListingItems)
            fail(fmt::format("the pages hold more than {} items", kMostListingItems));
    }

  private:
    [[noreturn]] void fail(std::string_view what) const {
        throw Error(fmt::format("listing {}: {}, more than any listing the program keeps", path_, what));
    }

    std::string_view path_;
    std::size_t bytes_ = 0;
    std::size_t items_ = 0;
};

// Asks for every page in turn, handing each to `on_page(body, root)`: the body as simdjson reads
// it (may be moved from) and its parsed root, valid until the next page.
template <class OnPage>
void walk_pages(ApiTransport& api, std::string_view path, const CallOptions& options, OnPage&& on_page) {
    const char separator = path.find('?') != std::string_view::npos ? '&' : '?';
    dom::parser parser;
    std::optional<std::string> cursor;
    std::unordered_set<std::string> followed;
    ListingBound bound(path);
    for (;;) {
        const std::string page_path =
            cursor ? fmt::format("{}{}limit=1000&cursor={}", path, separator, encode_path_segment(*cursor))
                   : fmt::format("{}{}limit=1000", path, separator);
        std::string body = send_checked(api, request_new(HttpMethod::GET, page_path), options).body;
        reserve_for_page(parser, body.size());
        const auto parsed = parse_json_reply_element(parser, body);
        if (!parsed) throw reply_not_json(HttpMethod::GET, page_path);
        const dom::element root = *parsed;
        bound.add(body.size(), root);
        std::optional<std::string> next;
        if (const auto text = record_of(root)["next_cursor"].string()) next.emplace(*text);
        // A server that hands out a cursor again would be asked for the same pages for ever.
        if (next && !followed.insert(*next).second) {
            throw Error(
                fmt::format("listing {}: the server repeated the cursor {}", path, cv::quoted(*next)));
        }
        on_page(body, root);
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
                object(e, indent);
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

    // The members in key order, the last of repeated keys kept, as records hold them.
    void object(dom::element o, std::size_t indent) {
        bool first = true;
        for (const auto& [key, item] : record_of(o).members()) {
            open_item(first, '{', indent);
            member_key(key);
            value(element_of(item), indent + 2);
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

// One kept page: its body as simdjson reads it, with its padding.
struct ListingPages::Page {
    std::string body;
};

ListingPages::ListingPages() = default;
ListingPages::~ListingPages() = default;
ListingPages::ListingPages(ListingPages&&) noexcept = default;
ListingPages& ListingPages::operator=(ListingPages&&) noexcept = default;

ListingPages read_listing_pages(ApiTransport& api, std::string_view path, const CallOptions& options) {
    ListingPages listing;
    walk_pages(api, path, options, [&](std::string& body, dom::element) {
        // A body received without its length announced may hold up to twice its size: kept, it is
        // cut to its size and padding, so the bound on a listing's bytes is a bound on its memory.
        if (body.capacity() - body.size() > body.size() / 8 + simdjson::SIMDJSON_PADDING) {
            std::string tight;
            tight.reserve(body.size() + simdjson::SIMDJSON_PADDING);
            tight.assign(body);
            body = std::move(tight);
        }
        listing.pages_.push_back({std::move(body)});
    });
    return listing;
}

void ListingPages::print_json(Writer& out) const {
    ListingPrinter printer(out);
    // One parser reads every page in turn, with room for the largest from the start.
    dom::parser parser;
    std::size_t largest = 4096;
    for (const Page& page : pages_) largest = std::max(largest, page.body.size());
    // On failure each parse allocates what it needs.
    [[maybe_unused]] const simdjson::error_code ignored = parser.allocate(largest);

    // The members of the last page in key order (none when it is not an object); read again after
    // the items, since reading them reuses the parser.
    const std::string& last = pages_.back().body;
    auto head_members = [&parser, &last] { return record_of(parse_kept(parser, last)).members(); };
    auto head = head_members();

    // Every key of the reply in order: the last page's own, then "items" and "next_cursor".
    std::vector<std::string> keys;
    for (const auto& member : head) keys.emplace_back(member.first);
    for (const std::string_view own : {std::string_view("items"), std::string_view("next_cursor")}) {
        if (std::find(keys.begin(), keys.end(), own) == keys.end()) keys.emplace_back(own);
    }
    std::sort(keys.begin(), keys.end());

    bool head_read = true;
    bool first = true;
    for (const std::string& key : keys) {
        printer.open_item(first, '{', 0);
        printer.member_key(key);
        if (key == "items") {
            bool first_item = true;
            for (const Page& page : pages_) {
                for (const Record item : record_of(parse_kept(parser, page.body))["items"].elements()) {
                    printer.open_item(first_item, '[', 2);
                    printer.value(element_of(item), 4);
                }
            }
            printer.close(first_item, '[', 2);
            head_read = false;
        } else if (key == "next_cursor") {
            printer.text().append("null");
        } else {
            if (!head_read) {
                head = head_members();
                head_read = true;
            }
            const auto it =
                std::find_if(head.begin(), head.end(), [&](const auto& m) { return m.first == key; });
            printer.value(element_of(it->second), 2);
        }
    }
    printer.close(first, '{', 0);
    printer.text().push_back('\n');
    printer.flush();
}

void print_json_response(Writer& out, const Record& value) {
    ListingPrinter printer(out);
    if (value.is_null()) {
        printer.text().append("null");
    } else {
        printer.value(element_of(value), 0);
    }
    printer.text().push_back('\n');
    printer.flush();
}

bool print_json_sliced(Writer& out, SlicedReply& reply, std::string_view member) {
    // A walk that failed part-way would leave half a reply written.
    if (!reply.for_each([](const Record&) {})) return false;
    const Record rest = reply.rest();
    if (!rest.is_object()) return false;
    ListingPrinter printer(out);
    bool first = true;
    // The rest holds the member (its array emptied) in its place among the others.
    for (const auto& [key, value] : rest.members()) {
        printer.open_item(first, '{', 0);
        printer.member_key(key);
        if (key != member) {
            printer.value(element_of(value), 2);
            continue;
        }
        bool first_element = true;
        const bool read = reply.for_each([&](const Record& element) {
            printer.open_item(first_element, '[', 2);
            printer.value(element_of(element), 4);
        });
        if (!read) throw Error("the reply could not be read a second time");
        printer.close(first_element, '[', 2);
    }
    printer.close(first, '{', 0);
    printer.text().push_back('\n');
    printer.flush();
    return true;
}

void print_json_response(const CommandContext& ctx, const Record& value) {
    print_json_response(*ctx.out, value);
}

void for_each_page(ApiTransport& api, std::string_view path, const CallOptions& options,
                   const std::function<void(const Record& page)>& take) {
    walk_pages(api, path, options, [&](std::string&, dom::element root) { take(record_of(root)); });
}

}  // namespace cv::commands
