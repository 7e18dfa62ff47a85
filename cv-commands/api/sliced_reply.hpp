// A reply whose bulk is one array member of its top-level object (a target set's `targets`), read
// without a document of the whole reply: the other members as one small record, and the array's
// elements a slice of about a mebibyte at a time, each slice a document of its own that is dropped
// before the next. The reply's text is kept and walked again for every pass a view makes, so a view
// that needs two passes (column widths, then lines) never holds the reply's values all at once.
//
// Records read here read exactly as the records of the whole reply parsed at once; a body that could
// read otherwise (not an object, the member not an array, text the JSON library reads its own way,
// anything malformed) is refused, and the caller parses it whole.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "cv-commands/api/record.hpp"

namespace cv::commands {

class SlicedReply {
  public:
    // The reply in `body` with its array member `member` (the last, when the key repeats) read by
    // slices. On success the body is taken; otherwise nothing (the body stays where it is).
    static std::optional<SlicedReply> open(std::string& body, std::string_view member);

    SlicedReply(SlicedReply&&) noexcept;
    SlicedReply& operator=(SlicedReply&&) noexcept;
    ~SlicedReply();

    // The reply with the member's array emptied; valid while this reader lives.
    Record rest() const noexcept;
    // Calls `take` with every element of the array, in order; each record is valid until `take`
    // returns. False when an element cannot be read as the whole reply would read it, or the array's
    // text is not JSON (nothing is then known of the elements after the ones taken): only a walk
    // that returns true shows that the body is JSON.
    bool for_each(const std::function<void(const Record& element)>& take);
    // The body given to `open`, for reading it whole after all.
    std::string take_body() &&;

  private:
    struct Impl;
    explicit SlicedReply(std::unique_ptr<Impl> impl) noexcept;
    std::unique_ptr<Impl> impl_;
};

}  // namespace cv::commands
