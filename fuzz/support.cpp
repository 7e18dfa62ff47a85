#include <cstdio>
#include <cstdlib>

#include "fuzz/targets.hpp"

namespace cv::fuzz {

void require(bool ok, std::string_view what, std::string_view detail) {
    if (ok) return;
    // Written as bytes: an empty view's data() may be null, which "%.*s" must not be given.
    std::fputs("fuzz invariant broken: ", stderr);
    std::fwrite(what.data(), 1, what.size(), stderr);
    std::fputc('\n', stderr);
    std::fwrite(detail.data(), 1, detail.size(), stderr);
    std::fputc('\n', stderr);
    std::abort();
}

}  // namespace cv::fuzz
