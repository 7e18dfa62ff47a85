// The order in which a test's module files are read.
#include "cv-commands/cmds/test/files.hpp"

#include <gtest/gtest.h>

#include <filesystem>
#include <nlohmann/json.hpp>
#include <unordered_set>

#include "cv-core/error.hpp"
#include "testing/reply_record.hpp"
#include "testing/temp_home.hpp"

namespace cv::commands {
namespace {

using cv::testing::AsRecord;
using nlohmann::json;

// Module files are read in the byte order of their names, a proper prefix first, a folder where its
// name falls.
TEST(ModuleDir, ReadInByteOrderWithPrefixFirst) {
    const testing::TempHome home;
    const auto dir = home.path() / "test-modules";
    for (const char* name : {"b.toml", "a.toml", "a/x.toml", "B.toml", "a.txt"})
        home.write_file(std::filesystem::path("test-modules") / name, name);
    std::vector<ModuleFile> modules;
    read_module_dir(dir, dir, modules);
    EXPECT_EQ(modules, (std::vector<ModuleFile>{{"test-modules/B.toml", "B.toml"},
                                                {"test-modules/a/x.toml", "a/x.toml"},
                                                {"test-modules/a.toml", "a.toml"},
                                                {"test-modules/b.toml", "b.toml"}}));
}

}  // namespace
}  // namespace cv::commands
