// Reading a text line by line, the way configuration and environment files are read: the text
// splits at LF, a CR right before the LF is not part of the line, a last line without LF counts,
// and nothing follows a final LF (an empty text has no lines).
#pragma once

#include <cstddef>
#include <string_view>

namespace cv::core {

class LineReader {
  public:
    explicit LineReader(std::string_view text) noexcept : rest_(text) {}

    // The next line, or false at the end.
    bool next(std::string_view& line) noexcept {
        if (pos_ >= rest_.size()) return false;
        const std::size_t lf = rest_.find('\n', pos_);
        const std::size_t end = lf == std::string_view::npos ? rest_.size() : lf;
        line = rest_.substr(pos_, end - pos_);
        if (lf != std::string_view::npos && !line.empty() && line.back() == '\r') line.remove_suffix(1);
        pos_ = lf == std::string_view::npos ? rest_.size() : lf + 1;
        ++number_;
        return true;
    }

    // The 1-based number of the line `next` gave last.
    std::size_t number() const noexcept { return number_; }

  private:
    std::string_view rest_;
    std::size_t pos_ = 0;
    std::size_t number_ = 0;
};

}  // namespace cv::core
