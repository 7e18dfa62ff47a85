// The libFuzzer entry of one target, chosen by CV_FUZZ_TARGET at compile time.
#include <cstddef>
#include <cstdint>

#include "fuzz/targets.hpp"

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    cv::fuzz::CV_FUZZ_TARGET(cv::fuzz::Input(data, size));
    return 0;
}
