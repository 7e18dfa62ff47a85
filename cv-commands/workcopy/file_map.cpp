#include "cv-commands/workcopy/file_map.hpp"

#include <fmt/format.h>

#include <algorithm>
#include <cerrno>
#include <variant>
#include <vector>

#include "cv-commands/output/messages.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/tree_reader.hpp"
#include "cv-core/error.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::commands {

namespace fs = std::filesystem;

namespace {

std::string shown(const fs::path& p) {
    return lossy_utf8(p.native());
}

bool ends_with_toml(std::string_view name) {
    return name.size() >= 5 && name.substr(name.size() - 5) == ".toml";
}

// The text of the spec file `name` in the folder `dir_fd`, at most the size a spec text may have.
// `shown` is its path for messages: "reading {shown}: ..." for one that cannot be read, is larger
// or is not UTF-8.
// With `over_size`, a larger file is no failure: its size goes there and the text is empty.
std::string read_spec_file(int dir_fd, const std::string& name, const fs::path& shown,
                           std::uint64_t* over_size = nullptr) {
    // A failed read names the file already ("{path}: not a regular file").
    BoundedText read = read_file_within(dir_fd, name, spec::max_spec_text_bytes, shown.string());
    const auto refuse = [&](std::string why) {
        return Error(fmt::format("reading {}", cv::commands::shown(shown)), Error(std::move(why)));
    };
    if (read.over && over_size != nullptr) {
        *over_size = read.size;
        return {};
    }
    if (read.over) {
        throw refuse(oversized_spec_file_text({{}, read.size}));
    }
    if (!is_valid_utf8(read.text)) throw refuse(std::string(kInvalidUtf8Text));
    return std::move(read.text);
}

// Reads each spec file below `dir` (see `scan_working_copy`) and hands it to `visit` with its path,
// one file at a time; without `read`, the text handed over is empty and the file is not opened. The
// tree is walked by folder descriptors: a folder that became a link or anything else since its
// parent was listed is skipped as a link is. With `oversized`, a file larger than a spec text may be
// is listed there instead of failing the walk.
template <typename Visit>
void for_each_spec_file(const fs::path& dir, Visit visit, bool read = true,
                        std::vector<OversizedSpecFile>* oversized = nullptr) {
    core::UniqueFd top = open_tree_top(dir);
    if (!top.valid()) return;
    struct Pending {
        std::string rel;  // relative to `dir` ("" is `dir` itself)
        core::UniqueFd fd;
    };
    std::vector<Pending> stack;
    stack.push_back({std::string(), std::move(top)});
    while (!stack.empty()) {
        const Pending folder = std::move(stack.back());
        stack.pop_back();
        const fs::path at = folder.rel.empty() ? dir : dir / folder.rel;
        std::vector<DirEntry> entries;
        try {
            entries = list_open_folder(folder.fd.get(), at.string());
        } catch (const Error& e) {
            throw Error(fmt::format("reading {}", shown(at)), e);
        }
        for (DirEntry& e : entries) {
            const std::string name = lossy_utf8(e.name);
            if (name.starts_with('.')) continue;
            if (e.type == DirEntry::Type::link) continue;
            std::string path = folder.rel.empty() ? name : folder.rel + "/" + name;
            if (e.type == DirEntry::Type::dir) {
                core::UniqueFd sub = open_tree_folder(folder.fd.get(), e.name, (at / e.name).string());
                if (sub.valid()) stack.push_back({std::move(path), std::move(sub)});
                continue;
            }
            if (!ends_with_toml(name) || !spec::check_spec_path(path)) continue;
            std::uint64_t over_size = 0;
            std::string text = read ? read_spec_file(folder.fd.get(), e.name, at / e.name,
                                                     oversized != nullptr ? &over_size : nullptr)
                                    : std::string();
            if (over_size != 0) {
                oversized->push_back({std::move(path), over_size});
                continue;
            }
            visit(std::move(path), std::move(text));
        }
    }
}

}  // namespace

SpecFileMap scan_working_copy(const fs::path& dir) {
    SpecFileMap out;
    for_each_spec_file(dir, [&](std::string path, std::string text) {
        out.insert_or_assign(std::move(path), std::move(text));
    });
    return out;
}

std::vector<std::string> scan_spec_paths(const fs::path& dir, bool read) {
    std::vector<std::string> out;
    for_each_spec_file(
        dir, [&](std::string path, std::string) { out.push_back(std::move(path)); }, read);
    std::sort(out.begin(), out.end());
    return out;
}

SpecFileMap scan_base_files(const WorkingCopy& wc) {
    return scan_working_copy(base_copy_dir(wc));
}

SpecFileMap scan_root_files(const WorkingCopy& wc) {
    return scan_working_copy(wc.root);
}

bool same_spec_content(std::string_view path, std::string_view working, std::string_view base) {
    if (working == base) return true;
    const spec::CanonicalSpecText canonical = spec::canonicalize_spec_file(path, working);
    const std::string* text = std::get_if<std::string>(&canonical);
    return text != nullptr && *text == base;
}

Overlay diff_file_maps(const SpecFileMap& base, const SpecFileMap& working) {
    Overlay out;
    auto b = base.begin();
    auto w = working.begin();
    while (b != base.end() || w != working.end()) {
        if (w == working.end() || (b != base.end() && b->first < w->first)) {
            out.emplace_hint(out.end(), b->first, std::nullopt);
            ++b;
        } else if (b == base.end() || w->first < b->first) {
            out.emplace_hint(out.end(), w->first, w->second);
            ++w;
        } else {
            if (!same_spec_content(w->first, w->second, b->second))
                out.emplace_hint(out.end(), w->first, w->second);
            ++b;
            ++w;
        }
    }
    return out;
}

Overlay working_copy_changes(const WorkingCopy& wc) {
    const SpecFileMap base = scan_base_files(wc);
    const SpecFileMap working = scan_root_files(wc);
    return diff_file_maps(base, working);
}

Overlay working_copy_changes(const WorkingCopy& wc, const SpecFileMap& base,
                             std::vector<OversizedSpecFile>& oversized) {
    SpecFileMap working;
    for_each_spec_file(
        wc.root,
        [&](std::string path, std::string text) {
            working.insert_or_assign(std::move(path), std::move(text));
        },
        true, &oversized);
    std::sort(oversized.begin(), oversized.end(),
              [](const OversizedSpecFile& a, const OversizedSpecFile& b) { return a.path < b.path; });
    Overlay changes = diff_file_maps(base, working);
    // Not read, so missing from the working map: no deletion.
    for (const OversizedSpecFile& file : oversized) changes.erase(file.path);
    return changes;
}

std::string oversized_spec_file_text(const OversizedSpecFile& file) {
    return fmt::format("file is {} bytes, the limit is {}", file.size, spec::max_spec_text_bytes);
}

std::size_t count_working_copy_changes(const WorkingCopy& wc) {
    const fs::path base_dir = base_copy_dir(wc);
    std::set<std::string> base_only;
    for (std::string& path : scan_spec_paths(base_dir, false))
        base_only.insert(base_only.end(), std::move(path));
    const core::UniqueFd base_top = open_tree_top(base_dir);
    // The files of one folder come one after another: its folder in the base copy is opened once.
    std::string open_dir;
    core::UniqueFd folder;
    const auto base_text = [&](const std::string& path) {
        const auto [dir, name] = split_rel(path);
        const fs::path file = base_dir / path;
        if (!folder.valid() || dir != open_dir) {
            folder = open_tree_folder_below(base_top.get(), dir, base_dir);
            open_dir = dir;
        }
        if (!folder.valid())
            throw Error(fmt::format("reading {}", shown(file)), io_error(file.string(), ENOENT));
        return read_spec_file(folder.get(), std::string(name), file);
    };
    std::size_t changed = 0;
    for_each_spec_file(wc.root, [&](const std::string& path, const std::string& text) {
        const auto it = base_only.find(path);
        if (it == base_only.end()) {
            ++changed;
            return;
        }
        base_only.erase(it);
        if (!same_spec_content(path, text, base_text(path))) ++changed;
    });
    // The base copy's files without a working file are read all the same: a damaged base copy fails
    // here as it fails wherever it is read.
    for (const std::string& path : base_only) base_text(path);
    return changed + base_only.size();
}

bool path_selected(std::string_view path, const std::set<std::string>& filters) {
    if (filters.empty()) return true;
    for (const std::string& f : filters) {
        if (f.empty() || path == f) return true;
        std::string_view stem = f;
        while (!stem.empty() && stem.back() == '/') stem.remove_suffix(1);
        if (path.size() > stem.size() && path.starts_with(stem) && path[stem.size()] == '/') return true;
    }
    return false;
}

}  // namespace cv::commands
