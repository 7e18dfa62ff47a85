// The full text of the error a callable throws, for tests that compare messages.
#pragma once

#include <string>

#include "cv-core/error.hpp"

namespace cv::testing {

// The full text ("message: cause: ...") of the cv::Error that `f` throws, or "(no error)".
template <class F>
std::string error_text(F&& f) {
    try {
        f();
    } catch (const Error& e) {
        return e.full_text();
    }
    return "(no error)";
}

}  // namespace cv::testing
