// A library value read as a reply record, for tests of views that take records: pass
// `AsRecord(value)` where a `const Record&` is wanted; the record lives to the end of the call.
#pragma once

#include <nlohmann/json.hpp>

#include "cv-commands/api/record.hpp"

namespace cv::testing {

class AsRecord {
  public:
    explicit AsRecord(const nlohmann::json& value) : root_(doc_.parse(value)) {}
    explicit AsRecord(std::string body) : root_(doc_.parse(std::move(body))) {}
    operator cv::commands::Record() const noexcept { return root_; }  // NOLINT: converts on purpose

  private:
    cv::commands::RecordDoc doc_;
    cv::commands::Record root_;
};

}  // namespace cv::testing
