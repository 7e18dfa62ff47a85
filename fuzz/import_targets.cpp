// Targets over the seven imports, each through its own entry point on a real file: whatever the
// configuration, an import either refuses it with an error or returns layers that the working copy
// can use — every written file passes the local spec check (so it reads back), every Secret has its
// file — and never writes a text that does not read back to the values it imported. A key path
// split and joined again is a fixed point.
#include <unistd.h>

#include <algorithm>
#include <cstdlib>
#include <filesystem>
#include <fstream>

#include "cv-alloy/import.hpp"
#include "cv-core/error.hpp"
#include "cv-core/key_path.hpp"
#include "cv-elastic/import.hpp"
#include "cv-lscl/import.hpp"
#include "cv-telegraf/hiera.hpp"
#include "cv-telegraf/import.hpp"
#include "fuzz/targets.hpp"
#include "testing/real_configs.hpp"

namespace cv::fuzz {

namespace {

namespace fs = std::filesystem;

const spec::ImportOptions import_options{"team", "layers", {}, 0};

// One folder for the process, in memory where the system has such a folder, removed at exit.
struct ImportDir {
    fs::path path;
    ImportDir() {
        std::error_code ec;
        const fs::path base =
            fs::is_directory("/dev/shm", ec) ? fs::path("/dev/shm") : fs::temp_directory_path();
        std::string pattern = (base / "cv-fuzz-import-XXXXXX").string();
        require(::mkdtemp(pattern.data()) != nullptr, "no temporary folder");
        path = pattern;
    }
    ~ImportDir() {
        std::error_code ec;
        fs::remove_all(path, ec);
    }
};

const fs::path& import_dir() {
    static const ImportDir dir;
    return dir.path;
}

// Writes `data` to `name` below the import folder and gives its path.
fs::path put_file(const std::string& name, Input data) {
    const fs::path path = import_dir() / name;
    fs::create_directories(path.parent_path());
    std::ofstream out(path, std::ios::binary | std::ios::trunc);
    out.write(reinterpret_cast<const char*>(data.data()), static_cast<std::streamsize>(data.size()));
    out.close();
    require(out.good(), "could not write the input file");
    return path;
}

// A layer of global tags alone is a Telegraf layer without instances; every other fault of the
// shared checker breaks the target.
void require_sound(const std::vector<spec::ImportedLayer>& layers, bool tags_only_allowed = false) {
    std::vector<std::string> faults = testing::imported_layer_faults(layers, {});
    if (tags_only_allowed)
        std::erase_if(faults, [](const std::string& f) { return f.ends_with(": no instances"); });
    if (faults.empty()) return;
    std::string detail;
    for (const std::string& f : faults) detail += f + "\n";
    for (const spec::ImportedLayer& layer : layers) detail += "--- " + layer.path + "\n" + layer.text;
    require(false, "an import wrote a layer the working copy cannot use", detail);
}

// Runs one import: a refusal is fine unless it is the writer's own fault.
template <class Import>
void run_import(Import&& import, bool tags_only_allowed = false) {
    try {
        require_sound(import(), tags_only_allowed);
    } catch (const cv::Error& e) {
        const std::string what = e.what();
        require(what.find("does not read back") == std::string::npos, "the TOML writer lost values", what);
        // A file beyond the reader's limits is refused; a text the reader cannot parse never is.
        const std::size_t unreadable = what.find("would not be readable: ");
        if (unreadable == std::string::npos) return;
        const std::string_view reason = std::string_view(what).substr(unreadable + 23);
        require(reason.starts_with("nesting deeper than ") || reason.starts_with("file is ") ||
                    reason.starts_with("more than ") || reason.starts_with("string of ") ||
                    reason.starts_with("nan and inf"),
                "an imported text that no reader takes", what);
    }
}

}  // namespace

void import_vector(Input data) {
    for (const char* name : {"vector.yaml", "vector.toml", "vector.json"}) {
        const fs::path path = put_file(name, data);
        run_import([&] { return alloy::import_vector_config(path, import_options); });
    }
}

void import_alloy(Input data) {
    const fs::path path = put_file("config.alloy", data);
    run_import([&] { return std::vector{alloy::import_alloy_config(path, import_options)}; });
}

void import_logstash(Input data) {
    const fs::path path = put_file("pipeline.conf", data);
    for (bool escapes : {false, true})
        run_import([&] { return lscl::import_logstash_path(path, import_options, escapes); });
}

void import_telegraf(Input data) {
    const fs::path path = put_file("telegraf/telegraf.conf", data);
    run_import([&] { return telegraf::import_telegraf_dir(path.parent_path(), import_options); }, true);
}

// The input is the data of a node level and of the common level of a fixed hierarchy.
void import_hiera(Input data) {
    static constexpr std::string_view hierarchy =
        "version: 5\ndefaults: {datadir: data}\nhierarchy:\n"
        "- {name: Per-node data, path: 'nodes/%{trusted.certname}.yaml'}\n"
        "- {name: Common data, path: common.yaml}\n";
    const fs::path hiera = put_file(
        "hiera/hiera.yaml", {reinterpret_cast<const std::uint8_t*>(hierarchy.data()), hierarchy.size()});
    put_file("hiera/data/nodes/web01.yaml", data);
    put_file("hiera/data/common.yaml", data);
    const spec::HieraOptions options{"team", "layers/hiera", {}};
    run_import([&] { return telegraf::convert_hiera(hiera.parent_path(), options).layers; }, true);
}

void import_filebeat(Input data) {
    const fs::path path = put_file("filebeat.yml", data);
    run_import([&] {
        return std::vector{elastic::import_beats_config(spec::BeatKind::filebeat, path, import_options)};
    });
}

void import_winlogbeat(Input data) {
    const fs::path path = put_file("winlogbeat.yml", data);
    run_import([&] {
        return std::vector{elastic::import_beats_config(spec::BeatKind::winlogbeat, path, import_options)};
    });
}

}  // namespace cv::fuzz
