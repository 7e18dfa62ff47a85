/*
 * Gives a test its own directory to serve as HOME and builds the environment map for a child
 * process that should see it. The constructor fixes path_, on which env, config_file and
 * write_file build. The destructor deletes the tree, so whatever uses it must be done by then.
 */
#include "testing/temp_home.hpp"

#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <fstream>
#include <sstream>
#include <stdexcept>
#include <string_view>
#include <system_error>

extern char** environ;

namespace cv::testing {
namespace fs = std::filesystem;

namespace {

bool starts_with(std::string_view s, std::string_view prefix) {
    return s.substr(0, prefix.size()) == prefix;
}

}  // namespace

TempHome::TempHome() : TempHome(fs::path()) {}

TempHome::TempHome(const fs::path& under) {
    std::error_code ec;
    fs::path base = under.empty() ? fs::temp_directory_path(ec) : under;
    if (ec) base = "/tmp";
    // mkdtemp replaces the six X's in place, so this must be a writable string; afterwards it
    // holds the real name.
    std::string pattern = (base / "cv-home-XXXXXX").native();
    if (::mkdtemp(pattern.data()) == nullptr) throw std::runtime_error("cannot create a temporary home");
    // Resolve links (macOS-style /tmp) so that paths the child prints compare equal.
    path_ = fs::canonical(pattern);
}

TempHome::~TempHome() {
    std::error_code ec;
    fs::remove_all(path_, ec);
}

EnvVars TempHome::env() const {
    EnvVars vars;
    for (char** p = environ; p != nullptr && *p != nullptr; ++p) {
        std::string_view entry(*p);
        // Splits at the first '=', so "A=b=c" gives the name A and the value "b=c".
        auto eq = entry.find('=');
        if (eq == std::string_view::npos) continue;
        std::string_view name = entry.substr(0, eq);
        // Whose session the tests run in (sudo's SUDO_UID) is no part of the run under test either.
        if (starts_with(name, "XDG_") || starts_with(name, "CORVALCTL_") || starts_with(name, "SUDO_"))
            continue;
        vars.emplace(std::string(name), std::string(entry.substr(eq + 1)));
    }
    vars["HOME"] = path_.native();
    return vars;
}

fs::path TempHome::config_file() const {
    return path_ / ".config" / "corvalctl" / "config.toml";
}

fs::path TempHome::write_file(const fs::path& relative, std::string_view text) const {
    fs::path target = path_ / relative;
    fs::create_directories(target.parent_path());
    std::ofstream out(target, std::ios::binary | std::ios::trunc);
    out.write(text.data(), static_cast<std::streamsize>(text.size()));
    if (!out) throw std::runtime_error("cannot write " + target.native());
    return target;
}

std::string read_whole_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    if (!in) throw std::runtime_error("cannot read " + path.native());
    std::ostringstream text;
    // An empty file sets failbit on text, yet str() still returns an empty string.
    text << in.rdbuf();
    return text.str();
}

unsigned mode_of(const fs::path& path) {
    struct stat st {};
    EXPECT_EQ(::lstat(path.c_str(), &st), 0) << path;
    // The mask drops the file type: 0100644 becomes 0644. EXPECT_EQ does not stop the test, so
    // after a failed lstat the zeroed st gives 0.
    return st.st_mode & 07777;
}

}  // namespace cv::testing
