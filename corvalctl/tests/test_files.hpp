// Spec files and working copies for the tests of the test and exploration commands.
#pragma once

#include <filesystem>
#include <string>
#include <string_view>

#include "testing/temp_home.hpp"

namespace cv::e2e {

// An Environment file of that name with the given [spec.values] lines.
inline std::string environment_toml(std::string_view name, std::string_view values) {
    return "apiVersion = \"v1\"\nkind = \"Environment\"\n[metadata]\nname = \"" + std::string(name) +
           "\"\nowner = \"web-team\"\n[spec]\n[spec.values]\n" + std::string(values);
}

// A Test file: `head` goes into [spec] after the timeout and script, `tail` after it (tables).
inline std::string test_toml(std::string_view name, std::string_view head, std::string_view tail,
                             std::string_view script = "export default 1;") {
    return "apiVersion = \"v1\"\nkind = \"Test\"\n[metadata]\nname = \"" + std::string(name) +
           "\"\nowner = \"web-team\"\n[spec]\ntimeout = \"2m\"\nscript = '''\n" + std::string(script) +
           "\n'''\n" + std::string(head) + "\n" + std::string(tail);
}

inline constexpr std::string_view kBrowserTail = "[spec.browser]\nstartUrl = \"https://shop.example/\"\n";

// Makes `dir` (below the home) a working copy at revision 4 and returns its path.
inline std::filesystem::path make_working_copy(const cv::testing::TempHome& home, std::string_view dir) {
    const std::filesystem::path root = home.path() / dir;
    home.write_file(std::filesystem::path(dir) / ".corvalith/base.json", "{\"revision\": 4}");
    return root;
}

}  // namespace cv::e2e
