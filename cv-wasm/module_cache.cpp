// Module identity, the in-memory table of pre-linked modules and the compiled-module files.
#include <fcntl.h>
#include <unistd.h>

#include <cerrno>
#include <cstdio>

#include "cv-core/mapped_file.hpp"
#include "cv-core/staged_file.hpp"
#include "cv-wasm/engine/runtime.hpp"
#include "cv-wasm/engine/serialize.hpp"
#include "cv-wasm/engine/wasi.hpp"
#include "cv-wasm/sandbox.hpp"

namespace cv::wasm {

namespace {

std::atomic<uint64_t> temp_counter{0};  // names of temporary files, process-wide

// A new file in `dir` named "tmp{pid}-{n}", created exclusively and never through a link, mode
// 0600, to be renamed over `target`; its failures are cache errors of the path concerned.
core::StagedFile temp_file_for(const std::filesystem::path& dir, const std::filesystem::path& target) {
    const core::TempNames names = [dir](unsigned attempt) -> std::optional<std::string> {
        if (attempt > 100) return std::nullopt;
        return (dir / ("tmp" + std::to_string(::getpid()) + "-" + std::to_string(temp_counter.fetch_add(1))))
            .native();
    };
    return core::StagedFile(AT_FDCWD, target.native(), names, 0600, [](const std::string& path, int errnum) {
        throw WasmError::cache(path, errnum);
    });
}

}  // namespace

std::filesystem::path WasmRuntime::compiled_path(const ModuleId& id) const {
    char hash[17];
    std::snprintf(hash, sizeof hash, "%016llx",
                  static_cast<unsigned long long>(engine_->compatibility_hash()));
    return *options_.cache_dir / (id.hex() + "-" + hash + ".cwasm");
}

bool WasmRuntime::is_module_loaded(const ModuleId& id) const {
    std::shared_lock lock(modules_mutex_);
    return modules_.map.contains(id);
}

std::vector<ModuleId> WasmRuntime::loaded_modules() const {
    std::shared_lock lock(modules_mutex_);
    return modules_.order;
}

std::vector<uint8_t> WasmRuntime::compile_for_cache(std::span<const uint8_t> bytes,
                                                    const ModuleId& id) const {
    return serialize_module(*engine_, *compile(bytes), id.bytes);
}

ModuleId WasmRuntime::load_wasm_module(std::span<const uint8_t> bytes) const {
    return load_hashed_module(bytes, module_id_of(bytes));
}

ModuleId WasmRuntime::load_hashed_module(std::span<const uint8_t> bytes, const ModuleId& id) const {
    if (is_module_loaded(id)) return id;
    std::lock_guard load(load_lock_);
    if (is_module_loaded(id)) return id;

    std::shared_ptr<const Module> module;
    if (!options_.cache_dir) {
        module = compile(bytes);
    } else {
        const auto target = compiled_path(id);
        std::error_code ec;
        if (std::filesystem::is_regular_file(target, ec)) {
            // Mapped, not copied: compiled modules run to many megabytes, and the reader copies out
            // what it keeps.
            if (auto file = MappedFile::open(target)) {
                try {
                    module = deserialize_module(*engine_, file->bytes(), id.bytes);
                } catch (const EngineError&) {
                    // A damaged, foreign or stale file: compiled again and replaced below.
                }
            }
        }
        if (!module) {
            const std::vector<uint8_t> serialized = compile_for_cache(bytes, id);
            core::StagedFile file = temp_file_for(*options_.cache_dir, target);
            file.write({reinterpret_cast<const char*>(serialized.data()), serialized.size()});
            file.commit(core::Durability::renamed);
            try {
                module = deserialize_module(*engine_, serialized, id.bytes);
            } catch (const EngineError& e) {
                throw WasmError::compile(e.message());
            }
        }
    }

    std::shared_ptr<const LinkedModule> linked;
    try {
        linked = std::make_shared<const LinkedModule>(prelink(module));
    } catch (const EngineError& e) {
        throw WasmError::instantiate(e.message());
    }

    std::unique_lock write(modules_mutex_);
    auto [it, fresh] = modules_.map.insert_or_assign(id, std::move(linked));
    if (fresh) {
        modules_.order.push_back(id);
        const size_t cap = std::max<uint64_t>(1, options_.max_modules);
        while (modules_.order.size() > cap) {
            modules_.map.erase(modules_.order.front());
            modules_.order.erase(modules_.order.begin());
        }
    }
    return id;
}

std::shared_ptr<const LinkedModule> WasmRuntime::resolve_wasm_module(const ModuleSource& source) const {
    const ModuleId id = !source.id              ? load_wasm_module(source.bytes)
                        : !source.bytes.empty() ? load_hashed_module(source.bytes, *source.id)
                                                : *source.id;
    std::shared_lock lock(modules_mutex_);
    auto it = modules_.map.find(id);
    if (it == modules_.map.end()) throw WasmError::not_loaded(id);
    return it->second;
}

}  // namespace cv::wasm
