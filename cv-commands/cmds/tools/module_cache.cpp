// The plug-in module fetch and its cache, and the default agent version.
#include "cv-commands/cmds/tools/module_cache.hpp"

#include <fcntl.h>
#include <fmt/format.h>

#include <nlohmann/json.hpp>
#include <span>

#include "cv-commands/api/client.hpp"
#include "cv-commands/api/error.hpp"
#include "cv-commands/api/json_util.hpp"
#include "cv-commands/api/paths.hpp"
#include "cv-commands/output/messages.hpp"
#include "cv-commands/output/print.hpp"
#include "cv-commands/system/owner_ids.hpp"
#include "cv-commands/system/platform.hpp"
#include "cv-commands/workcopy/fs_ops.hpp"
#include "cv-core/folders.hpp"
#include "cv-core/json_util.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-core/text.hpp"
#include "cv-wasm/sandbox.hpp"

namespace cv::commands {

namespace fs = std::filesystem;
using nlohmann::json;

namespace {

constexpr std::string_view kIfNoneMatch = "if-none-match";
// The cache's files are the user's alone, like the folder that holds them.
constexpr std::uint32_t kCacheFileMode = 0600;

// A module file, mapped; throws the read error of the file.
MappedFile map_module(const fs::path& file, MappedFile::Populate populate = MappedFile::Populate::yes) {
    auto mapped = MappedFile::open(file, populate);
    if (!mapped) throw io_error(file.string(), errno);
    return std::move(*mapped);
}

// What the cache holds for one index file before the server is asked.
struct CacheEntry {
    std::string hash;
    fs::path module_file;
};

std::optional<CacheEntry> find_cache_entry(const fs::path& dir, const std::optional<std::string>& index) {
    if (!index) return std::nullopt;
    std::string text;
    try {
        text = read_whole_file(dir / *index);
    } catch (const Error&) {
        return std::nullopt;
    }
    if (!is_valid_utf8(text)) return std::nullopt;
    const std::string_view hash = trim_unicode(text);
    if (!is_module_hash(hash)) return std::nullopt;
    fs::path module_file = dir / (std::string(hash) + ".wasm");
    if (!is_regular_file_at(module_file)) return std::nullopt;
    return CacheEntry{std::string(hash), std::move(module_file)};
}

// A module download written to a temporary file in the cache as it arrives and hashed on the way;
// the file is made by the first reply that has a body for it. A failed write marks it broken.
class ModuleDownload final : public BodySink {
  public:
    // `owner`: the folder whose owner makes the files (see `act_as_owner_of`).
    ModuleDownload(fs::path dir, fs::path owner) : dir_(std::move(dir)), owner_(std::move(owner)) {}

    void restart() override {
        broken_ = true;
        if (!file_) {
            const OwnerIds as_owner = act_as_owner_of(owner_);
            file_.emplace(AT_FDCWD, (dir_ / ".download").native(),
                          core::random_temp_names((dir_ / ".download.").native(), ".tmp"), kCacheFileMode,
                          [](const std::string&, int errnum) { throw Error(errno_text(errnum)); });
        }
        file_->restart();
        hasher_.reset();
        broken_ = false;
    }
    void write(std::string_view bytes) override {
        broken_ = true;
        file_->write(bytes);
        hasher_.update(byte_span(bytes));
        broken_ = false;
    }
    bool broken() const noexcept { return broken_; }

    // Stores the download under its own hash: the module file first, then the index naming it.
    ModuleBytes store(const std::optional<std::string>& index) {
        const wasm::ModuleId id = hasher_.finish();
        const std::string hash = id.hex();
        const fs::path module_file = dir_ / (hash + ".wasm");
        const OwnerIds as_owner = act_as_owner_of(owner_);
        file_->retarget(module_file.native());
        file_->commit(core::Durability::synced);
        if (!index) throw Error(errno_text(EINVAL));
        replace_file(dir_ / *index, hash + "\n", kCacheFileMode);
        return ModuleBytes(map_module(module_file, MappedFile::Populate::no), id);
    }

  private:
    fs::path dir_;
    fs::path owner_;
    std::optional<core::StagedFile> file_;
    wasm::ModuleHasher hasher_;
    bool broken_ = false;
};

}  // namespace

std::span<const std::uint8_t> byte_span(std::string_view bytes) noexcept {
    return {reinterpret_cast<const std::uint8_t*>(bytes.data()), bytes.size()};
}

void ensure_private_dir(const fs::path& dir) {
    // Walked by the platform's rule first, so a cache folder reached through a link another user
    // planted is refused before any module is written or read there.
    open_folder_path(dir, 0700);
    if (const int err = core::make_private_folder(dir)) throw wasm::WasmError::cache(dir, err);
}

fs::path module_cache_dir(const CommandContext& ctx) {
    return ctx.cache_dir.path() / "wasm";
}

fs::path compiled_module_cache_dir(const CommandContext& ctx) {
    return module_cache_dir(ctx) / "compiled";
}

std::optional<std::string> module_index_name(std::string_view kind, std::string_view version,
                                             std::string_view module) {
    std::string safe(version);
    for (char& c : safe) {
        if (c == '/' || c == '\\') c = '_';
    }
    std::string name = fmt::format("{}-{}-{}.sha256", kind, safe, module);
    if (name.find('\0') != std::string::npos) return std::nullopt;
    return name;
}

bool is_module_hash(std::string_view text) noexcept {
    if (text.size() != 64) return false;
    for (const char c : text) {
        if (!((c >= '0' && c <= '9') || (c >= 'a' && c <= 'f'))) return false;
    }
    return true;
}

ModuleBytes fetch_wasm_module(const CommandContext& ctx, std::string_view kind, std::string_view version,
                              std::string_view module) {
    const fs::path dir = module_cache_dir(ctx);
    const std::optional<std::string> index = module_index_name(kind, version, module);
    // Root started with another user's home (`sudo -E`) reads and writes the cache as that user,
    // so it stays theirs; the server is asked with the process's own ids.
    const std::optional<CacheEntry> entry = as_owner_of(ctx.cache_dir.path(), [&] {
        ensure_private_dir(dir);
        return find_cache_entry(dir, index);
    });

    const std::string path = fmt::format("/api/v1/catalog/{}/{}/wasm/{}", kind, encode_path_segment(version),
                                         encode_path_segment(module));
    ApiRequest request = request_new(HttpMethod::GET, path);
    if (entry)
        request = request_header(std::move(request), std::string(kIfNoneMatch), "\"" + entry->hash + "\"");

    // The body of a 2xx reply goes straight to the cache as it arrives.
    ModuleDownload download(dir, ctx.cache_dir.path());
    // The cached module is read as the cache was searched: as its owner.
    const auto map_cached = [&] {
        return as_owner_of(ctx.cache_dir.path(), [&] { return map_module(entry->module_file); });
    };
    std::optional<ApiResponse> reply;
    try {
        reply = send_into(*ctx.api, std::move(request), download);
    } catch (const Interrupted&) {
        throw;
    } catch (const Error& e) {
        if (!entry || download.broken()) throw;
        MappedFile bytes = map_cached();
        const wasm::ModuleId id = wasm::module_id_of(bytes.bytes());
        if (id.hex() != entry->hash) {
            throw Error(fmt::format("offline ({}); the cached module {} does not match its recorded hash",
                                    e.message(), lossy_utf8(entry->module_file.string())));
        }
        write_error_line(ctx, fmt::format("offline ({}); using the cached module", e.message()));
        return ModuleBytes(std::move(bytes), id);
    }

    if (reply->status == 304 && entry) {
        MappedFile bytes = map_cached();
        const wasm::ModuleId id = wasm::module_id_of(bytes.bytes());
        if (id.hex() == entry->hash) return ModuleBytes(std::move(bytes), id);
    }
    if (reply->status == 304 || (reply->status >= 200 && reply->status <= 299)) {
        if (reply->status == 304) api_get_into(*ctx.api, path, download);
        return download.store(index);
    }
    send_checked(*ctx.api, request_new(HttpMethod::GET, path));
    throw http_status_error(reply->status);
}

std::string agent_versions(const CommandContext& ctx, std::string_view kind) {
    const json reply =
        api_get(*ctx.api, fmt::format("/api/v1/agents/summary?kind={}&group_by=version", kind));
    std::optional<VersionCount> best;
    const json& groups = json_member(reply, "groups");
    if (groups.is_array()) {
        for (const json& group : groups) best = max_version_group(std::move(best), group);
    }
    if (!best) throw no_agents_for_version_error(kind);
    return best->version;
}

std::optional<VersionCount> version_group_count(const json& group) {
    const json& version = json_member(json_member(group, "key"), "version");
    if (!version.is_string() || version.get_ref<const std::string&>().empty()) return std::nullopt;
    return VersionCount{core::json_as_i64(json_member(group, "count")).value_or(0),
                        version.get<std::string>()};
}

std::optional<VersionCount> max_version_group(std::optional<VersionCount> best, const json& group) {
    auto candidate = version_group_count(group);
    if (!candidate) return best;
    if (!best || candidate->count > best->count ||
        (candidate->count == best->count && !(candidate->version < best->version))) {
        return candidate;
    }
    return best;
}

}  // namespace cv::commands
