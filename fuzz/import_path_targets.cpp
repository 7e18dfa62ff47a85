// Targets over the imports that read files and folders: Vector (a YAML or TOML file, or a folder
// with component subfolders), Logstash (a pipeline file or a folder of them) and a Hiera 5
// hierarchy (hiera.yaml and its data files). The input is written to a fresh folder and imported
// from there, the way the import commands read it.
#include <algorithm>
#include <filesystem>
#include <fstream>

#include "cv-alloy/import.hpp"
#include "cv-core/error.hpp"
#include "cv-lscl/import.hpp"
#include "cv-spec/text/yaml.hpp"
#include "cv-telegraf/hiera.hpp"
#include "fuzz/scratch.hpp"
#include "fuzz/targets.hpp"

namespace cv::fuzz {

namespace {

namespace fs = std::filesystem;

const spec::ImportOptions kImportOptions{"team", "layers", {}, 0};

// A relative path of plain names inside the folder, at most three deep.
bool is_tree_name(std::string_view name) {
    if (name.empty() || name.size() > 64 || name.starts_with('/') || name.ends_with('/')) return false;
    int depth = 0;
    for (std::size_t start = 0; start <= name.size();) {
        const std::size_t end = std::min(name.find('/', start), name.size());
        const std::string_view piece = name.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == ".." || ++depth > 3) return false;
        for (char c : piece)
            if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9') || c == '.' ||
                  c == '_' || c == '-'))
                return false;
        start = end + 1;
    }
    return true;
}

// "HEAD\n=== NAME\nTEXT\n=== NAME\n..." as (name, text) pairs, the head under `head_name` (none when
// the input starts with a part); false when a name is not a plain relative path or the same file
// comes twice.
bool split_tree(std::string_view input, std::string_view head_name,
                std::vector<std::pair<std::string, std::string>>& files) {
    constexpr std::string_view kMark = "\n=== ";
    std::size_t cut = input.find(kMark);
    if (cut != 0) files.emplace_back(head_name, input.substr(0, cut));
    while (cut != std::string_view::npos) {
        const std::size_t name_start = cut + kMark.size();
        const std::size_t line_end = std::min(input.find('\n', name_start), input.size());
        const std::string name(input.substr(name_start, line_end - name_start));
        if (!is_tree_name(name) || files.size() >= 16) return false;
        for (const auto& [earlier, text] : files)
            if (earlier == name || name.starts_with(earlier + "/") || earlier.starts_with(name + "/"))
                return false;
        cut = line_end >= input.size() ? std::string_view::npos : input.find(kMark, line_end);
        const std::size_t end = cut == std::string_view::npos ? input.size() : cut;
        files.emplace_back(
            name, end > line_end ? input.substr(line_end + 1, end - line_end - 1) : std::string_view());
    }
    return true;
}

void write_tree(const fs::path& root, const std::vector<std::pair<std::string, std::string>>& files) {
    for (const auto& [name, text] : files) {
        const fs::path p = root / name;
        fs::create_directories(p.parent_path());
        std::ofstream(p, std::ios::binary) << text;
    }
}

// A path the import command writes below the working copy: relative, no "." or ".." piece.
bool stays_inside(std::string_view path) {
    if (path.empty() || path.starts_with('/') || path.find('\\') != path.npos || path.find(':') != path.npos)
        return false;
    for (std::size_t start = 0; start <= path.size();) {
        const std::size_t end = std::min(path.find('/', start), path.size());
        const std::string_view piece = path.substr(start, end - start);
        if (piece.empty() || piece == "." || piece == "..") return false;
        start = end + 1;
    }
    return true;
}

// Every layer has instances (or, `tags_only` allowed, tags: a Hiera level that sets only
// telegraf::global_tags) and its files stay inside the working copy, paths all different.
void require_layers(const std::vector<spec::ImportedLayer>& layers, bool tags_only = false) {
    require(!layers.empty(), "an import without layers");
    std::vector<std::string> paths;
    for (const spec::ImportedLayer& layer : layers) {
        require(
            !layer.instances.empty() || (tags_only && layer.text.find("[spec.tags]") != std::string::npos),
            "a layer without instances", layer.text);
        paths.push_back(layer.path);
        for (const auto& [path, text] : layer.files) paths.push_back(path);
    }
    std::sort(paths.begin(), paths.end());
    for (std::size_t i = 0; i < paths.size(); ++i) {
        require(stays_inside(paths[i]), "a file written outside the working copy", paths[i]);
        require(i == 0 || paths[i] != paths[i - 1], "two files written to one path", paths[i]);
    }
}

template <class Import>
void import_or_refuse(Import&& import, bool tags_only = false) {
    try {
        require_layers(import(), tags_only);
    } catch (const Error&) {
    }
}

}  // namespace

// One file read both as YAML and as TOML; with "=== NAME" parts, a folder (the head as vector.toml).
void vector_convert(Input data) {
    static ScratchFolder folder("vector");
    std::vector<std::pair<std::string, std::string>> files;
    if (!split_tree(as_text(data), "vector.toml", files)) return;
    const fs::path& root = folder.fresh();
    if (files.size() == 1 && files[0].first == "vector.toml") {
        for (const char* name : {"vector.yaml", "vector.toml"}) {
            write_tree(root, {{name, files[0].second}});
            import_or_refuse([&] { return alloy::import_vector_config(root / name, kImportOptions); });
        }
        return;
    }
    write_tree(root, files);
    import_or_refuse([&] { return alloy::import_vector_config(root, kImportOptions); });
}

// One pipeline file, read without and with escapes; with "=== NAME" parts, a folder of pipelines.
void logstash_convert(Input data) {
    static ScratchFolder folder("logstash");
    std::vector<std::pair<std::string, std::string>> files;
    if (!split_tree(as_text(data), "pipeline.conf", files)) return;
    const fs::path& root = folder.fresh();
    write_tree(root, files);
    const fs::path input =
        files.size() == 1 && files[0].first == "pipeline.conf" ? root / "pipeline.conf" : root;
    for (bool escapes : {false, true})
        import_or_refuse([&] { return lscl::import_logstash_path(input, kImportOptions, escapes); });
}

// hiera.yaml, then its data files as "=== data/NAME.yaml" parts. A hierarchy whose data folders
// lie outside the input's folder is not imported here (the import would walk the machine's files).
void hiera_import(Input data) {
    static ScratchFolder folder("hiera");
    std::vector<std::pair<std::string, std::string>> files;
    if (!split_tree(as_text(data), "hiera.yaml", files)) return;
    const auto config_file =
        std::find_if(files.begin(), files.end(), [](const auto& f) { return f.first == "hiera.yaml"; });
    if (config_file == files.end()) return;
    try {
        const nlohmann::json config = spec::read_yaml("hiera.yaml", config_file->second);
        std::vector<const nlohmann::json*> dirs;
        if (config.is_object()) {
            if (const auto d = config.find("defaults"); d != config.end() && d->is_object())
                if (const auto dd = d->find("datadir"); dd != d->end()) dirs.push_back(&*dd);
            if (const auto h = config.find("hierarchy"); h != config.end() && h->is_array())
                for (const auto& level : *h)
                    if (level.is_object())
                        if (const auto dd = level.find("datadir"); dd != level.end()) dirs.push_back(&*dd);
        }
        for (const nlohmann::json* dir : dirs)
            if (dir->is_string() && !is_tree_name(dir->get_ref<const std::string&>())) return;
    } catch (const Error&) {
    }
    const fs::path& root = folder.fresh();
    write_tree(root, files);
    const spec::HieraOptions options{
        "team", "layers", {{"trusted.certname", "web01.example.com"}, {"facts.os.family", "Debian"}}};
    import_or_refuse([&] { return telegraf::convert_hiera(root, options).layers; }, true);
}

}  // namespace cv::fuzz
