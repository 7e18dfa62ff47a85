// Targets over the seven imports, each through its own entry point on real files: whatever the
// configuration, an import either refuses it with an error or returns layers that the working copy
// can use — every layer has instances, its files stay inside the working copy at paths of their
// own, every written file passes the local spec check (so it reads back), every Secret has its
// file — and never writes a text that does not read back to the values it imported.
//
// The imports that read folders (Vector, Logstash, Hiera) take their input as one file, or as a
// tree: "HEAD\n=== NAME\nTEXT\n=== NAME\n..." writes HEAD under the target's head name and each
// part under its NAME, and the folder is imported.
#include <algorithm>
#include <filesystem>
#include <fstream>
#include <nlohmann/json.hpp>

#include "cv-alloy/import.hpp"
#include "cv-core/error.hpp"
#include "cv-elastic/import.hpp"
#include "cv-lscl/import.hpp"
#include "cv-spec/text/yaml.hpp"
#include "cv-telegraf/hiera.hpp"
#include "cv-telegraf/import.hpp"
#include "fuzz/scratch.hpp"
#include "fuzz/targets.hpp"
#include "testing/real_configs.hpp"

namespace cv::fuzz {

namespace {

namespace fs = std::filesystem;

using Tree = std::vector<std::pair<std::string, std::string>>;

const spec::ImportOptions import_options{"team", "layers", {}, 0};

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

// The input as (name, text) pairs, the head under `head_name` (none when the input starts with a
// part); false when a name is not a plain relative path or the same file comes twice.
bool split_tree(std::string_view input, std::string_view head_name, Tree& files) {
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

// The input as a tree of several files, or empty when it is one file (the head alone, or names
// that are no tree).
Tree tree_of(Input data, std::string_view head_name) {
    Tree files;
    if (!split_tree(as_text(data), head_name, files) || (files.size() == 1 && files[0].first == head_name))
        return {};
    return files;
}

fs::path write_tree(const fs::path& root, const Tree& files) {
    for (const auto& [name, text] : files) {
        const fs::path p = root / name;
        fs::create_directories(p.parent_path());
        std::ofstream out(p, std::ios::binary);
        out << text;
        out.close();
        require(out.good(), "could not write the input file", p.native());
    }
    return root;
}

// A fresh folder holding `data` as the one file `name`; gives the file's path.
fs::path write_one(ScratchFolder& folder, const std::string& name, Input data) {
    return write_tree(folder.fresh(), {{name, std::string(as_text(data))}}) / name;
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

// Every layer has instances (or, `tags_only` allowed, tags: a Telegraf layer or Hiera level that
// sets only global tags), its files stay inside the working copy at paths all different, and the
// shared checker finds nothing the working copy cannot use.
void require_layers(const std::vector<spec::ImportedLayer>& layers, bool tags_only) {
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
    std::vector<std::string> faults = testing::imported_layer_faults(layers, {});
    if (tags_only) std::erase_if(faults, [](const std::string& f) { return f.ends_with(": no instances"); });
    if (faults.empty()) return;
    std::string detail;
    for (const std::string& f : faults) detail += f + "\n";
    for (const spec::ImportedLayer& layer : layers) detail += "--- " + layer.path + "\n" + layer.text;
    require(false, "an import wrote a layer the working copy cannot use", detail);
}

// Runs one import: a refusal is fine unless it is the writer's own fault.
template <class Import>
void run_import(Import&& import, bool tags_only = false) {
    try {
        require_layers(import(), tags_only);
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

// Whether every data folder a hiera.yaml names lies inside its own folder: the import of one that
// does not would walk the machine's files.
bool data_stays_inside(std::string_view hiera_yaml) {
    try {
        const nlohmann::json config = spec::read_yaml("hiera.yaml", hiera_yaml, spec::YamlScalars::puppet);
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
            if (dir->is_string() && !is_tree_name(dir->get_ref<const std::string&>())) return false;
    } catch (const Error&) {
    }
    return true;
}

}  // namespace

// One file read as YAML, TOML and JSON; a tree as a configuration folder.
void import_vector(Input data) {
    static ScratchFolder folder("vector");
    const Tree tree = tree_of(data, "vector.toml");
    if (!tree.empty()) {
        const fs::path root = write_tree(folder.fresh(), tree);
        run_import([&] { return alloy::import_vector_config(root, import_options); });
        return;
    }
    for (const char* name : {"vector.yaml", "vector.toml", "vector.json"}) {
        const fs::path path = write_one(folder, name, data);
        run_import([&] { return alloy::import_vector_config(path, import_options); });
    }
}

void import_alloy(Input data) {
    static ScratchFolder folder("alloy");
    const fs::path path = write_one(folder, "config.alloy", data);
    run_import([&] { return std::vector{alloy::import_alloy_config(path, import_options)}; });
}

// One pipeline file, or a tree as a folder of pipelines; each read without and with escapes.
void import_logstash(Input data) {
    static ScratchFolder folder("logstash");
    const Tree tree = tree_of(data, "pipeline.conf");
    const fs::path input =
        tree.empty() ? write_one(folder, "pipeline.conf", data) : write_tree(folder.fresh(), tree);
    for (bool escapes : {false, true})
        run_import([&] { return lscl::import_logstash_path(input, import_options, escapes); });
}

void import_telegraf(Input data) {
    static ScratchFolder folder("telegraf");
    const fs::path path = write_one(folder, "telegraf/telegraf.conf", data);
    run_import([&] { return telegraf::import_telegraf_dir(path.parent_path(), import_options); }, true);
}

// A tree is hiera.yaml and its data files ("=== data/NAME.yaml" parts). One file is read both as a
// hiera.yaml alone and as the data of a node level and of the common level of a fixed hierarchy.
void import_hiera(Input data) {
    static ScratchFolder folder("hiera");
    const spec::HieraOptions facts{
        "team", "layers", {{"trusted.certname", "web01.example.com"}, {"facts.os.family", "Debian"}}};
    Tree tree = tree_of(data, "hiera.yaml");
    if (tree.empty()) {
        static constexpr std::string_view hierarchy =
            "version: 5\ndefaults: {datadir: data}\nhierarchy:\n"
            "- {name: Per-node data, path: 'nodes/%{trusted.certname}.yaml'}\n"
            "- {name: Common data, path: common.yaml}\n";
        const std::string text(as_text(data));
        const fs::path root = write_tree(folder.fresh(), {{"hiera.yaml", std::string(hierarchy)},
                                                          {"data/nodes/web01.yaml", text},
                                                          {"data/common.yaml", text}});
        run_import([&] { return telegraf::convert_hiera(root, {"team", "layers/hiera", {}}).layers; }, true);
        tree = {{"hiera.yaml", text}};
    }
    const auto config =
        std::find_if(tree.begin(), tree.end(), [](const auto& f) { return f.first == "hiera.yaml"; });
    if (config == tree.end() || !data_stays_inside(config->second)) return;
    const fs::path root = write_tree(folder.fresh(), tree);
    run_import([&] { return telegraf::convert_hiera(root, facts).layers; }, true);
}

void import_filebeat(Input data) {
    static ScratchFolder folder("filebeat");
    const fs::path path = write_one(folder, "filebeat.yml", data);
    run_import([&] {
        return std::vector{elastic::import_beats_config(spec::BeatKind::filebeat, path, import_options)};
    });
}

void import_winlogbeat(Input data) {
    static ScratchFolder folder("winlogbeat");
    const fs::path path = write_one(folder, "winlogbeat.yml", data);
    run_import([&] {
        return std::vector{elastic::import_beats_config(spec::BeatKind::winlogbeat, path, import_options)};
    });
}

}  // namespace cv::fuzz
