#include "cv-commands/cmds/test/services.hpp"

#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/workcopy/file_map.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-commands/workcopy/state.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/text.hpp"
#include "cv-spec/rules/check.hpp"

namespace cv::commands {

using nlohmann::json;
namespace fs = std::filesystem;

namespace {

std::string_view evidence_extension(const json& item) {
    const std::string* type = json_string_member(item, "media_type");
    if (type == nullptr) return "bin";
    if (*type == "application/json") return "json";
    if (*type == "image/jpeg") return "jpg";
    if (*type == "text/plain") return "txt";
    if (*type == "image/png") return "png";
    if (*type == "text/html") return "html";
    return "bin";
}

}  // namespace

std::string safe_name_component(std::string_view text) {
    std::string out = cv::lossy_utf8(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f) c = '_';
    }
    return out;
}

fs::path contained_path(const fs::path& dir, std::string_view name) {
    const fs::path rel = fs::path(name).lexically_normal();
    const bool inside = !name.empty() && !rel.has_root_path() && !rel.empty() && rel != "." &&
                        *rel.begin() != ".." && rel.filename() != "..";
    if (!inside) {
        throw Error(fmt::format("evidence file {} would be written outside {}", cv::lossy_utf8(name),
                                cv::lossy_utf8(dir.string())));
    }
    return dir / rel;
}

std::string evidence_file_name(const json& item) {
    const std::int64_t idx = core::json_as_i64(json_member(item, "idx")).value_or(0);
    const std::string_view ext = evidence_extension(item);
    const std::string* kind = json_string_member(item, "kind");
    if (kind == nullptr) return fmt::format("{}-evidence.{}", idx, ext);
    if (*kind == "trace" || *kind == "console" || *kind == "network") return fmt::format("{}.{}", *kind, ext);
    if (*kind == "frame") return fmt::format("frames/{:04}.{}", idx, ext);
    return fmt::format("{}-{}.{}", idx, safe_name_component(*kind), ext);
}

std::vector<fs::path> download_evidence(const CommandContext& ctx, std::string_view run_id, const json& run,
                                        const fs::path& dir) {
    create_directories_at(dir);
    std::vector<fs::path> written;
    const json& evidence = json_member(run, "evidence");
    if (!evidence.is_array()) return written;
    TreeWriter writer(dir);
    const std::string run_segment = encode_path_segment(run_id);
    for (const json& item : evidence) {
        const std::int64_t idx = core::json_as_i64(json_member(item, "idx")).value_or(0);
        const std::string name = evidence_file_name(item);
        fs::path path = contained_path(dir, name);
        core::StagedFile file =
            api_get_into_file(*ctx.api, fmt::format("/api/v1/test-runs/{}/evidence/{}", run_segment, idx),
                              [&] { return writer.begin_file(name); });
        file.commit(core::Durability::renamed);
        written.push_back(std::move(path));
    }
    return written;
}

std::optional<FoundSpecFile> load_working_copy_environments(const CommandContext& ctx,
                                                            std::string_view name) {
    const std::optional<WorkingCopy> wc = find_working_copy(ctx.cwd);
    if (!wc) return std::nullopt;
    for (auto& [rel, text] : scan_working_copy(wc->root / "environments")) {
        std::string path = "environments/" + rel;
        const spec::SpecFileCheck check = spec::check_spec_file(path, text);
        const auto* checked = std::get_if<spec::CheckedSpecFile>(&check);
        if (checked == nullptr || checked->object.kind != spec::SpecKind::Environment ||
            checked->object.metadata.name != name)
            continue;
        return FoundSpecFile{std::move(path), std::move(text)};
    }
    return std::nullopt;
}

}  // namespace cv::commands
