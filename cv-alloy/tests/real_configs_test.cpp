// Every Alloy and Vector configuration of the shared folder of real configurations imports into
// layers that pass the local spec check, or fails the way its note says.
#include "testing/real_configs.hpp"

#include <gtest/gtest.h>

#include <map>

#include "cv-alloy/import.hpp"
#include "testing/error_text.hpp"

namespace cv::alloy {
namespace {

namespace fs = std::filesystem;

const spec::ImportOptions options{"platform", "layers", std::nullopt, 10};

// Case (file or directory below the kind's folder) to the start of its expected error.
const std::map<std::string, std::string> expected_failures = {
    {"alloy/alloy-scenarios-routing-multi-tenant/config.alloy", "no components to import"},
    // Committed with one "{" more than "}": Alloy itself refuses it.
    {"alloy/alloy-scenarios-routing/config.alloy", "config.alloy: 110:2: expected }, got end of file"},
    {"alloy/alloy-scenarios-logging-helper/helper.alloy", "no components to import"},
    {"alloy/alloy-scenarios-popular-logging-frameworks/helper.alloy", "no components to import"},
    {"vector/fortidragon-lab-merge-conflict/vector.toml", "vector.toml: not valid TOML at line "},
    {"vector/fortinet-2-elasticsearch/vector.yaml", "vector.yaml: no components or global options"},
};

const std::vector<std::string> credentials = {"root-token-for-demo"};

void expect_case(const fs::path& root, const fs::path& path, auto&& import) {
    const std::string rel = fs::relative(path, root).generic_string();
    std::vector<spec::ImportedLayer> layers;
    const std::string error = testing::error_text([&] { layers = import(path); });
    if (const auto it = expected_failures.find(rel); it != expected_failures.end()) {
        EXPECT_NE(error.find(it->second), std::string::npos) << rel << ": " << error;
        return;
    }
    ASSERT_EQ(error, "(no error)") << rel;
    EXPECT_EQ(testing::imported_layer_faults(layers, credentials), std::vector<std::string>{}) << rel;
}

TEST(RealConfigs, Alloy) {
    const fs::path root = testing::real_configs_dir();
    if (root.empty()) GTEST_SKIP() << "no real configurations on this machine";
    const auto one = [](const fs::path& p) {
        return std::vector<spec::ImportedLayer>{import_alloy_config(p, options)};
    };
    for (const fs::path& file : testing::files_below(root / "alloy")) expect_case(root, file, one);
    for (const char* dir :
         {"alloy/prometheus-pushgateway", "alloy/alloy-scenarios-popular-logging-frameworks"})
        expect_case(root, root / dir, one);
}

TEST(RealConfigs, Vector) {
    const fs::path root = testing::real_configs_dir();
    if (root.empty()) GTEST_SKIP() << "no real configurations on this machine";
    const auto import = [](const fs::path& p) { return import_vector_config(p, options); };
    for (const fs::path& file : testing::files_below(root / "vector")) expect_case(root, file, import);
    expect_case(root, root / "vector/namespacing", import);
}

}  // namespace
}  // namespace cv::alloy
