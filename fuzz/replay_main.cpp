// Replays files through fuzz targets without a fuzzer: the seed corpora and past findings, as
// ordinary tests. Usage: cv-fuzz-replay TARGET[,TARGET...] PATH...; a PATH may be a folder (all
// files below it). Fails when a target name is unknown or no file was found.
#include <algorithm>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

#include "fuzz/targets.hpp"

namespace {

using Target = void (*)(cv::fuzz::Input);

// Ties a target's function to the text that selects it on the command line.
struct Named {
    std::string_view name;
    Target run;
};

// The table is built from the `CV_FUZZ_TARGETS` list, and `#name` turns each entry into its own
// spelling, so the name typed and the function called cannot drift apart.
constexpr Named kTargets[] = {
#define CV_FUZZ_ENTRY(name) {#name, &cv::fuzz::name},
    CV_FUZZ_TARGETS(CV_FUZZ_ENTRY)
#undef CV_FUZZ_ENTRY
};

// Binary mode and `istreambuf_iterator` keep every byte, whitespace and line ends included, so a
// target sees the input exactly as stored.
std::vector<std::uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

}  // namespace

int main(int argc, char** argv) {
    if (argc < 3) {
        std::fprintf(stderr, "usage: %s TARGET[,TARGET...] PATH...\n", argv[0]);
        return 2;
    }
    std::vector<Target> targets;
    const std::string names = argv[1];
    // The last name ends at `names.size()`, which puts `start` one past it and ends the loop:
    // "a,b" gives starts 0 and 2, then 4. Because of `<=`, a trailing comma yields an empty name,
    // which matches no entry and is refused as unknown.
    for (std::size_t start = 0; start <= names.size();) {
        const std::size_t comma = std::min(names.find(',', start), names.size());
        const std::string_view name = std::string_view(names).substr(start, comma - start);
        const auto it = std::find_if(std::begin(kTargets), std::end(kTargets),
                                     [&](const Named& t) { return t.name == name; });
        if (it == std::end(kTargets)) {
            // The name is a view into the whole list with no terminator of its own, so its length
            // must be passed along.
            std::fprintf(stderr, "unknown target %.*s\n", static_cast<int>(name.size()), name.data());
            return 2;
        }
        targets.push_back(it->run);
        start = comma + 1;
    }
    std::vector<std::filesystem::path> files;
    for (int i = 2; i < argc; ++i) {
        const std::filesystem::path root = argv[i];
        if (std::filesystem::is_directory(root)) {
            for (const auto& e : std::filesystem::recursive_directory_iterator(root))
                if (e.is_regular_file()) files.push_back(e.path());
        } else if (std::filesystem::is_regular_file(root)) {
            files.push_back(root);
        }
    }
    // Directory iteration has no specified order; sorting makes runs over the same paths replay in
    // the same order.
    std::sort(files.begin(), files.end());
    if (files.empty()) {
        std::fprintf(stderr, "no input files\n");
        return 1;
    }
    for (const auto& f : files) {
        const std::vector<std::uint8_t> bytes = read_file(f);
        for (Target t : targets) t(bytes);
    }
    std::printf("%zu files replayed through %zu targets\n", files.size(), targets.size());
    return 0;
}
