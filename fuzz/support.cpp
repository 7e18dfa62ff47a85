#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.hpp"

namespace cv::fuzz {

void require(bool ok, std::string_view what, std::string_view detail) {
    if (ok) return;
    std::fprintf(stderr, "fuzz invariant broken: %.*s\n%.*s\n", static_cast<int>(what.size()), what.data(),
                 static_cast<int>(detail.size()), detail.data());
    std::abort();
}

}  // namespace cv::fuzz
