// A temporary home directory for one test, and the environment a child process gets with it.
#pragma once

#include <filesystem>
#include <functional>
#include <map>
#include <string>

namespace cv::testing {

// Variable name to value.
using EnvVars = std::map<std::string, std::string, std::less<>>;

// Creates a fresh directory under the system's temporary directory; removes it, with everything in
// it, when destroyed.
class TempHome {
  public:
    TempHome();
    // Made in the folder `under` instead (empty: the system's temporary directory).
    explicit TempHome(const std::filesystem::path& under);
    ~TempHome();
    TempHome(const TempHome&) = delete;
    TempHome& operator=(const TempHome&) = delete;

    const std::filesystem::path& path() const noexcept { return path_; }

    // This process's environment with every XDG_*, CORVALCTL_* and SUDO_* variable removed and HOME set to
    // the temporary directory. Tests add what they need on top.
    EnvVars env() const;

    // Where the client keeps its configuration under this home.
    std::filesystem::path config_file() const;

    // Writes `text` to a file below the home (directories created) and returns its path.
    std::filesystem::path write_file(const std::filesystem::path& relative, std::string_view text) const;

  private:
    std::filesystem::path path_;
};

// Reads a whole file; throws std::runtime_error when it cannot.
std::string read_whole_file(const std::filesystem::path& path);

// The permission bits (and set-id and sticky bits) of `path` itself, a link not followed; a failed
// lstat is a test failure.
unsigned mode_of(const std::filesystem::path& path);

}  // namespace cv::testing
