#include <cstdio>

#include "corvalctl/version.hpp"

int main() {
    std::printf("corvalctl %s\n", cv::shell::version_with_commit().c_str());
    return 0;
}
