// The process entry of corvalctl.
#include <sys/resource.h>

#include <algorithm>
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

// Raises the soft limit of open files toward the hard one: a change of a working copy of thousands of
// folders keeps many open at once, and the usual soft limit (1024) is far below what most hard limits
// allow.
void raise_open_files_limit() noexcept {
    struct rlimit limit {};
    if (::getrlimit(RLIMIT_NOFILE, &limit) != 0) return;
    const rlim_t wanted = std::min<rlim_t>(limit.rlim_max, rlim_t{1} << 16);
    if (limit.rlim_cur >= wanted) return;
    limit.rlim_cur = wanted;
    ::setrlimit(RLIMIT_NOFILE, &limit);
}

}  // namespace

int main(int argc, char** argv) {
    raise_open_files_limit();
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
