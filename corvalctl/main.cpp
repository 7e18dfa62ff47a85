// The process entry of corvalctl.
#include <string>
#include <vector>

#include "corvalctl/app.hpp"

extern char** environ;

int main(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    return cv::shell::run(args, cv::shell::environment_from(environ));
}
