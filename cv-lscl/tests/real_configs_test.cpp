// Every Logstash pipeline of the shared folder of real configurations imports into layers that
// pass the local spec check, or fails the way its note says.
#include "testing/real_configs.hpp"

#include <gtest/gtest.h>

#include "cv-lscl/import.hpp"
#include "testing/error_text.hpp"

namespace cv::lscl {
namespace {

namespace fs = std::filesystem;

TEST(RealConfigs, Logstash) {
    const fs::path root = testing::real_configs_dir();
    if (root.empty()) GTEST_SKIP() << "no real configurations on this machine";
    const spec::ImportOptions options{"platform", "layers", std::nullopt, 10};
    const std::vector<std::string> credentials = {"changeme"};
    const auto check = [&](const fs::path& path, bool may_fail) {
        const std::string rel = fs::relative(path, root).generic_string();
        std::vector<spec::ImportedLayer> layers;
        const std::string error =
            testing::error_text([&] { layers = import_logstash_path(path, options, false); });
        if (error != "(no error)") {
            // Only files that are no pipelines (comments only, Ruby scripts, grok patterns) may fail.
            EXPECT_TRUE(may_fail) << rel << ": " << error;
            EXPECT_TRUE(error.ends_with(": no plugins") ||
                        error.find(": Expected one of ") != std::string::npos)
                << rel << ": " << error;
            return;
        }
        EXPECT_EQ(testing::imported_layer_faults(layers, credentials), std::vector<std::string>{}) << rel;
    };
    for (const fs::path& file : testing::files_below(root / "logstash"))
        check(file, file.native().find("/helk-pipeline/") != std::string::npos);
    check(root / "logstash/pfelk-conf.d", false);
    const std::string whole =
        testing::error_text([&] { import_logstash_path(root / "logstash/helk-pipeline", options, false); });
    EXPECT_TRUE(whole.ends_with(": no plugins")) << whole;
}

}  // namespace
}  // namespace cv::lscl
