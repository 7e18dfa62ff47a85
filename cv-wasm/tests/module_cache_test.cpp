// The compiled-module cache's bounds: the folder's ".cwasm" files kept within a total by dropping
// the least recently used, a load from a file counting as a use, and compiled code far larger than
// its module never written.
#include "cv-wasm/module_cache.hpp"

#include <fcntl.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <set>
#include <string>

#include "cv-wasm/sandbox.hpp"
#include "testing/wasm_build.hpp"

namespace fs = std::filesystem;

namespace cv::wasm::module_cache_test {
namespace {

struct TempDir {
    fs::path path = fs::temp_directory_path() / ("cv-module-cache-" + std::to_string(::getpid()));
    TempDir() {
        fs::remove_all(path);
        fs::create_directories(path);
    }
    ~TempDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

// A file of `size` bytes last modified `age` seconds before a fixed instant.
void file_of(const fs::path& p, uint64_t size, int age) {
    std::ofstream(p) << std::string(size, 'c');
    const timespec t[2] = {{1'700'000'000 - age, 0}, {1'700'000'000 - age, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), t, AT_SYMLINK_NOFOLLOW), 0);
}

std::set<std::string> names_in(const fs::path& dir) {
    std::set<std::string> out;
    for (const auto& e : fs::directory_iterator(dir)) out.insert(e.path().filename().string());
    return out;
}

TEST(CompiledCacheBound, TheLeastRecentlyUsedFilesGoFirst) {
    const struct {
        const char* name;
        uint64_t incoming, bound;
        bool fits;
        std::set<std::string> left;  // of the .cwasm files a (oldest) to d (newest)
    } cases[] = {
        {"room enough", 100, 1000, true, {"a", "b", "c", "d"}},
        {"exactly the bound", 300, 1000, true, {"a", "b", "c", "d"}},
        {"one byte more drops the oldest", 301, 1000, true, {"b", "c", "d"}},
        {"several go, oldest first", 700, 1000, true, {"c", "d"}},
        {"the newest stays while it fits", 800, 1000, true, {"d"}},
        {"all go for the whole bound", 1000, 1000, true, {}},
        {"a file larger than the bound removes nothing", 1001, 1000, false, {"a", "b", "c", "d"}},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        TempDir dir;
        // 700 bytes of compiled modules, used in the order a, b, c, d; beside them what is not counted.
        file_of(dir.path / "c.cwasm", 100, 20);
        file_of(dir.path / "a.cwasm", 200, 40);
        file_of(dir.path / "d.cwasm", 200, 10);
        file_of(dir.path / "b.cwasm", 200, 30);
        file_of(dir.path / "old.wasm", 5000, 100);
        file_of(dir.path / "tmp1-0", 5000, 100);
        fs::create_directory(dir.path / "dir.cwasm");
        file_of(dir.path / "outside", 5000, 100);
        fs::create_symlink(dir.path / "outside", dir.path / "link.cwasm");

        EXPECT_EQ(make_room_for_compiled(dir.path, c.incoming, c.bound), c.fits);
        std::set<std::string> expected = {"old.wasm", "tmp1-0", "dir.cwasm", "outside", "link.cwasm"};
        for (const std::string& n : c.left) expected.insert(n + ".cwasm");
        EXPECT_EQ(names_in(dir.path), expected);
    }
    EXPECT_FALSE(make_room_for_compiled("/nonexistent-cv-dir", 10, 5));
    EXPECT_TRUE(make_room_for_compiled("/nonexistent-cv-dir", 5, 10));
}

SandboxOptions cached_in(const fs::path& dir) {
    SandboxOptions o;
    o.cache_dir = dir;
    return o;
}

TEST(CompiledCacheBound, ALoadFromAFileMarksItUsed) {
    TempDir dir;
    const auto& module = cv::testing::protocol_plugin();
    fs::path file;
    {
        auto rt = WasmRuntime::create(cached_in(dir.path));
        rt->load_wasm_module(module);
        file = rt->compiled_path(module_id_of(module));
    }
    ASSERT_TRUE(fs::is_regular_file(file));
    file_of(dir.path / "newer.cwasm", 10, 0);
    const timespec old[2] = {{1'600'000'000, 0}, {1'600'000'000, 0}};
    ASSERT_EQ(::utimensat(AT_FDCWD, file.c_str(), old, 0), 0);
    const auto before = fs::last_write_time(file);
    auto rt = WasmRuntime::create(cached_in(dir.path));
    rt->load_wasm_module(module);
    EXPECT_GT(fs::last_write_time(file), before);
    EXPECT_GT(fs::last_write_time(file), fs::last_write_time(dir.path / "newer.cwasm"));
    // The next file to make room for drops the other one, not the file just used.
    EXPECT_TRUE(make_room_for_compiled(dir.path, 1, fs::file_size(file) + 1));
    EXPECT_EQ(names_in(dir.path), std::set<std::string>{file.filename().string()});
}

TEST(CompiledCacheBound, ManyLocalsCompileToAFileWithinItsBound) {
    // Twenty functions of 50,000 locals each: a few hundred bytes that once compiled to a megabyte.
    const auto module = cv::testing::module_with_locals("{}", 20, 50'000);
    TempDir dir;
    auto rt = WasmRuntime::create(cached_in(dir.path));
    const ModuleId id = rt->load_wasm_module(module);
    EXPECT_TRUE(rt->is_module_loaded(id));
    const std::set<std::string> names = names_in(dir.path);
    ASSERT_EQ(names.size(), 1u);
    EXPECT_LE(fs::file_size(dir.path / *names.begin()), largest_compiled_size(module.size()));
}

}  // namespace
}  // namespace cv::wasm::module_cache_test
