/*
 * Finds the folder of real configurations, lists the files below it and checks the layers imported
 * from them. The checks gather their faults as text instead of stopping at the first, so one run
 * shows all that they find in a batch of layers.
 */
#include "testing/real_configs.hpp"

#include <algorithm>
#include <cstdlib>
#include <variant>

#include "cv-spec/rules/check.hpp"

namespace cv::testing {

namespace fs = std::filesystem;

// A variable that is set but empty counts as unset. The error code overload turns a folder that
// cannot be examined into an empty path instead of an exception.
fs::path real_configs_dir() {
    const char* env = std::getenv("CV_REAL_CONFIGS");
    fs::path dir = env && *env ? fs::path(env) : fs::path(CV_SOURCE_DIR) / ".." / "shared" / "real-configs";
    std::error_code ec;
    return fs::is_directory(dir, ec) ? dir : fs::path();
}

std::vector<fs::path> files_below(const fs::path& dir) {
    std::vector<fs::path> out;
    for (const auto& entry : fs::recursive_directory_iterator(dir))
        if (entry.is_regular_file()) out.push_back(entry.path());
    // The iterator gives entries in no specified order; sorting keeps the order stable between
    // runs.
    std::sort(out.begin(), out.end());
    return out;
}

std::vector<std::string> imported_layer_faults(const std::vector<spec::ImportedLayer>& layers,
                                               const std::vector<std::string>& needles) {
    std::vector<std::string> faults;
    // One text can add several faults: one for the spec check and one for each needle in it. An
    // empty needle would be found in every text.
    const auto check = [&](const std::string& path, const std::string& text) {
        if (!std::holds_alternative<spec::CheckedSpecFile>(spec::check_spec_file(path, text)))
            faults.push_back(path + ": fails the spec check");
        for (const std::string& needle : needles)
            if (text.find(needle) != std::string::npos) faults.push_back(path + ": holds " + needle);
    };
    for (const spec::ImportedLayer& layer : layers) {
        check(layer.path, layer.text);
        for (const auto& [path, text] : layer.files) check(path, text);
        if (layer.instances.empty()) faults.push_back(layer.path + ": no instances");
        const auto secret_files = std::count_if(layer.files.begin(), layer.files.end(), [](const auto& file) {
            return file.first.starts_with("secrets/");
        });
        // Only the counts are compared, not the names: two Secrets with one file below secrets/
        // are a fault.
        if (layer.secrets.size() != static_cast<std::size_t>(secret_files))
            faults.push_back(layer.path + ": a Secret without its file");
        for (const std::string& w : layer.warnings) {
            if (w.empty() || w.starts_with(": ") || w.find("not representable") != std::string::npos)
                faults.push_back(layer.path + ": warning " + w);
        }
    }
    return faults;
}

}  // namespace cv::testing
