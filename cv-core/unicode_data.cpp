#include "cv-core/unicode_data.hpp"

namespace cv::core {

// Linked with ICU's data library: nothing to load. The program defines its own.
[[gnu::weak]] void need_unicode_data() {}

}  // namespace cv::core
