// Listings read page by page. Each page is parsed on its own (simdjson) and dropped, or kept as the
// bytes it came in when the listing is to be printed as one reply: no document holding every page
// is ever built.
//
// The walk: "limit=1000", then "cursor=" from each page's string `next_cursor`, until a page has
// none. A cursor handed out a second time ends the listing with an error rather than asking for the
// same pages for ever. One listing is bounded: the page that takes its pages past 512 MiB, or past
// 1,000,000 items, ends it with "listing {path}: the pages come to more than 536870912 bytes, more
// than any listing the program keeps" (or "... hold more than 1000000 items, ...").
#pragma once

#include <functional>
#include <memory>
#include <string_view>
#include <vector>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/sliced_reply.hpp"
#include "cv-commands/base/console.hpp"

namespace cv::commands {

// Every page of the listing at `path` (which may carry a query), read by the walk above, each handed
// to `take` as it arrives (the record lives until `take` returns; its `items` are the page's items).
// Listings that are printed as one reply read their pages with `read_listing_pages`.
void for_each_page(ApiTransport& api, std::string_view path, const CallOptions& options,
                   const std::function<void(const Record& page)>& take);

// Every page of a listing as received, to be printed as the one reply the listing stands for: the
// last page's object, its `items` holding the items of all pages in order and `next_cursor` null.
class ListingPages {
  public:
    ListingPages();
    ~ListingPages();
    ListingPages(ListingPages&&) noexcept;
    ListingPages& operator=(ListingPages&&) noexcept;

    // That reply in the form of `print_json_response` (pretty, keys sorted), each page read again
    // as it is printed; written to `out` in pieces of about a mebibyte.
    void print_json(Writer& out) const;

    struct Page;

  private:
    friend ListingPages read_listing_pages(ApiTransport&, std::string_view, const CallOptions&);
    std::vector<Page> pages_;
};

// Reads every page of the listing at `path` (which may carry a query) and keeps them.
ListingPages read_listing_pages(ApiTransport& api, std::string_view path, const CallOptions& options = {});

// `reply` in the form of `print_json_response` (pretty, keys sorted), the elements of its array
// member `member` printed a slice at a time; written to `out` in pieces of about a mebibyte. The
// elements are read through once before anything is written: false, with nothing written, when
// they cannot be read.
bool print_json_sliced(Writer& out, SlicedReply& reply, std::string_view member);

}  // namespace cv::commands
