#include <cstdio>

#include "cv_build_commit.hpp"

int main() {
    std::printf("corvalctl 1.0.0-rc.11 (%s)\n", CV_BUILD_COMMIT);
    return 0;
}
