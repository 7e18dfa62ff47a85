// Test files on disk: reading and checking a Test file, its test modules, the files a trial run
// keeps with --out, and the screenshot of an exploration step.
#include "cv-commands/cmds/test/files.hpp"

#include <fmt/format.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/json_util.hpp"
#include "cv-commands/cmds/test/services.hpp"
#include "cv-commands/grammar/options.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/system/platform.hpp"
#include "cv-commands/workcopy/folder_listing.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/base64.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"
#include "cv-spec/text/spec_text.hpp"

namespace cv::commands {

using nlohmann::json;

namespace fs = std::filesystem;

namespace {

// The part of `path` below `root`, '/'-joined, when `root`'s components lead it (both taken
// lexically, "." and ".." resolved); nullopt otherwise.
std::optional<std::string> path_below(const fs::path& root, const fs::path& path) {
    const fs::path r = fs::absolute(root).lexically_normal();
    const fs::path p = fs::absolute(path).lexically_normal();
    auto pi = p.begin();
    for (auto ri = r.begin(); ri != r.end(); ++ri, ++pi) {
        if (ri->empty()) continue;  // the trailing "" of a root ending in "/"
        if (pi == p.end() || *pi != *ri) return std::nullopt;
    }
    std::string rest;
    for (; pi != p.end(); ++pi) {
        if (!rest.empty()) rest += '/';
        rest += pi->string();
    }
    if (rest.empty()) return std::nullopt;
    return rest;
}

struct DirId {
    dev_t dev;
    ino_t ino;
    bool operator==(const DirId&) const = default;
};

// What one test-modules tree may hold: modules are spec texts (each within the bound of one), and
// a tree well past what a suite of tests imports is refused before it takes the memory it asks for.
constexpr std::size_t kMostModuleFiles = 65536;
constexpr std::uint64_t kMostModuleBytes = std::uint64_t{64} << 20;
constexpr int kMostModuleDepth = 32;

// The module files of one test-modules folder, read only where the user controls them: every
// folder and file in the tree (a link, and what it leads to) must belong to this user or to root,
// and a link is followed only when it stays inside the tree. Another user's module would run inside
// this user's test with this user's secrets, and a link out of the tree would send any file of
// theirs to the server.
class ModuleTree {
  public:
    explicit ModuleTree(const fs::path& base) : base_(base), me_(::geteuid()) {
        struct stat st {};
        if (::lstat(base.c_str(), &st) != 0) throw io_error(base.native(), errno);
        if (S_ISLNK(st.st_mode)) trust(base, st);
        if (::stat(base.c_str(), &st) != 0) throw io_error(base.native(), errno);
        trust(base, st);
        std::error_code ec;
        root_ = fs::canonical(base, ec);
        if (ec) throw io_error(base.native(), ec.value());
    }

    void read(const fs::path& dir, std::vector<ModuleFile>& out) { read_tree(dir, 0, out); }

  private:
    [[noreturn]] void refuse(std::string_view why) const {
        throw Error(fmt::format("refusing the test modules at {}: {}", lossy_utf8(base_.native()), why));
    }

    // Refuses `path` (with its status `st`) when another user than this one or root owns it.
    void trust(const fs::path& path, const struct stat& st) const {
        if (st.st_uid == me_ || st.st_uid == 0) return;
        refuse(
            fmt::format("{} is owned by {}, who could change what your test runs; run corvalctl as that "
                        "user, or keep your test modules in a folder of your own",
                        path == base_ ? std::string("the folder") : lossy_utf8(path.native()),
                        user_display_name(st.st_uid)));
    }

    // The status of what the entry `path` stands for: itself, or where its link leads when that is
    // inside the tree.
    struct stat entry_status(const fs::path& path) const {
        struct stat st {};
        if (::lstat(path.c_str(), &st) != 0) throw io_error(path.native(), errno);
        trust(path, st);
        if (!S_ISLNK(st.st_mode)) return st;
        std::error_code ec;
        const fs::path target = fs::canonical(path, ec);
        if (ec) throw io_error(path.native(), ec.value());
        if (std::mismatch(root_.begin(), root_.end(), target.begin(), target.end()).first != root_.end()) {
            refuse(fmt::format("the link {} leads outside the folder", lossy_utf8(path.native())));
        }
        if (::stat(path.c_str(), &st) != 0) throw io_error(path.native(), errno);
        trust(path, st);
        return st;
    }

    void read_tree(const fs::path& dir, int depth, std::vector<ModuleFile>& out) {
        struct stat st {};
        if (::stat(dir.c_str(), &st) != 0) throw io_error(dir.native(), errno);
        const DirId id{st.st_dev, st.st_ino};
        if (std::find(descent_.begin(), descent_.end(), id) != descent_.end())
            throw Error(fmt::format("{}: directory link loop", cv::lossy_utf8(dir.string())));
        if (depth > kMostModuleDepth) {
            refuse(
                fmt::format("{} lies more than {} folders deep", lossy_utf8(dir.native()), kMostModuleDepth));
        }
        descent_.push_back(id);
        std::vector<DirEntry> entries = list_directory(dir);
        std::sort(entries.begin(), entries.end(),
                  [](const DirEntry& a, const DirEntry& b) { return a.name < b.name; });
        for (const DirEntry& entry : entries) {
            const fs::path path = dir / entry.name;
            const struct stat found = entry_status(path);
            if (S_ISDIR(found.st_mode)) {
                read_tree(path, depth + 1, out);
                continue;
            }
            if (path.extension() != ".toml") continue;
            if (found.st_size > static_cast<off_t>(spec::max_spec_text_bytes)) {
                throw Error(fmt::format("{}: file is {} bytes, the limit is {}", lossy_utf8(path.native()),
                                        found.st_size, spec::max_spec_text_bytes));
            }
            if (++files_ > kMostModuleFiles)
                refuse(fmt::format("more than {} module files", kMostModuleFiles));
            std::string rel = path.lexically_relative(base_).string();
            if (rel.empty()) rel = path.string();
            std::replace(rel.begin(), rel.end(), '\\', '/');
            std::string text = read_text_file(path);
            bytes_ += text.size();
            if (bytes_ > kMostModuleBytes) {
                refuse(fmt::format("the module files come to more than {} bytes", kMostModuleBytes));
            }
            out.emplace_back("test-modules/" + rel, std::move(text));
        }
        descent_.pop_back();
    }

    fs::path base_;
    fs::path root_;  // the tree's folder with every link resolved
    uid_t me_;
    std::vector<DirId> descent_;
    std::size_t files_ = 0;
    std::uint64_t bytes_ = 0;
};

// The test-modules directory that belongs to FILE, if any.
std::optional<fs::path> test_modules_dir(const CommandContext& ctx, const std::optional<WorkingCopy>& wc,
                                         std::string_view file) {
    if (wc) {
        fs::path dir = wc->root / "test-modules";
        if (is_directory_at(dir)) return dir;
        return std::nullopt;
    }
    fs::path at = (ctx.cwd / file).parent_path();
    for (int i = 0; i < 4 && !at.empty(); ++i) {
        if (fs::path dir = at / "test-modules"; is_directory_at(dir)) return dir;
        if (at == at.parent_path()) break;
        at = at.parent_path();
    }
    if (fs::path dir = ctx.cwd / "test-modules"; is_directory_at(dir)) return dir;
    return std::nullopt;
}

// The last component of a part name, after "/" or "\" (the server's platform splits at both);
// nullopt for "", "." and "..".
std::optional<std::string> part_file_name(std::string_view name) {
    const auto slash = name.find_last_of("/\\");
    if (slash != std::string_view::npos) name.remove_prefix(slash + 1);
    return server_chosen_name(name);
}

std::string text_part_name(std::string name) {
    while (name.size() >= 5 && name.compare(name.size() - 5, 5, ".json") == 0) name.resize(name.size() - 5);
    return name + ".txt";
}

// The files of a try result, written into a folder opened (made, when missing) once by the
// platform's walk, a link at its own name refused, each file created afresh (never through a link)
// and private to the user: evidence may hold screenshots and page text.
class TryOutFolder {
  public:
    explicit TryOutFolder(const fs::path& dir) : dir_(dir) {
        with_context(fmt::format("writing {}", lossy_utf8(dir.native())),
                     [&] { fd_ = open_folder_path(dir, 0777, true); });
    }
    void write_file(const std::string& name, std::string_view bytes) const {
        with_context(fmt::format("writing {}", lossy_utf8((dir_ / name).native())),
                     [&] { write_file_in(fd_.get(), name, bytes, 0600); });
    }

  private:
    fs::path dir_;
    core::UniqueFd fd_;
};

}  // namespace

TestFile load_test_file(const CommandContext& ctx, std::string_view file) {
    const fs::path joined = ctx.cwd / file;
    std::string text = read_text_file(joined);
    const std::optional<WorkingCopy> wc = find_working_copy(ctx.cwd, Settle::yes, &ctx.said_once);
    std::optional<std::string> spec_path;
    if (wc) spec_path = path_below(wc->root, joined);
    if (!spec_path) spec_path = "tests/" + fs::path(file).filename().string();
    spec::SpecFileCheck check = spec::check_spec_file(*spec_path, text);
    // A pipe ("<(...)", /dev/stdin) has no spec file's name: the Test's own name makes its path.
    if (!spec_path->ends_with(".toml")) {
        const spec::SpecFileCheck named = spec::check_spec_file("tests/test.toml", text);
        if (const auto* checked = std::get_if<spec::CheckedSpecFile>(&named)) {
            spec_path = "tests/" + checked->object.metadata.name + ".toml";
            check = spec::check_spec_file(*spec_path, text);
        }
    }
    if (auto* diagnostics = std::get_if<std::vector<core::Diagnostic>>(&check))
        throw file_diagnostics_error(file, *diagnostics);
    auto& checked = std::get<spec::CheckedSpecFile>(check);
    if (checked.object.kind != spec::SpecKind::Test) {
        throw UsageError(fmt::format("{} is a {}, not a Test", cv::lossy_utf8(file),
                                     spec::spec_kind_name(checked.object.kind)));
    }
    return TestFile{std::move(*spec_path), std::move(text),
                    std::get<spec::Test>(std::move(checked.object.spec))};
}

std::vector<ModuleFile> read_test_modules(const CommandContext& ctx, std::string_view file) {
    std::vector<ModuleFile> out;
    const std::optional<WorkingCopy> wc = find_working_copy(ctx.cwd, Settle::yes, &ctx.said_once);
    const std::optional<fs::path> dir = test_modules_dir(ctx, wc, file);
    if (!dir) return out;
    // Run as root in a user's working copy, the modules are read with that user's rights, so a link
    // of theirs cannot hand root's files to the request.
    const OwnerIds owner = wc ? act_as_owner_of(*wc) : OwnerIds();
    read_module_dir(*dir, *dir, out);
    return out;
}

void read_module_dir(const fs::path& base, const fs::path& dir, std::vector<ModuleFile>& out) {
    ModuleTree(base).read(dir, out);
}

std::vector<fs::path> write_try_output(const fs::path& dir, const Record& result) {
    // The file is the program's own document: the reply with the parts' data taken out.
    json copy = result.to_json();
    std::vector<fs::path> parts;
    if (copy.is_object()) {
        if (!copy.contains("evidence")) copy["evidence"] = nullptr;
        const TryOutFolder writer(dir);
        json& evidence = copy["evidence"];
        if (evidence.is_array()) {
            for (json& element : evidence) {
                const std::string* part = json_string_member(element, "part");
                const std::optional<std::string> name = part_file_name(part != nullptr ? *part : "evidence");
                if (!name || !element.is_object()) continue;
                if (auto data = element.find("data"); data != element.end()) {
                    const json value = std::move(*data);
                    element.erase(data);
                    if (value.is_string()) {
                        fs::path path = contained_path(dir, *name);
                        writer.write_file(*name, core::decode_base64(value.get_ref<const std::string&>()));
                        parts.push_back(std::move(path));
                    }
                }
                if (auto text = element.find("text"); text != element.end()) {
                    const json value = std::move(*text);
                    element.erase(text);
                    if (value.is_string()) {
                        const std::string file = text_part_name(*name);
                        fs::path path = contained_path(dir, file);
                        writer.write_file(file, value.get_ref<const std::string&>());
                        parts.push_back(std::move(path));
                    }
                }
            }
        }
        writer.write_file("result.json", json_pretty_text(copy));
    } else {
        TryOutFolder(dir).write_file("result.json", json_pretty_text(copy));
    }
    std::vector<fs::path> written{dir / "result.json"};
    written.insert(written.end(), parts.begin(), parts.end());
    return written;
}

std::optional<fs::path> save_screenshot_file(const CommandContext& ctx, const Record& reply,
                                             const std::optional<std::string>& path) {
    const auto shot = reply["screenshot"].string();
    if (!shot || !path) return std::nullopt;
    const fs::path target = ctx.cwd / *path;
    const std::string bytes = core::decode_base64(*shot);
    if (target.has_parent_path()) create_directories_at(target.parent_path());
    ctx.platform.replace_file(target, bytes, 0666);
    return target;
}

json serialize_typed_literals(std::span<const TypedValue> values) {
    json out = json::array();
    for (const TypedValue& v : values) {
        out.push_back(json{{"line", v.line}, {"selector", v.selector}, {"length", v.length}});
    }
    return out;
}

}  // namespace cv::commands
