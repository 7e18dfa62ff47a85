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

TEST(ByFileName, BytesWithPrefixFirst) {
    const testing::TempHome home;
    const auto dir = home.path() / "test-modules";
    for (const char* name : {"b.js", "a.js", "a", "B.js"})
        home.write_file(std::filesystem::path("test-modules") / name, "x");
    std::vector<std::filesystem::directory_entry> entries(std::filesystem::directory_iterator(dir), {});
    std::sort(entries.begin(), entries.end(), by_file_name);
    std::vector<std::string> names;
    for (const auto& e : entries) names.push_back(e.path().filename().string());
    EXPECT_EQ(names, (std::vector<std::string>{"B.js", "a", "a.js", "b.js"}));
}

}  // namespace
}  // namespace cv::commands
