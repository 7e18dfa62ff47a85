// A Writer into a string, for tests of code that prints through the command context.
#pragma once

#include <string>
#include <string_view>

#include "cv-commands/base/console.hpp"
#include "cv-core/error.hpp"

namespace cv::testing {

class StringWriter final : public cv::commands::Writer {
  public:
    // `writes` (optional) counts the write calls; `fail` makes every write fail like a closed pipe.
    explicit StringWriter(std::string& sink, int* writes = nullptr, bool fail = false)
        : sink_(sink), writes_(writes), fail_(fail) {}
    void flush() override {}
    void write_all(std::string_view bytes) override {
        if (fail_) throw Error("stdout: Broken pipe");
        sink_.append(bytes);
        if (writes_ != nullptr) ++*writes_;
    }

  private:
    std::string& sink_;
    int* writes_;
    bool fail_;
};

}  // namespace cv::testing
