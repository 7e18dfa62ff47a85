// The tree's readers and writers hold a bounded number of folders open whatever the tree's depth or
// width: under a soft limit of open files a little above what the process holds already, a tree of
// 200 levels and one of 300 folders side by side are read, written into and removed whole.
#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <string>

#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-core/unique_fd.hpp"
#include "testing/descriptor_limit.hpp"
#include "testing/error_text.hpp"
#include "testing/temp_home.hpp"

namespace {

namespace fs = std::filesystem;
using cv::commands::TreeWriter;
using cv::testing::DescriptorLimit;
using cv::testing::error_text;
using cv::testing::highest_open_descriptor;

TEST(BoundedFolders, DeepAndWideTreesUnderAFewDescriptors) {
    cv::testing::TempHome home;
    const fs::path root = home.path() / "wc";
    std::string deep = "deep";
    for (int i = 0; i < 200; ++i) deep += "/d";
    const struct {
        const char* name;
        std::vector<std::string> paths;
    } cases[] = {
        {"200 levels", {deep + "/a.toml", deep.substr(0, 200) + "/b.toml"}},
        {"300 folders",
         [] {
             std::vector<std::string> out;
             for (int i = 0; i < 300; ++i) out.push_back(fmt::format("wide/g{:03}/a.toml", i));
             return out;
         }()},
    };
    for (const auto& c : cases) {
        SCOPED_TRACE(c.name);
        const std::string top = c.paths.front().substr(0, c.paths.front().find('/'));
        {
            const DescriptorLimit limit(highest_open_descriptor() + 24);
            TreeWriter tree(root);
            EXPECT_EQ(error_text([&] {
                          for (const std::string& p : c.paths) tree.write_file(p, "a = 1\n");
                      }),
                      "(no error)");
            std::size_t found = 0;
            EXPECT_EQ(error_text([&] { found = cv::commands::scan_working_copy(root).size(); }),
                      "(no error)");
            EXPECT_EQ(found, c.paths.size());
            const cv::core::UniqueFd fd(
                ::open((root / top).c_str(), O_RDONLY | O_DIRECTORY | O_NOFOLLOW | O_CLOEXEC));
            ASSERT_TRUE(fd.valid());
            EXPECT_EQ(error_text([&] { cv::commands::empty_folder(fd.get(), top); }), "(no error)");
        }
        EXPECT_EQ(::rmdir((root / top).c_str()), 0) << (root / top);
    }
}

}  // namespace
