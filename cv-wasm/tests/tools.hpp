// Test helpers: building modules from WAT text (wat2wasm) and from C (clang --target=wasm32-wasi)
// into a temporary directory at test time.
#pragma once

#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace cv::wasm::testing {

// The test program's scratch directory, removed with everything in it when the program ends.
inline std::filesystem::path scratch_dir() {
    struct Dir {
        std::filesystem::path path;
        Dir()
            : path(std::filesystem::temp_directory_path() / ("cv-wasm-test-" + std::to_string(::getpid()))) {
            std::filesystem::create_directories(path);
        }
        ~Dir() {
            std::error_code ec;
            std::filesystem::remove_all(path, ec);
        }
    };
    static const Dir dir;
    return dir.path;
}

inline std::vector<uint8_t> read_file(const std::filesystem::path& p) {
    std::ifstream in(p, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
}

inline std::vector<uint8_t> build(const std::string& name, const std::string& source, const std::string& ext,
                                  const std::string& command_prefix) {
    const auto dir = scratch_dir();
    const auto src = dir / (name + ext);
    const auto out = dir / (name + ".wasm");
    std::ofstream(src) << source;
    const std::string cmd = command_prefix + " '" + src.string() + "' -o '" + out.string() + "' 2>&1";
    if (std::system(cmd.c_str()) != 0) throw std::runtime_error("build failed: " + cmd);
    return read_file(out);
}

inline std::vector<uint8_t> wat(const std::string& name, const std::string& text) {
    return build(name, text, ".wat", "wat2wasm");
}

// A wasm32-wasi command module from C, with the post-MVP features real toolchains emit.
inline std::vector<uint8_t> wasi_c(const std::string& name, const std::string& code) {
    return build(name, code, ".c",
                 "clang --target=wasm32-wasi -O2 -msign-ext -mnontrapping-fptoint -mbulk-memory -mmultivalue "
                 "-mreference-types");
}

}  // namespace cv::wasm::testing
