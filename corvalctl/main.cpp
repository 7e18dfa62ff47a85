// The process entry of corvalctl.
#include <string>
#include <string_view>
#include <vector>

#include "corvalctl/app.hpp"

extern char** environ;

namespace {

// Whether the program reads the variable of `entry` ("NAME=value"): HOME, the locale (LANG, LC_*),
// the XDG folders, its own CORVALCTL_* settings and the user sudo ran for (SUDO_UID). Only these are copied
// at start; the rest of a large environment would cost every start its copy.
bool read_by_the_program(std::string_view entry) {
    for (const std::string_view prefix : {"CORVALCTL_", "XDG_", "LC_", "HOME=", "LANG=", "SUDO_UID="}) {
        if (entry.starts_with(prefix)) return true;
    }
    return false;
}

}  // namespace

int main(int argc, char** argv) {
    std::vector<std::string> args;
    args.reserve(argc > 0 ? static_cast<std::size_t>(argc - 1) : 0);
    for (int i = 1; i < argc; ++i) args.emplace_back(argv[i]);
    std::vector<const char*> read;
    for (char** entry = environ; entry != nullptr && *entry != nullptr; ++entry) {
        if (read_by_the_program(*entry)) read.push_back(*entry);
    }
    read.push_back(nullptr);
    return cv::shell::run(args, cv::shell::environment_from(read.data()));
}
