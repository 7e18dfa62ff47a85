/*
 * Turns the evidence records of a test run into local files, and holds helpers for names, paths,
 * JSON text and finding an Environment in the working copy. In a download, a record's kind, index
 * and media type give its file name, the name is checked to stay inside the target folder, and the
 * part is fetched into a staged file that gets its final name on commit. The JSON helpers join
 * text that is already serialized, so the values handed to them must be valid JSON. No state is
 * kept here between calls.
 */
#include "cv-commands/cmds/test/services.hpp"

#include <fmt/format.h>
#include <sys/stat.h>

#include <algorithm>
#include <cerrno>
#include <nlohmann/json.hpp>
#include <variant>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/platform.hpp"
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

// The media type is compared whole, so one with parameters, such as "text/html; charset=utf-8",
// gives "bin", as a missing or unlisted one does.
std::string_view evidence_extension(const Record& item) {
    const auto type = item["media_type"].string();
    if (!type) return "bin";
    if (*type == "application/json") return "json";
    if (*type == "image/jpeg") return "jpg";
    if (*type == "text/plain") return "txt";
    if (*type == "image/png") return "png";
    if (*type == "text/html") return "html";
    return "bin";
}

}  // namespace

// Works byte by byte after the UTF-8 repair; the bytes of multibyte characters are all 0x80 or
// above and pass unchanged. "a/b:c" becomes "a_b_c". Empty text, "." and ".." come back as they
// are, so a caller that needs a usable file name goes through server_chosen_name.
std::string safe_name_component(std::string_view text) {
    std::string out = cv::lossy_utf8(text);
    for (char& c : out) {
        const auto byte = static_cast<unsigned char>(c);
        if (c == '/' || c == '\\' || c == ':' || byte < 0x20 || byte == 0x7f) c = '_';
    }
    return out;
}

std::optional<std::string> server_chosen_name(std::string_view text) {
    if (text.empty() || text == "." || text == "..") return std::nullopt;
    std::string name = safe_name_component(text);
    // Keeps the name from making a hidden file: ".profile" becomes "_.profile".
    if (name.starts_with('.')) return "_" + name;
    return name;
}

// The check is lexical and does not look at the disk. "frames/../a.png" normalizes to "a.png" and
// is accepted; "frames/../../a.png" normalizes to "../a.png" and throws, as do an absolute path
// and an empty name.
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

std::string evidence_file_name(const Record& item) {
    const std::int64_t idx = item["idx"].i64_or_zero();
    const std::string_view ext = evidence_extension(item);
    const auto kind = item["kind"].string();
    if (!kind) return fmt::format("{}-evidence.{}", idx, ext);
    // These names carry no index, so they are distinct only while a run has one item of each such
    // kind.
    if (*kind == "trace" || *kind == "console" || *kind == "network") return fmt::format("{}.{}", *kind, ext);
    // Zero padding keeps frames in order when sorted by name: index 7 as JPEG gives
    // "frames/0007.jpg".
    if (*kind == "frame") return fmt::format("frames/{:04}.{}", idx, ext);
    return fmt::format("{}-{}.{}", idx, safe_name_component(*kind), ext);
}

std::vector<fs::path> download_evidence(const CommandContext& ctx, std::string_view run_id, const Record& run,
                                        const fs::path& dir) {
    // Evidence shows what a test saw (pages, traces, the data it typed): the user's alone, as the
    // output of `test try` is, whatever the umask.
    open_folder_path(dir, 0700);
    std::vector<fs::path> written;
    const Record evidence = run["evidence"];
    if (!evidence.is_array()) return written;
    TreeWriter writer(dir);
    // Encoded so that a "/" or "?" in the id stays part of this one segment of the request path.
    const std::string run_segment = encode_path_segment(run_id);
    for (const Record item : evidence.elements()) {
        const std::int64_t idx = item["idx"].i64_or_zero();
        const std::string name = evidence_file_name(item);
        // Comes before the request, so a name that leads outside `dir` throws with nothing fetched
        // for it. Parts committed earlier in the loop stay on disk.
        fs::path path = contained_path(dir, name);
        core::StagedFile file = api_get_into_file(
            *ctx.api, fmt::format("/api/v1/test-runs/{}/evidence/{}", run_segment, idx), [&] {
                core::StagedFile staged = writer.begin_file(name);
                // Set on the open descriptor before the commit, so the file never stands under its
                // final name with wider rights; fchmod, unlike a creation mode, is not cut by the
                // umask.
                if (::fchmod(staged.fd(), 0600) != 0) staged.fail(staged.temp_name(), errno);
                return staged;
            });
        file.commit(core::Durability::renamed);
        written.push_back(std::move(path));
    }
    return written;
}

// Kept members stay in their order and the `set` ones follow at the end, so a replaced member
// moves there. {"a":1,"b":2,"c":3} with b set to 9 and a dropped gives {"c":3,"b":9}. A key in
// both lists is still written, since `dropped` filters only the object's own members. Anything but
// an object gives nullopt.
std::optional<std::string> object_text_with(const Record& object,
                                            std::span<const std::pair<std::string_view, std::string>> set,
                                            std::span<const std::string_view> dropped) {
    if (!object.is_object()) return std::nullopt;
    std::string text = "{";
    const auto add = [&](std::string_view key, std::string_view value) {
        // A length above 1 means a member already follows the opening brace, so the first one gets
        // no comma.
        if (text.size() > 1) text += ',';
        append_json_string(key, text);
        text += ':';
        text += value;
    };
    for (const auto& member : object.members()) {
        const std::string_view key = member.first;
        const auto named = [key](std::string_view k) { return k == key; };
        if (std::ranges::any_of(dropped, named)) continue;
        if (std::ranges::any_of(set, [key](const auto& m) { return m.first == key; })) continue;
        add(key, member.second.compact_text());
    }
    for (const auto& [key, value] : set) add(key, value);
    text += '}';
    return text;
}

std::string string_array_text(std::span<const std::string> texts) {
    std::string text = "[";
    for (const std::string& t : texts) {
        if (text.size() > 1) text += ',';
        append_json_string(t, text);
    }
    text += ']';
    return text;
}

// For display and replies only: bytes that are not UTF-8 are replaced, so the result may no longer
// name the file on disk.
std::string path_string(const std::filesystem::path& path) {
    return cv::lossy_utf8(path.string());
}

std::string path_texts(const std::vector<std::filesystem::path>& paths) {
    std::vector<std::string> texts;
    texts.reserve(paths.size());
    for (const auto& p : paths) texts.push_back(path_string(p));
    return string_array_text(texts);
}

void append_wrote_lines(const std::vector<std::filesystem::path>& paths, std::string& text) {
    for (const auto& p : paths) text += fmt::format("wrote {}\n", path_string(p));
}

// Matches on metadata.name, not on the file's name, and returns the first match in scan order. A
// file that fails its check is passed over without a message, so an Environment with errors gives
// the same nullopt as a missing one or no working copy.
std::optional<FoundSpecFile> load_working_copy_environments(const CommandContext& ctx,
                                                            std::string_view name) {
    const std::optional<WorkingCopy> wc = find_working_copy(ctx.cwd, Settle::yes, &ctx.said_once);
    if (!wc) return std::nullopt;
    for (auto& [rel, text] : scan_working_copy(wc->root / "environments")) {
        // The scan's paths are relative to the environments folder; the check and the caller get
        // the path from the working copy's root.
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
